import { describe, expect, it } from 'vitest';
import { applyHunks, diffCounts, lineDiff } from './lineDiff';

const lines = (...xs: string[]) => xs.join('\n');

describe('line diff', () => {
  it.each<[string, string, string, { origStart: number; origLines: string[]; newStart: number; newLines: string[] }[]]>([
    ['equal texts', lines('a', 'b'), lines('a', 'b'), []],
    ['an insertion', lines('a', 'c'), lines('a', 'b', 'c'), [{ origStart: 1, origLines: [], newStart: 1, newLines: ['b'] }]],
    ['a deletion', lines('a', 'b', 'c'), lines('a', 'c'), [{ origStart: 1, origLines: ['b'], newStart: 1, newLines: [] }]],
    ['a replacement', lines('a', 'b', 'c'), lines('a', 'x', 'c'), [{ origStart: 1, origLines: ['b'], newStart: 1, newLines: ['x'] }]],
    ['two hunks', lines('a', 'b', 'c', 'd', 'e'), lines('A', 'b', 'c', 'd', 'e', 'f'), [
      { origStart: 0, origLines: ['a'], newStart: 0, newLines: ['A'] },
      { origStart: 5, origLines: [], newStart: 5, newLines: ['f'] },
    ]],
    ['an empty old text', '', lines('x'), [{ origStart: 0, origLines: [''], newStart: 0, newLines: ['x'] }]],
  ])('%s', (_name, a, b, want) => {
    expect(lineDiff(a, b)).toEqual(want);
  });

  it('applies every hunk to give the new text, none to keep the old, and is minimal', () => {
    let seed = 7;
    const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) % n);
    for (let round = 0; round < 200; round++) {
      const a = Array.from({ length: rnd(30) }, () => 'abcde'[rnd(5)]);
      const b = a.flatMap((l) => (rnd(4) === 0 ? [] : rnd(5) === 0 ? [l, 'abcde'[rnd(5)]] : [rnd(6) === 0 ? 'z' : l]));
      const hunks = lineDiff(a.join('\n'), b.join('\n'));
      expect(applyHunks(a.join('\n'), hunks, () => true)).toBe(b.join('\n'));
      expect(applyHunks(a.join('\n'), hunks, () => false)).toBe(a.join('\n'));
      // A shortest script keeps exactly a longest common subsequence.
      const { added, removed } = diffCounts(hunks);
      const lcs = (() => {
        const x = a.join('\n').split('\n');
        const y = b.join('\n').split('\n');
        const t = Array.from({ length: x.length + 1 }, () => new Array<number>(y.length + 1).fill(0));
        for (let i = x.length - 1; i >= 0; i--)
          for (let j = y.length - 1; j >= 0; j--) t[i][j] = x[i] === y[j] ? t[i + 1][j + 1] + 1 : Math.max(t[i + 1][j], t[i][j + 1]);
        return { n: x.length, m: y.length, l: t[0][0] };
      })();
      expect(removed).toBe(lcs.n - lcs.l);
      expect(added).toBe(lcs.m - lcs.l);
    }
  });

  it('applies a chosen subset of hunks only', () => {
    const a = lines('a', 'b', 'c', 'd');
    const hunks = lineDiff(a, lines('A', 'b', 'c', 'D'));
    expect(applyHunks(a, hunks, (_h, i) => i === 1)).toBe(lines('a', 'b', 'c', 'D'));
  });

  it('beyond 4,000 edits gives one hunk replacing everything', () => {
    const a = Array.from({ length: 2001 }, (_, i) => `old ${i}`).join('\n');
    const b = Array.from({ length: 2001 }, (_, i) => `new ${i}`).join('\n');
    const hunks = lineDiff(a, b);
    expect(hunks).toHaveLength(1);
    expect(hunks[0]).toMatchObject({ origStart: 0, newStart: 0 });
    expect(diffCounts(hunks)).toEqual({ added: 2001, removed: 2001 });
    // Just inside the limit the script is still found.
    const c = Array.from({ length: 1999 }, (_, i) => `new ${i}`).join('\n');
    expect(lineDiff(Array.from({ length: 1999 }, (_, i) => `old ${i}`).join('\n') + '\nsame', c + '\nsame')).toHaveLength(1);
    expect(lineDiff(Array.from({ length: 1999 }, (_, i) => `old ${i}`).join('\n') + '\nsame', c + '\nsame')[0].origLines).toHaveLength(1999);
  });
});
