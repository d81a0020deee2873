// `useLearn`: topics, the open topic's constellation, lessons, graded answers with the mastery
// estimate, trophies and the model calls behind them.
import { create } from 'zustand';
import { archivesBusy } from '../../../lib/busy';
import { nativeCommands } from '../../../lib/commands.generated';
import * as db from '../../../lib/db/learn';
import { ulid } from '../../../lib/ulid';
import { analyzeWithSelection, explainClaudeFailure, resolve } from '../../../shell/connectorRouter';
import { errorText } from '../../../shell/errors';
import { useModelPrefs, useProviders } from '../../../shell/providers';
import { decodeSelection, routeTarget } from '../../../shell/selection';
import { toast } from '../../../shell/toasts';
import {
  computeStatuses, figurePrompt, gradePrompt, INVALID_GRADE, lessonPrompt, linksPrompt, mapPrompt, meetsMastery, nextMastery,
  parseStoredFigure, parseStoredLesson, readFigure, readGrade, readLesson, readLinks, readMap,
  type Figure, type Grade, type Lesson, type Status,
} from './model';
import { CallQueue } from './queue';

export const LEARN_AI_BUSY = 'Wait for Learn to finish its AI work before disabling the plugin.';
export const LINKS_NEED_CLAUDE =
  'Verified web-link lookup currently requires the Claude connector. Lesson generation, grading, and tutoring use any configured provider.';
export const GRAPH_FAILED = 'Failed to generate graph';
const MAX_MISSES = 20;

export interface Topic {
  id: string;
  title: string;
  summary: string;
  status: string;
  figure: Figure | null;
  createdAt: number;
  updatedAt: number;
}

export interface LearnNode {
  id: string;
  topicId: string;
  title: string;
  objective: string;
  bloomLevel: string;
  level: string;
  orderIdx: number;
  lesson: Lesson | null;
  lessonAt: number | null;
  p: number;
  attempts: number;
  lastSeen: number | null;
  status: Status;
}

export interface Edge {
  from: string;
  to: string;
}

export interface Achievement {
  id: string;
  topicId: string;
  kind: string;
  nodeId: string | null;
  title: string;
  earnedAt: number;
}

interface LearnState {
  topics: Record<string, Topic>;
  openTopicId: string | null;
  nodes: Record<string, LearnNode>;
  edges: Edge[];
  openNodeId: string | null;
  generatingGraph: boolean;
  generatingLesson: boolean;
  lessonError: Record<string, string>;
  recentMisses: string[];
  progress: Record<string, { total: number; mastered: number }>;
  earnedKeys: Set<string>;
  trophyShelfOpen: boolean;
  celebrateTopicId: string | null;
  allAchievements: Achievement[];
  /** Shown under the topic input after a failed create. */
  createError: string | null;
  shapingTopicId: string | null;
  findingLinksFor: string | null;
}

const initial = (): LearnState => ({
  topics: {},
  openTopicId: null,
  nodes: {},
  edges: [],
  openNodeId: null,
  generatingGraph: false,
  generatingLesson: false,
  lessonError: {},
  recentMisses: [],
  progress: {},
  earnedKeys: new Set(),
  trophyShelfOpen: false,
  celebrateTopicId: null,
  allAchievements: [],
  createError: null,
  shapingTopicId: null,
  findingLinksFor: null,
});

export const useLearn = create<LearnState>(initial);
const get = () => useLearn.getState();
const set = (p: Partial<LearnState> | ((s: LearnState) => Partial<LearnState>)) => useLearn.setState(p);

export const resetLearnForTests = () => useLearn.setState(initial(), true);

// ---------------------------------------------------------------------------------------------
// Model calls: two queues, each call holding Folderra on.

export interface LearnAi {
  /** One-shot analysis with the "learn" surface's model. */
  analyze(prompt: string): Promise<string>;
  /** The web-searching link lookup; needs the Claude connector. */
  links(prompt: string): Promise<string>;
}

const learnModel = () => useModelPrefs.getState().modelFor('learn');

const defaultAi: LearnAi = {
  analyze: (prompt) => analyzeWithSelection(prompt, learnModel()),
  async links(prompt) {
    const config = resolve(learnModel());
    const target = routeTarget(useProviders.getState().providers, config.model);
    if (target.kind !== 'claude') throw new Error(LINKS_NEED_CLAUDE);
    let reply: unknown;
    try {
      reply = await nativeCommands.learnClaudeCall(prompt, decodeSelection(config.model).model, true);
    } catch (e) {
      throw new Error(await explainClaudeFailure(errorText(e)));
    }
    return typeof reply === 'string' ? reply : reply && typeof (reply as { result?: unknown }).result === 'string' ? (reply as { result: string }).result : '';
  },
};

