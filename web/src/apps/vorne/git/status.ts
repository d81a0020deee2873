// The git status of the active project, shared by the file tree, the status bar and the editor.
// Refreshes are debounced; one in flight lets at most one more follow; a reset drops late answers.
// Each answer names its status, and the next request asks only for what changed since.
import { create } from 'zustand';
import { editorBusy } from '../../../lib/busy';
import { nativeCommands } from '../../../lib/commands.generated';
import type { GitFile } from '../model/git';

export interface GitState {
  isRepo: boolean;
  branch: string;
  ahead: number;
  behind: number;
  files: Record<string, GitFile>;
  /** How many entries `files` holds, kept with it so readers need not count them. */
  count: number;
  /** Names the status held, for asking only for what changed since. */
  token: string | null;
  /** A merge, cherry-pick or revert begun and not yet concluded, with git's message for it. */
  operation: GitOperation | null;
  refresh(): void;
}

export interface GitOperation {
  kind: 'merge' | 'cherry-pick' | 'revert';
  message: string;
}

export const GIT_REFRESH_MS = 250;

const EMPTY = { isRepo: false, branch: '', ahead: 0, behind: 0, files: {} as Record<string, GitFile>, count: 0, token: null as string | null, operation: null as GitOperation | null };

export interface StatusDeps {
  root: () => string | null;
  /** `since`: the token of the status held, if any. */
  status: (root: string, since: string | null) => Promise<unknown>;
}

interface Raw {
  is_repo?: unknown;
  branch?: unknown;
  ahead?: unknown;
  behind?: unknown;
  files?: unknown;
  token?: unknown;
  unchanged?: unknown;
  base?: unknown;
  changed?: unknown;
  removed?: unknown;
  operation?: unknown;
}

const OPERATIONS = new Set(['merge', 'cherry-pick', 'revert']);

function operationOf(raw: unknown): GitOperation | null {
  const o = raw as { kind?: unknown; message?: unknown } | null | undefined;
  if (!o || typeof o.kind !== 'string' || !OPERATIONS.has(o.kind)) return null;
  return { kind: o.kind as GitOperation['kind'], message: typeof o.message === 'string' ? o.message : '' };
}

/**
 * The status as the page keeps it. Given the files shown before, an entry that did not change is
 * the same object, and a status with no change at all gives back the same map, so what is drawn
 * from it is drawn again only where something changed.
 */
export function parseStatus(raw: unknown, before: Record<string, GitFile> = {}, beforeCount = Object.keys(before).length): Held {
  const r = (raw ?? {}) as Raw;
  let files: Record<string, GitFile> = {};
  let same = true;
  let count = 0;
  if (Array.isArray(r.files)) {
    for (const f of r.files as Record<string, unknown>[]) {
      if (typeof f?.path !== 'string') continue;
      const index = String(f.index ?? ' ');
      const worktree = String(f.worktree ?? ' ');
      const was = Object.hasOwn(before, f.path) ? before[f.path] : undefined;
      if (!Object.hasOwn(files, f.path)) count++;
      if (was && was.index === index && was.worktree === worktree) files[f.path] = was;
      else {
        files[f.path] = { path: f.path, index, worktree };
        same = false;
      }
    }
  }
  if (same && count === beforeCount) files = before;
  return { ...header(r), files, count };
}

function header(r: Raw) {
  return {
    isRepo: r.is_repo === true,
    branch: typeof r.branch === 'string' ? r.branch : '',
    ahead: Number(r.ahead) || 0,
    behind: Number(r.behind) || 0,
    token: typeof r.token === 'string' ? r.token : null,
    operation: operationOf(r.operation),
  };
}

type Held = Omit<GitState, 'refresh'>;

/**
 * What an answer makes of the status held: the same status when nothing changed, the held one with
 * the changes applied for an answer of changes against it, the answer itself when whole. Null for
 * changes against another status than the one held: the whole status has to be asked for.
 */
