// Media assets, their tags and mood boards.
import { batch, execute, select } from '../db';

type Row = Record<string, unknown>;

export const listAssets = (limit = 500) => select('SELECT * FROM assets ORDER BY created_at DESC LIMIT $1', [limit]);

export interface NewAsset {
  id: string;
  kind: string;
  title: string | null;
  file_path: string | null;
  url: string | null;
  metadata_json: string | null;
  mime_type: string;
  size_bytes: number;
  original_name: string;
  created_at: number;
}

export async function insertAsset(a: NewAsset): Promise<void> {
  await execute(
    'INSERT INTO assets (id, kind, title, file_path, url, metadata_json, mime_type, size_bytes, original_name, created_at) ' +
      'VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)',
    [a.id, a.kind, a.title, a.file_path, a.url, a.metadata_json, a.mime_type, a.size_bytes, a.original_name, a.created_at],
  );
}

export async function deleteAsset(id: string): Promise<void> {
  await execute('DELETE FROM assets WHERE id = $1', [id]);
}

export async function setAssetFavorite(id: string, favorite: boolean): Promise<void> {
  await execute('UPDATE assets SET favorite = $1 WHERE id = $2', [favorite ? 1 : 0, id]);
}

export async function countAssets(): Promise<number> {
  const rows = await select<{ n: number }>('SELECT COUNT(*) AS n FROM assets');
  return Number(rows[0]?.n ?? 0);
}

export async function attachAssetTags(assetId: string, tagIds: string[]): Promise<void> {
  for (const tagId of tagIds) {
    await execute('INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) VALUES ($1, $2)', [assetId, tagId]);
  }
}

export async function listAssetTags(assetId: string): Promise<string[]> {
  const rows = await select<{ name: string }>(
    'SELECT t.name AS name FROM asset_tags a JOIN tags t ON t.id = a.tag_id WHERE a.asset_id = $1 ORDER BY t.name',
    [assetId],
  );
  return rows.map((r) => r.name);
}

export async function listAllAssetTags(): Promise<Record<string, string[]>> {
  const rows = await select<{ asset_id: string; name: string }>(
    'SELECT a.asset_id AS asset_id, t.name AS name FROM asset_tags a JOIN tags t ON t.id = a.tag_id ORDER BY t.name',
  );
  const map: Record<string, string[]> = {};
  for (const r of rows) (map[r.asset_id] ??= []).push(r.name);
  return map;
}

export const listMoodBoards = () => select('SELECT * FROM mood_boards ORDER BY updated_at DESC');

export async function insertMoodBoard(b: {
  id: string;
  title: string;
  cover_asset_id: string | null;
  created_at: number;
  updated_at: number;
}): Promise<void> {
  await execute(
    'INSERT INTO mood_boards (id, title, cover_asset_id, created_at, updated_at) VALUES ($1, $2, $3, $4, $5)',
    [b.id, b.title, b.cover_asset_id, b.created_at, b.updated_at],
  );
}

export async function renameMoodBoard(id: string, title: string, updatedAt: number): Promise<void> {
  await execute('UPDATE mood_boards SET title = $1, updated_at = $2 WHERE id = $3', [title, updatedAt, id]);
}

export async function setMoodBoardCover(id: string, assetId: string | null, updatedAt: number): Promise<void> {
  await execute('UPDATE mood_boards SET cover_asset_id = $1, updated_at = $2 WHERE id = $3', [assetId, updatedAt, id]);
}

export async function setMoodBoardFavorite(id: string, favorite: boolean, updatedAt: number): Promise<void> {
  await execute('UPDATE mood_boards SET favorite = $1, updated_at = $2 WHERE id = $3', [favorite ? 1 : 0, updatedAt, id]);
}

export async function deleteMoodBoard(id: string): Promise<void> {
  await execute('DELETE FROM mood_boards WHERE id = $1', [id]);
}

export const listAllMoodBoardMembers = (): Promise<Row[]> =>
  select('SELECT * FROM mood_board_assets ORDER BY board_id, position');

/** Appends the asset after the board's last member; an asset already on the board stays where it is. */
export async function addAssetToMoodBoard(boardId: string, assetId: string): Promise<void> {
  const now = Date.now();
  await execute(
    'INSERT OR IGNORE INTO mood_board_assets (board_id, asset_id, position, added_at) ' +
      'SELECT $1, $2, COALESCE(MAX(position) + 1, 0), $3 FROM mood_board_assets WHERE board_id = $1',
    [boardId, assetId, now],
  );
  await execute('UPDATE mood_boards SET updated_at = $1 WHERE id = $2', [now, boardId]);
}

export async function removeAssetFromMoodBoard(boardId: string, assetId: string): Promise<void> {
  const now = Date.now();
  await execute('DELETE FROM mood_board_assets WHERE board_id = $1 AND asset_id = $2', [boardId, assetId]);
  await execute('UPDATE mood_boards SET updated_at = $1 WHERE id = $2', [now, boardId]);
}

/** Gives each listed asset its index as position, all in one transaction. */
export async function reorderMoodBoardAssets(boardId: string, assetIds: string[]): Promise<void> {
  const now = Date.now();
  await batch([
    ...assetIds.map((assetId, i) => ({
      query: 'UPDATE mood_board_assets SET position = $1 WHERE board_id = $2 AND asset_id = $3',
      values: [i, boardId, assetId],
    })),
    { query: 'UPDATE mood_boards SET updated_at = $1 WHERE id = $2', values: [now, boardId] },
  ]);
}
