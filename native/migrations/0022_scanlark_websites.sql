-- One row per website rip; written by the rip pipeline, listed by the interface.

CREATE TABLE IF NOT EXISTS scanlark_websites (
  id TEXT PRIMARY KEY NOT NULL,
  url TEXT NOT NULL,
  hostname TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  phase TEXT NOT NULL DEFAULT '',
  project_path TEXT NOT NULL,
  thumbnail_path TEXT,
  log TEXT NOT NULL DEFAULT '',
  session_id TEXT,
  error TEXT,
  model TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_scanlark_websites_updated ON scanlark_websites(updated_at DESC);
