-- The triggers found an entity's index row through entity_id and entity_type, which the
-- full-text table cannot look up: every save scanned the whole index. search_keys maps each
-- entity to the rowid of its row in search_index, so the triggers touch only that row.
-- The index is rebuilt once; every entity keeps the rowid of its current row, so hits of
-- equal rank come back in the same order as before.

DROP TRIGGER IF EXISTS notes_search_insert;
DROP TRIGGER IF EXISTS notes_search_update;
DROP TRIGGER IF EXISTS notes_search_delete;
DROP TRIGGER IF EXISTS assets_search_insert;
DROP TRIGGER IF EXISTS assets_search_update;
DROP TRIGGER IF EXISTS assets_search_delete;
DROP TRIGGER IF EXISTS chats_search_insert;
DROP TRIGGER IF EXISTS chats_search_update;
DROP TRIGGER IF EXISTS chats_search_delete;

CREATE TABLE search_keys (
  doc INTEGER PRIMARY KEY,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  UNIQUE (entity_type, entity_id)
);

-- Rows whose entity is gone get no key; an entity with no row gets a new rowid.
INSERT INTO search_keys(doc, entity_type, entity_id)
  SELECT max(s.rowid), s.entity_type, s.entity_id FROM search_index s
  WHERE (s.entity_type = 'note' AND s.entity_id IN (SELECT id FROM notes))
     OR (s.entity_type = 'asset' AND s.entity_id IN (SELECT id FROM assets))
     OR (s.entity_type = 'chat' AND s.entity_id IN (SELECT id FROM chats))
  GROUP BY s.entity_type, s.entity_id;
INSERT OR IGNORE INTO search_keys(entity_type, entity_id) SELECT 'note', id FROM notes;
INSERT OR IGNORE INTO search_keys(entity_type, entity_id) SELECT 'asset', id FROM assets;
INSERT OR IGNORE INTO search_keys(entity_type, entity_id) SELECT 'chat', id FROM chats;

-- A new table is far quicker to fill than deleting every row of the old one.
DROP TABLE search_index;
CREATE VIRTUAL TABLE search_index USING fts5(
  entity_id UNINDEXED,
  entity_type UNINDEXED,
  title,
  body,
  tokenize = 'porter unicode61'
);
INSERT INTO search_index(rowid, entity_id, entity_type, title, body)
  SELECT k.doc, n.id, 'note', n.title, n.plaintext
    FROM search_keys k JOIN notes n ON k.entity_type = 'note' AND n.id = k.entity_id
  UNION ALL
  SELECT k.doc, a.id, 'asset', COALESCE(a.title, ''), COALESCE(a.url, '') || ' ' || COALESCE(a.metadata_json, '')
    FROM search_keys k JOIN assets a ON k.entity_type = 'asset' AND a.id = k.entity_id
  UNION ALL
  SELECT k.doc, c.id, 'chat', c.title, c.searchable_text
    FROM search_keys k JOIN chats c ON k.entity_type = 'chat' AND c.id = k.entity_id
  ORDER BY 1;
-- One segment: otherwise the next saves merge the rebuild's segments piece by piece.
INSERT INTO search_index(search_index) VALUES ('optimize');

-- A save removes the entity's row and key (and, on a changed id, those of the new id, which a
-- REPLACE may have left behind) and adds both anew, so the row moves to the end as it did.
CREATE TRIGGER notes_search_insert AFTER INSERT ON notes BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT doc FROM search_keys WHERE entity_type = 'note' AND entity_id = NEW.id);
  DELETE FROM search_keys WHERE entity_type = 'note' AND entity_id = NEW.id;
  INSERT INTO search_keys(entity_type, entity_id) VALUES ('note', NEW.id);
  INSERT INTO search_index(rowid, entity_id, entity_type, title, body)
  VALUES ((SELECT doc FROM search_keys WHERE entity_type = 'note' AND entity_id = NEW.id), NEW.id, 'note', NEW.title, NEW.plaintext);
END;
CREATE TRIGGER notes_search_update AFTER UPDATE ON notes BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT doc FROM search_keys WHERE entity_type = 'note' AND entity_id = OLD.id);
  DELETE FROM search_index WHERE rowid = (SELECT doc FROM search_keys WHERE entity_type = 'note' AND entity_id = NEW.id);
  DELETE FROM search_keys WHERE entity_type = 'note' AND entity_id IN (OLD.id, NEW.id);
  INSERT INTO search_keys(entity_type, entity_id) VALUES ('note', NEW.id);
  INSERT INTO search_index(rowid, entity_id, entity_type, title, body)
  VALUES ((SELECT doc FROM search_keys WHERE entity_type = 'note' AND entity_id = NEW.id), NEW.id, 'note', NEW.title, NEW.plaintext);
