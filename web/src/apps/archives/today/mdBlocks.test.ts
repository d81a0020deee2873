import { describe, expect, it } from 'vitest';
import { fitBlocks } from '../noteSchema';
import { noteMarkdown, readMarkdown, type MdBlock } from './mdBlocks';

// Constructs of real documents, each with what the note must hold afterwards.
const FIXTURE = `---
title: The Slice Type
tags: [rust]
---
<!-- generated; do not edit -->

# The Slice Type

Slices let you reference a run of elements
instead of the whole collection,
as [the chapter on \`Vec\`][vec] and [ownership] explain.

\`\`\`rust,ignore
fn first_word(s: &String) -> usize {
    let bytes = s.as_bytes();

}
\`\`\`

After the fence, *prose* again with a hard  
break.

> **Note:** a quote with a list:
>
> - first point
> - second point

1. Read [\`String\`](ch08-02-strings.md)
   over two lines
2. Then **\`&str\`** and *\`usize\`*

   a second paragraph of the item

- [x] done
- [ ] open
  - nested

| Left | Centre | Right |
| :--- | :---: | ---: |
| a | \`b\` | [c](https://example.org/c) |

<figure><img src="img/trpl04-06.svg" alt="world"><figcaption>A string slice</figcaption></figure>

<div class="warning">Raw HTML stays</div>

[![build](https://example.org/badge.svg)](https://example.org/ci) and a note[^1].

[^1]: The footnote text.

---

[vec]: ch08-01-vectors.md
[ownership]: ch04-00-understanding-ownership.md
`;

type Shape = { type: string; text: string; props?: Record<string, unknown>; children?: Shape[] };

const inlineText = (c: unknown): string =>
  Array.isArray(c)
    ? c
        .map((i) => {
          if (i.type === 'link') return `[${inlineText(i.content)}](${i.href})`;
          const on = Object.keys(i.styles ?? {}).filter((k) => i.styles[k]).sort();
          return on.length ? `{${on.join(',')}:${i.text}}` : i.text;
        })
        .join('')
    : '';

const KEPT_PROPS = ['level', 'language', 'checked', 'url', 'caption', 'start'];
function shape(blocks: MdBlock[]): Shape[] {
  return blocks.map((b) => {
    const props = Object.fromEntries(KEPT_PROPS.filter((k) => b.props[k] !== undefined).map((k) => [k, b.props[k]]));
    const table = b.content && !Array.isArray(b.content) ? b.content : null;
    return {
      type: b.type,
      text: table ? table.rows.map((r) => r.cells.map((c) => `${c.props.textAlignment ?? ''}:${inlineText(c.content)}`).join(' | ')).join(' / ') : inlineText(b.content),
      ...(Object.keys(props).length ? { props } : {}),
      ...(b.children.length ? { children: shape(b.children) } : {}),
    };
  });
}

let seq = 0;
const id = () => `t-${++seq}`;

