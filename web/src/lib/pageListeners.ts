// The page-wide subscriptions to native events, mounted with the desktop. Each handler routes a
// payload to its owner; owners that are not part of the page yet are reached through `ListenerDeps`.
import { listen, type Unlisten } from './transport';
import { internalEvents } from './internalEvents';
import { nativeCommands } from './commands.generated';
import { endUiRun } from './uiRuns';
import { ToolUseTracker, toolMatches, EDITOR_TOOLS, BOARD_TOOLS } from './toolUses';
import { editorBusy } from './busy';
import { isEnabled, pluginKernel } from './plugins';

export const PAGE_EVENTS = [
  'inline:delta', 'inline:final', 'inline:done', 'inline:error',
  'claude:event', 'cc:event', 'cc:exit', 'spotify:hotkey',
  'tavrin:agent', 'tavrin:agentStatus', 'tavrin:task', 'scanlark:website',
  'ui:action', 'davaduru:data', 'fs:changed', 'git:changed', 'claude:exit',
  'chat:delta', 'chat:done', 'chat:error',
] as const;

export type PageEvent = (typeof PAGE_EVENTS)[number];

export const EDITOR_BUSY_REASON =
  'Wait for the Vorne editor tool call to finish before disabling the plugin.';

/** An app assistant's thread, as far as the listeners drive it. */
export interface AssistantThread {
  running: boolean;
  setSessionId(id: string): void;
  setPending(text: string): void;
  appendPending(text: string): void;
  finish(costUsd: number | null): void;
  setError(message: string): void;
  forget(): void;
}

export interface ListenerDeps {
  /** The app assistant thread a chat belongs to, if any. */
  threadOfChat(chatId: string): AssistantThread | null;
  recordSession(chatId: string, sessionId: string): void;
  cleanupChat(chatId: string): void;
  editorRegistered(): boolean;
  holdEditorBusy(key: string, reason: string): (() => void) | undefined;
  tavrinEnabled(): boolean;
  refreshBoard(): void;
  applyTavrinAgent(payload: unknown): void;
  applyTavrinAgentStatus(payload: unknown): void;
  applyTavrinTask(payload: unknown): void;
  musicControl(action: 'playpause' | 'next' | 'previous'): void;
  runUiAction(payload: unknown): Promise<unknown>;
  respondUiAction(requestId: string, ok: boolean, data: unknown, error: string | null): Promise<unknown>;
  warn(...args: unknown[]): void;
  schedule(fn: () => void, ms: number): unknown;
}

// The shell owns the runner of UI actions; until it installs one, every action is refused.
let uiActionRunner: ((payload: unknown) => Promise<unknown>) | null = null;
export function setUiActionRunner(run: (payload: unknown) => Promise<unknown>): () => void {
  uiActionRunner = run;
  return () => {
    if (uiActionRunner === run) uiActionRunner = null;
  };
}

// The shell hands over its assistant threads and the router's session bookkeeping once it starts.
type AssistantHooks = Pick<ListenerDeps, 'threadOfChat' | 'recordSession' | 'cleanupChat'>;
let assistantHooks: AssistantHooks | null = null;
export function setAssistantHooks(hooks: AssistantHooks | null): void {
  assistantHooks = hooks;
}

// The Tavrin board hands over its refresh and event appliers while its plug-in is active.
type BoardHooks = Pick<ListenerDeps, 'refreshBoard' | 'applyTavrinAgent' | 'applyTavrinAgentStatus' | 'applyTavrinTask'>;
let boardHooks: BoardHooks | null = null;
export function setBoardHooks(hooks: BoardHooks): () => void {
  boardHooks = hooks;
  return () => {
    if (boardHooks === hooks) boardHooks = null;
  };
}

/** A tool outside the page wrote the database: the apps that show what it wrote read it again. */
export function announceToolWrite(toolName: string): void {
  internalEvents.dispatch('claude:tool-result', { toolName });
  if (toolMatches(toolName, BOARD_TOOLS)) boardHooks?.refreshBoard();
}

// The music player's control, once the shell has it: failures show and the player polls again.
let musicControl: ((action: 'playpause' | 'next' | 'previous') => void) | null = null;
export function setMusicControl(fn: typeof musicControl): () => void {
  musicControl = fn;
  return () => {
    if (musicControl === fn) musicControl = null;
  };
}

