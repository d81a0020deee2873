import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../../lib/db/testDb';

// A disk of path -> text; paths under a read-only folder refuse writes and deletes.
const disk = new Map<string, string>();
let readOnly: string | null = null;
const unreadable = new Set<string>();
const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
vi.mock('../../../lib/transport', () => ({
  invoke: async (cmd: string, args: Record<string, any> = {}) => {
    if (cmd.startsWith('plugin:sql')) return current.t!.invoke(cmd, args);
    const denied = () => readOnly !== null && String(args.path).startsWith(readOnly);
    switch (cmd) {
      case 'read_file':
        if (unreadable.has(args.path)) throw 'stream did not contain valid UTF-8';
        if (!disk.has(args.path)) throw 'No such file or directory (os error 2)';
        return disk.get(args.path);
      case 'path_exists':
        return disk.has(args.path);
      case 'save_file_atomic':
        if (denied()) throw 'Permission denied (os error 13)';
        disk.set(args.path, args.contents);
        return null;
      case 'delete_path':
        if (denied()) throw 'Permission denied (os error 13)';
        disk.delete(args.path);
        return null;
    }
    return null;
  },
  listen: async () => () => {},
}));

const { usePendingEdits, editCounts } = await import('./pending');
const { parseStagedEdit, stagedEditAction, acceptHunk, rejectHunk, rejectFile, acceptFile, REVERT_FAILED } = await import('./actions');
const cp = await import('../checkpoints/checkpoints');
const { bufferText, useBuffers, useProjectStore, useWorkspace, useFsVersion } = await import('../stores');
const { useToasts } = await import('../../../shell/toasts');
const L = await import('../model/layout');

const ROOT = '/proj';
const A = `${ROOT}/src/a.ts`;
const toasts = () => useToasts.getState().history.map((t) => `${t.kind}:${t.title}`);
const edit = (p = A) => usePendingEdits.getState().edits[p];

/** What an agent's file tool does: write the file, then hand over the review. */
async function agentWrites(path: string, text: string, extra: Record<string, unknown> = {}) {
  const existed = disk.has(path);
  const original = disk.get(path) ?? '';
  disk.set(path, text);
  await stagedEditAction({ path, original, updated: text, is_new: !existed, ...extra });
}

beforeEach(async () => {
  current.t = openTestDb();
  disk.clear();
  readOnly = null;
  unreadable.clear();
  usePendingEdits.getState().clear();
  useBuffers.setState({ buffers: {} });
  useToasts.setState({ visible: [], queued: [], history: [] });
  cp.forgetOpenCheckpoint();
  useProjectStore.setState({ active: { id: 'P1', name: 'proj', root_path: ROOT, last_opened_at: 0 } });
  await current.t.invoke('plugin:sql|execute', {
    query: "INSERT INTO projects (id, name, root_path, last_opened_at) VALUES ('P1', 'proj', '/proj', 0)",
    values: [],
  });
});

describe('the staged_edit payload', () => {
  it.each([
    [{ path: 'src/a.ts', updated: 'x' }, { path: A, original: null, isNew: false }],
    [{ path: '/abs/b.ts', updated: 'x', original: '' }, { path: '/abs/b.ts', original: '', isNew: false }],
    [{ path: '  c.ts ', updated: '', is_new: true }, { path: `${ROOT}/c.ts`, original: '', isNew: true }],
  ])('%j is read as %j', (payload, want) => {
    expect(parseStagedEdit(payload, ROOT)).toMatchObject(want);
  });

  it.each([
    [[], 'payload must be a JSON object'],
    [{ path: '   ', updated: '' }, 'path must be a non-empty string of at most 32768 characters'],
    [{ path: 'a', updated: 3 }, 'updated must be a string of at most 5000000 characters'],
    [{ path: 'a', updated: '', original: 1 }, 'original must be a string of at most 5000000 characters'],
    [{ path: 'a', updated: '', is_new: 'yes' }, 'is_new must be a boolean'],
  ])('%j fails with %s', (payload, text) => {
    expect(() => parseStagedEdit(payload, ROOT)).toThrow(text);
  });
});

