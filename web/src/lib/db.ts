// The page's own access to the application database, through the shell's SQL operations.
import { invoke } from './transport';

export const DB_URL = 'sqlite:vorne.db';

let loading: Promise<string> | null = null;

/** Opens the database once per page; opening migrates the schema the first time. */
export function getDb(): Promise<string> {
  if (!loading) {
    loading = invoke<unknown>('plugin:sql|load', { db: DB_URL }).then(
      () => DB_URL,
      (e) => {
        loading = null;
        throw e;
      },
    );
  }
  return loading;
}

export async function select<T = Record<string, unknown>>(query: string, values: unknown[] = []): Promise<T[]> {
  const db = await getDb();
  return invoke<T[]>('plugin:sql|select', { db, query, values });
}

export interface ExecResult {
  rowsAffected: number;
  lastInsertId: number;
}

export async function execute(query: string, values: unknown[] = []): Promise<ExecResult> {
  const db = await getDb();
  return invoke<ExecResult>('plugin:sql|execute', { db, query, values });
}

export interface Statement {
  query: string;
  values?: unknown[];
}

/** Runs the statements in one transaction: all of them take effect or none does. */
export async function batch(statements: Statement[]): Promise<ExecResult[]> {
  if (statements.length === 0) return [];
  const db = await getDb();
  return invoke<ExecResult[]>('plugin:sql|batch', {
    db,
    statements: statements.map((s) => ({ query: s.query, values: s.values ?? [] })),
  });
}

export const invalidStateText = (key: string) =>
  `Stored ${key} data is invalid. Restore a database backup; it has not been overwritten.`;

// The stored text of each key as this window last read or wrote it, for the guarded writes below.
const seenText = new Map<string, string | null>();

/** For tests: each opens a fresh database, as a new window that has read nothing yet. */
export function forgetStateReadsForTests(): void {
  seenText.clear();
}

export async function getAppState<T = unknown>(key: string, strict = false): Promise<T | null> {
  const rows = await select<{ value: string }>('SELECT value FROM app_state WHERE key = $1', [key]);
  seenText.set(key, rows.length === 0 ? null : rows[0].value);
  if (rows.length === 0) return null;
  let value: unknown;
  try {
    value = JSON.parse(rows[0].value);
  } catch {
    if (strict) throw invalidStateText(key);
    return null;
  }
  if (strict && value === null) throw invalidStateText(key);
  return value as T;
}

export async function setAppState(key: string, value: unknown): Promise<void> {
  const text = JSON.stringify(value ?? null);
  await execute(
    'INSERT INTO app_state (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value',
    [key, text],
  );
  seenText.set(key, text);
}

/** A guarded write found the key saved elsewhere since this window read it; `theirs` is its value now. */
export class StateConflict extends Error {
  constructor(
    readonly key: string,
    readonly theirs: unknown,
    readonly theirsText: string | null,
  ) {
    super(`${key} was saved elsewhere since it was read`);
    this.name = 'StateConflict';
  }
}

/**
 * Writes the key only while it still holds what this window last read or wrote; otherwise
 * nothing is written and StateConflict is thrown. `base` overrides that text (after the user chose
 * to overwrite the other version).
 */
export async function setAppStateGuarded(key: string, value: unknown, base?: string | null): Promise<void> {
  const text = JSON.stringify(value ?? null);
  const seen = base !== undefined ? base : seenText.get(key);
  if (seen === undefined) return setAppState(key, value);
  const res =
    seen === null
      ? await execute('INSERT OR IGNORE INTO app_state (key, value) VALUES ($1, $2)', [key, text])
      : await execute('UPDATE app_state SET value = $2 WHERE key = $1 AND value = $3', [key, text, seen]);
  if (res.rowsAffected === 1) {
    seenText.set(key, text);
    return;
  }
  const rows = await select<{ value: string }>('SELECT value FROM app_state WHERE key = $1', [key]);
  const theirsText = rows.length === 0 ? null : rows[0].value;
  if (theirsText === text) {
    seenText.set(key, text);
    return;
  }
  let theirs: unknown = null;
  try {
    theirs = theirsText === null ? null : JSON.parse(theirsText);
  } catch {
    // an unreadable value is theirs all the same
  }
  throw new StateConflict(key, theirs, theirsText);
}

export async function deleteAppState(key: string): Promise<void> {
  await execute('DELETE FROM app_state WHERE key = $1', [key]);
}

/** Commits Canvix writes natively in one transaction; a null value deletes the key. */
export async function setCanvixStateAtomic(writes: { key: string; value: unknown }[]): Promise<void> {
  await getDb();
  await invoke('canvix_state_commit', {
    writes: writes.map((w) => ({ key: w.key, value: w.value == null ? null : JSON.stringify(w.value) })),
  });
}

const USER_DATA_TABLES = ['notes', 'assets', 'chats', 'projects', 'mood_boards'];

export async function hasAnyUserData(): Promise<boolean> {
  for (const table of USER_DATA_TABLES) {
    try {
      const rows = await select<{ n: number }>(`SELECT COUNT(*) AS n FROM ${table}`);
      if (Number(rows[0]?.n ?? 0) > 0) return true;
    } catch {
      // a table that cannot be read says nothing about user data
    }
  }
  return false;
}

export const SEED_PLUGINS_STATE = { version: 1, disabled: ['@vorne/command-center', '@vorne/tavrin'] };
export const DEFAULT_WALLPAPER = {
  mode: 'default',
  customPath: null,
  originalName: null,
  overlay: 'none',
  overlayIntensity: 0.6,
  matrixHue: 145,
  coreHue: 354,
};

// Keys the window writes before anything else; they do not make a database "used".
const WINDOW_KEYS = ['window_size', 'shell.windows', 'shell.focusedWindowId'];

/**
 * On a database nobody has used yet, stores the first-run settings. The insert repeats the
 * freshness test so that data arriving in between is never joined by the seed.
 */
export async function seedFirstRun(): Promise<boolean> {
  const tables = await select<{ name: string }>(
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' " +
      "AND name NOT IN ('app_state', 'migration_history') " +
      "AND sql NOT LIKE 'CREATE VIRTUAL TABLE%' AND name NOT LIKE '%\\_data' ESCAPE '\\' " +
      "AND name NOT LIKE '%\\_idx' ESCAPE '\\' AND name NOT LIKE '%\\_content' ESCAPE '\\' " +
      "AND name NOT LIKE '%\\_docsize' ESCAPE '\\' AND name NOT LIKE '%\\_config' ESCAPE '\\'",
  );
  const quote = (n: string) => '"' + n.replace(/"/g, '""') + '"';
  const keys = WINDOW_KEYS.map((k) => `'${k}'`).join(', ');
  const fresh = [
    `NOT EXISTS (SELECT 1 FROM app_state WHERE key NOT IN (${keys}))`,
    ...tables.map((t) => `NOT EXISTS (SELECT 1 FROM ${quote(t.name)})`),
  ].join(' AND ');
  const seed = [
    ['plugins.state', SEED_PLUGINS_STATE],
    ['wallpaper', DEFAULT_WALLPAPER],
    ['onboarding.completed', true],
  ] as const;
  const res = await execute(
    `INSERT OR IGNORE INTO app_state (key, value) SELECT k, v FROM (` +
      seed.map((_, i) => `SELECT $${2 * i + 1} AS k, $${2 * i + 2} AS v`).join(' UNION ALL ') +
      `) WHERE ${fresh}`,
    seed.flatMap(([k, v]) => [k, JSON.stringify(v)]),
  );
  return (res?.rowsAffected ?? 0) > 0;
}
