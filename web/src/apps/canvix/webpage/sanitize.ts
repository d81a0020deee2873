// The webpage as the preview frames receive it: nothing that could reconfigure or escape the frame.
// Parsed with DOMParser, never attached to the live document.
export const RESERVED_IDS = ['vorne-preview-payload', 'vorne-preview-bootstrap', 'vorne-preview-runtime', 'vorne-preview-policy'];
const RUNNABLE = new Set(['', 'text/javascript', 'application/javascript', 'module']);
export const INERT_TYPE = 'text/x-vorne-inert';
export const ORIGINAL_TYPE_ATTR = 'data-vorne-type';

export function sanitizeDocument(doc: Document): Document {
  for (const id of RESERVED_IDS) doc.querySelectorAll(`[id="${id}"]`).forEach((e) => e.remove());
  doc.querySelectorAll('base').forEach((e) => e.remove());
  doc.querySelectorAll('meta[http-equiv]').forEach((e) => {
    const v = (e.getAttribute('http-equiv') ?? '').trim().toLowerCase();
    if (v === 'content-security-policy' || v === 'refresh') e.remove();
  });
  doc.querySelectorAll('script').forEach((s) => {
    if (s.hasAttribute('src')) return s.remove();
    const type = (s.getAttribute('type') ?? '').trim().toLowerCase();
    if (!RUNNABLE.has(type)) return;
    s.setAttribute(ORIGINAL_TYPE_ATTR, type);
    s.setAttribute('type', INERT_TYPE);
  });
  return doc;
}

export function sanitizeHtml(html: string): string {
  const doc = sanitizeDocument(new DOMParser().parseFromString(html, 'text/html'));
  return `<!doctype html>\n${doc.documentElement.outerHTML}`;
}

/** A deck is a page with a section whose class list holds "slide". */
export const isDeck = (html: string) => /<section\b[^>]*\sclass\s*=\s*["']?[^"'>]*\bslide\b/i.test(html);
export const hasCanvas = (html: string) => /<canvas[\s>]/i.test(html);
