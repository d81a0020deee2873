// Command Center profiles and missions. Updates name their columns from the patch, so only
// known columns are accepted; anything else is refused before a statement is built.
import { execute } from '../db';
import { knownFields } from './statements';

const PROFILE_COLUMNS = new Set([
  'name', 'rank', 'division', 'accent', 'brain_model', 'skill_ids_json', 'wiki_root', 'charter',
  'autonomy_level', 'position', 'created_at', 'updated_at', 'avatar_path',
]);
const MISSION_COLUMNS = new Set([
  'title', 'brief', 'status', 'autonomy_level', 'assigned_profile_id', 'origin_profile_id', 'ts', 'updated_at',
]);

async function update(table: string, allowed: Set<string>, id: string, patch: Record<string, unknown>) {
  const keys = knownFields(table, allowed, patch);
  if (keys.length === 0) return;
  const sets = keys.map((k, i) => `${k} = $${i + 1}`).join(', ');
  await execute(`UPDATE ${table} SET ${sets} WHERE id = $${keys.length + 1}`, [...keys.map((k) => patch[k]), id]);
}

export const updateCCProfile = (id: string, patch: Record<string, unknown>) => update('cc_profiles', PROFILE_COLUMNS, id, patch);
export const updateCCMission = (id: string, patch: Record<string, unknown>) => update('cc_missions', MISSION_COLUMNS, id, patch);
