// The Brain's graph: every archive item a node, and the links the archive already implies as edges.
import { linkedNoteIds } from '../links';
import type { NoteRecord } from '../notes';
import { dotShorter } from '../search/text';

export type NodeType = 'note' | 'journal' | 'project' | 'chat' | 'asset' | 'board' | 'collection' | 'tag';
export type EdgeKind = 'wikilink' | 'parent' | 'collection' | 'tag' | 'board' | 'mention' | 'semantic';

export interface GraphNode {
  id: string;
  type: NodeType;
  refId: string;
  label: string;
  updatedAt: number;
  degree: number;
}

export interface GraphEdge {
  a: string;
  b: string;
  kind: EdgeKind;
  weight: number;
}

export interface Graph {
  nodes: GraphNode[];
  edges: GraphEdge[];
}

export const SEMANTIC_THRESHOLD = 0.55;
export const SEMANTIC_TOP_K = 3;
export const MENTION_NOTE_CAP = 1500;
export const SEMANTIC_VECTOR_CAP = 1200;

export const LEGEND: { type: NodeType; color: string; label: string }[] = [
  { type: 'note', color: '#39ff88', label: 'Notes' },
  { type: 'journal', color: '#e6ff3a', label: 'Journal' },
  { type: 'project', color: '#00e0ff', label: 'Projects' },
  { type: 'chat', color: '#b14cff', label: 'Chats' },
  { type: 'asset', color: '#ff3ea5', label: 'Media' },
  { type: 'board', color: '#ff8a3c', label: 'Boards' },
  { type: 'tag', color: '#4d6a5f', label: 'Tags' },
  { type: 'collection', color: '#9ab0a8', label: 'Collections' },
];
export const TYPE_COLOR = Object.fromEntries(LEGEND.map((l) => [l.type, l.color])) as Record<NodeType, string>;
export const TYPE_LABEL = Object.fromEntries(LEGEND.map((l) => [l.type, l.label])) as Record<NodeType, string>;

export interface GraphInput {
  notes: (Pick<NoteRecord, 'id' | 'title' | 'kind' | 'plaintext' | 'parentId' | 'collectionId' | 'tags' | 'updatedAt'> & { blocks: unknown })[];
  chats: { id: string; title: string | null; updated_at: number }[];
  assets: { id: string; title: string; createdAt: number; tags: string[] }[];
  boards: { id: string; title: string; updatedAt: number }[];
  members: Record<string, string[]>;
  collections: { id: string; name: string }[];
  vectors: { kind: string; id: string; vector: Float32Array }[];
}

