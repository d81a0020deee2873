import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import {
  draftWriter, installDraftRecovery, buildSnapshot, useRecovery, WRITE_ERROR, START_ERROR, RECOVERY_QUIT_RISK, tooLargeError,
  type RecoveryDeps, type RecoverySource,
} from './drafts';
import { useToasts } from './toasts';
import { collectRisks } from './quit';

function writerWith(fail: (revision: number) => boolean = () => false) {
  const writes: [number, string][] = [];
  const reports: [boolean, string | null][] = [];
  let release: (() => void) | null = null;
  let hold = false;
  const w = draftWriter({
    write: (revision, text) => {
      writes.push([revision, text]);
      if (hold) return new Promise<void>((r) => (release = r));
      return fail(revision) ? Promise.reject('disk full') : Promise.resolve();
    },
    report: (pending, error) => void reports.push([pending, error]),
  });
  return {
    w, writes, reports,
    holdWrites: () => (hold = true),
    releaseWrite: () => {
      hold = false;
      release?.();
    },
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  useToasts.setState({ visible: [], queued: [], history: [] });
  useRecovery.setState({ open: false, sessions: [], pending: false, error: null, listError: null, retry: null });
});

describe('draft writer', () => {
  it('writes once 150 ms after the last change, with revisions 1, 2, 3 in order', async () => {
    const { w, writes } = writerWith();
    w.update('[1]');
    await vi.advanceTimersByTimeAsync(100);
    w.update('[12]');
    await vi.advanceTimersByTimeAsync(149);
    expect(writes).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(writes).toEqual([[1, '[12]']]);
    w.update('[123]');
    await vi.advanceTimersByTimeAsync(150);
    w.update('[]');
    await vi.advanceTimersByTimeAsync(150);
    expect(writes.map((x) => x[0])).toEqual([1, 2, 3]);
    expect(w.isPending()).toBe(false);
  });

  it('never writes the empty list it starts with, nor a text already written', async () => {
    const { w, writes } = writerWith();
    w.update('[]');
    await w.retry();
    await vi.advanceTimersByTimeAsync(500);
    expect(writes).toEqual([]);
  });

  it('keeps a failed copy dirty and reports it; the retry uses the next revision', async () => {
    const { w, writes, reports } = writerWith((rev) => rev === 1);
    w.update('["a"]');
    await vi.advanceTimersByTimeAsync(150);
    expect(w.isPending()).toBe(true);
    expect(reports.at(-1)).toEqual([true, WRITE_ERROR]);
    // The same text again is no change, but the copy is still owed.
    w.update('["a"]');
    await w.retry();
    expect(writes).toEqual([[1, '["a"]'], [2, '["a"]']]);
    expect(reports.at(-1)).toEqual([false, null]);
    expect(w.isPending()).toBe(false);
  });

  it('says which document is too large for a copy, rather than a bare failure', async () => {
    const reason = '"/p/big.log" is too large for a recovery copy (4 MiB)';
    const { w, reports } = writerWith(() => true);
    w.update('["a"]');
    await vi.advanceTimersByTimeAsync(150);
    expect(reports.at(-1)).toEqual([true, WRITE_ERROR]);  // any other failure
    const big = draftWriter({ write: () => Promise.reject(new Error(reason)), report: (p, e) => void reports.push([p, e]) });
    big.update('["b"]');
    await vi.advanceTimersByTimeAsync(150);
    expect(reports.at(-1)).toEqual([true, tooLargeError(reason)]);
    expect(tooLargeError(reason)).toMatch(/^"\/p\/big\.log" is too large for a recovery copy \(4 MiB\)\. /);
  });

  it('writes one copy at a time and follows with the newest text taken meanwhile', async () => {
    const { w, writes, holdWrites, releaseWrite } = writerWith();
    holdWrites();
    w.update('["a"]');
    await vi.advanceTimersByTimeAsync(150);
    w.update('["ab"]');
    w.update('["abc"]');
    await vi.advanceTimersByTimeAsync(150);
    expect(writes).toEqual([[1, '["a"]']]);
    releaseWrite();
    await vi.advanceTimersByTimeAsync(0);
    expect(writes).toEqual([[1, '["a"]'], [2, '["abc"]']]);
    expect(w.isPending()).toBe(false);
  });
});

