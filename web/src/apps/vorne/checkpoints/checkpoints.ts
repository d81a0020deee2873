// Checkpoints: every staged agent edit records the file's earlier text in the open checkpoint, so a
// whole batch can be rolled back. A checkpoint closes after 90 s without edits or when a Vornix turn
// ends; 20 are kept per project. Restoring snapshots the current state first.
import { create } from 'zustand';
import { ulid } from '../../../lib/ulid';
import { nativeCommands } from '../../../lib/commands.generated';
import {
  addCheckpointFile, getCheckpointFiles, insertCheckpoint, listCheckpoints, pruneCheckpoints, setCheckpointLabel,
} from '../../../lib/db/code';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { useFsVersion, useProjectStore } from '../stores';
import { useGitStatus } from '../git/status';
import { filesLabel, usePendingEdits } from '../review/pending';
import { dropBufferUnlessDirty, showOnDisk } from '../review/buffers';

export const CHECKPOINT_IDLE_MS = 90_000;
export const CHECKPOINTS_KEPT = 20;

export interface CheckpointRow {
  id: string;
  project_id: string;
  label: string;
  created_at: number;
  file_count: number;
}

interface CheckpointState {
  list: CheckpointRow[];
  refresh(): Promise<void>;
}

export const useCheckpoints = create<CheckpointState>((set) => ({
  list: [],
  async refresh() {
    const pid = useProjectStore.getState().active?.id;
    if (!pid) return set({ list: [] });
    try {
      const rows = await listCheckpoints(pid, CHECKPOINTS_KEPT);
      if (useProjectStore.getState().active?.id !== pid) return;
      set({
        list: rows.map((r) => ({
          id: String(r.id), project_id: String(r.project_id), label: String(r.label ?? ''),
          created_at: Number(r.created_at) || 0, file_count: Number(r.file_count) || 0,
        })),
      });
    } catch (e) {
      console.error('[vorne] checkpoints list failed', errorText(e));
    }
  },
}));

const refreshList = () => useCheckpoints.getState().refresh();

let open: { id: string; projectId: string; paths: Set<string> } | null = null;
let idle: ReturnType<typeof setTimeout> | undefined;
// Captures run one after another, so two edits arriving together share one checkpoint.
let queue: Promise<unknown> = Promise.resolve();

function serial<T>(work: () => Promise<T>): Promise<T> {
  const run = queue.catch(() => {}).then(work);
  queue = run;
  return run;
}

export function captureForStagedEdit(e: { path: string; original: string | null; isNew: boolean }): Promise<void> {
  return serial(async () => {
    const pid = useProjectStore.getState().active?.id;
    // Without a known earlier version there is nothing a restore could bring back.
    if (!pid || (e.original === null && !e.isNew)) return;
    if (!open || open.projectId !== pid) {
      if (open) await finalizeNow();
      const id = ulid();
      await insertCheckpoint(id, pid, 'agent edits');
      open = { id, projectId: pid, paths: new Set() };
      await refreshList();
    }
    const cp = open;
    if (!cp.paths.has(e.path)) {
      cp.paths.add(e.path);
      await addCheckpointFile(cp.id, e.path, e.isNew ? '' : (e.original ?? ''), !e.isNew);
      await setCheckpointLabel(cp.id, `agent edits · ${filesLabel(cp.paths.size)}`);
      await refreshList();
    }
    clearTimeout(idle);
    idle = setTimeout(() => void finalizeCheckpoint(), CHECKPOINT_IDLE_MS);
  });
}

async function finalizeNow(): Promise<void> {
  if (!open) return;
  const pid = open.projectId;
  open = null;
  clearTimeout(idle);
  idle = undefined;
  await pruneCheckpoints(pid, CHECKPOINTS_KEPT).catch(() => {});
  await refreshList();
}

export const finalizeCheckpoint = (): Promise<void> => serial(finalizeNow);

/** For tests and deactivation: forget the open checkpoint without touching the database. */
export function forgetOpenCheckpoint(): void {
  open = null;
  clearTimeout(idle);
  idle = undefined;
}

export function restoreCheckpoint(id: string, label: string): Promise<void> {
  return serial(async () => {
    const pid = useProjectStore.getState().active?.id;
    if (!pid) return;
    try {
      await finalizeNow();
      const files = (await getCheckpointFiles(id)).map((r) => ({
        path: String(r.path), content: String(r.content ?? ''), existed: Number(r.existed) === 1,
      }));
      if (!files.length) return;

      const before = ulid();
      await insertCheckpoint(before, pid, 'before restore');
      let captured = 0;
      for (const f of files) {
        try {
          await addCheckpointFile(before, f.path, await nativeCommands.readFile(f.path), true);
          captured++;
        } catch {
          // Only a file that is really absent is recorded as absent: restoring "absent" deletes it.
          const exists = await nativeCommands.pathExists(f.path).then((v) => v === true, () => true);
          if (!exists) {
            await addCheckpointFile(before, f.path, '', false);
            captured++;
          }
        }
      }
      await setCheckpointLabel(before, `before restore · ${filesLabel(captured)}`);

      for (const f of files) {
        usePendingEdits.getState().remove(f.path);
        if (f.existed) {
          await nativeCommands.saveFileAtomic(f.path, f.content);
          showOnDisk(f.path, f.content);
        } else {
          await nativeCommands.deletePath(f.path).catch(() => {});
          dropBufferUnlessDirty(f.path);
        }
      }
      useFsVersion.getState().bump();
      useGitStatus.getState().refresh();
      await refreshList();
      toast.success('Checkpoint restored', { body: label });
    } catch (e) {
      toast.error('Restore failed', { body: errorText(e) });
      await refreshList();
    }
  });
}

/** Seconds, minutes, hours, then days. */
export function checkpointAge(then: number, now = Date.now()): string {
  const s = Math.max(0, Math.floor((now - then) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86_400)}d ago`;
}
