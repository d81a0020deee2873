// L.U.M.I.S, the shell-wide assistant: one thread at a time, each turn through the connector
// router on the "lumis" surface, stored as a chat of origin "lumis" after every turn.
import { create } from 'zustand';
import { getChatById, listAllChats, upsertChat } from '../../lib/db/chats';
import { loadKey, saveKey } from '../../lib/state/values';
import { lumisTtsKey } from '../../lib/state/assistants';
import { listen, type Unlisten } from '../../lib/transport';
import { ulid } from '../../lib/ulid';
import { cancelTurn, flattenHistory, MODEL_FAILED, sendTurn } from '../connectorRouter';
import { errorText, splitFailure } from '../errors';
import { useModelPrefs } from '../providers';

export const TURN_TIMEOUT_MS = 180_000;
export const TIMEOUT_TEXT = "L.U.M.I.S didn't respond after 180s. The claude subprocess may be hung or missing.";
export const exitCodeText = (code: number) => `The selected model exited with code ${code}`;

export const SYSTEM_PROMPT = [
  'You are L.U.M.I.S, the central agent of Vorne Davaduru, the workstation that hosts Folderra (notes, journal and',
  'projects), the Vorne code editor and the Canvix design studio.',
  'Besides your normal tool kit (Bash, Read, Edit, Write, Grep, Glob) you have the workstation\'s own tools from the',
  '"vorne" MCP server, among them vorne_list_recent_notes (what the user has been writing), vorne_search_archive',
  '(full-text search across notes, chats and assets) and vorne_list_projects (recently opened projects).',
  'Reach for those tools when the user asks about their own archive, and for the file tools for file-system work.',
  'Be terse and friendly. Act without asking permission for non-destructive work, and report briefly what you did.',
].join('\n');

export const CATCH_UP_REQUEST =
  'Catch me up on my day: use the recent-activity tool to summarise what I worked on across the code editor, ' +
  'Folderra, Canvix and Tavrin, then suggest one useful next step.';

export type Block = Record<string, unknown> & { type: string };

export interface LumisMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string | Block[];
  pending?: boolean;
  /** The user stopped this reply: what came so far stays, marked as stopped. */
  stopped?: boolean;
  /** Of a stopped reply: output the agent wrote after the stop was not shown. */
  cut?: boolean;
  /** The failure that ended this reply, kept with it once the banner is gone. */
  error?: string;
}

export interface ToolCall {
  id: string;
  name: string;
  input: unknown;
  /** "stopped": the user stopped the turn before the call's result came. */
  state: 'running' | 'ok' | 'error' | 'stopped';
  result?: unknown;
}

const END_STATES = ['ok', 'error', 'stopped'];

/**
 * The stored form of the thread: each tool_use block carries its call's end state and result,
 * so that a thread read back shows what each call did; the result as the details show it (cut at
 * 2000 characters), not whole.
 */
function storedMessages(messages: LumisMessage[], calls: Record<string, ToolCall>): unknown[] {
  return messages.map(({ pending: _p, ...m }) => {
    if (typeof m.content === 'string') return m;
    const content = m.content.map((b) => {
      const call = b.type === 'tool_use' && typeof b.id === 'string' ? calls[b.id] : undefined;
      if (!call || !END_STATES.includes(call.state)) return b;
      return { ...b, state: call.state, ...(call.result !== undefined ? { result: formatToolResult(call.result) } : {}) };
    });
    return { ...m, content };
  });
}

interface Thread {
  threadId: string;
  title: string;
  messages: LumisMessage[];
  toolCalls: Record<string, ToolCall>;
  running: boolean;
  error: string | null;
  stderrLines: string[];
  totalCostUsd: number;
  createdAt: number;
  updatedAt: number;
  sessionId: string | null;
  activeStreamId: string | null;
  turnStartedAt: number | null;
}

export interface LumisState extends Thread {
  open: boolean;
  pendingInput: string | null;
  ttsEnabled: boolean;
  companionVisible: boolean;
  /** The companion's bubble text for a reply that arrived while the panel was closed. */
  replyBubble: { text: string; messageId: string } | null;
  openPanel(): void;
  closePanel(): void;
  togglePanel(): void;
  setPendingInput(text: string | null): void;
  setTtsEnabled(on: boolean): void;
  newConversation(): void;
  send(text: string): Promise<void>;
  cancel(): Promise<void>;
  loadThread(chatId: string): Promise<void>;
  resumeLatest(): Promise<void>;
  spawnCompanion(): void;
  dismissCompanion(): void;
}

