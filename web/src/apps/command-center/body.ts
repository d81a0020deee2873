// A message body cut into prose, web addresses and file paths, with the produced files listed after
// the artifacts marker.
import { ARTIFACTS_MARKER } from './store';

export type Segment =
  | { kind: 'text'; text: string }
  | { kind: 'url'; text: string }
  | { kind: 'path'; text: string };

export interface Body {
  segments: Segment[];
  produced: string[];
}

// Web addresses and paths end before white space, quotes, backticks, ")" or "]".
const TOKEN = /(https?:\/\/[^\s"'`)\]]+)|((?:~|\/(?:Users|tmp|private|home))\/[^\s"'`)\]]*)/g;
// Nor do they end in sentence punctuation.
const trimEnd = (s: string) => s.replace(/[.,;:]+$/, '');

export function splitProse(prose: string): Segment[] {
  const out: Segment[] = [];
  let last = 0;
  const push = (kind: Segment['kind'], text: string) => {
    if (!text) return;
    const prev = out[out.length - 1];
    if (kind === 'text' && prev?.kind === 'text') prev.text += text;
    else out.push({ kind, text } as Segment);
  };
  for (const m of prose.matchAll(TOKEN)) {
    const at = m.index ?? 0;
    const isUrl = m[1] !== undefined;
    // A path counts only where a word or another path does not run into it.
    if (!isUrl && at > 0 && /[\w/.~-]/.test(prose[at - 1])) continue;
    const token = trimEnd(m[0]);
    if (!isUrl && token.replace(/^~/, '').replace(/\//g, '') === '') continue;
    push('text', prose.slice(last, at));
    push(isUrl ? 'url' : 'path', token);
    last = at + token.length;
  }
  push('text', prose.slice(last));
  return out;
}

/** The prose of a body and the files listed after its artifacts marker. */
export function splitBody(body: string): { prose: string; produced: string[] } {
  const at = body.indexOf(ARTIFACTS_MARKER);
  if (at < 0) return { prose: body, produced: [] };
  const prose = body.slice(0, at).replace(/\s+$/, '');
  const produced = body
    .slice(at + ARTIFACTS_MARKER.length)
    .split('\n')
    .map((l) => l.trim())
    .filter(Boolean);
  return { prose, produced };
}

export function parseBody(body: string): Body {
  const { prose, produced } = splitBody(body);
  return { segments: splitProse(prose), produced };
}

const OPENED = /\.(html?|png|jpe?g|gif|webp|svg|pdf|md|mov|mp4)$/i;
const IMAGE = /\.(png|jpe?g|gif|webp|svg)$/i;

/** Files of these kinds open in their program; any other path is shown in the file manager. */
export const opensAsFile = (path: string) => OPENED.test(path);
export const isImagePath = (path: string) => IMAGE.test(path);

export function urlLabel(url: string): string {
  try {
    const u = new URL(url);
    return u.pathname === '/' ? u.host : u.host + u.pathname;
  } catch {
    return url;
  }
}

export const pathLabel = (path: string) => {
  const parts = path.replace(/\/+$/, '').split('/');
  return parts[parts.length - 1] || path;
};