let ai: LearnAi = defaultAi;
let mainQueue = new CallQueue();
let figureQueue = new CallQueue();

/** For tests: other model calls and queues. */
export function setLearnAi(next: LearnAi | null, queues?: { main: CallQueue; figure: CallQueue }): void {
  ai = next ?? defaultAi;
  mainQueue = queues?.main ?? new CallQueue();
  figureQueue = queues?.figure ?? new CallQueue();
}

const call = (queue: CallQueue, work: () => Promise<string>) => archivesBusy.run('learn-ai', LEARN_AI_BUSY, () => queue.run(work));
const analyze = (prompt: string) => call(mainQueue, () => ai.analyze(prompt));
const analyzeFigure = (prompt: string) => call(figureQueue, () => ai.analyze(prompt));

// ---------------------------------------------------------------------------------------------
// Rows.

type Row = Record<string, unknown>;
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

const toTopic = (r: Row): Topic => ({
  id: str(r.id), title: str(r.title), summary: str(r.summary), status: str(r.status), figure: parseStoredFigure(str(r.figure_json)),
  createdAt: num(r.created_at), updatedAt: num(r.updated_at),
});

const STATUSES: Status[] = ['locked', 'ready', 'in_progress', 'mastered'];
const toNode = (r: Row): LearnNode => ({
  id: str(r.id), topicId: str(r.topic_id), title: str(r.title), objective: str(r.objective), bloomLevel: str(r.bloom_level),
  level: str(r.level) || 'basics', orderIdx: num(r.order_idx), lesson: parseStoredLesson(str(r.lesson_json)),
  lessonAt: typeof r.lesson_at === 'number' ? r.lesson_at : null, p: num(r.p_mastery), attempts: num(r.attempts),
  lastSeen: typeof r.last_seen === 'number' ? r.last_seen : null,
  status: (STATUSES as string[]).includes(str(r.status)) ? (str(r.status) as Status) : 'locked',
});
const toAchievement = (r: Row): Achievement => ({
  id: str(r.id), topicId: str(r.topic_id), kind: str(r.kind), nodeId: typeof r.node_id === 'string' ? r.node_id : null,
  title: str(r.title), earnedAt: num(r.earned_at),
});

const asStatusNodes = (nodes: LearnNode[]) => nodes.map((n) => ({ id: n.id, p_mastery: n.p, attempts: n.attempts, status: n.status }));

export const sortedNodes = (nodes: Record<string, LearnNode>) => Object.values(nodes).sort((a, b) => a.orderIdx - b.orderIdx);

// ---------------------------------------------------------------------------------------------
// Operations.

export async function loadTopics(): Promise<void> {
  const rows = await db.listActiveTopics();
  set({ topics: Object.fromEntries(rows.map((r) => [str(r.id), toTopic(r)])) });
  await loadTopicProgress();
}

export async function loadTopicProgress(): Promise<void> {
  set({ progress: await db.topicProgress() });
}

export async function loadAllAchievements(): Promise<void> {
  set({ allAchievements: (await db.listAchievements()).map(toAchievement) });
}

async function loadOpenTopic(id: string): Promise<void> {
  const [nodes, edges, trophies] = await Promise.all([db.listNodes(id), db.listEdges(id), db.listAchievements(id)]);
  if (get().openTopicId !== id) return;
  const earned = new Set<string>();
  for (const a of trophies.map(toAchievement)) earned.add(a.kind === 'topic' ? 'topic' : `node:${a.nodeId}`);
  set({
    nodes: Object.fromEntries(nodes.map((r) => [str(r.id), toNode(r)])),
    edges: edges.map((e) => ({ from: str(e.from_node), to: str(e.to_node) })),
    earnedKeys: earned,
  });
}

export async function openTopic(id: string | null): Promise<void> {
  if (get().openTopicId !== id) set({ openTopicId: id, openNodeId: null, nodes: {}, edges: [], earnedKeys: new Set(), trophyShelfOpen: false });
  else set({ openNodeId: null, trophyShelfOpen: false });
  if (id) await loadOpenTopic(id);
}

