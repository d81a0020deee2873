// Notes, tags and the archive search.
import { execute, select } from '../db';
import { conflictOf, updateInOrder } from './statements';

export type Row = Record<string, unknown>;

export const NOTE_GONE = 'The note no longer exists in storage. Your unsaved draft has not been saved.';

export const listNotes = () => select('SELECT * FROM notes ORDER BY updated_at DESC');

export async function getNoteById(id: string): Promise<Row | null> {
  const rows = await select('SELECT * FROM notes WHERE id = $1', [id]);
  return rows[0] ?? null;
}

export interface NewNote {
  id: string;
  title: string;
  blocks_json: string;
  plaintext: string;
  parent_id: string | null;
  kind: string;
  location: string;
  collection_id: string | null;
  created_at: number;
  updated_at: number;
}

export async function insertNote(n: NewNote): Promise<void> {
  await execute(
    'INSERT INTO notes (id, title, blocks_json, plaintext, parent_id, kind, location, collection_id, created_at, updated_at) ' +
      'VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)',
    [n.id, n.title, n.blocks_json, n.plaintext, n.parent_id, n.kind, n.location, n.collection_id, n.created_at, n.updated_at],
  );
}

const NOTE_PATCH = ['title', 'blocks_json', 'plaintext', 'parent_id', 'location', 'collection_id', 'favorite'] as const;

/** With `readAt`, a note saved elsewhere since then is not written: SaveConflict is thrown. */
export async function updateNote(
  id: string,
  patch: Partial<Record<(typeof NOTE_PATCH)[number], unknown>> & { updated_at: number },
  readAt?: number,
): Promise<void> {
  const res = await updateInOrder('notes', NOTE_PATCH, id, patch, readAt);
  if (res.rowsAffected === 1) return;
  const conflict = readAt === undefined ? null : await conflictOf('notes', id);
  throw conflict ?? NOTE_GONE;
}

export async function deleteNote(id: string): Promise<void> {
  await execute('DELETE FROM notes WHERE id = $1', [id]);
}

export async function setNoteFavorite(id: string, favorite: boolean, updatedAt: number): Promise<void> {
  await execute('UPDATE notes SET favorite = $1, updated_at = $2 WHERE id = $3', [favorite ? 1 : 0, updatedAt, id]);
}

export async function setNoteCollection(id: string, collectionId: string | null, updatedAt: number): Promise<void> {
  await execute('UPDATE notes SET collection_id = $1, updated_at = $2 WHERE id = $3', [collectionId, updatedAt, id]);
}

export async function countNotes(): Promise<number> {
  const rows = await select<{ n: number }>("SELECT COUNT(*) AS n FROM notes WHERE kind IS NULL OR kind = 'note'");
  return Number(rows[0]?.n ?? 0);
}

/** Tag and activity ids: the time in base 36 and up to eight random base-36 characters. */
export function timeId(now = Date.now()): string {
  return now.toString(36) + Math.random().toString(36).slice(2, 10);
}

export async function upsertTagsByName(names: string[]): Promise<{ id: string; name: string }[]> {
  const out: { id: string; name: string }[] = [];
  for (const raw of names) {
    const name = raw.trim();
    if (!name) continue;
    const found = await select<{ id: string; name: string }>(
      'SELECT id, name FROM tags WHERE name = $1 COLLATE NOCASE LIMIT 1',
      [name],
    );
    if (found[0]) {
      out.push({ id: found[0].id, name: found[0].name });
      continue;
    }
    const id = timeId();
    await execute('INSERT INTO tags (id, name) VALUES ($1, $2)', [id, name]);
    out.push({ id, name });
  }
  return out;
}

export async function attachNoteTags(noteId: string, tagIds: string[]): Promise<void> {
  for (const tagId of tagIds) {
    await execute('INSERT OR IGNORE INTO note_tags (note_id, tag_id) VALUES ($1, $2)', [noteId, tagId]);
  }
}

export async function detachNoteTagByName(noteId: string, name: string): Promise<void> {
  await execute(
    'DELETE FROM note_tags WHERE note_id = $1 AND tag_id IN (SELECT id FROM tags WHERE name = $2 COLLATE NOCASE)',
    [noteId, name],
  );
}

export async function listAllNoteTags(): Promise<Record<string, string[]>> {
  const rows = await select<{ note_id: string; name: string }>(
    'SELECT nt.note_id AS note_id, t.name AS name FROM note_tags nt JOIN tags t ON t.id = nt.tag_id ORDER BY t.name',
  );
  const map: Record<string, string[]> = {};
  for (const r of rows) (map[r.note_id] ??= []).push(r.name);
  return map;
}

