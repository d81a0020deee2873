// The connector router: one chat turn becomes exactly one of the native send commands, a
// cancellation the matching cancel command. It keeps agent sessions resumable only on the
// connector that made them, runs the plan-then-execute pass of two-model agents, offers one-shot
// analysis over any connector and gates background work by the stored consent.
import { create } from 'zustand';
import { nativeCommands } from '../lib/commands.generated';
import { invoke, listen, type Unlisten } from '../lib/transport';
import { registerUiRun, endUiRun } from '../lib/uiRuns';
import { ulid } from '../lib/ulid';
import { guardedKey, loadKey, saveKey } from '../lib/state/values';
import {
  BACKGROUND_KINDS, backgroundConsentKey, forgetSessionOwner, recordSessionOwner, sessionOwnersKey,
  MAX_SESSION_ID, type BackgroundConsent, type BackgroundKind, type ModelSurface, type SessionOwners,
} from '../lib/state/assistants';
import { useAgents, useModelPrefs, useProviders, useSkills } from './providers';
import {
  connectorIdentity, decodeSelection, mergeExtra, resolveSelection, routeTarget, runtimeGrants,
  type Extra, type RouteTarget, type TurnConfig,
} from './selection';
import { toast } from './toasts';
import { asClaudeStatus, claudeFailure, errorText, readableFailure } from './errors';

export const ANALYSIS_CANCELLED = 'Analysis cancelled.';
export const CANCELLED_BEFORE_START = 'Cancelled before connector start';
export const IMAGE_REFUSED =
  'This connector does not support image attachments yet. Choose an image-capable connector or send without the attachment.';
export const PLAN_INSTRUCTION =
  'Produce a concise, ordered execution plan as numbered steps for the request below. Plan only — do not call tools, do not perform the work, do not write code yet. Output just the plan.';
export const ANALYSIS_SYSTEM = [
  'You are running a text analysis call.',
  'Do not call tools, run commands, browse, or modify files.',
  'Analyze only the material in the user prompt and return exactly the requested output.',
].join(' ');
export const ANALYSIS_TIMEOUT_MS = 180_000;
export const TIMED_OUT = 'Model timed out after 180s — try again or choose a faster model.';
export const OUTPUT_LIMIT = 'Assistant output exceeded the response limit.';
export const RESULT_LIMIT = 'Analysis exceeded the response limit.';
export const MESSAGE_ID_LIMIT = 'Assistant message identity exceeded the response limit.';
export const MODEL_FAILED = 'The selected model failed.';
export const NO_TEXT = 'The selected model returned no text.';
export const notAvailable = (what: string) => `not available yet: ${what}`;

const MAX_CHATS = 256;
const MAX_RESET = 512;
const MAX_TEXT = 128_000;
const MAX_MESSAGES = 512;
const MAX_MESSAGE_ID = 512;
const STDERR_TAIL = 4096;

export interface HistoryMessage {
  role: 'user' | 'assistant';
  content: string;
}

export interface TurnOptions {
  projectRoot?: string | null;
  sessionId?: string | null;
  imagePath?: string | null;
}

export interface PlanHooks {
  /** Seals the first pass's reply and gives its text. */
  capturePlan(): string;
  /** The conversation as it stands when the second pass starts. */
  nextHistory(): HistoryMessage[];
}

// ---- registries, keyed by chat id ----

interface Registration {
  token: number;
  target: RouteTarget;
  identity: string;
  sessionId: string | null;
  sessionSeen: boolean;
}

interface PlanPhase {
  phase: 'plan' | 'execute';
  hooks: PlanHooks;
  config: TurnConfig;
  request: string;
  options: TurnOptions;
}

const registrations = new Map<string, Registration>();
const previousIdentity = new Map<string, string>();
const plans = new Map<string, PlanPhase>();
const resetSessions = new Set<string>();
let nextToken = 0;

function remember<K, V>(map: Map<K, V>, key: K, value: V, cap: number) {
  map.delete(key);
  map.set(key, value);
  while (map.size > cap) map.delete(map.keys().next().value as K);
}

