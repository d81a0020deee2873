// Assistant chats.
import { execute, select } from '../db';

export interface ChatRow {
  id: string;
  title: string;
  messages_json: string;
  searchable_text: string;
  session_id: string | null;
  project_id: string | null;
  total_cost_usd: number;
  origin: string | null;
  created_at: number;
  updated_at: number;
}

type ChatsListener = () => void;
const listeners = new Set<ChatsListener>();

/** Calls `fn` after any chat is written, renamed or deleted; the result stops it. */
export function onChatsChanged(fn: ChatsListener): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function changed(): void {
  for (const fn of [...listeners]) fn();
}

export async function upsertChat(c: ChatRow): Promise<void> {
  await execute(
    'INSERT INTO chats (id, title, messages_json, searchable_text, session_id, project_id, total_cost_usd, origin, created_at, updated_at) ' +
      'VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT(id) DO UPDATE SET title = excluded.title, ' +
      'messages_json = excluded.messages_json, searchable_text = excluded.searchable_text, session_id = excluded.session_id, ' +
      'project_id = excluded.project_id, total_cost_usd = excluded.total_cost_usd, origin = excluded.origin, updated_at = excluded.updated_at',
    [c.id, c.title, c.messages_json, c.searchable_text, c.session_id, c.project_id, c.total_cost_usd, c.origin, c.created_at, c.updated_at],
  );
  changed();
}

export async function getChatById(id: string): Promise<ChatRow | null> {
  return (await select<ChatRow>('SELECT * FROM chats WHERE id = $1', [id]))[0] ?? null;
}

export const listChatsForProject = (projectId: string | null) =>
  projectId === null
    ? select<ChatRow>('SELECT * FROM chats WHERE project_id IS NULL ORDER BY updated_at DESC')
    : select<ChatRow>('SELECT * FROM chats WHERE project_id = $1 ORDER BY updated_at DESC', [projectId]);

export const listAllChats = (limit = 50) => select<ChatRow>('SELECT * FROM chats ORDER BY updated_at DESC LIMIT $1', [limit]);

export async function renameChat(id: string, title: string): Promise<void> {
  await execute('UPDATE chats SET title = $1 WHERE id = $2', [title, id]);
  changed();
}

export async function deleteChat(id: string): Promise<void> {
  await execute('DELETE FROM chats WHERE id = $1', [id]);
  changed();
}
