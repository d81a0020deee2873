// Model Assist: the agent loop of a model project. Up to 12 rounds, each one connector turn with
// a new chat id, driven by the reviews the agent records; it stops on the rules of `loop`.
import { create } from 'zustand';
import { canvixBusy } from '../../../lib/busy';
import { listen, type Unlisten } from '../../../lib/transport';
import { ulid } from '../../../lib/ulid';
import { cancelTurn, ReplyCollector, sendTurn, supportsImages } from '../../../shell/connectorRouter';
import { errorText } from '../../../shell/errors';
import { useModelPrefs } from '../../../shell/providers';
import { judgeLoop, loopEntry, MAX_ROUNDS, SILENCE_LOG_MS, stuckVerdict, TURN_TIMEOUT_MS, type LoopEntry } from './loop';
import { pipelineState, type ModelSpec } from './pipeline';
import { modelOps, useModelStore, type NewEntry } from './store';
import { MODEL_TOOLS } from './tools';

export const NEEDS_VISION = 'Model Assist needs vision and Vorne MCP tools. Choose Claude or Codex in the model selector.';
export const NEED_REFERENCE = '⚠ Attach a reference image first — I need something to reconstruct.';
export const DEFAULT_REQUEST = 'Rebuild this reference as a procedural Three.js model. Follow the full staged pipeline autonomously.';
export const CONTINUE_PROMPT = 'Continue with the next unlocked pass.';
export const BUSY_REASON = 'Stop or finish Canvix Model Assist before disabling the plugin.';
export const TIMED_OUT = 'Model Assist turn timed out after 8 minutes';
export const PASS_FLOW = 'blockout → structure → form → material → surface → lighting → interaction → optimization';
export const continuing = (n: number) => `→ continuing autonomously (round ${n}/${MAX_ROUNDS})…`;
export const resumeHint = (error: string) =>
  `⚠ ${error}. Progress made so far is saved in the model's build sheet — press Send again (or type "continue") to pick up where it left off in a fresh session.`;
export const silenceLine = (seconds: number) => `… no answer from the model for ${seconds}s — still waiting`;

/** The tools a Model Assist turn may use: the model tools and reading the comparison sheets. */
export const ASSIST_GRANTS = ['Read', ...MODEL_TOOLS.map((t) => `vorne_${t}`)];

export const PIPELINE_SYSTEM = [
  'You are Model Assist inside Canvix: you rebuild the object in the attached reference image as a procedural three.js model.',
  'You never write code. You fill in the build sheet through the vorne_model_* tools; Canvix builds and renders the model from it.',
  'Work pass by pass in the locked order the sheet reports (blockout → structural-pass → form-refinement → material-pass → surface-pass → lighting-pass → interaction-pass → optimization-pass; characters add proportion-lock and feature-placement after the blockout). Only the current unlocked pass can be reviewed.',
  'Start each turn with vorne_model_get_spec. Before the first pass: set the object class, the complexity tier, a specific quality contract, scan the reference by zones and record the identity-defining details, each mapped to a local feature or material override.',
  'Each pass: change the components, materials, overrides and repetition systems it needs; run vorne_model_validate and fix what it reports; call vorne_model_request_render; open its comparisonSheetPath with Read and compare the reference with the render yourself; then record vorne_model_submit_review with honest fidelity, aiVisionScore, feature scores for the pass\'s targets, the mismatches you still see and the action.',
  'Use "continue" only when the pass truly matches; "refine-spec" or "refine-code" when you will fix it next; "request-input" when you need the user; "stop" when nothing more can be done.',
  'End each turn with a short plain summary of what changed and what is next.',
].join('\n');

// ---------------------------------------------------------------- the loop, apart from the connector

export type RoundOutcome = { ok: true } | { ok: false; error: string; timedOut?: boolean };

export interface LoopDeps {
  round(prompt: string, first: boolean, n: number): Promise<RoundOutcome>;
  spec(): ModelSpec | null;
  log(entry: Extract<NewEntry, { kind: 'stop' | 'message' }>): void;
  stopped(): boolean;
}