describe('a review while the user types in the editor', () => {
  it('joins the group as a tab behind the file the user is in', async () => {
    const { useWindows } = await import('../../../shell/windows');
    useWindows.setState({
      windows: [{ id: 'w1', app: 'vorne', x: 0, y: 0, w: 800, h: 600, z: 11, minimized: false, maximized: false, fullscreen: false }],
      focusedWindowId: 'w1',
    });
    const mine = `${ROOT}/src/mine.ts`;
    disk.set(mine, 'typing here');
    const tab = useWorkspace.getState().openTab({ kind: 'file', path: mine });
    disk.set(A, 'a0');
    await agentWrites(A, 'a1');
    const ws = useWorkspace.getState();
    const panel = L.panelsIn(ws.root).find((p) => p.tabs.some((t) => t.id === tab))!;
    expect(panel.activeTabId).toBe(tab);
    expect(ws.focusedPanelId).toBe(panel.id);
    expect(L.allTabs(ws.root).some((t) => t.descriptor.kind === 'diff-review' && t.descriptor.path === A)).toBe(true);
    expect(usePendingEdits.getState().order).toEqual([A]);
    // In no window of the editor, the review comes up in front of the editor's tabs.
    useWindows.setState({ windows: [], focusedWindowId: null });
    const B = `${ROOT}/src/b.ts`;
    await agentWrites(B, 'b1');
    const shown = useWorkspace.getState();
    const group = L.panelsIn(shown.root).find((p) => p.tabs.some((t) => t.descriptor.kind === 'diff-review' && t.descriptor.path === B))!;
    expect(group.tabs.find((t) => t.id === group.activeTabId)?.descriptor).toEqual({ kind: 'diff-review', path: B });
  });
});

describe('a new file\'s review', () => {
  it('is one insertion of its lines, with no empty first line removed', async () => {
    const { hunksOf, shownTexts } = await import('./pending');
    const made = (updated: string) => ({ path: A, original: '', updated, isNew: true, ts: 0 });
    expect(hunksOf(made('one\ntwo'))).toEqual([{ origStart: 0, origLines: [], newStart: 0, newLines: ['one', 'two'] }]);
    expect(editCounts(made('one\ntwo\n'))).toEqual({ added: 2, removed: 0 });
    expect(hunksOf(made(''))).toEqual([]);
    expect(shownTexts(made('one\ntwo'))).toEqual({ original: '', updated: 'one\ntwo\n' });
    expect(shownTexts({ isNew: false, original: 'a', updated: 'b' })).toEqual({ original: 'a', updated: 'b' });
  });
});

describe('a review tab brought back after a quit', () => {
  it('keeps the agent\'s version or reverts to the checkpoint\'s, a made file by deleting it', async () => {
    const { earlierVersion, revertUnreviewed } = await import('./unreviewed');
    const { stagedThisSession } = await import('./pending');
    const B = `${ROOT}/src/new.ts`;
    disk.set(A, 'mine');
    await agentWrites(A, 'agent');
    await agentWrites(B, 'made');
    // The quit: the pending edits are gone, the agent's versions on disk.
    usePendingEdits.getState().clear();
    expect(stagedThisSession(A)).toBe(true);
    expect(stagedThisSession(`${ROOT}/never.ts`)).toBe(false);
    const a = await earlierVersion(A);
    expect(a).toMatchObject({ content: 'mine', existed: true });
    const b = await earlierVersion(B);
    expect(b).toMatchObject({ existed: false });
    expect(await earlierVersion(`${ROOT}/never.ts`)).toBeNull();
    expect(await revertUnreviewed(A, a!)).toBe(true);
    expect(disk.get(A)).toBe('mine');
    expect(bufferText(A)).toBe('mine');
    expect(await revertUnreviewed(B, b!)).toBe(true);
    expect(disk.has(B)).toBe(false);
    // A write that fails leaves the tab and says so.
    disk.set(A, 'agent');
    readOnly = ROOT;
    expect(await revertUnreviewed(A, a!)).toBe(false);
    expect(disk.get(A)).toBe('agent');
    expect(toasts()).toContain(`error:${REVERT_FAILED}`);
  });
});

