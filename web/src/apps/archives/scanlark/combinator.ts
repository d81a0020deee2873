// The Combinator: how well two or three library repositories fuse, the suggested combinations
// and the fusion prompt with the reading of its reply.
import { groupOf, groupsRelated } from './catalogue';
import { isObj, list, text } from './analysis';

export interface Ingredient {
  repoId: string;
  capabilities: string[];
  eli5: string;
}

export interface GroupScore {
  adjacency: number;
  disjointness: number;
  spread: number;
  score: number;
}

function related(a: string[], b: string[]): boolean {
  if (a.length === 0 || b.length === 0) return false;
  const ga = a.map(groupOf);
  const gb = b.map(groupOf);
  return ga.some((x) => gb.some((y) => groupsRelated(x, y)));
}

/** `wildness` rewards unrelated pairs instead of related ones; the view uses 0. */
export function scoreGroup(items: Ingredient[], wildness = 0): GroupScore {
  let pairs = 0;
  let linked = 0;
  for (let i = 0; i < items.length; i++)
    for (let j = i + 1; j < items.length; j++) {
      pairs++;
      if (related(items[i].capabilities, items[j].capabilities)) linked++;
    }
  const adjacency = pairs ? linked / pairs : 0;
  const counts = new Map<string, number>();
  for (const it of items) for (const l of it.capabilities) counts.set(l, (counts.get(l) ?? 0) + 1);
  const total = [...counts.values()].reduce((s, n) => s + n, 0);
  const repeated = [...counts.values()].filter((n) => n > 1).reduce((s, n) => s + n, 0);
  const disjointness = total ? 1 - repeated / total : 0;
  const spread = items.length ? new Set([...counts.keys()].map(groupOf)).size / items.length : 0;
  const score = ((1 - wildness) * adjacency + wildness * (1 - adjacency)) * disjointness * spread;
  return { adjacency, disjointness, spread, score };
}

export interface Suggestion extends GroupScore {
  ids: string[];
}

/** Every pair and triple, best first, then six picked so that the same repos do not crowd them. */
export function combinatorSuggestions(library: Ingredient[], count = 6): Suggestion[] {
  const all: Suggestion[] = [];
  const n = library.length;
  const push = (group: Ingredient[]) => all.push({ ids: group.map((g) => g.repoId), ...scoreGroup(group) });
  for (let i = 0; i < n; i++) for (let j = i + 1; j < n; j++) push([library[i], library[j]]);
  for (let i = 0; i < n; i++) for (let j = i + 1; j < n; j++) for (let k = j + 1; k < n; k++) push([library[i], library[j], library[k]]);
  all.sort((a, b) => b.score - a.score || b.disjointness - a.disjointness || (a.ids.join(',') < b.ids.join(',') ? -1 : a.ids.join(',') > b.ids.join(',') ? 1 : 0));
  const picked: Suggestion[] = [];
  const used = new Set<string>();
  const pool = [...all];
  while (picked.length < count && pool.length) {
    let best = 0;
    let bestValue = -Infinity;
    pool.forEach((c, i) => {
      const share = c.ids.filter((id) => used.has(id)).length / c.ids.length;
      const value = c.score * (1 - 0.7 * share);
      if (value > bestValue) {
        bestValue = value;
        best = i;
      }
    });
    const [c] = pool.splice(best, 1);
    picked.push(c);
    for (const id of c.ids) used.add(id);
  }
  return picked;
}

export function fusionPrompt(items: Ingredient[]): string {
  return [
    'These repositories are in my library:',
    ...items.map((i) => `- ${i.repoId} [${i.capabilities.join(', ')}]: ${i.eli5}`),
    '',
    'Invent ONE concrete, buildable project that fuses them — something none of them is alone.',
    'Say what each repository contributes, rate novelty and feasibility from 0 to 5, and give the first step.',
    'Return ONLY valid JSON, no markdown fences.',
    '{"title": "", "pitch": "", "contributions": [{"repoId": "", "role": ""}], "novelty": 0, "feasibility": 0, "first_step": ""}',
  ].join('\n');
}

export interface Fusion {
  title: string;
  pitch: string;
  contributions: { repoId: string; role: string }[];
  novelty: number;
  feasibility: number;
  first_step: string;
}

const rating = (v: unknown): number => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() ? Number(v) : NaN;
  return Number.isFinite(n) ? Math.min(5, Math.max(0, Math.round(n))) : 0;
};

export function parseFusion(reply: string, inputs: string[]): Fusion {
  const t = reply.trim().replace(/^```(?:json)?\s*/i, '').replace(/```$/, '');
  const a = t.indexOf('{');
  const b = t.lastIndexOf('}');
  if (a < 0 || b < a) throw new Error('No JSON object found in combinator response');
  const o = JSON.parse(t.slice(a, b + 1));
  const v = isObj(o) ? o : {};
  return {
    title: text(v.title),
    pitch: text(v.pitch),
    contributions: list(v.contributions)
      .filter(isObj)
      .filter((c) => inputs.includes(text(c.repoId)))
      .map((c) => ({ repoId: text(c.repoId), role: text(c.role) })),
    novelty: rating(v.novelty),
    feasibility: rating(v.feasibility),
    first_step: text(v.first_step),
  };
}
