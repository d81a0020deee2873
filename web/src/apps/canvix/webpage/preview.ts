// The documents of the isolated preview: an outer guard frame that holds the page in an inner
// content frame. Both are sandboxed with scripts only, carry their own policy and start with the
// preview bootstrap, which runs the frame's program from the configuration it reads.
import bootstrap from '../../../lib/previewBootstrap.js?raw';
import contentProgram from './runtime/content.js?raw';
import guardProgram from './runtime/guard.js?raw';
import { sanitizeDocument } from './sanitize';

export const FRAME_SANDBOX = 'allow-scripts';
export const PING_MS = 8000;

let bootstrapHash: Promise<string> | null = null;

/** The policy source of the bootstrap: "'sha256-" + its Base64 digest + "'". */
export function bootstrapSource(): Promise<string> {
  bootstrapHash ??= crypto.subtle.digest('SHA-256', new TextEncoder().encode(bootstrap)).then((d) => {
    let bin = '';
    for (const b of new Uint8Array(d)) bin += String.fromCharCode(b);
    return `'sha256-${btoa(bin)}'`;
  });
  return bootstrapHash;
}

const FONT_STYLES = 'https://fonts.googleapis.com';
const FONT_FILES = 'https://fonts.gstatic.com';

/** What both frames allow: evaluated scripts after the bootstrap, no network. A frame made from
 *  `srcdoc` keeps its parent's policy besides its own, so the guard allows all the page may load. */
function framePolicy(hash: string, frames: string[]): string {
  return [
    "default-src 'none'",
    `script-src ${hash} 'unsafe-eval'`,
    `style-src 'unsafe-inline' ${FONT_STYLES}`,
    `font-src ${FONT_FILES}`,
    'img-src data: blob:',
    'media-src data: blob:',
    'worker-src blob:',
    ...frames,
    "connect-src 'none'",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ');
}

/** The content frame's policy: no frames of its own. */
export function contentPolicy(hash: string): string {
  return framePolicy(hash, ["frame-src 'none'", "child-src 'none'"]);
}

/** The guard frame's policy: the same, but it may hold the content frame. */
export function guardPolicy(hash: string): string {
  return framePolicy(hash, ['frame-src about:']);
}

/** JSON that stays inert inside a script element. */
const scriptJson = (v: unknown) => JSON.stringify(v).replace(/</g, '\\u003c').replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');

const attr = (s: string) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;');

/** The head's first elements: the policy, the configuration and the bootstrap that reads it. */
function preamble(policy: string, config: Record<string, unknown>): string {
  return (
    `<meta http-equiv="Content-Security-Policy" id="vorne-preview-policy" content="${attr(policy)}">` +
    `<script type="application/json" id="vorne-preview-payload">${scriptJson(config)}</script>` +
    `<script id="vorne-preview-bootstrap">${bootstrap}</script>`
  );
}

/** The page for the content frame: sanitised, with its preamble first in the head. */
export function contentDocument(html: string, hash: string, token: string): string {
  const doc = sanitizeDocument(new DOMParser().parseFromString(html, 'text/html'));
  const head = doc.head;
  // The preamble goes in as text so the bootstrap stays byte for byte what the policies allow.
  // The marker carries the token, so no comment of the page can stand in for it.
  const marker = `vorne-preview-preamble-${token}`;
  head.insertBefore(doc.createComment(marker), head.firstChild);
  const text = `<!doctype html>\n${doc.documentElement.outerHTML}`;
  const config = { role: 'content', token, runtime: contentProgram };
  return text.replace(`<!--${marker}-->`, () => preamble(contentPolicy(hash), config));
}

/** The guard frame's document, which creates the content frame from `content`. */
export function guardDocument(content: string, hash: string, token: string): string {
  const config = { role: 'guard', token, pingMs: PING_MS, content, runtime: guardProgram };
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    preamble(guardPolicy(hash), config) +
    '<meta name="referrer" content="no-referrer">' +
    '<style>html,body{margin:0;width:100%;height:100%;overflow:hidden;background:#fff}iframe{display:block;border:0;width:100%;height:100%}</style>' +
    '</head><body></body></html>'
  );
}

export function previewToken(): string {
  const a = new Uint8Array(16);
  crypto.getRandomValues(a);
  return [...a].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/** Both documents for a page: the guard's, holding the content's. */
export async function previewDocuments(html: string): Promise<string> {
  const hash = await bootstrapSource();
  const token = previewToken();
  return guardDocument(contentDocument(html, hash, token), hash, token);
}