describe('recovery set-up', () => {
  function fixture(over: Partial<RecoveryDeps> = {}) {
    const writes: [string, number, string][] = [];
    let changed: () => void = () => {};
    let snapshot = '[]';
    const deps: RecoveryDeps = {
      begin: async () => 'S1',
      write: async (session, revision, json) => void writes.push([session, revision, json]),
      snapshot: () => snapshot,
      watch: (cb) => ((changed = cb), () => (changed = () => {})),
      refreshList: async () => {},
      ...over,
    };
    return { deps, writes, change: (text: string) => ((snapshot = text), changed()) };
  }

  it('snapshots 150 ms after a store change, marks the quit risk meanwhile, and stops when disposed', async () => {
    const f = fixture();
    const off = installDraftRecovery(f.deps);
    await vi.advanceTimersByTimeAsync(0);
    expect(f.writes).toEqual([]);
    f.change('[{"kind":"file","path":"/a","contents":"x"}]');
    expect(useRecovery.getState().pending).toBe(true);
    expect(collectRisks(true)).toEqual([RECOVERY_QUIT_RISK]);
    await vi.advanceTimersByTimeAsync(150);
    expect(f.writes).toEqual([['S1', 1, '[{"kind":"file","path":"/a","contents":"x"}]']]);
    expect(useRecovery.getState().pending).toBe(false);
    expect(collectRisks(true)).toEqual([]);
    off();
    f.change('[]');
    await vi.advanceTimersByTimeAsync(500);
    expect(f.writes).toHaveLength(1);
    expect(useRecovery.getState().retry).toBeNull();
  });

  it('stays pending while a newer snapshot is scheduled, even when the write before it ends', async () => {
    let finish: () => void = () => {};
    const f = fixture({ write: () => new Promise<void>((r) => (finish = r)) });
    const off = installDraftRecovery(f.deps);
    await vi.advanceTimersByTimeAsync(0);
    f.change('["a"]');
    await vi.advanceTimersByTimeAsync(150);
    f.change('["ab"]');
    finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(useRecovery.getState().pending).toBe(true);
    off();
  });

  it('offers the copies found from earlier sessions in one lasting toast', async () => {
    const f = fixture({
      refreshList: async () =>
        void useRecovery.setState({ sessions: [{ session: 'OLD', revision: 3, updated: 1, items: ['a.txt'] }] }),
    });
    const off = installDraftRecovery(f.deps);
    await vi.advanceTimersByTimeAsync(0);
    const [t] = useToasts.getState().visible;
    expect([t.kind, t.title, t.durationMs, t.dedupeKey, t.action?.label]).toEqual([
      'info', 'Local recovery copies found', 0, 'draft-recovery-found', 'Review recovery',
    ]);
    t.action!.run();
    expect(useRecovery.getState().open).toBe(true);
    off();
  });

  it('says recovery is unavailable when the session cannot begin', async () => {
    const f = fixture({ begin: async () => Promise.reject('locked') });
    const off = installDraftRecovery(f.deps);
    await vi.advanceTimersByTimeAsync(0);
    expect(useRecovery.getState().error).toBe(START_ERROR);
    expect(useToasts.getState().visible.map((t) => [t.title, t.dedupeKey])).toEqual([
      ['Draft recovery unavailable', 'draft-recovery'],
    ]);
    off();
  });

  it('shows a failed write with a retry that writes the next revision', async () => {
    let failing = true;
    const f = fixture({
      write: async (_s, revision) => {
        if (failing) throw new Error('disk full');
        f.writes.push(['S1', revision, 'ok']);
      },
    });
    const off = installDraftRecovery(f.deps);
    await vi.advanceTimersByTimeAsync(0);
    f.change('["x"]');
    await vi.advanceTimersByTimeAsync(150);
    expect(useRecovery.getState().error).toBe(WRITE_ERROR);
    const [t] = useToasts.getState().visible;
    expect([t.title, t.body, t.dedupeKey, t.action?.label]).toEqual([
      'Recovery copy was not written', WRITE_ERROR, 'draft-recovery', 'Retry recovery',
    ]);
    failing = false;
    t.action!.run();
    await vi.advanceTimersByTimeAsync(0);
    expect(f.writes).toEqual([['S1', 2, 'ok']]);
    expect(useRecovery.getState().error).toBeNull();
    off();
  });
});

it('lists notes before files in a snapshot', () => {
  const src = (kind: 'note' | 'file', copies: object[]): RecoverySource => ({
    kind, copies: () => copies as never, subscribe: () => () => {},
  });
  const note = { kind: 'note', id: 'n1', title: 'T', blocksJson: '[]', plaintext: '', noteKind: 'note' };
  const file = { kind: 'file', path: '/a', contents: 'x' };
  expect(JSON.parse(buildSnapshot([src('file', [file]), src('note', [note])]))).toEqual([note, file]);
});
