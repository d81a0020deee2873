// Command Center profiles and missions. Updates name their columns from the patch, so only
// known columns are accepted; anything else is refused before a statement is built.
import { execute } from '../db';

const PROFILE_COLUMNS = new Set([
  'name', 'rank', 'division', 'accent', 'brain_model', 'skill_ids_json', 'wiki_root', 'charter',
  'autonomy_level', 'position', 'created_at', 'updated_at', 'avatar_path',
]);
const MISSION_COLUMNS = new Set([
  'title', 'brief', 'status', 'autonomy_level', 'assigned_profile_id', 'origin_profile_id', 'ts', 'updated_at',
]);

function assignments(table: string, allowed: Set<string>, patch: Record<string, unknown>) {
  const keys = Object.keys(patch).filter((k) => patch[k] !== undefined);
  const bad = keys.find((k) => !allowed.has(k));
  if (bad !== undefined) throw `Unknown ${table} column: ${bad}`;
  return { sets: keys.map((k, i) => `${k} = $${i + 1}`), values: keys.map((k) => patch[k]) };
}

async function update(table: string, allowed: Set<string>, id: string, patch: Record<string, unknown>) {
  const { sets, values } = assignments(table, allowed, patch);
  if (sets.length === 0) return;
  await execute(`UPDATE ${table} SET ${sets.join(', ')} WHERE id = $${values.length + 1}`, [...values, id]);
}

export const updateCCProfile = (id: string, patch: Record<string, unknown>) => update('cc_profiles', PROFILE_COLUMNS, id, patch);
export const updateCCMission = (id: string, patch: Record<string, unknown>) => update('cc_missions', MISSION_COLUMNS, id, patch);
