// The webpage artifact as a design document stores it, with its limits; pure, so the document's
// validation can use it.
import type { Webpage } from '../types';

export const MAX_HTML_BYTES = 25_000_000;
export const MAX_TITLE_CHARS = 16_384;
export const DEFAULT_TITLE = 'Untitled page';
export const PAGE_TOO_LARGE = `The page is larger than ${MAX_HTML_BYTES.toLocaleString('en-US')} bytes.`;

/** Within the page limit of 25,000,000 bytes of UTF-8. */
export function pageFits(html: string): boolean {
  if (html.length > MAX_HTML_BYTES) return false;
  // A UTF-16 unit takes at most 3 bytes in UTF-8: only long pages need counting.
  return html.length * 3 <= MAX_HTML_BYTES || new TextEncoder().encode(html).length <= MAX_HTML_BYTES;
}

/** A stored webpage: version 1, the page within its byte limit, the title within its length. */
export function isWebpageArtifact(v: unknown): v is Webpage {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return false;
  const w = v as Record<string, unknown>;
  return (
    w.version === 1 &&
    typeof w.html === 'string' &&
    pageFits(w.html) &&
    typeof w.title === 'string' &&
    w.title.length <= MAX_TITLE_CHARS &&
    typeof w.open === 'boolean'
  );
}

/** The title element's text, else the default title, cut to the title limit. */
export function pageTitle(html: string): string {
  const raw = /<title[^>]*>([\s\S]*?)<\/title>/i.exec(html)?.[1] ?? '';
  const text = raw
    .replace(/&amp;/g, '&')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#39;|&apos;/g, "'")
    .replace(/\s+/g, ' ')
    .trim();
  return (text || DEFAULT_TITLE).slice(0, MAX_TITLE_CHARS);
}
