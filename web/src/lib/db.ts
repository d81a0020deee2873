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

export async function execute(query: string, values: unknown[] = []): Promise<unknown> {
  const db = await getDb();
  return invoke('plugin:sql|execute', { db, query, values });
}

export const invalidStateText = (key: string) =>
  `Stored ${key} data is invalid. Restore a database backup; it has not been overwritten.`;

export async function getAppState<T = unknown>(key: string, strict = false): Promise<T | null> {
  const rows = await select<{ value: string }>('SELECT value FROM app_state WHERE key = $1', [key]);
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
  await execute(
    'INSERT INTO app_state (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value',
    [key, JSON.stringify(value ?? null)],
  );
}

export async function deleteAppState(key: string): Promise<void> {
  await execute('DELETE FROM app_state WHERE key = $1', [key]);
}
