import { describe, expect, it } from 'vitest';
import { wrapLines } from './textWrap';

// Every character is 8 px wide.
const measure = (t: string) => t.length * 8;

describe('text layer line breaking', () => {
  it.each([
    ['a line that fits stays whole', ['Team plan'], 200, ['Team plan']],
    ['a line a little past an estimated box stays whole', ['Ship faster now'], 110, ['Ship faster now']],
    ['a long line breaks between words within the box', ['Shared previews, audit log, SSO and priority builds.'], 200,
      ['Shared previews, audit', 'log, SSO and priority', 'builds.']],
    ['a word longer than the box keeps a line of its own', ['a supercalifragilistic b'], 60, ['a', 'supercalifragilistic', 'b']],
    ['given line breaks stay, blank lines too', ['one two three four five six', '', 'x'], 80, ['one two', 'three four', 'five six', '', 'x']],
    ['no width: nothing breaks', ['one two three four five six'], 0, ['one two three four five six']],
  ])('%s', (_name, lines, width, expected) => {
    expect(wrapLines(lines, width, 16, measure)).toEqual(expected);
  });
});
