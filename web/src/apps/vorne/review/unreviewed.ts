// A review tab brought back after a quit: pending edits live only in memory, so the agent's version
// is on disk and was never kept or reverted. The earlier version is the checkpoint's, taken when the
// agent's edit was staged; Keep leaves the file as it is, Revert puts the earlier version back.
import { nativeCommands } from '../../../lib/commands.generated';
import { select } from '../../../lib/db';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { baseName } from '../model/descriptors';
import { useFsVersion, useWorkspace } from '../stores';
import { closeReviewTabs, dropBufferUnlessDirty, showOnDisk } from './buffers';
import { REVERT_FAILED } from './actions';

export const NOT_REVIEWED = "Not reviewed before Vorne quit: the agent's version is on disk";

export interface EarlierVersion {
  content: string;
  existed: boolean;
  at: number;
}

/** The file as it was before the latest agent edits that a checkpoint captured; null when none did. */
export async function earlierVersion(path: string): Promise<EarlierVersion | null> {
  const rows = await select<{ content: string | null; existed: number; created_at: number }>(
    'SELECT f.content AS content, f.existed AS existed, c.created_at AS created_at FROM checkpoint_files f ' +
      "JOIN checkpoints c ON c.id = f.checkpoint_id WHERE f.path = $1 AND c.label LIKE 'agent edits%' " +
      'ORDER BY c.created_at DESC LIMIT 1',
    [path],
  );
  const r = rows[0];
  return r ? { content: r.content ?? '', existed: Number(r.existed) === 1, at: Number(r.created_at) || 0 } : null;
}

export function keepUnreviewed(path: string): void {
  closeReviewTabs(path);
  useWorkspace.getState().openTab({ kind: 'file', path }, { preferRole: 'editor' });
}

/** Puts the earlier version back (a file the agent made is deleted); a failure keeps the tab. */
export async function revertUnreviewed(path: string, earlier: EarlierVersion): Promise<boolean> {
  try {
    if (earlier.existed) await nativeCommands.saveFileAtomic(path, earlier.content);
    else await nativeCommands.deletePath(path);
  } catch (err) {
    toast.error(REVERT_FAILED, { body: `${baseName(path)}: ${errorText(err)}`, dedupeKey: `revert:${path}` });
    return false;
  }
  if (earlier.existed) showOnDisk(path, earlier.content);
  else dropBufferUnlessDirty(path);
  closeReviewTabs(path);
  useFsVersion.getState().bump();
  return true;
}
