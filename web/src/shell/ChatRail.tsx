// The chat rail the app assistants share: header with persona and model selector, the
// conversation, starter chips and the composer with its send and stop buttons.
import { memo, useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { FailureText } from './FailureText';
import { VirtualList, type VirtualListHandle } from './VirtualList';
import { LongText } from './longText/LongText';

export interface RailMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  pending?: boolean;
  stopped?: boolean;
  /** The failure that ended this reply. */
  error?: string;
}

export interface ChatRailProps {
  appId: string;
  name: string;
  subtitle: string;
  accent: string;
  messages: RailMessage[];
  running: boolean;
  costUsd: number;
  placeholder: string;
  /** Shown as an assistant bubble while the conversation is empty. */
  openingLine?: string | null;
  chips?: string[] | null;
  selector?: ReactNode;
  /** Stands above the composer (the last failure, for instance). */
  notice?: string | null;
  onSend(text: string): void | Promise<void>;
  onStop(): void;
  onNewChat?(): void;
}

export function ChatRail(p: ChatRailProps) {
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const list = useRef<VirtualListHandle>(null);
  const accent = p.accent;
  const renderMessage = useCallback((m: RailMessage) => <RailRow m={m} accent={accent} />, [accent]);
  // A new conversation or a turn the user starts brings the rail to its end.
  useEffect(() => {
    if (p.running) list.current?.scrollToBottom();
  }, [p.running]);

  const send = async (value: string) => {
    const t = value.trim();
    if (!t || sending || p.running) return;
    setSending(true);
    setText('');
    list.current?.scrollToBottom();
    try {
      await p.onSend(t);
    } finally {
      setSending(false);
    }
  };

  const empty = p.messages.length === 0;
  const showChips = !!p.chips?.length && p.messages.length < 2 && !p.running;
  return (
    <div className="flex h-full min-h-0 flex-col" data-chat-rail={p.appId} style={{ ['--rail-accent' as string]: p.accent }}>
      <div className="flex items-start gap-2 border-b border-line/60 px-3 py-2">
        <span aria-hidden className="mt-1 h-2.5 w-2.5 shrink-0 rounded-full" style={{ background: p.accent, boxShadow: `0 0 8px ${p.accent}` }} />
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-semibold text-fg" data-rail-name>{p.name}</div>
          <div className="truncate font-mono text-[10px] text-fg-dim" data-rail-subtitle>{p.subtitle}</div>
        </div>
        {p.onNewChat && (
          <button type="button" title="New chat" aria-label="New chat" disabled={p.running} onClick={p.onNewChat}
            className="rounded px-1.5 text-sm text-fg-dim hover:bg-white/10 hover:text-fg disabled:opacity-40">+</button>
        )}
      </div>
      {p.selector && <div className="border-b border-line/40 px-3 py-1.5">{p.selector}</div>}
      <VirtualList
        handle={list}
        className="min-h-0 flex-1 overflow-y-auto px-3 py-3 text-[13px]"
        data-rail-messages
        items={p.messages}
        itemKey={messageKey}
        renderItem={renderMessage}
        estimate={48}
        gap={8}
        stickToBottom
        before={empty && <div className="mb-2"><Bubble role="assistant" accent={p.accent}>{p.openingLine || 'Ready when you are.'}</Bubble></div>}
        after={
          <>
            {p.running && <div className="font-mono text-[10px] text-fg-dim" data-rail-thinking>thinking</div>}
            {showChips && (
              <div className="flex flex-wrap gap-1.5 pt-1" data-rail-chips>
                {p.chips!.map((c) => (
                  <button key={c} type="button" onClick={() => void send(c)}
                    className="rounded-full border border-line px-2.5 py-1 text-[11px] text-fg-dim hover:border-[var(--rail-accent)] hover:text-fg">
                    {c}
                  </button>
                ))}
              </div>
            )}
          </>
        }
      />
      {p.notice && <div className="border-t border-danger/40 bg-danger/10 px-3 py-1.5 text-[11px] text-danger" data-rail-error><FailureText text={p.notice} /></div>}
      <div className="border-t border-line/60 p-2">
        {sending && !p.running && <div className="pb-1 font-mono text-[10px] text-fg-dim">Preparing message…</div>}
        <div className="flex items-end gap-2">
          <textarea
            value={text}
            rows={2}
            placeholder={p.placeholder}
            aria-label={p.placeholder}
            data-rail-input
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void send(text);
              }
            }}
            className="min-h-[2.5rem] min-w-0 flex-1 resize-none rounded-md border border-line bg-black/30 px-2 py-1.5 text-[13px] text-fg outline-none placeholder:text-fg-dim focus:border-[var(--rail-accent)]"
          />
          {p.running ? (
            <button type="button" title="Stop" aria-label="Stop" onClick={p.onStop} data-rail-stop
              className="rounded-md border border-danger/60 px-2.5 py-1.5 text-xs text-danger hover:bg-danger/10">■</button>
          ) : (
            <button type="button" title="Send" aria-label="Send" disabled={!text.trim() || sending} onClick={() => void send(text)} data-rail-send
              className="rounded-md border border-line px-2.5 py-1.5 text-xs text-fg hover:bg-white/10 disabled:opacity-40">↵</button>
          )}
        </div>
        {p.costUsd > 0 && <div className="pt-1 text-right font-mono text-[10px] text-fg-dim" data-rail-cost>${p.costUsd.toFixed(4)}</div>}
      </div>
    </div>
  );
}

const messageKey = (m: RailMessage) => m.id;

// One message of the rail; drawn again only when that message changes.
const RailRow = memo(function RailRow({ m, accent }: { m: RailMessage; accent: string }) {
  // A reply that ended with nothing (and was neither stopped nor failed) leaves no empty bubble behind.
  if (m.role === 'assistant' && !m.content && !m.pending && !m.stopped && !m.error) return null;
  return (
    <Bubble role={m.role} accent={accent} pending={m.pending && !m.stopped} id={m.id}>
      {m.content ? <LongText kind="plain" text={m.content} remember={m.id} /> : m.pending && !m.stopped ? '…' : ''}
      {m.stopped && (
        <span data-stopped className={`${m.content ? 'mt-1 block ' : ''}text-[11px] italic text-fg-dim`}>Stopped</span>
      )}
      {m.error && !m.stopped && (
        <div data-reply-error className={`${m.content ? 'mt-1 ' : ''}text-[11px] text-danger`}><FailureText text={m.error} /></div>
      )}
    </Bubble>
  );
});

function Bubble({ role, accent, pending, id, children }: { role: 'user' | 'assistant'; accent: string; pending?: boolean; id?: string; children: ReactNode }) {
  const mine = role === 'user';
  return (
    <div className={`flex ${mine ? 'justify-end' : 'justify-start'}`}>
      <div
        data-message={role}
        data-message-id={id}
        data-pending={pending ? '' : undefined}
        className={`max-w-[88%] whitespace-pre-wrap break-words rounded-lg px-2.5 py-1.5 leading-snug ${
          mine ? 'bg-white/10 text-fg' : 'border border-line/70 bg-black/30 text-fg'
        }`}
        style={mine ? undefined : { borderLeft: `2px solid ${accent}` }}
      >
        {children}
      </div>
    </div>
  );
}
