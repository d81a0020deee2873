// The pure parts of website rips: site URLs, labels, the dev-server port, the model choice, and
// the design spec (reader, Markdown, file name, ages, safe colours).
import type { Provider } from '../../../../lib/db/controlPanel';
import { decodeSelection, encodeSelection, findProvider } from '../../../../shell/selection';

export type RipStatus = 'queued' | 'running' | 'done' | 'error' | 'cancelled' | 'paused';
export const RIP_STATUSES: RipStatus[] = ['queued', 'running', 'done', 'error', 'cancelled', 'paused'];
const TERMINAL = new Set<string>(['done', 'error', 'cancelled']);
export const isTerminal = (s: string) => TERMINAL.has(s);

export interface WebsiteRip {
  id: string;
  url: string;
  hostname: string;
  status: RipStatus;
  phase: string;
  project_path: string;
  thumbnail_path: string | null;
  log: string;
  /** Why a failed rip failed, when it said. */
  error: string | null;
  session_id: string | null;
  design_json: string | null;
  design_at: number | null;
  updated_at: number;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const strOrNull = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
const numOrNull = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function readRip(row: Record<string, unknown>): WebsiteRip {
  const status = str(row.status);
  return {
    id: str(row.id),
    url: str(row.url),
    hostname: str(row.hostname),
    status: (RIP_STATUSES as string[]).includes(status) ? (status as RipStatus) : 'error',
    phase: str(row.phase),
    project_path: str(row.project_path),
    thumbnail_path: strOrNull(row.thumbnail_path),
    log: str(row.log),
    error: strOrNull(row.error),
    session_id: strOrNull(row.session_id),
    design_json: typeof row.design_json === 'string' ? row.design_json : null,
    design_at: numOrNull(row.design_at),
    updated_at: numOrNull(row.updated_at) ?? 0,
  };
}

export const STATUS_LABELS: Record<RipStatus, string> = {
  queued: 'Queued', running: 'Running', done: 'Done', error: 'Error', cancelled: 'Cancelled', paused: 'Paused',
};
const PHASE_LABELS: Record<string, string> = {
  queued: 'Queued', recon: 'Recon', foundation: 'Foundation', building: 'Building', assembly: 'Assembly', qa: 'Visual QA', done: 'Done',
};
export function phaseLabel(phase: string): string {
  if (!phase) return 'Working';
  return PHASE_LABELS[phase] ?? phase[0].toUpperCase() + phase.slice(1);
}

/** A pasted site address as an https URL and its host name without "www.", or null. */
export function normalizeSiteUrl(text: string): { url: string; hostname: string } | null {
  const t = text.trim();
  if (!t) return null;
  const withScheme = /^https?:\/\//i.test(t) ? t : `https://${t}`;
  let u: URL;
  try {
    u = new URL(withScheme);
  } catch {
    return null;
  }
  if (!u.hostname.includes('.')) return null;
  return { url: u.href, hostname: u.hostname.replace(/^www\./i, '') };
}

/** The port a rip's dev server listens on: stable per rip id, within 4300..4699. */
export function devServerPort(id: string): number {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) >>> 0;
  return 4300 + (h % 400);
}

export const CHOOSE_MODEL = 'Choose a website agent model.';
export const MODEL_UNAVAILABLE = 'The selected website model is unavailable. Choose an enabled provider.';
export const MODEL_UNSUPPORTED = 'Website reconstruction currently requires Claude or Codex. Choose a supported connector explicitly.';

/** The website agent's model in the "provider:" form; throws the text to show otherwise. */
export function websiteModelFor(providers: Provider[], selection: string): string {
  if (!selection) throw new Error(CHOOSE_MODEL);
  const p = findProvider(providers, selection);
  if (!p) throw new Error(MODEL_UNAVAILABLE);
  if (p.kind !== 'anthropic' && p.kind !== 'codex_cli') throw new Error(MODEL_UNSUPPORTED);
  return encodeSelection(p.id, decodeSelection(selection).model);
}

/** The last non-empty lines of a log, at most `max`. */
export function logTail(log: string, max = 200): string[] {
  return log.split('\n').filter((l) => l.trim() !== '').slice(-max);
}

