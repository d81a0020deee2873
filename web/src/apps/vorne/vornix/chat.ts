// Vornix's conversation: the active chat with its messages in the agent event shape, the rail's
// flags, how an agent event changes the chat, how a message renders and how a chat is stored.
import { create } from 'zustand';
import { ulid } from '../../../lib/ulid';
import type { ChatRow } from '../../../lib/db/chats';

export type Block =
  | { type: 'text'; text: string }
  | { type: 'tool_use'; id: string; name: string; input: unknown; result?: { content: unknown; isError: boolean } };

export interface Pill {
  kind: string;
  label: string;
  chars: number;
  truncated: boolean;
  preview: string;
}

export interface Message {
  id: string;
  role: 'user' | 'assistant';
  blocks: Block[];
  createdAt: number;
  pending?: boolean;
  /** The user stopped this reply; what came so far stays. */
  stopped?: boolean;
  planning?: boolean;
  pills?: Pill[];
}

export interface Chat {
  id: string;
  title: string;
  sessionId: string | null;
  projectId: string | null;
  messages: Message[];
  totalCostUsd: number;
  createdAt: number;
  updatedAt: number;
}

export const NEW_TITLE = 'New chat';
export const EDIT_TOOLS = ['Write', 'Edit', 'MultiEdit', 'NotebookEdit'];

interface ChatState {
  chat: Chat | null;
  panelOpen: boolean;
  running: boolean;
  pendingAssistantId: string | null;
  newChat(projectId: string | null): Chat;
  setActive(chat: Chat | null): void;
  appendUserMessage(text: string, pills?: Pill[]): void;
  onAssistantBlocks(blocks: Block[]): void;
  onToolResult(toolUseId: string, result: { content: unknown; isError: boolean }): void;
  appendPendingText(text: string): void;
  finishTurn(): void;
  markStopped(): void;
  sealPlanningTurn(): string;
  setSessionId(id: string | null): void;
  addCost(usd: number): void;
  setRunning(on: boolean): void;
  togglePanel(): void;
  setPanelOpen(open: boolean): void;
}

export const freshChat = (projectId: string | null, now = Date.now()): Chat => ({
  id: ulid(), title: NEW_TITLE, sessionId: null, projectId, messages: [], totalCostUsd: 0, createdAt: now, updatedAt: now,
});

export const useVornixChat = create<ChatState>((set, get) => {
  const change = (fn: (c: Chat) => Chat) => {
    const c = get().chat;
    if (c) set({ chat: { ...fn(c), updatedAt: Date.now() } });
  };
  const mapPending = (fn: (m: Message) => Message) => {
    const id = get().pendingAssistantId;
    if (id) change((c) => ({ ...c, messages: c.messages.map((m) => (m.id === id ? fn(m) : m)) }));
  };
  return {
    chat: null,
    panelOpen: true,
    running: false,
    pendingAssistantId: null,
    newChat(projectId) {
      const chat = freshChat(projectId);
      set({ chat, running: false, pendingAssistantId: null, panelOpen: true });
      return chat;
    },
    setActive: (chat) => set({ chat, running: false, pendingAssistantId: null }),
    appendUserMessage(text, pills) {
      const msg: Message = { id: ulid(), role: 'user', blocks: [{ type: 'text', text }], createdAt: Date.now(), ...(pills?.length ? { pills } : {}) };
      change((c) => ({
        ...c,
        title: c.title === NEW_TITLE && !c.messages.some((m) => m.role === 'user') ? text.slice(0, 60) : c.title,
        messages: [...c.messages, msg],
      }));
    },
    onAssistantBlocks(blocks) {
      if (!get().pendingAssistantId) {
        const msg: Message = { id: ulid(), role: 'assistant', blocks, createdAt: Date.now(), pending: true };
        set({ pendingAssistantId: msg.id });
        change((c) => ({ ...c, messages: [...c.messages, msg] }));
        return;
      }
      // A tool's result that already arrived stays with its block.
      mapPending((m) => ({
        ...m,
        blocks: blocks.map((b) => {
          if (b.type !== 'tool_use') return b;
          const had = m.blocks.find((x) => x.type === 'tool_use' && x.id === b.id) as Extract<Block, { type: 'tool_use' }> | undefined;
          return had?.result && !b.result ? { ...b, result: had.result } : b;
        }),
      }));
    },
    onToolResult(toolUseId, result) {
      change((c) => ({
        ...c,
        messages: c.messages.map((m) =>
          m.blocks.some((b) => b.type === 'tool_use' && b.id === toolUseId)
            ? { ...m, blocks: m.blocks.map((b) => (b.type === 'tool_use' && b.id === toolUseId ? { ...b, result } : b)) }
            : m,
        ),
      }));
    },
    appendPendingText(text) {
      if (!get().pendingAssistantId) get().onAssistantBlocks([]);
      mapPending((m) => ({ ...m, blocks: [...m.blocks, { type: 'text', text }] }));
    },
    finishTurn() {
      mapPending((m) => {
        const { pending: _, ...rest } = m;
        return rest;
      });
      set({ pendingAssistantId: null, running: false });
    },
    markStopped() {
      if (!get().running) return;
      if (!get().pendingAssistantId) get().onAssistantBlocks([]);
      mapPending((m) => ({ ...m, stopped: true }));
    },
    sealPlanningTurn() {
      const id = get().pendingAssistantId;
      const msg = get().chat?.messages.find((m) => m.id === id);
      if (!id || !msg) return '';
      const text = msg.blocks.flatMap((b) => (b.type === 'text' ? [b.text] : [])).join('\n');
      mapPending((m) => {
        const { pending: _, ...rest } = m;
        return { ...rest, planning: true };
      });
      set({ pendingAssistantId: null });
      return text;
    },
    setSessionId: (id) => change((c) => ({ ...c, sessionId: id })),
    addCost: (usd) => change((c) => ({ ...c, totalCostUsd: c.totalCostUsd + usd })),
    setRunning: (on) => set({ running: on }),
    togglePanel: () => set({ panelOpen: !get().panelOpen }),
    setPanelOpen: (open) => set({ panelOpen: open }),
  };
});