describe('Markdown import of real-world constructs', () => {
  const md = readMarkdown('/book/ch04-03-slices.md', FIXTURE, id);
  const blocks = shape(md.blocks);
  const find = (type: string, text: RegExp) => blocks.find((b) => b.type === type && text.test(b.text));

  it('takes the title from the front matter, drops the comment before the heading, and keeps the tags', () => {
    expect([md.title, md.tags]).toEqual(['The Slice Type', ['rust']]);
    expect(blocks[0]).toMatchObject({ type: 'paragraph', text: expect.stringMatching(/^Slices/) });
  });

  it.each<[string, () => unknown, unknown]>([
    ['soft breaks join a paragraph; reference links resolve; code in a link keeps the link', () => find('paragraph', /^Slices/)?.text,
      'Slices let you reference a run of elements instead of the whole collection, as [the chapter on Vec](ch08-01-vectors.md) and [ownership](ch04-00-understanding-ownership.md) explain.'],
    ['a fence whose info string has a comma is code in its first word\'s language', () => find('codeBlock', /first_word/),
      { type: 'codeBlock', text: 'fn first_word(s: &String) -> usize {\n    let bytes = s.as_bytes();\n\n}', props: { language: 'rust' } }],
    ['prose after the fence is prose; a hard break stays', () => find('paragraph', /^After/)?.text, 'After the fence, {italic:prose} again with a hard\nbreak.'],
    ['a quote keeps its Markdown and its list', () => find('quote', /Note/),
      { type: 'quote', text: '{bold:Note:} a quote with a list:', children: [{ type: 'bulletListItem', text: 'first point' }, { type: 'bulletListItem', text: 'second point' }] }],
    ['a list item takes its continuation line; code stays code without the marks it cannot carry', () => blocks.filter((b) => b.type === 'numberedListItem'), [
      { type: 'numberedListItem', text: 'Read [String](ch08-02-strings.md) over two lines' },
      { type: 'numberedListItem', text: 'Then {code:&str} and {code:usize}', children: [{ type: 'paragraph', text: 'a second paragraph of the item' }] },
    ]],
    ['to-dos and their nesting', () => blocks.filter((b) => b.type === 'checkListItem'), [
      { type: 'checkListItem', text: 'done', props: { checked: true } },
      { type: 'checkListItem', text: 'open', props: { checked: false }, children: [{ type: 'bulletListItem', text: 'nested' }] },
    ]],
    ['a table keeps its column alignment', () => find('table', /Left/)?.text,
      'left:Left | center:Centre | right:Right / left:a | center:{code:b} | right:[c](https://example.org/c)'],
    ['an HTML figure is an image with its caption; other HTML is kept as code', () => blocks.filter((b) => b.type === 'image' || b.props?.language === 'html'), [
      { type: 'image', text: '', props: { url: 'img/trpl04-06.svg', caption: 'A string slice' } },
      { type: 'codeBlock', text: '<div class="warning">Raw HTML stays</div>', props: { language: 'html' } },
    ]],
    ['a badge inside a link is the link; a footnote stays text', () => blocks.filter((b) => b.type === 'paragraph').slice(-2).map((b) => b.text),
      ['[build](https://example.org/ci) and a note[^1].', '[^1]: The footnote text.']],
    ['a rule is a divider', () => blocks.at(-1), { type: 'divider', text: '' }],
  ])('%s', (_, got, want) => {
    expect(got()).toEqual(want);
  });

  it('names what it kept as text or code', () => {
    expect(md.leftOut).toEqual([
      'HTML kept as code',
      'image inside a link kept as its text',
      'footnote kept as text (2×)',
    ]);
    expect(md.codeBlocks).toBe(1);
  });

  it('every block builds in the editor as it was imported', () => {
    expect(fitBlocks(md.blocks).changed).toBe(0);
  });

  it('exports Markdown that imports back to the same blocks, and the same file again', () => {
    const out = noteMarkdown(md.title, md.blocks);
    const back = readMarkdown('/out/x.md', out, id);
    expect(back.title).toBe(md.title);
    expect(shape(back.blocks)).toEqual(blocks);
    expect(noteMarkdown(back.title, back.blocks)).toBe(out);
  });

  it('a 2 MB file imports whole: every fence and block', { timeout: 600_000 }, () => {
    const body = FIXTURE.slice(FIXTURE.indexOf('# The Slice Type'));
    const copies = Math.ceil(2_000_000 / body.length);
    const big = readMarkdown('/book/big.md', Array(copies).fill(body).join('\n\n'), id);
    expect(big.blocks.filter((b) => b.type === 'codeBlock' && b.props.language === 'rust')).toHaveLength(copies);
    expect(big.blocks.filter((b) => b.type === 'table')).toHaveLength(copies);
    expect(fitBlocks(big.blocks).changed).toBe(0);
  });
});

// Constructs of package READMEs: markup, badges in titles, code spans over lines, breaks in cells.
const README = `# ![logo](img/logo.png) Flat [![npm](https://e.org/npm.svg)](https://e.org/pkg) <img src="img/mark.png"> \`lib\`

Press <kbd>Ctrl</kbd> and see <a href="https://e.org/docs">the docs</a>.

A \`code span
over two lines\` and **Go to [**the landing page**](https://e.org) to browse.**

| Option | Notes |
| --- | --- |
| \`a\` | first<br>second |

<p align="center">Made with care <img src="img/heart.png"></p>
`;

