// The Brand editor's working copy of a design system: every field as the text the user types, and
// the checked way back into a design system (nothing is saved while a field is wrong).
import type { DesignSystem, DsColor, DsType } from '../partner/designSystem';

export interface ColorRow {
  name: string;
  value: string;
  role: string;
  usage: string;
}
export interface TypeRow {
  role: string;
  size: string;
  weight: string;
  lineHeight: string;
  tracking: string;
}
export interface Draft {
  name: string;
  colors: ColorRow[];
  fonts: { display: string; body: string; mono: string };
  typography: TypeRow[];
  spacing: string;
  radii: string;
  voice: string;
  principles: string;
}

const str = (v: number | undefined) => (v === undefined ? '' : String(v));

export function draftOf(ds: DesignSystem): Draft {
  return {
    name: ds.name,
    colors: ds.colors.map((c) => ({ name: c.name, value: c.value, role: c.role ?? '', usage: c.usage ?? '' })),
    fonts: { display: ds.fonts?.display ?? '', body: ds.fonts?.body ?? '', mono: ds.fonts?.mono ?? '' },
    typography: ds.typography.map((t) => ({ role: t.role, size: str(t.size), weight: str(t.weight), lineHeight: str(t.lineHeight), tracking: str(t.tracking) })),
    spacing: (ds.spacing ?? []).join(', '),
    radii: (ds.radii ?? []).join(', '),
    voice: ds.voice ?? '',
    principles: (ds.principles ?? []).join('\n'),
  };
}

const HEX = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const NUM = String.raw`[+-]?(?:\d+\.?\d*|\.\d+)%?`;
const RGB_COMMAS = new RegExp(String.raw`^rgba?\(\s*${NUM}\s*,\s*${NUM}\s*,\s*${NUM}\s*(?:,\s*${NUM}\s*)?\)$`, 'i');
const RGB_SPACES = new RegExp(String.raw`^rgba?\(\s*${NUM}\s+${NUM}\s+${NUM}\s*(?:/\s*${NUM}\s*)?\)$`, 'i');

/** A colour the editor accepts: hex (3, 4, 6 or 8 digits) or rgb()/rgba() text. */
export function isColorText(v: string): boolean {
  const t = v.trim();
  return HEX.test(t) || RGB_COMMAS.test(t) || RGB_SPACES.test(t);
}

function numberList(text: string, what: string): number[] | string {
  const parts = text.split(/[\s,]+/).filter(Boolean);
  const out: number[] = [];
  for (const p of parts) {
    const n = Number(p.replace(/px$/i, ''));
    if (!Number.isFinite(n) || n < 0) return `${what} must be numbers separated by commas ("${p}" is not one).`;
    out.push(n);
  }
  return out;
}

function optionalNumber(text: string, label: string, role: string): number | undefined | string {
  const t = text.trim();
  if (!t) return undefined;
  const n = Number(t.replace(/px$/i, ''));
  return Number.isFinite(n) ? n : `Type scale "${role}": ${label} must be a number, not "${t}".`;
}

/** The edited system, or the text of the first field that is wrong. */
export function applyDraft(ds: DesignSystem, d: Draft, now: number = Date.now()): { ok: DesignSystem } | { error: string } {
  const name = d.name.trim();
  if (!name) return { error: 'A design system needs a name.' };

  const colors: DsColor[] = [];
  for (const [i, row] of d.colors.entries()) {
    const n = row.name.trim();
    const v = row.value.trim();
    if (!n && !v && !row.role.trim() && !row.usage.trim()) continue;
    if (!n) return { error: `Colour ${i + 1} needs a name.` };
    if (!isColorText(v)) return { error: `Colour "${n}" needs a hex or rgba value${v ? `, not "${v}"` : ''}.` };
    if (colors.some((c) => c.name === n)) return { error: `Colour "${n}" is listed twice.` };
    const c: DsColor = { name: n, value: v };
    if (row.role.trim()) c.role = row.role.trim();
    if (row.usage.trim()) c.usage = row.usage.trim();
    colors.push(c);
  }

  const typography: DsType[] = [];
  for (const row of d.typography) {
    const role = row.role.trim();
    const filled = [row.size, row.weight, row.lineHeight, row.tracking].some((x) => x.trim());
    if (!role && !filled) continue;
    if (!role) return { error: 'Each type scale row needs a role.' };
    const t: DsType = { role };
    for (const [k, label] of [['size', 'size'], ['weight', 'weight'], ['lineHeight', 'line height'], ['tracking', 'tracking']] as const) {
      const v = optionalNumber(row[k], label, role);
      if (typeof v === 'string') return { error: v };
      if (v !== undefined) t[k] = v;
    }
    typography.push(t);
  }

  const spacing = numberList(d.spacing, 'Spacing');
  if (typeof spacing === 'string') return { error: spacing };
  const radii = numberList(d.radii, 'Corner radii');
  if (typeof radii === 'string') return { error: radii };

  const out: DesignSystem = { ...ds, name, colors, typography, updatedAt: now };
  const fonts: NonNullable<DesignSystem['fonts']> = {};
  for (const k of ['display', 'body', 'mono'] as const) if (d.fonts[k].trim()) fonts[k] = d.fonts[k].trim();
  if (Object.keys(fonts).length) out.fonts = fonts;
  else delete out.fonts;
  const setList = <K extends 'spacing' | 'radii' | 'principles'>(k: K, v: DesignSystem[K] & unknown[]) => {
    if (v.length) out[k] = v;
    else delete out[k];
  };
  setList('spacing', spacing);
  setList('radii', radii);
  setList('principles', d.principles.split('\n').map((p) => p.trim()).filter(Boolean));
  if (d.voice.trim()) out.voice = d.voice.trim();
  else delete out.voice;
  return { ok: out };
}
