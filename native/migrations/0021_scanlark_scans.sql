-- One saved repository analysis per repository, with lens results added on demand.

CREATE TABLE IF NOT EXISTS scanlark_scans (
  repo_id TEXT PRIMARY KEY NOT NULL,
  platform TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  tone TEXT NOT NULL DEFAULT 'neutral',
  analysis_json TEXT NOT NULL,
  lenses_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_scanlark_updated ON scanlark_scans(updated_at DESC);