export async function listTagsWithCounts(limit = 20): Promise<{ name: string; count: number }[]> {
  const rows = await select<{ name: string; count: number }>(
    'SELECT t.name AS name, ' +
      '(SELECT COUNT(*) FROM asset_tags a WHERE a.tag_id = t.id) + (SELECT COUNT(*) FROM note_tags n WHERE n.tag_id = t.id) AS count ' +
      'FROM tags t ORDER BY count DESC LIMIT $1',
    [limit],
  );
  return rows.filter((r) => Number(r.count) > 0).map((r) => ({ name: r.name, count: Number(r.count) }));
}

export interface SearchHit {
  entityId: string;
  entityType: string;
  title: string;
  snippet: string;
  noteKind: string | null;
  chatOrigin: string | null;
}

/**
 * Every term becomes an FTS5 string with a prefix star, so punctuation and operator words
 * ("e-mail", "C++", "AND", "title:x") are searched as words rather than read as syntax.
 */
export function matchExpression(query: string): string {
  const cleaned = query.replace(/["*()]/g, ' ').trim();
  if (!cleaned) return '';
  return cleaned
    .split(/\s+/)
    .map((t) => '"' + t.replace(/"/g, '""') + '"*')
    .join(' ');
}

// How many of the engine's best matches are weighed again by whole words and the phrase.
const RERANK_CANDIDATES = 200;
// A word boundary for the tiers: anything but an ASCII letter or digit or a non-ASCII character
// (lower() folds ASCII only, so a letter such as "é" must not end a word).
const BOUNDARY = '[^a-z0-9\u0080-\uffff]';

const globLiteral = (text: string) => text.replace(/[*?[]/g, (c) => `[${c}]`);
const asciiLower = (text: string) => text.replace(/[A-Z]/g, (c) => c.toLowerCase());

/**
 * GLOB patterns over " title body " (ASCII-lowered) for the query's terms: the phrase, then each
 * term as a whole word. The index stems words ("Listing" and "list" are one to it), so these tell
 * a note holding the words typed from one holding only their relatives.
 */
export function rankPatterns(query: string): { phrase: string; words: string[] } | null {
  const terms = query.replace(/["*()]/g, ' ').trim().split(/\s+/).filter(Boolean).slice(0, 8).map(asciiLower);
  if (!terms.length) return null;
  const around = (text: string) => `*${BOUNDARY}${globLiteral(text)}${BOUNDARY}*`;
  return { phrase: around(terms.join(' ')), words: terms.map(around) };
}

/**
 * Full-text hits, best first: the exact phrase, then every word whole, then the engine's prefix
 * and stem matches, each tier in the engine's rank order.
 */
export async function searchArchive(query: string, limit = 20): Promise<SearchHit[]> {
  const expr = matchExpression(query);
  const patterns = rankPatterns(query);
  if (!expr || !patterns) return [];
  // The tiers read a document's first 200,000 characters, which bounds the work for huge notes.
  const hay = "(' ' || replace(lower(substr(title || ' ' || body, 1, 200000)), char(10), ' ') || ' ')";
  const words = patterns.words.map((_, i) => `${hay} GLOB $${i + 5}`).join(' AND ');
  const rows = await select<Row>(
    'SELECT x.entity_id AS entity_id, x.entity_type AS entity_type, x.title AS title, x.snippet AS snippet, ' +
      'n.kind AS note_kind, c.origin AS chat_origin FROM (' +
      'SELECT entity_id, entity_type, title, ' +
      "snippet(search_index, 3, '〔', '〕', '…', 16) AS snippet, rank AS r, " +
      `CASE WHEN ${hay} GLOB $4 THEN 0 WHEN ${words} THEN 1 ELSE 2 END AS tier ` +
      'FROM search_index WHERE search_index MATCH $1 ORDER BY rank LIMIT $3) x ' +
      "LEFT JOIN notes n ON x.entity_type = 'note' AND n.id = x.entity_id " +
      "LEFT JOIN chats c ON x.entity_type = 'chat' AND c.id = x.entity_id " +
      'ORDER BY x.tier, x.r LIMIT $2',
    [expr, limit, Math.max(RERANK_CANDIDATES, limit), patterns.phrase, ...patterns.words],
  );
  return rows.map((r) => ({
    entityId: String(r.entity_id),
    entityType: String(r.entity_type),
    title: (r.title as string) || 'Untitled',
    snippet: (r.snippet as string) ?? '',
    noteKind: (r.note_kind as string) ?? null,
    chatOrigin: (r.chat_origin as string) ?? null,
  }));
}
