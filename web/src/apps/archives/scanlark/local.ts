// What the report computes without a model call: the verdict, Similar (BM25 over the library),
// Connections (shared capabilities), the Markdown export and the geometry of the two diagrams.
import { groupOf } from './catalogue';
import type { Analysis } from './analysis';
import type { Atom, Link } from './lenses';

/** A text cut to n characters keeps n − 1 and adds "…". */
export const cutText = (s: string, n: number): string => (s.length > n ? `${s.slice(0, n - 1)}…` : s);

// ---- verdict ----

export function verdictOf(a: Pick<Analysis, 'health' | 'red_flags' | 'pros' | 'cons'>): { label: string; reasons: string } {
  const flags = a.red_flags.filter((f) => f.severity !== 'ok').length;
  const score = a.health.score;
  let label: string;
  if (score > 0) {
    if (score >= 85 && flags === 0) label = 'Strong fit';
    else if (score >= 70 && flags <= 1) label = 'Solid';
    else if (score >= 50 && flags <= 3) label = 'Use with care';
    else label = 'Risky';
  } else if (flags === 0 && a.pros.length >= a.cons.length) label = 'Solid';
  else if (flags <= 2) label = 'Use with care';
  else label = 'Risky';
  const reasons: string[] = [];
  if (score > 0) reasons.push(`Health ${score}`);
  reasons.push(`${flags} ${flags === 1 ? 'flag' : 'flags'}`);
  if (a.pros.length || a.cons.length) reasons.push(`${a.pros.length} pros / ${a.cons.length} cons`);
  return { label, reasons: reasons.join(' · ') };
}

// ---- Similar ----

const STOP = new Set(['the', 'a', 'an', 'and', 'or', 'of', 'for', 'to', 'in', 'on', 'with', 'is']);

