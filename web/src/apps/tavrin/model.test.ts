import { describe, expect, it } from 'vitest';
import { age, classifyLine, feedLines, modelLabels, renderReport, taskColor } from './model';

describe('feed lines', () => {
  it.each([
    ['▸ Read a.ts', 'dispatch'],
    ['  ✗ Bash', 'error'],
    ['✓ tests pass', 'report'],
    ['wrote notes.md', 'report'],
    ['npm test', 'dispatch'],
    ['insight: cache misses', 'finding'],
    ['hello', 'info'],
    // Errors win over every other word in the line.
    ['Search failed: permission denied', 'error'],
    ['Done reading the results', 'report'],
  ])('%s is %s', (line, kind) => expect(classifyLine(line)).toBe(kind));

  it('keeps the last five non-blank lines without trailing space', () => {
    const out = feedLines('a\n\nb  \n   \nc\nd\ne\nf\t\n');
    expect(out.map((l) => l.text)).toEqual(['b', 'c', 'd', 'e', 'f']);
  });
});

describe('report rendering', () => {
  it('escapes first, then applies the subset', () => {
    const md = ['## Done', '<b>x</b> is **ok** and `x`', 'second line', '', '- one', '- two', '', '> quoted', '', '```', 'a < b', '', 'c', '```'].join('\n');
    expect(renderReport(md)).toBe(
      '<h2>Done</h2>' +
        '<p>&lt;b&gt;x&lt;/b&gt; is <strong>ok</strong> and <code>x</code><br>second line</p>' +
        '<ul><li>one</li><li>two</li></ul>' +
        '<blockquote>quoted</blockquote>' +
        '<pre><code>a &lt; b\n\nc\n</code></pre>',
    );
  });

  it('leaves code blocks unformatted and writes no markup from the text', () => {
    expect(renderReport('```\n# not a heading **x**\n```')).toBe('<pre><code># not a heading **x**\n</code></pre>');
    expect(renderReport('<script>alert(1)</script>\n# <img src=x onerror=y>')).toBe(
      '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p><h1>&lt;img src=x onerror=y&gt;</h1>',
    );
  });
});

describe('labels', () => {
  it.each([
    [59_000, '59s'],
    [60_000, '1m'],
    [3_599_000, '59m'],
    [3_600_000, '1h'],
    [86_400_000, '1d'],
  ])('an age of %i ms reads %s', (ms, text) => expect(age(1_000_000_000 - ms, 1_000_000_000)).toBe(text));

  it('shows no age without a time', () => expect(age(null, 5)).toBe('—'));

  it('colours a task by the hash of its id', () => {
    // "T1": h = 84·31 + 49 = 2653, entry 2653 mod 6 = 1.
    expect(taskColor('T1')).toBe('#ffce5c');
    expect(taskColor('')).toBe('#ff8a3d');
  });

  it.each([
    ['', 'Opus 4.8', 'opus-4.8'],
    ['claude-sonnet-5', 'Sonnet 5', 'sonnet-5'],
    ['provider:builtin%3Aanthropic/claude-haiku-4-5-20251001', 'Haiku 4.5', 'haiku-4.5'],
    ['gpt-9-unknown', 'gpt-9-unknown', 'gpt-9-unknown'],
  ])('model %s reads %s', (stored, label, short) => expect(modelLabels(stored)).toMatchObject({ label, short }));
});
