// The app rails' conversations: one current thread per app slot, and the map from a running
// turn's chat id to its slot through which the page-wide listeners feed replies into the thread.
import { create } from 'zustand';
import { ulid } from '../lib/ulid';
import { setAssistantHooks, type AssistantThread } from '../lib/pageListeners';
import { cancelTurn, cleanupChat, flattenHistory, recordSession, sendTurn } from './connectorRouter';
import { errorText } from './errors';

export const THREAD_SLOTS = ['archives', 'vorne', 'canvix', 'tavrin', 'command'] as const;
export type ThreadSlot = (typeof THREAD_SLOTS)[number];

export interface ThreadMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  pending?: boolean;
  /** The user stopped this reply; what came so far stays. */
  stopped?: boolean;
  /** The failure that ended this reply; it stays with the reply after the next message. */
  error?: string;
}

export interface Thread {
  threadId: string;
  title: string;
  messages: ThreadMessage[];
  running: boolean;
  pendingAssistantId: string | null;
  activeStreamId: string | null;
  sessionId: string | null;
  totalCostUsd: number;
  error: string | null;
  createdAt: number;
  updatedAt: number;
}

/** A thread's messages as stored: a reply not yet begun is left out, and each keeps how it ended. */
export function storedThreadMessages(messages: ThreadMessage[]): ThreadMessage[] {
  return messages
    .filter((m) => !(m.pending && !m.content && !m.stopped))
    .map(({ id, role, content, stopped, error }) => ({ id, role, content, ...(stopped ? { stopped } : {}), ...(error ? { error } : {}) }));
}

/**
 * Stored messages read back, each with its id or a new one: those with text, and the replies that
 * stopped or failed before they had any. Content stored as blocks reads as their text.
 */
