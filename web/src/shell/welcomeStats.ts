// What the welcome card counts: notes and assets while Folderra is on, and the recent chats of the
// apps that are on.
import { select } from '../lib/db';

export interface WelcomeStats {
  notes: number;
  chats: number;
  assets: number;
}

/** Whether a chat of `origin` counts while the apps in `active` are on. */
export function chatCounts(origin: string | null, active: (app: string) => boolean): boolean {
  if (origin === 'lumis') return true;
  if (origin === 'vorne') return active('vorne');
  if (origin === 'canvix') return active('canvix');
  if (origin === null || origin === 'archives') return active('archives');
  return false;
}

const count = async (table: string) => Number((await select<{ n: number }>(`SELECT COUNT(*) AS n FROM ${table}`))[0]?.n ?? 0);

export async function loadWelcomeStats(active: (app: string) => boolean): Promise<WelcomeStats> {
  const archives = active('archives');
  const [notes, assets, origins] = await Promise.all([
    archives ? count('notes') : 0,
    archives ? count('assets') : 0,
    select<{ origin: string | null }>('SELECT origin FROM chats ORDER BY updated_at DESC LIMIT 500'),
  ]);
  return { notes, assets, chats: origins.filter((c) => chatCounts(c.origin ?? null, active)).length };
}

export const plural = (n: number, one: string, many: string) => `${n.toLocaleString()} ${n === 1 ? one : many}`;

export interface WelcomeProject {
  id: string;
  name: string;
  root_path: string;
}

/** The projects the card offers besides the active one: the most recently opened first, at most 4. */
export async function loadRecentProjects(activeId: string | null, limit = 4): Promise<WelcomeProject[]> {
  const rows = await select<WelcomeProject>(
    `SELECT id, name, root_path FROM projects ORDER BY last_opened_at DESC LIMIT ${Math.max(0, Math.floor(limit)) + 1}`,
  );
  return rows.filter((p) => p.id !== activeId).slice(0, limit);
}
