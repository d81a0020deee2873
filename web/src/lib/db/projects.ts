// Projects, editor layouts and the activity log.
import { execute, select } from '../db';
import { timeId } from './notes';

type Row = Record<string, unknown>;
const first = (rows: Row[]) => rows[0] ?? null;

const ACTIVITY_MERGE_MS = 600_000;

export interface ActivityEntry {
  source: string;
  kind: string;
  title: string;
  summary: string;
  refId?: string;
}

/** Best effort: a failing activity write must never disturb the action it records. */
export async function logActivity(e: ActivityEntry): Promise<void> {
  try {
    const now = Date.now();
    const title = e.title.slice(0, 200);
    const summary = e.summary.replace(/\s+/g, ' ').trim().slice(0, 400);
    const refId = e.refId ?? '';
    if (refId) {
      const prev = await select<{ id: string; ts: number }>(
        'SELECT id, ts FROM activity_log WHERE source = $1 AND kind = $2 AND ref_id = $3 ORDER BY ts DESC LIMIT 1',
        [e.source, e.kind, refId],
      );
      if (prev[0] && now - Number(prev[0].ts) < ACTIVITY_MERGE_MS) {
        await execute('UPDATE activity_log SET ts = $1, title = $2, summary = $3 WHERE id = $4', [now, title, summary, prev[0].id]);
        return;
      }
    }
    await execute(
      'INSERT INTO activity_log (id, ts, source, kind, title, summary, ref_id) VALUES ($1, $2, $3, $4, $5, $6, $7)',
      [timeId(now), now, e.source, e.kind, title, summary, refId],
    );
  } catch {
    // swallowed on purpose
  }
}

export async function recentActivity(opts: { limit?: number; source?: string; sinceMs?: number } = {}): Promise<Row[]> {
  const limit = Math.min(200, Math.max(1, Math.floor(opts.limit ?? 30)));
  const where: string[] = [];
  const values: unknown[] = [];
  if (opts.source !== undefined) {
    values.push(opts.source);
    where.push(`source = $${values.length}`);
  }
  if (opts.sinceMs !== undefined) {
    values.push(opts.sinceMs);
    where.push(`ts >= $${values.length}`);
  }
  values.push(limit);
  return select(
    'SELECT id, ts, source, kind, title, summary, ref_id FROM activity_log' +
      (where.length ? ` WHERE ${where.join(' AND ')}` : '') +
      ` ORDER BY ts DESC LIMIT $${values.length}`,
    values,
  );
}

export async function getWorkspaceLayout(projectId: string): Promise<{ layout: unknown; focusedPanelId: string | null } | null> {
  const rows = await select<{ layout_json: string; focused_panel_id: string | null }>(
    'SELECT layout_json, focused_panel_id FROM workspace_layouts WHERE project_id = $1',
    [projectId],
  );
  if (!rows[0]) return null;
  try {
    return { layout: JSON.parse(rows[0].layout_json), focusedPanelId: rows[0].focused_panel_id ?? null };
  } catch {
    return null;
  }
}

export async function setWorkspaceLayout(projectId: string, layout: unknown, focusedPanelId: string | null): Promise<void> {
  await execute(
    'INSERT INTO workspace_layouts (project_id, layout_json, focused_panel_id, updated_at) VALUES ($1, $2, $3, $4) ' +
      'ON CONFLICT(project_id) DO UPDATE SET layout_json = excluded.layout_json, focused_panel_id = excluded.focused_panel_id, updated_at = excluded.updated_at',
    [projectId, JSON.stringify(layout), focusedPanelId, Date.now()],
  );
}

export async function upsertProject(p: { id: string; name: string; root_path: string; last_opened_at: number }): Promise<void> {
  await execute(
    'INSERT INTO projects (id, name, root_path, last_opened_at) VALUES ($1, $2, $3, $4) ' +
      'ON CONFLICT(root_path) DO UPDATE SET last_opened_at = excluded.last_opened_at',
    [p.id, p.name, p.root_path, p.last_opened_at],
  );
}

export const getProjectByPath = async (rootPath: string) => first(await select('SELECT * FROM projects WHERE root_path = $1', [rootPath]));
export const getProjectById = async (id: string) => first(await select('SELECT * FROM projects WHERE id = $1', [id]));
export const listProjects = () => select('SELECT * FROM projects ORDER BY last_opened_at DESC');
export async function deleteProject(id: string): Promise<void> {
  await execute('DELETE FROM projects WHERE id = $1', [id]);
}
