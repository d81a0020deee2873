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

/** What an app adds to the snapshot while it is registered, and when that may have changed. */
export interface SnapshotPart {
  build(focusedApp: string | null): Partial<ContextSnapshot>;
  subscribe(cb: () => void): () => void;
}

const parts = new Set<SnapshotPart>();
const partListeners = new Set<() => void>();

export function addSnapshotPart(part: SnapshotPart): () => void {
  parts.add(part);
  for (const cb of partListeners) cb();
  return () => {
    parts.delete(part);
    for (const cb of partListeners) cb();
  };
}

export function buildSnapshot(now = Date.now()): ContextSnapshot {
  const { windows, focusedWindowId } = useWindows.getState();
  const focused = windows.find((w) => w.id === focusedWindowId);
  const app = focused?.app ?? null;
  const extra = [...parts].reduce<Partial<ContextSnapshot>>((acc, p) => ({ ...acc, ...p.build(app) }), {});
  return {
    updated_at: now,
    focused_app: focused?.app ?? null,
    visible_apps: windows.filter((w) => !w.minimized).map((w) => w.app),
    active_project: null,
    active_archives_view: null,
    open_note: null,
    active_tab: null,
    open_file_paths: [],
    ...extra,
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
  const offParts = watchSnapshotParts(schedule);
  return () => {
    clearTimeout(timer);
    off();
    offParts();
  };
}

/** Calls `cb` whenever what the apps add to the snapshot may have changed: a part comes or goes, or
 * one reports a change. */
export function watchSnapshotParts(cb: () => void): () => void {
  const partOffs = new Map<SnapshotPart, () => void>();
  const syncParts = () => {
    for (const p of parts) if (!partOffs.has(p)) partOffs.set(p, p.subscribe(cb));
    for (const [p, offPart] of partOffs) {
      if (!parts.has(p)) {
        offPart();
        partOffs.delete(p);
      }
    }
    cb();
  };
  partListeners.add(syncParts);
  syncParts();
  return () => {
    partListeners.delete(syncParts);
    for (const offPart of partOffs.values()) offPart();
  };
}