describe('reviewing agent edits', () => {
  const base = ['one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine'].join('\n');
  const threeHunks = base.replace('one', 'ONE').replace('five', 'FIVE').replace('nine', 'NINE');

  it('two edits of one file make one review whose original is the text before the first', async () => {
    disk.set(A, 'first');
    await agentWrites(A, 'second');
    await agentWrites(A, 'third');
    expect(usePendingEdits.getState().order).toEqual([A]);
    expect(edit()).toMatchObject({ original: 'first', updated: 'third', isNew: false });
    // The editor shows the agent's text as clean, and a review tab is open.
    expect(useBuffers.getState().buffers[A]).toMatchObject({ original: 'third', loaded: true, dirty: false });
    expect(bufferText(A)).toBe('third');
    expect(L.allTabs(useWorkspace.getState().root).some((t) => t.descriptor.kind === 'diff-review')).toBe(true);
  });

  it('keeping hunk 1 then reverting hunk 2 leaves the file with hunks 1 and 3', async () => {
    disk.set(A, base);
    await agentWrites(A, threeHunks);
    acceptHunk(A, 0);
    expect(editCounts(edit())).toEqual({ added: 2, removed: 2 });
    await rejectHunk(A, 0);
    expect(disk.get(A)).toBe(base.replace('one', 'ONE').replace('nine', 'NINE'));
    expect(bufferText(A)).toBe(disk.get(A));
    // One hunk is left; reverting it reverts the file and ends the review.
    await rejectHunk(A, 0);
    expect(disk.get(A)).toBe(base.replace('one', 'ONE'));
    expect(edit()).toBeUndefined();
  });

  it('counts a changed line on both sides, as the review bar does', async () => {
    disk.set(A, 'a\nb\nc');
    await agentWrites(A, 'a\nB\nc');
    expect(editCounts(edit())).toEqual({ added: 1, removed: 1 });
  });

  it('rejecting a new file deletes it, closes its tabs and drops its buffer', async () => {
    const N = `${ROOT}/new.ts`;
    useWorkspace.getState().openTab({ kind: 'file', path: N });
    await agentWrites(N, 'fresh');
    expect(await rejectFile(N)).toBe(true);
    expect(disk.has(N)).toBe(false);
    expect(L.allTabs(useWorkspace.getState().root).some((t) => 'path' in t.descriptor && t.descriptor.path === N)).toBe(false);
    expect(useBuffers.getState().buffers[N]).toBeUndefined();
  });

  it('an edit without a known earlier version is never reverted to an empty file, and takes no checkpoint entry', async () => {
    disk.set(A, 'agent text');
    await stagedEditAction({ path: A, updated: 'agent text' });
    expect(await rejectFile(A)).toBe(false);
    await rejectHunk(A, 0);
    expect(disk.get(A)).toBe('agent text');
    expect(edit()).toBeDefined();
    expect(toasts()).toContain(`error:${REVERT_FAILED}`);
    expect(await current.t!.invoke('plugin:sql|select', { query: 'SELECT * FROM checkpoint_files', values: [] })).toEqual([]);
    // An explicit empty original still means the file was empty.
    await stagedEditAction({ path: `${ROOT}/e.ts`, updated: 'x', original: '' });
    disk.set(`${ROOT}/e.ts`, 'x');
    expect(await rejectFile(`${ROOT}/e.ts`)).toBe(true);
    expect(disk.get(`${ROOT}/e.ts`)).toBe('');
  });

  it('a failed write or delete keeps the review and says so', async () => {
    disk.set(A, base);
    await agentWrites(A, threeHunks);
    await agentWrites(`${ROOT}/src/n.ts`, 'new');
    readOnly = `${ROOT}/src`;
    expect(await rejectFile(A)).toBe(false);
    expect(await rejectFile(`${ROOT}/src/n.ts`)).toBe(false);
    await rejectHunk(A, 1);
    expect(disk.get(A)).toBe(threeHunks);
    expect(usePendingEdits.getState().order).toEqual([A, `${ROOT}/src/n.ts`]);
    expect(toasts().filter((t) => t === `error:${REVERT_FAILED}`).length).toBeGreaterThan(0);
  });

  it('never replaces the text of a buffer with unsaved edits', async () => {
    disk.set(A, 'disk');
    useBuffers.getState().markLoaded(A, 'disk');
    useBuffers.getState().update(A, 'mine');
    await agentWrites(A, 'agent');
    await rejectFile(A);
    expect(disk.get(A)).toBe('disk');
    expect(useBuffers.getState().buffers[A]).toMatchObject({ loaded: true, dirty: true });
    expect(bufferText(A)).toBe('mine');
    expect(toasts()).toContain('warning:a.ts has unsaved edits');
  });

  it('accepting keeps the agent text and closes the review; until then the editor cannot be disabled', async () => {
    const { editorRefusal } = await import('../plugin');
    disk.set(A, 'x');
    await agentWrites(A, 'y');
    expect(editorRefusal()).toBe('Accept or reject every pending Vorne file change before disabling the plugin.');
    const v = useFsVersion.getState().version;
    acceptFile(A);
    expect(disk.get(A)).toBe('y');
    expect(edit()).toBeUndefined();
    expect(L.allTabs(useWorkspace.getState().root).some((t) => t.descriptor.kind === 'diff-review' && t.descriptor.path === A)).toBe(false);
    expect(useFsVersion.getState().version).toBe(v);
    expect(editorRefusal()).not.toBe('Accept or reject every pending Vorne file change before disabling the plugin.');
  });
});