export function tokens(s: string): string[] {
  return s.toLowerCase().split(/[^a-z0-9+#.]+/).filter((t) => t && !STOP.has(t));
}

export interface Entry {
  repoId: string;
  analysis: Analysis;
}

function bag(e: Entry): string[] {
  const a = e.analysis;
  const out: string[] = [];
  const add = (s: string, times: number) => {
    const t = tokens(s);
    for (let i = 0; i < times; i++) out.push(...t);
  };
  add(a.category, 3);
  add(a.capabilities.join(' '), 3);
  add(a.tags.join(' '), 3);
  add(a.language ?? '', 2);
  add(e.repoId, 2);
  add(a.eli5, 1);
  return out;
}

const K1 = 1.5;
const B = 0.75;

/** Up to five library entries closest to the open analysis by its language and category. */
export function similarTo(open: Entry, library: Entry[], limit = 5): Entry[] {
  const docs = library.filter((e) => e.repoId !== open.repoId).map((e) => ({ e, toks: bag(e) }));
  const query = [...new Set(tokens(`${open.analysis.language ?? ''} ${open.analysis.category}`))];
  if (!docs.length || !query.length) return [];
  const N = docs.length;
  const avg = docs.reduce((s, d) => s + d.toks.length, 0) / N || 1;
  const scored = docs.map((d, i) => {
    let score = 0;
    for (const q of query) {
      const tf = d.toks.filter((t) => t === q).length;
      if (!tf) continue;
      const df = docs.filter((x) => x.toks.includes(q)).length;
      const idf = Math.log(1 + (N - df + 0.5) / (df + 0.5));
      score += (idf * tf * (K1 + 1)) / (tf + K1 * (1 - B + (B * d.toks.length) / avg));
    }
    return { e: d.e, score, i };
  });
  return scored.filter((s) => s.score > 0).sort((a, b) => b.score - a.score || a.i - b.i).slice(0, limit).map((s) => s.e);
}

// ---- Connections ----

export interface Connection {
  entry: Entry;
  weight: number;
  groups: string[];
}

export function connectionsOf(open: Entry, library: Entry[], limit = 8): Connection[] {
  const mine = open.analysis.capabilities;
  if (!mine.length) return [];
  const myGroups = new Set(mine.map(groupOf));
  const out: Connection[] = [];
  for (const e of library) {
    if (e.repoId === open.repoId) continue;
    const theirs = e.analysis.capabilities;
    const shared = theirs.filter((l) => mine.includes(l)).length;
    const groups = [...new Set(theirs.map(groupOf))].filter((g) => myGroups.has(g));
    const weight = 2 * shared + groups.length;
    if (weight > 0) out.push({ entry: e, weight, groups });
  }
  out.sort((a, b) => b.weight - a.weight || (a.entry.repoId < b.entry.repoId ? -1 : a.entry.repoId > b.entry.repoId ? 1 : 0));
  return out.slice(0, limit);
}

export interface GraphNode {
  repoId: string;
  x: number;
  y: number;
  r: number;
  label: string;
  title: string;
  opacity: number;
  width: number;
}

const lastSegment = (id: string) => id.split('/').filter(Boolean).pop() ?? id;

/** The open repository in the middle of a 400 × 300 canvas, the related ones on a ring. */
export function connectionsGraph(openId: string, conns: Connection[]): { center: GraphNode; nodes: GraphNode[] } {
  const max = Math.max(1, ...conns.map((c) => c.weight));
  const center: GraphNode = { repoId: openId, x: 200, y: 150, r: 27, label: cutText(lastSegment(openId), 14), title: openId, opacity: 1, width: 0 };
  const nodes = conns.map((c, i) => {
    const angle = -Math.PI / 2 + (2 * Math.PI * i) / conns.length;
    return {
      repoId: c.entry.repoId,
      x: 200 + 112 * Math.cos(angle),
      y: 150 + 112 * Math.sin(angle),
      r: 19,
      label: cutText(lastSegment(c.entry.repoId), 12),
      title: `${c.entry.repoId} · shares ${c.groups.length ? c.groups.join(', ') : 'tags'}`,
      opacity: 0.18 + (0.6 * c.weight) / max,
      width: 1 + (2.5 * c.weight) / max,
    };
  });
  return { center, nodes };
}

// ---- Markdown export ----

export function exportFileName(repoId: string): string {
  const base = repoId.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '');
  return `${base || 'repo'}.md`;
}

const spaced = (k: string) => k.replace(/_/g, ' ');

export function analysisMarkdown(a: Analysis): string {
  const out: string[] = [`# ${a.repoId || 'Repository'}`, ''];
  if (a.description) out.push(`> ${a.description}`, '');
  const facts = [a.language, a.license, a.stars && a.stars > 0 ? `${a.stars}★` : '', a.platform].filter(
    (x): x is string => !!x && x !== 'Unknown',
  );
  if (facts.length) out.push(facts.join(' · '), '');
  if (a.health.score) out.push(`**Health:** ${a.health.score}/100${a.health.summary ? ` — ${a.health.summary}` : ''}`, '');
  const section = (title: string, body: string[]) => {
    if (body.length) out.push(`## ${title}`, '', ...body, '');
  };
  const prose = (title: string, s: string) => section(title, s ? [s] : []);
  const keyed = (title: string, o: Record<string, string>) =>
    section(title, Object.entries(o).filter(([, v]) => v).map(([k, v]) => `- **${spaced(k)}:** ${v}`));
  prose('ELI5', a.eli5);
  prose('Technical', a.technical);
  keyed('Use Cases', a.use_cases);
  keyed('Skip If', a.skip_if);
  prose('Enables', a.enables);
  const pc: string[] = [];
  if (a.pros.length) pc.push('**Pros**', ...a.pros.map((p) => `- ${p}`), '');
  if (a.cons.length) pc.push('**Cons**', ...a.cons.map((c) => `- ${c}`), '');
  if (pc.length) out.push('## Pros & Cons', '', ...pc);
  section('Alternatives', a.alternatives.map((x) => `- **${x.name}** — ${x.when}`));
  const stack: string[] = [];
  if (a.tech_stack.built_with.length) stack.push(`Built with: ${a.tech_stack.built_with.join(', ')}`, '');
  if (a.tech_stack.key_dependencies.length) stack.push('**Key dependencies**', ...a.tech_stack.key_dependencies.map((d) => `- \`${d.name}\` — ${d.purpose}`));
  if (stack.length) {
    if (stack[stack.length - 1] === '') stack.pop();
    section('Tech Stack', stack);
  }
  section('Red Flags', a.red_flags.map((f) => `- ${f.severity === 'ok' ? '✅' : '⚠️'} **${f.title}** — ${f.text}`));
  section('Start Here', a.start_here.map((s) => `- ${s.icon} **${s.title}** (${s.tag}) — ${s.desc}`));
  out.push('---', '_Generated by Scanlark._');
  return out.join('\n');
}

// ---- Deep Dive lineage diagram ----

export const BOX_W = 132;
export const BOX_H = 38;
const COL_GAP = 64;
const ROW_GAP = 16;
const MARGIN = 14;

export interface LineageLayout {
  width: number;
  height: number;
  boxes: { id: string; label: string; x: number; y: number; layer: number }[];
  edges: { from: string; to: string; path: string }[];
}

/** Columns by longest path from the roots (cycles stop after as many rounds as there are atoms). */
export function lineageLayout(atoms: Atom[], links: Link[]): LineageLayout | null {
  const ids = new Set(atoms.map((a) => a.id));
  const used = links.filter((l) => ids.has(l.from) && ids.has(l.to));
  if (!used.length) return null;
  const layer = new Map(atoms.map((a) => [a.id, 0]));
  for (let round = 0; round < atoms.length; round++) {
    let changed = false;
    for (const l of used) {
      const want = (layer.get(l.from) ?? 0) + 1;
      if ((layer.get(l.to) ?? 0) < want) {
        layer.set(l.to, want);
        changed = true;
      }
    }
    if (!changed) break;
  }
  const columns: Atom[][] = [];
  for (const a of atoms) (columns[layer.get(a.id) ?? 0] ??= []).push(a);
  for (let i = 0; i < columns.length; i++) columns[i] ??= [];
  const colHeight = (n: number) => n * BOX_H + Math.max(0, n - 1) * ROW_GAP;
  const tallest = Math.max(...columns.map((c) => colHeight(c.length)));
  const boxes: LineageLayout['boxes'] = [];
  columns.forEach((col, k) => {
    const top = MARGIN + (tallest - colHeight(col.length)) / 2;
    col.forEach((a, r) => boxes.push({ id: a.id, label: cutText(a.name, 18), x: MARGIN + k * (BOX_W + COL_GAP), y: top + r * (BOX_H + ROW_GAP), layer: k }));
  });
  const at = new Map(boxes.map((b) => [b.id, b]));
  const edges = used.map((l) => {
    const s = at.get(l.from)!;
    const t = at.get(l.to)!;
    const x1 = s.x + BOX_W;
    const y1 = s.y + BOX_H / 2;
    const x2 = t.x;
    const y2 = t.y + BOX_H / 2;
    const mx = (x1 + x2) / 2;
    return { from: l.from, to: l.to, path: `M${x1},${y1} C${mx},${y1} ${mx},${y2} ${x2},${y2}` };
  });
  return { width: 2 * MARGIN + columns.length * (BOX_W + COL_GAP) - COL_GAP, height: 2 * MARGIN + tallest, boxes, edges };
}

// ---- feedback loop ring ----

export interface RingNode {
  x: number;
  y: number;
  label: string;
}

/** Nodes clockwise on a circle of radius 78 around (130, 110), the first at the top. */
export function loopRing(cycle: string[]): RingNode[] {
  return cycle.map((name, i) => {
    const angle = -Math.PI / 2 + (2 * Math.PI * i) / cycle.length;
    return { x: 130 + 78 * Math.cos(angle), y: 110 + 78 * Math.sin(angle), label: cutText(name, 16) };
  });
}