export function readThreadMessages(messagesJson: string): ThreadMessage[] {
  let list: unknown;
  try {
    list = JSON.parse(messagesJson);
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  return list.flatMap((m): ThreadMessage[] => {
    if (!m || typeof m !== 'object') return [];
    const { id, role, content, stopped, error } = m as Record<string, unknown>;
    if (role !== 'user' && role !== 'assistant') return [];
    const text =
      typeof content === 'string'
        ? content
        : Array.isArray(content)
          ? content.map((b) => (b && typeof b === 'object' && typeof (b as { text?: unknown }).text === 'string' ? (b as { text: string }).text : '')).join('')
          : '';
    const ending = role !== 'assistant' ? {} : stopped === true ? { stopped: true } : typeof error === 'string' && error ? { error } : {};
    if (!text && !('stopped' in ending) && !('error' in ending)) return [];
    return [{ id: typeof id === 'string' && id ? id : ulid(), role, content: text, ...ending }];
  });
}

export function newThreadValue(now = Date.now()): Thread {
  return {
    threadId: ulid(now), title: '', messages: [], running: false, pendingAssistantId: null, activeStreamId: null,
    sessionId: null, totalCostUsd: 0, error: null, createdAt: now, updatedAt: now,
  };
}

interface ThreadsState {
  threads: Record<ThreadSlot, Thread>;
  appendUser(slot: ThreadSlot, text: string): void;
  beginAssistant(slot: ThreadSlot, chatId: string): string;
  appendDelta(slot: ThreadSlot, text: string): void;
  setAssistantContent(slot: ThreadSlot, text: string): void;
  setSessionId(slot: ThreadSlot, sessionId: string): void;
  finishAssistant(slot: ThreadSlot, cost: number | null): void;
  setError(slot: ThreadSlot, text: string): void;
  setRunning(slot: ThreadSlot, running: boolean): void;
  markStopped(slot: ThreadSlot): void;
  newThread(slot: ThreadSlot): void;
  restoreThread(slot: ThreadSlot, thread: Thread): void;
}

const chatMap = new Map<string, ThreadSlot>();

export const mapChat = (chatId: string, slot: ThreadSlot) => void chatMap.set(chatId, slot);
export const slotOfChat = (chatId: string): ThreadSlot | undefined => chatMap.get(chatId);
export const unmapChat = (chatId: string) => void chatMap.delete(chatId);

export const useAssistantThreads = create<ThreadsState>((set) => {
  // A change that leaves the thread as it was changes nothing: an agent that repeats an event
  // thousands of times a second must not re-render the pane or re-arm its save each time.
  const change = (slot: ThreadSlot, f: (t: Thread) => Thread) =>
    set((s) => {
      const next = f(s.threads[slot]);
      return next === s.threads[slot] ? s : { threads: { ...s.threads, [slot]: next } };
    });
  const editPending = (slot: ThreadSlot, edit: (content: string) => string) =>
    change(slot, (t) =>
      t.pendingAssistantId === null
        ? t
        : {
            ...t,
            updatedAt: Date.now(),
            messages: t.messages.map((m) => (m.id === t.pendingAssistantId ? { ...m, content: edit(m.content) } : m)),
          },
    );
  return {
    threads: Object.fromEntries(THREAD_SLOTS.map((s) => [s, newThreadValue()])) as Record<ThreadSlot, Thread>,
    appendUser: (slot, text) =>
      change(slot, (t) => ({
        ...t,
        title: !t.title && t.messages.length === 0 ? text.slice(0, 80) : t.title,
        messages: [...t.messages, { id: ulid(), role: 'user', content: text }],
        error: null,
        updatedAt: Date.now(),
      })),
    beginAssistant(slot, chatId) {
      const id = ulid();
      change(slot, (t) => ({
        ...t,
        messages: [...t.messages, { id, role: 'assistant', content: '', pending: true }],
        pendingAssistantId: id,
        activeStreamId: chatId,
        running: true,
        updatedAt: Date.now(),
      }));
      return id;
    },
    appendDelta: (slot, text) => editPending(slot, (c) => c + text),
    setAssistantContent: (slot, text) => editPending(slot, () => text),
    setSessionId: (slot, sessionId) => change(slot, (t) => (t.sessionId === sessionId ? t : { ...t, sessionId })),
    finishAssistant: (slot, cost) =>
      change(slot, (t) => ({
        ...t,
        messages: t.messages.map((m) =>
          m.id === t.pendingAssistantId ? { id: m.id, role: m.role, content: m.content, ...(m.stopped ? { stopped: true } : {}) } : m,
        ),
        pendingAssistantId: null,
        activeStreamId: null,
        running: false,
        totalCostUsd: typeof cost === 'number' && Number.isFinite(cost) ? t.totalCostUsd + cost : t.totalCostUsd,
        updatedAt: Date.now(),
      })),
    setError: (slot, text) =>
      change(slot, (t) => {
        // A stopped reply ends as stopped: its exit's complaint about the kill is no failure.
        const pending = t.messages.find((m) => m.id === t.pendingAssistantId);
        if (pending?.stopped) {
          return {
            ...t,
            messages: t.messages.map((m) => (m === pending ? { id: m.id, role: m.role, content: m.content, stopped: true } : m)),
            pendingAssistantId: null,
            activeStreamId: null,
            running: false,
            updatedAt: Date.now(),
          };
        }
        return {
        ...t,
        messages: t.messages.map((m) => (m === pending ? { id: m.id, role: m.role, content: m.content, error: text } : m)),
        pendingAssistantId: null,
        activeStreamId: null,
        running: false,
        error: text,
        updatedAt: Date.now(),
        };
      }),
    setRunning: (slot, running) => change(slot, (t) => ({ ...t, running })),
    markStopped: (slot) =>
      change(slot, (t) => ({
        ...t,
        messages: t.messages.map((m) => (m.id === t.pendingAssistantId ? { ...m, stopped: true } : m)),
      })),
    newThread: (slot) => change(slot, () => newThreadValue()),
    restoreThread: (slot, thread) => change(slot, () => ({ ...thread })),
  };
});

/** The listeners' view of a mapped chat's thread. */
export function threadOfChat(chatId: string): AssistantThread | null {
  const slot = chatMap.get(chatId);
  if (!slot) return null;
  const s = () => useAssistantThreads.getState();
  return {
    get running() {
      return s().threads[slot].running;
    },
    setSessionId: (id) => s().setSessionId(slot, id),
    setPending: (text) => s().setAssistantContent(slot, text),
    appendPending: (text) => s().appendDelta(slot, text),
    finish: (cost) => s().finishAssistant(slot, cost),
    setError: (message) => s().setError(slot, message),
    forget: () => unmapChat(chatId),
  };
}

let wired = false;
/** Hands the page-wide listeners the threads and the router's session bookkeeping. */
export function wireAssistantListeners(): void {
  if (wired) return;
  wired = true;
  setAssistantHooks({ threadOfChat, recordSession, cleanupChat });
}

export interface RailTurn {
  slot: ThreadSlot;
  /** The surface's selection value. */
  selection: string;
  text: string;
  /** The prompt the app composes from the text (and whether the thread has a session). */
  compose?(text: string, thread: Thread): string;
  allowedTools?: string[] | null;
  projectRoot?: string | null;
}

/** One turn of an app rail; a send failure ends up as the thread's error. */
export async function runRailTurn(turn: RailTurn): Promise<void> {
  const store = useAssistantThreads.getState();
  const before = store.threads[turn.slot];
  if (before.running) return;
  store.appendUser(turn.slot, turn.text);
  const thread = useAssistantThreads.getState().threads[turn.slot];
  const chatId = thread.threadId;
  mapChat(chatId, turn.slot);
  store.beginAssistant(turn.slot, chatId);
  const prompt = turn.compose ? turn.compose(turn.text, thread) : turn.text;
  try {
    await sendTurn(
      chatId,
      turn.selection,
      prompt,
      flattenHistory(thread.messages),
      turn.allowedTools ? { allowedTools: turn.allowedTools } : undefined,
      { projectRoot: turn.projectRoot ?? null, sessionId: thread.sessionId },
    );
  } catch (e) {
    // Only the turn that is still this thread's own is marked.
    if (chatMap.get(chatId) === turn.slot) {
      unmapChat(chatId);
      useAssistantThreads.getState().setError(turn.slot, errorText(e));
    }
  }
}

/** The rail's stop button. */
export async function stopRailTurn(slot: ThreadSlot, selection: string): Promise<void> {
  const t = useAssistantThreads.getState().threads[slot];
  if (t.running) useAssistantThreads.getState().markStopped(slot);
  await cancelTurn(t.activeStreamId ?? t.threadId, selection);
}