describe('Markdown import of package READMEs', () => {
  const md = readMarkdown('/pkgs/flat.md', README, id);
  const blocks = shape(md.blocks);

  it('takes the title from the heading\'s text; its pictures stay in the note', () => {
    expect(md.title).toBe('Flat lib');
    expect(blocks.slice(0, 3)).toEqual([
      { type: 'image', text: '', props: { url: 'img/logo.png', caption: 'logo' } },
      { type: 'paragraph', text: '[npm](https://e.org/pkg)' },
      { type: 'image', text: '', props: { url: 'img/mark.png', caption: '' } },
    ]);
    // A heading that is only a picture is no title: the file's name is, and the heading stays.
    const logoOnly = readMarkdown('/pkgs/logo-only.md', '# ![logo](l.png)\n\ntext', id);
    expect([logoOnly.title, shape(logoOnly.blocks)[0].type]).toEqual(['logo-only', 'heading']);
  });

  it.each<[string, RegExp, string]>([
    ['markup in text is kept as written, as code', /^Press/, 'Press {code:<kbd>}Ctrl{code:</kbd>} and see {code:<a href="https://e.org/docs">}the docs{code:</a>}.'],
    ['a code span stays on one line; spaces at the ends of bold stand outside it', /^A /,
      'A {code:code span over two lines} and {bold:Go to} [{bold:the landing page}](https://e.org) {bold:to browse.}'],
    ['a break in a table cell', /Option/, ':Option | :Notes / :{code:a} | :first\nsecond'],
  ])('%s', (_, text, want) => {
    expect(blocks.find((b) => text.test(b.text))?.text).toBe(want);
  });

  it('keeps HTML around text as written, its pictures as images', () => {
    expect(blocks.slice(-2)).toEqual([
      { type: 'image', text: '', props: { url: 'img/heart.png', caption: '' } },
      { type: 'codeBlock', text: '<p align="center">Made with care <img src="img/heart.png"></p>', props: { language: 'html' } },
    ]);
  });

  it('exports Markdown that imports back to the same blocks', () => {
    const out = noteMarkdown(md.title, md.blocks);
    const back = readMarkdown('/out/flat.md', out, id);
    expect(back.title).toBe(md.title);
    expect(shape(back.blocks)).toEqual(blocks);
    expect(fitBlocks(md.blocks).changed).toBe(0);
  });

  it('a long file read in parts gives each part the blocks it has alone: definitions in code are not taken', () => {
    const chunk = `## Styles

Use [the sheet][sheet] and [the guide][guide].

\`\`\`css
[sheet]: https://wrong.example/
[data-ref]::before {
  content: '[';
}
\`\`\`

${'Filler text of a long page, long enough to make the file go past a part. '.repeat(40)}
`;
    const defs = '[sheet]: https://e.org/sheet.css\n[guide]: https://e.org/guide "Guide"\n';
    const alone = shape(readMarkdown('/a.md', `# Page\n\n${chunk}\n${defs}`, id).blocks);
    const copies = 20;
    const long = shape(readMarkdown('/a.md', `# Page\n\n${Array(copies).fill(chunk).join('\n')}\n${defs}`, id).blocks);
    expect(long).toEqual(Array(copies).fill(alone).flat());
    expect(alone[1].text).toBe('Use [the sheet](https://e.org/sheet.css) and [the guide](https://e.org/guide).');
  });
});

