import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import {
  draftWriter, installDraftRecovery, buildSnapshot, snapshotTaker, utf8Length, useRecovery, WRITE_ERROR, START_ERROR,
  recoveryQuitRisk, MAX_COPY_BYTES, tooLargeError, leftOutError, type RecoveryCopy, type RecoveryDeps, type RecoverySource,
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
      snapshot: () => ({ text: snapshot, tooLarge: [] }),
      watch: (cb) => ((changed = cb), () => (changed = () => {})),
      refreshList: async () => {},
      ...over,
    };
    return { deps, writes, change: (text: string) => ((snapshot = text), changed()) };
  }

  it('keeps copying the other documents while one is too large, names only that one, and copies it again once it fits', async () => {
    const note: RecoveryCopy = { kind: 'note', id: 'n1', title: 'Groceries', blocksJson: '[]', plaintext: 'milk', noteKind: 'note' };
    let file: RecoveryCopy | null = { kind: 'file', path: '/p/big.log', contents: 'v1' };
    const notes: RecoveryCopy[] = [];
    let changed: () => void = () => {};
    const src = (kind: 'note' | 'file', copies: () => RecoveryCopy[]): RecoverySource => ({ kind, copies, subscribe: () => () => {} });
    const f = fixture({
      snapshot: snapshotTaker([src('note', () => notes), src('file', () => (file ? [file] : []))]),
      watch: (cb) => ((changed = cb), () => {}),
    });
    const stored = () => JSON.parse(f.writes.at(-1)![2]);
    const off = installDraftRecovery(f.deps);
    await vi.advanceTimersByTimeAsync(0);
    expect(stored()).toEqual([file]);

    // The file grows past the limit while a note is typed: the note is copied, the file keeps its
    // last copy that fit and is named as not copied.
    file = { ...file!, contents: 'x'.repeat(MAX_COPY_BYTES + 1) };
    notes.push(note);
    changed();
    await vi.advanceTimersByTimeAsync(150);
    const reason = '"/p/big.log" is too large for a recovery copy (4 MiB)';
    expect(stored()).toEqual([note, { kind: 'file', path: '/p/big.log', contents: 'v1' }]);
    expect(useRecovery.getState().error).toBe(leftOutError([reason]));
    expect(leftOutError([reason])).toMatch(/^"\/p\/big\.log" is too large .*Other unsaved notes and files are still copied\.$/);
    // The quit question names the documents and says the copy failed.
    expect(collectRisks(true)).toEqual([recoveryQuitRisk('failed', [`"${note.title}"`, 'big.log'])]);
    expect(collectRisks(true)[0]).toMatch(/^The local recovery copy of ".*", big\.log failed\./);

    // More typing in the note is copied; the warning is not raised again for every write.
    notes[0] = { ...note, plaintext: 'milk, eggs' };
    changed();
    await vi.advanceTimersByTimeAsync(150);
    expect(stored()[0].plaintext).toBe('milk, eggs');
    expect(useToasts.getState().history.map((t) => t.body)).toEqual([leftOutError([reason])]);

    // Made smaller, it is copied again and nothing is owed.
    file = { ...file, contents: 'v2' };
    changed();
    await vi.advanceTimersByTimeAsync(150);
    expect(stored()[1]).toEqual(file);
    expect(useRecovery.getState().error).toBeNull();
    expect(collectRisks(true)).toEqual([]);

    // Too large again and then saved: it leaves the list and the warning with it.
    file = { ...file, contents: 'y'.repeat(MAX_COPY_BYTES + 1) };
    changed();
    await vi.advanceTimersByTimeAsync(150);
    expect(useRecovery.getState().error).toBe(leftOutError([reason]));
    file = null;
    changed();
    await vi.advanceTimersByTimeAsync(150);
    expect(stored()).toEqual([notes[0]]);
    expect(useRecovery.getState().error).toBeNull();
    off();
  });

  it('snapshots 150 ms after a store change, marks the quit risk meanwhile, and stops when disposed', async () => {
    const f = fixture();
    const off = installDraftRecovery(f.deps);
    await vi.advanceTimersByTimeAsync(0);
    expect(f.writes).toEqual([]);
    f.change('[{"kind":"file","path":"/a","contents":"x"}]');
    expect(useRecovery.getState().pending).toBe(true);
    expect(collectRisks(true)).toEqual([recoveryQuitRisk('pending', [])]);
    expect(collectRisks(true)[0]).toMatch(/is still being written/);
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

it('measures a text in UTF-8 bytes as the store does, and leaves out what is over 4 MiB by that measure', () => {
  for (const text of ['', 'plain', 'é', '€', '😀', 'a€😀é\n']) expect(utf8Length(text)).toBe(new TextEncoder().encode(text).length);
  const note = (plaintext: string): RecoveryCopy => ({ kind: 'note', id: 'n', title: 'Pasted', blocksJson: '[]', plaintext, noteKind: 'note' });
  const cases: [string, string, boolean][] = [
    ['4 MiB of ASCII', 'a'.repeat(MAX_COPY_BYTES), false],
    ['one byte more', 'a'.repeat(MAX_COPY_BYTES + 1), true],
    ['fewer characters than bytes, within', 'é'.repeat(MAX_COPY_BYTES / 2), false],
    ['fewer characters than bytes, over', '€'.repeat(MAX_COPY_BYTES / 3 + 1), true],
  ];
  for (const [name, text, over] of cases) {
    const snap = snapshotTaker([{ kind: 'note', copies: () => [note(text)], subscribe: () => () => {} }])();
    expect([name, snap.tooLarge]).toEqual([name, over ? ['The note "Pasted" is too large for a recovery copy (4 MiB)'] : []]);
    expect([name, JSON.parse(snap.text).length]).toEqual([name, over ? 0 : 1]);
  }
  // A source may name a text too long to copy by its length alone, without handing it over.
  const long: RecoveryCopy = { kind: 'file', path: '/p/huge.log', contents: '', length: MAX_COPY_BYTES + 1 };
  const snap = snapshotTaker([{ kind: 'file', copies: () => [long], subscribe: () => () => {} }])();
  expect(snap).toEqual({ text: '[]', names: [], tooLarge: ['"/p/huge.log" is too large for a recovery copy (4 MiB)'] });
});

it('lists notes before files in a snapshot', () => {
  const src = (kind: 'note' | 'file', copies: object[]): RecoverySource => ({
    kind, copies: () => copies as never, subscribe: () => () => {},
  });
  const note = { kind: 'note', id: 'n1', title: 'T', blocksJson: '[]', plaintext: '', noteKind: 'note' };
  const file = { kind: 'file', path: '/a', contents: 'x' };
  expect(JSON.parse(buildSnapshot([src('file', [file]), src('note', [note])]))).toEqual([note, file]);
});
