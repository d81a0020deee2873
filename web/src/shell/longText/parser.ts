// The page's side of Markdown parsing: trees cached by text, a small text parsed at once while the
// task's budget lasts, anything else parsed by a worker, a text at a time each. A text a worker has
// not parsed within TOO_SLOW_MS is given up (the worker is replaced) and drawn as plain text.
import { useEffect, useReducer, useRef } from 'react';
import type { Root } from 'hast';
import { parseMarkdown, type Flavour } from './parse';

/** Texts up to this size are parsed on the page, while the task has spent under TASK_BUDGET_MS on them. */
export const SYNC_CHARS = 1200;
const TASK_BUDGET_MS = 8;
const TOO_SLOW_MS = 15_000;
const CACHE_CHARS = 8_000_000;

// null: given up, drawn as plain text.
const cache = new Map<string, Root | null>();
let cachedChars = 0;
const keyOf = (text: string, flavour: Flavour) => (flavour === 'model' ? 'm' : 'd') + text;

function remember(key: string, tree: Root | null): void {
  if (cache.has(key)) cache.delete(key);
  else cachedChars += key.length;
  cache.set(key, tree);
  for (const [k] of cache) {
    if (cachedChars <= CACHE_CHARS) break;
    cache.delete(k);
    cachedChars -= k.length;
  }
}

function cached(key: string): Root | null | undefined {
  const t = cache.get(key);
  if (t !== undefined) {
    cache.delete(key);
    cache.set(key, t);
  }
  return t;
}

let spent = 0;
let resetting = false;
function spend(ms: number): void {
  spent += ms;
  if (resetting) return;
  resetting = true;
  setTimeout(() => {
    spent = 0;
    resetting = false;
  }, 0);
}

/** The tree of `text` if it is known or cheap enough to make now; undefined when it is to be asked for. */
export function treeNow(text: string, flavour: Flavour): Root | null | undefined {
  const key = keyOf(text, flavour);
  const known = cached(key);
  if (known !== undefined || text.length > SYNC_CHARS || spent >= TASK_BUDGET_MS) return known;
  const t0 = performance.now();
  let tree: Root | null = null;
  try {
    tree = parseMarkdown(text, flavour);
  } catch (e) {
    console.warn('[vorne] Markdown not parsed', e);
  }
  spend(performance.now() - t0);
  remember(key, tree);
  return tree;
}

interface Job {
  id: number;
  key: string;
  text: string;
  flavour: Flavour;
  owner: object;
  done: () => void;
}

// Two workers at most, so that a long text's pieces are parsed side by side, and one slow piece
// holds up only half of them.
const POOL = Math.max(1, Math.min(2, (typeof navigator !== 'undefined' && navigator.hardwareConcurrency ? navigator.hardwareConcurrency : 3) - 1));

interface Slot {
  worker: Worker;
  job: Job | null;
  timer: ReturnType<typeof setTimeout> | null;
}

const queue: Job[] = [];
const slots: Slot[] = [];
// No worker can run here: texts are parsed on the page, one per task.
let noWorkers = false;
let inlineBusy = false;
let nextId = 1;

function newSlot(): Slot | null {
  if (noWorkers || typeof Worker === 'undefined') {
    noWorkers = true;
    return null;
  }
  try {
    const slot: Slot = { worker: new Worker(new URL('./markdown.worker.ts', import.meta.url), { type: 'module' }), job: null, timer: null };
    slot.worker.onmessage = (e: MessageEvent<{ id: number; tree?: Root; error?: string }>) => {
      if (slot.job && e.data.id === slot.job.id) finish(slot, e.data.tree ?? null);
    };
    slot.worker.onerror = (e) => {
      e.preventDefault();
      console.warn('[vorne] Markdown worker failed', e.message);
      drop(slot);
      noWorkers = true;
      if (slot.job) queue.unshift(slot.job);
      slot.job = null;
      pump();
    };
    slots.push(slot);
    return slot;
  } catch (e) {
    console.warn('[vorne] Markdown worker not started', e);
    noWorkers = true;
    return null;
  }
}

function drop(slot: Slot): void {
  if (slot.timer) clearTimeout(slot.timer);
  slot.worker.terminate();
  const at = slots.indexOf(slot);
  if (at >= 0) slots.splice(at, 1);
}

function finish(slot: Slot, tree: Root | null): void {
  if (slot.timer) clearTimeout(slot.timer);
  slot.timer = null;
  const job = slot.job;
  slot.job = null;
  if (job) {
    remember(job.key, tree);
    job.done();
  }
  pump();
}

function next(): Job | undefined {
  for (;;) {
    const job = queue.shift();
    if (!job || !cache.has(job.key)) return job;
    job.done();
  }
}

function pump(): void {
  if (noWorkers) {
    if (inlineBusy || !queue.length) return;
    inlineBusy = true;
    setTimeout(() => {
      inlineBusy = false;
      const job = next();
      if (job) {
        let tree: Root | null = null;
        try {
          tree = parseMarkdown(job.text, job.flavour);
        } catch (e) {
          console.warn('[vorne] Markdown not parsed', e);
        }
        remember(job.key, tree);
        job.done();
      }
      pump();
    }, 0);
    return;
  }
  while (queue.length) {
    const slot = slots.find((s) => !s.job) ?? (slots.length < POOL ? newSlot() : null);
    if (!slot) {
      if (noWorkers) pump();
      return;
    }
    const job = next();
    if (!job) return;
    slot.job = job;
    slot.worker.postMessage({ id: job.id, text: job.text, flavour: job.flavour });
    slot.timer = setTimeout(() => {
      if (slot.job !== job) return;
      console.warn(`[vorne] Markdown of ${job.text.length} characters not parsed within ${TOO_SLOW_MS / 1000} s: drawn as text`);
      drop(slot);
      slot.job = null;
      remember(job.key, null);
      job.done();
      pump();
    }, TOO_SLOW_MS);
  }
}

/** Asks for the tree of `text`; `done` runs once it is cached. A newer request of the same owner replaces a waiting one. Returns a cancel. */
export function requestTree(text: string, flavour: Flavour, owner: object, done: () => void): () => void {
  const key = keyOf(text, flavour);
  if (cached(key) !== undefined) {
    done();
    return () => {};
  }
  const waiting = queue.findIndex((j) => j.owner === owner);
  if (waiting >= 0) queue.splice(waiting, 1);
  const job: Job = { id: nextId++, key, text, flavour, owner, done };
  queue.push(job);
  pump();
  return () => {
    job.done = () => {};
    const at = queue.indexOf(job);
    if (at >= 0) queue.splice(at, 1);
  };
}

/**
 * The tree of `text` for a view: at once when known or small; else asked of the worker, with the
 * view's last tree meanwhile (`fresh` false) or none (undefined) before its first.
 */
export function useMarkdownTree(text: string, flavour: Flavour): { tree: Root | null | undefined; fresh: boolean } {
  const now = treeNow(text, flavour);
  const last = useRef<Root | null | undefined>(undefined);
  const owner = useRef({});
  const [, redraw] = useReducer((x: number) => x + 1, 0);
  const missing = now === undefined;
  useEffect(() => {
    if (!missing) return;
    return requestTree(text, flavour, owner.current, redraw);
  }, [text, flavour, missing]);
  if (!missing) {
    last.current = now;
    return { tree: now, fresh: true };
  }
  return { tree: last.current, fresh: false };
}

/** For tests: forget every tree. */
export function forgetTrees(): void {
  cache.clear();
  cachedChars = 0;
}
