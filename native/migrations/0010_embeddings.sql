-- Vectors for semantic search over notes, chats and assets. Nothing ever wrote the
-- earlier table of this name, so it is replaced outright.

DROP TABLE IF EXISTS embeddings;

CREATE TABLE embeddings (
  entity_kind TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  vector BLOB NOT NULL,
  text_hash TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (entity_kind, entity_id)
);
CREATE INDEX idx_embeddings_kind ON embeddings(entity_kind);
