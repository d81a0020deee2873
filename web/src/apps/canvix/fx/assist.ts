// FX Assist: an agent turn through the connector router that builds the scene with the FX tools.
import { create } from 'zustand';
import { canvixBusy } from '../../../lib/busy';
import { listen, type Unlisten } from '../../../lib/transport';
import { ulid } from '../../../lib/ulid';
import { cancelTurn, cleanupChat, ReplyCollector, sendTurn, type HistoryMessage } from '../../../shell/connectorRouter';
import { errorText } from '../../../shell/errors';
import { useModelPrefs } from '../../../shell/providers';
import { studioActivity } from '../projects';
import { fxAllowedTools, fxAssistSystem, toolLabel } from './tools';

export const ASSIST_REASON = 'Stop FX Assist before disabling the plugin.';
export const ASSIST_TIMEOUT_MS = 180_000;
export const ASSIST_TIMED_OUT = 'The selected connector timed out. Progress already applied is kept.';
const TOOL_PREFIX = 'mcp__vorne__vorne_';

export type AssistItem =
  | { kind: 'user'; id: string; text: string }
  | { kind: 'assistant'; id: string; text: string }
  | { kind: 'tool'; id: string; name: string; label: string; ok: boolean | null };

export interface FxAssistState {
  open: boolean;
  busy: boolean;
  items: AssistItem[];
  streaming: string;
  history: HistoryMessage[];
  toggle(): void;
  close(): void;
  clear(): void;
  send(text: string): Promise<void>;
  cancel(): Promise<void>;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The FX tool name of a granted MCP tool ("mcp__vorne__vorne_fx_add_layer" → "fx_add_layer"). */
export const fxToolName = (name: string) => (name.startsWith(TOOL_PREFIX) ? name.slice(TOOL_PREFIX.length) : name.replace(/^vorne_/, ''));

/** Whether a tool result says it failed: an error flag, or an answer {ok: false}. */
export function toolFailed(block: Obj): boolean {
  if (block.is_error === true) return true;
  const texts = typeof block.content === 'string'
    ? [block.content]
    : Array.isArray(block.content) ? block.content.map((c) => (isObj(c) && typeof c.text === 'string' ? c.text : '')) : [];
  return texts.some((t) => {
    try {
      const v = JSON.parse(t);
      return isObj(v) && v.ok === false;
    } catch {
      return false;
    }
  });
}

interface Turn { chatId: string; selection: string; offs: Unlisten[]; timer: ReturnType<typeof setTimeout> | null; release: () => void; ended: boolean }
let turn: Turn | null = null;

export const useFxAssist = create<FxAssistState>((set, get) => {
  const finish = (t: Turn, item: AssistItem | null) => {
    if (t.ended) return;
    t.ended = true;
    if (t.timer) clearTimeout(t.timer);
    for (const off of t.offs.splice(0)) off();
    t.release();
    studioActivity.fxAssistBusy = false;
    cleanupChat(t.chatId);
    if (turn === t) turn = null;
    set((s) => ({
      busy: false,
      streaming: '',
      // Tool calls still open when the turn ended never got their answer.
      items: [...s.items.map((i) => (i.kind === 'tool' && i.ok === null ? { ...i, ok: false } : i)), ...(item ? [item] : [])],
      history: item?.kind === 'assistant' ? [...s.history, { role: 'assistant' as const, content: item.text }] : s.history,
    }));
  };
  const failure = (message: string): AssistItem => ({ kind: 'assistant', id: ulid(), text: '⚠ ' + message });

  const onEvent = (t: Turn, collector: ReplyCollector, ev: Obj) => {
    try {
      collector.event(ev);
    } catch (e) {
      finish(t, failure(errorText(e)));
      cancelTurn(t.chatId, t.selection).catch(() => {});
      return;
    }
    if (ev.type === 'assistant' && isObj(ev.message) && Array.isArray(ev.message.content)) {
      const calls = ev.message.content.filter((b): b is Obj => isObj(b) && b.type === 'tool_use' && typeof b.id === 'string');
      if (calls.length) {
        set((s) => {
          const known = new Set(s.items.map((i) => i.id));
          const fresh = calls
            .filter((b) => !known.has(b.id as string))
            .map((b): AssistItem => {
              const name = fxToolName(String(b.name ?? 'tool'));
              return { kind: 'tool', id: b.id as string, name, label: toolLabel(name, isObj(b.input) ? b.input : {}), ok: null };
            });
          return { items: [...s.items, ...fresh] };
        });
      }
    } else if (ev.type === 'user' && isObj(ev.message) && Array.isArray(ev.message.content)) {
      const results = new Map<string, boolean>();
      for (const b of ev.message.content) if (isObj(b) && b.type === 'tool_result' && typeof b.tool_use_id === 'string') results.set(b.tool_use_id, !toolFailed(b));
      if (results.size) set((s) => ({ items: s.items.map((i) => (i.kind === 'tool' && results.has(i.id) ? { ...i, ok: results.get(i.id)! } : i)) }));
    }
    set({ streaming: collector.text() });
  };

  return {
    open: false,
    busy: false,
    items: [],
    streaming: '',
    history: [],
    toggle: () => set((s) => ({ open: !s.open })),
    close: () => set({ open: false }),
    clear() {
      if (get().busy) return;
      set({ items: [], streaming: '', history: [] });
    },

    async send(raw: string) {
      const text = raw.trim();
      if (!text || get().busy) return;
      const chatId = 'fxassist-' + ulid();
      const selection = useModelPrefs.getState().modelFor('fx');
      const history: HistoryMessage[] = [...get().history, { role: 'user', content: text }];
      const t: Turn = { chatId, selection, offs: [], timer: null, release: canvixBusy.hold('fx-assist', ASSIST_REASON), ended: false };
      turn = t;
      studioActivity.fxAssistBusy = true;
      set((s) => ({ busy: true, streaming: '', history, items: [...s.items, { kind: 'user', id: ulid(), text }] }));
      const collector = new ReplyCollector();
      try {
        t.offs.push(
          await listen<Obj>('claude:event', (p) => {
            if (!t.ended && isObj(p) && p.chatId === chatId && isObj(p.event)) onEvent(t, collector, p.event);
          }),
          await listen<Obj>('claude:exit', (p) => {
            if (t.ended || !isObj(p) || p.chatId !== chatId) return;
            const r = collector.exit(p.code, p.error);
            finish(t, r.ok ? { kind: 'assistant', id: ulid(), text: r.text } : failure(r.error));
          }),
        );
      } catch (e) {
        return finish(t, failure(errorText(e)));
      }
      t.timer = setTimeout(() => {
        finish(t, failure(ASSIST_TIMED_OUT));
        cancelTurn(chatId, selection).catch(() => {});
      }, ASSIST_TIMEOUT_MS);
      try {
        await sendTurn(chatId, selection, text, history, { systemAppend: fxAssistSystem(), allowedTools: fxAllowedTools() }, { projectRoot: null });
      } catch (e) {
        finish(t, failure(errorText(e)));
      }
    },

    async cancel() {
      const t = turn;
      if (!t || t.ended) return;
      finish(t, null);
      await cancelTurn(t.chatId, t.selection).catch(() => {});
    },
  };
});
