// The Vornix rail (the claude tab): persona header, model choice, the conversation with tool lines
// and planning blocks, suggestion chips, the "@" context picker with its chips, and the composer.
import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { useAppConfig } from '../../../lib/state/stores';
import { resolvedAppConfig } from '../../../shell/appAssistant';
import { registerDropZone } from '../../../shell/dropZones';
import { errorText } from '../../../shell/errors';
import { FailureText } from '../../../shell/FailureText';
import { ModelSelector } from '../../../shell/ModelSelector';
import { useProjectStore } from '../stores';
import { renderMessage, useVornixChat, type Message } from './chat';
import { chipOf, defaultPickerSources, mentionAt, pickerAnswers, sameChip, type Chip, type PickerAnswer } from './context';
import { cancelVornix, NO_PROJECT, sendVornixMessage } from './turns';
import { keyHint } from '../../../shell/hotkeys';
import { VirtualList, type VirtualListHandle } from '../../../shell/VirtualList';
import { LongText } from '../../../shell/longText/LongText';

const ASSET_TYPE = 'application/x-vorne-asset';

export function VornixView() {
  const chat = useVornixChat((s) => s.chat);
  const running = useVornixChat((s) => s.running);
  const project = useProjectStore((s) => s.active);
  const cfg = useAppConfig((s) => s.config.vorne);
  const persona = resolvedAppConfig('vorne', cfg);
  const [text, setText] = useState('');
  const [chips, setChips] = useState<Chip[]>([]);
  const [sending, setSending] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [picker, setPicker] = useState<{ start: number; word: string; answers: PickerAnswer[] | null; index: number } | null>(null);
  const query = useRef(0);
  const input = useRef<HTMLTextAreaElement>(null);
  const list = useRef<VirtualListHandle>(null);
  const messages = chat?.messages ?? NO_MESSAGES;
  const accent = persona.accent;
  const renderRow = useCallback((m: Message) => <MessageView m={m} accent={accent} />, [accent]);

  // A turn the user starts brings the conversation to its end.
  useEffect(() => {
    if (running) list.current?.scrollToBottom();
  }, [running]);

  useEffect(
    () =>
      registerDropZone('claude-chat-input-vorne', (e) => {
        if (e.type === 'drop') setText((t) => t + e.paths.map((p) => `@${p} `).join(''));
      }),
    [],
  );

  const send = async (value: string, withChips: Chip[]) => {
    const t = value.trim();
    if (!t || sending || running) return;
    setSending(true);
    setNotice(null);
    setText('');
    setChips([]);
    setPicker(null);
    list.current?.scrollToBottom();
    try {
      await sendVornixMessage(t, withChips);
    } catch (e) {
      setNotice(errorText(e));
      setText(value);
      setChips(withChips);
    } finally {
      setSending(false);
    }
  };

  const lookUp = (caretText: string, caret: number) => {
    const m = mentionAt(caretText, caret);
    if (!m) return setPicker(null);
    const n = ++query.current;
    setPicker((p) => ({ start: m.start, word: m.word, answers: p?.answers ?? null, index: 0 }));
    const root = useProjectStore.getState().active?.root_path ?? null;
    void pickerAnswers(m.word, root, defaultPickerSources(root)).then((answers) => {
      // Only the newest question's answer is shown.
      if (n === query.current) setPicker((p) => (p ? { ...p, answers, index: 0 } : p));
    });
  };

  const pick = (a: PickerAnswer) => {
    if (!picker) return;
    const chip = chipOf(a);
    setChips((cs) => (cs.some((c) => sameChip(c, chip)) ? cs : [...cs, chip]));
    setText((t) => t.slice(0, picker.start) + t.slice(picker.start + 1 + picker.word.length));
    setPicker(null);
    query.current++;
    input.current?.focus();
  };

  const empty = messages.length === 0;
  const showChips = cfg.chipsEnabled && persona.chips.length > 0 && messages.length < 2 && !running;
  const disabled = !project;
  const placeholder = !project ? NO_PROJECT : running ? keyHint('Claude is working… (⌘. cancel)') : keyHint('Message Claude (↵ send · ⇧↵ newline)');
  return (
    <div className="flex h-full min-h-0 flex-col" data-chat-rail="vorne" data-vornix style={{ ['--rail-accent' as string]: persona.accent }}>
      <div className="flex items-start gap-2 border-b border-line/60 px-3 py-2">
        <span aria-hidden className="mt-1 h-2.5 w-2.5 shrink-0 rounded-full" style={{ background: persona.accent, boxShadow: `0 0 8px ${persona.accent}` }} />
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-semibold text-fg" data-rail-name>{persona.name}</div>
          <div className="truncate font-mono text-[10px] text-fg-dim" data-rail-subtitle>
            {chat?.title ? `vornix · ${chat.title}` : persona.subtitle}
          </div>
        </div>
        <button type="button" title="New chat" aria-label="New chat" disabled={running || !project}
          onClick={() => useVornixChat.getState().newChat(project?.id ?? null)}
          className="rounded px-1.5 text-sm text-fg-dim hover:bg-white/10 hover:text-fg disabled:opacity-40">+</button>
      </div>
      <div className="border-b border-line/40 px-3 py-1.5"><ModelSelector surface="vorne" disabled={running} className="w-full" /></div>
      <VirtualList
        handle={list}
        className="min-h-0 flex-1 overflow-y-auto px-3 py-3 text-[13px]"
        data-rail-messages
        items={messages}
        itemKey={messageKey}
        renderItem={renderRow}
        estimate={48}
        gap={8}
        stickToBottom
        before={
          empty && (
            <div className="mb-2">
              {!chat && <Bubble role="assistant" accent={persona.accent}>{cfg.openingLineEnabled ? persona.openingLine : 'Ready when you are.'}</Bubble>}
              {chat && <Bubble role="assistant" accent={persona.accent}>Ready when you are.</Bubble>}
            </div>
          )
        }
        after={
          <>
            {running && <div className="font-mono text-[10px] text-fg-dim" data-rail-thinking>thinking</div>}
            {showChips && !disabled && (
              <div className="flex flex-wrap gap-1.5 pt-1" data-rail-chips>
                {persona.chips.map((c) => (
                  <button key={c} type="button" onClick={() => void send(c, chips)}
                    className="rounded-full border border-line px-2.5 py-1 text-[11px] text-fg-dim hover:border-[var(--rail-accent)] hover:text-fg">
                    {c}
                  </button>
                ))}
              </div>
            )}
          </>
        }
      />
      {notice && <div className="border-t border-danger/40 bg-danger/10 px-3 py-1.5 text-[11px] text-danger" data-rail-error><FailureText text={notice} /></div>}
      <div className="relative border-t border-line/60 p-2" data-drop-zone="claude-chat-input-vorne">
        {picker && (
          <div className="absolute bottom-full left-2 right-2 mb-1 max-h-64 overflow-y-auto rounded-md border border-line bg-panel p-1 text-[12px] shadow-xl" data-context-picker>
            {picker.answers === null ? null : picker.answers.length === 0 ? (
              <div className="px-2 py-1 text-fg-dim" data-picker-empty>{picker.word ? 'no matches' : 'type to search files, folders & notes'}</div>
            ) : (
              picker.answers.map((a, i) => (
                <button key={`${a.kind}:${a.label}:${i}`} type="button"
                  className={`flex w-full items-center gap-2 rounded px-2 py-1 text-left ${i === picker.index ? 'bg-accent/15 text-fg' : 'text-fg-dim hover:bg-white/5'}`}
                  onMouseDown={(e) => { e.preventDefault(); pick(a); }} data-picker-item={a.label}>
                  <span className="w-12 shrink-0 font-mono text-[10px] uppercase opacity-70">{a.kind}</span>
                  <span className="truncate">{a.label}</span>
                  {a.detail && a.kind !== 'file' && a.kind !== 'folder' && <span className="ml-auto shrink-0 text-[10px] opacity-60">{a.detail}</span>}
                </button>
              ))
            )}
          </div>
        )}
        {chips.length > 0 && (
          <div className="flex flex-wrap gap-1 pb-1.5" data-context-chips>
            {chips.map((c) => (
              <span key={c.id} className="flex items-center gap-1 rounded border border-accent/40 bg-accent/10 px-1.5 py-0.5 font-mono text-[10.5px] text-fg" data-context-chip={c.label}>
                @{c.label}
                <button type="button" aria-label={`Remove ${c.label}`} className="text-fg-dim hover:text-fg" onClick={() => setChips((cs) => cs.filter((x) => x.id !== c.id))}>×</button>
              </span>
            ))}
          </div>
        )}
        {sending && !running && <div className="pb-1 font-mono text-[10px] text-fg-dim" data-preparing>Preparing message…</div>}
        <div className="flex items-end gap-2">
          <textarea
            ref={input}
            value={text}
            rows={2}
            disabled={disabled}
            placeholder={placeholder}
            aria-label={placeholder}
            data-rail-input
            onChange={(e) => {
              setText(e.target.value);
              lookUp(e.target.value, e.target.selectionStart ?? e.target.value.length);
            }}
            onDragOver={(e) => e.dataTransfer.types.includes(ASSET_TYPE) && e.preventDefault()}
            onDrop={(e) => {
              // A media-library asset carries its stored file's path.
              const path = e.dataTransfer.getData(ASSET_TYPE);
              if (!path) return;
              e.preventDefault();
              setText((t) => `${t}@${path} `);
            }}
            onKeyDown={(e) => {
              if (picker?.answers?.length) {
                const n = picker.answers.length;
                if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
                  e.preventDefault();
                  setPicker({ ...picker, index: (picker.index + (e.key === 'ArrowDown' ? 1 : n - 1)) % n });
                  return;
                }
                if (e.key === 'Enter' || e.key === 'Tab') {
                  e.preventDefault();
                  pick(picker.answers[picker.index]);
                  return;
                }
              }
              if (picker && e.key === 'Escape') {
                e.preventDefault();
                setPicker(null);
                return;
              }
              if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void send(text, chips);
              }
            }}
            className="min-h-[2.5rem] flex-1 resize-none rounded-md border border-line bg-black/30 px-2 py-1.5 text-[13px] text-fg outline-none placeholder:text-fg-dim focus:border-[var(--rail-accent)] disabled:opacity-50"
          />
          {running ? (
            <button type="button" title={keyHint('Cancel (⌘.)')} aria-label={keyHint('Cancel (⌘.)')} onClick={() => void cancelVornix()} data-rail-stop
              className="rounded-md border border-danger/60 px-2.5 py-1.5 text-xs text-danger hover:bg-danger/10">■</button>
          ) : (
            <button type="button" title="Send" aria-label="Send" disabled={!text.trim() || sending || disabled} onClick={() => void send(text, chips)} data-rail-send
              className="rounded-md border border-line px-2.5 py-1.5 text-xs text-fg hover:bg-white/10 disabled:opacity-40">↵</button>
          )}
        </div>
        {(chat?.totalCostUsd ?? 0) > 0 && (
          <div className="pt-1 text-right font-mono text-[10px] text-fg-dim" data-rail-cost>${chat!.totalCostUsd.toFixed(4)}</div>
        )}
      </div>
    </div>
  );
}

