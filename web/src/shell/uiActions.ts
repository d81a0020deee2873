// Actions that agents ask the running interface to take ("ui:action"). An action is claimed from
// the native side before it acts: a claim that comes too late (the caller was already told the
// action timed out) stops it, and a claimed action's result is what the caller hears however long
// it takes. Its agent turn is checked before it starts and again after every wait, so an action
// whose turn ended stops at its next step.
import { nativeCommands } from '../lib/commands.generated';
import { OwnedRegistry } from '../lib/ownedRegistry';
import { isUiRunLive } from '../lib/uiRuns';
import { announceToolWrite, setUiActionRunner } from '../lib/pageListeners';
import { isPluginEnabled } from './plugins';
import { appRegistry } from './appRegistry';
import { asToolAction, toolActionWithin, useWindows } from './windows';
import { toast } from './toasts';
import { installDbChanges } from './dbChanges';

/** Throws when the action must not go on. */
export type FreshnessCheck = () => void;
export type UiActionHandler = (payload: unknown, check: FreshnessCheck) => unknown;

export const LATE_RUN = 'AI turn ended or was cancelled; late UI action rejected.';
export const EXPIRED = 'UI action expired before execution; retry the tool.';
export const OPEN_APP_IDS = ['archives', 'vorne', 'canvix', 'command', 'tavrin'] as const;
const CANVIX_PLUGIN = '@vorne/canvix';

const registry = new OwnedRegistry<UiActionHandler>('internal action');

export const uiActions = {
  /** Registered by an app's plug-in when it activates; the result removes the entry. */
  register: (owner: string, kind: string, handler: UiActionHandler): (() => void) =>
    registry.register(owner, kind, handler),
  removeOwner: (owner: string) => registry.removeOwner(owner),
  has: (kind: string) => registry.has(kind),
};

export type Dispatched = { handled: true; value: unknown } | { handled: false };

export async function dispatch(kind: string, payload: unknown, check: FreshnessCheck): Promise<Dispatched> {
  check();
  const handler = registry.get(kind);
  if (!handler) return { handled: false };
  return { handled: true, value: await handler(payload, check) };
}

export interface RunnerDeps {
  now(): number;
  isRunLive(runId: string): boolean;
  canvixEnabled(): boolean;
  appRegistered(app: string): boolean;
  openApp(app: string): void;
  /** True when the native side still waits for the request, which it then waits for to the end. */
  claim(requestId: string): Promise<boolean>;
  toolWrote(toolName: string): void;
  warn(...args: unknown[]): void;
}

export const defaultRunnerDeps: RunnerDeps = {
  now: () => Date.now(),
  isRunLive: isUiRunLive,
  canvixEnabled: () => isPluginEnabled(CANVIX_PLUGIN),
  appRegistered: (app) => appRegistry.has(app),
  openApp: (app) => void useWindows.getState().openApp(app),
  claim: async (requestId) => (await nativeCommands.uiBridgeClaim(requestId)) === true,
  toolWrote: announceToolWrite,
  // The interface's logger discards warnings.
  warn: () => {},
};

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const drawsOnCanvix = (kind: string) => /^(canvix_|model_|fx_)/.test(kind);

/** `claimed` tells when the deadline no longer applies: the caller waits for the result. */
export function freshnessCheck(action: Obj, deps: Pick<RunnerDeps, 'now' | 'isRunLive'>, claimed: () => boolean = () => false): FreshnessCheck {
  const { runId, expiresAt } = action;
  return () => {
    if (runId !== null && runId !== undefined && !(typeof runId === 'string' && deps.isRunLive(runId))) {
      throw new Error(LATE_RUN);
    }
    if (claimed()) return;
    if (expiresAt !== undefined && (typeof expiresAt !== 'number' || !Number.isFinite(expiresAt) || deps.now() >= expiresAt)) {
      throw new Error(EXPIRED);
    }
  };
}

/** Runs one action record; resolves with its result or rejects with the refusal. */
export async function runUiAction(action: unknown, deps: RunnerDeps = defaultRunnerDeps): Promise<unknown> {
  const record = isObj(action) ? action : {};
  const kind = typeof record.kind === 'string' ? record.kind : '';
  const payload = record.payload;
  let claimed = false;
  const fresh = freshnessCheck(record, deps, () => claimed);
  const check: FreshnessCheck = () => {
    fresh();
    if (drawsOnCanvix(kind) && !deps.canvixEnabled()) throw new Error('Canvix plugin is disabled');
  };

  check();
  // Nothing is done before the claim: the caller hears either "timed out" or what was done.
  if (typeof record.requestId === 'string') {
    if (!(await deps.claim(record.requestId))) throw new Error(EXPIRED);
    claimed = true;
  }
  return asToolAction(async () => {
    const before = { ...useWindows.getState().waiting };
    try {
      return await act(kind, payload, check, deps);
    } finally {
      announceWaiting(before);
    }
  });
}

