// Where a link in drawn model text or a previewed document goes. Nothing in such text may move the
// desktop's own page: a web or mail address opens in the system's browser, a link to a file of the
// project opens that file (where the view can open one), and anything else does nothing.

export type LinkTarget =
  | { kind: 'web'; url: string }
  | { kind: 'file'; path: string }
  | { kind: 'anchor'; id: string }
  | { kind: 'none' };

/** The document a relative link is read from, and the project it may lead into. */
export interface LinkBase {
  from: string;
  root: string | null;
}

function decode(s: string): string | null {
  try {
    return decodeURIComponent(s);
  } catch {
    return null;
  }
}

export function linkTarget(href: string | null | undefined, base?: LinkBase): LinkTarget {
  const h = (href ?? '').trim();
  if (!h) return { kind: 'none' };
  if (/^(https?:\/\/|mailto:)/i.test(h)) return { kind: 'web', url: h };
  if (h.startsWith('#')) {
    const id = decode(h.slice(1));
    return id ? { kind: 'anchor', id } : { kind: 'none' };
  }
  // Another scheme (javascript:, file:, data:, the app's own) or a host without one.
  if (/^[a-z][a-z0-9+.-]*:/i.test(h) || h.startsWith('//') || !base?.root) return { kind: 'none' };
  const rel = decode(h.split(/[?#]/)[0]);
  if (!rel) return { kind: 'none' };
  const root = base.root.replace(/\/+$/, '');
  const dir = base.from.slice(0, Math.max(0, base.from.lastIndexOf('/')));
  const parts: string[] = [];
  for (const part of `${rel.startsWith('/') ? root : dir}/${rel}`.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') parts.pop();
    else parts.push(part);
  }
  const path = `/${parts.join('/')}`;
  return path.startsWith(`${root}/`) ? { kind: 'file', path } : { kind: 'none' };
}

/** What a view does with a link; a kind it has no handler for does nothing. */
export interface LinkHandlers {
  web?: (url: string) => void;
  file?: (path: string) => void;
  anchor?: (id: string, container: Element) => void;
}

/** Scrolls to the heading or named element of the same text, as an in-page link would. */
export function scrollToAnchor(id: string, container: Element): void {
  const esc = (s: string) => (typeof CSS !== 'undefined' && CSS.escape ? CSS.escape(s) : s.replace(/["\\]/g, '\\$&'));
  const el = container.querySelector(`[id="${esc(id)}"], [id="user-content-${esc(id)}"], [name="${esc(id)}"], [name="user-content-${esc(id)}"]`);
  el?.scrollIntoView({ block: 'start' });
}

interface ClickLike {
  target: EventTarget | null;
  currentTarget: EventTarget | null;
  button?: number;
  preventDefault(): void;
}

/**
 * A click (or middle click) anywhere in a container of drawn text: one on a link never follows it;
 * the link's target goes to its handler. Returns whether it was a link.
 */
export function containLinkClick(e: ClickLike, handlers: LinkHandlers, base?: LinkBase): boolean {
  const start = e.target as Element | null;
  const link = start && typeof start.closest === 'function' ? start.closest('a[href], area[href]') : null;
  const container = e.currentTarget as Element | null;
  if (!link || (container && !container.contains(link))) return false;
  e.preventDefault();
  if (e.button !== undefined && e.button !== 0) return true;
  const t = linkTarget(link.getAttribute('href'), base);
  if (t.kind === 'web') handlers.web?.(t.url);
  else if (t.kind === 'file') handlers.file?.(t.path);
  else if (t.kind === 'anchor' && container) (handlers.anchor ?? scrollToAnchor)(t.id, container);
  return true;
}