// ---- reading agent events ------------------------------------------------------------------------

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

export const MAX_CHAT_ID = 256;
export const MAX_EVENT_TYPE = 128;
export const MAX_EXIT_ERROR = 20_000;

/** The event of a "vorne.claude.event" payload, or null when it is malformed or over the limits. */
export function checkedEvent(payload: unknown): { chatId: string; event: Obj } | null {
  if (!isObj(payload) || typeof payload.chatId !== 'string' || payload.chatId.length > MAX_CHAT_ID) return null;
  const ev = payload.event;
  if (!isObj(ev) || typeof ev.type !== 'string' || ev.type.length > MAX_EVENT_TYPE) return null;
  return { chatId: payload.chatId, event: ev };
}

export function checkedExit(payload: unknown): { chatId: string; code: unknown; error: string | null } | null {
  if (!isObj(payload) || typeof payload.chatId !== 'string' || payload.chatId.length > MAX_CHAT_ID) return null;
  if (payload.error != null && (typeof payload.error !== 'string' || payload.error.length > MAX_EXIT_ERROR)) return null;
  return { chatId: payload.chatId, code: payload.code, error: (payload.error as string | null | undefined) || null };
}

const contentBlocks = (message: unknown): Obj[] =>
  isObj(message) && Array.isArray(message.content) ? message.content.filter(isObj) : [];

/** The text and tool_use blocks of an assistant event. */
export function assistantBlocks(message: unknown): Block[] {
  return contentBlocks(message).flatMap((b): Block[] => {
    if (b.type === 'text' && typeof b.text === 'string') return [{ type: 'text', text: b.text }];
    if (b.type === 'tool_use' && typeof b.id === 'string') return [{ type: 'tool_use', id: b.id, name: String(b.name ?? ''), input: b.input ?? {} }];
    return [];
  });
}

let turnMessage: { id: string | null; earlier: Block[] } = { id: null, earlier: [] };

export interface EventEffects {
  /** A Write, Edit, MultiEdit or NotebookEdit succeeded: the disk changed. */
  filesChanged: boolean;
  /** The turn's result arrived. */
  finished: boolean;
}

