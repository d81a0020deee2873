-- Design systems ("brand contracts") of the design studio, and the one that is active.

CREATE TABLE canvix_design_systems (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  data_json TEXT NOT NULL DEFAULT '{}',
  builtin INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

-- A single row, k = 'active'.
CREATE TABLE canvix_active_design_system (
  k TEXT PRIMARY KEY NOT NULL DEFAULT 'active',
  ds_id TEXT
);
