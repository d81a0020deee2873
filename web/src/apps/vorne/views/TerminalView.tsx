// Terminal tabs: a plain shell ("term-" + tab id) or an agent's command-line tool ("agent-" + agent
// + "-" + a new id per view), each on its own pseudo-terminal for as long as the view lives.
import { useEffect, useRef } from 'react';
import { nativeCommands } from '../../../lib/commands.generated';
import { ulid } from '../../../lib/ulid';
import { NOUS_AGENT } from '../model/descriptors';
import { useProjectStore } from '../stores';
import { DavaduruSession, GREY, RED } from '../terminal/session';
import { focusWhenOpened, sentInitial, useDavaduru } from '../terminal/store';

const EXIT = (what: string) => `\r\n${RED(what)}`;

export const AGENT_TOOLS: Record<string, { label: string; program: string }> = {
  claude: { label: 'Claude Code', program: 'claude' },
  pi: { label: 'Pi', program: 'pi' },
  [NOUS_AGENT.agent]: { label: NOUS_AGENT.name, program: 'hermes' },
};

function Host({ make, deps }: { make: (el: HTMLElement) => DavaduruSession; deps: unknown[] }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const s = make(ref.current!);
    return () => s.dispose();
  }, deps); // eslint-disable-line react-hooks/exhaustive-deps
  return <div ref={ref} className="h-full w-full bg-[#03060a] p-1" data-terminal />;
}

function Notice({ text }: { text: string }) {
  return <div className="flex h-full items-center justify-center bg-[#03060a] text-[12px] text-fg-dim" data-terminal-notice>{text}</div>;
}

export function ShellView({ tabId, initialCommand }: { tabId?: string; initialCommand?: string }) {
  const root = useProjectStore((s) => s.active?.root_path ?? null);
  if (!root) return <Notice text="Open a project to start a terminal." />;
  const ptyId = tabId ? `term-${tabId}` : 'main';
  const make = (el: HTMLElement) => {
    const s: DavaduruSession = new DavaduruSession(el, {
      ptyId,
      open: (cols, rows) => nativeCommands.davaduruOpen(ptyId, root, cols, rows),
      launchError: (e) => [RED(`Failed to open terminal: ${e}`)],
      exitLine: EXIT('[process exited]'),
      onOpened: () => {
        useDavaduru.setState({ ptyId });
        if (focusWhenOpened.delete(ptyId)) s.term.focus();
        if (initialCommand && !sentInitial.has(ptyId)) {
          sentInitial.add(ptyId);
          s.write(`${initialCommand}\n`);
        }
      },
      onClosed: () => {
        if (useDavaduru.getState().ptyId === ptyId) useDavaduru.setState({ ptyId: null });
      },
    });
    return s;
  };
  return <Host make={make} deps={[ptyId, root]} />;
}

export function AgentView({ agent }: { agent: string }) {
  const root = useProjectStore((s) => s.active?.root_path ?? null);
  const tool = AGENT_TOOLS[agent] ?? { label: agent, program: agent };
  if (!root) return <Notice text={`Open a project to launch ${tool.label}.`} />;
  const make = (el: HTMLElement) => {
    const ptyId = `agent-${agent}-${ulid()}`;
    return new DavaduruSession(el, {
      ptyId,
      open: (cols, rows) => nativeCommands.davaduruOpenAgent(agent, ptyId, root, cols, rows),
      launchError: (e) => [RED(`Failed to launch ${tool.label}: ${e}`), GREY(`Is the \`${tool.program}\` CLI installed and on PATH?`)],
      exitLine: EXIT(`[${tool.program} exited]`),
    });
  };
  return <Host make={make} deps={[agent, root]} />;
}