/** Runs rounds until a stop rule, the ceiling of 12 rounds, an error or the user ends them. */
export async function runAssistLoop(request: string, firstOfSession: boolean, deps: LoopDeps): Promise<{ timedOut: boolean }> {
  const history = new Map<string, LoopEntry[]>();
  let reviewsSeen = deps.spec()?.reviewHistory.length ?? 0;
  let withoutReview = 0;
  const stop = (reason: string, success: boolean) => deps.log({ kind: 'stop', reason, success });
  for (let n = 1; n <= MAX_ROUNDS; n++) {
    const first = n === 1 && firstOfSession;
    if (n > 1) deps.log({ kind: 'message', role: 'note', text: continuing(n) });
    const prompt = first ? `${PIPELINE_SYSTEM}\n\n---\n\n${request || DEFAULT_REQUEST}` : n === 1 ? request || CONTINUE_PROMPT : CONTINUE_PROMPT;
    const outcome = await deps.round(prompt, first, n);
    if (deps.stopped()) {
      stop('stopped by you', false);
      return { timedOut: false };
    }
    if (!outcome.ok) {
      deps.log({ kind: 'message', role: 'note', text: outcome.timedOut ? resumeHint(outcome.error) : `⚠ ${outcome.error}` });
      return { timedOut: !!outcome.timedOut };
    }
    const spec = deps.spec();
    if (!spec) return { timedOut: false };
    if (pipelineState(spec).currentPass === 'complete') {
      stop('all build passes completed', true);
      return { timedOut: false };
    }
    const reviews = spec.reviewHistory;
    if (reviews.length > reviewsSeen) {
      reviewsSeen = reviews.length;
      withoutReview = 0;
      const latest = reviews[reviews.length - 1];
      const entries = [...(history.get(latest.passId) ?? []), loopEntry(latest)];
      history.set(latest.passId, entries);
      const verdict = judgeLoop(entries);
      // An accepted pass moves on to the next one; every other verdict hands over to the user.
      if (verdict.stop && !(verdict.success && latest.action === 'continue')) {
        stop(verdict.reason, verdict.success);
        return { timedOut: false };
      }
    } else {
      const verdict = stuckVerdict(++withoutReview);
      if (verdict.stop) {
        stop(verdict.reason, false);
        return { timedOut: false };
      }
    }
  }
  stop(`reached ${MAX_ROUNDS} rounds — press Send to keep going`, false);
  return { timedOut: false };
}

// ---------------------------------------------------------------- the panel's state and the connector

interface AssistState {
  busy: boolean;
  startedAt: number | null;
  streaming: string;
  hasText: boolean;
  sessionId: string | null;
  sessionStarted: boolean;
}

export const useModelAssist = create<AssistState>(() => ({
  busy: false, startedAt: null, streaming: '', hasText: false, sessionId: null, sessionStarted: false,
}));

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const selection = () => useModelPrefs.getState().modelFor('model3d');

let current: { chatId: string; finish: (o: RoundOutcome) => void } | null = null;
let stopRequested = false;

