// The page's answer to the native quit guard: every quit request waits until the page has checked
// for unsaved work, asked when there is some, and decided.
import { invoke, listen } from '../lib/transport';
import { flushDelayedWrites } from '../lib/state/delayed';

const ULID = /^[0-9A-HJKMNP-TV-Z]{26}$/;

export const QUIT_QUESTION =
  'Quit without saving? Memory-only drafts will be lost. Running operations may finish or be interrupted; quitting is not rollback. Keep working to save or stop them first.';

/** Where each source's lines stand in the list shown to the user (start-up comes first). */
export const RISK_ORDER = {
  recovery: 2,
  notes: 3,
  files: 4,
  canvix: 5,
  pluginChange: 6,
  pluginBusy: 7,
} as const;

type RiskSource = () => string[];
const riskSources: { order: number; source: RiskSource }[] = [];

/** Adds a source of reasons not to quit yet; sources of one order keep their registration order. */
export function addQuitRisks(source: RiskSource, order: number = RISK_ORDER.pluginBusy): () => void {
  const entry = { order, source };
  let i = riskSources.findIndex((e) => e.order > order);
  if (i < 0) i = riskSources.length;
  riskSources.splice(i, 0, entry);
  return () => {
    const j = riskSources.indexOf(entry);
    if (j >= 0) riskSources.splice(j, 1);
  };
}

/** A plug-in's reason to stay enabled, worded for quitting instead. */
export function quittingReason(reason: string): string {
  return reason.replace(/before disabling (the plugin|Canvix)/g, 'before quitting');
}

const quitFlushes = new Set<() => Promise<void>>();

/** Registers a write that must not be lost to a quit while it waits for its delay. */
export function addQuitFlush(flush: () => Promise<void>): () => void {
  quitFlushes.add(flush);
  return () => quitFlushes.delete(flush);
}

export interface QuitDeps {
  risks(): string[];
  subscribe(cb: (payload: unknown) => void): Promise<() => void>;
  pending(): Promise<string | null>;
  decide(requestId: string, allow: boolean): Promise<unknown>;
  confirm(message: string): Promise<boolean>;
  notify(message: string): Promise<unknown>;
  freeze(): () => void;
  nextTurn(): Promise<void>;
  /** Writes settings that are still waiting for their delay; a failure is logged and does not hold the quit. */
  flush?(): Promise<void>;
}

export function collectRisks(
  hydrated: boolean,
  sources: RiskSource[] = riskSources.map((e) => e.source),
): string[] {
  const all = [...(hydrated ? [] : ['Startup is still in progress.']), ...sources.flatMap((s) => s())];
  return [...new Set(all)];
}

export function quitController(deps: QuitDeps) {
  let busy = false;
  let settled = false;
  let lastRequest: string | null = null;
  let unfreeze: (() => void) | null = null;

  const lift = () => {
    unfreeze?.();
    unfreeze = null;
  };

  async function request(id: unknown): Promise<void> {
    if (settled || busy || typeof id !== 'string' || !ULID.test(id) || id === lastRequest) return;
    busy = true;
    lastRequest = id;
    unfreeze = deps.freeze();
    try {
      await deps.nextTurn();
      const risks = deps.risks();
      let allow = true;
      if (risks.length) {
        allow = await deps.confirm(`${risks.map((r) => `• ${r}`).join('\n')}\n\n${QUIT_QUESTION}`);
      }
      if (settled) return;
      if (allow && deps.flush) await deps.flush().catch((e) => console.error('[vorne] settings not saved before quit', e));
      await deps.decide(id, allow);
      if (allow) settled = true;
      else lift();
    } catch (e) {
      await deps.decide(id, false).catch(() => {});
      console.error('Quit check failed', e);
      lift();
      await deps
        .notify('Vorne could not complete its quit check and has stayed open. Save your work before trying again.')
        .catch(() => {});
    } finally {
      busy = false;
    }
  }

  let off: (() => void) | null = null;
  const ready = (async () => {
    try {
      const unsubscribe = await deps.subscribe((p) => void request(p));
      if (settled) unsubscribe();
      else off = unsubscribe;
      const id = await deps.pending();
      if (id !== null) await request(id);
    } catch (e) {
      console.error('Quit listener failed; native exit remains guarded', e);
    }
  })();

  return {
    request,
    ready,
    dispose() {
      settled = true;
      lift();
      off?.();
      off = null;
    },
  };
}

export function installQuitCheck(hydrated: () => boolean): () => void {
  const c = quitController({
    risks: () => collectRisks(hydrated()),
    subscribe: (cb) => listen('app:quit-requested', cb),
    pending: () => invoke<string | null>('app_quit_pending'),
    decide: (requestId, allow) => invoke('app_quit_decide', { requestId, allow }),
    flush: async () => {
      await Promise.all([flushDelayedWrites(), ...[...quitFlushes].map((f) => f())]);
    },
    confirm: (message) =>
      invoke<boolean>('plugin:dialog|message', {
        message,
        title: 'Quit Vorne Davaduru?',
        kind: 'warning',
        okLabel: 'Quit without saving',
        cancelLabel: 'Keep working',
      }),
    notify: (message) => invoke('plugin:dialog|message', { message, title: 'Quit paused', kind: 'error' }),
    freeze: () => {
      const was = document.body.inert;
      document.body.inert = true;
      return () => {
        document.body.inert = was;
      };
    },
    nextTurn: () => new Promise((r) => setTimeout(r, 0)),
  });
  return c.dispose;
}
