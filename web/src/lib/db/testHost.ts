// Runs the built vorne-test-host with a private profile and points the page's transport at it, so
// that a suite reaches the database through the same SQL operations as the app.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { httpTransport, setTransport, type EventSourceLike } from '../transport';

const REPO = resolve(__dirname, '../../../..');

/** The host from VORNE_BUILD_DIR (relative to the repository), by default <repo>/build. */
export const TEST_HOST = join(resolve(REPO, process.env.VORNE_BUILD_DIR || 'build'), 'vorne-test-host');
export const testHostBuilt = existsSync(TEST_HOST);

export interface TestHost {
  base: string;
  /** The app database file in the host's profile. */
  dbFile: string;
  /** Runs SQL on that file with the sqlite3 shell and answers its output, trimmed. */
  sqlite(sql: string): string;
  stop(): Promise<void>;
}

// The database suites subscribe to nothing; a stream that never delivers keeps `listen` harmless.
const noEvents = (): EventSourceLike => ({ readyState: 1, addEventListener() {}, removeEventListener() {} });

export async function startTestHost(): Promise<TestHost> {
  const home = mkdtempSync(join(tmpdir(), 'vorne-host-'));
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
  };
  delete env.VORNE_TEST_HOST_PORT;
  const child = spawn(TEST_HOST, ['--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr!.on('data', (d) => (stderr += d));
  const exited = new Promise<void>((res) => child.once('exit', () => res()));

  const port = await new Promise<number>((res, rej) => {
    let out = '';
    child.stdout!.on('data', (d) => {
      out += d;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(out);
      if (m) res(Number(m[1]));
    });
    child.once('error', (e) => rej(e));
    child.once('exit', (code) => rej(new Error(`vorne-test-host exited (${code}) before listening: ${stderr}`)));
  });

  const base = `http://127.0.0.1:${port}`;
  setTransport(
    httpTransport({
      fetch: (input, init) => fetch(new URL(String(input), base), init),
      openEvents: noEvents,
    }),
  );
  const dbFile = join(home, '.local/share/dev.vorne.davaduru/vorne.db');
  return {
    base,
    dbFile,
    sqlite(sql) {
      const r = spawnSync('sqlite3', ['-bail', dbFile, sql], { encoding: 'utf8' });
      if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr || r.error}`);
      return r.stdout.trim();
    },
    async stop() {
      setTransport(null);
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
      rmSync(home, { recursive: true, force: true });
    },
  };
}
