// Small checks shared by the key readers. A reader never throws on a bad value: it falls back.
import { getAppState, setAppState, setAppStateGuarded, StateConflict } from '../db';
import { delayedState } from './delayed';

export type Json = Record<string, unknown>;

export const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);
export const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
export const textOr = <T>(v: unknown, fallback: T): string | T => (typeof v === 'string' ? v : fallback);
export const boolOr = (v: unknown, fallback: boolean): boolean => (typeof v === 'boolean' ? v : fallback);
export const clamp = (n: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, n));

/** Keeps the text entries of a list; anything but a list gives an empty one. */
export const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

/** Keeps the text values of an object; anything but an object gives an empty one. */
export function textMap(v: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (!isObject(v)) return out;
  for (const [k, x] of Object.entries(v)) if (typeof x === 'string') out[k] = x;
  return out;
}

export function point(v: unknown): { x: number; y: number } | null {
  if (!isObject(v) || !isFiniteNumber(v.x) || !isFiniteNumber(v.y)) return null;
  return { x: v.x, y: v.y };
}

/**
 * One application state key: how its stored value reads (absent or unreadable values arrive as
 * null and read as the default) and whether its writes wait for the value to settle.
 */
export interface StateKey<T> {
  key: string;
  parse(stored: unknown): T;
  delayed?: boolean;
  /**
   * A whole-object setting that two windows on one profile may both change: a write never
   * replaces a version saved elsewhere since this window read it without asking.
   */
  guarded?: { label: string; reload(theirs: T): void };
}

/**
 * A whole-object setting that two windows on one profile may both change: the key, guarded so that
 * a save never drops another window's change without asking (Reload Theirs gives it to `reload`).
 */
export const guardedKey = <T>(k: StateKey<T>, label: string, reload: (theirs: T) => void): StateKey<T> => ({
  ...k,
  guarded: { label, reload },
});

export type StateConflictAnswer = 'overwrite' | 'reload' | null;
let askStateConflict: (label: string) => Promise<StateConflictAnswer> = async () => null;
/** The shell's question for a guarded setting saved elsewhere; without it nothing is overwritten. */
export function setStateConflictQuestion(ask: typeof askStateConflict): void {
  askStateConflict = ask;
}

/**
 * Writes `key` only over the version this window read or wrote last; a version saved elsewhere
 * since then is replaced only when the user says so, or reloaded (`reload` gets it), or kept.
 */
export async function writeGuardedKey(key: string, value: unknown, label: string, reload: (theirs: unknown) => void): Promise<void> {
  let base: string | null | undefined;
  for (;;) {
    try {
      return await setAppStateGuarded(key, value, base);
    } catch (e) {
      if (!(e instanceof StateConflict)) throw e;
      const answer = await askStateConflict(label);
      if (answer === 'overwrite') {
        base = e.theirsText;
        continue;
      }
      if (answer === 'reload') {
        await getAppState(key);
        reload(e.theirs);
        return;
      }
      throw new Error(`${label} not saved: changed in another window since it was read here`);
    }
  }
}

const writeGuarded = <T>(k: StateKey<T>, value: T): Promise<void> =>
  writeGuardedKey(k.key, value, k.guarded!.label, (theirs) => k.guarded!.reload(k.parse(theirs)));

/** Lenient read: the stored value made usable, or the default. Reading never writes. */
export async function loadKey<T>(k: StateKey<T>): Promise<T> {
  return k.parse(await getAppState(k.key));
}

const tails = new Map<string, Promise<void>>();

/** Writes of one key run one at a time, in the order they were made, so the last change wins. */
function writeInOrder(key: string, value: unknown, write: () => Promise<void> = () => setAppState(key, value)): Promise<void> {
  const next = (tails.get(key) ?? Promise.resolve()).catch(() => {}).then(write);
  tails.set(key, next);
  const forget = () => {
    if (tails.get(key) === next) tails.delete(key);
  };
  next.then(forget, forget);
  return next;
}

/** Immediate keys are written now; delayed ones 400 ms after their last change. */
export function saveKey<T>(k: StateKey<T>, value: T): Promise<void> {
  if (k.guarded) return writeInOrder(k.key, value, () => writeGuarded(k, value));
  if (!k.delayed) return writeInOrder(k.key, value);
  delayedState.schedule(k.key, value);
  return Promise.resolve();
}