export function applyStatus(raw: unknown, held: Held): Held | null {
  const r = (raw ?? {}) as Raw;
  if (r.unchanged === true) return r.token === held.token ? held : null;
  if (r.base === undefined) return parseStatus(raw, held.files, held.count);
  if (r.base !== held.token || held.token === null) return null;
  const changed = Array.isArray(r.changed) ? (r.changed as Record<string, unknown>[]) : [];
  const removed = Array.isArray(r.removed) ? r.removed : [];
  let files = held.files;
  let count = held.count;
  if (changed.length || removed.length) {
    files = { ...held.files };
    for (const p of removed) {
      if (typeof p === 'string' && Object.hasOwn(files, p)) {
        delete files[p];
        count--;
      }
    }
    for (const f of changed) {
      if (typeof f?.path !== 'string') continue;
      if (!Object.hasOwn(files, f.path)) count++;
      files[f.path] = { path: f.path, index: String(f.index ?? ' '), worktree: String(f.worktree ?? ' ') };
    }
  }
  return { ...header(r), files, count };
}

export function createGitStatus(deps: StatusDeps) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let inFlight = false;
  let again = false;
  let generation = 0;
  let holds = 0;
  let heldBack = false;

  const store = create<GitState>(() => ({ ...EMPTY, refresh }));

  /** Holds refreshes back until the result is called: work in steps shows its outcome once. */
  function hold(): () => void {
    holds++;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      if (--holds === 0 && heldBack) {
        heldBack = false;
        refresh();
      }
    };
  }

  function reset() {
    generation++;
    clearTimeout(timer);
    timer = undefined;
    again = false;
    store.setState({ ...EMPTY });
  }

  async function run(): Promise<void> {
    const root = deps.root();
    if (!root) return reset();
    if (holds > 0) {
      heldBack = true;
      return;
    }
    if (inFlight) {
      again = true;
      return;
    }
    inFlight = true;
    const gen = generation;
    const release = editorBusy.hold('git-status', "Wait for Vorne's Git status refresh to finish before disabling the plugin.");
    try {
      const held = store.getState();
      let next = applyStatus(await deps.status(root, held.token), held);
      // Changes against a status no longer held: the whole one instead.
      if (!next && gen === generation) next = parseStatus(await deps.status(root, null), held.files, held.count);
      if (gen === generation && next && next !== held) store.setState(next);
    } catch {
      // a status that cannot be read leaves the last one shown
    } finally {
      release();
      inFlight = false;
    }
    // A reset clears the flag, so only a request made since then runs again.
    if (again) {
      again = false;
      await run();
    }
  }

  function refresh() {
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      void run();
    }, GIT_REFRESH_MS);
  }

  return { store, reset, run, hold };
}

const git = createGitStatus({
  root: () => currentRoot(),
  status: (root, since) => nativeCommands.gitStatus(root, since),
});

let currentRoot: () => string | null = () => null;
/** Set once by the plug-in: where the active project's root comes from. */
export const setGitRoot = (f: () => string | null) => {
  currentRoot = f;
};

export const useGitStatus = git.store;
export const resetGitStatus = git.reset;
export const holdGitStatus = git.hold;

/** Wires the status to the project, the file-system version and window focus; the result undoes it. */
export function installGitStatus(
  root: () => string | null,
  subscribeProject: (cb: () => void) => () => void,
  subscribeFs: (cb: () => void) => () => void,
): () => void {
  setGitRoot(root);
  const refresh = () => useGitStatus.getState().refresh();
  const offProject = subscribeProject(() => {
    resetGitStatus();
    refresh();
  });
  const offFs = subscribeFs(refresh);
  // Tests may stand in a bare object for the window.
  const win = typeof window !== 'undefined' && typeof window.addEventListener === 'function' ? window : null;
  win?.addEventListener('focus', refresh);
  refresh();
  return () => {
    offProject();
    offFs();
    win?.removeEventListener('focus', refresh);
    resetGitStatus();
  };
}
