import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createGitStatus, parseStatus } from './status';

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
