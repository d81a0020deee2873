// Design systems (brand contracts): the data shape, normalising any object into one (also the
// model's output) and the brand contract text the partner's prompts carry.
import type { DerivedTokens } from './tokens';

export interface DsColor {
  name: string;
  value: string;
  role?: string;
  usage?: string;
}
export interface DsType {
  role: string;
  size?: number;
  weight?: number;
  lineHeight?: number;
  tracking?: number;
}
export interface DesignSystem {
  id: string;
  name: string;
  builtin: boolean;
  colors: DsColor[];
  typography: DsType[];
  fonts?: { display?: string; body?: string; mono?: string };
  description?: string;
  aesthetic?: string;
  voice?: string;
  radii?: number[];
  spacing?: number[];
  principles?: string[];
  createdAt: number;
  updatedAt: number;
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string | undefined => (typeof v === 'string' && v.trim() ? v.trim() : undefined);
const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const nums = (v: unknown): number[] | undefined => (Array.isArray(v) ? v.filter((x): x is number => num(x) !== undefined) : undefined);
const texts = (v: unknown): string[] | undefined => (Array.isArray(v) ? v.map(text).filter((x): x is string => !!x) : undefined);

/** Any object as a design system, or null when it has no name. */
export function normalizeDesignSystem(input: unknown, fallbackId?: string, now: number = Date.now()): DesignSystem | null {
  if (!isObj(input)) return null;
  const name = text(input.name);
  if (!name) return null;
  const colors: DsColor[] = [];
  for (const c of Array.isArray(input.colors) ? input.colors : []) {
    if (!isObj(c)) continue;
    const n = text(c.name);
    const value = text(c.value);
    if (!n || !value) continue;
    const color: DsColor = { name: n, value };
    const role = text(c.role);
    const usage = text(c.usage);
    if (role) color.role = role;
    if (usage) color.usage = usage;
    colors.push(color);
  }
  const typography: DsType[] = [];
  for (const t of Array.isArray(input.typography) ? input.typography : []) {
    if (!isObj(t) || !text(t.role)) continue;
    const entry: DsType = { role: text(t.role)! };
    for (const k of ['size', 'weight', 'lineHeight', 'tracking'] as const) {
      const v = num(t[k]);
      if (v !== undefined) entry[k] = v;
    }
    typography.push(entry);
  }
  const ds: DesignSystem = {
    id: text(input.id) ?? fallbackId ?? '',
    name,
    builtin: input.builtin === true,
    colors,
    typography,
    createdAt: num(input.createdAt) ?? now,
    updatedAt: num(input.updatedAt) ?? now,
  };
  if (isObj(input.fonts)) {
    const fonts: DesignSystem['fonts'] = {};
    for (const k of ['display', 'body', 'mono'] as const) {
      const v = text(input.fonts[k]);
      if (v) fonts[k] = v;
    }
    ds.fonts = fonts;
  }
  for (const k of ['description', 'aesthetic', 'voice'] as const) {
    const v = text(input[k]);
    if (v) ds[k] = v;
  }
  const radii = nums(input.radii);
  const spacing = nums(input.spacing);
  const principles = texts(input.principles);
  if (radii) ds.radii = radii;
  if (spacing) ds.spacing = spacing;
  if (principles) ds.principles = principles;
  return ds;
}

function typeLine(t: DsType): string {
  const parts: string[] = [];
  if (t.size !== undefined) parts.push(`${t.size}px`);
  if (t.weight !== undefined) parts.push(`w${t.weight}`);
  if (t.lineHeight !== undefined) parts.push(`lh ${t.lineHeight}`);
  if (t.tracking !== undefined) parts.push(`tracking ${t.tracking}`);
  return `${t.role}: ${parts.length ? parts.join(' / ') : '—'}`;
}

/** The brand contract of a system, optionally with its derived token system. */
export function brandContract(ds: DesignSystem, tokens?: DerivedTokens): string {
  const lines: string[] = [
    `# BRAND CONTRACT — "${ds.name}"`,
    'Design strictly within this system. Reference colours by token name ("color/" + name), never by raw value.',
  ];
  if (ds.aesthetic) lines.push(`Aesthetic direction: ${ds.aesthetic}. Commit to it fully.`);
  if (ds.description) lines.push(ds.description);
  lines.push('## Color tokens');
  for (const c of ds.colors) {
    const note = [c.role, c.usage].filter(Boolean).join(' — ');
    lines.push(`- color/${c.name} = ${c.value}${note ? `  (${note})` : ''}`);
  }
  if (ds.fonts) {
    lines.push('## Fonts');
    for (const k of ['display', 'body', 'mono'] as const) if (ds.fonts[k]) lines.push(`- ${k}: "${ds.fonts[k]}"`);
  }
  if (ds.typography.length) {
    lines.push('## Type scale');
    for (const t of ds.typography) lines.push(`- ${typeLine(t)}`);
  }
  if (ds.spacing?.length) lines.push('## Spacing scale', `${ds.spacing.join(', ')}px — use these step values for padding and gaps.`);
  if (ds.radii?.length) lines.push('## Corner radii', `${ds.radii.join(', ')}px`);
  if (ds.voice) lines.push('## Voice & tone', ds.voice);
  if (ds.principles?.length) {
    lines.push('## Principles');
    for (const p of ds.principles) lines.push(`- ${p}`);
  }
  if (tokens) {
    lines.push(`## Derived token system (${tokens.seeds.dark ? 'dark' : 'light'} mode) — USE THESE EXACT VALUES`);
    for (const [name, ramp] of Object.entries(tokens.ramps)) lines.push(`- ${name}: ${ramp.join(' ')}`);
    lines.push('Semantic roles:');
    for (const [role, value] of Object.entries(tokens.roles)) lines.push(`- ${role}: ${value}`);
    lines.push(`Spacing: ${tokens.spacing.join(', ')}px`, `Radii: ${tokens.radii.join(', ')}px`, 'Type scale:');
    for (const t of tokens.type) lines.push(`- ${t.role}: ${t.size}px / w${t.weight} / lh ${t.lineHeight}`);
  }
  return lines.join('\n');
}
