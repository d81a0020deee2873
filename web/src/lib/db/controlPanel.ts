// The Control Panel's registries: model providers, skills and agent presets.
//
// Reading is lenient (an unreadable list reads as empty, a row missing its essentials is left
// out), but saving never writes over a stored list that does not parse: that save fails with
// the invalid-data error and the row keeps what it had, so a backup can still recover it.
import { execute, invalidStateText, select } from '../db';

type Row = Record<string, unknown>;

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const present = (v: unknown) => typeof v === 'string' && v.length > 0;

function parseList(v: unknown): unknown[] {
  if (typeof v !== 'string') return [];
  try {
    const parsed = JSON.parse(v);
    return Array.isArray(parsed) ? parsed : [];
  } catch {
    return [];
  }
}

async function guardedUpsert(query: string, values: unknown[], what: string): Promise<void> {
  const res = await execute(query, values);
  if (res.rowsAffected === 0) throw invalidStateText(what);
}

export interface ProviderModel {
  id: string;
  label?: string;
  [key: string]: unknown;
}

export interface Provider {
  id: string;
  name: string;
  kind: string;
  baseUrl: string;
  models: ProviderModel[];
  keyRef: string;
  enabled: boolean;
  builtin: boolean;
}

export async function listProviders(): Promise<Provider[]> {
  const rows = await select<Row>('SELECT * FROM providers ORDER BY builtin DESC, created_at');
  return rows
    .filter((r) => present(r.id) && present(r.name) && present(r.kind))
    .map((r) => ({
      id: String(r.id),
      name: String(r.name),
      kind: String(r.kind),
      baseUrl: text(r.base_url),
      models: parseList(r.models_json).filter(
        (m): m is ProviderModel => m !== null && typeof m === 'object' && !Array.isArray(m) && typeof (m as Row).id === 'string',
      ),
      keyRef: text(r.key_ref),
      enabled: r.enabled == null ? true : Number(r.enabled) !== 0,
      builtin: Number(r.builtin) === 1,
    }));
}

/** Upsert by id; an existing row keeps its builtin flag and creation time. */
export async function saveProvider(p: Provider): Promise<void> {
  await guardedUpsert(
    'INSERT INTO providers (id, name, kind, base_url, models_json, key_ref, enabled, builtin, created_at) ' +
      'VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT(id) DO UPDATE SET name = excluded.name, kind = excluded.kind, ' +
      'base_url = excluded.base_url, models_json = excluded.models_json, key_ref = excluded.key_ref, enabled = excluded.enabled ' +
      'WHERE json_valid(providers.models_json)',
    [p.id, p.name, p.kind, p.baseUrl ?? '', JSON.stringify(p.models ?? []), p.keyRef ?? '', p.enabled === false ? 0 : 1, p.builtin ? 1 : 0, Date.now()],
    `provider ${p.id}`,
  );
}

/** Shipped providers are never deleted. */
export async function deleteProvider(id: string): Promise<void> {
  await execute('DELETE FROM providers WHERE id = $1 AND builtin = 0', [id]);
}

export interface Skill {
  id: string;
  name: string;
  icon: string;
  accent: string;
  instructions: string;
  tools: Record<string, unknown>[];
  builtin: boolean;
}

export async function listSkills(): Promise<Skill[]> {
  const rows = await select<Row>('SELECT * FROM skills ORDER BY builtin DESC, name');
  return rows
    .filter((r) => present(r.id) && present(r.name))
    .map((r) => ({
      id: String(r.id),
      name: String(r.name),
      icon: text(r.icon),
      accent: text(r.accent),
      instructions: text(r.instructions),
      tools: parseList(r.tools_json).filter((t): t is Record<string, unknown> => t !== null && typeof t === 'object' && !Array.isArray(t)),
      builtin: Number(r.builtin) === 1,
    }));
}

/** Upsert by id; an existing row keeps its builtin flag and creation time. */
export async function saveSkill(s: Skill): Promise<void> {
  const now = Date.now();
  await guardedUpsert(
    'INSERT INTO skills (id, name, icon, accent, instructions, tools_json, builtin, created_at, updated_at) ' +
      'VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $8) ON CONFLICT(id) DO UPDATE SET name = excluded.name, icon = excluded.icon, ' +
      'accent = excluded.accent, instructions = excluded.instructions, tools_json = excluded.tools_json, updated_at = excluded.updated_at ' +
      'WHERE json_valid(skills.tools_json)',
    [s.id, s.name, s.icon ?? '', s.accent ?? '', s.instructions ?? '', JSON.stringify(s.tools ?? []), s.builtin ? 1 : 0, now],
    `skill ${s.id}`,
  );
}

export async function deleteSkill(id: string): Promise<void> {
  await execute('DELETE FROM skills WHERE id = $1', [id]);
}

export interface AgentPreset {
  id: string;
  name: string;
  role: string;
  accent: string;
  avatarAssetId: string | null;
  avatarUrl: string | null;
  brainModel: string;
  actionModel: string;
  skillIds: string[];
}

export async function listAgents(): Promise<AgentPreset[]> {
  const rows = await select<Row>('SELECT * FROM agents ORDER BY created_at');
  return rows
    .filter((r) => present(r.id) && present(r.name) && present(r.brain_model))
    .map((r) => ({
      id: String(r.id),
      name: String(r.name),
      role: text(r.role),
      accent: text(r.accent),
      avatarAssetId: (r.avatar_asset_id as string | null) ?? null,
      avatarUrl: (r.avatar_url as string | null) ?? null,
      brainModel: String(r.brain_model),
      actionModel: text(r.action_model),
      skillIds: parseList(r.skill_ids_json).filter((s): s is string => typeof s === 'string'),
    }));
}

/** Upsert by id; everything but the creation time is replaced. */
export async function saveAgent(a: AgentPreset): Promise<void> {
  const now = Date.now();
  await guardedUpsert(
    'INSERT INTO agents (id, name, role, accent, avatar_asset_id, avatar_url, brain_model, action_model, skill_ids_json, created_at, updated_at) ' +
      'VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $10) ON CONFLICT(id) DO UPDATE SET name = excluded.name, role = excluded.role, ' +
      'accent = excluded.accent, avatar_asset_id = excluded.avatar_asset_id, avatar_url = excluded.avatar_url, ' +
      'brain_model = excluded.brain_model, action_model = excluded.action_model, skill_ids_json = excluded.skill_ids_json, ' +
      'updated_at = excluded.updated_at WHERE json_valid(agents.skill_ids_json)',
    [
      a.id, a.name, a.role ?? '', a.accent ?? '', a.avatarAssetId ?? null, a.avatarUrl ?? null, a.brainModel, a.actionModel ?? '',
      JSON.stringify(a.skillIds ?? []), now,
    ],
    `agent ${a.id}`,
  );
}

export async function deleteAgent(id: string): Promise<void> {
  await execute('DELETE FROM agents WHERE id = $1', [id]);
}