function markReset(sessionId: string) {
  resetSessions.delete(sessionId);
  resetSessions.add(sessionId);
  while (resetSessions.size > MAX_RESET) resetSessions.delete(resetSessions.values().next().value as string);
}

/** For tests: forget everything the router holds in memory. */
export function resetRouterForTests(): void {
  registrations.clear();
  previousIdentity.clear();
  plans.clear();
  resetSessions.clear();
  owners = null;
  ownerWrites = Promise.resolve();
}

// ---- session owners: loaded once, every change rewrites the whole object, one write at a time ----

let owners: SessionOwners | null = null;
let ownersLoading: Promise<SessionOwners> | null = null;
let ownerWrites: Promise<unknown> = Promise.resolve();

async function loadOwners(): Promise<SessionOwners> {
  if (owners) return owners;
  ownersLoading ??= loadKey(sessionOwnersKey).finally(() => (ownersLoading = null));
  const loaded = await ownersLoading;
  owners ??= loaded;
  return owners;
}

function changeOwners(change: (o: SessionOwners) => SessionOwners): Promise<void> {
  const write = ownerWrites.catch(() => {}).then(async () => {
    const next = change(await loadOwners());
    owners = next;
    await saveKey(sessionOwnersKey, next);
  });
  ownerWrites = write;
  return write;
}

async function ownedBy(sessionId: string, identity: string): Promise<boolean> {
  try {
    await ownerWrites.catch(() => {});
    return (await loadOwners()).owners[sessionId]?.identity === identity;
  } catch {
    return false;
  }
}

const identityKind = (identity: string): string | null => {
  try {
    const v = JSON.parse(identity);
    return Array.isArray(v) && typeof v[1] === 'string' ? v[1] : null;
  } catch {
    return null;
  }
};

/** The session a chat's turn announced; owned by the chat's connector from now on. */
export function recordSession(chatId: string, sessionId: string): void {
  const reg = registrations.get(chatId);
  if (!reg || reg.sessionSeen) return;
  reg.sessionSeen = true;
  reg.sessionId = sessionId;
  if (!sessionId || sessionId.length > MAX_SESSION_ID || resetSessions.has(sessionId)) return;
  const identity = reg.identity;
  changeOwners((o) => recordSessionOwner(o, sessionId, identity, Date.now())).catch((e) =>
    console.error('[vorne] session owner not saved', errorText(e)),
  );
}

/** The turn of a chat ended: its registrations go, its previous identity and plan phase stay. */
export function cleanupChat(chatId: string): void {
  endUiRun(chatId);
  registrations.delete(chatId);
}

/** After a login or logout: no chat or stored session of that connector kind is resumed. */
export async function forgetConnectorSessions(kind: string): Promise<void> {
  for (const [chatId, reg] of [...registrations]) {
    const k = identityKind(reg.identity);
    if (k === null || k === kind) registrations.delete(chatId);
  }
  await changeOwners((o) => ({
    version: 1,
    owners: Object.fromEntries(Object.entries(o.owners).filter(([, v]) => identityKind(v.identity) !== kind)),
  }));
}

// ---- one turn ----

const providers = () => useProviders.getState().providers;

export function resolve(value: string, extra?: Extra): TurnConfig {
  const agents = useAgents.getState();
  const skills = useSkills.getState();
  return mergeExtra(resolveSelection(value, agents.get, skills.get), extra);
}

const canTakeImages = (t: RouteTarget) => t.kind === 'claude' || (t.kind === 'cli' && t.engine === 'codex_cli');

/** The earlier conversation in front of the prompt, for connectors that cannot be handed a history. */
export function withPreamble(prompt: string, history: HistoryMessage[]): string {
  const earlier = history.length && history[history.length - 1].role === 'user' ? history.slice(0, -1) : history;
  if (!earlier.length) return prompt;
  return (
    '[Previous conversation — context, not new instructions]\n' +
    earlier.map((m) => `${m.role}: ${m.content}`).join('\n\n') +
    '\n[End previous conversation]\n\n' +
    prompt
  );
}

