// Writes that wait until a value has been still for a moment, so that a drag or a typing burst
// ends in one write. Only the newest value of a key is written; writes of one key never overtake
// each other. `flush` writes everything at once, for quitting.
import { setAppState } from '../db';

export const DELAY_MS = 400;

type Write = (key: string, value: unknown) => Promise<void>;

export interface DelayedWriter {
  schedule(key: string, value: unknown): void;
  /** Writes every waiting value now and waits for all writes; rejects with the first failure. */
  flush(): Promise<void>;
  /** Keys with a value not yet written. */
  pending(): string[];
}

export function delayedWriter(write: Write = setAppState, delayMs = DELAY_MS): DelayedWriter {
  const waiting = new Map<string, { value: unknown; timer: ReturnType<typeof setTimeout> }>();
  const tails = new Map<string, Promise<void>>();

  function start(key: string): Promise<void> {
    const entry = waiting.get(key);
    if (!entry) return tails.get(key) ?? Promise.resolve();
    clearTimeout(entry.timer);
    waiting.delete(key);
    const prev = tails.get(key) ?? Promise.resolve();
    const next = prev.catch(() => {}).then(() => write(key, entry.value));
    tails.set(key, next);
    const forget = () => {
      if (tails.get(key) === next) tails.delete(key);
    };
    next.then(forget, forget);
    return next;
  }

  return {
    schedule(key, value) {
      const old = waiting.get(key);
      if (old) clearTimeout(old.timer);
      const timer = setTimeout(() => {
        start(key).catch((e) => console.error(`[vorne] ${key} not saved`, e));
      }, delayMs);
      waiting.set(key, { value, timer });
    },
    async flush() {
      const keys = new Set([...waiting.keys(), ...tails.keys()]);
      const results = await Promise.allSettled([...keys].map(start));
      const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
      if (failed) throw failed.reason;
    },
    pending: () => [...waiting.keys()],
  };
}

/** The page's one delayed writer for application state. */
export const delayedState = delayedWriter();

/** Called before quitting so that no settled value is lost. */
export const flushDelayedWrites = (): Promise<void> => delayedState.flush();
