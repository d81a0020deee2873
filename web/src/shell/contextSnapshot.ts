// What the user is looking at, handed to the native side for its tools; written 300 ms after the
// last change, and only when something besides the time differs from what was sent last.
import { invoke } from '../lib/transport';
import { useWindows } from './windows';

export interface ContextSnapshot {
  updated_at: number;
  focused_app: string | null;
  visible_apps: string[];
  active_project: { id: string; name: string; root_path: string } | null;
  active_archives_view: string | null;
  open_note: { id: string; title: string; kind: string } | null;
  active_tab: { kind: string; label: string; path?: string; note_id?: string } | null;
  open_file_paths: string[];
}

// The editor's and the notes app's parts join once those apps keep their state in stores.
export function buildSnapshot(now = Date.now()): ContextSnapshot {
  const { windows, focusedWindowId } = useWindows.getState();
  const focused = windows.find((w) => w.id === focusedWindowId);
  return {
    updated_at: now,
    focused_app: focused?.app ?? null,
    visible_apps: windows.filter((w) => !w.minimized).map((w) => w.app),
    active_project: null,
    active_archives_view: null,
    open_note: null,
    active_tab: null,
    open_file_paths: [],
  };
}

type Write = (json: string) => Promise<unknown>;
const nativeWrite: Write = (json) => invoke('context_snapshot_write', { json });

export function installContextSnapshot(write: Write = nativeWrite, delayMs = 300): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let lastSent: string | null = null;
  const send = () => {
    const snap = buildSnapshot();
    const { updated_at: _, ...rest } = snap;
    const key = JSON.stringify(rest);
    if (key === lastSent) return;
    write(JSON.stringify(snap)).then(
      () => (lastSent = key),
      () => {}, // not there yet or failed: the next change tries again
    );
  };
  const schedule = () => {
    clearTimeout(timer);
    timer = setTimeout(send, delayMs);
  };
  const off = useWindows.subscribe((s, prev) => {
    if (s.windows !== prev.windows || s.focusedWindowId !== prev.focusedWindowId) schedule();
  });
  schedule();
  return () => {
    clearTimeout(timer);
    off();
  };
}
