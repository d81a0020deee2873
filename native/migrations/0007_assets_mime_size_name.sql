-- What the asset store reports about a stored file.

ALTER TABLE assets ADD COLUMN mime_type TEXT NOT NULL DEFAULT '';
ALTER TABLE assets ADD COLUMN size_bytes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE assets ADD COLUMN original_name TEXT NOT NULL DEFAULT '';

CREATE INDEX IF NOT EXISTS idx_assets_created_at ON assets(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_assets_kind ON assets(kind);
