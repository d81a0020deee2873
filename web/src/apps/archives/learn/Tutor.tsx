// The Socratic tutor beside a lesson: one chat per opened concept on the "learn" model, with
// quick actions; leaving the concept cancels a reply that is still running.
import { useEffect, useRef, useState } from 'react';
import { archivesBusy } from '../../../lib/busy';
import { listen } from '../../../lib/transport';
import { ulid } from '../../../lib/ulid';
import { cancelTurn, sendTurn } from '../../../shell/connectorRouter';
import { errorText } from '../../../shell/errors';
import { ModelSelector } from '../../../shell/ModelSelector';
import { useModelPrefs } from '../../../shell/providers';
import { conversationPrompt, lessonContext, tutorSystem } from './model';
import { useLearn } from './store';
import { FailureText } from '../../../shell/FailureText';
import { LongText } from '../../../shell/longText/LongText';

export const TUTOR_BUSY = 'Wait for the Learn tutor to finish its reply before disabling the plugin.';
export const RESULT_FAILED = 'The selected model could not complete this response.';

const QUICK: [string, string][] = [
  ['Hint', 'Give me a hint.'],
  ['Explain back', 'Let me explain it back to you: I think…'],
  ['Simpler', 'Can you explain that more simply?'],
  ['Deeper', 'Go deeper on that.'],
];

