// Keeps the desktop's window layout across restarts: written 400 ms after the last change, read
// back once at start-up. An unreadable stored layout is left alone until a new one replaces it.
import { getAppState, setAppState } from '../lib/db';
import { defaultSteps } from './startup';
import { useWindows } from './windows';
import { appRegistry } from './appRegistry';
import { addQuitFlush } from './quit';

export const WINDOWS_KEY = 'shell.windows';
export const FOCUSED_KEY = 'shell.focusedWindowId';
const DEBOUNCE_MS = 400;

export interface LayoutStore {
  read(key: string): Promise<unknown>;
  write(key: string, value: unknown): Promise<void>;
}

const appState: LayoutStore = { read: (k) => getAppState(k), write: setAppState };

export async function restoreLayout(store: LayoutStore = appState): Promise<boolean> {
  const [list, focused] = await Promise.all([store.read(WINDOWS_KEY), store.read(FOCUSED_KEY)]);
  return useWindows.getState().restoreWindows(list, focused);
}

let flushPending: (() => Promise<void>) | null = null;

/** Writes a layout change that is still waiting for its delay (used before quitting). */
export function flushLayout(): Promise<void> {
  return flushPending ? flushPending() : Promise.resolve();
}

/** Starts writing the layout on every change; returns the stop function. */
export function persistLayout(store: LayoutStore = appState, delayMs = DEBOUNCE_MS): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const write = async () => {
    timer = undefined;
    const { windows, focusedWindowId } = useWindows.getState();
    await Promise.all([store.write(WINDOWS_KEY, windows), store.write(FOCUSED_KEY, focusedWindowId)]);
  };
  const flush = () => {
    if (timer === undefined) return Promise.resolve();
    clearTimeout(timer);
    return write();
  };
  flushPending = flush;
  const off = useWindows.subscribe((s, prev) => {
    if (s.windows === prev.windows && s.focusedWindowId === prev.focusedWindowId) return;
    clearTimeout(timer);
    timer = setTimeout(() => void write().catch((e) => console.error('[vorne] window layout not saved', e)), delayMs);
  });
  const offApps = appRegistry.subscribe(() => useWindows.getState().pruneWindows());
  return () => {
    clearTimeout(timer);
    timer = undefined;
    if (flushPending === flush) flushPending = null;
    off();
    offApps();
  };
}

let installed = false;
/** Plugs the layout into the start-up sequence and starts saving once it has been read. */
export function installLayoutPersistence(): void {
  if (installed) return;
  installed = true;
  addQuitFlush(flushLayout);
  defaultSteps.restoreWindows = async () => {
    try {
      await restoreLayout();
    } finally {
      persistLayout();
    }
  };
}
