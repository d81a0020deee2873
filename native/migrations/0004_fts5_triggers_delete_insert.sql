-- FTS5 tables never conflict, so INSERT OR REPLACE added a second row on every update.
-- The insert and update triggers now delete the entity's rows first, and the index is
-- rebuilt from the source tables so that every entity has exactly one current row.

DROP TRIGGER IF EXISTS notes_search_insert;
DROP TRIGGER IF EXISTS notes_search_update;
DROP TRIGGER IF EXISTS assets_search_insert;
DROP TRIGGER IF EXISTS assets_search_update;
DROP TRIGGER IF EXISTS chats_search_insert;
DROP TRIGGER IF EXISTS chats_search_update;

DELETE FROM search_index;
INSERT INTO search_index(entity_id, entity_type, title, body)
  SELECT id, 'note', title, plaintext FROM notes;
INSERT INTO search_index(entity_id, entity_type, title, body)
  SELECT id, 'asset', COALESCE(title, ''), COALESCE(url, '') || ' ' || COALESCE(metadata_json, '') FROM assets;
INSERT INTO search_index(entity_id, entity_type, title, body)
  SELECT id, 'chat', title, searchable_text FROM chats;

CREATE TRIGGER IF NOT EXISTS notes_search_insert AFTER INSERT ON notes BEGIN
  DELETE FROM search_index WHERE entity_id = NEW.id AND entity_type = 'note';
  INSERT INTO search_index(entity_id, entity_type, title, body)
  VALUES (NEW.id, 'note', NEW.title, NEW.plaintext);
END;
CREATE TRIGGER IF NOT EXISTS notes_search_update AFTER UPDATE ON notes BEGIN
  DELETE FROM search_index WHERE entity_id = OLD.id AND entity_type = 'note';
  INSERT INTO search_index(entity_id, entity_type, title, body)
  VALUES (NEW.id, 'note', NEW.title, NEW.plaintext);
END;

CREATE TRIGGER IF NOT EXISTS assets_search_insert AFTER INSERT ON assets BEGIN
  DELETE FROM search_index WHERE entity_id = NEW.id AND entity_type = 'asset';
  INSERT INTO search_index(entity_id, entity_type, title, body)
  VALUES (NEW.id, 'asset', COALESCE(NEW.title, ''), COALESCE(NEW.url, '') || ' ' || COALESCE(NEW.metadata_json, ''));
END;
CREATE TRIGGER IF NOT EXISTS assets_search_update AFTER UPDATE ON assets BEGIN
  DELETE FROM search_index WHERE entity_id = OLD.id AND entity_type = 'asset';
  INSERT INTO search_index(entity_id, entity_type, title, body)
  VALUES (NEW.id, 'asset', COALESCE(NEW.title, ''), COALESCE(NEW.url, '') || ' ' || COALESCE(NEW.metadata_json, ''));
END;

CREATE TRIGGER IF NOT EXISTS chats_search_insert AFTER INSERT ON chats BEGIN
  DELETE FROM search_index WHERE entity_id = NEW.id AND entity_type = 'chat';
  INSERT INTO search_index(entity_id, entity_type, title, body)
  VALUES (NEW.id, 'chat', NEW.title, NEW.searchable_text);
END;
CREATE TRIGGER IF NOT EXISTS chats_search_update AFTER UPDATE ON chats BEGIN
  DELETE FROM search_index WHERE entity_id = OLD.id AND entity_type = 'chat';
  INSERT INTO search_index(entity_id, entity_type, title, body)
  VALUES (NEW.id, 'chat', NEW.title, NEW.searchable_text);
END;