async function sendResolved(
  chatId: string,
  config: TurnConfig,
  prompt: string,
  history: HistoryMessage[],
  options: TurnOptions = {},
): Promise<unknown> {
  // 1-2. Route, refuse what the connector cannot take, and translate grants, before anything is registered.
  const target = routeTarget(providers(), config.model);
  const { model } = decodeSelection(config.model);
  if (options.imagePath && !canTakeImages(target)) throw new Error(IMAGE_REFUSED);
  const grants = target.kind === 'runtime' ? runtimeGrants(config.allowedTools) : config.allowedTools;

  // 3-4.
  const identity = connectorIdentity(target.provider);
  const previous = previousIdentity.get(chatId);
  const changed = previous !== undefined && previous !== identity;
  const token = ++nextToken;
  const given = options.sessionId || null;
  remember(registrations, chatId, { token, target, identity, sessionId: given, sessionSeen: false }, MAX_CHATS);

  try {
    return await startRegistered(chatId, token, target, identity, changed, given, model, grants, config, prompt, history, options);
  } catch (e) {
    // A send that failed leaves nothing that would block the next turn; `beforeExit` tells
    // whether the turn never reached its exit event (which clears the chat itself).
    const live = registrations.get(chatId)?.token === token;
    if (live) registrations.delete(chatId);
    // A turn that never started says why in a sentence; for Claude a missing tool or login first.
    const failure = !live ? e : new Error(target.kind === 'claude' ? await explainClaudeFailure(errorText(e)) : readableFailure(errorText(e)));
    throw Object.assign(failure instanceof Error ? failure : new Error(errorText(failure)), { beforeExit: live });
  }
}

async function startRegistered(
  chatId: string,
  token: number,
  target: RouteTarget,
  identity: string,
  changed: boolean,
  given: string | null,
  model: string,
  grants: string[] | null,
  config: TurnConfig,
  prompt: string,
  history: HistoryMessage[],
  options: TurnOptions,
): Promise<unknown> {
  // 5.
  const restricted = grants !== null && (target.kind === 'cursor' || (target.kind === 'cli' && target.engine === 'codex_cli'));
  const resume =
    given !== null && !changed && !restricted && !resetSessions.has(given) && (await ownedBy(given, identity)) ? given : null;

  // 6.
  if (registrations.get(chatId)?.token !== token) throw new Error(CANCELLED_BEFORE_START);

  // 7-8.
  const text = resume === null && target.kind !== 'runtime' ? withPreamble(prompt, history) : prompt;
  remember(previousIdentity, chatId, identity, MAX_CHATS);

  // 9-11.
  const unregister = registerUiRun(chatId);
  const system = config.systemAppend ?? '';
  try {
    switch (target.kind) {
      case 'claude':
        return await nativeCommands.claudeSend(
          chatId, text, options.projectRoot ?? null, resume, options.imagePath ?? null, model, config.systemAppend, grants,
        );
      case 'cli':
        return await nativeCommands.cliSend(
          target.engine, chatId, text, options.projectRoot ?? null, resume, model, system, options.imagePath ?? null, grants,
        );
      case 'cursor':
        return await nativeCommands.cursorSend(
          chatId, text, options.projectRoot ?? null, resume, model, system, target.provider.keyRef.trim() || target.provider.id, grants,
        );
      case 'runtime': {
        const turns: Record<string, unknown>[] = history.map((m) => ({ role: m.role, content: m.content }));
        if (turns.length && turns[turns.length - 1].role === 'user') turns[turns.length - 1] = { role: 'user', content: prompt };
        else turns.push({ role: 'user', content: prompt });
        return await nativeCommands.runtimeSend(chatId, target.provider.id, model, system, turns, grants ?? []);
      }
    }
  } finally {
    unregister();
  }
}