export function buildGraph(input: GraphInput): Graph {
  const nodes = new Map<string, GraphNode>();
  const add = (id: string, type: NodeType, refId: string, label: string, updatedAt: number) => {
    if (!nodes.has(id)) nodes.set(id, { id, type, refId, label, updatedAt, degree: 0 });
  };
  for (const n of input.notes) add(`note:${n.id}`, n.kind, n.id, n.title || 'Untitled', n.updatedAt);
  for (const c of input.chats) add(`chat:${c.id}`, 'chat', c.id, c.title || 'Untitled chat', c.updated_at);
  for (const a of input.assets) add(`asset:${a.id}`, 'asset', a.id, a.title, a.createdAt);
  for (const b of input.boards) add(`board:${b.id}`, 'board', b.id, b.title || 'Untitled board', b.updatedAt);
  for (const c of input.collections) add(`collection:${c.id}`, 'collection', c.id, c.name, 0);
  for (const t of new Set([...input.notes.flatMap((n) => n.tags), ...input.assets.flatMap((a) => a.tags)])) add(`tag:${t}`, 'tag', t, `#${t}`, 0);

  const edges: GraphEdge[] = [];
  const pairs = new Set<string>();
  const link = (x: string, y: string, kind: EdgeKind, weight = 1) => {
    if (x === y || !nodes.has(x) || !nodes.has(y)) return;
    const [a, b] = x < y ? [x, y] : [y, x];
    const key = `${a}\u0000${b}`;
    if (pairs.has(key)) return;
    pairs.add(key);
    edges.push({ a, b, kind, weight });
  };

  for (const n of input.notes) {
    const me = `note:${n.id}`;
    for (const target of linkedNoteIds(n.blocks)) link(me, `note:${target}`, 'wikilink');
    if (n.parentId) link(me, `note:${n.parentId}`, 'parent');
    if (n.collectionId) link(me, `collection:${n.collectionId}`, 'collection');
    for (const t of n.tags) link(me, `tag:${t}`, 'tag');
  }
  for (const a of input.assets) for (const t of a.tags) link(`asset:${a.id}`, `tag:${t}`, 'tag');
  for (const b of input.boards) for (const m of input.members[b.id] ?? []) link(`board:${b.id}`, `asset:${m}`, 'board');

  if (input.notes.length <= MENTION_NOTE_CAP) {
    const texts = input.notes.map((n) => n.plaintext.toLowerCase());
    input.notes.forEach((target) => {
      const title = target.title.trim().toLowerCase();
      if (title.length < 3) return;
      input.notes.forEach((other, i) => {
        if (other.id !== target.id && texts[i].includes(title)) link(`note:${other.id}`, `note:${target.id}`, 'mention');
      });
    });
  }

  let vectors = input.vectors.filter((v) => nodes.has(`${v.kind}:${v.id}`));
  if (vectors.length > SEMANTIC_VECTOR_CAP) {
    vectors = [...vectors]
      .sort((x, y) => nodes.get(`${y.kind}:${y.id}`)!.updatedAt - nodes.get(`${x.kind}:${x.id}`)!.updatedAt)
      .slice(0, SEMANTIC_VECTOR_CAP);
  }
  const candidates = vectors.map(() => [] as { j: number; score: number }[]);
  for (let i = 0; i < vectors.length; i++) {
    for (let j = i + 1; j < vectors.length; j++) {
      const score = dotShorter(vectors[i].vector, vectors[j].vector);
      // Written so that a vector holding NaN pairs with nothing.
      if (!(score >= SEMANTIC_THRESHOLD)) continue;
      candidates[i].push({ j, score });
      candidates[j].push({ j: i, score });
    }
  }
  candidates.forEach((list, i) => {
    list.sort((x, y) => y.score - x.score);
    for (const c of list.slice(0, SEMANTIC_TOP_K)) {
      link(`${vectors[i].kind}:${vectors[i].id}`, `${vectors[c.j].kind}:${vectors[c.j].id}`, 'semantic', c.score);
    }
  });

  for (const e of edges) {
    nodes.get(e.a)!.degree++;
    nodes.get(e.b)!.degree++;
  }
  return { nodes: [...nodes.values()], edges };
}

/** The graph without the hidden types and their edges. */
export function visibleGraph(g: Graph, hidden: ReadonlySet<NodeType>): Graph {
  if (hidden.size === 0) return g;
  const nodes = g.nodes.filter((n) => !hidden.has(n.type));
  const keep = new Set(nodes.map((n) => n.id));
  return { nodes, edges: g.edges.filter((e) => keep.has(e.a) && keep.has(e.b)) };
}

export function statusLine(g: Graph, whole: Graph, indexing: boolean): string {
  const auto = whole.edges.filter((e) => e.kind === 'semantic' || e.kind === 'mention').length;
  return `${g.nodes.length} nodes · ${g.edges.length} links · ${auto} auto-linked${indexing ? ' · indexing…' : ''}`;
}

export function askPromptFor(node: GraphNode, neighbours: GraphNode[]): string {
  let s = `From my Brain graph: tell me about "${node.label}" (${node.type}) in my archive.`;
  if (neighbours.length) s += ` It's connected to: ${neighbours.map((n) => `"${n.label}" (${n.type})`).join(', ')}.`;
  return `${s} Summarize what I have on it and suggest connections or gaps I might be missing.`;
}
