-- A short trail of meaningful actions across the apps, read by the assistant.
-- Short texts only, never whole documents.

CREATE TABLE IF NOT EXISTS activity_log (
  id TEXT PRIMARY KEY NOT NULL,
  ts INTEGER NOT NULL,
  source TEXT NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  ref_id TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS idx_activity_ts ON activity_log(ts DESC);
CREATE INDEX IF NOT EXISTS idx_activity_source_ts ON activity_log(source, ts DESC);
CREATE INDEX IF NOT EXISTS idx_activity_collapse ON activity_log(source, kind, ref_id, ts DESC);
