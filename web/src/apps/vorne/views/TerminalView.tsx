// Terminal tabs: a plain shell ("term-" + tab id) or an agent's command-line tool ("agent-" + agent
// + "-" + tab id), each on its own pseudo-terminal for as long as its tab is open. The view only
// shows the session; the session outlives it (see terminal/session.ts).
import { useEffect, useRef } from 'react';
import { nativeCommands } from '../../../lib/commands.generated';
import { NOUS_AGENT } from '../model/descriptors';
import { useProjectStore } from '../stores';
import { GREY, RED, sessionFor, type SessionOptions } from '../terminal/session';
import { agentPtyId, sentInitial, shellPtyId, useDavaduru, useShownProject } from '../terminal/store';

const EXIT = (what: string) => `\r\n${RED(what)}`;

export const AGENT_TOOLS: Record<string, { label: string; program: string }> = {
  claude: { label: 'Claude Code', program: 'claude' },
  pi: { label: 'Pi', program: 'pi' },
  [NOUS_AGENT.agent]: { label: NOUS_AGENT.name, program: 'hermes' },
};

/** The shown project's id and root; null while a switch has not yet shown the next project's tabs. */
function useTerminalProject(): { id: string; root: string } | null {
  const active = useProjectStore((s) => s.active);
  const shown = useShownProject((s) => s.id);
  return active && active.id === shown ? { id: active.id, root: active.root_path } : null;
}

function Host({ ptyId, root, make }: { ptyId: string; root: string; make: () => SessionOptions }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current!;
    const s = sessionFor(ptyId, make);
    s.attach(el);
    return () => s.detach(el);
  }, [ptyId, root]); // eslint-disable-line react-hooks/exhaustive-deps
  return <div ref={ref} className="h-full w-full bg-[#03060a] p-1" data-terminal />;
}

function Notice({ text }: { text: string }) {
  return <div className="flex h-full items-center justify-center bg-[#03060a] text-[12px] text-fg-dim" data-terminal-notice>{text}</div>;
}

export function ShellView({ tabId, initialCommand }: { tabId?: string; initialCommand?: string }) {
  const hasProject = useProjectStore((s) => s.active !== null);
  const project = useTerminalProject();
  if (!hasProject) return <Notice text="Open a project to start a terminal." />;
  // Another project's tabs are still on screen: its sessions are not this project's.
  if (!project) return <Notice text="" />;
  const { root } = project;
  const ptyId = shellPtyId(tabId);
  const make = (): SessionOptions => {
    const opts: SessionOptions = {
      ptyId,
      project: project.id,
      open: (cols, rows) => nativeCommands.davaduruOpen(ptyId, root, cols, rows),
      launchError: (e) => [RED(`Failed to open terminal: ${e}`)],
      exitLine: EXIT('[process exited]'),
      onOpened: (session) => {
        useDavaduru.setState({ ptyId });
        if (initialCommand && !sentInitial.has(ptyId)) {
          sentInitial.add(ptyId);
          session.write(`${initialCommand}\n`);
        }
      },
      onClosed: () => {
        if (useDavaduru.getState().ptyId === ptyId) useDavaduru.setState({ ptyId: null });
      },
    };
    return opts;
  };
  return <Host ptyId={ptyId} root={root} make={make} />;
}

export function AgentView({ agent, tabId }: { agent: string; tabId: string }) {
  const hasProject = useProjectStore((s) => s.active !== null);
  const project = useTerminalProject();
  const tool = AGENT_TOOLS[agent] ?? { label: agent, program: agent };
  if (!hasProject) return <Notice text={`Open a project to launch ${tool.label}.`} />;
  if (!project) return <Notice text="" />;
  const { root } = project;
  const ptyId = agentPtyId(agent, tabId);
  const make = (): SessionOptions => ({
      ptyId,
      project: project.id,
      open: (cols, rows) => nativeCommands.davaduruOpenAgent(agent, ptyId, root, cols, rows),
      launchError: (e) => [RED(`Failed to launch ${tool.label}: ${e}`), GREY(`Is the \`${tool.program}\` CLI installed and on PATH?`)],
      exitLine: EXIT(`[${tool.program} exited]`),
  });
  return <Host ptyId={ptyId} root={root} make={make} />;
}
