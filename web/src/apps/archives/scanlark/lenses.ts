// The on-demand lenses: each one's prompt from its inputs and the reading of its reply into a
// checked shape with defaults.
import { CAPABILITY_LABELS } from './catalogue';
import { extractJsonObject, filterCapabilities, isObj, lenientObject, list, text, texts, type Analysis, type Obj, type RepoData, type RepoSource } from './analysis';

const objects = (v: unknown) => list(v).filter(isObj);
const JSON_ONLY = 'Return ONLY valid JSON, no markdown fences.';

// ---- shared header: the repository with its tree and key files ----

export function sourceBlock(a: Pick<Analysis, 'repoId' | 'description' | 'language'>, src: RepoSource, noTree: string): string {
  const tree = src.tree.length ? `File tree (truncated):\n${src.tree.join('\n')}` : noTree;
  const files = src.files.length
    ? `Key source files:\n${src.files.map((f) => `=== ${f.path} ===\n${f.content}`).join('\n\n')}`
    : '(no source files available)';
  return [`Repository: ${a.repoId ?? ''}`, `Description: ${a.description || '—'}`, `Language: ${a.language || 'Unknown'}`, '', tree, '', files].join('\n');
}

export const deepDiveHeader = (a: Analysis, src: RepoSource) =>
  sourceBlock(a, src, '(no file tree available — work from the README + description)');
export const sktpgHeader = (a: Analysis, src: RepoSource) => sourceBlock(a, src, '(no file tree — work from the README + description)');

// ---- Deep Dive ----

export interface Atom {
  id: string;
  name: string;
  kind: string;
  purpose: string;
  files: string[];
}
export interface Link {
  from: string;
  to: string;
  relation: string;
  why: string;
}
export interface DeepDive {
  atoms: Atom[];
  lineage: { links: Link[]; roots: string[]; leaves: string[] };
  feynman: {
    explanation: string;
    gaps: string[];
    assumptions: string[];
    questions: { q: string; a: string }[];
    confidence: { claim: string; level: string; note: string }[];
  };
}

export function atomsPrompt(header: string): string {
  return [
    header,
    '',
    'Break this repository into 5-10 atomic units: the smallest parts that each carry one idea.',
    'Each unit: {"id": "kebab-case-id", "name": "", "kind": "subsystem|module|concept|entrypoint|data", "purpose": "one sentence", "files": ["paths"]}.',
    JSON_ONLY,
    '{"atoms": [...]}',
  ].join('\n');
}

export function parseAtoms(reply: string): Atom[] {
  const o = extractJsonObject(reply);
  return objects(isObj(o) ? o.atoms : []).map((x, i) => {
    const id = text(x.id) || `atom-${i + 1}`;
    return { id, name: text(x.name) || text(x.id) || `Unit ${i + 1}`, kind: text(x.kind) || 'module', purpose: text(x.purpose), files: texts(x.files) };
  });
}

export function lineagePrompt(atoms: Atom[]): string {
  return [
    'These are the atomic units of a repository:',
    ...atoms.map((a) => `- ${a.id}: ${a.name} — ${a.purpose}`),
    '',
    'Give the directed causal links between them: {"from": "atom id", "to": "atom id", "relation": "depends-on|enables|triggers|derives-from", "why": ""},',
    'plus the roots (units nothing depends on before them) and the leaves (units nothing builds on).',
    JSON_ONLY,
    '{"links": [...], "roots": ["ids"], "leaves": ["ids"]}',
  ].join('\n');
}

export function parseLineage(reply: string): DeepDive['lineage'] {
  const o = extractJsonObject(reply);
  const v = isObj(o) ? o : {};
  return {
    links: objects(v.links)
      .filter((l) => text(l.from) && text(l.to))
      .map((l) => ({ from: text(l.from), to: text(l.to), relation: text(l.relation) || 'depends-on', why: text(l.why) })),
    roots: texts(v.roots),
    leaves: texts(v.leaves),
  };
}