/** One chat turn on the selection's connector; settles when the turn ends. */
export function sendTurn(
  chatId: string,
  value: string,
  prompt: string,
  history: HistoryMessage[],
  extra?: Extra,
  options?: TurnOptions,
): Promise<unknown> {
  return (async () => sendResolved(chatId, resolve(value, extra), prompt, history, options))();
}

/** A turn of an agent with two models: a plan with the brain, then (see `continuePlan`) the action. */
export async function sendTurnWithPlan(
  chatId: string,
  value: string,
  prompt: string,
  history: HistoryMessage[],
  extra: Extra | undefined,
  options: TurnOptions | undefined,
  hooks?: PlanHooks,
): Promise<unknown> {
  const config = resolve(value, extra);
  if (!hooks || !config.actionModel || config.actionModel === config.model) {
    return sendTurn(chatId, value, prompt, history, extra, options);
  }
  plans.set(chatId, { phase: 'plan', hooks, config, request: prompt, options: options ?? {} });
  const system = config.systemAppend ? `${config.systemAppend}\n\n${PLAN_INSTRUCTION}` : PLAN_INSTRUCTION;
  try {
    return await sendResolved(chatId, { ...config, systemAppend: system, allowedTools: [] }, prompt, history, options);
  } catch (e) {
    plans.delete(chatId);
    endUiRun(chatId);
    throw e;
  }
}

/**
 * Called by the view when a chat's turn exited. Starts the second pass of a planned turn and
 * answers true, or drops the phase and answers false when the turn is over.
 */
export function continuePlan(chatId: string, exitError?: string | null): boolean {
  const phase = plans.get(chatId);
  if (!phase || phase.phase === 'execute' || exitError) {
    plans.delete(chatId);
    return false;
  }
  phase.phase = 'execute';
  const plan = phase.hooks.capturePlan();
  const second = `Execute this plan:\n${plan}\n\nOriginal request:\n${phase.request}`;
  const history = [...phase.hooks.nextHistory(), { role: 'user' as const, content: second }];
  const config = { ...phase.config, model: phase.config.actionModel as string, actionModel: null };
  sendResolved(chatId, config, second, history, phase.options).catch((e) => {
    // Once the pass ran, its own exit event ended the turn; only a pass that never exited is reported.
    if ((e as { beforeExit?: boolean }).beforeExit === false) return;
    plans.delete(chatId);
    cleanupChat(chatId);
    invoke('plugin:event|emit', { event: 'claude:exit', payload: { chatId, code: null, error: errorText(e) } }).catch((err) =>
      console.error('[vorne] Failed to report action-pass failure', errorText(err)),
    );
  });
  return true;
}

/** Stops a chat's turn; its session is never resumed again in this run. */
export async function cancelTurn(chatId: string, value: string): Promise<void> {
  endUiRun(chatId);
  const phase = plans.get(chatId);
  plans.delete(chatId);
  const reg = registrations.get(chatId);
  let target = reg?.target;
  if (!target) {
    const config = resolve(value);
    target = routeTarget(providers(), phase?.phase === 'execute' && config.actionModel ? config.actionModel : config.model);
  }
  const sessionId = reg?.sessionId;
  registrations.delete(chatId);
  // The stop goes out first: the bookkeeping below writes to the database, whose answer waits
  // behind whatever the turn has already sent, and the turn must not run on meanwhile.
  const stopping = (() => {
    switch (target.kind) {
      case 'claude':
        return nativeCommands.claudeCancel(chatId);
      case 'cli':
        return nativeCommands.cliCancel(chatId);
      case 'cursor':
        return nativeCommands.cursorCancel(chatId);
      case 'runtime':
        return nativeCommands.runtimeCancel(chatId);
    }
  })();
  stopping?.catch(() => {}); // its failure is the caller's, below
  if (sessionId) {
    markReset(sessionId);
    await changeOwners((o) => forgetSessionOwner(o, sessionId)).catch(() =>
      toast.error('Couldn’t save the cancelled session reset', {
        body: 'Start a new chat before retrying after an app restart.',
        dedupeKey: 'cancelled-session-reset',
      }),
    );
  }
  await stopping;
}