describe('checkpoints', () => {
  const rows = (q: string) => current.t!.invoke('plugin:sql|select', { query: q, values: [] }) as Promise<any[]>;

  it('edits share the open checkpoint; restoring brings the originals back, restoring "before restore" the agent versions', async () => {
    disk.set(A, 'a0');
    await agentWrites(A, 'a1');
    await agentWrites(`${ROOT}/b.ts`, 'b1');
    await agentWrites(A, 'a2');
    const list = await rows('SELECT id, label FROM checkpoints');
    expect(list.map((r) => r.label)).toEqual(['agent edits · 2 files']);
    await cp.finalizeCheckpoint();

    await cp.restoreCheckpoint(list[0].id, list[0].label);
    expect(disk.get(A)).toBe('a0');
    expect(disk.has(`${ROOT}/b.ts`)).toBe(false);
    expect(usePendingEdits.getState().order).toEqual([]);
    expect(toasts()).toContain('success:Checkpoint restored');

    const before = (await rows("SELECT id, label FROM checkpoints WHERE label LIKE 'before restore%'"))[0];
    expect(before.label).toBe('before restore · 2 files');
    await cp.restoreCheckpoint(before.id, before.label);
    expect(disk.get(A)).toBe('a2');
    expect(disk.get(`${ROOT}/b.ts`)).toBe('b1');
  });

  it('closes after 90 s without edits and keeps the newest 20', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    try {
      for (let i = 0; i < 21; i++) {
        await agentWrites(`${ROOT}/f${i}.ts`, `v${i}`);
        vi.setSystemTime(Date.now() + 1000);
        await vi.advanceTimersByTimeAsync(cp.CHECKPOINT_IDLE_MS);
      }
    } finally {
      vi.useRealTimers();
    }
    const list = await rows('SELECT label FROM checkpoints ORDER BY created_at');
    expect(list).toHaveLength(20);
    expect(await rows("SELECT * FROM checkpoint_files WHERE path = '/proj/f0.ts'")).toEqual([]);
    expect(cp.useCheckpoints.getState().list).toHaveLength(20);
  });

  it('a file that exists but cannot be read is not recorded as absent', async () => {
    disk.set(A, 'a0');
    await agentWrites(A, 'a1');
    await cp.finalizeCheckpoint();
    const c = (await rows('SELECT id, label FROM checkpoints'))[0];
    unreadable.add(A);
    await cp.restoreCheckpoint(c.id, c.label);
    const before = await rows("SELECT f.path FROM checkpoint_files f JOIN checkpoints c ON c.id = f.checkpoint_id WHERE c.label LIKE 'before restore%'");
    expect(before).toEqual([]);
  });

  it.each([
    [5_000, '5s ago'],
    [125_000, '2m ago'],
    [7_300_000, '2h ago'],
    [200_000_000, '2d ago'],
  ])('an age of %i ms reads %s', (ms, text) => {
    expect(cp.checkpointAge(0, ms)).toBe(text);
  });
});
