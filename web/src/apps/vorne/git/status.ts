// The git status of the active project, shared by the file tree, the status bar and the editor.
// Refreshes are debounced; one in flight lets at most one more follow; a reset drops late answers.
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
  refresh(): void;
}

export const GIT_REFRESH_MS = 250;

const EMPTY = { isRepo: false, branch: '', ahead: 0, behind: 0, files: {} as Record<string, GitFile>, count: 0 };

export interface StatusDeps {
  root: () => string | null;
  status: (root: string) => Promise<unknown>;
}

interface Raw {
  is_repo?: unknown;
  branch?: unknown;
  ahead?: unknown;
  behind?: unknown;
  files?: unknown;
}

/**
 * The status as the page keeps it. Given the files shown before, an entry that did not change is
 * the same object, and a status with no change at all gives back the same map, so what is drawn
 * from it is drawn again only where something changed.
 */
export function parseStatus(raw: unknown, before: Record<string, GitFile> = {}, beforeCount = Object.keys(before).length): Omit<GitState, 'refresh'> {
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
  return {
    isRepo: r.is_repo === true,
    branch: typeof r.branch === 'string' ? r.branch : '',
    ahead: Number(r.ahead) || 0,
    behind: Number(r.behind) || 0,
    files,
    count,
  };
}

export function createGitStatus(deps: StatusDeps) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let inFlight = false;
  let again = false;
  let generation = 0;

  const store = create<GitState>(() => ({ ...EMPTY, refresh }));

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
    if (inFlight) {
      again = true;
      return;
    }
    inFlight = true;
    const gen = generation;
    const release = editorBusy.hold('git-status', "Wait for Vorne's Git status refresh to finish before disabling the plugin.");
    try {
      const raw = await deps.status(root);
      if (gen === generation) store.setState(parseStatus(raw, store.getState().files, store.getState().count));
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

  return { store, reset, run };
}

const git = createGitStatus({
  root: () => currentRoot(),
  status: (root) => nativeCommands.gitStatus(root),
});

let currentRoot: () => string | null = () => null;
/** Set once by the plug-in: where the active project's root comes from. */
export const setGitRoot = (f: () => string | null) => {
  currentRoot = f;
};

export const useGitStatus = git.store;
export const resetGitStatus = git.reset;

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