export function feynmanPrompt(atoms: Atom[], links: Link[]): string {
  return [
    'Units:',
    ...atoms.map((a) => `- ${a.name}: ${a.purpose}`),
    '',
    'Links:',
    ...links.map((l) => `- ${l.from} ${l.relation} ${l.to} (${l.why})`),
    '',
    'Explain how this system works from scratch in 3-5 plain sentences, as if to a newcomer (the Feynman technique).',
    'Then list the gaps in that explanation, the assumptions it rests on, 3 self-test questions with answers,',
    'and a confidence level per claim.',
    JSON_ONLY,
    '{"explanation": "", "gaps": [""], "assumptions": [""], "questions": [{"q": "", "a": ""}], "confidence": [{"claim": "", "level": "high|medium|low", "note": ""}]}',
  ].join('\n');
}

export function parseFeynman(reply: string): DeepDive['feynman'] {
  const o = extractJsonObject(reply);
  const v = isObj(o) ? o : {};
  return {
    explanation: text(v.explanation),
    gaps: texts(v.gaps),
    assumptions: texts(v.assumptions),
    questions: objects(v.questions).map((q) => ({ q: text(q.q), a: text(q.a) })),
    confidence: objects(v.confidence).map((c) => ({
      claim: text(c.claim),
      level: ['high', 'medium', 'low'].includes(text(c.level)) ? text(c.level) : 'medium',
      note: text(c.note),
    })),
  };
}

// ---- SKTPG ----

export const BANDS = ['Noise', 'Interesting', 'Watchlist', 'Actionable', 'Urgent'];
export const EVIDENCE = ['Confirmed', 'Likely', 'Speculative', 'Contradicted', 'Unknown'];

export function sktpgPrompt(header: string): string {
  return [
    header,
    '',
    'Read where this repository is going, before the consensus does:',
    '- what it is becoming, what it forces next, and what to do before everyone sees it;',
    '- start from an outside-view base rate for projects of its kind, then weak signals, hype versus real motion,',
    '  the bottleneck that is shifting, a 6-18 month forecast, what becomes obvious, an action map, a pre-mortem and signals to track.',
    'Tag every piece of evidence as one of: Confirmed, Likely, Speculative, Contradicted, Unknown.',
    'Score 0-100 with the band: Noise (0–20), Interesting (21–40), Watchlist (41–60), Actionable (61–80), Urgent (81–100).',
    JSON_ONLY,
    `{
  "thesis": {"becoming": "", "forced_next": "", "opportunity": "", "before_consensus": "", "wrong_if": ""},
  "score": {"value": 0, "band": ""},
  "base_rate": {"reference_class": "", "rate": "", "cause_of_death": "", "prior": "low|moderate|high", "evidence": ""},
  "weak_signals": [{"signal": "", "why": "", "evidence": "", "forces_next": ""}],
  "hype_vs_motion": [{"claim": "", "verdict": "Hype|Motion|Mixed", "evidence": ""}],
  "bottleneck": {"current": "", "weakening": "", "next": "", "who_profits": ""},
  "forecast": {"base": "", "bull": "", "bear": "", "wildcard": ""},
  "becomes_obvious": [""],
  "actions": [{"action": "", "timeframe": "", "why_now": ""}],
  "premortem": [{"kill_path": "", "likelihood": "low|moderate|high", "survives": false}],
  "tracking": [{"signal": "", "flag": "green|yellow|red", "why": ""}]
}`,
  ].join('\n');
}

const evidence = (v: unknown) => (EVIDENCE.includes(text(v)) ? text(v) : 'Unknown');
const fields = (v: unknown, keys: string[]) => {
  const o = isObj(v) ? v : {};
  return Object.fromEntries(keys.map((k) => [k, text(o[k])]));
};

/** The band of a score: the reply's when it names one of the five, else the score's own. */
export function sktpgScore(v: unknown): { value: number; band: string } {
  const o = isObj(v) ? v : {};
  const n = typeof o.value === 'number' ? o.value : Number(o.value);
  const value = Math.min(100, Math.max(0, Math.round(Number.isFinite(n) ? n : 0)));
  const band = BANDS.includes(text(o.band)) ? text(o.band) : BANDS[Math.min(4, Math.floor(value / 20.0001))];
  return { value, band };
}

