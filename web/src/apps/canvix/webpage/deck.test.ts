import JSZip from 'jszip';
import { describe, expect, it } from 'vitest';
import { deckColors, deckSlides, deckToPptx, exportSlug, plainText } from './deck';

const deck = `<!doctype html><html><head><style>.slide{}</style></head><body>
<section class="intro slide"><h1>Vorne &amp; you</h1><p>Vorne &amp; you</p><p>Fast&nbsp;<b>tools</b></p><script>x()</script></section>
<section class="slide"><h2>Problem</h2><ul><li>${'a'.repeat(250)}</li><li>two</li></ul><p>ignored</p></section>
<section class="slides"><h2>Not a slide</h2></section>
<section class="slide"><div><section><p>nested</p></section></div></section>
</body></html>`;

describe('deck slides', () => {
  it('reads titles and bullets by the slide rules', () => {
    const slides = deckSlides(deck);
    expect(slides.map((s) => s.title)).toEqual(['Vorne & you', 'Problem', '']);
    expect(slides[0].bullets).toEqual(['Fast tools']);
    expect(slides[1].bullets).toEqual(['a'.repeat(200), 'two']);
    expect(slides[2].bullets).toEqual(['nested']);
    expect(plainText('<style>p{}</style> a&lt;b&gt;  &quot;c&apos; ')).toBe('a<b> "c\'');
  });

  it('writes one pptx slide per section with its title, and refuses a page without slides', async () => {
    const bytes = await deckToPptx(deck, 'Deck', deckColors(null));
    const zip = await JSZip.loadAsync(bytes);
    const slides = Object.keys(zip.files).filter((f) => /^ppt\/slides\/slide\d+\.xml$/.test(f));
    expect(slides).toHaveLength(3);
    const first = await zip.file('ppt/slides/slide1.xml')!.async('string');
    expect(first).toContain('Vorne &amp; you');
    expect(first).toContain('0A0A0A');
    const third = await zip.file('ppt/slides/slide3.xml')!.async('string');
    expect(third).toContain('—');
    await expect(deckToPptx('<p>x</p>', 'x', deckColors(null))).rejects.toThrow('no slides found in this document');
  });

  it('takes only six-digit hex colours from the tokens', () => {
    expect(deckColors({ background: '#03060a', ink: 'rgba(0,0,0,1)', primary: '#fff' })).toEqual({ background: '03060A', ink: 'F2F2F2', accent: '00E0FF' });
    expect(exportSlug('My  Deck: Q3', 'deck')).toBe('my-deck-q3');
    expect(exportSlug('', 'page')).toBe('page');
  });
});