describe('HTML in imported Markdown', () => {
  // Each file's blocks as "type:text", and its title.
  const read = (raw: string) => {
    const md = readMarkdown('/book/ch01-02-hello.md', raw, id);
    return { title: md.title, blocks: shape(md.blocks).map((b) => `${b.type}:${b.text}`), leftOut: md.leftOut };
  };

  it.each<[string, string, string, string[]]>([
    ['a comment before a fence is dropped', '# Hello\n\n<!-- ignore -->\n\n```rust\nfn main() {}\n```', 'Hello', ['codeBlock:fn main() {}']],
    ['a comment and an anchor opening the file leave the title to the heading', '<!-- generated -->\n<a id="hello"></a>\n\n## Hello, World!\n\ntext', 'Hello, World!', ['paragraph:text']],
    ['an anchor on the line before the heading', '<a name="top"></a>\n# Top\n\ntext', 'Top', ['paragraph:text']],
    ['an anchor inside the heading stays out of title and note', '# <a id="x"></a>Install\n\ntext', 'Install', ['paragraph:text']],
    ['an inline comment and an empty anchor in text', '# T\n\nBefore <!-- note to self --> after <a id="here"></a>here.', 'T', ['paragraph:Before after here.']],
    ['a self-closed anchor and an empty span', '# T\n\nGo <a name="x"/>on<span class="s"></span>.', 'T', ['paragraph:Go on.']],
    ['bare wrapper tags around Markdown are dropped, the Markdown kept', '# T\n\n<div align="center">\n\n**Bold**\n\n</div>', 'T', ['paragraph:{bold:Bold}']],
    ['a multi-line comment block', '# T\n\n<!--\nTODO: rewrite\n\nstill the comment\n-->\n\ntext', 'T', ['paragraph:text']],
    ['a rule in HTML is a divider', '# T\n\n<hr/>\n\ntext', 'T', ['divider:', 'paragraph:text']],
    ['HTML that shows text is kept as code, without its comment', '# T\n\n<div class="warning"><!-- x -->Careful</div>', 'T', ['codeBlock:<div class="warning">Careful</div>']],
    ['a link in HTML is kept as written', '# T\n\nSee <a href="https://e.org">the docs</a>.', 'T', ['paragraph:See {code:<a href="https://e.org">}the docs{code:</a>}.']],
    ['a file of nothing but a comment: the title from the file name, one empty paragraph', '<!-- empty -->', 'ch01-02-hello', ['paragraph:']],
  ])('%s', (_, raw, title, blocks) => {
    const got = read(raw);
    expect([got.title, got.blocks]).toEqual([title, blocks]);
  });

  it('dropped markup is not counted as left out', () => {
    expect(read('<!-- a -->\n<a id="b"></a>\n\n# T\n\nx <!-- c --> y').leftOut).toEqual([]);
  });
});

describe('blocks the editor cannot build', () => {
  const t = (text: string, styles: Record<string, boolean> = {}) => ({ type: 'text', text, styles });
  const para = (...content: unknown[]) => ({ id: 'p', type: 'paragraph', props: {}, content, children: [] as unknown[] });

  it.each<[string, unknown, unknown]>([
    ['code inside a link keeps the link and its text', para({ type: 'link', href: 'vorne://note/A', content: [t('Vec', { code: true })] }),
      [{ type: 'link', href: 'vorne://note/A', content: [t('Vec')] }]],
    ['code that is also bold stays code', para(t('x', { code: true, bold: true }), t(' y', { italic: true })), [t('x', { code: true }), t(' y', { italic: true })]],
    ['a table cell with code in a link', {
      id: 't', type: 'table', props: {}, children: [],
      content: { type: 'tableContent', columnWidths: [null], rows: [{ cells: [{ type: 'tableCell', props: {}, content: [{ type: 'link', href: 'https://e.org', content: [t('a', { code: true })] }] }] }] },
    }, { type: 'tableContent', columnWidths: [null], rows: [{ cells: [{ type: 'tableCell', props: {}, content: [{ type: 'link', href: 'https://e.org', content: [t('a')] }] }] }] }],
  ])('%s', (_, block, content) => {
    const fitted = fitBlocks([block]);
    expect(fitted.changed).toBe(1);
    expect((fitted.blocks[0] as { content: unknown }).content).toEqual(content);
  });

  it('a child that cannot be built becomes its text; its parent and the blocks that build stay as they are', () => {
    const ok = para(t('fine'));
    const bad = { id: 'h', type: 'heading', props: { level: 2 }, content: [t('x')], children: [{ id: 'c', type: 'codeBlock', props: {}, content: [{ type: 'link', href: 'x', content: [t('in code')] }], children: [] }] };
    const fitted = fitBlocks([ok, bad]);
    expect(fitted.blocks[0]).toBe(ok);
    expect(fitted.blocks[1]).toMatchObject({ type: 'heading', children: [{ id: 'c', type: 'paragraph', content: [t('in code')] }] });
  });
});
