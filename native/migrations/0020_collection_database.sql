-- A collection as a small database: typed properties, each note's values, saved views.

CREATE TABLE IF NOT EXISTS collection_properties (
  id TEXT PRIMARY KEY NOT NULL,
  collection_id TEXT NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  options_json TEXT NOT NULL DEFAULT '[]',
  position INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_collection_properties_coll ON collection_properties(collection_id);

CREATE TABLE IF NOT EXISTS note_property_values (
  note_id TEXT NOT NULL,
  property_id TEXT NOT NULL,
  value TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (note_id, property_id)
);
CREATE INDEX IF NOT EXISTS idx_note_property_values_note ON note_property_values(note_id);

CREATE TABLE IF NOT EXISTS collection_views (
  id TEXT PRIMARY KEY NOT NULL,
  collection_id TEXT NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  config_json TEXT NOT NULL DEFAULT '{}',
  position INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_collection_views_coll ON collection_views(collection_id);
