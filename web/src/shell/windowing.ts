// The arithmetic of the windowed list, kept apart from React so it can be tested as plain data:
// row offsets from measured or estimated heights, the rows that meet a viewport, and text that
// only ever grows cut into lines without cutting it all again.

/** offsets[i] is the top of row i; offsets[n] is the height of all rows. */
export function rowOffsets(keys: readonly string[], heights: ReadonlyMap<string, number>, estimate: number): Float64Array {
  const out = new Float64Array(keys.length + 1);
  let y = 0;
  for (let i = 0; i < keys.length; i++) {
    out[i] = y;
    y += heights.get(keys[i]) ?? estimate;
  }
  out[keys.length] = y;
  return out;
}

/** The index of the row that holds position y (clamped to the rows there are). */
export function rowAt(offsets: Float64Array, y: number): number {
  const n = offsets.length - 1;
  if (n <= 0) return 0;
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/**
 * The rows to draw for a viewport [top, top + height) measured from the first row, with `overscan`
 * pixels more on each side; `end` is exclusive. Lists shorter than `windowFrom` are drawn whole,
 * so short lists stay searchable in the page as they were.
 */
export function visibleRange(
  offsets: Float64Array, top: number, height: number, overscan: number, windowFrom: number,
): { start: number; end: number } {
  const n = offsets.length - 1;
  if (n < windowFrom) return { start: 0, end: n };
  const start = rowAt(offsets, Math.max(0, top - overscan));
  const end = Math.min(n, rowAt(offsets, top + height + overscan) + 1);
  return { start, end: Math.max(end, start) };
}

/**
 * Lines of a text that is only ever appended to: given the previous cut, only the new tail is
 * cut again. A text that is not the previous one plus more is cut whole.
 */
export interface LineCut {
  text: string;
  lines: string[];
}

export function cutLines(prev: LineCut | null, text: string): LineCut {
  if (prev && text === prev.text) return prev;
  if (prev && prev.lines.length && text.length > prev.text.length && text.startsWith(prev.text)) {
    // The last line may continue: cut again from its start.
    const keep = prev.lines.slice(0, -1);
    const tailStart = prev.text.length - prev.lines[prev.lines.length - 1].length;
    return { text, lines: keep.concat(text.slice(tailStart).split('\n')) };
  }
  return { text, lines: text.split('\n') };
}
