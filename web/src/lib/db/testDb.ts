// Test stand-in for the shell's SQL operations: a real SQLite file migrated like the app's.
import Database from 'better-sqlite3';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const MIGRATIONS = join(__dirname, '../../../../native/migrations');

function bindable(v: unknown): unknown {
  if (v === undefined || v === null) return null;
  if (typeof v === 'boolean') return v ? 1 : 0;
  if (typeof v === 'object') return JSON.stringify(v);
  return v;
}

// "$N" placeholders become positional ones in order of appearance; a number may repeat.
function prepare(query: string, values: unknown[] = []): [string, unknown[]] {
  const bound: unknown[] = [];
  const sql = query.replace(/\$(\d+)/g, (_, n) => {
    bound.push(bindable(values[Number(n) - 1]));
    return '?';
  });
  return [sql, bound];
}

export function openTestDb() {
  const db = new Database(':memory:');
  db.pragma('foreign_keys = ON');
  for (const f of readdirSync(MIGRATIONS).filter((f) => f.endsWith('.sql')).sort()) {
    db.exec(readFileSync(join(MIGRATIONS, f), 'utf8'));
  }
  const run = (query: string, values?: unknown[]) => {
    const [sql, bound] = prepare(query, values);
    const r = db.prepare(sql).run(...bound);
    return { rowsAffected: r.changes, lastInsertId: Number(r.lastInsertRowid) };
  };
  const invoke = async (cmd: string, args: Record<string, any>): Promise<unknown> => {
    try {
      switch (cmd) {
        case 'plugin:sql|load':
          return args.db;
        case 'plugin:sql|execute':
          return run(args.query, args.values);
        case 'plugin:sql|select': {
          const [sql, bound] = prepare(args.query, args.values);
          return db.prepare(sql).all(...bound);
        }
        case 'plugin:sql|batch':
          return db.transaction(() => args.statements.map((s: any) => run(s.query, s.values)))();
      }
    } catch (e) {
      throw String((e as Error).message ?? e);
    }
    throw `not available: ${cmd}`;
  };
  return { db, invoke };
}
