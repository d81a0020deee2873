// The preview's message channel as the parent reads it: only well-formed messages of the channel
// and version, within the limits the content side keeps too. Anything else is dropped.
import { pageFits } from './artifact';

export const CHANNEL = 'vorne:canvix-preview';
export const VERSION = 1;
export const COMMANDS = ['set-edit', 'patch-style', 'delete-selection', 'duplicate-selection', 'move-selection', 'record-canvas'] as const;
export const EVENTS = ['ready', 'startup-error', 'selection', 'persist', 'external-link', 'record-result', 'record-error'] as const;
export const MAX_RECORD_BYTES = 100_000_000;
export const COMPUTED_KEYS = ['font-size', 'font-weight', 'line-height', 'letter-spacing', 'color', 'background-color', 'padding', 'margin', 'border', 'border-radius'];

export interface Selection {
  path: number[];
  rect: { x: number; y: number; width: number; height: number };
  tag: string;
  className: string;
  inlineStyle: string;
  outerHTML: string;
  computed: Record<string, string>;
}
export type PreviewEvent =
  | { type: 'ready' }
  | { type: 'startup-error'; message: string }
  | { type: 'selection'; selection: Selection | null }
  | { type: 'persist'; html: string }
  | { type: 'external-link'; url: string }
  | { type: 'record-result'; requestId: string; bytes: Uint8Array; extension: 'mp4' | 'webm' }
  | { type: 'record-error'; requestId: string; message: string };

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown, max: number): v is string => typeof v === 'string' && v.length <= max;

function selection(v: unknown): Selection | null | undefined {
  if (v === null) return null;
  if (!isObj(v)) return undefined;
  const { path, rect, tag, className, inlineStyle, outerHTML, computed } = v;
  if (!Array.isArray(path) || path.length > 64 || !path.every((i) => Number.isInteger(i) && i >= 0 && i <= 100_000)) return undefined;
  if (!isObj(rect)) return undefined;
  const box = ['x', 'y', 'width', 'height'].map((k) => rect[k]);
  if (!box.every((n) => typeof n === 'number' && Number.isFinite(n) && Math.abs(n) <= 10_000_000)) return undefined;
  if (!str(tag, 100) || !str(className, 1000) || !str(inlineStyle, 20_000) || !str(outerHTML, 1_000_000)) return undefined;
  if (!isObj(computed)) return undefined;
  const entries = Object.entries(computed);
  if (entries.length > 32 || !entries.every(([, x]) => str(x, 2000))) return undefined;
  const [x, y, width, height] = box as number[];
  return { path: path as number[], rect: { x, y, width, height }, tag, className, inlineStyle, outerHTML, computed: computed as Record<string, string> };
}

/** The event a message carries, or null when it is not a well-formed preview event. */
export function parsePreviewEvent(data: unknown): PreviewEvent | null {
  if (!isObj(data) || data.channel !== CHANNEL || data.version !== VERSION || typeof data.type !== 'string') return null;
  switch (data.type) {
    case 'ready':
      return { type: 'ready' };
    case 'startup-error':
      return str(data.message, 2000) ? { type: 'startup-error', message: data.message } : null;
    case 'selection': {
      const s = selection(data.selection);
      return s === undefined ? null : { type: 'selection', selection: s };
    }
    case 'persist':
      return typeof data.html === 'string' && pageFits(data.html) ? { type: 'persist', html: data.html } : null;
    case 'external-link':
      return str(data.url, 2048) && /^https?:\/\//i.test(data.url) ? { type: 'external-link', url: data.url } : null;
    case 'record-result': {
      const bytes = data.bytes;
      if (!str(data.requestId, 100) || !(bytes instanceof Uint8Array || bytes instanceof ArrayBuffer)) return null;
      const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
      if (view.byteLength > MAX_RECORD_BYTES || (data.extension !== 'mp4' && data.extension !== 'webm')) return null;
      return { type: 'record-result', requestId: data.requestId, bytes: view, extension: data.extension };
    }
    case 'record-error':
      return str(data.requestId, 100) && str(data.message, 2000) ? { type: 'record-error', requestId: data.requestId, message: data.message } : null;
    default:
      return null;
  }
}

const PROP = /^[a-z-]{1,64}$/;

/** A "patch-style" command's properties, or null when any is out of bounds. */
export function checkStylePatch(patch: unknown): Record<string, string | null> | null {
  if (!isObj(patch)) return null;
  const entries = Object.entries(patch);
  if (entries.length > 32) return null;
  const out: Record<string, string | null> = {};
  for (const [k, v] of entries) {
    if (!PROP.test(k)) return null;
    if (v === null || v === '') out[k] = null;
    else if (str(v, 1000)) out[k] = v;
    else return null;
  }
  return out;
}

export const command = (type: (typeof COMMANDS)[number], body: Record<string, unknown> = {}) => ({ channel: CHANNEL, version: VERSION, type, ...body });

/** "Smaller" and "Bigger": 2 px from the inline or computed size (16 when unknown), at least 8. */
export function steppedFontSize(inline: string | undefined, computed: string | undefined, delta: number): string {
  const parse = (v: string | undefined) => (v && /^\s*[\d.]+px\s*$/.test(v) ? parseFloat(v) : NaN);
  const cur = [parse(inline), parse(computed)].find((n) => Number.isFinite(n)) ?? 16;
  return `${Math.max(8, cur + delta)}px`;
}

/** "Bold": weight 700, or removed when it already is 700 or bold. */
export const toggledWeight = (current: string | undefined): string | null => (current === '700' || current === 'bold' ? null : '700');

/** The record request's duration, clamped to 250..30,000 ms (6,000 by default). */
export const recordDuration = (ms: unknown) => (typeof ms === 'number' && Number.isFinite(ms) ? Math.min(30_000, Math.max(250, ms)) : 6000);
