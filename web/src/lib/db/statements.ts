// Statement builders that several tables share. Column names always come from fixed lists in the
// calling module, never from the caller's data, so no text of a patch reaches the SQL itself.
import { execute, select, type ExecResult } from '../db';

/** "$from, $from+1, ..." for n values. */
export const placeholders = (n: number, from = 1): string =>
  Array.from({ length: n }, (_, i) => `$${i + from}`).join(', ');

/** Inserts the listed columns of a row; an absent value binds NULL. */
export function insertRow(
  table: string,
  columns: readonly string[],
  row: object,
  verb: 'INSERT' | 'INSERT OR IGNORE' = 'INSERT',
): Promise<ExecResult> {
  const r = row as Record<string, unknown>;
  return execute(
    `${verb} INTO ${table} (${columns.join(', ')}) VALUES (${placeholders(columns.length)})`,
    columns.map((c) => r[c] ?? null),
  );
}

/**
 * A save refused because the row was saved elsewhere (another window on the same profile, an
 * agent's tool) since this window read it: `theirs` is the row's updated_at now.
 */
export class SaveConflict extends Error {
  constructor(
    readonly table: string,
    readonly id: string,
    readonly theirs: number,
  ) {
    super(`The ${table} row ${id} was saved elsewhere since it was read`);
    this.name = 'SaveConflict';
  }
}

/**
 * Sets the patch's present fields in the given column order, always updated_at, with the id last.
 * With `readAt` (the updated_at this window last read or wrote), the row is only written while it
 * still holds that version; otherwise nothing is written (rowsAffected 0).
 */
export function updateInOrder(
  table: string,
  order: readonly string[],
  id: string,
  patch: Record<string, unknown>,
  readAt?: number,
): Promise<ExecResult> {
  const cols = [...order.filter((c) => patch[c] !== undefined), 'updated_at'];
  const values = [...cols.map((c) => patch[c]), id];
  const sets = cols.map((c, i) => `${c} = $${i + 1}`).join(', ');
  if (readAt === undefined) return execute(`UPDATE ${table} SET ${sets} WHERE id = $${values.length}`, values);
  return execute(`UPDATE ${table} SET ${sets} WHERE id = $${values.length} AND updated_at = $${values.length + 1}`, [
    ...values,
    readAt,
  ]);
}

/** After a guarded update wrote nothing: the conflict when the row is still there, else null. */
export async function conflictOf(table: string, id: string): Promise<SaveConflict | null> {
  const rows = await select<{ updated_at: number }>(`SELECT updated_at FROM ${table} WHERE id = $1`, [id]);
  return rows.length === 0 ? null : new SaveConflict(table, id, Number(rows[0].updated_at));
}

/** "col = $1, ..." for the fields that are present, in their order, with their values. */
export function presentFields(fields: Record<string, unknown>): { sets: string; values: unknown[] } {
  const cols = Object.keys(fields).filter((c) => fields[c] !== undefined);
  return { sets: cols.map((c, i) => `${c} = $${i + 1}`).join(', '), values: cols.map((c) => fields[c]) };
}

/** The patch's present fields in its own order; a field outside `allowed` is refused. */
export function knownFields(table: string, allowed: ReadonlySet<string> | readonly string[], patch: Record<string, unknown>): string[] {
  const has = (k: string) => ('has' in allowed ? allowed.has(k) : allowed.includes(k));
  const keys = Object.keys(patch).filter((k) => patch[k] !== undefined);
  const bad = keys.find((k) => !has(k));
  if (bad !== undefined) throw `Unknown ${table} column: ${bad}`;
  return keys;
}
