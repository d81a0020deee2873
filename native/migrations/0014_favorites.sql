-- Starred notes, assets and mood boards.

ALTER TABLE notes ADD COLUMN favorite INTEGER NOT NULL DEFAULT 0;
ALTER TABLE assets ADD COLUMN favorite INTEGER NOT NULL DEFAULT 0;
ALTER TABLE mood_boards ADD COLUMN favorite INTEGER NOT NULL DEFAULT 0;

CREATE INDEX IF NOT EXISTS idx_notes_favorite ON notes(favorite);
CREATE INDEX IF NOT EXISTS idx_assets_favorite ON assets(favorite);
CREATE INDEX IF NOT EXISTS idx_mood_boards_favorite ON mood_boards(favorite);
