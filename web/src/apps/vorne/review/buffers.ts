// How a review touches the editor's buffers: a clean buffer follows the text on disk; a buffer with
// unsaved edits is never replaced, and the user is told which file kept its own text.
import { toast } from '../../../shell/toasts';
import { baseName } from '../model/descriptors';
import * as L from '../model/layout';
import { isDirtyBuffer, useBuffers, useWorkspace } from '../stores';

const keptWarning = (path: string) =>
  toast.warning(`${baseName(path)} has unsaved edits`, {
    body: 'Your unsaved text stays in the editor; the file on disk now holds the reviewed version.',
    dedupeKey: `review-dirty:${path}`,
  });

export function showOnDisk(path: string, text: string): void {
  const b = useBuffers.getState().buffers[path];
  if (isDirtyBuffer(b)) {
    keptWarning(path);
    return;
  }
  useBuffers.getState().markLoaded(path, text);
}

/** A deleted file's buffer and tabs go, unless the buffer holds unsaved edits. */
export function dropBufferUnlessDirty(path: string): void {
  if (isDirtyBuffer(useBuffers.getState().buffers[path])) {
    keptWarning(path);
    return;
  }
  useBuffers.getState().drop(path);
  useWorkspace.getState().closeTabsWhere((t) => t.descriptor.kind === 'file' && t.descriptor.path === path);
}

export function closeReviewTabs(path: string): void {
  if (L.allTabs(useWorkspace.getState().root).some((t) => t.descriptor.kind === 'diff-review' && t.descriptor.path === path)) {
    useWorkspace.getState().closeTabsWhere((t) => t.descriptor.kind === 'diff-review' && t.descriptor.path === path);
  }
}
