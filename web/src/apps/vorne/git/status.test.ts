import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyStatus, createGitStatus, parseStatus } from './status';

const status = (branch: string, path: string) => ({ is_repo: true, branch, ahead: 1, behind: 0, files: [{ path, index: ' ', worktree: 'M' }] });

describe('git status refresh', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('runs once for a burst, and once more for a request made while one runs', async () => {
    const answers: ((v: unknown) => void)[] = [];
    const calls = vi.fn(() => new Promise((r) => answers.push(r)));
    const g = createGitStatus({ root: () => '/p', status: calls });
    for (let i = 0; i < 5; i++) g.store.getState().refresh();
    await vi.advanceTimersByTimeAsync(250);
    expect(calls).toHaveBeenCalledTimes(1);
    g.store.getState().refresh();
    g.store.getState().refresh();
    await vi.advanceTimersByTimeAsync(250);
    expect(calls).toHaveBeenCalledTimes(1);
    answers[0](status('main', 'a.ts'));
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toHaveBeenCalledTimes(2);
    answers[1](status('main', 'b.ts'));
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toHaveBeenCalledTimes(2);
    expect(Object.keys(g.store.getState().files)).toEqual(['b.ts']);
  });

  it('held back, refreshes wait for the release and then run once', async () => {
    const calls = vi.fn(async () => status('main', 'a.ts'));
    const g = createGitStatus({ root: () => '/p', status: calls });
    const release = g.hold();
    for (let i = 0; i < 3; i++) {
      g.store.getState().refresh();
      await vi.advanceTimersByTimeAsync(250);
    }
    expect(calls).not.toHaveBeenCalled();
    release();
    release(); // a second release of the same hold changes nothing
    await vi.advanceTimersByTimeAsync(250);
    expect(calls).toHaveBeenCalledTimes(1);
    expect(Object.keys(g.store.getState().files)).toEqual(['a.ts']);
  });

  it('never shows the answer of a project that was switched away from', async () => {
    let root = '/old';
    const answers = new Map<string, (v: unknown) => void>();
    const g = createGitStatus({ root: () => root, status: (r) => new Promise((res) => answers.set(r, res)) });
    g.store.getState().refresh();
    await vi.advanceTimersByTimeAsync(250);
    root = '/new';
    g.reset();
    g.store.getState().refresh();
    await vi.advanceTimersByTimeAsync(250);
    answers.get('/old')!(status('old', 'old.ts'));
    await vi.advanceTimersByTimeAsync(0);
    expect(g.store.getState().isRepo).toBe(false);
    answers.get('/new')!(status('new', 'new.ts'));
    await vi.advanceTimersByTimeAsync(0);
    expect([g.store.getState().branch, Object.keys(g.store.getState().files)]).toEqual(['new', ['new.ts']]);
  });
});

describe('git status kept between refreshes', () => {
  const raw = (...files: [string, string][]) => ({ is_repo: true, files: files.map(([path, wt]) => ({ path, index: ' ', worktree: wt })) });
  const before = parseStatus(raw(['a.ts', 'M'], ['b.ts', 'M'], ['c.ts', '?'])).files;

  it.each([
    ['nothing changed', raw(['c.ts', '?'], ['a.ts', 'M'], ['b.ts', 'M']), true, ['a.ts', 'b.ts', 'c.ts']],
    ['one file changed', raw(['a.ts', 'M'], ['b.ts', 'D'], ['c.ts', '?']), false, ['a.ts', 'c.ts']],
    ['one file gone', raw(['a.ts', 'M'], ['c.ts', '?']), false, ['a.ts', 'c.ts']],
    ['one file more', raw(['a.ts', 'M'], ['b.ts', 'M'], ['c.ts', '?'], ['d.ts', 'A']), false, ['a.ts', 'b.ts', 'c.ts']],
  ] as const)('%s: the map is kept only when equal, unchanged entries always', (_, next, sameMap, kept) => {
    const parsed = parseStatus(next, before);
    const after = parsed.files;
    expect(after === before).toBe(sameMap);
    expect(parsed.count).toBe(Object.keys(after).length);
    for (const path of Object.keys(after)) expect(after[path] === before[path]).toBe(kept.includes(path as never));
  });
});

describe('git status answers against the status held', () => {
  const many = (n: number) => ({
    is_repo: true, branch: 'main', token: 't1',
    files: Array.from({ length: n }, (_, i) => ({ path: `d${i % 40}/f${i}.txt`, index: ' ', worktree: 'M' })),
  });
  const held = parseStatus(many(20_000));

  it('keeps everything for "unchanged", applies changes to the held map and leaves untouched entries alone', () => {
    expect(applyStatus({ token: 't1', unchanged: true }, held)).toBe(held);
    const next = applyStatus({
      is_repo: true, branch: 'main', ahead: 0, behind: 0, token: 't2', base: 't1',
      changed: [{ path: 'd1/f1.txt', index: 'M', worktree: ' ' }, { path: 'new.txt', index: '?', worktree: '?' }],
      removed: ['d2/f2.txt'],
    }, held)!;
    expect(next.token).toBe('t2');
    expect(next.count).toBe(20_000);
    expect(Object.keys(next.files).length).toBe(20_000);
    expect(next.files['d1/f1.txt']).toEqual({ path: 'd1/f1.txt', index: 'M', worktree: ' ' });
    expect(next.files['d2/f2.txt']).toBeUndefined();
    expect(next.files['new.txt'].index).toBe('?');
    let same = 0;
    for (const p of Object.keys(held.files)) if (next.files[p] === held.files[p]) same++;
    expect(same).toBe(20_000 - 2);
    // The held status is not touched: whoever drew from it still has what they drew.
    expect(held.files['d2/f2.txt']).toBeDefined();
  });

  it.each([
    ['changes against another status', { token: 't3', base: 't0', changed: [], removed: [] }],
    ['"unchanged" for another status', { token: 't0', unchanged: true }],
  ])('%s cannot be applied', (_, raw) => {
    expect(applyStatus(raw, held)).toBeNull();
  });

  it('asks with the token it holds, and asks again whole when the changes do not fit', async () => {
    vi.useFakeTimers();
    try {
      const asked: (string | null)[] = [];
      const answers = [
        { is_repo: true, branch: 'main', token: 'a', files: [{ path: 'x', index: ' ', worktree: 'M' }] },
        { token: 'a', unchanged: true },
        { token: 'c', base: 'b', is_repo: true, changed: [], removed: [] },
        { is_repo: true, branch: 'main', token: 'c', files: [{ path: 'y', index: ' ', worktree: 'M' }] },
      ];
      const g = createGitStatus({ root: () => '/p', status: async (_r, since) => (asked.push(since), answers.shift()) });
      await g.run();
      const first = g.store.getState();
      await g.run();
      expect(g.store.getState()).toBe(first);
      await g.run();
      expect(asked).toEqual([null, 'a', 'a', null]);
      expect([g.store.getState().token, Object.keys(g.store.getState().files)]).toEqual(['c', ['y']]);
    } finally {
      vi.useRealTimers();
    }
  });
});
