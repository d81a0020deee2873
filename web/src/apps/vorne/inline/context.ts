// The text rules of an inline edit: the lines around a selection, the block that keeps the
// original in view, the "Do it" prompt, the extra code found for the prompt, and the size checks
// of the streamed events.
import type { SelectionContext } from './store';

export const CONTEXT_LINES = 80;
export const ORIGINAL_LINES = 10;
export const DO_IT_ANSWER_CHARS = 2000;
export const EXTRA_QUERY_CHARS = 400;
export const EXTRA_RESULTS = 2;
export const STREAM_ID_MAX = 256;
export const DELTA_MAX = 1_000_000;
export const FINAL_MAX = 5_000_000;
export const ERROR_MAX = 20_000;

/** Offset of the start of each line of `text`. */
function lineStarts(text: string): number[] {
  const starts = [0];
  for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) starts.push(i + 1);
  return starts;
}

/** Index (0-based) of the line holding `offset`. */
function lineAt(starts: number[], offset: number): number {
  let lo = 0;
  let hi = starts.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (starts[mid] <= offset) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** The selection with up to 80 whole lines before its first line and after its last. */
export function selectionContext(path: string, language: string, fullContent: string, selStart: number, selEnd: number): SelectionContext {
  const starts = lineStarts(fullContent);
  const first = lineAt(starts, selStart);
  const last = lineAt(starts, selEnd);
  const from = starts[Math.max(0, first - CONTEXT_LINES)];
  const endLine = Math.min(starts.length - 1, last + CONTEXT_LINES);
  const to = endLine + 1 < starts.length ? starts[endLine + 1] - 1 : fullContent.length;
  return {
    path,
    language,
    selectionText: fullContent.slice(selStart, selEnd),
    selStart,
    selEnd,
    fullContent,
    contextBefore: fullContent.slice(from, selStart),
    contextAfter: fullContent.slice(selEnd, to),
  };
}

/** The lines the read-only block shows of the original text. */
export function originalBlock(original: string): string[] {
  const lines = original.split('\n');
  if (lines.length <= ORIGINAL_LINES) return lines;
  const more = lines.length - ORIGINAL_LINES;
  return [...lines.slice(0, ORIGINAL_LINES), `… ${more} more line${more === 1 ? '' : 's'}`];
}

export const doItPrompt = (question: string, answer: string) =>
  `${question}\n\nYou previously answered:\n${answer.slice(0, DO_IT_ANSWER_CHARS)}\n\nNow apply exactly that as a code change to the selection.`;

export const extraQuery = (prompt: string, selection: string) => `${prompt}\n${selection.slice(0, EXTRA_QUERY_CHARS)}`;

/** Found code from other files, at most two pieces, as commented blocks. */
export function extraContextText(results: { label: string; detail?: string; content: string }[], path: string): string | undefined {
  const kept = results.filter((r) => r.detail !== path).slice(0, EXTRA_RESULTS);
  if (!kept.length) return undefined;
  return kept.map((r) => `// ${r.label}\n${r.content}`).join('\n\n');
}

/** A string field of an event payload within its size limit, else null (the event is dropped). */
export function eventField(payload: unknown, field: string, max: number): string | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const v = (payload as Record<string, unknown>)[field];
  return typeof v === 'string' && v.length <= max ? v : null;
}