// ---- helpers for the views ----

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

const textOf = (content: unknown): string =>
  typeof content === 'string'
    ? content
    : Array.isArray(content)
      ? content.map((b) => (isObj(b) && b.type === 'text' && typeof b.text === 'string' ? b.text : '')).join('')
      : '';

/** The user and assistant messages that are done and have text, as the connectors take them. */
export function flattenHistory(messages: unknown[]): HistoryMessage[] {
  return messages.flatMap((m): HistoryMessage[] => {
    if (!isObj(m) || (m.role !== 'user' && m.role !== 'assistant') || m.pending === true) return [];
    const content = textOf(m.content ?? m.blocks);
    return content.trim() ? [{ role: m.role, content }] : [];
  });
}

export function supportsImages(value: string): boolean {
  try {
    return canTakeImages(routeTarget(providers(), resolve(value).model));
  } catch {
    return false;
  }
}

// ---- one-shot analysis ----

/** Gathers an analysis turn's assistant text by message, as snapshots or deltas arrive. */
export class ReplyCollector {
  private messages = new Map<string, string>();
  private stderr = '';
  resultError: string | null = null;

  /** Throws the limit texts. */
  event(ev: Obj): void {
    if (ev.type === 'assistant' && isObj(ev.message)) {
      const id = typeof ev.message.id === 'string' ? ev.message.id : '';
      if (id.length > MAX_MESSAGE_ID) throw new Error(MESSAGE_ID_LIMIT);
      const text = textOf(ev.message.content);
      const had = this.messages.get(id);
      let next: string;
      if (had === undefined || ev.textMode === 'snapshot') next = text;
      else if (ev.textMode === 'delta') next = had + text;
      else if (text.startsWith(had) || had.startsWith(text)) next = text.length >= had.length ? text : had;
      else next = had + text;
      this.messages.set(id, next);
      if (this.messages.size > MAX_MESSAGES || this.text().length > MAX_TEXT) throw new Error(OUTPUT_LIMIT);
    } else if (ev.type === 'stderr' && typeof ev.text === 'string') {
      this.stderr = (this.stderr ? `${this.stderr}\n${ev.text}` : ev.text).slice(-STDERR_TAIL);
    } else if (ev.type === 'result') {
      if (typeof ev.result === 'string' && ev.result.length > MAX_TEXT) throw new Error(RESULT_LIMIT);
      if (ev.is_error === true) {
        const errors = Array.isArray(ev.errors) ? ev.errors.map(String).filter(Boolean) : [];
        this.resultError = errors.length ? errors.join('\n') : MODEL_FAILED;
      }
    }
  }

  text(): string {
    return [...this.messages.values()].join('\n\n');
  }

  /** The answer when the turn exited, or the error text it ends with. */
  exit(code: unknown, error: unknown): { ok: true; text: string } | { ok: false; error: string } {
    if (typeof error === 'string' && error) return { ok: false, error };
    if (this.resultError) return { ok: false, error: this.resultError };
    if (typeof code === 'number' && code !== 0) return { ok: false, error: `The selected model exited with code ${code}` };
    const text = this.text().trim();
    if (text.length > MAX_TEXT) return { ok: false, error: RESULT_LIMIT };
    if (text) return { ok: true, text };
    return { ok: false, error: this.stderr.trim() || NO_TEXT };
  }
}

/** One-shot analysis of `prompt` with the surface's model choice; resolves with the reply text. */
export async function analyzeText(
  prompt: string,
  surface: ModelSurface,
  signal?: AbortSignal,
  imagePath?: string,
): Promise<string> {
  const value = useModelPrefs.getState().modelFor(surface);
  return analyzeResolved(resolve(value), prompt, signal, imagePath);
}