export const defaultDeps: ListenerDeps = {
  threadOfChat: (chatId) => assistantHooks?.threadOfChat(chatId) ?? null,
  recordSession: (chatId, sessionId) => assistantHooks?.recordSession(chatId, sessionId),
  cleanupChat: (chatId) => (assistantHooks ? assistantHooks.cleanupChat(chatId) : endUiRun(chatId)),
  editorRegistered: () => pluginKernel.isActive('@vorne/editor'),
  holdEditorBusy: (key, reason) => editorBusy.hold(key, reason),
  tavrinEnabled: () => isEnabled('@vorne/tavrin'),
  refreshBoard: () => boardHooks?.refreshBoard(),
  applyTavrinAgent: (p) => boardHooks?.applyTavrinAgent(p),
  applyTavrinAgentStatus: (p) => boardHooks?.applyTavrinAgentStatus(p),
  applyTavrinTask: (p) => boardHooks?.applyTavrinTask(p),
  musicControl: (action) => {
    if (musicControl) musicControl(action);
    else nativeCommands.spotifyControl(action).catch(() => {});
  },
  runUiAction: (p) => (uiActionRunner ? uiActionRunner(p) : Promise.reject(new Error('UI actions are not available'))),
  respondUiAction: (requestId, ok, data, error) =>
    nativeCommands.uiBridgeRespond(requestId, ok, data, error),
  // The interface's logger discards warnings.
  warn: () => {},
  schedule: (fn, ms) => setTimeout(fn, ms),
};

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const blocks = (msg: unknown): Obj[] =>
  isObj(msg) && Array.isArray(msg.content) ? (msg.content.filter(isObj) as Obj[]) : [];

