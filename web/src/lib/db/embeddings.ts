// Stored vectors of the semantic search. A vector is its little-endian float bytes kept as a
// JSON list of byte values (the column is declared BLOB, but text is what gets stored).
import { execute, select } from '../db';

export const INVALID_EMBEDDING = 'Invalid embedding byte buffer';

const MIN_BYTES = 4;
const MAX_BYTES = 65_536;
// "[" + 65,536 values of up to three digits + 65,535 commas + "]"
const MAX_TEXT = 262_146;

const validLength = (n: number) => n >= MIN_BYTES && n <= MAX_BYTES && n % 4 === 0;

const isByte = (v: unknown) => typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= 255;

/** The stored text of a vector; refuses anything that could not be read back. */
export function encodeVector(bytes: Uint8Array | readonly number[]): string {
  if (!validLength(bytes.length) || !Array.prototype.every.call(bytes, isByte)) throw INVALID_EMBEDDING;
  return JSON.stringify(Array.from(bytes));
}

/** A stored vector as bytes, or null when the value is not a valid vector. */
export function decodeVector(stored: unknown): Uint8Array | null {
  let value = stored;
  if (typeof value === 'string') {
    if (value.length > MAX_TEXT) return null;
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (value instanceof Uint8Array) return validLength(value.length) ? value : null;
  if (!Array.isArray(value) || !validLength(value.length) || !value.every(isByte)) return null;
  return Uint8Array.from(value);
}

export async function listEmbeddingHashes(): Promise<Record<string, string>> {
  const rows = await select<{ entity_kind: string; entity_id: string; text_hash: string }>(
    'SELECT entity_kind, entity_id, text_hash FROM embeddings',
  );
  const map: Record<string, string> = {};
  for (const r of rows) map[`${r.entity_kind}:${r.entity_id}`] = r.text_hash;
  return map;
}

export interface StoredEmbedding {
  kind: string;
  id: string;
  vector: Uint8Array;
  textHash: string;
}

export async function listEmbeddings(): Promise<StoredEmbedding[]> {
  const rows = await select<{ entity_kind: string; entity_id: string; vector: unknown; text_hash: string }>(
    'SELECT entity_kind, entity_id, vector, text_hash FROM embeddings',
  );
  const out: StoredEmbedding[] = [];
  for (const r of rows) {
    const vector = decodeVector(r.vector);
    if (vector) out.push({ kind: r.entity_kind, id: r.entity_id, vector, textHash: r.text_hash });
  }
  return out;
}

export async function upsertEmbedding(kind: string, id: string, vector: Uint8Array | readonly number[], textHash: string): Promise<void> {
  const text = encodeVector(vector);
  await execute(
    'INSERT INTO embeddings (entity_kind, entity_id, vector, text_hash, updated_at) VALUES ($1, $2, $3, $4, $5) ' +
      'ON CONFLICT(entity_kind, entity_id) DO UPDATE SET vector = excluded.vector, text_hash = excluded.text_hash, updated_at = excluded.updated_at',
    [kind, id, text, textHash, Date.now()],
  );
}

export async function deleteEmbedding(kind: string, id: string): Promise<void> {
  await execute('DELETE FROM embeddings WHERE entity_kind = $1 AND entity_id = $2', [kind, id]);
}

export async function getCodeFileHash(projectId: string, path: string): Promise<string | null> {
  const rows = await select<{ hash: string }>(
    'SELECT hash FROM code_embeddings WHERE project_id = $1 AND path = $2 LIMIT 1',
    [projectId, path],
  );
  return rows[0]?.hash ?? null;
}

export async function listCodeFileHashes(projectId: string): Promise<Record<string, string>> {
  const rows = await select<{ path: string; hash: string }>(
    'SELECT DISTINCT path, hash FROM code_embeddings WHERE project_id = $1',
    [projectId],
  );
  const map: Record<string, string> = {};
  for (const r of rows) map[r.path] = r.hash;
  return map;
}

export interface StoredCodeChunk {
  path: string;
  chunk_idx: number;
  start_line: number;
  end_line: number;
  hash: string;
  vector: Uint8Array;
}

export async function listCodeChunks(projectId: string): Promise<StoredCodeChunk[]> {
  const rows = await select<Omit<StoredCodeChunk, 'vector'> & { vector: unknown }>(
    'SELECT path, chunk_idx, start_line, end_line, hash, vector FROM code_embeddings WHERE project_id = $1 ORDER BY path, chunk_idx',
    [projectId],
  );
  const out: StoredCodeChunk[] = [];
  for (const r of rows) {
    const vector = decodeVector(r.vector);
    if (vector) out.push({ ...r, vector });
  }
  return out;
}