export async function createTopic(title: string): Promise<void> {
  const name = title.trim();
  if (!name || get().generatingGraph) return;
  set({ generatingGraph: true, createError: null });
  try {
    const map = readMap(await analyze(mapPrompt(name)));
    const now = Date.now();
    const topic = { id: ulid(), title: name, summary: map.summary || null, status: 'active', figure_json: null, created_at: now, updated_at: now };
    const ids = new Map<string, string>();
    for (const n of map.nodes) if (!ids.has(n.key)) ids.set(n.key, ulid());
    const used = new Set<string>();
    const rows: db.LearnNodeRow[] = [];
    map.nodes.forEach((n, i) => {
      // A repeated key is a node of its own all the same.
      const id = used.has(n.key) ? ulid() : ids.get(n.key)!;
      used.add(n.key);
      rows.push({
        id, topic_id: topic.id, title: n.title, objective: n.objective || null, bloom_level: n.bloom_level || null, level: n.level,
        order_idx: i, lesson_json: null, lesson_at: null, p_mastery: 0, attempts: 0, last_seen: null, status: 'locked',
      });
    });
    const edges: Edge[] = [];
    map.nodes.forEach((n, i) => {
      for (const key of n.prereqs) {
        const from = ids.get(key);
        if (from && from !== rows[i].id && !edges.some((e) => e.from === from && e.to === rows[i].id)) edges.push({ from, to: rows[i].id });
      }
    });
    const statuses = computeStatuses(rows.map((r) => ({ id: r.id, p_mastery: 0, attempts: 0, status: 'locked' })), edges);
    for (const r of rows) r.status = statuses[r.id];
    // The topic appears only once all of it is stored.
    await db.insertTopicGraph(topic, rows, edges);
    set((s) => ({ topics: { ...s.topics, [topic.id]: toTopic(topic) }, generatingGraph: false }));
    await openTopic(topic.id);
    void shapeTopic(topic.id);
    await loadTopicProgress();
  } catch (e) {
    set({ generatingGraph: false, createError: errorText(e) || GRAPH_FAILED });
  }
}

export async function shapeTopic(id: string): Promise<void> {
  const topic = get().topics[id];
  if (!topic || get().shapingTopicId === id) return;
  const count = get().openTopicId === id ? Object.keys(get().nodes).length : (get().progress[id]?.total ?? 0);
  set({ shapingTopicId: id });
  try {
    const figure = readFigure(await analyzeFigure(figurePrompt(topic.title, Math.max(1, count))));
    if (!figure) return;
    await db.updateTopic(id, { figure_json: JSON.stringify(figure), updated_at: Date.now() });
    set((s) => (s.topics[id] ? { topics: { ...s.topics, [id]: { ...s.topics[id], figure } } } : {}));
  } catch (e) {
    console.warn('[learn] figure failed', errorText(e));
  } finally {
    set((s) => (s.shapingTopicId === id ? { shapingTopicId: null } : {}));
  }
}

function patchNode(id: string, patch: Partial<LearnNode>): void {
  set((s) => (s.nodes[id] ? { nodes: { ...s.nodes, [id]: { ...s.nodes[id], ...patch } } } : {}));
}

export async function generateLesson(id: string): Promise<void> {
  const s = get();
  const node = s.nodes[id];
  const topic = s.openTopicId ? s.topics[s.openTopicId] : null;
  if (!node || !topic || s.generatingLesson) return;
  const prior = s.edges.filter((e) => e.to === id).map((e) => s.nodes[e.from]?.title).filter((t): t is string => !!t);
  set({ generatingLesson: true });
  try {
    const lesson = readLesson(
      await analyze(lessonPrompt({ topic: topic.title, title: node.title, objective: node.objective, level: node.level, prior })),
    );
    const at = Date.now();
    await db.updateNode(id, { lesson_json: JSON.stringify(lesson), lesson_at: at });
    patchNode(id, { lesson, lessonAt: at });
    set((st) => {
      const { [id]: _, ...rest } = st.lessonError;
      return { lessonError: rest };
    });
  } catch (e) {
    const reason = errorText(e);
    set((st) => ({ lessonError: { ...st.lessonError, [id]: reason } }));
    toast.error('Lesson generation failed', { body: reason });
  } finally {
    set({ generatingLesson: false });
  }
}

export async function openNode(id: string): Promise<void> {
  const node = get().nodes[id];
  if (!node) return;
  set({ openNodeId: id });
  if (!node.lesson) await generateLesson(id);
  const now = get().nodes[id];
  if (now && now.status !== 'mastered' && now.status !== 'in_progress') {
    patchNode(id, { status: 'in_progress' });
    await db.updateNode(id, { status: 'in_progress' }).catch((e) => console.warn('[learn] status write failed', errorText(e)));
  }
}

export const closeNode = () => set({ openNodeId: null });

export interface AnswerResult {
  grade: Grade;
  before: number;
  after: number;
}

