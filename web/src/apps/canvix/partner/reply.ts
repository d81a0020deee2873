// What a finished assistant reply does to the design: an SVG illustration, a webpage, a design
// system, design plans, or else canvas commands — the first that applies, in that order.
import { parseCanvasCommands, stripCanvasCommands, type CanvasCommand } from '../commands';
import type { Shape } from '../types';

export type PartnerMode = 'generate' | 'variations' | 'webpage' | 'deck' | 'motion' | 'illustrate' | 'image' | 'critique' | 'applyBrand' | 'extractBrand';

const FENCE = /```([\w-]*)[^\n]*\n([\s\S]*?)```/g;

function fences(text: string): { tag: string; body: string }[] {
  return [...text.matchAll(FENCE)].map((m) => ({ tag: m[1].toLowerCase(), body: m[2] }));
}

export function extractSvg(text: string): string | null {
  const blocks = fences(text).filter((f) => ['svg', 'xml', 'html'].includes(f.tag) && /<svg[\s>]/i.test(f.body));
  const src = blocks.length ? blocks[blocks.length - 1].body : text;
  const m = /<svg[\s>][\s\S]*?<\/svg>/i.exec(src);
  return m ? m[0] : null;
}

export function extractHtml(text: string): string | null {
  const blocks = fences(text).filter((f) => f.tag === 'html');
  if (blocks.length) return blocks[blocks.length - 1].body.trim();
  const m = /<!doctype html[\s\S]*?<\/html>/i.exec(text) ?? /<html[\s>][\s\S]*?<\/html>/i.exec(text);
  return m ? m[0] : null;
}

function parseJson(body: string): unknown {
  try {
    return JSON.parse(body.trim());
  } catch {
    return undefined;
  }
}

export function extractDesignSystem(text: string): unknown {
  const block = fences(text).find((f) => f.tag === 'cx-designsystem');
  return block ? parseJson(block.body) : undefined;
}

export interface PlanNode {
  type?: string;
  name?: string;
  w?: number;
  h?: number;
  sizingH?: string;
  sizingV?: string;
  fill?: string;
  radius?: number;
  text?: string;
  fontSize?: number;
  fontWeight?: number | string;
  lineHeight?: number;
  textAlign?: string;
  effects?: unknown;
  layout?: PlanLayout;
  children?: PlanNode[];
}
export interface PlanLayout {
  mode?: string;
  padding?: number;
  gap?: number;
  primaryAlign?: string;
  counterAlign?: string;
}
export interface DesignPlan {
  tokens?: { colors?: { name: string; value: string }[] };
  screen: { name?: string; w?: number; h?: number; fill?: string; layout?: PlanLayout; children?: PlanNode[] };
}

export function extractPlans(text: string): DesignPlan[] {
  const out: DesignPlan[] = [];
  for (const f of fences(text)) {
    if (f.tag !== 'cx-design') continue;
    const v = parseJson(f.body) as DesignPlan | undefined;
    if (v && typeof v === 'object' && v.screen && typeof v.screen === 'object') out.push(v);
  }
  return out;
}

export type FinishedAction =
  | { kind: 'svg'; svg: string }
  | { kind: 'html'; html: string }
  | { kind: 'designsystem'; value: unknown }
  | { kind: 'plans'; plans: DesignPlan[] }
  | { kind: 'commands'; commands: CanvasCommand[] }
  | { kind: 'none' };

/** The one thing a finished reply does, by the mode of its turn. */
export function classifyReply(mode: PartnerMode | null, text: string): FinishedAction {
  if (mode === 'illustrate') {
    const svg = extractSvg(text);
    if (svg) return { kind: 'svg', svg };
  }
  if (mode === 'webpage' || mode === 'deck' || mode === 'motion') {
    const html = extractHtml(text);
    if (html) return { kind: 'html', html };
  }
  const ds = extractDesignSystem(text);
  if (ds !== undefined) return { kind: 'designsystem', value: ds };
  const plans = extractPlans(text);
  if (plans.length) return { kind: 'plans', plans };
  const commands = parseCanvasCommands(text);
  return commands.length ? { kind: 'commands', commands } : { kind: 'none' };
}

/** The reply as the chat shows it: without commands, plans, design systems, HTML and SVG blocks. */
const hiddenBlock = (tag: string, body: string) => {
  const t = tag.toLowerCase();
  return t === 'cx-design' || t === 'cx-designsystem' || t === 'html' || ((t === 'svg' || t === 'xml') && /<svg[\s>]/i.test(body));
};

/**
 * The chat text of a reply, without the blocks it acts on. While the reply still streams, a block
 * that has begun but not yet closed is left out too (instead of its raw source pouring in).
 */
export function chatText(text: string, streaming = false): string {
  let stripped = text.replace(FENCE, (whole, tag: string, body: string) => (hiddenBlock(tag, body) ? '' : whole));
  if (streaming) {
    const open = /```([\w-]*)[^\n]*(?:\n([\s\S]*))?$/.exec(stripped);
    if (open && (hiddenBlock(open[1], open[2] ?? '') || (/^(svg|xml)$/i.test(open[1]) && !(open[2] ?? '').trim()))) stripped = stripped.slice(0, open.index);
  }
  return stripCanvasCommands(stripped).trim();
}

/** The SVG illustration as an image shape 420 wide centred on (500, 350). */
export function svgShape(svg: string): Partial<Shape> & { kind: 'image' } {
  const open = /<svg[^>]*>/i.exec(svg)?.[0] ?? '';
  let aspect = 3 / 4;
  const vb = /viewBox\s*=\s*["']\s*[-\d.]+[\s,]+[-\d.]+[\s,]+([\d.]+)[\s,]+([\d.]+)/i.exec(open);
  const w = /\swidth\s*=\s*["']?([\d.]+)/i.exec(open);
  const h = /\sheight\s*=\s*["']?([\d.]+)/i.exec(open);
  if (vb && +vb[1] > 0 && +vb[2] > 0) aspect = +vb[2] / +vb[1];
  else if (w && h && +w[1] > 0 && +h[1] > 0) aspect = +h[1] / +w[1];
  const width = 420;
  const height = Math.round(width * aspect);
  return { kind: 'image', name: 'Illustration', x: 500 - width / 2, y: Math.round(350 - height / 2), w: width, h: height, fillImage: `data:image/svg+xml;utf8,${encodeURIComponent(svg)}` };
}

/** The canvas as the model reads it: one line per layer for the first 40. */
export function canvasSummary(shapes: Shape[], selection: ReadonlySet<string>): string {
  if (!shapes.length) return 'Canvas is empty.';
  const selected = shapes.filter((s) => selection.has(s.id)).length;
  const lines = [`Current canvas (${shapes.length} layers, ${selected} selected):`];
  for (const s of shapes.slice(0, 40)) {
    const r = Math.round;
    lines.push(`${selection.has(s.id) ? '[sel] ' : ''}id=${s.id} ${s.kind} "${s.name}" at ${r(s.x)},${r(s.y)} · ${r(s.w)}×${r(s.h)}`);
  }
  if (shapes.length > 40) lines.push(`…and ${shapes.length - 40} more layer(s).`);
  return lines.join('\n');
}