/** Applies one agent event of the active chat to the store. */
export function applyEvent(ev: Obj): EventEffects {
  const s = useVornixChat.getState();
  const out: EventEffects = { filesChanged: false, finished: false };
  switch (ev.type) {
    case 'system':
      if (ev.subtype === 'init' && typeof ev.session_id === 'string') s.setSessionId(ev.session_id);
      break;
    case 'assistant': {
      const blocks = assistantBlocks(ev.message);
      if (!blocks.length) break;
      // Snapshots of one message replace each other; a turn's next message follows the earlier ones.
      const id = isObj(ev.message) && typeof ev.message.id === 'string' ? ev.message.id : null;
      const pending = s.chat?.messages.find((m) => m.id === s.pendingAssistantId);
      if (!pending || id === null || id === turnMessage.id) {
        if (!pending) turnMessage = { id, earlier: [] };
        else turnMessage.id = id;
      } else {
        turnMessage = { id, earlier: pending.blocks };
      }
      s.onAssistantBlocks([...turnMessage.earlier, ...blocks]);
      break;
    }
    case 'user': {
      const tools = new Map<string, string>();
      for (const m of s.chat?.messages ?? []) for (const b of m.blocks) if (b.type === 'tool_use') tools.set(b.id, b.name);
      for (const b of contentBlocks(ev.message)) {
        if (b.type !== 'tool_result' || typeof b.tool_use_id !== 'string') continue;
        const isError = b.is_error === true;
        s.onToolResult(b.tool_use_id, { content: b.content ?? null, isError });
        if (!isError && EDIT_TOOLS.includes(tools.get(b.tool_use_id) ?? '')) out.filesChanged = true;
      }
      break;
    }
    case 'result':
      if (typeof ev.total_cost_usd === 'number' && Number.isFinite(ev.total_cost_usd)) s.addCost(ev.total_cost_usd);
      if (ev.is_error === true && Array.isArray(ev.errors)) {
        const text = ev.errors.filter((e): e is string => typeof e === 'string').join('\n');
        if (text) s.appendPendingText(text);
      }
      s.finishTurn();
      out.finished = true;
      break;
    case 'stderr':
      console.error('[vorne] vornix stderr', typeof ev.text === 'string' ? ev.text.slice(0, 500) : '');
      break;
  }
  return out;
}

// ---- rendering and storing -----------------------------------------------------------------------

// What a tool line names first: the file or the thing the call is about. An input read back
// through a sorted JSON object would otherwise show an edit's new code before its file.
const LINE_KEYS = ['file_path', 'path', 'notebook_path', 'command', 'pattern', 'query', 'url', 'name', 'id'];

function firstValue(input: unknown): string | null {
  if (!isObj(input)) return null;
  for (const k of LINE_KEYS) {
    const v = input[k];
    if (typeof v === 'string' && v !== '') return v;
  }
  // Else the first text, or failing that the first number.
  const values = Object.values(input);
  const text = values.find((v) => typeof v === 'string');
  if (typeof text === 'string') return text;
  const number = values.find((v) => typeof v === 'number');
  return typeof number === 'number' ? String(number) : null;
}

/** A message as the rail shows it: text blocks, tool lines, joined by blank lines. */
export function renderMessage(m: Message): string {
  const parts = m.blocks.map((b) => {
    if (b.type === 'text') return b.text;
    const v = firstValue(b.input);
    return `\`${b.name}\`${v !== null ? ` · ${v}` : ''}`;
  });
  const text = parts.filter((p) => p !== '').join('\n\n');
  return text || (m.pending && !m.stopped ? '…' : '');
}

const textOf = (m: Message) => m.blocks.flatMap((b) => (b.type === 'text' ? [b.text] : [])).join('\n');

/** What the connector is handed as the earlier conversation. */
export const chatHistory = (messages: Message[]) =>
  messages.flatMap((m) => (m.pending || !textOf(m).trim() ? [] : [{ role: m.role, content: textOf(m) }]));

export function chatRow(c: Chat): ChatRow {
  return {
    id: c.id,
    title: c.title,
    messages_json: JSON.stringify(c.messages),
    searchable_text: c.messages.flatMap((m) => m.blocks.flatMap((b) => (b.type === 'text' && b.text.trim() ? [b.text] : []))).join('\n'),
    session_id: c.sessionId,
    project_id: c.projectId,
    total_cost_usd: c.totalCostUsd,
    origin: 'vorne',
    created_at: c.createdAt,
    updated_at: c.updatedAt,
  };
}

/** A stored chat opened again; unreadable messages give an empty conversation. */
export function chatFromRow(r: ChatRow): Chat {
  let messages: Message[] = [];
  try {
    const v = JSON.parse(r.messages_json);
    if (Array.isArray(v)) {
      messages = v.filter((m): m is Message => isObj(m) && (m.role === 'user' || m.role === 'assistant') && Array.isArray(m.blocks))
        .map((m) => {
          const { pending: _, ...rest } = m;
          return rest;
        });
    }
  } catch {
    messages = [];
  }
  return {
    id: r.id, title: r.title || NEW_TITLE, sessionId: r.session_id ?? null, projectId: r.project_id ?? null, messages,
    totalCostUsd: Number(r.total_cost_usd) || 0, createdAt: Number(r.created_at) || Date.now(), updatedAt: Number(r.updated_at) || Date.now(),
  };
}