const emptyThread = (now = Date.now()): Thread => ({
  threadId: ulid(now), title: '', messages: [], toolCalls: {}, running: false, error: null, stderrLines: [], totalCostUsd: 0,
  createdAt: now, updatedAt: now, sessionId: null, activeStreamId: null, turnStartedAt: null,
});

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const isBlock = (v: unknown): v is Block => isObj(v) && typeof v.type === 'string';

/** The spoken form of a message: its text, or its text blocks joined by blanks. */
export function extractSpeakableText(content: unknown): string {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content
    .filter((b) => isObj(b) && b.type === 'text' && typeof b.text === 'string')
    .map((b) => (b as Obj).text as string)
    .join(' ')
    .trim();
}

export const toolDisplayName = (name: string) => name.replace(/^mcp__.+?__/, '');

/** The short status under the thread and on the task pill. */
export function currentActivity(s: Pick<Thread, 'running' | 'messages' | 'toolCalls'>): string {
  if (!s.running) return 'idle';
  const tool = Object.values(s.toolCalls).find((t) => t.state === 'running');
  if (tool) return `running ${toolDisplayName(tool.name)}`;
  const pending = [...s.messages].reverse().find((m) => m.pending);
  if (!pending) return 'working…';
  return extractSpeakableText(pending.content) !== '' ? 'responding…' : 'thinking…';
}

export const RESULT_LIMIT = 2000;

/** A tool call's result as text for its details: lists as lines, JSON indented, long text cut. */
export function formatToolResult(result: unknown): string {
  let text: string;
  if (typeof result === 'string') {
    text = result;
    const t = result.trim();
    if ((t.startsWith('{') && t.endsWith('}')) || (t.startsWith('[') && t.endsWith(']'))) {
      try {
        text = JSON.stringify(JSON.parse(t), null, 2);
      } catch {
        text = result;
      }
    }
  } else if (Array.isArray(result)) {
    text = result.map((b) => (isObj(b) && typeof b.text === 'string' ? b.text : JSON.stringify(b))).join('\n');
  } else {
    text = JSON.stringify(result, null, 2) ?? String(result);
  }
  return text.length > RESULT_LIMIT ? `${text.slice(0, RESULT_LIMIT)}\n… (truncated)` : text;
}

/**
 * A tool result as it is kept while the turn runs: small ones as they came, large ones already in
 * their shown form, so a turn of thousands of large results holds only what its details can show.
 */
function keptResult(result: unknown): unknown {
  if (typeof result === 'string' ? result.length <= RESULT_LIMIT : (JSON.stringify(result)?.length ?? 0) <= RESULT_LIMIT) return result;
  return formatToolResult(result);
}

/** Every text content and text block, for the archive's search. */
function searchableText(messages: LumisMessage[]): string {
  return messages
    .flatMap((m) =>
      typeof m.content === 'string'
        ? [m.content]
        : m.content.filter((b) => b.type === 'text' && typeof b.text === 'string').map((b) => b.text as string),
    )
    .join('\n');
}

function readMessages(json: string): LumisMessage[] {
  let raw: unknown;
  try {
    raw = JSON.parse(json);
  } catch {
    return [];
  }
  if (!Array.isArray(raw)) return [];
  return raw.flatMap((m): LumisMessage[] => {
    if (!isObj(m) || (m.role !== 'user' && m.role !== 'assistant') || typeof m.id !== 'string') return [];
    const content = typeof m.content === 'string' ? m.content : Array.isArray(m.content) ? m.content.filter(isBlock) : '';
    const ending = m.role !== 'assistant' ? {} : {
      ...(m.stopped === true ? { stopped: true } : {}),
      ...(m.stopped === true && m.cut === true ? { cut: true } : {}),
      ...(typeof m.error === 'string' && m.error ? { error: m.error } : {}),
    };
    return [{ id: m.id, role: m.role, content, ...ending }];
  });
}

// Speech and the companion plug in here, so this module needs neither.
export const lumisHooks: {
  speak: (text: string) => unknown;
  stopSpeaking: () => void;
} = { speak: () => {}, stopSpeaking: () => {} };

const selection = () => useModelPrefs.getState().modelFor('lumis');

