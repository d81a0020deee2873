// A design system read from a website's page: its name, theme colour, and the colours and fonts
// its styles use most. The page is parsed as text and never attached to the live document.
import { ulid } from '../../../lib/ulid';
import type { DesignSystem, DsColor } from '../partner/designSystem';
import { luminance } from '../partner/tokens';

const GENERIC = new Set(['serif', 'sans-serif', 'monospace', 'system-ui', 'cursive', 'fantasy', 'inherit', 'initial', 'unset', '-apple-system', 'blinkmacsystemfont', 'ui-sans-serif', 'ui-monospace', 'ui-serif']);

function meta(doc: Document, key: string): string | null {
  const el = doc.querySelector(`meta[property="${key}"], meta[name="${key}"]`);
  const v = el?.getAttribute('content')?.trim();
  return v || null;
}

const expand = (hex: string) => (hex.length === 4 ? '#' + hex.slice(1).replace(/./g, (c) => c + c) : hex).toLowerCase();

/** The colours and font families of style text, most used first. */
export function styleUsage(css: string): { colors: string[]; fonts: string[] } {
  const count = (items: string[]) => {
    const m = new Map<string, number>();
    for (const i of items) m.set(i, (m.get(i) ?? 0) + 1);
    return [...m.entries()].sort((a, b) => b[1] - a[1]).map(([k]) => k);
  };
  const colors = count([...css.matchAll(/#(?:[0-9a-f]{6}|[0-9a-f]{3})\b/gi)].map((m) => expand(m[0])));
  const fonts = count(
    [...css.matchAll(/font-family\s*:\s*([^;}]+)/gi)].flatMap((m) =>
      m[1].split(',').map((f) => f.trim().replace(/^["']|["']$/g, '').replace(/\s*!important$/, '')).filter((f) => f && !GENERIC.has(f.toLowerCase()) && !f.startsWith('var(')),
    ),
  );
  return { colors, fonts };
}

export function brandFromPage(html: string, url: string, now = Date.now()): DesignSystem {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  let host = url;
  try {
    host = new URL(url).hostname.replace(/^www\./, '');
  } catch {
    // the text as given
  }
  const name = meta(doc, 'og:site_name') ?? host;
  const css = [...doc.querySelectorAll('style')].map((s) => s.textContent ?? '').join('\n') + '\n' + [...doc.querySelectorAll('[style]')].map((e) => e.getAttribute('style')).join(';');
  const { colors, fonts } = styleUsage(css);
  const theme = meta(doc, 'theme-color');
  const picked: DsColor[] = [];
  if (theme) picked.push({ name: 'brand', value: theme, role: 'theme colour' });
  const light = colors.filter((c) => (luminance(c) ?? 0) > 0.85);
  const dark = colors.filter((c) => (luminance(c) ?? 1) < 0.08);
  const mid = colors.filter((c) => !light.includes(c) && !dark.includes(c));
  if (!theme && mid[0]) picked.push({ name: 'accent', value: mid[0], role: 'accent' });
  if (light[0]) picked.push({ name: 'bg', value: light[0], role: 'background' });
  if (dark[0]) picked.push({ name: 'ink', value: dark[0], role: 'text' });
  for (const c of mid.slice(theme ? 0 : 1, 4)) if (!picked.some((p) => p.value === c)) picked.push({ name: `color-${picked.length + 1}`, value: c });
  return {
    id: `ds-${ulid(now)}`,
    name,
    builtin: false,
    description: `Extracted from ${host}.`,
    colors: picked,
    typography: [],
    fonts: { display: fonts[0], body: fonts[1] ?? fonts[0] },
    createdAt: now,
    updatedAt: now,
  };
}
