// The little of the test database driver that the test stand-in uses.
declare module 'better-sqlite3' {
  interface Stmt {
    run(...params: unknown[]): { changes: number; lastInsertRowid: number | bigint };
    all(...params: unknown[]): unknown[];
  }
  class Database {
    constructor(filename: string);
    prepare(sql: string): Stmt;
    exec(sql: string): this;
    pragma(source: string): unknown;
    transaction<T>(fn: () => T): () => T;
  }
  export default Database;
}
