-- The Command Center: an organisation of agent profiles that talk in channels and work
-- on missions.

CREATE TABLE IF NOT EXISTS cc_profiles (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  rank TEXT NOT NULL DEFAULT 'captain',
  division TEXT NOT NULL DEFAULT '',
  accent TEXT NOT NULL DEFAULT '',
  brain_model TEXT NOT NULL DEFAULT '',
  skill_ids_json TEXT NOT NULL DEFAULT '[]',
  wiki_root TEXT NOT NULL DEFAULT '',
  charter TEXT NOT NULL DEFAULT '',
  autonomy_level INTEGER NOT NULL DEFAULT 1,
  position INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cc_profiles_rank ON cc_profiles(rank, position);

CREATE TABLE IF NOT EXISTS cc_channels (
  id TEXT PRIMARY KEY NOT NULL,
  kind TEXT NOT NULL DEFAULT 'division',
  division TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cc_channels_kind ON cc_channels(kind, position);

CREATE TABLE IF NOT EXISTS cc_messages (
  id TEXT PRIMARY KEY NOT NULL,
  channel_id TEXT NOT NULL,
  from_profile_id TEXT NOT NULL DEFAULT '',
  to_profile_id TEXT,
  kind TEXT NOT NULL DEFAULT 'chat',
  body TEXT NOT NULL DEFAULT '',
  mission_ref TEXT NOT NULL DEFAULT '',
  ts INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cc_messages_channel ON cc_messages(channel_id, ts);
CREATE INDEX IF NOT EXISTS idx_cc_messages_mission ON cc_messages(mission_ref, ts);

CREATE TABLE IF NOT EXISTS cc_missions (
  id TEXT PRIMARY KEY NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  brief TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'draft',
  autonomy_level INTEGER NOT NULL DEFAULT 1,
  assigned_profile_id TEXT,
  origin_profile_id TEXT,
  ts INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cc_missions_status ON cc_missions(status, updated_at DESC);