export function designAge(designAt: number, now: number): string {
  const mins = Math.floor(Math.max(0, now - designAt) / 60_000);
  if (mins < 1) return 'just now';
  if (mins < 60) return `${mins}m ago`;
  const hours = Math.floor(mins / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}

// ---- design spec ----

export type PreviewKind = 'button' | 'input' | 'badge' | 'card' | 'other';
export interface DesignColor { name: string; role: string; hex: string; ramp?: string[] }
export interface DesignType { role: string; family: string; fallback?: string; sizePx?: number; weight?: number; sample?: string; usage?: string }
export interface DesignComponent {
  name: string;
  description: string;
  preview?: { kind: PreviewKind; fillHex?: string; textHex?: string; radiusPx?: number };
}
export interface DesignSpec {
  title: string;
  aesthetic: string;
  designLanguage: string;
  colors: DesignColor[];
  typography: DesignType[];
  spacing: { scale: number[]; notes?: string };
  components: DesignComponent[];
  motion: string;
  responsive: string;
  imagery: string;
  voice: string;
  rebuildNotes: string;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string => (v === undefined || v === null ? '' : typeof v === 'string' ? v : typeof v === 'object' ? JSON.stringify(v) : String(v));
const objects = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter(isObj) : []);
const optText = (o: Obj, k: string): { [key: string]: string } => (o[k] === undefined || o[k] === null ? {} : { [k]: text(o[k]) });
const optNum = (o: Obj, k: string): { [key: string]: number } => (typeof o[k] === 'number' && Number.isFinite(o[k]) ? { [k]: o[k] as number } : {});
const PREVIEW_KINDS: PreviewKind[] = ['button', 'input', 'badge', 'card', 'other'];

function scaleStep(v: unknown): number[] {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? [n] : [];
}

/** Reads a design reply (possibly fenced, possibly with prose around it); throws on no JSON. */
export function parseDesignSpec(reply: string): DesignSpec {
  const t = reply.trim().replace(/^```[a-zA-Z0-9_-]*\s*\n?/, '').replace(/\n?```\s*$/, '');
  const start = t.indexOf('{');
  const end = t.lastIndexOf('}');
  if (start < 0 || end < start) throw new Error('No JSON object found in design response');
  let raw: unknown;
  try {
    raw = JSON.parse(t.slice(start, end + 1));
  } catch (e) {
    throw new Error(`Failed to parse design response: ${e instanceof Error ? e.message : String(e)}`);
  }
  const o = isObj(raw) ? raw : {};
  const spacing = isObj(o.spacing) ? o.spacing : {};
  return {
    title: text(o.title),
    aesthetic: text(o.aesthetic),
    designLanguage: text(o.designLanguage),
    colors: objects(o.colors).map((c) => ({
      name: text(c.name), role: text(c.role), hex: text(c.hex),
      ...(Array.isArray(c.ramp) ? { ramp: c.ramp.map(text) } : {}),
    })),
    typography: objects(o.typography).map((t) => ({
      role: text(t.role), family: text(t.family),
      ...optText(t, 'fallback'), ...optNum(t, 'sizePx'), ...optNum(t, 'weight'), ...optText(t, 'sample'), ...optText(t, 'usage'),
    })),
    spacing: { scale: Array.isArray(spacing.scale) ? spacing.scale.flatMap(scaleStep) : [], ...optText(spacing, 'notes') },
    components: objects(o.components).map((c) => {
      const p = c.preview;
      return {
        name: text(c.name), description: text(c.description),
        ...(isObj(p) ? {
          preview: {
            kind: (PREVIEW_KINDS as unknown[]).includes(p.kind) ? (p.kind as PreviewKind) : 'other',
            ...optText(p, 'fillHex'), ...optText(p, 'textHex'), ...optNum(p, 'radiusPx'),
          },
        } : {}),
      };
    }),
    motion: text(o.motion),
    responsive: text(o.responsive),
    imagery: text(o.imagery),
    voice: text(o.voice),
    rebuildNotes: text(o.rebuildNotes),
  };
}

export const TAIL_SECTIONS = [
  ['motion', 'Motion'], ['responsive', 'Responsive'], ['imagery', 'Imagery'], ['voice', 'Voice'], ['rebuildNotes', 'Rebuild Notes'],
] as const;

export function designSpecMarkdown(s: DesignSpec): string {
  const blocks: string[] = [`# ${s.title || 'Design Spec'}`];
  if (s.aesthetic) blocks.push(`*${s.aesthetic}*`);
  if (s.designLanguage) blocks.push(`## Design Language\n\n${s.designLanguage}`);
  blocks.push([
    '## Colors', '', '| Name | Hex | Role | Ramp |', '| --- | --- | --- | --- |',
    ...s.colors.map((c) => `| ${c.name} | ${c.hex} | ${c.role} | ${(c.ramp ?? []).join(', ')} |`),
  ].join('\n'));
  blocks.push([
    '## Typography', '', '| Role | Family | Weight | Size | Usage |', '| --- | --- | --- | --- | --- |',
    ...s.typography.map((t) => `| ${t.role} | ${t.family} | ${t.weight ?? ''} | ${t.sizePx !== undefined ? `${t.sizePx}px` : ''} | ${t.usage ?? ''} |`),
  ].join('\n'));
  const spacing = ['## Spacing'];
  if (s.spacing.scale.length) spacing.push(`Scale: ${s.spacing.scale.join(', ')}`);
  if (s.spacing.notes) spacing.push(s.spacing.notes);
  blocks.push(spacing.join('\n\n'));
  blocks.push(['## Components', ...(s.components.length ? ['', ...s.components.map((c) => `- **${c.name}** — ${c.description}`)] : [])].join('\n'));
  for (const [key, title] of TAIL_SECTIONS) if (s[key]) blocks.push(`## ${title}\n\n${s[key]}`);
  return `${blocks.join('\n\n')}\n`;
}

export const designFileName = (hostname: string) => `${hostname.replace(/[^A-Za-z0-9.-]/g, '-')}-design.md`;

/** Only plain hexadecimal colours reach CSS; anything else a model wrote stays text. */
export const safeHex = (v: string | undefined): string | null =>
  v !== undefined && /^#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(v.trim()) ? v.trim() : null;

export const specimenSize = (sizePx: number | undefined) => (sizePx === undefined ? 32 : Math.min(sizePx, 64));
export const spacingBarWidth = (step: number) => Math.max(0, Math.min(step * 3, 300));