/** One connector turn; settles when it exits, fails, times out or is stopped. */
async function connectorRound(prompt: string, imagePath: string | null): Promise<RoundOutcome> {
  const chatId = `modelassist-${ulid()}`;
  const collector = new ReplyCollector();
  const offs: Unlisten[] = [];
  let settle!: (o: RoundOutcome) => void;
  const done = new Promise<RoundOutcome>((r) => (settle = r));
  let ended = false;
  let lastSign = Date.now();
  const finish = (o: RoundOutcome) => {
    if (ended) return;
    ended = true;
    settle(o);
  };
  current = { chatId, finish };
  const value = selection();
  const timer = setTimeout(() => {
    finish({ ok: false, error: TIMED_OUT, timedOut: true });
    cancelTurn(chatId, value).catch(() => {});
  }, TURN_TIMEOUT_MS);
  const silence = setInterval(() => {
    const quiet = Date.now() - lastSign;
    if (!ended && quiet >= SILENCE_LOG_MS) modelOps.log({ kind: 'message', role: 'note', text: silenceLine(Math.round(quiet / 1000)) });
  }, SILENCE_LOG_MS);
  try {
    offs.push(
      await listen<Obj>('claude:event', (p) => {
        if (ended || !isObj(p) || p.chatId !== chatId || !isObj(p.event)) return;
        lastSign = Date.now();
        const ev = p.event;
        if (ev.type === 'system' && typeof ev.session_id === 'string') useModelAssist.setState({ sessionId: ev.session_id });
        try {
          collector.event(ev);
        } catch (e) {
          finish({ ok: false, error: errorText(e) });
          cancelTurn(chatId, value).catch(() => {});
          return;
        }
        const text = collector.text();
        useModelAssist.setState({ streaming: text, hasText: text.trim() !== '' });
      }),
      await listen<Obj>('claude:exit', (p) => {
        if (ended || !isObj(p) || p.chatId !== chatId) return;
        const r = collector.exit(p.code, p.error);
        // A turn that ends without text still ran its tools; only a real failure ends the loop.
        const failed = (typeof p.error === 'string' && p.error !== '') || collector.resultError !== null || (typeof p.code === 'number' && p.code !== 0);
        finish(failed && !r.ok ? { ok: false, error: r.error } : { ok: true });
      }),
    );
    sendTurn(chatId, value, prompt, [], { allowedTools: ASSIST_GRANTS }, {
      projectRoot: null, sessionId: useModelAssist.getState().sessionId, imagePath,
    }).catch((e) => finish({ ok: false, error: errorText(e) }));
    const outcome = await done;
    const text = collector.text().trim();
    if (text) modelOps.log({ kind: 'message', role: 'assistant', text });
    return outcome;
  } catch (e) {
    return { ok: false, error: errorText(e) };
  } finally {
    clearTimeout(timer);
    clearInterval(silence);
    for (const off of offs) off();
    if (current?.chatId === chatId) current = null;
    useModelAssist.setState({ streaming: '', hasText: false });
  }
}

/** Sends the user's text (or starts the reconstruction) and runs the autonomous rounds. */
export async function sendAssist(text: string): Promise<void> {
  const s = useModelAssist.getState();
  if (s.busy) return;
  const doc = useModelStore.getState().doc;
  if (!doc) return;
  const request = text.trim();
  if (request) modelOps.log({ kind: 'message', role: 'user', text: request });
  if (!supportsImages(selection())) {
    modelOps.log({ kind: 'message', role: 'note', text: `⚠ ${NEEDS_VISION}` });
    return;
  }
  const fresh = !s.sessionStarted;
  if (fresh && !doc.reference) {
    modelOps.log({ kind: 'message', role: 'note', text: NEED_REFERENCE });
    return;
  }
  const release = canvixBusy.hold('model-assist', BUSY_REASON);
  stopRequested = false;
  useModelAssist.setState({ busy: true, startedAt: Date.now(), sessionStarted: true, ...(fresh ? { sessionId: null } : {}) });
  try {
    const { timedOut } = await runAssistLoop(request, fresh, {
      round: (prompt, first) => connectorRound(prompt, first ? useModelStore.getState().doc?.reference?.filePath ?? null : null),
      spec: () => useModelStore.getState().doc?.spec ?? null,
      log: (entry) => modelOps.log(entry),
      stopped: () => stopRequested,
    });
    // After a time-out, or when no session ever started, the next Send starts a fresh session
    // (with the pipeline text and the reference) from the saved sheet.
    if (timedOut || !useModelAssist.getState().sessionId) useModelAssist.setState({ sessionStarted: false, sessionId: null });
  } finally {
    release();
    useModelAssist.setState({ busy: false, startedAt: null });
  }
}

export async function stopAssist(): Promise<void> {
  if (!useModelAssist.getState().busy) return;
  stopRequested = true;
  const c = current;
  if (!c) return;
  await cancelTurn(c.chatId, selection()).catch(() => {});
  c.finish({ ok: true });
}

/** A new conversation: the log is cleared and the next Send starts a new session. */
export function clearAssist(): void {
  if (useModelAssist.getState().busy) return;
  modelOps.clearLog();
  useModelAssist.setState({ sessionId: null, sessionStarted: false });
}

let watching = false;
/** Changing the model resets the session. */
export function watchAssistModel(): void {
  if (watching) return;
  watching = true;
  let last = selection();
  useModelPrefs.subscribe(() => {
    const now = selection();
    if (now === last) return;
    last = now;
    useModelAssist.setState({ sessionId: null, sessionStarted: false });
  });
}
