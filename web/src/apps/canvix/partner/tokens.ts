// Derived tokens of a design system: seed colours, ten-step ramps, semantic roles, spacing, radii
// and a modular type scale. The ramps come from the Ant Design palette generator; in dark mode its
// dark-theme table mixes every step with the background.
import { generate } from '@ant-design/colors';
import type { DesignSystem, DsColor } from './designSystem';

export interface Seeds {
  primary: string;
  background: string;
  ink: string;
  neutral: string;
  success: string;
  warning: string;
  error: string;
  info: string;
  dark: boolean;
  radius: number;
  unit: number;
  baseFont: number;
  ratio: number;
}
export interface TypeStep {
  role: string;
  size: number;
  weight: number;
  lineHeight: number;
}
export interface DerivedTokens {
  seeds: Seeds;
  ramps: Record<'primary' | 'neutral' | 'success' | 'warning' | 'error', string[]>;
  roles: Record<string, string>;
  spacing: number[];
  radii: number[];
  type: TypeStep[];
}

const HEX = /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i;

export function parseHex(value: string): [number, number, number] | null {
  const v = value.trim();
  if (!HEX.test(v)) return null;
  const h = v.length === 4 ? v.slice(1).replace(/./g, (c) => c + c) : v.slice(1);
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)) as [number, number, number];
}

/** sRGB relative luminance, or null for anything but a hex colour. */
export function luminance(value: string): number | null {
  const rgb = parseHex(value);
  if (!rgb) return null;
  const [r, g, b] = rgb.map((c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export const contrastColor = (value: string): string => ((luminance(value) ?? 0) > 0.5 ? '#0a0a0a' : '#ffffff');

function saturation(value: string): number {
  const [r, g, b] = parseHex(value)!.map((c) => c / 255);
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  return max === 0 ? 0 : (max - min) / max;
}

function find(colors: DsColor[], words: string[]): string | undefined {
  const re = new RegExp(words.join('|'), 'i');
  return colors.find((c) => parseHex(c.value) && (re.test(c.name) || (c.role !== undefined && re.test(c.role))))?.value.trim().toLowerCase();
}

export function deriveSeeds(ds: Pick<DesignSystem, 'colors' | 'typography' | 'radii' | 'spacing'>): Seeds {
  const colors = ds.colors;
  let primary = find(colors, ['accent', 'primary', 'brand', 'action']);
  if (!primary) {
    let best = -1;
    for (const c of colors) {
      const l = luminance(c.value);
      if (l === null || l < 0.04 || l > 0.92) continue;
      const s = saturation(c.value);
      if (s > best) {
        best = s;
        primary = c.value.trim().toLowerCase();
      }
    }
  }
  primary ??= '#4096ff';
  const namedInk = find(colors, ['ink', 'text', 'foreground', 'heading']);
  const background = find(colors, ['bg', 'surface', 'background', 'canvas']) ?? ((namedInk && (luminance(namedInk) ?? 0) > 0.6) ? '#0a0a0a' : '#ffffff');
  const dark = (luminance(background) ?? 1) < 0.4;
  const ink = namedInk ?? contrastColor(background);
  const radii = ds.radii ?? [];
  const radius = radii.length >= 2 ? radii[1] : radii.length === 1 ? radii[0] : 8;
  const spacing = ds.spacing ?? [];
  const unit = spacing.includes(8) ? 8 : (spacing.find((s) => s >= 4) ?? 8);
  const size = (role: string) => ds.typography.find((t) => t.role.toLowerCase() === role)?.size;
  const baseFont = size('body') ?? 16;
  const h1 = size('h1');
  const ratio = h1 && baseFont > 0 ? Math.min(1.6, Math.max(1.125, Math.cbrt(h1 / baseFont))) : 1.25;
  return {
    primary,
    background,
    ink,
    neutral: '#8c8c8c',
    success: find(colors, ['success', 'online', 'positive']) ?? '#52c41a',
    warning: find(colors, ['warn', 'caution']) ?? '#faad14',
    error: find(colors, ['error', 'danger', 'negative']) ?? '#f5222d',
    info: find(colors, ['info']) ?? primary,
    dark,
    radius,
    unit,
    baseFont,
    ratio,
  };
}

export function deriveTokens(ds: Pick<DesignSystem, 'colors' | 'typography' | 'radii' | 'spacing'>): DerivedTokens {
  const seeds = deriveSeeds(ds);
  const ramp = (c: string) => (seeds.dark ? generate(c, { theme: 'dark', backgroundColor: seeds.background }) : generate(c)).map((x) => x.toLowerCase());
  const ramps = {
    primary: ramp(seeds.primary),
    neutral: ramp(seeds.neutral),
    success: ramp(seeds.success),
    warning: ramp(seeds.warning),
    error: ramp(seeds.error),
  };
  const p = ramps.primary;
  const roles: Record<string, string> = {
    'bg/base': seeds.background,
    'bg/elevated': ramps.neutral[0],
    'bg/raised': ramps.neutral[1],
    'text/base': seeds.ink,
    'text/muted': ramps.neutral[6],
    'text/faint': ramps.neutral[4],
    'border/subtle': ramps.neutral[2],
    'border/strong': ramps.neutral[3],
    primary: p[5],
    'primary/hover': seeds.dark ? p[6] : p[4],
    'primary/active': seeds.dark ? p[4] : p[6],
    'primary/on': contrastColor(p[5]),
    success: ramps.success[5],
    warning: ramps.warning[5],
    error: ramps.error[5],
  };
  const u = seeds.unit;
  const spacing = [u / 2, u, 1.5 * u, 2 * u, 3 * u, 4 * u, 6 * u, 8 * u].map(Math.round);
  const r = seeds.radius;
  const radii = r <= 0 ? [0] : [Math.max(2, r / 2), r, 1.5 * r, 2 * r].map(Math.round);
  const b = seeds.baseFont;
  const k = seeds.ratio;
  const type: TypeStep[] = [
    { role: 'display', size: b * k ** 4, weight: 600, lineHeight: 1.05 },
    { role: 'h1', size: b * k ** 3, weight: 600, lineHeight: 1.12 },
    { role: 'h2', size: b * k ** 2, weight: 600, lineHeight: 1.2 },
    { role: 'h3', size: b * k, weight: 600, lineHeight: 1.3 },
    { role: 'body', size: b, weight: 400, lineHeight: 1.6 },
    { role: 'caption', size: b / k, weight: 500, lineHeight: 1.4 },
  ].map((t) => ({ ...t, size: Math.round(t.size) }));
  return { seeds, ramps, roles, spacing, radii, type };
}