export function createPageHandlers(
  deps: ListenerDeps = defaultDeps,
  tracker = new ToolUseTracker(),
): Record<PageEvent, (payload: unknown) => void> {
  const publish = (name: string) => (payload: unknown) => internalEvents.dispatch(name, payload);
  let boardRefreshPending = false;

  function refreshBoardSoon() {
    if (boardRefreshPending) return;
    boardRefreshPending = true;
    deps.schedule(() => {
      boardRefreshPending = false;
      deps.refreshBoard();
    }, 250);
  }

  function onClaudeEvent(payload: unknown) {
    if (!isObj(payload) || typeof payload.chatId !== 'string' || !isObj(payload.event)) return;
    const chatId = payload.chatId;
    const ev = payload.event;

    if (ev.type === 'system' && ev.subtype === 'init' && typeof ev.session_id === 'string') {
      deps.recordSession(chatId, ev.session_id);
    }

    if (ev.type === 'assistant') {
      for (const b of blocks(ev.message)) {
        if (b.type !== 'tool_use' || typeof b.id !== 'string' || tracker.has(b.id)) continue;
        const name = typeof b.name === 'string' ? b.name : '';
        let release: (() => void) | undefined;
        if (toolMatches(name, EDITOR_TOOLS) && deps.editorRegistered()) {
          release = deps.holdEditorBusy(`ai-tool:${b.id}`, EDITOR_BUSY_REASON);
        }
        tracker.track(b.id, name, chatId, release);
      }
    } else if (ev.type === 'user') {
      for (const b of blocks(ev.message)) {
        if (b.type !== 'tool_result' || typeof b.tool_use_id !== 'string') continue;
        const t = tracker.get(b.tool_use_id);
        if (!t) continue;
        if (b.is_error !== true) {
          internalEvents.dispatch('claude:tool-result', { toolName: t.toolName });
          if (toolMatches(t.toolName, BOARD_TOOLS) && deps.tavrinEnabled()) refreshBoardSoon();
        }
        tracker.finish(b.tool_use_id);
      }
    } else if (ev.type === 'result') {
      tracker.finishChat(chatId);
    }

    const thread = deps.threadOfChat(chatId);
    if (thread) {
      if (ev.type === 'system' && ev.subtype === 'init' && typeof ev.session_id === 'string') {
        thread.setSessionId(ev.session_id);
      } else if (ev.type === 'assistant') {
        const text = blocks(ev.message)
          .filter((b) => b.type === 'text' && typeof b.text === 'string')
          .map((b) => b.text as string)
          .join('');
        if (text !== '') thread.setPending(text);
      } else if (ev.type === 'result') {
        const errors = Array.isArray(ev.errors) ? ev.errors.map(String) : [];
        // An error result without texts still ends the reply as a failure, not as an empty answer.
        if (ev.is_error === true) thread.setError(errors.length ? errors.join('\n') : 'The selected model failed.');
        thread.finish(typeof ev.total_cost_usd === 'number' ? ev.total_cost_usd : null);
        thread.forget();
      }
      return;
    }
    internalEvents.dispatch('vorne.claude.event', payload);
  }

  function onClaudeExit(payload: unknown) {
    if (!isObj(payload) || typeof payload.chatId !== 'string') return;
    const chatId = payload.chatId;
    deps.cleanupChat(chatId);
    tracker.finishChat(chatId);
    const thread = deps.threadOfChat(chatId);
    if (thread) {
      if (typeof payload.error === 'string' && payload.error !== '') thread.setError(payload.error);
      else if (thread.running) thread.finish(null);
      thread.forget();
      return;
    }
    internalEvents.dispatch('vorne.claude.exit', payload);
  }

  function chatThread(payload: unknown): [Obj, AssistantThread | null] | null {
    if (!isObj(payload) || typeof payload.chatId !== 'string') return null;
    return [payload, deps.threadOfChat(payload.chatId)];
  }

  async function onUiAction(payload: unknown) {
    const requestId = isObj(payload) && typeof payload.requestId === 'string' ? payload.requestId : null;
    if (requestId === null) return;
    let ok = true;
    let data: unknown = null;
    let error: string | null = null;
    try {
      data = (await deps.runUiAction(payload)) ?? null;
    } catch (e) {
      ok = false;
      data = null;
      error = e instanceof Error ? e.message : String(e);
    }
    // Not retried: the native side ends the request on its own time-out.
    deps.respondUiAction(requestId, ok, data, error).catch(() => {});
  }

  const tavrin = (apply: (p: unknown) => void) => (p: unknown) => {
    if (deps.tavrinEnabled()) apply(p);
  };
  const refresh = () => internalEvents.dispatch('vorne.file.refresh', null);

  return {
    'inline:delta': publish('vorne.inline.delta'),
    'inline:final': publish('vorne.inline.final'),
    'inline:done': publish('vorne.inline.done'),
    'inline:error': publish('vorne.inline.error'),
    'claude:event': onClaudeEvent,
    'cc:event': publish('cc:event'),
    'cc:exit': publish('cc:exit'),
    'spotify:hotkey': (p) => {
      if (p === 'playpause' || p === 'next' || p === 'previous') deps.musicControl(p);
    },
    'tavrin:agent': tavrin((p) => deps.applyTavrinAgent(p)),
    'tavrin:agentStatus': tavrin((p) => deps.applyTavrinAgentStatus(p)),
    'tavrin:task': tavrin((p) => deps.applyTavrinTask(p)),
    'scanlark:website': publish('scanlark:website'),
    'ui:action': (p) => void onUiAction(p),
    'davaduru:data': refresh,
    'fs:changed': refresh,
    'git:changed': () => internalEvents.dispatch('vorne.git.refresh', null),
    'claude:exit': onClaudeExit,
    'chat:delta': (p) => {
      const c = chatThread(p);
      if (c?.[1] && typeof c[0].text === 'string') c[1].appendPending(c[0].text);
    },
    'chat:done': (p) => {
      const c = chatThread(p);
      if (!c?.[1]) return;
      c[1].finish(typeof c[0].totalCostUsd === 'number' ? c[0].totalCostUsd : null);
      c[1].forget();
    },
    'chat:error': (p) => {
      const c = chatThread(p);
      if (!c) return;
      const message = typeof c[0].message === 'string' ? c[0].message : '';
      if (c[1]) {
        c[1].setError(message);
        c[1].forget();
      } else {
        deps.warn('[chat error]', message);
      }
    },
  };
}

/** Subscribes to the page-wide events in their fixed order; the result ends every subscription. */
export async function installPageListeners(
  deps: ListenerDeps = defaultDeps,
  subscribe: typeof listen = listen,
): Promise<Unlisten> {
  const handlers = createPageHandlers(deps);
  const offs: Unlisten[] = [];
  for (const name of PAGE_EVENTS) offs.push(await subscribe(name, handlers[name]));
  return () => {
    for (const off of offs.splice(0)) off();
  };
}
