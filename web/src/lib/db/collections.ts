// Collections, and each collection as a small database: typed properties, per-note values and
// saved views.
import { batch, execute, getDb, invalidStateText, select } from '../db';
import { invoke } from '../transport';
import { ulid } from '../ulid';
import { conflictOf, presentFields, SaveConflict, updateInOrder } from './statements';

export const listCollections = () => select('SELECT * FROM collections ORDER BY updated_at DESC');

export async function insertCollection(c: { id: string; name: string; color: string; created_at: number; updated_at: number }): Promise<void> {
  await execute('INSERT INTO collections (id, name, color, created_at, updated_at) VALUES ($1, $2, $3, $4, $5)', [
    c.id,
    c.name,
    c.color,
    c.created_at,
    c.updated_at,
  ]);
}

/**
 * With `readAt` (the updated_at this window showed), a collection saved elsewhere since then is not
 * written: SaveConflict is thrown instead.
 */
async function updateCollection(id: string, patch: { name?: string; color?: string; updated_at: number }, readAt?: number): Promise<void> {
  const res = await updateInOrder('collections', ['name', 'color'], id, patch, readAt);
  if (readAt === undefined || res.rowsAffected === 1) return;
  const conflict = await conflictOf('collections', id);
  if (conflict) throw conflict;
}

export const renameCollection = (id: string, name: string, updatedAt: number, readAt?: number) =>
  updateCollection(id, { name, updated_at: updatedAt }, readAt);

export const setCollectionColor = (id: string, color: string, updatedAt: number, readAt?: number) =>
  updateCollection(id, { color, updated_at: updatedAt }, readAt);

/** Notes of the collection stay; the foreign key clears their collection. */
export async function deleteCollection(id: string): Promise<void> {
  await execute('DELETE FROM collections WHERE id = $1', [id]);
}

export interface PropertyOption {
  id: string;
  name: string;
  color: string;
}

export interface CollectionProperty {
  id: string;
  collectionId: string;
  name: string;
  type: string;
  options: PropertyOption[];
  position: number;
}

