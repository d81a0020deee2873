-- Free-text place of a journal entry; '' means none.

ALTER TABLE notes ADD COLUMN location TEXT NOT NULL DEFAULT '';
