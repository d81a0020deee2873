// Learn: topics, their concept nodes and prerequisite edges, review answers and trophies.
// The tables declare no foreign keys, so a topic's dependants are deleted here.
import { batch, execute, select, type Statement } from '../db';
import { knownFields } from './statements';

type Row = Record<string, unknown>;

const TOPIC_COLUMNS = ['title', 'summary', 'status', 'figure_json', 'created_at', 'updated_at'] as const;
const NODE_COLUMNS = [
  'topic_id', 'title', 'objective', 'bloom_level', 'level', 'order_idx', 'lesson_json', 'lesson_at', 'p_mastery', 'attempts',
  'last_seen', 'status',
] as const;

type TopicPatch = Partial<Record<(typeof TOPIC_COLUMNS)[number], unknown>>;
type NodePatch = Partial<Record<(typeof NODE_COLUMNS)[number], unknown>>;

// The id is $1 and the given fields follow; only known columns are accepted.
function updateStatement(table: string, allowed: readonly string[], id: string, patch: Record<string, unknown>): Statement | null {
  const keys = knownFields(table, allowed, patch);
  if (keys.length === 0) return null;
  return {
    query: `UPDATE ${table} SET ${keys.map((k, i) => `${k} = $${i + 2}`).join(', ')} WHERE id = $1`,
    values: [id, ...keys.map((k) => patch[k])],
  };
}

async function update(table: string, allowed: readonly string[], id: string, patch: Record<string, unknown>) {
  const st = updateStatement(table, allowed, id, patch);
  if (st) await execute(st.query, st.values);
}

export const listActiveTopics = () => select("SELECT * FROM learn_topics WHERE status = 'active' ORDER BY updated_at DESC");

export async function insertTopic(t: {
  id: string;
  title: string;
  summary: string | null;
  status: string;
  figure_json: string | null;
  created_at: number;
  updated_at: number;
}): Promise<void> {
  await execute(
    'INSERT INTO learn_topics (id, title, summary, status, figure_json, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7)',
    [t.id, t.title, t.summary, t.status, t.figure_json, t.created_at, t.updated_at],
  );
}

export const updateTopic = (id: string, patch: TopicPatch) => update('learn_topics', TOPIC_COLUMNS, id, patch);
export const updateNode = (id: string, patch: NodePatch) => update('learn_nodes', NODE_COLUMNS, id, patch);

/** Reviews of its nodes, nodes, edges, trophies and the topic, in one transaction. */
export async function deleteTopic(id: string): Promise<void> {
  await batch([
    { query: 'DELETE FROM learn_reviews WHERE node_id IN (SELECT id FROM learn_nodes WHERE topic_id = $1)', values: [id] },
    { query: 'DELETE FROM learn_nodes WHERE topic_id = $1', values: [id] },
    { query: 'DELETE FROM learn_edges WHERE topic_id = $1', values: [id] },
    { query: 'DELETE FROM learn_achievements WHERE topic_id = $1', values: [id] },
    { query: 'DELETE FROM learn_topics WHERE id = $1', values: [id] },
  ]);
}

export const listNodes = (topicId: string) => select('SELECT * FROM learn_nodes WHERE topic_id = $1 ORDER BY order_idx', [topicId]);

export interface LearnNodeRow {
  id: string;
  topic_id: string;
  title: string;
  objective: string | null;
  bloom_level: string | null;
  level: string;
  order_idx: number;
  lesson_json: string | null;
  lesson_at: number | null;
  p_mastery: number;
  attempts: number;
  last_seen: number | null;
  status: string;
}

export async function insertNode(n: LearnNodeRow): Promise<void> {
  await execute(
    'INSERT INTO learn_nodes (id, topic_id, title, objective, bloom_level, level, order_idx, lesson_json, lesson_at, p_mastery, attempts, last_seen, status) ' +
      'VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)',
    [
      n.id, n.topic_id, n.title, n.objective, n.bloom_level, n.level, n.order_idx, n.lesson_json, n.lesson_at, n.p_mastery, n.attempts,
      n.last_seen, n.status,
    ],
  );
}

export async function insertEdge(topicId: string, fromNode: string, toNode: string): Promise<void> {
  await execute('INSERT OR IGNORE INTO learn_edges (topic_id, from_node, to_node) VALUES ($1, $2, $3)', [topicId, fromNode, toNode]);
}

export const listEdges = (topicId: string) => select('SELECT * FROM learn_edges WHERE topic_id = $1', [topicId]);