function parseJson(text: unknown): { ok: true; value: unknown } | { ok: false } {
  if (typeof text !== 'string') return { ok: false };
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

export async function listProperties(collectionId: string): Promise<CollectionProperty[]> {
  const rows = await select<Record<string, unknown>>(
    'SELECT id, collection_id, name, type, options_json, position FROM collection_properties WHERE collection_id = $1 ORDER BY position, created_at',
    [collectionId],
  );
  return rows.map((r) => {
    const parsed = parseJson(r.options_json);
    return {
      id: String(r.id),
      collectionId: String(r.collection_id),
      name: String(r.name),
      type: String(r.type),
      options: parsed.ok && Array.isArray(parsed.value) ? (parsed.value as PropertyOption[]) : [],
      position: Number(r.position),
    };
  });
}

export async function addProperty(collectionId: string, name: string, type: string, position: number): Promise<string> {
  const id = ulid();
  await execute(
    "INSERT INTO collection_properties (id, collection_id, name, type, options_json, position, created_at) VALUES ($1, $2, $3, $4, '[]', $5, $6)",
    [id, collectionId, name, type, position, Date.now()],
  );
  return id;
}

// An update that changed nothing: the row is either gone (nothing to do) or holds text that
// does not parse, which is reported rather than replaced.
async function refuseIfDamaged(table: string, column: string, id: string, what: string): Promise<void> {
  const rows = await select(`SELECT 1 FROM ${table} WHERE id = $1 AND NOT json_valid(${column})`, [id]);
  if (rows.length > 0) throw invalidStateText(`${what} ${id}`);
}

/**
 * Writes the present fields of a property or view row. With `shown` (the stored values this window
 * showed, by column), the row is written only while it still holds them; one saved elsewhere since
 * then is not written and SaveConflict is thrown. A stored JSON column that does not parse is
 * reported, never written over. A row that is gone is left gone.
 */
async function updateShownRow(
  table: 'collection_properties' | 'collection_views',
  jsonColumn: string,
  what: string,
  id: string,
  fields: Record<string, unknown>,
  shown?: Record<string, unknown>,
): Promise<void> {
  const { sets, values } = presentFields(fields);
  if (values.length === 0) return;
  // Each column compared with a value; JSON is compared parsed, so spacing is no difference.
  const holds = (cols: Record<string, unknown>, from: number) => {
    const present = Object.keys(cols).filter((c) => cols[c] !== undefined);
    const sql = present.map((c, i) =>
      c === jsonColumn ? ` AND CASE WHEN json_valid(${c}) THEN json(${c}) END = json($${from + i})` : ` AND ${c} = $${from + i}`,
    );
    return { sql: sql.join(''), values: present.map((c) => cols[c]) };
  };
  const writesJson = fields[jsonColumn] !== undefined;
  // Only the columns written are compared: another window's change to the others is not lost.
  const compared = shown && Object.fromEntries(Object.keys(fields).map((c) => [c, fields[c] === undefined ? undefined : shown[c]]));
  const guard = compared ? holds(compared, values.length + 2) : { sql: '', values: [] };
  const res = await execute(
    `UPDATE ${table} SET ${sets} WHERE id = $${values.length + 1}${writesJson ? ` AND json_valid(${jsonColumn})` : ''}${guard.sql}`,
    [...values, id, ...guard.values],
  );
  if (res.rowsAffected > 0) return;
  if (writesJson) await refuseIfDamaged(table, jsonColumn, id, what);
  if (!shown) return;
  const now = holds(fields, 2);
  const row = await select<{ same: number }>(`SELECT (1${now.sql}) AS same FROM ${table} WHERE id = $1`, [id, ...now.values]);
  // Gone, or already holding exactly what this window writes: nothing is lost either way.
  if (row.length === 0 || Number(row[0].same) === 1) return;
  throw new SaveConflict(table, id, 0);
}

/**
 * Writes only the given fields; with `shown`, only over the values this window showed (see
 * updateShownRow). Options are never written over stored options that do not parse: that fails
 * with the invalid-data error and leaves the row alone.
 */
export async function updateProperty(
  id: string,
  patch: { name?: string; type?: string; options?: PropertyOption[]; position?: number },
  shown?: { name?: string; type?: string; options?: PropertyOption[] },
): Promise<void> {
  const columns = (p: typeof patch) => ({
    name: p.name,
    type: p.type,
    options_json: p.options === undefined ? undefined : JSON.stringify(p.options),
    position: p.position,
  });
  await updateShownRow('collection_properties', 'options_json', 'property', id, columns(patch), shown && columns(shown));
}

/** The property's values go with it, in the same transaction. */
export async function deleteProperty(id: string): Promise<void> {
  await batch([
    { query: 'DELETE FROM note_property_values WHERE property_id = $1', values: [id] },
    { query: 'DELETE FROM collection_properties WHERE id = $1', values: [id] },
  ]);
}

/** note id -> property id -> value */
export async function listValues(collectionId: string): Promise<Record<string, Record<string, string>>> {
  const rows = await select<{ note_id: string; property_id: string; value: string }>(
    'SELECT v.note_id AS note_id, v.property_id AS property_id, v.value AS value FROM note_property_values v ' +
      'JOIN collection_properties p ON p.id = v.property_id WHERE p.collection_id = $1',
    [collectionId],
  );
  const map: Record<string, Record<string, string>> = {};
  for (const r of rows) (map[r.note_id] ??= {})[r.property_id] = r.value;
  return map;
}

/** One stored value, or the empty text. */
export async function getValue(noteId: string, propertyId: string): Promise<string> {
  const rows = await select<{ value: string }>('SELECT value FROM note_property_values WHERE note_id = $1 AND property_id = $2', [noteId, propertyId]);
  return rows[0]?.value ?? '';
}

/** A row of a collection as its database views draw it: the note and its values. */
export interface CollectionRow {
  id: string;
  title: string;
  kind: string;
  updatedAt: number;
  /** The start of the note's plain text. */
  excerpt: string;
  values: Record<string, string>;
}

/** What part of a view is wanted: one board column, or the days from..to (at most perDay each). */
export interface RowsQuery {
  filters?: unknown;
  sort?: unknown;
  groupBy?: string;
  group?: string;
  from?: string;
  to?: string;
  perDay?: number;
}

export interface RowsPage {
  /** The number of rows wanted, of which `rows` start at `offset`. */
  total: number;
  offset: number;
  rows: CollectionRow[];
  /** Rows per board column (options in order, then the rest), with a select or status grouping. */
  groups: { key: string; count: number }[] | null;
  /** Rows per day between from and to, with a date grouping. */
  days: Record<string, number> | null;
}

/**
 * A window of a collection's rows, filtered, sorted and counted by the native side, so that the
 * page never holds more of a large collection than it draws.
 */
export async function collectionRows(collectionId: string, view: RowsQuery, offset: number, limit: number): Promise<RowsPage> {
  await getDb();
  return invoke<RowsPage>('collection_rows', { collectionId, view, offset, limit });
}

/**
 * The empty text means no value and removes the row. With `previous` (the value this window
 * showed), a cell saved elsewhere since then is not written: SaveConflict is thrown instead.
 */
export async function setValue(noteId: string, propertyId: string, value: string, previous?: string): Promise<void> {
  const key = [noteId, propertyId];
  if (previous !== undefined && previous !== value) {
    const res =
      previous === ''
        ? await execute('INSERT OR IGNORE INTO note_property_values (note_id, property_id, value) VALUES ($1, $2, $3)', [...key, value])
        : value === ''
          ? await execute('DELETE FROM note_property_values WHERE note_id = $1 AND property_id = $2 AND value = $3', [...key, previous])
          : await execute('UPDATE note_property_values SET value = $3 WHERE note_id = $1 AND property_id = $2 AND value = $4', [...key, value, previous]);
    if (res.rowsAffected === 1) return;
    const rows = await select<{ value: string }>('SELECT value FROM note_property_values WHERE note_id = $1 AND property_id = $2', key);
    if ((rows[0]?.value ?? '') === value) return;
    throw new SaveConflict('note_property_values', `${noteId}/${propertyId}`, 0);
  }
  if (value === '') {
    await execute('DELETE FROM note_property_values WHERE note_id = $1 AND property_id = $2', key);
    return;
  }
  await execute(
    'INSERT INTO note_property_values (note_id, property_id, value) VALUES ($1, $2, $3) ' +
      'ON CONFLICT(note_id, property_id) DO UPDATE SET value = excluded.value',
    [...key, value],
  );
}

export interface CollectionView {
  id: string;
  collectionId: string;
  name: string;
  type: string;
  config: Record<string, unknown>;
  position: number;
}

export async function listViews(collectionId: string): Promise<CollectionView[]> {
  const rows = await select<Record<string, unknown>>(
    'SELECT id, collection_id, name, type, config_json, position FROM collection_views WHERE collection_id = $1 ORDER BY position, created_at',
    [collectionId],
  );
  return rows.map((r) => {
    const parsed = parseJson(r.config_json);
    const ok = parsed.ok && parsed.value !== null && typeof parsed.value === 'object' && !Array.isArray(parsed.value);
    return {
      id: String(r.id),
      collectionId: String(r.collection_id),
      name: String(r.name),
      type: String(r.type),
      config: ok ? (parsed.value as Record<string, unknown>) : {},
      position: Number(r.position),
    };
  });
}

export async function addView(collectionId: string, name: string, type: string, config: Record<string, unknown>, position: number): Promise<string> {
  const id = ulid();
  await execute(
    'INSERT INTO collection_views (id, collection_id, name, type, config_json, position, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7)',
    [id, collectionId, name, type, JSON.stringify(config), position, Date.now()],
  );
  return id;
}

/** Same rules as properties: `shown` guards against a view saved elsewhere, and a stored config
 *  that does not parse is reported, not replaced. */
export async function updateView(
  id: string,
  patch: { name?: string; type?: string; config?: Record<string, unknown> },
  shown?: { name?: string; type?: string; config?: Record<string, unknown> },
): Promise<void> {
  const columns = (p: typeof patch) => ({
    name: p.name,
    type: p.type,
    config_json: p.config === undefined ? undefined : JSON.stringify(p.config),
  });
  await updateShownRow('collection_views', 'config_json', 'view', id, columns(patch), shown && columns(shown));
}

export async function deleteView(id: string): Promise<void> {
  await execute('DELETE FROM collection_views WHERE id = $1', [id]);
}

/** A collection opened as a database for the first time gets one table view. */
export async function ensureDefaultView(collectionId: string): Promise<CollectionView[]> {
  const views = await listViews(collectionId);
  if (views.length > 0) return views;
  await addView(collectionId, 'Table', 'table', {}, 0);
  return listViews(collectionId);
}
