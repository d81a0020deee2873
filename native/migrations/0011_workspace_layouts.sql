-- The code editor's panel layout, one row per project. No foreign key: a row of a
-- deleted project simply never matches again.

CREATE TABLE IF NOT EXISTS workspace_layouts (
  project_id TEXT PRIMARY KEY NOT NULL,
  layout_json TEXT NOT NULL,
  focused_panel_id TEXT,
  updated_at INTEGER NOT NULL
);
