import { describe, expect, it } from 'vitest';
import { blameAge, changedSpan, conflictBlocks, gitLetter, gutterMarks, isChanged, isConflict, isStaged, LruCache, resolveConflict, rowName, statusAt } from './git';
import { lineDiff } from './lineDiff';

describe('git rules', () => {
  it('sorts files into the lists and letters them', () => {
    const both = { path: 'a.ts', index: 'M', worktree: 'M' };
    const untracked = { path: 'n.ts', index: '?', worktree: '?' };
    const added = { path: 'b.ts', index: 'A', worktree: ' ' };
    expect([isStaged(both), isChanged(both)]).toEqual([true, true]);
    expect([isStaged(untracked), isChanged(untracked), gitLetter(untracked)]).toEqual([false, true, 'U']);
    expect([isStaged(added), isChanged(added), gitLetter(added), gitLetter(added, true)]).toEqual([true, false, 'A', 'A']);
  });

  it.each(['UU', 'AA', 'DD', 'AU', 'UA', 'DU', 'UD'])('lists the unmerged %s as a conflict, neither staged nor untracked', (xy) => {
    const f = { path: 'money.ts', index: xy[0], worktree: xy[1] };
    expect([isConflict(f), isStaged(f), isChanged(f), gitLetter(f), gitLetter(f, true)]).toEqual([true, false, false, '!', '!']);
  });

  it('finds the conflict blocks a merge left, and nothing in a half block', () => {
    const text = 'a\n<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> other\nb\n<<<<<<< HEAD\nx\n=======\n';
    expect(conflictBlocks(text)).toEqual([{ start: 2, middle: 4, end: 6 }]);
    expect(conflictBlocks('=======\n>>>>>>> x\n')).toEqual([]);
    // The common ancestor's text, and CRLF endings.
    expect(conflictBlocks('<<<<<<< HEAD\r\nours\r\n||||||| base\r\nold\r\n=======\r\ntheirs\r\n>>>>>>> b\r\n')).toEqual([{ start: 1, base: 3, middle: 5, end: 7 }]);
  });

  const BLOCK = 'a\n<<<<<<< HEAD\nours 1\nours 2\n=======\ntheirs\n>>>>>>> feature\nb\n';
  const DIFF3 = '<<<<<<< HEAD\nours\n||||||| merged common ancestors\nold\n=======\ntheirs\n>>>>>>> feature';
  const EMPTY = 'x\n<<<<<<< HEAD\n=======\ntheirs\n>>>>>>> feature\n';
  const CRLF = 'a\r\n<<<<<<< HEAD\r\nours\r\n=======\r\ntheirs\r\n>>>>>>> feature\r\nb\r\n';
  it.each([
    [BLOCK, 'current', 'a\nours 1\nours 2\nb\n'],
    [BLOCK, 'incoming', 'a\ntheirs\nb\n'],
    [BLOCK, 'both', 'a\nours 1\nours 2\ntheirs\nb\n'],
    [DIFF3, 'current', 'ours'],
    [DIFF3, 'both', 'ours\ntheirs'],
    [EMPTY, 'current', 'x\n'],
    [EMPTY, 'both', 'x\ntheirs\n'],
    [CRLF, 'incoming', 'a\r\ntheirs\r\nb\r\n'],
  ] as const)('resolves a block to one side or both: %#', (text, side, want) => {
    const [block] = conflictBlocks(text);
    const next = resolveConflict(text, block, side);
    expect(next).toBe(want);
    // The editor applies only the span that changed; it must give the same text.
    const span = changedSpan(text, next);
    expect(text.slice(0, span.from) + span.text + text.slice(span.to)).toBe(want);
  });

  it('leaves the other blocks of a file as they are', () => {
    const text = `${BLOCK}${BLOCK}`;
    const [, second] = conflictBlocks(text);
    const next = resolveConflict(text, second, 'incoming');
    expect(next).toBe(`${BLOCK}a\ntheirs\nb\n`);
    expect(conflictBlocks(next)).toEqual([{ start: 2, middle: 5, end: 7 }]);
  });

  it('names a row once, with its folder apart; an untracked folder keeps its slash', () => {
    expect(rowName('docs/')).toEqual({ name: 'docs/', dir: '' });
    expect(rowName('src/lib/')).toEqual({ name: 'lib/', dir: 'src' });
    expect(rowName('scripts/util helpers ü.py')).toEqual({ name: 'util helpers ü.py', dir: 'scripts' });
    expect(rowName('a.ts')).toEqual({ name: 'a.ts', dir: '' });
  });

  it('letters a file inside an untracked folder by its folder, and nothing outside it', () => {
    const docs = { path: 'docs/', index: '?', worktree: '?' };
    const files = { 'docs/': docs, 'src/a.ts': { path: 'src/a.ts', index: ' ', worktree: 'M' } };
    expect([statusAt(files, 'docs/deep/b.md'), statusAt(files, 'docs/a.md'), statusAt(files, 'docsx/a.md'), statusAt(files, 'src/b.ts')])
      .toEqual([docs, docs, undefined, undefined]);
  });

  it.each([
    [59, '1m ago'], [3599, '59m ago'], [7200, '2h ago'], [86_400 * 3, '3d ago'], [31_536_000 * 2, '2y ago'],
  ])('ages %i s as %s', (s, text) => expect(blameAge(s)).toBe(text));

  it('forgets the oldest entry beyond its size; a cached null is still a hit', () => {
    const c = new LruCache<number | null>(2);
    c.set('a', null);
    c.set('b', 2);
    c.set('c', 3);
    expect([c.has('a'), c.has('b'), c.size]).toEqual([false, true, 2]);
    c.set('d', null);
    expect(c.has('d') && c.get('d') === null).toBe(true);
  });

  it('marks added, modified and deleted lines from the diff', () => {
    const head = 'a\nb\nc\nd\n';
    expect(gutterMarks(lineDiff(head, 'a\nB\nc\nd\nnew\n'))).toEqual([
      { kind: 'modified', from: 2, to: 2 },
      { kind: 'added', from: 5, to: 5 },
    ]);
    expect(gutterMarks(lineDiff(head, 'b\nc\nd\n'))).toEqual([{ kind: 'deleted', from: 1, to: 1 }]);
  });
});