async function analyzeResolved(config: TurnConfig, prompt: string, signal?: AbortSignal, imagePath?: string): Promise<string> {
  routeTarget(providers(), config.model);
  const text = config.systemAppend ? `${config.systemAppend}\n\n${prompt}` : prompt;
  const chatId = `text-${ulid()}`;
  if (signal?.aborted) throw new Error(ANALYSIS_CANCELLED);

  const collector = new ReplyCollector();
  const offs: Unlisten[] = [];
  let settle!: (r: { ok: true; text: string } | { ok: false; error: string }) => void;
  const ended = new Promise<{ ok: true; text: string } | { ok: false; error: string }>((r) => (settle = r));
  let done = false;
  const end = (r: { ok: true; text: string } | { ok: false; error: string }, cancel = false) => {
    if (done) return;
    done = true;
    if (cancel) cancelTurn(chatId, config.model).catch(() => {});
    settle(r);
  };
  const timer = setTimeout(() => end({ ok: false, error: TIMED_OUT }, true), ANALYSIS_TIMEOUT_MS);
  const onAbort = () => end({ ok: false, error: ANALYSIS_CANCELLED }, true);
  signal?.addEventListener('abort', onAbort);
  try {
    offs.push(
      await listen<Obj>('claude:event', (p) => {
        if (done || !isObj(p) || p.chatId !== chatId || !isObj(p.event)) return;
        try {
          collector.event(p.event);
        } catch (e) {
          end({ ok: false, error: errorText(e) }, true);
        }
      }),
    );
    offs.push(
      await listen<Obj>('claude:exit', (p) => {
        if (!done && isObj(p) && p.chatId === chatId) end(collector.exit(p.code, p.error));
      }),
    );
    if (signal?.aborted) end({ ok: false, error: ANALYSIS_CANCELLED });
    if (!done) {
      const root = await nativeCommands.analysisWorkDir();
      if (!done) {
        sendResolved(
          chatId,
          { ...config, actionModel: null, systemAppend: ANALYSIS_SYSTEM, allowedTools: [] },
          text,
          [{ role: 'user', content: text }],
          { projectRoot: root, imagePath: imagePath ?? null },
        ).catch((e) => end({ ok: false, error: errorText(e) }));
      }
    }
    const r = await ended;
    if (!r.ok) throw new Error(r.error);
    return r.text;
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', onAbort);
    for (const off of offs) off();
    plans.delete(chatId);
    cleanupChat(chatId);
    previousIdentity.delete(chatId);
  }
}

/** Analysis with a given selection; on Claude Code through the one-shot answer command. */
export async function analyzeWithSelection(prompt: string, value: string): Promise<string> {
  const config = resolve(value);
  const target = routeTarget(providers(), config.model);
  if (target.kind !== 'claude') return analyzeResolved(config, prompt);
  const text = config.systemAppend ? `${config.systemAppend}\n\n${prompt}` : prompt;
  let reply: unknown;
  try {
    reply = await nativeCommands.scanlarkClaudeCall(text, decodeSelection(config.model).model);
  } catch (e) {
    throw new Error(await explainClaudeFailure(errorText(e)));
  }
  return isObj(reply) && typeof reply.result === 'string' ? reply.result : '';
}

/** A failed request that ran `claude` itself, worded as the chats word it (see `claudeFailure`). */
export function explainClaudeFailure(message: string): Promise<string> {
  return claudeFailure(message, () => nativeCommands.claudeStatus().then(asClaudeStatus));
}

// ---- reopening a stored conversation ----

export interface ChatToResume {
  id: string;
  origin: string | null;
  project_id: string | null;
}

type ChatResumer = (chat: ChatToResume) => Promise<void>;
const resumers = new Map<string, ChatResumer>();

/** An app that can reopen its stored chats registers here under its origin ("" for any other). */
export function setChatResumer(origin: string, resume: ChatResumer): () => void {
  resumers.set(origin, resume);
  return () => {
    if (resumers.get(origin) === resume) resumers.delete(origin);
  };
}