const NO_MESSAGES: Message[] = [];
const messageKey = (m: Message) => m.id;

// One message; drawn again only when that message changes.
const MessageView = memo(function MessageView({ m, accent }: { m: Message; accent: string }) {
  const [open, setOpen] = useState(true);
  const text = renderMessage(m);
  if (m.planning) {
    return (
      <div className="rounded-lg border border-line/60 bg-black/20 px-2.5 py-1.5 text-fg-dim" data-planning>
        <button type="button" className="flex w-full items-center gap-2 text-[11px] uppercase tracking-widest" onClick={() => setOpen(!open)}>
          <span>{open ? '−' : '+'}</span> Planning
        </button>
        {open && <LongText kind="plain" text={text} remember={m.id} className="mt-1 whitespace-pre-wrap text-[12px]" />}
      </div>
    );
  }
  return (
    <Bubble role={m.role} accent={accent} pending={m.pending && !m.stopped} id={m.id}>
      {text ? <LongText kind="plain" text={text} remember={m.id} /> : null}
      {m.stopped && <span data-stopped className={`${text ? 'mt-1 block ' : ''}text-[11px] italic text-fg-dim`}>Stopped</span>}
      {m.pills && m.pills.length > 0 && (
        <div className="mt-1 flex flex-wrap gap-1">
          {m.pills.map((p, i) => (
            <span key={i} title={p.preview} className="rounded border border-line/60 px-1 font-mono text-[10px] text-fg-dim" data-pill={p.label}>
              {p.kind} · {p.label}{p.truncated ? ' (cut)' : ''}
            </span>
          ))}
        </div>
      )}
    </Bubble>
  );
});

function Bubble({ role, accent, pending, id, children }: { role: 'user' | 'assistant'; accent: string; pending?: boolean; id?: string; children: React.ReactNode }) {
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
