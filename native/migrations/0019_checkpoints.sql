-- Pre-images of the files an agent turn changed, so the editor can put them back.
-- existed = 0 means the file was new, and a restore deletes it.

CREATE TABLE IF NOT EXISTS checkpoints (
  id TEXT PRIMARY KEY NOT NULL,
  project_id TEXT NOT NULL,
  label TEXT NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS checkpoint_files (
  checkpoint_id TEXT NOT NULL,
  path TEXT NOT NULL,
  content TEXT NOT NULL,
  existed INTEGER NOT NULL,
  PRIMARY KEY (checkpoint_id, path)
);

CREATE INDEX IF NOT EXISTS idx_checkpoints_project ON checkpoints(project_id, created_at DESC);
