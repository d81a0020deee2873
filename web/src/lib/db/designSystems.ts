// Canvix design systems and the choice of the active one.
import { batch, execute, invalidStateText, select } from '../db';

export interface DesignSystem {
  id: string;
  name: string;
  builtin: boolean;
  [field: string]: unknown;
}

/** Rows as design systems; the columns win over the stored object, unreadable rows are left out. */
export async function listDesignSystems(): Promise<DesignSystem[]> {
  const rows = await select<{ id: string; name: string; data_json: string; builtin: number }>(
    'SELECT id, name, data_json, builtin FROM canvix_design_systems ORDER BY builtin DESC, name',
  );
  const out: DesignSystem[] = [];
  for (const r of rows) {
    let data: unknown;
    try {
      data = JSON.parse(r.data_json);
    } catch {
      continue;
    }
    if (data === null || typeof data !== 'object' || Array.isArray(data)) continue;
    if (typeof r.name !== 'string' || !r.name.trim()) continue;
    out.push({ ...(data as Record<string, unknown>), id: r.id, name: r.name, builtin: Number(r.builtin) === 1 });
  }
  return out;
}

/** Upsert by id; an existing row keeps its builtin flag and creation time. */
export async function saveDesignSystem(ds: DesignSystem): Promise<void> {
  const now = Date.now();
  const res = await execute(
    'INSERT INTO canvix_design_systems (id, name, data_json, builtin, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $5) ' +
      'ON CONFLICT(id) DO UPDATE SET name = excluded.name, data_json = excluded.data_json, updated_at = excluded.updated_at ' +
      'WHERE json_valid(canvix_design_systems.data_json)',
    [ds.id, ds.name, JSON.stringify(ds), ds.builtin ? 1 : 0, now],
  );
  // An unreadable stored object is not in the list, so a save of its id comes from elsewhere.
  if (res.rowsAffected === 0) throw invalidStateText(`design system ${ds.id}`);
}

/** Shipped systems are never deleted. */
export async function deleteDesignSystem(id: string): Promise<void> {
  await execute('DELETE FROM canvix_design_systems WHERE id = $1 AND builtin = 0', [id]);
}

export async function getActiveDesignSystemId(): Promise<string | null> {
  const rows = await select<{ ds_id: string | null }>("SELECT ds_id FROM canvix_active_design_system WHERE k = 'active'");
  return rows[0]?.ds_id ?? null;
}

export async function setActiveDesignSystemId(id: string | null): Promise<void> {
  await execute(
    "INSERT INTO canvix_active_design_system (k, ds_id) VALUES ('active', $1) ON CONFLICT(k) DO UPDATE SET ds_id = excluded.ds_id",
    [id],
  );
}

/**
 * First load: the shipped systems whose id is not in the table yet are added (a stored row of
 * the same id is never replaced, even one that cannot be read), then, when none is active, the
 * first of the list becomes active.
 */
export async function loadDesignSystems(shipped: DesignSystem[]): Promise<{ systems: DesignSystem[]; activeId: string | null }> {
  const now = Date.now();
  await batch(
    shipped.map((ds) => ({
      query:
        'INSERT OR IGNORE INTO canvix_design_systems (id, name, data_json, builtin, created_at, updated_at) VALUES ($1, $2, $3, 1, $4, $4)',
      values: [ds.id, ds.name, JSON.stringify({ ...ds, builtin: true }), now],
    })),
  );
  const systems = await listDesignSystems();
  let activeId = await getActiveDesignSystemId();
  if (activeId === null && systems.length > 0) {
    activeId = systems[0].id;
    await setActiveDesignSystemId(activeId);
  }
  return { systems, activeId };
}
