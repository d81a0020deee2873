// Cuts a text into pieces that each cost the page a bounded amount to parse, lay out and draw: at
// most SLICE_CHARS characters and SLICE_LINES lines as they wrap (a long line counts as several),
// and a line longer than that is cut within itself. For Markdown a piece ends, where it can, on a
// blank line or before an unindented line; one cut inside a fenced code block closes the fence and
// the next piece opens it again, and one cut inside a table repeats the table's header, so that each
// piece reads as Markdown on its own.

export type TextKind = 'markdown' | 'plain';

export interface Piece {
  /** What is parsed or drawn: the source from `start` to `end`, with a fence or table header carried over. */
  text: string;
  start: number;
  end: number;
  /** Part of a table that runs on from the piece before or into the next one. */
  table?: boolean;
  /** Starts with the header of a table begun in an earlier piece. */
  continued?: boolean;
}

export interface Limits {
  chars: number;
  lines: number;
  /** The characters a wrapped line holds, for counting a long line as several. */
  wrap: number;
}

export const SLICE: Limits = { chars: 6000, lines: 60, wrap: 100 };

const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const DELIMITER_ROW = /^ {0,3}\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;

interface State {
  /** The opening line of the fenced block the text is in, and its marker. */
  fence: { line: string; marker: string } | null;
  /** The header and delimiter rows of the table the text is in. */
  table: string | null;
}

function lineEnd(text: string, at: number): number {
  const nl = text.indexOf('\n', at);
  return nl < 0 ? text.length : nl;
}

/** Whether a piece ending before `at` would part the line at `prev` (a table's header) from its delimiter row. */
function splitsHeader(text: string, prev: number, at: number): boolean {
  if (prev < 0 || text[at] === '\n') return false;
  const line = text.slice(at, lineEnd(text, at));
  return line.includes('-') && DELIMITER_ROW.test(line) && text.slice(prev, at).includes('|');
}

/** The state after the line [a, b), given the state before it and the line before it. */
function step(text: string, a: number, b: number, prevStart: number, state: State): State {
  const line = text.slice(a, b);
  if (state.fence) {
    const m = FENCE.exec(line);
    const close = m && m[1][0] === state.fence.marker[0] && m[1].length >= state.fence.marker.length && m[2].trim() === '';
    return close ? { fence: null, table: null } : state;
  }
  const m = FENCE.exec(line);
  if (m && !(m[1][0] === '`' && m[2].includes('`'))) return { fence: { line, marker: m[1] }, table: null };
  if (state.table) return line.trim() === '' ? { fence: null, table: null } : state;
  if (prevStart >= 0 && line.includes('-') && DELIMITER_ROW.test(line)) {
    const header = text.slice(prevStart, a - 1);
    if (header.includes('|') && (line.includes('|') || header.trim().startsWith('|'))) return { fence: null, table: `${header}\n${line}` };
  }
  return state;
}

/**
 * The pieces of `text`, lazily: a caller that shows only the first piece reads no further than it.
 * Each piece's source range starts where the one before ended, or one newline after it.
 */
export function* slices(text: string, kind: TextKind = 'markdown', limits: Limits = SLICE): Generator<Piece> {
  const md = kind === 'markdown';
  let pos = 0;
  let state: State = { fence: null, table: null };
  // Where the line before `pos` started, for seeing a table's header once its delimiter row comes.
  let prevStart = -1;
  while (pos < text.length || pos === 0) {
    const start = pos;
    let carried: State = md ? state : { fence: null, table: null };
    // A header too long to repeat is not carried: the rows go on as text.
    if (carried.table && carried.table.length > limits.chars / 4) carried = { ...carried, table: null };
    if (carried.fence && carried.fence.line.length > limits.chars / 4) carried = { ...carried, fence: { line: carried.fence.marker, marker: carried.fence.marker } };
    const prefix = (carried.fence ? `${carried.fence.line}\n` : '') + (carried.table ? `${carried.table}\n` : '');
    let chars = prefix.length;
    let lines = 0;
    let at = pos;
    let lineStart = prevStart;
    let s = carried;
    // The last place a piece ends cleanly: outside any block, before a blank or unindented line.
    let good: { at: number; state: State; prevStart: number } | null = null;
    let cut = -1;
    // The state and line start before the last line taken, for giving that line back.
    let before = s;
    let beforeStart = lineStart;
    while (at < text.length) {
      const b = lineEnd(text, at);
      const len = b - at;
      const weight = Math.max(1, Math.ceil(len / limits.wrap));
      if (chars + len > limits.chars || lines + weight > limits.lines) {
        if (at === start) {
          // The line alone is over the limit: cut it within itself.
          const room = Math.max(1, Math.min(limits.chars - chars, (limits.lines - lines) * limits.wrap));
          cut = at + Math.min(len, room);
          // Not between the two halves of a surrogate pair.
          const code = text.charCodeAt(cut - 1);
          if (cut < b && code >= 0xd800 && code <= 0xdbff) cut = cut - 1 > at ? cut - 1 : cut + 1;
        }
        break;
      }
      chars += len + 1;
      lines += weight;
      before = s;
      beforeStart = lineStart;
      const next = md ? step(text, at, b, lineStart, s) : s;
      lineStart = at;
      s = next;
      at = b + 1;
      if (md && !s.fence && !s.table && at < text.length) {
        const c = text[at];
        if ((c === '\n' || (c !== ' ' && c !== '\t')) && !splitsHeader(text, lineStart, at)) good = { at, state: s, prevStart: lineStart };
      }
    }
    let end: number;
    let nextPos: number;
    if (cut >= 0) {
      end = cut;
      nextPos = cut;
      // The rest of a cut line starts no line of its own.
      lineStart = -1;
    } else if (at >= text.length) {
      end = text.length;
      nextPos = text.length;
    } else if (good && good.at - start > (at - start) / 2) {
      end = good.at - 1;
      nextPos = good.at;
      s = good.state;
      lineStart = good.prevStart;
    } else {
      end = at - 1;
      nextPos = at;
      // Never between a table's header and its delimiter row: the header goes with the rows.
      if (md && !s.fence && !s.table && lineStart > start && splitsHeader(text, lineStart, at)) {
        end = lineStart - 1;
        nextPos = lineStart;
        s = before;
        lineStart = beforeStart;
      }
    }
    let body = prefix + text.slice(start, end);
    const suffix = md && s.fence && nextPos < text.length ? `\n${s.fence.marker}` : '';
    body += suffix;
    const table = !!(carried.table || (s.table && nextPos < text.length));
    yield table ? { text: body, start, end, table, ...(carried.table ? { continued: true } : {}) } : { text: body, start, end };
    if (nextPos >= text.length) return;
    pos = nextPos;
    state = md ? s : state;
    prevStart = lineStart;
  }
}

/** The first piece of `text` and what lies beyond it. */
export function firstSlice(text: string, kind: TextKind = 'markdown', limits: Limits = SLICE): { piece: Piece; hiddenChars: number; hiddenLines: number } {
  const piece = slices(text, kind, limits).next().value as Piece;
  const hiddenChars = text.length - piece.end;
  let hiddenLines = 0;
  if (hiddenChars > 0) {
    hiddenLines = 1;
    for (let i = text.indexOf('\n', piece.end + 1); i >= 0; i = text.indexOf('\n', i + 1)) hiddenLines++;
  }
  return { piece, hiddenChars, hiddenLines };
}

export const allSlices = (text: string, kind: TextKind = 'markdown', limits: Limits = SLICE): Piece[] => [...slices(text, kind, limits)];
