// The model calls the apps make: one-shot text analysis, consent-gated background work and the
// resumption of a past chat. The router proper (providers, engines, streaming) is not in this
// build yet, so its calls reject with a plain text instead of pretending to answer; background
// work already keeps to the stored consent, which is what decides whether anything is sent at all.
import { create } from 'zustand';
import { loadKey, saveKey } from '../lib/state/values';
import {
  BACKGROUND_KINDS,
  backgroundConsentKey,
  type BackgroundConsent,
  type BackgroundKind,
  type ModelSurface,
} from '../lib/state/assistants';

export const ANALYSIS_CANCELLED = 'Analysis cancelled.';
export const notAvailable = (what: string) => `not available yet: ${what}`;

/** One-shot analysis of `prompt` with the surface's model choice; resolves with the reply text. */
export async function analyzeText(
  _prompt: string,
  _surface: ModelSurface,
  signal?: AbortSignal,
  _imagePath?: string,
): Promise<string> {
  if (signal?.aborted) throw new Error(ANALYSIS_CANCELLED);
  throw new Error(notAvailable('analyzeText'));
}

export interface ChatToResume {
  id: string;
  origin: string | null;
  project_id: string | null;
}

/** Reopens a stored conversation in the app it belongs to. */
export async function resumeChat(_chat: ChatToResume): Promise<void> {
  throw new Error(notAvailable('resumeChat'));
}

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
    const write = writes.then(() => saveKey(backgroundConsentKey, next));
    writes = write.catch(() => {});
    await write;
    if (generation[kind] === gen) set({ permissions: { ...get().permissions, [kind]: on } });
  },
}));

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