export async function submitAnswer(nodeId: string, question: string, expected: string, concept: string, answer: string): Promise<AnswerResult> {
  const grade = readGrade(await analyze(gradePrompt(question, expected, concept, answer)));
  if (!grade) throw new Error(INVALID_GRADE);
  const s = get();
  const node = s.nodes[nodeId];
  const topic = s.topics[node?.topicId ?? ''];
  if (!node || !topic) throw new Error('This concept is no longer open.');
  const now = Date.now();
  const p = nextMastery(node.p, grade.correct);
  const updated: Record<string, LearnNode> = { ...s.nodes, [nodeId]: { ...node, p, attempts: node.attempts + 1, lastSeen: now } };
  const statuses = computeStatuses(asStatusNodes(Object.values(updated)), s.edges);
  const changed: string[] = [];
  for (const n of Object.values(updated)) {
    if (statuses[n.id] !== n.status) {
      updated[n.id] = { ...updated[n.id], status: statuses[n.id] };
      if (n.id !== nodeId) changed.push(n.id);
    }
  }
  // Trophies for what this answer mastered, and for the topic once every node is.
  const trophies: Parameters<typeof db.storeAnswer>[2] = [];
  const earned = new Set(s.earnedKeys);
  for (const n of Object.values(updated)) {
    if (n.status === 'mastered' && s.nodes[n.id].status !== 'mastered' && !earned.has(`node:${n.id}`)) {
      trophies.push({ id: ulid(), topic_id: topic.id, kind: 'node', node_id: n.id, title: n.title || 'Concept', earned_at: now });
      earned.add(`node:${n.id}`);
    }
  }
  const all = Object.values(updated);
  const topicDone = all.length > 0 && all.every((n) => n.status === 'mastered') && !earned.has('topic');
  if (topicDone) {
    trophies.push({ id: ulid(), topic_id: topic.id, kind: 'topic', node_id: null, title: topic.title || 'Topic', earned_at: now });
    earned.add('topic');
  }
  const own = updated[nodeId];
  // Stored first: the page never shows a mastery that is not on disk.
  await db.storeAnswer(
    { id: ulid(), node_id: nodeId, ts: now, correct: grade.correct, kind: 'recall' },
    [
      { id: nodeId, patch: { p_mastery: own.p, attempts: own.attempts, last_seen: now, status: own.status } },
      ...changed.map((id) => ({ id, patch: { status: updated[id].status } })),
    ],
    trophies,
  );
  const misses = [...new Set([...s.recentMisses, ...grade.missed_concepts.map((m) => m.trim()).filter(Boolean)])].slice(0, MAX_MISSES);
  set((st) => ({
    nodes: updated,
    earnedKeys: earned,
    recentMisses: misses,
    progress: { ...st.progress, [topic.id]: { total: all.length, mastered: all.filter((n) => n.status === 'mastered').length } },
    allAchievements: [...st.allAchievements, ...trophies.map((t) => toAchievement(t as unknown as Row))],
    ...(topicDone ? { celebrateTopicId: topic.id } : {}),
  }));
  for (const t of trophies) if (t.kind === 'node') toast.success(`Node mastered — ${t.title}`, { body: 'Achievement unlocked' });
  return { grade, before: node.p, after: p };
}

export async function findLinks(nodeId: string): Promise<void> {
  const s = get();
  const node = s.nodes[nodeId];
  const topic = s.topics[node?.topicId ?? ''];
  if (!node?.lesson || !topic || s.findingLinksFor) return;
  set({ findingLinksFor: nodeId });
  try {
    const found = readLinks(await call(mainQueue, () => ai.links(linksPrompt(topic.title, node.title, node.lesson!.key_terms))));
    if (!found.length) return;
    const current = get().nodes[nodeId]?.lesson;
    if (!current) return;
    const lesson: Lesson = {
      ...current,
      suggested_resources: [
        ...current.suggested_resources,
        ...found.map((l) => ({ type: l.type, title: l.title, search_query: l.title, url: l.url })),
      ],
    };
    await db.updateNode(nodeId, { lesson_json: JSON.stringify(lesson) });
    patchNode(nodeId, { lesson });
  } catch (e) {
    console.warn('[learn] link search failed', errorText(e));
    toast.warning("Couldn’t find links", { body: errorText(e) });
  } finally {
    set({ findingLinksFor: null });
  }
}

export async function deleteTopic(id: string): Promise<void> {
  await db.deleteTopic(id);
  set((s) => {
    const { [id]: _, ...topics } = s.topics;
    const { [id]: __, ...progress } = s.progress;
    const open = s.openTopicId === id;
    return {
      topics,
      progress,
      allAchievements: s.allAchievements.filter((a) => a.topicId !== id),
      ...(open ? { openTopicId: null, openNodeId: null, nodes: {}, edges: [], earnedKeys: new Set<string>() } : {}),
      ...(s.celebrateTopicId === id ? { celebrateTopicId: null } : {}),
    };
  });
}

export function openTrophyShelf(open: boolean): void {
  set({ trophyShelfOpen: open });
  if (open) void loadAllAchievements().catch((e) => console.warn('[learn] trophies failed', errorText(e)));
}

export const dismissCelebration = () => set({ celebrateTopicId: null });

/** Masteries of the node's prerequisites gate it: a locked node does not open. */
export const isMasteredNode = (n: LearnNode) => meetsMastery({ p_mastery: n.p, attempts: n.attempts });
