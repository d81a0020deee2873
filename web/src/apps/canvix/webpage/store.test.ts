import { beforeEach, describe, expect, it } from 'vitest';
import { isWebpageArtifact, MAX_HTML_BYTES, pageTitle } from './artifact';
import { useWebpage, webpageOps } from './store';

const page = { version: 1 as const, html: '<p>x</p>', title: 'T', open: true };

describe('the stored webpage', () => {
  it.each([
    ['a page', page, true],
    ['another version', { ...page, version: 2 }, false],
    ['no open flag', { ...page, open: 'yes' }, false],
    ['a title at the limit', { ...page, title: 't'.repeat(16_384) }, true],
    ['a title over the limit', { ...page, title: 't'.repeat(16_385) }, false],
    // 8,333,334 three-byte characters: few UTF-16 units, but more than 25,000,000 bytes.
    ['a page over the byte limit', { ...page, html: '€'.repeat(Math.ceil(MAX_HTML_BYTES / 3) + 1) }, false],
    ['a page at the byte limit', { ...page, html: 'a'.repeat(MAX_HTML_BYTES) }, true],
  ])('%s', (_, v, ok) => {
    expect(isWebpageArtifact(v)).toBe(ok);
  });

  it('takes the title element, else "Untitled page"', () => {
    expect(pageTitle('<title> Tom &amp; Jerry\n</title>')).toBe('Tom & Jerry');
    expect(pageTitle('<h1>x</h1>')).toBe('Untitled page');
  });
});

describe('the webpage store', () => {
  beforeEach(() => webpageOps.load('p1', null));

  it('applies a page to its own project only, opened and titled, and refuses one too large', () => {
    expect(webpageOps.artifact()).toBeNull();
    expect(() => webpageOps.apply('p2', '<title>A</title>')).toThrow();
    expect(() => webpageOps.apply('p1', 'a'.repeat(MAX_HTML_BYTES + 1))).toThrow(/larger than 25,000,000 bytes/);
    webpageOps.apply('p1', '<title>A</title>');
    expect(webpageOps.artifact()).toEqual({ version: 1, html: '<title>A</title>', title: 'A', open: true });
  });

  it('takes an edited page for the same project and keeps its title', () => {
    webpageOps.load('p1', page);
    expect(webpageOps.replaceHtml('p2', '<p>y</p>')).toBe(false);
    expect(webpageOps.replaceHtml('p1', '<title>Other</title><p>y</p>')).toBe(true);
    expect(useWebpage.getState()).toMatchObject({ html: '<title>Other</title><p>y</p>', title: 'T' });
  });
});
