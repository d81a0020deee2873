import { describe, expect, it } from 'vitest';
import { cutLines, rowOffsets, visibleRange } from './windowing';

describe('windowed rows', () => {
  // Rows a..j: b and e measured, the rest assumed 10 high.
  const keys = 'abcdefghij'.split('');
  const offsets = rowOffsets(keys, new Map([['b', 30], ['e', 5]]), 10);

  it('places rows by measured heights and the estimate for the rest', () => {
    expect([...offsets]).toEqual([0, 10, 40, 50, 60, 65, 75, 85, 95, 105, 115]);
  });

  it.each([
    ['the top', 0, 20, 0, { start: 0, end: 2 }],
    ['inside a tall row', 15, 10, 0, { start: 1, end: 2 }],
    ['with overscan on both sides', 50, 10, 12, { start: 1, end: 6 }],
    ['past the end', 500, 50, 0, { start: 9, end: 10 }],
    ['a viewport taller than the list', 0, 1000, 0, { start: 0, end: 10 }],
  ])('draws only the rows that meet the viewport: %s', (_, top, height, overscan, want) => {
    expect(visibleRange(offsets, top, height, overscan, 0)).toEqual(want);
  });

  it('draws a list shorter than the windowing threshold whole, and an empty one as nothing', () => {
    expect(visibleRange(offsets, 500, 10, 0, 11)).toEqual({ start: 0, end: 10 });
    expect(visibleRange(rowOffsets([], new Map(), 10), 0, 100, 0, 0)).toEqual({ start: 0, end: 0 });
  });

  it('finds the rows among 20,000 by bisection, the last one included', () => {
    const many = rowOffsets(Array.from({ length: 20_000 }, (_, i) => String(i)), new Map(), 24);
    expect(visibleRange(many, 24 * 12_345 + 3, 48, 0, 0)).toEqual({ start: 12_345, end: 12_348 });
    expect(visibleRange(many, 24 * 20_000 - 10, 100, 0, 0)).toEqual({ start: 19_999, end: 20_000 });
  });
});

describe('lines of a growing text', () => {
  it.each([
    ['a line continued', 'one\ntw', 'one\ntwo\nthree', ['one', 'two', 'three']],
    ['a new line after a newline', 'one\n', 'one\ntwo', ['one', 'two']],
    ['a text replaced, not grown', 'one\ntwo', 'other', ['other']],
    ['a text that shrank', 'one\ntwo', 'one', ['one']],
    ['from empty', '', 'a\nb', ['a', 'b']],
  ])('%s cuts as a whole cut would', (_, before, after, want) => {
    const prev = cutLines(null, before);
    const next = cutLines(prev, after);
    expect(next.lines).toEqual(want);
    expect(next.lines).toEqual(after.split('\n'));
  });

  it('keeps the lines that did not change as they were, and the whole cut for the same text', () => {
    const prev = cutLines(null, 'a\nb\nc');
    expect(cutLines(prev, 'a\nb\nc')).toBe(prev);
    const next = cutLines(prev, 'a\nb\ncd\ne');
    expect(next.lines.slice(0, 2)).toEqual(['a', 'b']);
    expect(next.lines).not.toBe(prev.lines);
  });
});
