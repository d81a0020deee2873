// The L.U.M.I.S panel: header, the thread with tool chips and Markdown replies, the status line,
// the error banner and the input, which is also the "lumis-input" drop zone.
import { memo, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { registerDropZone } from '../dropZones';
import { ModelSelector } from '../ModelSelector';
import { useSettingsDialog } from '../control-panel/store';
import { FailureText } from '../FailureText';
import { VirtualList, type VirtualListHandle } from '../VirtualList';
import { LongText } from '../longText/LongText';
import {
  CATCH_UP_REQUEST, currentActivity, formatToolResult, toolDisplayName, useLumis, type Block, type LumisMessage, type ToolCall,
} from './lumis';
import { LumisOrb } from './LumisOrb';
import { threadRows, type ThreadRow } from './threadRows';

/** Model text as Markdown: no raw HTML, links go to the system's browser and never into this page, and a long text is drawn in pieces. */
export const ModelMarkdown = memo(function ModelMarkdown({ text, remember }: { text: string; remember?: string }) {
  return (
    <LongText data-markdown text={text} remember={remember}
      className="lumis-md space-y-2 break-words text-sm leading-relaxed [&_a]:text-cyan-300 [&_a]:underline [&_code]:rounded [&_code]:bg-white/10 [&_code]:px-1 [&_code]:font-mono [&_code]:text-[0.9em] [&_h1]:text-base [&_h1]:font-bold [&_h2]:font-semibold [&_h3]:font-semibold [&_li]:ml-4 [&_ol]:list-decimal [&_pre]:overflow-auto [&_pre]:rounded-md [&_pre]:bg-black/50 [&_pre]:p-2 [&_pre_code]:bg-transparent [&_table]:text-xs [&_td]:border [&_td]:border-line [&_td]:px-1 [&_th]:border [&_th]:border-line [&_th]:px-1 [&_ul]:list-disc" />
  );
});

const CHIP_LOOK: Record<ToolCall['state'], [string, string]> = {
  running: ['◌', 'text-cyan-300'],
  ok: ['✓', 'text-emerald-300'],
  error: ['✗', 'text-red-300'],
  stopped: ['■', 'text-fg-dim'],
};

// Each chip follows its own call, so a new call redraws one chip and not the whole thread.
const ToolChipFor = memo(function ToolChipFor({ block }: { block: Block & { id: string } }) {
  const known = useLumis((s) => s.toolCalls[block.id]);
  const call = known ?? { id: block.id, name: String(block.name ?? 'tool'), input: block.input ?? {}, state: 'ok' as const };
  return <ToolChip call={call} />;
});

function ToolChip({ call }: { call: ToolCall }) {
  const [open, setOpen] = useState(false);
  const hasInput = call.input !== undefined && !(typeof call.input === 'object' && call.input !== null && !Array.isArray(call.input) && Object.keys(call.input).length === 0);
  const expandable = hasInput || call.result !== undefined;
  const [icon, color] = CHIP_LOOK[call.state];
  return (
    <div data-tool-chip={toolDisplayName(call.name)} data-tool-state={call.state} className="my-1 rounded-md border border-line bg-black/30 text-xs">
      <button type="button" disabled={!expandable} onClick={() => setOpen(!open)}
        title={expandable ? (open ? 'Hide details' : 'Show details') : undefined}
        className="flex w-full items-center gap-2 px-2 py-1 text-left">
        <span className={`${color} ${call.state === 'running' ? 'animate-spin' : ''}`}>{icon}</span>
        <span className="font-mono text-fg">{toolDisplayName(call.name)}</span>
        {call.state === 'running' ? <span className="text-fg-dim">running…</span> : null}
        {call.state === 'stopped' ? <span className="text-fg-dim">stopped</span> : null}
        {expandable ? <span className="ml-auto text-fg-dim">{open ? 'Hide details' : 'Show details'}</span> : null}
      </button>
      {open ? (
        <div data-tool-details className="space-y-1 border-t border-line px-2 py-1.5">
          {hasInput ? (
            <>
              <div className="text-[10px] uppercase tracking-wider text-fg-dim">input</div>
              <LongText as="pre" kind="plain" text={JSON.stringify(call.input, null, 2)} className="max-h-40 overflow-auto whitespace-pre-wrap font-mono text-[11px] text-fg" />
            </>
          ) : null}
          {call.result !== undefined ? (
            <>
              <div className="text-[10px] uppercase tracking-wider text-fg-dim">result</div>
              <LongText as="pre" kind="plain" data-tool-result text={formatToolResult(call.result)} className="max-h-60 overflow-auto whitespace-pre-wrap font-mono text-[11px] text-fg" />
            </>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

const Cursor = () => <span data-cursor className="inline-block h-4 w-2 animate-pulse bg-cyan-300/80 align-middle" />;

// Only a reply still being written blinks; a stopped one says so after what came.
function ReplyEnd({ message, empty }: { message: LumisMessage; empty: boolean }) {
  if (message.stopped) {
    return (
      <span data-stopped className="mt-1 block text-xs italic text-fg-dim">
        {message.cut ? 'Stopped · output after Stop not shown' : 'Stopped'}
      </span>
    );
  }
  if (message.error) {
    return (
      <div data-reply-error className="mt-1 text-xs text-red-300">
        <FailureText text={`Error: ${message.error}`} />
      </div>
    );
  }
  return message.pending && empty ? <Cursor /> : null;
}

const BlockView = memo(function BlockView({ block, at }: { block: Block; at: string }) {
  if (block.type === 'thinking' && typeof block.thinking === 'string') {
    return (
      <details className="my-1 text-xs text-fg-dim">
        <summary className="cursor-pointer select-none">thinking</summary>
        <LongText kind="plain" text={block.thinking.trim()} remember={at} className="mt-1 whitespace-pre-wrap italic" />
      </details>
    );
  }
  if (block.type === 'text' && typeof block.text === 'string') return <ModelMarkdown text={block.text} remember={at} />;
  if (block.type === 'tool_use' && typeof block.id === 'string') return <ToolChipFor block={block as Block & { id: string }} />;
  return null;
});

function renderThreadRow(row: ThreadRow) {
  if (row.kind === 'user') {
    return <LongText kind="plain" data-message="user" text={row.message.content as string} remember={row.key} className="my-2 ml-10 whitespace-pre-wrap rounded-lg bg-cyan-400/10 px-3 py-2 text-sm" />;
  }
  const { message, blocks, first, last, pending } = row;
  const body = (
    <>
      {typeof blocks === 'string' ? blocks && <ModelMarkdown text={blocks} remember={row.key} /> : blocks.map((b, i) => <BlockView key={i} block={b} at={`${row.key}:${i}`} />)}
      {last && <ReplyEnd message={message} empty={typeof message.content === 'string' ? !message.content : message.content.length === 0} />}
    </>
  );
  const edges = `${first ? 'mt-2 rounded-t-lg border-t pt-2' : ''} ${last ? 'mb-2 rounded-b-lg border-b pb-2' : ''}`;
  return first ? (
    <div data-message="assistant" data-pending={pending || undefined}
      className={`mr-6 border-x border-line bg-white/[0.03] px-3 ${edges}`}>{body}</div>
  ) : (
    <div data-message-part="assistant" className={`mr-6 border-x border-line bg-white/[0.03] px-3 ${edges}`}>{body}</div>
  );
}

const threadKey = (r: ThreadRow) => r.key;

const EXAMPLES = ['“open archives”', '“find notes about onboarding”', '“switch to the Vorne Davaduru project”', '“make a journal entry for today”'];

function EmptyThread() {
  return (
    <div data-lumis-empty className="flex h-full flex-col items-center justify-center gap-3 px-6 text-center">
      <LumisOrb size={56} />
      <div className="text-sm font-semibold text-fg">Ready when you are.</div>
      <p className="max-w-xs text-xs text-fg-dim">
        Choose a connected model, then ask for help with your apps, notes or files. Available actions depend on the connector and permissions.
      </p>
      <ul className="space-y-1 text-xs text-fg-dim">{EXAMPLES.map((e) => <li key={e}>{e}</li>)}</ul>
      <button type="button" data-lumis-catchup onClick={() => void useLumis.getState().send(CATCH_UP_REQUEST)}
        className="rounded-md border border-cyan-400/40 bg-cyan-400/10 px-3 py-1.5 text-xs font-semibold text-cyan-200 hover:bg-cyan-400/20">
        Catch me up on my day
      </button>
    </div>
  );
}

function StatusLine() {
  const s = useLumis();
  const [open, setOpen] = useState(false);
  if (s.stderrLines.length === 0) {
    if (!s.running) return null;
    return (
      <div data-lumis-status className="flex items-center gap-2 px-4 py-1 text-xs text-fg-dim">
        <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-cyan-300" />{currentActivity(s)}
      </div>
    );
  }
  return (
    <div data-lumis-stderr className="px-4 py-1 text-xs text-fg-dim">
      <button type="button" onClick={() => setOpen(!open)} className="hover:text-fg">
        {open ? '▾' : '▸'} {s.running ? 'subprocess' : 'subprocess output'} ({s.stderrLines.length})
      </button>
      {open ? <LongText as="pre" kind="plain" text={s.stderrLines.slice(-30).join('\n')} className="mt-1 max-h-32 overflow-auto whitespace-pre-wrap font-mono text-[10px]" /> : null}
    </div>
  );
}

/** The Settings dialog at its API Key section, where the banner sends a key error. */
function openKeySettings() {
  useLumis.getState().closePanel();
  const settings = useSettingsDialog.getState();
  settings.setSection('key');
  settings.show();
}

function Input() {
  const running = useLumis((s) => s.running);
  const pendingInput = useLumis((s) => s.pendingInput);
  const open = useLumis((s) => s.open);
  const [text, setText] = useState('');
  const [hover, setHover] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    if (open) box.current?.focus();
  }, [open]);
  useEffect(() => {
    if (pendingInput === null) return;
    setText((t) => (t.trim() ? `${t} ${pendingInput}` : pendingInput));
    useLumis.getState().setPendingInput(null);
    box.current?.focus();
  }, [pendingInput]);
  useEffect(
    () =>
      registerDropZone('lumis-input', (e) => {
        if (e.type === 'enter') setHover(true);
        else if (e.type === 'leave') setHover(false);
        else {
          setHover(false);
          const tokens = e.paths.map((p) => `@${p}`).join(' ');
          setText((t) => (t && !t.endsWith(' ') ? `${t} ${tokens}` : `${t}${tokens}`));
          box.current?.focus();
        }
      }),
    [],
  );

  const send = () => {
    if (!text.trim() || running) return;
    void useLumis.getState().send(text);
    setText('');
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      send();
    }
  };
  return (
    <div data-drop-zone="lumis-input" data-drop-hover={hover || undefined}
      className={`mx-3 mb-2 flex items-end gap-2 rounded-lg border p-2 ${hover ? 'border-cyan-300 bg-cyan-400/10' : 'border-line bg-black/30 focus-within:border-cyan-300/60'}`}>
      <textarea ref={box} rows={1} data-lumis-input value={text} disabled={running}
        placeholder={running ? 'Working…' : 'Tell L.U.M.I.S what to do…'}
        onChange={(e) => setText(e.target.value)} onKeyDown={onKey}
        className="max-h-32 min-h-[28px] min-w-0 flex-1 resize-none bg-transparent px-1 py-1 text-sm leading-5 text-fg outline-none placeholder:text-fg-dim disabled:opacity-60" />
      {running ? (
        <button type="button" data-lumis-stop onClick={() => void useLumis.getState().cancel()}
          className="rounded-md border border-red-400/40 px-2.5 py-1 text-xs font-semibold text-red-300 hover:bg-red-400/15">Stop</button>
      ) : (
        <button type="button" data-lumis-send disabled={!text.trim()} onClick={send}
          className="rounded-md border border-cyan-400/40 bg-cyan-400/15 px-2.5 py-1 text-xs font-semibold text-cyan-200 hover:bg-cyan-400/25 disabled:opacity-40">Send (↵)</button>
      )}
    </div>
  );
}

export default function LumisPanel() {
  const s = useLumis();
  const thread = useRef<VirtualListHandle>(null);
  // A turn the user starts brings the thread to its end, wherever they had read to.
  useEffect(() => {
    if (s.running) thread.current?.scrollToBottom();
  }, [s.running]);
  useEffect(() => {
    if (!s.open) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || useLumis.getState().running) return;
      e.preventDefault();
      useLumis.getState().closePanel();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [s.open]);

  const rows = useMemo(() => threadRows(s.messages), [s.messages]);
  return (
    <aside data-lumis-panel hidden={!s.open} aria-label="L.U.M.I.S"
      className="fixed bottom-24 right-4 top-12 z-[1900] flex w-[440px] max-w-[calc(100vw-32px)] flex-col overflow-hidden rounded-2xl border border-cyan-400/25 bg-[#050b10]/95 text-fg shadow-2xl backdrop-blur-xl">
      <header className="flex items-center gap-2 border-b border-line px-3 py-2">
        <LumisOrb size={26} />
        <div className="min-w-0 flex-1">
          <div className="text-sm font-bold tracking-[0.2em] text-cyan-200">L.U.M.I.S</div>
          <div className="truncate text-[10px] text-fg-dim">your workstation's agent</div>
        </div>
        <ModelSelector surface="lumis" disabled={s.running} className="min-w-0 max-w-[170px] shrink" />
        <button type="button" data-lumis-tts aria-pressed={s.ttsEnabled} onClick={() => s.setTtsEnabled(!s.ttsEnabled)}
          title={s.ttsEnabled ? 'Voice replies: ON (click to mute)' : 'Voice replies: OFF (click to speak)'}
          className={`rounded px-1.5 py-1 text-sm ${s.ttsEnabled ? 'text-cyan-300' : 'text-fg-dim'} hover:bg-white/5`}>
          <svg aria-hidden viewBox="0 0 16 16" className="h-4 w-4" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinejoin="round">
            <path d="M2.5 6h2.5l3.5-3v10l-3.5-3H2.5z" fill="currentColor" />
            {s.ttsEnabled ? <path d="M11 5.5a3.5 3.5 0 0 1 0 5M12.8 3.8a6 6 0 0 1 0 8.4" strokeLinecap="round" /> : <path d="M11 6l3 4M14 6l-3 4" strokeLinecap="round" />}
          </svg>
        </button>
        <button type="button" title="New conversation" aria-label="New conversation" disabled={s.running} onClick={() => s.newConversation()}
          className="rounded px-1.5 py-1 text-sm text-fg-dim hover:bg-white/5 hover:text-fg disabled:opacity-40">+</button>
        <button type="button" title="Close (esc)" aria-label="Close (esc)" disabled={s.running} onClick={() => s.closePanel()}
          className="rounded px-1.5 py-1 text-sm text-fg-dim hover:bg-white/5 hover:text-fg disabled:opacity-40">✕</button>
      </header>
      {rows.length === 0 ? (
        <div data-lumis-body className="min-h-0 flex-1 overflow-auto px-4 py-3"><EmptyThread /></div>
      ) : (
        <VirtualList data-lumis-body className="min-h-0 flex-1 overflow-auto px-4 py-3"
          items={rows} itemKey={threadKey} renderItem={renderThreadRow} estimate={60} stickToBottom handle={thread} />
      )}
      <StatusLine />
      {s.error ? (
        <div data-lumis-error className="mx-3 mb-2 rounded-md border border-red-400/40 bg-red-400/10 px-3 py-2 text-xs text-red-200">
          <div><FailureText text={s.error} /></div>
          {/anthropic api key/i.test(s.error) ? (
            <button type="button" data-lumis-settings onClick={openKeySettings} className="mt-1 font-semibold text-red-100 underline">Open Settings →</button>
          ) : null}
        </div>
      ) : null}
      <Input />
      {s.totalCostUsd > 0 ? <div data-lumis-cost className="px-4 pb-2 text-right font-mono text-[10px] text-fg-dim">${s.totalCostUsd.toFixed(4)}</div> : null}
    </aside>
  );
}
