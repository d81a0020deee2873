// Reads the archive items that only the semantic search found, one query per kind. The ids
// travel as one JSON list, so any number of them takes a single placeholder.
import { select } from '../db';

function byIds<T>(query: string, ids: string[]): Promise<T[]> {
  if (ids.length === 0) return Promise.resolve([]);
  return select<T>(query, [JSON.stringify(ids)]);
}

export const notesByIds = (ids: string[]) =>
  byIds<{ id: string; title: string; plaintext: string | null; kind: string | null }>(
    'SELECT id, title, plaintext, kind FROM notes WHERE id IN (SELECT value FROM json_each($1))',
    ids,
  );

export const chatsByIds = (ids: string[]) =>
  byIds<{ id: string; title: string; searchable_text: string; origin: string | null }>(
    'SELECT id, title, searchable_text, origin FROM chats WHERE id IN (SELECT value FROM json_each($1))',
    ids,
  );

export const assetsByIds = (ids: string[]) =>
  byIds<{ id: string; title: string | null; original_name: string }>(
    'SELECT id, title, original_name FROM assets WHERE id IN (SELECT value FROM json_each($1))',
    ids,
  );