/** The one running turn: its chat id, listeners and inactivity timer. */
interface Turn {
  chatId: string;
  offs: Unlisten[];
  timer: ReturnType<typeof setTimeout> | null;
  blocks: Map<string, Block[]>;
  /** The reply's blocks in order, and where the newest message's blocks start in it. */
  flat: Block[];
  lastId: string | null;
  lastStart: number;
  /** Events taken but not yet applied: they are applied together once the batch they came in is through. */
  queued: Obj[];
  resultError: string | null;
  cancelled: boolean;
  ended: boolean;
}
let turn: Turn | null = null;

export const useLumis = create<LumisState>((set, get) => {
  const patchPending = (f: (m: LumisMessage) => LumisMessage) =>
    set((s) => ({ messages: s.messages.map((m) => (m.pending ? f(m) : m)) }));

  const store = async () => {
    const s = get();
    if (!s.messages.some((m) => m.role === 'user' && typeof m.content === 'string' && m.content.trim() !== '')) return;
    await upsertChat({
      id: s.threadId, title: s.title || 'Untitled', messages_json: JSON.stringify(storedMessages(s.messages, s.toolCalls)),
      searchable_text: searchableText(s.messages), session_id: s.sessionId, project_id: null, total_cost_usd: s.totalCostUsd,
      origin: 'lumis', created_at: s.createdAt, updated_at: s.updatedAt,
    }).catch(() => {});
  };

  const release = (t: Turn) => {
    t.ended = true;
    if (t.timer) clearTimeout(t.timer);
    for (const off of t.offs.splice(0)) off();
    if (turn === t) turn = null;
    // A tool call that never got its result ended with its turn; left "running" it would stay
    // the current activity of every later turn.
    const calls = get().toolCalls;
    const open = Object.values(calls).filter((c) => c.state === 'running');
    const state = t.cancelled ? ('stopped' as const) : ('error' as const);
    if (open.length) set({ toolCalls: { ...calls, ...Object.fromEntries(open.map((c) => [c.id, { ...c, state }])) } });
  };

  /** Ends the turn with an error shown in the reply and the banner. */
  const fail = (t: Turn, error: string) => {
    release(t);
    set({ running: false, error, activeStreamId: null, turnStartedAt: null, updatedAt: Date.now() });
    patchPending((m) => ({ ...m, content: `Error: ${splitFailure(error).headline}`, pending: false }));
    void store();
  };

  const arm = (t: Turn) => {
    if (t.timer) clearTimeout(t.timer);
    // Counted from the last sign of life, not from the start: long tool runs keep streaming events.
    t.timer = setTimeout(() => {
      if (t.ended) return;
      const tail = get().stderrLines.slice(-3);
      const error = tail.length ? `${TIMEOUT_TEXT}\n${tail.join('\n')}` : TIMEOUT_TEXT;
      fail(t, error);
      cancelTurn(t.chatId, selection()).catch(() => {});
    }, TURN_TIMEOUT_MS);
  };

  // Events come in batches (many per frame while an agent works fast). Each is taken as it comes
  // and the batch is applied once, after the last: one store update and one draw per batch, and the
  // work in proportion to what the batch brought, not to the length of the turn.
  const onEvent = (t: Turn, ev: Obj) => {
    if (t.ended) return;
    if (!t.cancelled) arm(t);
    t.queued.push(ev);
    if (t.queued.length === 1) queueMicrotask(() => applyQueued(t));
  };

  const applyQueued = (t: Turn) => {
    const evs = t.queued.splice(0);
    if (t.ended || evs.length === 0) return;
    let flat: Block[] | null = null;
    let calls: Record<string, ToolCall> | null = null;
    const editCalls = () => (calls ??= { ...get().toolCalls });
    const patch: Partial<LumisState> = {};
    let cost = 0;
    const stderr: string[] = [];
    for (const ev of evs) {
      if (ev.type === 'system' && ev.subtype === 'init' && typeof ev.session_id === 'string') {
        patch.sessionId = ev.session_id;
      } else if (ev.type === 'assistant' && isObj(ev.message)) {
        const content = Array.isArray(ev.message.content) ? ev.message.content.filter(isBlock) : [];
        const id = typeof ev.message.id === 'string' && ev.message.id ? ev.message.id : ulid();
        const known = t.blocks.has(id);
        t.blocks.set(id, content);
        if (!known || id === t.lastId) {
          // A new message goes after the others; a new snapshot of the newest one replaces its tail.
          flat ??= t.flat.slice();
          if (known) flat.length = t.lastStart;
          else t.lastStart = flat.length;
          t.lastId = id;
          for (const b of content) flat.push(b);
        } else {
          flat = [...t.blocks.values()].flat();
          t.lastStart = flat.length - (t.blocks.get(t.lastId!)?.length ?? 0);
        }
        for (const b of content) {
          if (b.type === 'tool_use' && typeof b.id === 'string' && !(calls ?? get().toolCalls)[b.id]) {
            editCalls()[b.id] = { id: b.id, name: typeof b.name === 'string' ? b.name : 'tool', input: b.input ?? {}, state: 'running' };
          }
        }
      } else if (ev.type === 'user' && isObj(ev.message) && Array.isArray(ev.message.content)) {
        for (const b of ev.message.content) {
          if (!isObj(b) || b.type !== 'tool_result' || typeof b.tool_use_id !== 'string') continue;
          const call = (calls ?? get().toolCalls)[b.tool_use_id];
          if (!call) continue;
          // Only what the details can show is kept of a result, however large it came.
          editCalls()[b.tool_use_id] = { ...call, result: keptResult(b.content), state: b.is_error === true ? 'error' : 'ok' };
        }
      } else if (ev.type === 'result') {
        if (typeof ev.total_cost_usd === 'number') cost += ev.total_cost_usd;
        if (ev.is_error === true) {
          const errors = Array.isArray(ev.errors) ? ev.errors.map(String).filter((e) => e.trim() !== '') : [];
          t.resultError = errors.length ? errors.join('\n') : MODEL_FAILED;
        }
      } else if (ev.type === 'stderr' && typeof ev.text === 'string') {
        for (const l of ev.text.split('\n')) if (l !== '') stderr.push(l);
      }
    }
    if (flat) t.flat = flat;
    const s = get();
    if (patch.sessionId === s.sessionId) delete patch.sessionId;
    if (calls) patch.toolCalls = calls;
    if (cost) patch.totalCostUsd = s.totalCostUsd + cost;
    if (stderr.length) patch.stderrLines = [...s.stderrLines, ...stderr.slice(-50)].slice(-50);
    if (flat) {
      const content = flat;
      patch.messages = s.messages.map((m) => (m.pending ? { ...m, content } : m));
    }
    if (Object.keys(patch).length) set(patch);
  };

  const onExit = (t: Turn, p: Obj) => {
    if (t.ended) return;
    applyQueued(t);
    release(t);
    // A stopped turn's exit may say so; that is the user's stop, not an error to show.
    const exitError = !t.cancelled && typeof p.error === 'string' && p.error !== '' ? p.error : null;
    // A cancelled turn's exit only closes the reply; its kill is not the model's failure.
    const code = !t.cancelled && typeof p.code === 'number' && p.code !== 0 ? exitCodeText(p.code) : null;
    const error = exitError ?? (t.cancelled ? null : t.resultError ?? code);
    const s = get();
    const reply = s.messages.find((m) => m.pending);
    set({
      running: false, activeStreamId: null, turnStartedAt: null, updatedAt: Date.now(),
      ...(error !== null ? { error } : {}),
    });
    // The failure stays with the reply it ended, after the banner has gone with the next message.
    // A stopped turn's exit says when what it still had for the page was left out.
    const cut = t.cancelled && p.cut === true;
    patchPending((m) => ({ ...m, pending: false, ...(error !== null ? { error } : {}), ...(cut ? { cut } : {}) }));
    void store();
    const speakable = reply ? extractSpeakableText(reply.content) : '';
    if (error === null && !t.cancelled && reply && speakable) {
      if (get().ttsEnabled) lumisHooks.speak(speakable);
      if (!get().open && get().companionVisible) set({ replyBubble: { text: speakable, messageId: reply.id } });
    }
  };

  return {
    ...emptyThread(),
    open: false,
    pendingInput: null,
    ttsEnabled: false,
    companionVisible: true,
    replyBubble: null,

    openPanel: () => set({ open: true }),
    closePanel: () => set({ open: false }),
    togglePanel: () => set((s) => ({ open: !s.open })),
    setPendingInput: (pendingInput) => set({ pendingInput }),
    setTtsEnabled(on) {
      set({ ttsEnabled: on });
      if (!on) lumisHooks.stopSpeaking();
      saveKey(lumisTtsKey, on).catch(() => {});
    },
    newConversation() {
      if (get().running) return;
      set({ ...emptyThread() });
    },

    async send(raw) {
      const text = raw.trim();
      if (!text || get().running) return;
      const now = Date.now();
      const chatId = ulid(now);
      const user: LumisMessage = { id: ulid(now), role: 'user', content: text };
      const reply: LumisMessage = { id: ulid(now), role: 'assistant', content: [], pending: true };
      const sessionId = get().sessionId;
      set((s) => ({
        messages: [...s.messages, user, reply],
        title: s.title || text.slice(0, 80),
        error: null,
        activeStreamId: chatId,
        running: true,
        stderrLines: [],
        turnStartedAt: now,
      }));
      const prompt = sessionId ? text : `${SYSTEM_PROMPT}\n\n---\n\n${text}`;
      const t: Turn = {
        chatId, offs: [], timer: null, blocks: new Map(), flat: [], lastId: null, lastStart: 0, queued: [],
        resultError: null, cancelled: false, ended: false,
      };
      turn = t;
      try {
        t.offs.push(
          await listen<Obj>('claude:event', (p) => {
            if (isObj(p) && p.chatId === chatId && isObj(p.event)) onEvent(t, p.event);
          }),
          await listen<Obj>('claude:exit', (p) => {
            if (isObj(p) && p.chatId === chatId) onExit(t, p);
          }),
        );
      } catch (e) {
        return fail(t, errorText(e));
      }
      arm(t);
      try {
        await sendTurn(chatId, selection(), prompt, flattenHistory(get().messages), undefined, {
          projectRoot: null, sessionId, imagePath: null,
        });
      } catch (e) {
        if (t.ended || turn !== t) return;
        // A turn the user stopped ends as stopped: what its send then says about it is no failure.
        if (t.cancelled) onExit(t, {});
        else fail(t, errorText(e));
      }
    },

    async cancel() {
      const t = turn;
      const s = get();
      if (!s.running || !t) return;
      applyQueued(t);
      t.cancelled = true;
      if (t.timer) clearTimeout(t.timer);
      const calls = Object.fromEntries(
        Object.entries(s.toolCalls).map(([id, c]) => [id, c.state === 'running' ? { ...c, state: 'stopped' as const } : c]),
      );
      set({ running: false, activeStreamId: null, turnStartedAt: null, toolCalls: calls });
      patchPending((m) => ({ ...m, stopped: true }));
      await cancelTurn(t.chatId, selection()).catch(() => {});
    },

    async loadThread(chatId) {
      if (get().running) return;
      const row = await getChatById(chatId);
      if (!row) return;
      const messages = readMessages(row.messages_json);
      const toolCalls: Record<string, ToolCall> = {};
      for (const m of messages) {
        if (m.role !== 'assistant' || typeof m.content === 'string') continue;
        for (const b of m.content) {
          if (b.type === 'tool_use' && typeof b.id === 'string') {
            // Threads stored before end states were kept read as "ok".
            const state = typeof b.state === 'string' && END_STATES.includes(b.state) ? (b.state as ToolCall['state']) : 'ok';
            toolCalls[b.id] = {
              id: b.id, name: typeof b.name === 'string' ? b.name : 'tool', input: b.input ?? {}, state,
              ...(b.result !== undefined ? { result: b.result } : {}),
            };
          }
        }
      }
      set({
        ...emptyThread(),
        threadId: row.id, title: row.title === 'Untitled' ? '' : row.title ?? '', messages, toolCalls,
        totalCostUsd: Number(row.total_cost_usd) || 0, createdAt: Number(row.created_at) || Date.now(),
        updatedAt: Number(row.updated_at) || Date.now(), sessionId: row.session_id ?? null,
      });
    },

    async resumeLatest() {
      try {
        const latest = (await listAllChats(20)).find((c) => c.origin === 'lumis');
        if (latest) await get().loadThread(latest.id);
      } catch {
        // An unreadable store leaves the empty thread.
      }
    },

    spawnCompanion: () => set({ companionVisible: true }),
    dismissCompanion: () => set({ companionVisible: false }),
  };
});

/** Start-up: the voice-reply flag (only a stored boolean) and the latest thread. */
export async function startLumis(): Promise<void> {
  const tts = await loadKey(lumisTtsKey).catch(() => false);
  useLumis.setState({ ttsEnabled: tts === true });
  await useLumis.getState().resumeLatest();
}

export function resetLumisForTests(): void {
  if (turn) {
    turn.ended = true;
    if (turn.timer) clearTimeout(turn.timer);
  }
  turn = null;
  useLumis.setState({ ...emptyThread(), open: false, pendingInput: null, ttsEnabled: false, companionVisible: true, replyBubble: null });
}
