import { describe, expect, it } from 'vitest';
import { allSlices, firstSlice, SLICE, slices } from './slices';
import { parseMarkdown } from './parse';

// Generated content of the shapes that cost the page most to draw.
const table = (rows: number) =>
  ['| id | name | amount |', '|---|---|---:|', ...Array.from({ length: rows }, (_, i) => `| ${i} | name_${i} | ${(i * 3.5).toFixed(2)} |`)].join('\n');
const code = (lines: number) => ['Here is the file:', '', '```ts', ...Array.from({ length: lines }, (_, i) => `export const v${i} = ${i};`), '```', '', 'Done.'].join('\n');
const nested = (lines: number) => Array.from({ length: lines }, (_, i) => `${'  '.repeat(i % 30)}- *item **${i} _open`).join('\n');
const longLine = (n: number) => 'var a=1;'.repeat(Math.ceil(n / 8)).slice(0, n);
const prose = (paras: number) => Array.from({ length: paras }, (_, i) => `Paragraph ${i} says **something** about \`code\` and [a link](https://example.com/${i}).`).join('\n\n');

// The source ranges of the pieces, joined as they were cut, give the text back.
function rejoin(text: string, kind: 'markdown' | 'plain') {
  const pieces = allSlices(text, kind);
  let out = '';
  let at = 0;
  for (const p of pieces) {
    expect(p.start === at || (p.start === at + 1 && text[at] === '\n')).toBe(true);
    out += text.slice(at, p.start) + text.slice(p.start, p.end);
    at = p.end;
  }
  return { out, pieces };
}

describe('slices', () => {
  const cases: [string, string][] = [
    ['a table of 5,000 rows', table(5000)],
    ['a 3,000-line code block', code(3000)],
    ['2,000 nested list lines with open emphasis', nested(2000)],
    ['one line of 1 MB', longLine(1_000_000)],
    ['400 paragraphs', prose(400)],
    ['lines with characters outside the basic plane', '😀'.repeat(10_000)],
  ];
  it.each(cases)('%s: every piece is bounded and together they are the whole text', (_, text) => {
    for (const kind of ['markdown', 'plain'] as const) {
      const { out, pieces } = rejoin(text, kind);
      expect(out).toBe(text);
      expect(pieces.length).toBeGreaterThan(1);
      for (const p of pieces) {
        expect(p.text.length).toBeLessThanOrEqual(SLICE.chars + 200);
        expect(p.text.split('\n').length).toBeLessThanOrEqual(SLICE.lines + 3);
        // No piece cuts a surrogate pair.
        expect(/^[\uDC00-\uDFFF]|[\uD800-\uDBFF]$/.test(text.slice(p.start, p.end))).toBe(false);
      }
    }
  });

  it('keeps a short text whole, as it is', () => {
    for (const text of ['', 'Hello **there**', table(20), code(30)]) {
      expect(allSlices(text)).toEqual([{ text, start: 0, end: text.length }]);
      expect(firstSlice(text).hiddenChars).toBe(0);
    }
  });

  it('closes a cut code block and opens it again, with its language', () => {
    const pieces = allSlices(code(3000));
    expect(pieces[0].text.endsWith('\n```')).toBe(true);
    for (const p of pieces.slice(1, -1)) {
      expect(p.text.startsWith('```ts\n')).toBe(true);
      expect(p.text.endsWith('\n```')).toBe(true);
    }
    // Each piece parses as code alone, never as prose.
    const tree = parseMarkdown(pieces[3].text, 'model');
    expect(tree.children.map((c) => (c.type === 'element' ? c.tagName : c.type)).filter((t) => t !== 'text')).toEqual(['pre']);
  });

  it('repeats the header of a cut table, so each piece is a table', () => {
    const pieces = allSlices(`Totals:\n\n${table(5000)}\n\nThat is all.`);
    expect(pieces.length).toBeGreaterThan(50);
    for (const p of pieces.slice(1, -1)) {
      expect(p.text.startsWith('| id | name | amount |\n|---|---|---:|\n')).toBe(true);
      expect(p).toMatchObject({ table: true, continued: true });
    }
    const tree = parseMarkdown(pieces[7].text, 'model');
    expect(tree.children.filter((c) => c.type === 'element').map((c) => (c as { tagName: string }).tagName)).toEqual(['table']);
  });

  it('never parts a table header from its delimiter row', () => {
    // Filler that ends right where the header falls at a piece's end.
    for (let pad = 40; pad < 70; pad++) {
      const text = `${Array.from({ length: pad }, (_, i) => `line ${i}`).join('\n')}\n${table(30)}`;
      for (const p of allSlices(text)) expect(/\|\n?$/.test(p.text) && !p.table && text.slice(p.end + 1).startsWith('|---')).toBe(false);
    }
  });

  it('reads no further than the first piece to collapse a text, and counts what is hidden', () => {
    const text = table(5000);
    const { piece, hiddenLines, hiddenChars } = firstSlice(text);
    expect(piece.start).toBe(0);
    expect(hiddenChars).toBe(text.length - piece.end);
    expect(hiddenLines).toBe(text.slice(piece.end + 1).split('\n').length);
    const first = slices(longLine(5_000_000)).next().value!;
    expect(first.text.length).toBe(SLICE.chars);
  });
});
