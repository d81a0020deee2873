// Learn's model answers read into checked shapes, the mastery estimate with its statuses and
// review rule, and the prompts.

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

/** The JSON object in a model's answer: fence removed, first "{" to last "}"; null when unreadable. */
export function readJson(answer: string): Obj | null {
  let t = answer.trim();
  const fence = /^```(?:json)?\s*\n?([\s\S]*?)\n?```$/i.exec(t);
  if (fence) t = fence[1].trim();
  const a = t.indexOf('{');
  const b = t.lastIndexOf('}');
  if (a < 0 || b < a) return null;
  try {
    const v = JSON.parse(t.slice(a, b + 1));
    return isObj(v) ? v : null;
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------------------------------------
// Map.

export const LEVELS = ['basics', 'intermediate', 'advanced', 'pro'] as const;
export type Level = (typeof LEVELS)[number];

export interface MapNode {
  key: string;
  title: string;
  objective: string;
  bloom_level: string;
  level: Level;
  prereqs: string[];
}

export interface TopicMap {
  summary: string;
  nodes: MapNode[];
}

export function readMap(answer: string): TopicMap {
  const v = readJson(answer);
  if (!v) return { summary: '', nodes: [] };
  const nodes: MapNode[] = [];
  for (const n of list(v.nodes)) {
    if (!isObj(n) || !text(n.title).trim()) continue;
    const title = text(n.title).trim();
    const level = (LEVELS as readonly string[]).includes(text(n.level)) ? (n.level as Level) : 'basics';
    nodes.push({
      key: text(n.key).trim() || title,
      title,
      objective: text(n.objective),
      bloom_level: text(n.bloom_level),
      level,
      prereqs: list(n.prereqs).filter((p): p is string => typeof p === 'string' && p.trim() !== '').map((p) => p.trim()),
    });
  }
  return { summary: text(v.summary), nodes };
}

// ---------------------------------------------------------------------------------------------
// Lesson and its visuals.

export const VISUAL_KINDS = ['flow', 'cycle', 'tree', 'compare', 'analogy', 'timeline'] as const;
export type VisualKind = (typeof VISUAL_KINDS)[number];

export interface Visual {
  kind: VisualKind;
  title: string;
  chunk: number;
  caption: string;
  steps: { label: string; detail: string }[];
  nodes: { label: string; detail: string; parent: number | null }[];
  rows: { aspect: string; left: string; right: string }[];
  pairs: { familiar: string; concept: string; note: string }[];
  leftLabel: string;
  rightLabel: string;
}

export interface Resource {
  type: string;
  title: string;
  search_query: string;
  url?: string;
}

export interface Lesson {
  objective: string;
  concept_chunks: { tag: string; body: string }[];
  worked_example: { title: string; steps: { text: string; why: string }[] } | null;
  key_terms: string[];
  suggested_resources: Resource[];
  recall_check: { prompt: string; expected: string; concept: string }[];
  visuals: Visual[];
}

export function readVisual(v: unknown): Visual | null {
  if (!isObj(v) || !(VISUAL_KINDS as readonly string[]).includes(text(v.kind))) return null;
  const kind = v.kind as VisualKind;
  const visual: Visual = {
    kind,
    title: text(v.title),
    chunk: Number.isInteger(v.chunk) ? (v.chunk as number) : -1,
    caption: text(v.caption),
    steps: list(v.steps).filter(isObj).filter((s) => text(s.label).trim()).map((s) => ({ label: text(s.label), detail: text(s.detail) })),
    nodes: list(v.nodes).filter(isObj).filter((n) => text(n.label).trim()).map((n) => ({
      label: text(n.label), detail: text(n.detail), parent: Number.isInteger(n.parent) ? (n.parent as number) : null,
    })),
    rows: list(v.rows).filter(isObj).filter((r) => text(r.left).trim() || text(r.right).trim()).map((r) => ({
      aspect: text(r.aspect), left: text(r.left), right: text(r.right),
    })),
    pairs: list(v.pairs).filter(isObj).filter((p) => text(p.familiar).trim() && text(p.concept).trim()).map((p) => ({
      familiar: text(p.familiar), concept: text(p.concept), note: text(p.note),
    })),
    leftLabel: text(v.leftLabel),
    rightLabel: text(v.rightLabel),
  };
  const enough =
    kind === 'tree' ? visual.nodes.length >= 2
      : kind === 'compare' ? visual.rows.length >= 1
        : kind === 'analogy' ? visual.pairs.length >= 1
          : visual.steps.length >= 2;
  return enough ? visual : null;
}

export function readLessonValue(v: Obj | null): Lesson {
  const o = v ?? {};
  const we = isObj(o.worked_example) ? o.worked_example : null;
  return {
    objective: text(o.objective),
    concept_chunks: list(o.concept_chunks).filter(isObj).map((c) => ({ tag: text(c.tag) || 'Concept', body: text(c.body) })),
    worked_example: we
      ? { title: text(we.title), steps: list(we.steps).filter(isObj).map((s) => ({ text: text(s.text), why: text(s.why) })) }
      : null,
    key_terms: list(o.key_terms).filter((k): k is string => typeof k === 'string'),
    suggested_resources: list(o.suggested_resources).filter(isObj).map((r) => ({
      type: text(r.type) || 'search',
      title: text(r.title),
      search_query: text(r.search_query),
      ...(typeof r.url === 'string' && r.url ? { url: r.url } : {}),
    })),
    recall_check: list(o.recall_check).filter(isObj).filter((q) => text(q.prompt).trim()).map((q) => ({
      prompt: text(q.prompt), expected: text(q.expected), concept: text(q.concept),
    })),
    visuals: list(o.visuals).map(readVisual).filter((x): x is Visual => x !== null),
  };
}

export const readLesson = (answer: string): Lesson => readLessonValue(readJson(answer));

/** A stored lesson; unreadable text reads as none. */
export function parseStoredLesson(json: string | null | undefined): Lesson | null {
  if (!json) return null;
  try {
    const v = JSON.parse(json);
    return isObj(v) ? readLessonValue(v) : null;
  } catch {
    return null;
  }
}

export const lessonIsEmpty = (l: Lesson | null) => !l || (l.concept_chunks.length === 0 && !l.objective && l.recall_check.length === 0);

// ---------------------------------------------------------------------------------------------
// Figure and grade.

export interface Point {
  x: number;
  y: number;
}

export interface Figure {
  name: string;
  outline: Point[];
  anchors: Point[];
}

const clamp01 = (n: number) => Math.max(0, Math.min(1, n));
const points = (v: unknown): Point[] =>
  list(v)
    .filter(isObj)
    .filter((p) => typeof p.x === 'number' && Number.isFinite(p.x) && typeof p.y === 'number' && Number.isFinite(p.y))
    .map((p) => ({ x: clamp01(p.x as number), y: clamp01(p.y as number) }));

export function readFigureValue(v: unknown): Figure | null {
  if (!isObj(v)) return null;
  const f = { name: text(v.name), outline: points(v.outline), anchors: points(v.anchors) };
  return f.outline.length && f.anchors.length ? f : null;
}

export const readFigure = (answer: string) => readFigureValue(readJson(answer));

export function parseStoredFigure(json: string | null | undefined): Figure | null {
  if (!json) return null;
  try {
    return readFigureValue(JSON.parse(json));
  } catch {
    return null;
  }
}

export interface Grade {
  correct: boolean;
  partial: boolean;
  missed_concepts: string[];
}

export const INVALID_GRADE = 'The model returned an invalid grade. Your mastery was not changed — please retry.';

export function readGrade(answer: string): Grade | null {
  const v = readJson(answer);
  if (!v || typeof v.correct !== 'boolean' || typeof v.partial !== 'boolean' || !Array.isArray(v.missed_concepts)) return null;
  return { correct: v.correct, partial: v.partial, missed_concepts: v.missed_concepts.filter((m): m is string => typeof m === 'string') };
}

/** Links from the first "[" to the last "]"; entries without an address are left out. */
export function readLinks(answer: string): { type: string; title: string; url: string }[] {
  const a = answer.indexOf('[');
  const b = answer.lastIndexOf(']');
  if (a < 0 || b < a) return [];
  try {
    return list(JSON.parse(answer.slice(a, b + 1)))
      .filter(isObj)
      .filter((l) => typeof l.url === 'string' && l.url)
      .map((l) => ({ type: text(l.type) || 'article', title: text(l.title) || (l.url as string), url: l.url as string }));
  } catch {
    return [];
  }
}

// ---------------------------------------------------------------------------------------------
// Mastery.

export const TRANSIT = 0.15;
export const SLIP = 0.1;
export const GUESS = 0.2;
export const MASTERED_P = 0.8;
export const MASTERED_ATTEMPTS = 3;
export const DECAY_PER_DAY = 0.004;
export const REVIEW_THRESHOLD = 0.7;
const DAY_MS = 86_400_000;

export function nextMastery(p: number, correct: boolean): number {
  const num = correct ? p * (1 - SLIP) : p * SLIP;
  const den = correct ? p * (1 - SLIP) + (1 - p) * GUESS : p * SLIP + (1 - p) * (1 - GUESS);
  const post = den === 0 ? p : num / den;
  return clamp01(post + (1 - post) * TRANSIT);
}

export const meetsMastery = (n: { p_mastery: number; attempts: number }) => n.p_mastery >= MASTERED_P && n.attempts >= MASTERED_ATTEMPTS;

export type Status = 'locked' | 'ready' | 'in_progress' | 'mastered';

export interface StatusNode {
  id: string;
  p_mastery: number;
  attempts: number;
  status: string;
}

/** Every node's status from the mastery rule and its prerequisites (edges from prerequisite to dependant). */
export function computeStatuses(nodes: StatusNode[], edges: { from: string; to: string }[]): Record<string, Status> {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const out: Record<string, Status> = {};
  for (const n of nodes) {
    if (meetsMastery(n)) out[n.id] = 'mastered';
    else if (n.status === 'in_progress') out[n.id] = 'in_progress';
    else {
      const prereqs = edges.filter((e) => e.to === n.id).map((e) => byId.get(e.from));
      out[n.id] = prereqs.every((p) => p && meetsMastery(p)) ? 'ready' : 'locked';
    }
  }
  return out;
}

export function needsReview(n: { p_mastery: number; last_seen: number | null }, now: number): boolean {
  if (n.p_mastery < MASTERED_P || n.last_seen == null) return false;
  const days = Math.max(0, (now - n.last_seen) / DAY_MS);
  return Math.max(0, n.p_mastery - DECAY_PER_DAY * days) < REVIEW_THRESHOLD;
}

/** Nodes (in order) to the figure's anchors, pairwise as far as both lists go. */
export function anchorsFor<T>(nodes: T[], figure: Figure | null): (Point | null)[] {
  return nodes.map((_, i) => figure?.anchors[i] ?? null);
}

// ---------------------------------------------------------------------------------------------
// Prompts.

const JSON_TAIL = 'Return ONLY valid JSON matching this exact shape, no prose, no markdown fences:';

export function mapPrompt(topic: string): string {
  return [
    `You are a curriculum architect. Design a complete learning map for the topic "${topic}", working backwards from genuine mastery of it.`,
    'The map is a prerequisite graph without cycles: no node comes before any of its prerequisites.',
    'Give 8 to 16 nodes across the bands basics, intermediate, advanced and pro, with at least one node in each band.',
    'Every node has a unique lower-case hyphenated key, a title, and a measurable objective in ABCD form (audience, behaviour with an observable verb, condition, degree); never use vague verbs such as "understand" or "know".',
    'Give each node the Bloom level (remember, understand, apply, analyze, evaluate or create) that fits its verb, its band, and its prerequisites by key.',
    'Also write a summary of the topic in 2 to 3 sentences.',
    '',
    JSON_TAIL,
    '{"summary":"...","nodes":[{"key":"kebab-key","title":"...","objective":"...","bloom_level":"apply","level":"basics|intermediate|advanced|pro","prereqs":["other-key"]}]}',
  ].join('\n');
}

export interface LessonRequest {
  topic: string;
  title: string;
  objective: string;
  level: string;
  prior: string[];
}

export function lessonPrompt(r: LessonRequest): string {
  const band =
    r.level === 'advanced' || r.level === 'pro'
      ? 'Write fluently for an experienced learner and drive the lesson by trade-offs.'
      : r.level === 'intermediate'
        ? 'Write for a learner who knows the basics; connect ideas and show why they matter.'
        : 'Be gentle and concrete; assume nothing beyond everyday experience.';
  return [
    `You are an expert teacher. Write one lesson on "${r.title}" within the topic "${r.topic}".`,
    `Target objective: ${r.objective || '(none given)'}`,
    `Band: ${r.level}. ${band}`,
    r.prior.length ? `Build on what the learner has already mastered: ${r.prior.join('; ')}.` : 'This is an entry node: assume no earlier node of this topic.',
    '',
    'Rules:',
    '- Restate the objective in ABCD form (audience, behaviour, condition, degree).',
    '- 3 to 5 concept chunks, one idea each, introducing at most 2 to 3 new elements each; every chunk has a short tag and a Markdown body.',
    '- Open with a concrete example and a prediction question.',
    '- Use exactly one structural analogy. No filler.',
    '- One worked example in which every step has a "why".',
    '- Key terms.',
    '- 2 to 4 outside resources by type, title and search query; never invent links.',
    '- 2 to 4 recall questions, each with its expected answer and a concept tag.',
    '- 2 to 4 diagrams, each of one kind: flow, cycle or timeline (steps with label and detail), tree (nodes with label, detail and the index of their parent or null), compare (rows with aspect, left and right, plus leftLabel and rightLabel) or analogy (pairs of familiar, concept and note); tie each to the index of the chunk it illustrates (-1 for the whole lesson), keep labels terse, and give each a title and a caption.',
    '',
    JSON_TAIL,
    '{"objective":"...","concept_chunks":[{"tag":"...","body":"markdown"}],"worked_example":{"title":"...","steps":[{"text":"...","why":"..."}]},"key_terms":["..."],"suggested_resources":[{"type":"video|article|book|course|docs","title":"...","search_query":"..."}],"recall_check":[{"prompt":"...","expected":"...","concept":"..."}],"visuals":[{"kind":"flow|cycle|tree|compare|analogy|timeline","title":"...","chunk":0,"caption":"...","steps":[{"label":"...","detail":"..."}],"nodes":[{"label":"...","detail":"...","parent":null}],"rows":[{"aspect":"...","left":"...","right":"..."}],"leftLabel":"...","rightLabel":"...","pairs":[{"familiar":"...","concept":"...","note":"..."}]}]}',
  ].join('\n');
}

export function gradePrompt(question: string, expected: string, concept: string, answer: string): string {
  return [
    'You are a fair and generous grader. Compare the learner\'s answer with the expected answer for the concept. Grade understanding, not wording, and give partial credit.',
    '"correct" is true only when the idea is fully captured; "partial" is true when part of it is. List the specific sub-concepts the learner missed, by name.',
    '',
    `Concept: ${concept}`,
    `Question: ${question}`,
    `Expected answer: ${expected}`,
    `Learner's answer: ${answer}`,
    '',
    JSON_TAIL,
    '{"correct":false,"partial":true,"missed_concepts":["..."]}',
  ].join('\n');
}

export function linksPrompt(topic: string, title: string, keyTerms: string[]): string {
  return [
    `You are a research librarian. Use web search to find real, reachable resources for a lesson on "${title}" within the topic "${topic}".`,
    keyTerms.length ? `Key terms: ${keyTerms.join(', ')}.` : '',
    'Return only links you actually found and opened; prefer authoritative sources (official documentation, universities, standards bodies, well-known publishers).',
    '',
    JSON_TAIL,
    '[{"type":"article|video|docs|course|book","title":"...","url":"https://..."}]',
  ].join('\n');
}

export function figurePrompt(topic: string, count: number): string {
  return [
    `For the topic "${topic}", draw the silhouette of its most iconic symbol inside a box from 0 to 1 on both axes (x to the right, y downwards).`,
    'Give the symbol a name, an ordered closed outline of 12 to 28 points, and exactly ' +
      `${count} anchor points spread over the figure, using most of the box.`,
    '',
    JSON_TAIL,
    '{"name":"...","outline":[{"x":0.5,"y":0.1}],"anchors":[{"x":0.5,"y":0.5}]}',
  ].join('\n');
}

export function tutorSystem(topic: string, node: string, objective: string, lessonContext: string, misses: string[]): string {
  return [
    `You are a warm, patient tutor helping a learner with "${node}" within the topic "${topic}".`,
    `Session objective: ${objective || '(none given)'}`,
    `Lesson context: ${lessonContext}`,
    'Concepts the learner recently got wrong:',
    misses.length ? misses.map((m) => `- ${m}`).join('\n') : '- (none recorded yet)',
    '',
    'Ask one guiding question first. Give escalating hints, starting from the smallest. Withhold the answer until the learner has made a genuine attempt or asks for it explicitly.',
    'Move from modelling, to working together, to the learner working alone. Praise effort and strategy, never traits; when the learner is stuck, offer a different strategy.',
    'At milestones, ask the learner to explain the idea back in their own words.',
    'Answer briefly, in plain language; never answer in JSON and never use Markdown headings.',
  ].join('\n');
}

/** The lesson context of the tutor: the objective and the chunk tags. */
export function lessonContext(lesson: Lesson | null): string {
  if (!lesson || lesson.concept_chunks.length === 0) return '(see lesson)';
  return `${lesson.objective}. Concepts covered: ${lesson.concept_chunks.map((c) => c.tag).join(', ')}`;
}

/** The conversation as one prompt, for a turn without a session. */
export function conversationPrompt(messages: { role: string; text: string }[]): string {
  if (messages.length === 1) return messages[0].text;
  return messages.map((m) => `${m.role}: ${m.text}`).join('\n\n');
}
