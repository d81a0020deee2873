// Code-search chunks and editor checkpoints. Writes that span several statements go through
// one transaction so a failure never leaves half a file or an orphaned checkpoint behind.
import { batch, execute, select, type Statement } from '../db';
import { encodeVector } from './embeddings';

export interface CodeChunk {
  idx: number;
  startLine: number;
  endLine: number;
  vector: number[];
}

export async function replaceCodeChunks(projectId: string, path: string, fileHash: string, chunks: CodeChunk[]): Promise<void> {
  const now = Date.now();
  // Encode first: a vector that could not be read back must not replace the file's good chunks.
  const vectors = chunks.map((c) => encodeVector(c.vector));
  await batch([
    { query: 'DELETE FROM code_embeddings WHERE project_id = $1 AND path = $2', values: [projectId, path] },
    ...chunks.map((c, i) => ({
      query:
        'INSERT INTO code_embeddings (project_id, path, chunk_idx, start_line, end_line, hash, vector, updated_at) ' +
        'VALUES ($1, $2, $3, $4, $5, $6, $7, $8)',
      values: [projectId, path, c.idx, c.startLine, c.endLine, fileHash, vectors[i], now],
    })),
  ]);
}

export async function deleteCodeFile(projectId: string, path: string): Promise<void> {
  await execute('DELETE FROM code_embeddings WHERE project_id = $1 AND path = $2', [projectId, path]);
}

export async function insertCheckpoint(id: string, projectId: string, label: string): Promise<void> {
  await execute('INSERT INTO checkpoints (id, project_id, label, created_at) VALUES ($1, $2, $3, $4)', [id, projectId, label, Date.now()]);
}

export async function setCheckpointLabel(id: string, label: string): Promise<void> {
  await execute('UPDATE checkpoints SET label = $1 WHERE id = $2', [label, id]);
}

export async function addCheckpointFile(checkpointId: string, path: string, content: string, existed: boolean): Promise<void> {
  await execute('INSERT OR IGNORE INTO checkpoint_files (checkpoint_id, path, content, existed) VALUES ($1, $2, $3, $4)', [
    checkpointId,
    path,
    content,
    existed ? 1 : 0,
  ]);
}

export const listCheckpoints = (projectId: string, limit = 20) =>
  select(
    'SELECT c.id AS id, c.project_id AS project_id, c.label AS label, c.created_at AS created_at, ' +
      '(SELECT COUNT(*) FROM checkpoint_files f WHERE f.checkpoint_id = c.id) AS file_count ' +
      'FROM checkpoints c WHERE c.project_id = $1 ORDER BY c.created_at DESC LIMIT $2',
    [projectId, limit],
  );

export const getCheckpointFiles = (checkpointId: string) =>
  select('SELECT path, content, existed FROM checkpoint_files WHERE checkpoint_id = $1', [checkpointId]);

const deleteCheckpointStatements = (id: string): Statement[] => [
  { query: 'DELETE FROM checkpoint_files WHERE checkpoint_id = $1', values: [id] },
  { query: 'DELETE FROM checkpoints WHERE id = $1', values: [id] },
];

export async function deleteCheckpoint(id: string): Promise<void> {
  await batch(deleteCheckpointStatements(id));
}

export async function pruneCheckpoints(projectId: string, keep = 20): Promise<void> {
  const old = await select<{ id: string }>(
    'SELECT id FROM checkpoints WHERE project_id = $1 ORDER BY created_at DESC LIMIT -1 OFFSET $2',
    [projectId, keep],
  );
  await batch(old.flatMap((r) => deleteCheckpointStatements(r.id)));
}
