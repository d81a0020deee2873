// What the Source control section and the branch menu do: each git call is a busy operation of the
// editor, reports its failure with git's own text and refreshes the status afterwards.
import { create } from 'zustand';
import { editorBusy } from '../../../lib/busy';
import { nativeCommands } from '../../../lib/commands.generated';
import { confirmDialog } from '../../../shell/dialogs';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { baseName } from '../model/descriptors';
import { useBuffers, useFsVersion, useProjectStore } from '../stores';
import { holdGitStatus, useGitStatus, type GitOperation } from './status';

const root = () => useProjectStore.getState().active?.root_path ?? null;
const refresh = () => useGitStatus.getState().refresh();
const firstLine = (s: string) => s.split('\n').find((l) => l.trim() !== '')?.trim() ?? '';

export const GIT_BUSY = {
  'git-stage-all': "Wait for Vorne's Git staging operation to finish before disabling the plugin.",
  'git-message': 'Wait for Vorne to finish generating the Git message before disabling the plugin.',
  'git-commit': "Wait for Vorne's Git commit to finish before disabling the plugin.",
  'git-push': "Wait for Vorne's Git push to finish before disabling the plugin.",
  'git-abort': "Wait for Vorne's Git abort to finish before disabling the plugin.",
} as const;

const gitBusy = <T>(key: keyof typeof GIT_BUSY, work: () => Promise<T>) => editorBusy.run(key, GIT_BUSY[key], work);

/** Paths per call of Stage all: what is staged so far shows between calls. */
export const STAGE_BATCH = 2000;

/** How far Stage all has come, while it runs. */
export const useStageAll = create<{ done: number; total: number } | { done: null; total: null }>(() => ({ done: null, total: null }));

export async function stageAll(paths: string[]): Promise<void> {
  const r = root();
  if (!r || !paths.length) return;
  // The lists are drawn again once, when everything is staged, not after every step.
  const release = holdGitStatus();
  try {
    await gitBusy('git-stage-all', async () => {
      for (let at = 0; at < paths.length; at += STAGE_BATCH) {
        useStageAll.setState({ done: at, total: paths.length });
        await nativeCommands.gitStage(r, paths.slice(at, at + STAGE_BATCH));
      }
    });
  } catch (e) {
    toast.error('Stage all failed', { body: errorText(e) });
  } finally {
    useStageAll.setState({ done: null, total: null });
    release();
  }
  refresh();
}

export type RowAction = 'Stage' | 'Unstage' | 'Discard changes';

/** A row's action on one file; "Discard changes" asks first and reloads the file's open buffer. */
export async function rowAction(action: RowAction, path: string): Promise<void> {
  const r = root();
  if (!r) return;
  if (action === 'Discard changes') {
    const ok = await confirmDialog({
      title: `Discard changes in ${baseName(path)}?`,
      body: 'Restores the file to its last committed state. This cannot be undone.',
      confirmLabel: 'Discard',
      danger: true,
    });
    if (!ok) return;
  }
  const low = action.toLowerCase();
  try {
    await editorBusy.run(`git-${low}`, `Wait for Vorne Git ${low} to finish before disabling the plugin.`, () => {
      if (action === 'Stage') return nativeCommands.gitStage(r, [path]);
      if (action === 'Unstage') return nativeCommands.gitUnstage(r, [path]);
      return nativeCommands.gitDiscard(r, [path]);
    });
    if (action === 'Discard changes') {
      // The open tab shows the restored text even if it held unsaved edits of the discarded ones.
      const abs = `${r}/${path}`;
      const text = await nativeCommands.readFile(abs).catch(() => null);
      if (text !== null && useBuffers.getState().buffers[abs]) useBuffers.getState().markLoaded(abs, text);
      useFsVersion.getState().bump();
    }
  } catch (e) {
    toast.error(`${action} failed`, { body: errorText(e) });
  }
  refresh();
}

export async function commit(message: string): Promise<boolean> {
  const r = root();
  const msg = message.trim();
  if (!r || !msg) return false;
  try {
    await gitBusy('git-commit', () => nativeCommands.gitCommit(r, msg));
    toast.success('Committed', { body: firstLine(msg) });
    return true;
  } catch (e) {
    toast.error('Commit failed', { body: errorText(e) });
    return false;
  } finally {
    refresh();
  }
}

/** Abandons the merge, cherry-pick or revert in progress, after asking. */
export async function abortOperation(kind: GitOperation['kind']): Promise<boolean> {
  const r = root();
  if (!r) return false;
  const ok = await confirmDialog({
    title: `Abort the ${kind}?`,
    body: `Returns the files to where they were before the ${kind} began. Changes made to them since are lost.`,
    confirmLabel: `Abort ${kind}`,
    danger: true,
  });
  if (!ok) return false;
  try {
    await gitBusy('git-abort', () => nativeCommands.gitAbort(r));
    toast.success(`${operationTitle(kind)} aborted`);
    useFsVersion.getState().bump();
    return true;
  } catch (e) {
    toast.error(`Abort ${kind} failed`, { body: errorText(e) });
    return false;
  } finally {
    refresh();
  }
}

export const operationTitle = (kind: GitOperation['kind']) =>
  kind === 'merge' ? 'Merge' : kind === 'cherry-pick' ? 'Cherry-pick' : 'Revert';

export async function push(): Promise<void> {
  const r = root();
  if (!r) return;
  try {
    const out = await gitBusy('git-push', () => nativeCommands.gitPush(r));
    const line = firstLine(String(out ?? ''));
    toast.success('Pushed', line ? { body: line } : {});
  } catch (e) {
    toast.error('Push failed', { body: errorText(e) });
  }
  refresh();
}

export async function listBranches(): Promise<{ current: string; branches: string[] } | null> {
  const r = root();
  if (!r) return null;
  try {
    const b = (await nativeCommands.gitBranches(r)) as { current?: unknown; branches?: unknown };
    return {
      current: typeof b?.current === 'string' ? b.current : '',
      branches: Array.isArray(b?.branches) ? b.branches.filter((x): x is string => typeof x === 'string') : [],
    };
  } catch (e) {
    toast.error("Couldn't list branches", { body: errorText(e) });
    return null;
  }
}

export async function checkout(branch: string): Promise<void> {
  const r = root();
  if (!r) return;
  try {
    await nativeCommands.gitCheckout(r, branch);
    toast.success(`Switched to ${branch}`);
    useFsVersion.getState().bump();
  } catch (e) {
    toast.error('Checkout failed', { body: errorText(e) });
  }
  refresh();
}
