// An SVG image layer drawn in currentColor (as icon sets are) takes its layer's fill as that
// colour: the file is read once, and drawn with the colour set on its root. An image that does not
// use currentColor has nothing a fill could change, so the inspector offers it no fill.
import { useEffect } from 'react';
import { useStore } from 'zustand';
import { create } from 'zustand';
import { assetUrl } from '../../lib/assetUrl';

/** The text of each SVG source read so far; null for one that could not be read. */
export const useSvgTexts = create<{ texts: Record<string, string | null> }>(() => ({ texts: {} }));

export const isSvgSource = (src: string | null | undefined): src is string =>
  !!src && (/\.svg$/i.test(src) || /^data:image\/svg\+xml[;,]/i.test(src));

/** The text of an SVG data URL (percent-encoded or Base64). */
export function dataUrlText(url: string): string | null {
  const comma = url.indexOf(',');
  if (comma < 0) return null;
  const head = url.slice(0, comma);
  const body = url.slice(comma + 1);
  try {
    if (/;base64$/i.test(head)) return new TextDecoder().decode(Uint8Array.from(atob(body), (c) => c.charCodeAt(0)));
    return decodeURIComponent(body);
  } catch {
    return null;
  }
}

const reads = new Map<string, Promise<void>>();

/** Reads an SVG source once; later calls answer the same read. */
export function readSvgSource(src: string): Promise<void> {
  const known = reads.get(src);
  if (known) return known;
  const done = (text: string | null) => useSvgTexts.setState((s) => ({ texts: { ...s.texts, [src]: text } }));
  const read = src.startsWith('data:')
    ? Promise.resolve(done(dataUrlText(src)))
    : fetch(src.startsWith('/') ? assetUrl(src) : src).then((r) => (r.ok ? r.text() : null)).then(done, () => done(null));
  reads.set(src, read);
  return read;
}
const load = (src: string) => void readSvgSource(src);

/** The SVG uses currentColor, so a colour given to it shows. */
export const usesCurrentColor = (text: string | null | undefined) => !!text && /currentcolor/i.test(text);

const tinted = new Map<string, string | null>();

const ROOT = /<svg(?=[\s/>])([^>]*)>/i;
const STYLE = /(\sstyle\s*=\s*)(["'])([\s\S]*?)\2/i;

/** The SVG with `color` set on its root's inline style, as a data URL; null without an svg root. */
export function tintedSvgUrl(text: string, color: string): string | null {
  const key = `${color}\n${text}`;
  const known = tinted.get(key);
  if (known !== undefined) return known;
  let url: string | null = null;
  // Only what a colour is made of: nothing that could close the attribute or the tag.
  const safe = color.replace(/[^#\w(),.%\s-]/g, '');
  const root = ROOT.exec(text.replace(/<!--[\s\S]*?-->/g, (c) => ' '.repeat(c.length)));
  if (root && safe) {
    const attrs = root[1];
    // Inline style wins over the file's own colour attribute or rules on the root.
    const styled = STYLE.test(attrs)
      ? attrs.replace(STYLE, (_, lead: string, q: string, css: string) => `${lead}${q}${css};color:${safe}${q}`)
      : `${attrs.replace(/\/\s*$/, '')} style="color:${safe}"${/\/\s*$/.test(attrs) ? '/' : ''}`;
    const out = text.slice(0, root.index) + `<svg${styled}>` + text.slice(root.index + root[0].length);
    url = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(out)}`;
  }
  if (tinted.size > 2000) tinted.clear();
  tinted.set(key, url);
  return url;
}

const visible = (color: string | null | undefined): color is string =>
  !!color && color !== 'transparent' && color !== 'none';

/** The source to draw an image layer from: its own drawn in `color` when it takes one, else none. */
export function useTintedHref(src: string | null | undefined, color: string | null | undefined): string | undefined {
  const want = isSvgSource(src) && visible(color);
  const text = useStore(useSvgTexts, (s) => (want ? s.texts[src] : undefined));
  useEffect(() => {
    if (want) load(src);
  }, [want, src]);
  if (!want || !usesCurrentColor(text)) return undefined;
  return tintedSvgUrl(text!, color) ?? undefined;
}

/**
 * Whether every one of these image sources takes a fill: SVGs drawn in currentColor. Answers
 * false while one is still being read.
 */
export function useAllTakeFill(sources: (string | null | undefined)[]): boolean {
  const key = sources.map((s) => s ?? '').join('\n');
  const ok = useStore(useSvgTexts, (s) => sources.every((src) => isSvgSource(src) && usesCurrentColor(s.texts[src])));
  useEffect(() => {
    for (const src of sources) if (isSvgSource(src)) load(src);
  }, [key]); // eslint-disable-line react-hooks/exhaustive-deps
  return sources.length > 0 && ok;
}
