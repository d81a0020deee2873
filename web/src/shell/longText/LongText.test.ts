import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import ReactMarkdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import rehypeRaw from 'rehype-raw';
import rehypeSanitize from 'rehype-sanitize';
import { describe, expect, it } from 'vitest';
import { LongText } from './LongText';
import { parseMarkdown } from './parse';
import { SLICE } from './slices';

const nextTask = () => new Promise((r) => setTimeout(r, 0));
const inner = (html: string) => html.replace(/^<div[^>]*>/, '').replace(/<\/div>$/, '');

const ORDINARY = [
  'Done. I read **notes.md** and found `3` callers:\n\n- `a.ts`\n- `b.ts`\n\nSee [the docs](https://example.com/docs).',
  '| file | uses |\n|---|---:|\n| a.ts | 3 |\n| b.ts | 12 |',
  '```ts\nexport const value = 1;\n```\n\n> quoted\n\n1. one\n2. two',
  'Raw <b>html</b> and <script>alert(1)</script> and [bad](javascript:alert(1)) ~~gone~~',
];

describe('LongText', () => {
  it('draws an ordinary message exactly as the Markdown view did', async () => {
    for (const text of ORDINARY) {
      await nextTask();
      const before = renderToStaticMarkup(createElement(ReactMarkdown, { remarkPlugins: [remarkGfm], rehypePlugins: [rehypeSanitize] }, text));
      const now = inner(renderToStaticMarkup(createElement(LongText, { text })));
      expect(now).toBe(before);
    }
  });

  it('draws a document with its sanitised HTML as the preview did', () => {
    const text = '# Title\n\n<details><summary>More</summary>\n\nHidden <img src="x.png" onerror="alert(1)">\n\n</details>';
    const before = renderToStaticMarkup(createElement(ReactMarkdown, { remarkPlugins: [remarkGfm], rehypePlugins: [rehypeRaw, rehypeSanitize] }, text));
    expect(renderToStaticMarkup(createElement(ReactMarkdown, { rehypePlugins: [() => () => parseMarkdown(text, 'document')] }, ''))).toBe(before);
  });

  it('draws one screenful or two of a long text, the rest behind "Show all", whatever its size', async () => {
    const rows = (n: number) => ['| # | name |', '|---|---|', ...Array.from({ length: n }, (_, i) => `| ${i} | item ${i} |`)].join('\n');
    const sizes: number[] = [];
    for (const [text, kind] of [
      [rows(5_000), 'markdown'], [rows(50_000), 'markdown'], ['x'.repeat(3_000_000), 'markdown'], ['line\n'.repeat(200_000), 'plain'],
    ] as const) {
      await nextTask();
      const html = renderToStaticMarkup(createElement(LongText, { text, kind }));
      expect(html).toContain('>Show all</button>');
      sizes.push(html.length);
      expect(html.length).toBeLessThan(SLICE.chars * 3);
    }
    // The hidden part is counted, in lines or, for one long line, in characters.
    expect(renderToStaticMarkup(createElement(LongText, { text: rows(5_000) }))).toMatch(/[\d,]+ more lines/);
    expect(renderToStaticMarkup(createElement(LongText, { text: 'x'.repeat(3_000_000) }))).toContain('2,994,000 more characters');
  });

  it('draws a long text through the view\'s own piece drawing, and a short one whole', () => {
    const piece = (t: string) => createElement('i', null, t.length);
    expect(renderToStaticMarkup(createElement(LongText, { text: 'short', kind: 'plain', piece }))).toBe('<div><i>5</i></div>');
    const html = renderToStaticMarkup(createElement(LongText, { text: 'word '.repeat(100_000), kind: 'plain', piece }));
    expect(html).toMatch(/^<div><div data-slice="true"><i>\d+<\/i><\/div>/);
    expect(html).toContain('Show all');
  });
});