/** A notification per app that a tool's action left waiting behind the user's window. */
function announceWaiting(before: Record<string, number>): void {
  const now = useWindows.getState().waiting;
  for (const [app, n] of Object.entries(now)) {
    if (n <= (before[app] ?? 0)) continue;
    const name = appRegistry.get(app)?.name ?? app;
    toast.info(`${name}: ${n} ${n === 1 ? 'update' : 'updates'} from an agent`, {
      body: 'Waiting behind the window you are working in.',
      // Long enough to be read and pressed; the bell keeps it after.
      durationMs: 12_000,
      dedupeKey: `waiting:${app}`,
      action: { label: `Show ${name}`, run: () => void useWindows.getState().openApp(app) },
    });
  }
}

async function act(kind: string, payload: unknown, check: FreshnessCheck, deps: RunnerDeps): Promise<unknown> {
  const done = await dispatch(kind, payload, check);
  if (done.handled) return done.value ?? null;

  // No app took the kind: its owner is disabled, or the kind is the desktop's own.
  check();
  switch (kind) {
    case 'open_note':
      throw new Error('Archives plugin is disabled');
    case 'switch_project':
    case 'open_file':
    case 'run_in_davaduru':
    case 'staged_edit':
      throw new Error('Vorne editor plugin is disabled');
    case 'tool_wrote': {
      const tool = isObj(payload) ? payload.tool : undefined;
      if (typeof tool !== 'string') throw new Error('tool_wrote: tool must be a string');
      deps.toolWrote(tool);
      return null;
    }
    case 'open_app': {
      const app = isObj(payload) ? payload.app : undefined;
      if (typeof app !== 'string' || !(OPEN_APP_IDS as readonly string[]).includes(app)) {
        throw new Error('open_app: invalid app');
      }
      if (!deps.appRegistered(app)) throw new Error(`${app} plugin is disabled`);
      deps.openApp(app);
      return null;
    }
  }
  if (kind.startsWith('canvix_')) throw new Error('Canvix plugin is disabled');
  // The effect and model tools arrive with Canvix, which registers these kinds itself; until then
  // an agent must hear that nothing was done rather than a silent success.
  if (kind.startsWith('fx_') || kind.startsWith('model_')) throw new Error(`${kind}: not available in this build`);
  deps.warn('ui:action unknown kind:', kind);
  return null;
}

// What a tool's action mounts behind the user's window may take the keyboard as it appears (a
// title field, an editor). Focus that moves into a window the user is not in, while tool actions
// run or just after, and not by a key or a press of the user's, goes back where it was.
const USER_INPUT_MS = 400;
const SETTLE_MS = 2000;
export function installFocusGuard(): () => void {
  let lastInput = 0;
  let lastFocused: Element | null = document.activeElement;
  const input = () => {
    lastInput = Date.now();
  };
  let restoring = false;
  const focusIn = (e: FocusEvent) => {
    const target = e.target instanceof Element ? e.target : null;
    const from = lastFocused;
    lastFocused = target;
    if (restoring || !target || Date.now() - lastInput < USER_INPUT_MS || !toolActionWithin(SETTLE_MS)) return;
    const into = target.closest('[data-window]')?.getAttribute('data-window');
    const s = useWindows.getState();
    const held = s.windows.find((w) => w.id === s.focusedWindowId && !w.minimized);
    if (!into || !held || into === held.app) return;
    // Only the keyboard of the user's window is given back; focus elsewhere is left alone.
    if (!(from instanceof HTMLElement) || !from.isConnected || from.closest('[data-window]')?.getAttribute('data-window') !== held.app) return;
    restoring = true;
    try {
      lastFocused = from;
      from.focus({ preventScroll: true });
    } finally {
      restoring = false;
    }
  };
  window.addEventListener('pointerdown', input, true);
  window.addEventListener('keydown', input, true);
  document.addEventListener('focusin', focusIn, true);
  return () => {
    window.removeEventListener('pointerdown', input, true);
    window.removeEventListener('keydown', input, true);
    document.removeEventListener('focusin', focusIn, true);
  };
}

/** Routes the page's "ui:action" events to this runner; the result routes them away again. */
export function installUiActions(): () => void {
  const stopRunner = setUiActionRunner((payload) => runUiAction(payload));
  const stopFocusGuard = typeof document === 'undefined' ? () => {} : installFocusGuard();
  // What a tool wrote without reaching this bridge (a client of an earlier start) comes this way.
  const stopDbChanges = installDbChanges();
  return () => {
    stopRunner();
    stopFocusGuard();
    stopDbChanges();
  };
}