export async function insertReview(r: { id: string; node_id: string; ts: number; correct: boolean; kind: string }): Promise<void> {
  await execute('INSERT INTO learn_reviews (id, node_id, ts, correct, kind) VALUES ($1, $2, $3, $4, $5)', [
    r.id,
    r.node_id,
    r.ts,
    r.correct ? 1 : 0,
    r.kind,
  ]);
}

/** Trophies of one topic, or of all when no topic is given, oldest first. */
export const listAchievements = (topicId?: string): Promise<Row[]> =>
  topicId === undefined
    ? select('SELECT * FROM learn_achievements ORDER BY earned_at')
    : select('SELECT * FROM learn_achievements WHERE topic_id = $1 ORDER BY earned_at', [topicId]);

export async function insertAchievement(a: {
  id: string;
  topic_id: string;
  kind: string;
  node_id: string | null;
  title: string;
  earned_at: number;
}): Promise<void> {
  await execute('INSERT INTO learn_achievements (id, topic_id, kind, node_id, title, earned_at) VALUES ($1, $2, $3, $4, $5, $6)', [
    a.id,
    a.topic_id,
    a.kind,
    a.node_id,
    a.title,
    a.earned_at,
  ]);
}

/** Per topic with nodes: how many there are and how many are mastered. */
export async function topicProgress(): Promise<Record<string, { total: number; mastered: number }>> {
  const rows = await select<{ topic_id: string; total: number; mastered: number }>(
    "SELECT topic_id, COUNT(*) AS total, SUM(CASE WHEN status = 'mastered' THEN 1 ELSE 0 END) AS mastered FROM learn_nodes GROUP BY topic_id",
  );
  const map: Record<string, { total: number; mastered: number }> = {};
  for (const r of rows) map[r.topic_id] = { total: Number(r.total), mastered: Number(r.mastered) };
  return map;
}

const TOPIC_INSERT = 'INSERT INTO learn_topics (id, title, summary, status, figure_json, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7)';
const NODE_INSERT =
  'INSERT INTO learn_nodes (id, topic_id, title, objective, bloom_level, level, order_idx, lesson_json, lesson_at, p_mastery, attempts, last_seen, status) ' +
  'VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)';

/** A new topic with its nodes and prerequisite edges, in one transaction: all of it or nothing. */
export async function insertTopicGraph(
  t: { id: string; title: string; summary: string | null; status: string; figure_json: string | null; created_at: number; updated_at: number },
  nodes: LearnNodeRow[],
  edges: { from: string; to: string }[],
): Promise<void> {
  await batch([
    { query: TOPIC_INSERT, values: [t.id, t.title, t.summary, t.status, t.figure_json, t.created_at, t.updated_at] },
    ...nodes.map((n) => ({
      query: NODE_INSERT,
      values: [n.id, n.topic_id, n.title, n.objective, n.bloom_level, n.level, n.order_idx, n.lesson_json, n.lesson_at, n.p_mastery, n.attempts, n.last_seen, n.status],
    })),
    ...edges.map((e) => ({ query: 'INSERT OR IGNORE INTO learn_edges (topic_id, from_node, to_node) VALUES ($1, $2, $3)', values: [t.id, e.from, e.to] })),
  ]);
}

/** An answer's review row, the node changes and the trophies it earned, in one transaction. */
export async function storeAnswer(
  review: { id: string; node_id: string; ts: number; correct: boolean; kind: string },
  nodes: { id: string; patch: NodePatch }[],
  achievements: { id: string; topic_id: string; kind: string; node_id: string | null; title: string; earned_at: number }[],
): Promise<void> {
  const statements: Statement[] = [
    {
      query: 'INSERT INTO learn_reviews (id, node_id, ts, correct, kind) VALUES ($1, $2, $3, $4, $5)',
      values: [review.id, review.node_id, review.ts, review.correct ? 1 : 0, review.kind],
    },
  ];
  for (const n of nodes) {
    const st = updateStatement('learn_nodes', NODE_COLUMNS, n.id, n.patch);
    if (st) statements.push(st);
  }
  for (const a of achievements) {
    statements.push({
      query: 'INSERT INTO learn_achievements (id, topic_id, kind, node_id, title, earned_at) VALUES ($1, $2, $3, $4, $5, $6)',
      values: [a.id, a.topic_id, a.kind, a.node_id, a.title, a.earned_at],
    });
  }
  await batch(statements);
}