END;
CREATE TRIGGER notes_search_delete AFTER DELETE ON notes BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT doc FROM search_keys WHERE entity_type = 'note' AND entity_id = OLD.id);
  DELETE FROM search_keys WHERE entity_type = 'note' AND entity_id = OLD.id;
END;

CREATE TRIGGER assets_search_insert AFTER INSERT ON assets BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT doc FROM search_keys WHERE entity_type = 'asset' AND entity_id = NEW.id);
  DELETE FROM search_keys WHERE entity_type = 'asset' AND entity_id = NEW.id;
  INSERT INTO search_keys(entity_type, entity_id) VALUES ('asset', NEW.id);
  INSERT INTO search_index(rowid, entity_id, entity_type, title, body)
  VALUES ((SELECT doc FROM search_keys WHERE entity_type = 'asset' AND entity_id = NEW.id), NEW.id, 'asset',
          COALESCE(NEW.title, ''), COALESCE(NEW.url, '') || ' ' || COALESCE(NEW.metadata_json, ''));
END;
CREATE TRIGGER assets_search_update AFTER UPDATE ON assets BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT doc FROM search_keys WHERE entity_type = 'asset' AND entity_id = OLD.id);
  DELETE FROM search_index WHERE rowid = (SELECT doc FROM search_keys WHERE entity_type = 'asset' AND entity_id = NEW.id);
  DELETE FROM search_keys WHERE entity_type = 'asset' AND entity_id IN (OLD.id, NEW.id);
  INSERT INTO search_keys(entity_type, entity_id) VALUES ('asset', NEW.id);
  INSERT INTO search_index(rowid, entity_id, entity_type, title, body)
  VALUES ((SELECT doc FROM search_keys WHERE entity_type = 'asset' AND entity_id = NEW.id), NEW.id, 'asset',
          COALESCE(NEW.title, ''), COALESCE(NEW.url, '') || ' ' || COALESCE(NEW.metadata_json, ''));
END;
CREATE TRIGGER assets_search_delete AFTER DELETE ON assets BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT doc FROM search_keys WHERE entity_type = 'asset' AND entity_id = OLD.id);
  DELETE FROM search_keys WHERE entity_type = 'asset' AND entity_id = OLD.id;
END;

CREATE TRIGGER chats_search_insert AFTER INSERT ON chats BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT doc FROM search_keys WHERE entity_type = 'chat' AND entity_id = NEW.id);
  DELETE FROM search_keys WHERE entity_type = 'chat' AND entity_id = NEW.id;
  INSERT INTO search_keys(entity_type, entity_id) VALUES ('chat', NEW.id);
  INSERT INTO search_index(rowid, entity_id, entity_type, title, body)
  VALUES ((SELECT doc FROM search_keys WHERE entity_type = 'chat' AND entity_id = NEW.id), NEW.id, 'chat', NEW.title, NEW.searchable_text);
END;
CREATE TRIGGER chats_search_update AFTER UPDATE ON chats BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT doc FROM search_keys WHERE entity_type = 'chat' AND entity_id = OLD.id);
  DELETE FROM search_index WHERE rowid = (SELECT doc FROM search_keys WHERE entity_type = 'chat' AND entity_id = NEW.id);
  DELETE FROM search_keys WHERE entity_type = 'chat' AND entity_id IN (OLD.id, NEW.id);
  INSERT INTO search_keys(entity_type, entity_id) VALUES ('chat', NEW.id);
  INSERT INTO search_index(rowid, entity_id, entity_type, title, body)
  VALUES ((SELECT doc FROM search_keys WHERE entity_type = 'chat' AND entity_id = NEW.id), NEW.id, 'chat', NEW.title, NEW.searchable_text);
END;
CREATE TRIGGER chats_search_delete AFTER DELETE ON chats BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT doc FROM search_keys WHERE entity_type = 'chat' AND entity_id = OLD.id);
  DELETE FROM search_keys WHERE entity_type = 'chat' AND entity_id = OLD.id;
END;
