// Command Center profiles, channels, messages and missions. The column-checked updates live in
// ./commandCenter and are re-exported here so callers need one module.
import { execute, select } from '../db';
import { insertRow } from './statements';

export { updateCCMission, updateCCProfile } from './commandCenter';

export interface CCProfileRow {
  id: string;
  name: string;
  rank: string;
  division: string;
  accent: string;
  brain_model: string;
  skill_ids_json: string;
  wiki_root: string;
  charter: string;
  autonomy_level: number;
  position: number;
  created_at: number;
  updated_at: number;
  avatar_path?: string;
}

export interface CCChannelRow {
  id: string;
  kind: string;
  division: string;
  name: string;
  position: number;
  created_at: number;
}

export interface CCMessageRow {
  id: string;
  channel_id: string;
  from_profile_id: string;
  to_profile_id: string | null;
  kind: string;
  body: string;
  mission_ref: string;
  ts: number;
}

export interface CCMissionRow {
  id: string;
  title: string;
  brief: string;
  status: string;
  autonomy_level: number;
  assigned_profile_id: string | null;
  origin_profile_id: string | null;
  ts: number;
  updated_at: number;
}

const PROFILE_COLUMNS = [
  'id', 'name', 'rank', 'division', 'accent', 'brain_model', 'skill_ids_json', 'wiki_root', 'charter', 'autonomy_level',
  'position', 'created_at', 'updated_at', 'avatar_path',
] as const;
const CHANNEL_COLUMNS = ['id', 'kind', 'division', 'name', 'position', 'created_at'] as const;
const MESSAGE_COLUMNS = ['id', 'channel_id', 'from_profile_id', 'to_profile_id', 'kind', 'body', 'mission_ref', 'ts'] as const;
const MISSION_COLUMNS = [
  'id', 'title', 'brief', 'status', 'autonomy_level', 'assigned_profile_id', 'origin_profile_id', 'ts', 'updated_at',
] as const;

export const listCCProfiles = () => select<CCProfileRow>('SELECT * FROM cc_profiles ORDER BY rank, position, name');

/** An existing id is left as it is. */
export async function insertCCProfile(p: CCProfileRow): Promise<void> {
  await insertRow('cc_profiles', PROFILE_COLUMNS, { ...p, avatar_path: p.avatar_path ?? '' }, 'INSERT OR IGNORE');
}

export async function deleteCCProfile(id: string): Promise<void> {
  await execute('DELETE FROM cc_profiles WHERE id = $1', [id]);
}

export const listCCChannels = () => select<CCChannelRow>('SELECT * FROM cc_channels ORDER BY position, created_at');

export async function insertCCChannel(c: CCChannelRow): Promise<void> {
  await insertRow('cc_channels', CHANNEL_COLUMNS, c, 'INSERT OR IGNORE');
}

/** Messages stay when their channel goes. */
export async function deleteCCChannel(id: string): Promise<void> {
  await execute('DELETE FROM cc_channels WHERE id = $1', [id]);
}

/** One channel's messages, or every message when no channel is given. */
export const listCCMessages = (channelId?: string | null) =>
  channelId == null
    ? select<CCMessageRow>('SELECT * FROM cc_messages ORDER BY ts')
    : select<CCMessageRow>('SELECT * FROM cc_messages WHERE channel_id = $1 ORDER BY ts', [channelId]);

export async function insertCCMessage(m: CCMessageRow): Promise<void> {
  await insertRow('cc_messages', MESSAGE_COLUMNS, m);
}

export const listCCMissions = () => select<CCMissionRow>('SELECT * FROM cc_missions ORDER BY updated_at DESC');

export async function insertCCMission(m: CCMissionRow): Promise<void> {
  await insertRow('cc_missions', MISSION_COLUMNS, m);
}