export function parseSktpg(reply: string): Obj {
  const o = extractJsonObject(reply);
  const v = isObj(o) ? o : {};
  const base = isObj(v.base_rate) ? v.base_rate : {};
  return {
    thesis: fields(v.thesis, ['becoming', 'forced_next', 'opportunity', 'before_consensus', 'wrong_if']),
    score: sktpgScore(v.score),
    base_rate: {
      reference_class: text(base.reference_class),
      rate: text(base.rate),
      cause_of_death: text(base.cause_of_death),
      prior: text(base.prior) || 'low',
      evidence: evidence(base.evidence),
    },
    weak_signals: objects(v.weak_signals).map((s) => ({ signal: text(s.signal), why: text(s.why), evidence: evidence(s.evidence), forces_next: text(s.forces_next) })),
    hype_vs_motion: objects(v.hype_vs_motion).map((h) => ({ claim: text(h.claim), verdict: text(h.verdict) || 'Mixed', evidence: evidence(h.evidence) })),
    bottleneck: fields(v.bottleneck, ['current', 'weakening', 'next', 'who_profits']),
    forecast: fields(v.forecast, ['base', 'bull', 'bear', 'wildcard']),
    becomes_obvious: texts(v.becomes_obvious),
    actions: objects(v.actions).map((x) => ({ action: text(x.action), timeframe: text(x.timeframe), why_now: text(x.why_now) })),
    premortem: objects(v.premortem).map((p) => ({ kill_path: text(p.kill_path), likelihood: text(p.likelihood) || 'moderate', survives: p.survives === true })),
    tracking: objects(v.tracking).map((t) => ({
      signal: text(t.signal),
      flag: ['green', 'yellow', 'red'].includes(text(t.flag)) ? text(t.flag) : 'yellow',
      why: text(t.why),
    })),
  };
}

// ---- Synergies ----

export interface LibraryItem {
  repoId: string;
  analysis: Analysis;
}

export function synergiesPrompt(a: Analysis, others: LibraryItem[]): string {
  const lib = others.slice(0, 30).map((e) => {
    const cat = e.analysis.category ? ` (${e.analysis.category})` : '';
    return `- ${e.repoId}${cat}: ${e.analysis.eli5}`;
  });
  return [
    `Target repository: ${a.repoId ?? ''}`,
    `What it is: ${a.eli5 || a.description || '—'}`,
    `Category: ${a.category || '?'} · Language: ${a.language || '?'}`,
    '',
    "The user's library:",
    ...(lib.length ? lib : ['(the user has not saved many repos yet)']),
    '',
    'Name 4-8 complementary tools that pair well with the target (prefer ones in the library, mark them).',
    JSON_ONLY,
    '{"synergies": [{"repoId": "owner/name", "category": "", "synergy": "why they pair", "in_library": true}]}',
  ].join('\n');
}

export function parseSynergies(reply: string): Obj {
  const o = extractJsonObject(reply);
  const v = isObj(o) ? o : {};
  return {
    synergies: objects(v.synergies).map((s) => ({
      repoId: text(s.repoId), category: text(s.category), synergy: text(s.synergy), in_library: s.in_library === true,
    })),
  };
}

// ---- Versus ----

export function versusSide(r: RepoData, id: string): string {
  const stars = r.stars ? String(r.stars) : '?';
  return `${id}\nDescription: ${r.description || '—'} · Language: ${r.language || 'Unknown'} · Stars: ${stars}\nREADME (excerpt):\n${r.readme ? r.readme.slice(0, 2000) : '(none)'}`;
}

export function versusPrompt(aId: string, a: RepoData, bId: string, b: RepoData): string {
  return [
    'Compare two repositories head to head for a developer choosing between them.',
    '',
    'A:',
    versusSide(a, aId),
    '',
    'B:',
    versusSide(b, bId),
    '',
    'Give 4-6 decision dimensions, a one-line summary of each side, when to pick each, and a verdict.',
    JSON_ONLY,
    '{"a_summary": "", "b_summary": "", "dimensions": [{"label": "", "a": "", "b": "", "winner": "a|b|tie"}], "pick_a_when": [""], "pick_b_when": [""], "verdict": ""}',
  ].join('\n');
}

