-- Mood boards: ordered collections of assets. Deleting a board leaves its assets alone.

CREATE TABLE IF NOT EXISTS mood_boards (
  id TEXT PRIMARY KEY NOT NULL,
  title TEXT NOT NULL,
  cover_asset_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY (cover_asset_id) REFERENCES assets(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS mood_board_assets (
  board_id TEXT NOT NULL REFERENCES mood_boards(id) ON DELETE CASCADE,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (board_id, asset_id)
);

CREATE INDEX IF NOT EXISTS idx_mood_board_assets_board ON mood_board_assets(board_id, position);
CREATE INDEX IF NOT EXISTS idx_mood_boards_updated_at ON mood_boards(updated_at DESC);
