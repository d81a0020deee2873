-- Notes, journal entries and project pages share one table; kind says which view shows a row.

ALTER TABLE notes ADD COLUMN kind TEXT NOT NULL DEFAULT 'note';

CREATE INDEX IF NOT EXISTS idx_notes_kind ON notes(kind);