export function parseVersus(reply: string, target: string): Obj {
  const o = extractJsonObject(reply);
  const v = isObj(o) ? o : {};
  return {
    a_summary: text(v.a_summary),
    b_summary: text(v.b_summary),
    dimensions: objects(v.dimensions).map((d) => ({
      label: text(d.label), a: text(d.a), b: text(d.b), winner: ['a', 'b', 'tie'].includes(text(d.winner)) ? text(d.winner) : 'tie',
    })),
    pick_a_when: texts(v.pick_a_when),
    pick_b_when: texts(v.pick_b_when),
    verdict: text(v.verdict),
    target,
  };
}

// ---- framework lenses ----

const FRAMEWORK_TASKS: Record<string, [task: string, shape: string]> = {
  toc: [
    'Apply the Theory of Constraints: name the single bottleneck that limits this project, how to exploit it, and what becomes the bottleneck next.',
    '{"bottleneck": {"name": "", "why": ""}, "exploit": [""], "next_bottleneck": {"name": "", "why": ""}}',
  ],
  loops: [
    'Map the feedback loops of this project: reinforcing and balancing, each a cycle of 2-5 nodes.',
    '{"loops": [{"type": "reinforcing|balancing", "name": "", "cycle": ["node", "node"], "effect": ""}]}',
  ],
  pdca: ['Frame the next improvement of this project as one Plan-Do-Check-Act cycle.', '{"plan": "", "do": "", "check": "", "act": ""}'],
  dmaic: [
    'Apply DMAIC to the most important problem of this project.',
    '{"define": "", "measure": [""], "analyze": "", "improve": [""], "control": [""]}',
  ],
  triz: [
    'Apply TRIZ: state the core technical contradiction and resolve it with 2-4 of the 40 inventive principles.',
    '{"contradiction": {"improving": "", "worsening": ""}, "principles": [{"number": 1, "name": "", "application": ""}], "idea": ""}',
  ],
  scamper: [
    'Apply SCAMPER to this project: one idea each for Substitute, Combine, Adapt, Modify, Put to another use, Eliminate, Reverse.',
    '{"items": [{"lens": "Substitute", "idea": ""}]}',
  ],
  lateral: ['Use lateral thinking: a deliberate provocation, the leap it suggests, and 2-3 concrete ideas.', '{"provocation": "", "leap": "", "ideas": [""]}'],
  morph: [
    'Do a morphological analysis: 2-4 axes of 2-4 options each, then 2-3 novel combinations.',
    '{"dimensions": [{"axis": "", "options": [""]}], "combinations": [{"picks": [""], "concept": ""}]}',
  ],
  pareto: ['Apply Pareto 80/20: the vital few factors causing most of the friction, and the trivial many.', '{"vital_few": [{"factor": "", "impact": "", "share": ""}], "trivial_many": [""]}'],
  eisenhower: ['Sort the follow-up work on this project into an Eisenhower matrix.', '{"do": [""], "schedule": [""], "delegate": [""], "eliminate": [""]}'],
};

export function frameworkPrompt(header: string, key: string): string {
  const [task, shape] = FRAMEWORK_TASKS[key] ?? FRAMEWORK_TASKS.toc;
  return [header, '', task, JSON_ONLY, shape].join('\n');
}

/** Kept as the model wrote it; anything but an object is empty. */
export function parseFramework(reply: string): Obj {
  const o = extractJsonObject(reply);
  return isObj(o) ? o : {};
}

// ---- Re-tag ----

export function retagPrompt(a: Analysis, repoId: string): string {
  return [
    'Choose 2-5 capability labels for this project, ONLY from this controlled list:',
    CAPABILITY_LABELS.join(', '),
    '',
    `Project: ${repoId}`,
    `Category: ${a.category || '—'}`,
    `What it is: ${a.eli5 || a.compare_hooks || '—'}`,
    '',
    JSON_ONLY,
    '{"capabilities": ["label"]}',
  ].join('\n');
}

/** Lenient: a reply without a readable object gives no labels. */
export function parseRetag(reply: string): string[] {
  const o = lenientObject(reply);
  return o ? filterCapabilities(o.capabilities) : [];
}
