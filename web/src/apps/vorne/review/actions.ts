// Keeping and reverting agent edits, by file, all at once or hunk by hunk, and the `staged_edit`
// action through which the agents' file tools hand their edits to the review.
import { nativeCommands } from '../../../lib/commands.generated';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { useWindows } from '../../../shell/windows';
import { baseName } from '../model/descriptors';
import { applyHunks } from '../model/lineDiff';
import { payloadObject, resolveAgentPath, textField } from '../model/paths';
import { useFsVersion, useProjectStore, useWorkspace } from '../stores';
import { closeReviewTabs, dropBufferUnlessDirty, showOnDisk } from './buffers';
import * as L from '../model/layout';
import { hunksOf, usePendingEdits, type PendingEdit } from './pending';

export const REVERT_FAILED = "Couldn't revert that change";
export const NO_EARLIER_VERSION = 'The agent did not say what the file held before, so there is nothing to go back to. The file was left as it is.';

const MAX_PATH = 32_768;
const MAX_TEXT = 5_000_000;

const edit = (path: string): PendingEdit | undefined => usePendingEdits.getState().edits[path];
const bump = () => useFsVersion.getState().bump();
const revertFailed = (path: string, body: string) =>
  toast.error(REVERT_FAILED, { body: `${baseName(path)}: ${body}`, dedupeKey: `revert:${path}` });

export interface StagedEditPayload {
  path: string;
  original: string | null;
  updated: string;
  isNew: boolean;
}

/** The payload checked; an absent `original` of an existing file stays unknown (null). */
export function parseStagedEdit(payload: unknown, root: string | null): StagedEditPayload {
  const o = payloadObject(payload);
  const path = textField(o, 'path', MAX_PATH).trim();
  if (!path) throw new Error(`path must be a non-empty string of at most ${MAX_PATH} characters`);
  const updated = textField(o, 'updated', MAX_TEXT, true);
  const original = o.original === undefined ? undefined : textField(o, 'original', MAX_TEXT, true);
  if (o.is_new !== undefined && typeof o.is_new !== 'boolean') throw new Error('is_new must be a boolean');
  const isNew = o.is_new === true;
  return { path: resolveAgentPath(path, root), original: original ?? (isNew ? '' : null), updated, isNew };
}

export async function stagedEditAction(payload: unknown, check: () => void = () => {}): Promise<unknown> {
  const e = parseStagedEdit(payload, useProjectStore.getState().active?.root_path ?? null);
  check();
  usePendingEdits.getState().stage(e);
  try {
    const { captureForStagedEdit } = await import('../checkpoints/checkpoints');
    await captureForStagedEdit(e);
  } catch (err) {
    console.error('[vorne] checkpoint capture failed', errorText(err));
  }
  showOnDisk(e.path, e.updated);
  bump();
  try {
    useWindows.getState().openApp('vorne');
  } catch (err) {
    console.error('[vorne] editor window not opened', errorText(err));
  }
  openReviewTab(e.path);
  return null;
}

/**
 * Code is read in the editor group, whichever panel has the focus. A user typing in a file of the
 * editor keeps it: the review joins the group as a tab behind it, counted in the status bar.
 */
function openReviewTab(path: string): void {
  const w = useWindows.getState();
  const inEditor = w.windows.some((x) => x.id === w.focusedWindowId && x.app === 'vorne' && !x.minimized);
  const before = useWorkspace.getState();
  const focused = L.panelsIn(before.root).find((p) => p.id === before.focusedPanelId);
  const typing = inEditor && focused?.tabs.find((t) => t.id === focused.activeTabId)?.descriptor.kind === 'file';
  const active = new Map(L.panelsIn(before.root).map((p) => [p.id, p.activeTabId]));
  before.openTab({ kind: 'diff-review', path }, { preferRole: 'editor' });
  if (!typing || !focused) return;
  const after = useWorkspace.getState();
  for (const p of L.panelsIn(after.root)) {
    const was = active.get(p.id);
    if (was && p.activeTabId !== was && p.tabs.some((t) => t.id === was)) after.setActiveTab(p.id, was);
  }
  if (useWorkspace.getState().focusedPanelId !== focused.id) useWorkspace.getState().focusPanel(focused.id);
}

export function acceptFile(path: string): void {
  const e = edit(path);
  if (!e) return;
  showOnDisk(path, e.updated);
  usePendingEdits.getState().remove(path);
  closeReviewTabs(path);
}

/** Puts the earlier version back (or deletes a new file); a failure keeps the review open. */
export async function rejectFile(path: string): Promise<boolean> {
  const e = edit(path);
  if (!e) return false;
  if (e.isNew) {
    try {
      await nativeCommands.deletePath(path);
    } catch (err) {
      revertFailed(path, errorText(err));
      return false;
    }
    dropBufferUnlessDirty(path);
  } else if (e.original === null) {
    revertFailed(path, NO_EARLIER_VERSION);
    return false;
  } else {
    try {
      await nativeCommands.saveFileAtomic(path, e.original);
    } catch (err) {
      revertFailed(path, errorText(err));
      return false;
    }
    showOnDisk(path, e.original);
  }
  usePendingEdits.getState().remove(path);
  closeReviewTabs(path);
  bump();
  return true;
}

export function acceptAll(): void {
  for (const p of [...usePendingEdits.getState().order]) acceptFile(p);
}

export async function rejectAll(): Promise<void> {
  for (const p of [...usePendingEdits.getState().order]) await rejectFile(p);
}

export function acceptHunk(path: string, index: number): void {
  const e = edit(path);
  if (!e || e.isNew) return;
  const hunks = hunksOf(e);
  if (hunks.length <= 1 || e.original === null) return acceptFile(path);
  if (index < 0 || index >= hunks.length) return;
  usePendingEdits.getState().patch(path, { original: applyHunks(e.original, hunks, (_, i) => i === index) });
}

export async function rejectHunk(path: string, index: number): Promise<void> {
  const e = edit(path);
  if (!e || e.isNew) return;
  const hunks = hunksOf(e);
  if (hunks.length <= 1 || e.original === null) {
    await rejectFile(path);
    return;
  }
  if (index < 0 || index >= hunks.length) return;
  const text = applyHunks(e.original, hunks, (_, i) => i !== index);
  try {
    await nativeCommands.saveFileAtomic(path, text);
  } catch (err) {
    revertFailed(path, errorText(err));
    return;
  }
  showOnDisk(path, text);
  usePendingEdits.getState().patch(path, { updated: text });
  bump();
}
