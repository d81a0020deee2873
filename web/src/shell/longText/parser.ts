// The page's side of Markdown parsing: trees cached by text, a small text parsed at once while the
// task's budget lasts, anything else parsed by the worker one text at a time. A text the worker has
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

const queue: Job[] = [];
let current: Job | null = null;
let currentTimer: ReturnType<typeof setTimeout> | null = null;
// false: no worker can run here, texts are parsed on the page one per task.
let worker: Worker | null | false = null;
let nextId = 1;

function startWorker(): Worker | false {
  if (worker !== null) return worker;
  try {
    if (typeof Worker === 'undefined') return (worker = false);
    const w = new Worker(new URL('./markdown.worker.ts', import.meta.url), { type: 'module' });
    w.onmessage = (e: MessageEvent<{ id: number; tree?: Root; error?: string }>) => {
      if (!current || e.data.id !== current.id) return;
      finish(e.data.tree ?? null);
    };
    w.onerror = (e) => {
      e.preventDefault();
      console.warn('[vorne] Markdown worker failed', e.message);
      w.terminate();
      worker = false;
      const job = current;
      current = null;
      if (currentTimer) clearTimeout(currentTimer);
      if (job) queue.unshift(job);
      pump();
    };
    return (worker = w);
  } catch (e) {
    console.warn('[vorne] Markdown worker not started', e);
    return (worker = false);
  }
}

function finish(tree: Root | null): void {
  if (currentTimer) clearTimeout(currentTimer);
  currentTimer = null;
  const job = current;
  current = null;
  if (job) {
    remember(job.key, tree);
    job.done();
  }
  pump();
}

function pump(): void {
  while (!current && queue.length) {
    const job = queue.shift()!;
    if (cache.has(job.key)) {
      job.done();
      continue;
    }
    current = job;
    const w = startWorker();
    if (!w) {
      setTimeout(() => {
        let tree: Root | null = null;
        try {
          tree = parseMarkdown(job.text, job.flavour);
        } catch (e) {
          console.warn('[vorne] Markdown not parsed', e);
        }
        if (current === job) finish(tree);
      }, 0);
      return;
    }
    w.postMessage({ id: job.id, text: job.text, flavour: job.flavour });
    currentTimer = setTimeout(() => {
      if (current !== job) return;
      console.warn(`[vorne] Markdown of ${job.text.length} characters not parsed within ${TOO_SLOW_MS / 1000} s: drawn as text`);
      w.terminate();
      worker = null;
      finish(null);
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