interface Msg {
  role: 'user' | 'assistant';
  text: string;
  pending?: boolean;
  error?: boolean;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const textOf = (content: unknown) =>
  Array.isArray(content) ? content.map((b) => (isObj(b) && b.type === 'text' && typeof b.text === 'string' ? b.text : '')).join('') : '';

export function Tutor({ below = false }: { below?: boolean }) {
  const nodeId = useLearn((s) => s.openNodeId);
  const node = useLearn((s) => (s.openNodeId ? s.nodes[s.openNodeId] : null));
  const topic = useLearn((s) => (s.openTopicId ? s.topics[s.openTopicId] : null));
  const model = useModelPrefs((s) => s.modelFor('learn'));
  const [collapsed, setCollapsed] = useState(false);
  const [messages, setMessages] = useState<Msg[]>([]);
  const [input, setInput] = useState('');
  const [running, setRunning] = useState(false);
  const chat = useRef({ id: ulid(), session: null as string | null, sessionModel: null as string | null, model: '' });
  const end = useRef<HTMLDivElement>(null);

  // A new chat for every concept opened; a reply still running for the last one is cancelled.
  useEffect(() => {
    chat.current = { id: ulid(), session: null, sessionModel: null, model: '' };
    setMessages([]);
    setRunning(false);
    const { id } = chat.current;
    return () => {
      archivesBusy.set(`learn-tutor:${id}`, false, TUTOR_BUSY);
      if (chat.current.id === id && chat.current.model) cancelTurn(id, chat.current.model).catch(() => {});
    };
  }, [nodeId]);

  useEffect(() => {
    const offs: (() => void)[] = [];
    let live = true;
    const finishPending = (patch: Partial<Msg>) =>
      setMessages((ms) => ms.map((m) => (m.pending ? { ...m, pending: false, ...patch } : m)));
    const stop = () => {
      setRunning(false);
      archivesBusy.set(`learn-tutor:${chat.current.id}`, false, TUTOR_BUSY);
    };
    void (async () => {
      const a = await listen<Obj>('claude:event', (p) => {
        if (!isObj(p) || p.chatId !== chat.current.id || !isObj(p.event)) return;
        const ev = p.event;
        if (ev.type === 'system' && ev.subtype === 'init' && typeof ev.session_id === 'string') {
          chat.current.session = ev.session_id;
          chat.current.sessionModel = chat.current.model;
        } else if (ev.type === 'assistant' && isObj(ev.message)) {
          const t = textOf(ev.message.content);
          if (t) setMessages((ms) => ms.map((m) => (m.pending ? { ...m, text: ev.textMode === 'delta' ? m.text + t : t } : m)));
        } else if (ev.type === 'result') {
          if (ev.is_error === true) {
            const errors = Array.isArray(ev.errors) ? ev.errors.map(String).filter(Boolean) : [];
            finishPending({ text: errors.length ? errors.join('\n') : RESULT_FAILED, error: true });
          } else finishPending({});
        }
      });
      const b = await listen<Obj>('claude:exit', (p) => {
        if (!isObj(p) || p.chatId !== chat.current.id) return;
        const error = typeof p.error === 'string' && p.error ? p.error : typeof p.code === 'number' && p.code !== 0 ? `The selected model exited with code ${p.code}` : null;
        if (error) {
          finishPending({ text: error, error: true });
          chat.current.session = null;
        } else finishPending({});
        stop();
      });
      if (live) offs.push(a, b);
      else {
        a();
        b();
      }
    })();
    return () => {
      live = false;
      for (const off of offs) off();
    };
  }, []);

  useEffect(() => {
    end.current?.scrollIntoView({ block: 'end' });
  }, [messages]);

  if (!node || !topic) return null;

  const send = async (text: string) => {
    const body = text.trim();
    if (!body || running) return;
    const c = chat.current;
    // A session belongs to the model it began with.
    if (c.sessionModel !== model) c.session = null;
    c.model = model;
    const history = [...messages.filter((m) => !m.pending && !m.error), { role: 'user' as const, text: body }];
    setMessages((ms) => [...ms, { role: 'user', text: body }, { role: 'assistant', text: '', pending: true }]);
    setInput('');
    setRunning(true);
    archivesBusy.set(`learn-tutor:${c.id}`, true, TUTOR_BUSY);
    const prompt = c.session ? body : conversationPrompt(history);
    const system = tutorSystem(topic.title, node.title, node.objective, lessonContext(node.lesson), useLearn.getState().recentMisses);
    try {
      await sendTurn(c.id, model, prompt, history.map((m) => ({ role: m.role, content: m.text })), { systemAppend: system, allowedTools: [] }, {
        sessionId: c.session,
      });
    } catch (e) {
      if (chat.current.id !== c.id) return;
      setMessages((ms) => [...ms.filter((m) => !m.pending), { role: 'assistant', text: errorText(e), error: true }]);
      setRunning(false);
      archivesBusy.set(`learn-tutor:${c.id}`, false, TUTOR_BUSY);
    }
  };

  // A cancelled reply keeps what arrived; without text it goes.
  const cancel = async () => {
    const { id, model: m } = chat.current;
    await cancelTurn(id, m).catch(() => {});
    if (chat.current.id !== id) return;
    setMessages((ms) => ms.filter((x) => !x.pending || x.text).map((x) => (x.pending ? { ...x, pending: false } : x)));
    setRunning(false);
    archivesBusy.set(`learn-tutor:${id}`, false, TUTOR_BUSY);
  };

  if (collapsed) {
    return (
      <button type="button" onClick={() => setCollapsed(false)} data-tutor="collapsed"
        className={below
          ? 'h-8 shrink-0 border-t border-line text-[11px] tracking-widest text-fg-dim hover:text-fg'
          : 'w-8 shrink-0 border-l border-line text-[11px] tracking-widest text-fg-dim [writing-mode:vertical-rl] hover:text-fg'}>
        Tutor
      </button>
    );
  }
  return (
    <aside className={below ? 'flex h-[42%] min-h-56 shrink-0 flex-col border-t border-line' : 'flex w-72 shrink-0 flex-col border-l border-line'} data-tutor>
      <div className="flex items-center gap-2 border-b border-line px-3 py-2">
        <div className="min-w-0">
          <div className="text-xs font-semibold text-ok">Tutor</div>
          <div className="truncate text-[11px] text-fg-dim">{node.title}</div>
        </div>
        {below && <div className="ml-auto min-w-0"><ModelSelector surface="learn" disabled={running} /></div>}
        <button type="button" title="Collapse" onClick={() => setCollapsed(true)} className={`${below ? '' : 'ml-auto '}rounded px-1 text-fg-dim hover:bg-white/10`}>{below ? '⌄' : '›'}</button>
      </div>
      {!below && <div className="border-b border-line px-3 py-1.5"><ModelSelector surface="learn" disabled={running} /></div>}
      <div className="min-h-0 flex-1 space-y-2 overflow-y-auto p-3 text-sm">
        {messages.length === 0 && <div className="text-xs text-fg-dim">Ask me anything about this lesson — I'll guide you Socratically.</div>}
        {messages.map((m, i) => (
          <div key={i} data-tutor-message={m.role} data-pending={m.pending ? '' : undefined}
            className={`whitespace-pre-wrap rounded-lg px-2.5 py-1.5 ${m.role === 'user' ? 'ml-6 bg-ok/10 text-fg' : m.error ? 'mr-6 bg-danger/10 text-danger' : 'mr-6 bg-white/5 text-fg/90'}`}>
            {m.error ? <FailureText text={m.text} /> : m.text ? <LongText kind="plain" text={m.text} /> : m.pending ? '…' : ''}
          </div>
        ))}
        <div ref={end} />
      </div>
      <div className="flex flex-wrap gap-1 px-3 pb-1">
        {QUICK.map(([label, text]) => (
          <button key={label} type="button" disabled={running} onClick={() => void send(text)}
            className="rounded-full border border-line px-2 py-0.5 text-[11px] text-fg-dim hover:text-fg disabled:opacity-40">
            {label}
          </button>
        ))}
      </div>
      <div className="flex gap-2 p-3 pt-1">
        <textarea value={input} onChange={(e) => setInput(e.target.value)} rows={2} placeholder="Ask the tutor…"
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              void send(input);
            }
          }}
          className="flex-1 resize-none rounded border border-line bg-black/30 px-2 py-1 text-sm outline-none focus:border-ok" />
        {running && (
          <button type="button" onClick={() => void cancel()}
            className="self-end rounded border border-danger/50 px-2 py-1 text-xs text-danger">Cancel</button>
        )}
      </div>
    </aside>
  );
}