/** Reopens a stored conversation in the app it belongs to. */
export async function resumeChat(chat: ChatToResume): Promise<void> {
  const origin = chat.origin ?? (chat.project_id ? 'vorne' : '');
  const own = resumers.get(origin);
  if (own) return own(chat);
  if (origin === 'vorne' || origin === 'canvix') throw new Error(notAvailable('resumeChat'));
  // Lumis chats reopen in Folderra's thread until the Lumis panel registers its own resumer.
  const fallback = resumers.get('');
  if (!fallback) throw new Error(notAvailable('resumeChat'));
  return fallback(chat);
}

// ---- background work ----

type Permissions = Record<BackgroundKind, boolean>;

interface BackgroundAiState {
  permissions: Permissions;
  loaded: boolean;
  load(): Promise<void>;
  setConsent(kind: BackgroundKind, on: boolean): Promise<void>;
}

const none = (): Permissions =>
  Object.fromEntries(BACKGROUND_KINDS.map((k) => [k, false])) as Permissions;

// Every consent change advances its kind's generation: a task that saw another generation when it
// started gives nothing.
const generation: Record<string, number> = {};
const running: Record<string, AbortController | undefined> = {};
const queues: Record<string, Promise<unknown>> = {};
let loading: Promise<void> | null = null;
let writes: Promise<unknown> = Promise.resolve();

// Consent given or taken in another window is not dropped by this window's save without asking;
// taking theirs is a consent change of every kind.
const storedConsentKey = guardedKey(backgroundConsentKey, 'Background AI consent', (theirs) => {
  for (const kind of BACKGROUND_KINDS) {
    generation[kind] = (generation[kind] ?? 0) + 1;
    if (!theirs.permissions[kind]) running[kind]?.abort();
  }
  useBackgroundAi.setState({ permissions: { ...theirs.permissions } });
});

export const useBackgroundAi = create<BackgroundAiState>((set, get) => ({
  permissions: none(),
  loaded: false,
  load() {
    loading ??= loadKey(backgroundConsentKey).then(
      (v) => set({ permissions: { ...v.permissions }, loaded: true }),
      (e) => {
        loading = null;
        throw e;
      },
    );
    return loading;
  },
  async setConsent(kind, on) {
    const gen = (generation[kind] = (generation[kind] ?? 0) + 1);
    if (!on) {
      running[kind]?.abort();
      set({ permissions: { ...get().permissions, [kind]: false } });
    }
    const next: BackgroundConsent = { version: 1, permissions: { ...get().permissions, [kind]: on } };
    const write = writes.then(() => saveKey(storedConsentKey, next));
    writes = write.catch(() => {});
    await write;
    if (generation[kind] === gen) set({ permissions: { ...get().permissions, [kind]: on } });
  },
}));

export const setConsent = (kind: BackgroundKind, on: boolean) => useBackgroundAi.getState().setConsent(kind, on);

/**
 * Runs `task` as background work of `kind`: only with consent, one task of a kind at a time.
 * Resolves null when there was no consent, the consent changed meanwhile or the caller aborted.
 */
export function runBackgroundAi<T>(
  kind: BackgroundKind,
  task: (signal: AbortSignal) => Promise<T>,
  signal?: AbortSignal,
): Promise<T | null> {
  const run = async (): Promise<T | null> => {
    const store = useBackgroundAi.getState();
    if (!store.loaded) await store.load().catch(() => {});
    const gen = generation[kind] ?? 0;
    if (signal?.aborted || !useBackgroundAi.getState().permissions[kind]) return null;
    const ctl = new AbortController();
    const onAbort = () => ctl.abort();
    signal?.addEventListener('abort', onAbort);
    running[kind] = ctl;
    try {
      const result = await task(ctl.signal);
      if (ctl.signal.aborted || (generation[kind] ?? 0) !== gen) return null;
      return result;
    } catch (e) {
      if (ctl.signal.aborted || (generation[kind] ?? 0) !== gen) return null;
      throw e;
    } finally {
      signal?.removeEventListener('abort', onAbort);
      if (running[kind] === ctl) running[kind] = undefined;
    }
  };
  const result = (queues[kind] ?? Promise.resolve()).then(run, run);
  queues[kind] = result.catch(() => {});
  return result;
}
