// Browser tests: the built interface served by vorne-test-host, driven in Debian's Chromium.
// Run from anywhere: node web/e2e/run.mjs. Prints one line "e2e: N passed, N failed".
//
// Where the machine has the cores, the suites run in shards side by side (VORNE_E2E_JOBS, by
// default a third of the usable cores): each shard is this script again with its own test host,
// home folder and Chromium profile, runs the start-up tests for its own page and then its share
// of the suites. The start-up tests count once, in the first shard; elsewhere only their failures
// count.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { desktopTests } from './desktop.mjs';
import { writeMicrophoneSound } from './speechHub/hub.mjs';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const repo = resolve(webDir, '..');
const buildDir = resolve(repo, process.env.VORNE_BUILD_DIR || 'build');
const hostExe = join(buildDir, 'vorne-test-host');
const chromiumExe = process.env.VORNE_CHROMIUM || '/usr/bin/chromium';
const shotsDir = join(buildDir, 'e2e-screenshots');

let passed = 0;
let failed = 0;
const finish = (code = failed ? 1 : 0) => {
  console.log(`e2e: ${passed} passed, ${failed} failed`);
  process.exit(code);
};

// Every Playwright deadline and every poll of the suites is stretched by this factor: the numbers
// written in the suites are what an idle machine needs, and a run pinned to two cores or beside
// other work is several times slower. Deadlines only ever pass early on success, so a generous
// factor costs nothing on a green run.
const deadlineScale = Number(process.env.VORNE_E2E_DEADLINE_SCALE) || 4;

// VORNE_E2E_ONLY=name[,name] runs only those suites after the start-up tests (while working on one).
const only = (process.env.VORNE_E2E_ONLY || '').split(',').filter(Boolean);
// Each app's browser tests: e2e/<name>.suite.mjs exporting a default function of ctx, in name order.
// Sorted by suite name, so "editor" runs before "editor-git". The desktop tests come first.
const allSuites = [
  'desktop',
  ...readdirSync(join(webDir, 'e2e'))
    .filter((f) => f.endsWith('.suite.mjs'))
    .map((f) => f.slice(0, -'.suite.mjs'.length))
    .sort(),
];
const shardOf = /^(\d+)\/(\d+)$/.exec(process.env.VORNE_E2E_SHARD || '');
const shardIndex = shardOf ? Number(shardOf[1]) : 0;
const suitesToRun = shardOf
  ? (process.env.VORNE_E2E_SUITES || '').split(',').filter(Boolean)
  : allSuites.filter((n) => !only.length || only.includes(n));

if (!existsSync(hostExe)) {
  console.log(`[e2e] ${hostExe} is not built yet; no browser test ran`);
  finish(0);
}
const distDir = resolve(repo, process.env.VORNE_WEB_OUT || 'dist');
if (!existsSync(join(distDir, 'index.html'))) {
  console.log('[e2e] dist/index.html is missing: build the interface first (npm run build in web/)');
  failed++;
  finish();
}

const { chromium } = await import('playwright-core');
const { build } = await import('vite');

async function harnessSource() {
  if (process.env.VORNE_E2E_HARNESS) return readFileSync(process.env.VORNE_E2E_HARNESS, 'utf8');
  const out = await build({
    configFile: false,
    logLevel: 'silent',
    root: webDir,
    build: {
      write: false,
      minify: false,
      lib: { entry: join(webDir, 'e2e/harness.ts'), formats: ['iife'], name: 'vorneHarness' },
    },
  });
  const output = (Array.isArray(out) ? out[0] : out).output;
  return output.find((o) => o.type === 'chunk').code;
}

// Suites that must share a page stay in one shard, in order: a family of one app ("canvix",
// "canvix-fx", ...) and the voice tests, which follow L.U.M.I.S's first turn.
const familyOf = (name) => (name === 'voice' ? 'lumis' : name.split('-')[0]);
// Rough minutes of each family on an idle machine, to share the work out evenly; an unknown one
// counts as three.
const weight = { desktop: 2, archives: 4, canvix: 9, editor: 6, scanlark: 5, folderra: 3, lumis: 3, 'plugin': 3, 'control': 2 };

if (!shardOf) {
  const jobs = Math.max(1, Number(process.env.VORNE_E2E_JOBS) || Math.min(4, Math.floor(availableParallelism() / 3)));
  const families = [];
  for (const name of suitesToRun) {
    const f = familyOf(name);
    const g = families.find((x) => x.family === f);
    if (g) g.suites.push(name);
    else families.push({ family: f, suites: [name] });
  }
  if (jobs > 1 && families.length > 1) {
    // Heaviest family first onto the lightest shard; the desktop tests always in the first.
    const shards = Array.from({ length: Math.min(jobs, families.length) }, () => ({ suites: [], load: 0 }));
    const sized = families.map((g) => ({ ...g, load: weight[g.family] ?? 3 }));
    const desktop = sized.findIndex((g) => g.family === 'desktop');
    if (desktop >= 0) {
      shards[0].suites.push(...sized[desktop].suites);
      shards[0].load += sized[desktop].load;
      sized.splice(desktop, 1);
    }
    for (const g of sized.sort((a, b) => b.load - a.load || a.family.localeCompare(b.family))) {
      const lightest = shards.reduce((a, b) => (b.load < a.load ? b : a));
      lightest.suites.push(...g.suites);
      lightest.load += g.load;
    }
    // Each shard keeps the name order of its suites.
    for (const sh of shards) sh.suites.sort((a, b) => allSuites.indexOf(a) - allSuites.indexOf(b));
    const shared = mkdtempSync(join(tmpdir(), 'vorne-e2e-harness-'));
    const harnessFile = join(shared, 'harness.js');
    writeFileSync(harnessFile, await harnessSource());
    const started = Date.now();
    const results = await Promise.all(shards.map((sh, i) => new Promise((done) => {
      console.log(`[e2e] shard ${i + 1}/${shards.length}: ${sh.suites.join(' ')}`);
      const child = spawn(process.execPath, [fileURLToPath(import.meta.url)], {
        env: { ...process.env, VORNE_E2E_SHARD: `${i}/${shards.length}`, VORNE_E2E_SUITES: sh.suites.join(','), VORNE_E2E_HARNESS: harnessFile },
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      let result = null;
      createInterface({ input: child.stdout }).on('line', (line) => {
        const m = /^e2e: (\d+) passed, (\d+) failed/.exec(line);
        if (m) result = { passed: Number(m[1]), failed: Number(m[2]) };
        else console.log(line);
      });
      child.on('close', (code, signal) => {
        const took = Math.round((Date.now() - started) / 1000);
        if (!result) {
          console.log(`[e2e] FAIL shard ${i + 1} ended (${signal ?? code}) without its count`);
          result = { passed: 0, failed: 1 };
        }
        console.log(`[e2e] shard ${i + 1}/${shards.length} done after ${took} s: ${result.passed} passed, ${result.failed} failed`);
        done(result);
      });
    })));
    rmSync(shared, { recursive: true, force: true });
    passed = results.reduce((n, r) => n + r.passed, 0);
    failed = results.reduce((n, r) => n + r.failed, 0);
    finish();
  }
}

const scratch = mkdtempSync(join(tmpdir(), 'vorne-e2e-'));
const home = join(scratch, 'home');
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: join(home, '.local/share'),
  XDG_CONFIG_HOME: join(home, '.config'),
  XDG_CACHE_HOME: join(home, '.cache'),
  XDG_STATE_HOME: join(home, '.local/state'),
  // What the host and its children leave in the temporary folder (the TypeScript server's
  // cancellation folders, analysis copies) goes with the run's scratch folder.
  TMPDIR: join(scratch, 'tmp'),
  // The agent turns of the browser tests run on the fake command-line agents.
  // The editor's language servers are the web package's own dev dependencies.
  PATH: `${join(repo, 'native/tests/fakes')}:${join(webDir, 'node_modules/.bin')}:${process.env.PATH}`,
  // An MCP server child waits for the bridge's reply as long as the bridge waits for the page
  // (startHost), and three seconds more in the same scale, as the app's eight do its five.
  VORNE_BRIDGE_READ_LIMIT_MS: String(8_000 * deadlineScale),
};
for (const d of [env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_CACHE_HOME, env.XDG_STATE_HOME, env.TMPDIR]) {
  mkdirSync(d, { recursive: true });
}

let host;
let bridge = null;
let context;
// A test host left running would outlive the run; end it however the run ends.
process.on('exit', () => {
  if (host && host.exitCode === null) host.kill('SIGKILL');
});
process.on('unhandledRejection', (e) => {
  console.log(`[e2e] FAIL unhandled: ${e?.stack || e}`);
  failed++;
});
const cleanup = async () => {
  await context?.close().catch(() => {});
  if (host && host.exitCode === null) host.kill('SIGTERM');
  // A browser that is still ending may write into its profile meanwhile.
  try {
    rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (e) {
    console.log(`[e2e] scratch folder left behind: ${e.message}`);
  }
};

async function startHost() {
  // The bridge's five seconds for the page's answer stretch like every other deadline: a render
  // the page answers in time on a quiet machine can take longer beside other work.
  const bridgeWait = String(5_000 * deadlineScale);
  host = spawn(hostExe, ['--dist', distDir, '--ui-bridge', '--ui-bridge-wait-ms', bridgeWait], { cwd: repo, env, stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: host.stdout });
  return new Promise((resolvePort, reject) => {
    host.once('error', reject);
    host.once('exit', (code) => reject(new Error(`vorne-test-host exited with ${code}`)));
    lines.on('line', (line) => {
      const b = /^ui bridge on 127\.0\.0\.1:(\d+) ([0-9a-f]{64})$/.exec(line.trim());
      if (b) bridge = { port: b[1], token: b[2] };
      const m = /^listening on 127\.0\.0\.1:(\d+)$/.exec(line.trim());
      if (m) resolvePort(Number(m[1]));
    });
  });
}

class Skip extends Error {}

// Outside the first shard the start-up tests are this page's set-up: they run, and only a failure
// counts, so that each of them is counted once in the whole run.
let countPasses = shardIndex === 0;

async function test(name, fn) {
  const started = Date.now();
  // How long a test took, so that a slow run shows where its time went.
  const took = () => `(${((Date.now() - started) / 1000).toFixed(1)} s)`;
  try {
    await fn();
    if (countPasses) {
      passed++;
      console.log(`[e2e] ok   ${name} ${took()}`);
    } else {
      console.log(`[e2e] set-up ok ${name}`);
    }
  } catch (e) {
    if (e instanceof Skip) {
      console.log(`[e2e] skip ${name}: ${e.message}`);
      return;
    }
    failed++;
    console.log(`[e2e] FAIL ${name} ${took()}: ${e?.stack || e}`);
  }
}

function check(cond, text) {
  if (!cond) throw new Error(text);
}

const describe = (v) => {
  if (v instanceof Error) return v.message;
  try {
    const text = JSON.stringify(v);
    return text === undefined ? String(v) : text.length > 300 ? `${text.slice(0, 300)}…` : text;
  } catch {
    return String(v);
  }
};
// Polls fn until it answers something truthy and returns that, asking every `every` ms, for `ms`
// (stretched by the deadline scale). A deadline that passes names what was awaited, how long it
// was awaited, and the last answer seen.
const until = async (fn, what, ms = 10_000, every = 100) => {
  const started = Date.now();
  const deadline = started + ms * deadlineScale;
  let seen;
  for (;;) {
    seen = await fn();
    if (seen) return seen;
    if (Date.now() >= deadline) break;
    await new Promise((r) => setTimeout(r, every));
  }
  throw new Error(`timed out after ${Math.round((Date.now() - started) / 1000)} s waiting for ${what}; last seen: ${describe(seen)}`);
};

// Scales every deadline Playwright computes (an explicit timeout option or the page's default).
function stretchDeadlines(page) {
  const settings = Object.getPrototypeOf(page._timeoutSettings);
  if (settings.__vorneStretched) return;
  settings.__vorneStretched = true;
  for (const name of ['timeout', 'navigationTimeout']) {
    const original = settings[name];
    settings[name] = function stretched(options) {
      const r = original.call(this, options);
      return r.timeout > 0 ? { ...r, timeout: r.timeout * deadlineScale } : r;
    };
  }
}

try {
  const [port, harness] = await Promise.all([startHost(), harnessSource()]);
  const origin = `http://127.0.0.1:${port}`;
  const microphone = join(scratch, 'microphone.wav');
  writeMicrophoneSound(microphone);
  context = await chromium.launchPersistentContext(join(scratch, 'chromium-profile'), {
    executablePath: chromiumExe,
    env,
    headless: true,
    // Chromium's start on a starved machine can take minutes.
    timeout: 180_000 * deadlineScale,
    bypassCSP: true,
    viewport: { width: 1400, height: 900 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // Voice tests record from Chromium's synthetic microphone, allowed without a prompt, which
      // plays two tones in turn (speechHub/hub.mjs).
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      `--use-file-for-fake-audio-capture=${microphone}`,
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  stretchDeadlines(page);
  // The embedding model never comes from the public hub in a test: until a suite starts its
  // stand-in hub, the page asks a closed loopback port.
  await page.addInitScript(() => {
    window.__vorneEmbeddingHub = 'http://127.0.0.1:9/';
  });
  // The monitor and the companion stand in front of the windows, where they start over the top
  // right and the bottom right of a large window. A suite that does not try them works as a user
  // who moved them aside would: marked for the tab (it outlives reloads), they take no pointer.
  const inertWidgets = '[data-monitor], [data-monitor] *, [data-companion] * { pointer-events: none !important; }';
  await page.addInitScript((css) => {
    // The desktop's page only: a plug-in's sandboxed frame may not even read its storage.
    if (window !== window.top) return;
    const apply = () => {
      if (sessionStorage.getItem('vorne-e2e-widgets') !== 'inert' || document.getElementById('vorne-e2e-widgets')) return;
      document.head.append(Object.assign(document.createElement('style'), { id: 'vorne-e2e-widgets', textContent: css }));
    };
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', apply, { once: true });
    else apply();
  }, inertWidgets);
  const widgetsInert = (inert) => page.evaluate(([on, css]) => {
    document.getElementById('vorne-e2e-widgets')?.remove();
    if (!on) return sessionStorage.removeItem('vorne-e2e-widgets');
    sessionStorage.setItem('vorne-e2e-widgets', 'inert');
    document.head.append(Object.assign(document.createElement('style'), { id: 'vorne-e2e-widgets', textContent: css }));
  }, [inert, inertWidgets]);
  // The suites that try the widgets themselves.
  const WIDGET_SUITES = new Set(['companion', 'control-panel', 'lumis', 'voice']);
  const consoleErrors = [];
  page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
  page.on('pageerror', (e) => consoleErrors.push(String(e)));

  await test('the interface starts and shows the desktop', async () => {
    await page.goto(`${origin}/`);
    check((await page.title()) === 'Vorne Davaduru', `title is ${await page.title()}`);
    await page.waitForSelector('[data-splash]', { timeout: 10_000 });
    // A fresh profile asks for a sign-in first; the tests run without one.
    await page.waitForSelector('[data-desktop], [data-first-run]', { timeout: 15_000 });
    if (await page.locator('[data-first-run]').count()) await page.locator('[data-first-run] button:has-text("Skip sign-in")').click();
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    await page.waitForSelector('[data-welcome]');
    const failedToast = await page.locator('[data-toast="error"]').allInnerTexts();
    check(failedToast.length === 0, `error toast shown: ${failedToast.join(' | ')}`);
    const dock = await page.locator('nav[aria-label="Dock"] button').count();
    check(dock > 0, 'the dock has no app');
  });

  await page.addScriptTag({ content: harness });

  await test('a command rejection arrives as its error text', async () => {
    const r = await page.evaluate(() => window.__vorneHarness.invoke('open_devtools'));
    check(!r.ok && r.type === 'string', `unexpected reply ${JSON.stringify(r)}`);
    check(r.error === 'Devtools are disabled in release builds', `rejection text: ${r.error}`);
    const unknown = await page.evaluate(() => window.__vorneHarness.invoke('no_such_command', {}));
    check(unknown.error === 'Command no_such_command not found', `unknown command: ${unknown.error}`);
  });

  await test('an event emitted by a command reaches the page', async () => {
    const watched = join(scratch, 'watched');
    mkdirSync(watched);
    await page.evaluate(() => window.__vorneHarness.listen('fs:changed'));
    const r = await page.evaluate((p) => window.__vorneHarness.invoke('fs_watch_set_root', { path: p }), watched);
    // The watcher comes with its own module; until the host has it there is no event to wait for.
    if (!r.ok && String(r.error).startsWith('not available yet:')) throw new Skip(r.error);
    check(r.ok, `fs_watch_set_root: ${r.error}`);
    writeFileSync(join(watched, 'note.txt'), 'hello');
    await page.waitForFunction(
      () => window.__vorneHarness.received.some((e) => e.event === 'fs:changed'),
      undefined,
      { timeout: 10_000 },
    );
    await page.evaluate(() => window.__vorneHarness.invoke('fs_watch_set_root', { path: null }));
  });

  await test('the page-wide listeners route native events once the desktop is up', async () => {
    const emit = (event, payload) =>
      page.evaluate(([e, p]) => window.__vorneHarness.invoke('plugin:event|emit', { event: e, payload: p }), [event, payload]);
    const control = page.waitForRequest((r) => r.url().endsWith('/ipc/spotify_control'), { timeout: 10_000 });
    control.catch(() => {});
    const bogus = await emit('spotify:hotkey', 'rewind');
    check(bogus.ok, `plugin:event|emit: ${bogus.error}`);
    await emit('spotify:hotkey', 'next');
    check(JSON.parse((await control).postData()).action === 'next', 'the hotkey did not reach the music control');

    // No native caller waits for these made-up requests: the test takes the page's claim itself.
    await page.route('**/ipc/ui_bridge_claim', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'true' }));
    const respond = page.waitForRequest((r) => r.url().endsWith('/ipc/ui_bridge_respond'), { timeout: 10_000 });
    respond.catch(() => {});
    await emit('ui:action', { requestId: 'req-7', kind: 'open_app', payload: {}, runId: 'x', expiresAt: 0 });
    const body = JSON.parse((await respond).postData());
    check(body.requestId === 'req-7' && body.ok === false && typeof body.error === 'string', `answer: ${JSON.stringify(body)}`);

    // The page's own refusals, each answered once under its request id.
    const answers = new Map();
    const onRequest = (r) => {
      if (!r.url().endsWith('/ipc/ui_bridge_respond')) return;
      const b = JSON.parse(r.postData());
      answers.set(b.requestId, [...(answers.get(b.requestId) ?? []), b]);
    };
    page.on('request', onRequest);
    const soon = await page.evaluate(() => Date.now() + 5000);
    await emit('ui:action', { runId: null, expiresAt: soon, kind: 'open_app', payload: { app: 'tavrin' }, requestId: 'req-8' });
    await emit('ui:action', { runId: null, expiresAt: 1, kind: 'open_app', payload: { app: 'archives' }, requestId: 'req-9' });
    await emit('ui:action', { runId: null, expiresAt: soon, kind: 'no_such_kind', payload: null, requestId: 'req-10' });
    await until(() => answers.size >= 3, `three answers (${[...answers.keys()]})`, 5000, 50).catch(() => {});
    page.off('request', onRequest);
    const one = (id) => JSON.stringify(answers.get(id));
    check(one('req-8') === JSON.stringify([{ requestId: 'req-8', ok: false, data: null, error: 'tavrin plugin is disabled' }]), `req-8: ${one('req-8')}`);
    check(one('req-9') === JSON.stringify([{ requestId: 'req-9', ok: false, data: null, error: 'UI action expired before execution; retry the tool.' }]), `req-9: ${one('req-9')}`);
    check(one('req-10') === JSON.stringify([{ requestId: 'req-10', ok: true, data: null, error: null }]), `req-10: ${one('req-10')}`);
    check((await page.locator('section[data-window]').count()) === 0, 'a refused action opened a window');
  });

  await test('an app window loads its chunk and shows its start view', async () => {
    const chunk = page.waitForRequest((r) => /\/assets\/ArchivesApp-[\w-]+\.js$/.test(r.url()), { timeout: 10_000 });
    chunk.catch(() => {});
    await page.locator('nav[aria-label="Dock"] button[title="Folderra"]').click({ timeout: 10_000 });
    await chunk;
    await page.waitForSelector('section[data-window="archives"] [data-today]');
    await page.waitForSelector('header [data-app-menu]:has-text("Folderra")');
  });

  mkdirSync(shotsDir, { recursive: true });
  await page.screenshot({ path: join(shotsDir, 'desktop.png') });

  await test('the page refuses to run inside a frame', async () => {
    await page.evaluate(() => {
      const f = document.createElement('iframe');
      f.src = '/';
      f.id = 'framed';
      f.style.cssText = 'position:fixed;left:0;bottom:0;width:400px;height:120px;z-index:5000';
      document.body.append(f);
    });
    const frame = await (await page.waitForSelector('#framed')).contentFrame();
    await frame.waitForSelector('text=Vorne Davaduru can’t run inside a frame.', { timeout: 10_000 });
    check((await frame.locator('[data-desktop], [data-splash]').count()) === 0, 'the framed page started');
    await page.screenshot({ path: join(shotsDir, 'framed.png') });
  });

  await test('the window size is stored after a resize and applied at the next start', async () => {
    await page.evaluate(() =>
      window.__vorneHarness.invoke('plugin:event|emit', { event: 'vorne://window-resized', payload: { width: 1700, height: 1000 } }),
    );
    const stored = () =>
      page.evaluate(async () => {
        const r = await window.__vorneHarness.invoke('plugin:sql|select', {
          db: 'sqlite:vorne.db', query: "SELECT value FROM app_state WHERE key = 'window_size'", values: [],
        });
        return r.ok && r.value.length ? JSON.parse(r.value[0].value) : null;
      });
    const value = await until(stored, 'the window size stored', 5000);
    const dpr = await page.evaluate(() => window.devicePixelRatio);
    check(value && value.width === Math.round(1700 / dpr) && value.height === Math.round(1000 / dpr), `stored ${JSON.stringify(value)}`);

    const setSize = page.waitForRequest((r) => r.url().endsWith('/ipc/plugin%3Awindow%7Cset_size'), { timeout: 15_000 });
    setSize.catch(() => {});
    await page.reload();
    check(JSON.stringify(JSON.parse((await setSize).postData())) === JSON.stringify(value), 'the stored size was not applied');
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    await page.addScriptTag({ content: harness });
  });

  const sql = (query, values = []) =>
    page.evaluate(([q, v]) => window.__vorneHarness.invoke('plugin:sql|select', { db: 'sqlite:vorne.db', query: q, values: v }), [query, values]);
  const storedLayout = async () => {
    const r = await sql("SELECT value FROM app_state WHERE key = 'shell.windows'");
    return r.ok && r.value.length ? JSON.parse(r.value[0].value) : null;
  };
  const frameOf = (app) =>
    page.locator(`section[data-window="${app}"]`).evaluate((el) => ({
      x: el.offsetLeft, y: el.offsetTop, w: el.offsetWidth, h: el.offsetHeight,
    }));

  await test('a dragged window keeps its place across a reload', async () => {
    // The window opened earlier came back with the reload above.
    if ((await page.locator('section[data-window="archives"]').count()) === 0) {
      await page.locator('nav[aria-label="Dock"] button[title="Folderra"]').click({ timeout: 10_000 });
    }
    const title = page.locator('section[data-window="archives"] [data-titlebar]');
    await title.waitFor({ timeout: 10_000 });
    const before = await frameOf('archives');
    const box = await title.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 15);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 - 120, box.y + 15 - 30, { steps: 5 });
    await page.mouse.up();
    const moved = await frameOf('archives');
    check(moved.x === before.x - 120 && moved.y === before.y - 30, `moved ${JSON.stringify(before)} -> ${JSON.stringify(moved)}`);
    let saved = null;
    await until(async () => {
      saved = await storedLayout();
      return saved?.some((w) => w.app === 'archives' && w.x === moved.x && w.y === moved.y);
    }, 'the moved window stored', 5000).catch(() => {});
    check(saved?.some((w) => w.app === 'archives' && w.x === moved.x), `stored ${JSON.stringify(saved)}`);
    await page.reload();
    await page.waitForSelector('section[data-window="archives"]', { timeout: 15_000 });
    await page.addScriptTag({ content: harness });
    const after = await frameOf('archives');
    check(JSON.stringify(after) === JSON.stringify(moved), `after reload ${JSON.stringify(after)}`);
    await page.screenshot({ path: join(shotsDir, 'window-restored.png') });
  });

  await test('a stored window too wide for the page is fitted at start-up; an unreadable layout is kept', async () => {
    const layout = [{ id: 'w-wide', app: 'canvix', x: 100, y: 0, w: 3000, h: 600, z: 20, minimized: false, maximized: false, fullscreen: false }];
    const put = (v) =>
      page.evaluate((value) => window.__vorneHarness.invoke('plugin:sql|execute', {
        db: 'sqlite:vorne.db',
        query: "INSERT INTO app_state (key, value) VALUES ('shell.windows', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        values: [value],
      }), v);
    check((await put(JSON.stringify(layout))).ok, 'layout not stored');
    await page.reload();
    await page.waitForSelector('section[data-window="canvix"]', { timeout: 15_000 });
    await page.addScriptTag({ content: harness });
    const f = await frameOf('canvix');
    check(f.w === 1352 && f.x === 36 && f.y === 44, `restored at ${JSON.stringify(f)}`);

    check((await put('{not json')).ok, 'bad layout not stored');
    await page.reload();
    await page.waitForSelector('[data-welcome]', { timeout: 15_000 });
    await page.addScriptTag({ content: harness });
    await page.waitForTimeout(600);
    const r = await sql("SELECT value FROM app_state WHERE key = 'shell.windows'");
    check(r.ok && r.value[0]?.value === '{not json', `the unreadable layout was replaced: ${JSON.stringify(r)}`);
  });

  await test('shell hotkeys open and minimize windows; the bell opens its history', async () => {
    await page.locator('[data-desktop]').click({ position: { x: 5, y: 300 } });
    await page.keyboard.press('Control+1');
    await page.waitForSelector('section[data-window="archives"]', { timeout: 10_000 });
    await page.keyboard.press('Control+m');
    await page.waitForSelector('section[data-window="archives"]', { state: 'detached', timeout: 10_000 });
    const bell = page.locator('header [data-bell]');
    const title = await bell.getAttribute('title');
    check(/^(Notifications|\d+ new notifications?)$/.test(title), `bell title ${title}`);
    await bell.click();
    await page.waitForSelector('[data-bell-panel]');
    check((await bell.getAttribute('title')) === 'Notifications', 'opening the panel did not mark all read');
    await page.screenshot({ path: join(shotsDir, 'bell.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-bell-panel]', { state: 'detached' });
  });

  await test('the Window menu lists the open windows and closes the focused one', async () => {
    // A first run leaves the Command Center disabled; turn it on, as a user would.
    await page.addScriptTag({ content: harness });
    await page.evaluate(() => window.__vorneHarness.invoke('plugin:sql|execute', {
      db: 'sqlite:vorne.db',
      query: "INSERT INTO app_state (key, value) VALUES ('plugins.state', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      values: [JSON.stringify({ version: 1, disabled: [] })],
    }));
    await page.reload();
    await page.waitForSelector('[data-welcome]', { timeout: 15_000 });
    await page.locator('nav[aria-label="Dock"] button[title="Command Center"]').click({ timeout: 10_000 });
    await page.waitForSelector('section[data-window="command"]');
    await page.locator('header [data-menu="Window"]').click();
    const menu = page.locator('header [role="menu"]');
    await menu.waitFor();
    check((await menu.locator('button:has-text("Command Center")').textContent()).includes('✓'), 'the focused window is not checked');
    await page.screenshot({ path: join(shotsDir, 'window-menu.png') });
    await page.keyboard.press('Escape');
    // The monitor stands in front of the windows, where it starts over the title bar's right end.
    const monitor = page.locator('[data-monitor="expanded"] button[title="Collapse"]');
    if (await monitor.count()) await monitor.click();
    await page.locator('section[data-window="command"] button[title="Enter Full Screen"]').click();
    await page.waitForSelector('section[data-window="command"] button[title="Exit Full Screen (Esc)"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('section[data-window="command"] button[title="Enter Full Screen"]');
    await page.locator('header [data-menu="Window"]').click();
    await menu.locator('button:has-text("Close Window")').click();
    await page.waitForSelector('section[data-window="command"]', { state: 'detached', timeout: 10_000 });
  });

  await test('an MCP tool that acts on the interface reaches the page and gets its answer', async () => {
    check(bridge, 'the test host did not announce its UI bridge');
    const respond = page.waitForRequest((r) => r.url().endsWith('/ipc/ui_bridge_respond'), { timeout: 10_000 });
    respond.catch(() => {});
    const child = spawn(join(buildDir, 'vorne-terminal'), ['--mcp-serve'], {
      env: {
        ...env,
        VORNE_BRIDGE_PORT: bridge.port,
        VORNE_BRIDGE_TOKEN: bridge.token,
        VORNE_DB_PATH: join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db'),
      },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    const exited = new Promise((r) => child.once('exit', r));
    const call = { jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'vorne_open_app', arguments: { app: 'vorne' } } };
    child.stdin.end(`${JSON.stringify(call)}\n`);
    const answer = JSON.parse((await respond).postData());
    check(answer.ok === true && answer.data === null && /^req-\d+$/.test(answer.requestId), `page answer ${JSON.stringify(answer)}`);
    await exited;
    const reply = JSON.parse(out.trim().split('\n').pop());
    check(reply.id === 3 && reply.result?.isError !== true, `tool reply ${out}`);
    check(JSON.stringify(JSON.parse(reply.result.content[0].text)) === '{"ok":true,"opened":"vorne"}', `tool text ${reply.result.content[0].text}`);
    await page.waitForSelector('section[data-window="vorne"]', { timeout: 10_000 });
  });

  countPasses = true;
  // While `fn` runs, neither the shared page nor the pages of `other` (a second browser's context
  // or page) show the companion: drawn in software, each browser's takes most of a core, and on a
  // starved machine a second browser got too little of the rest to start its page.
  const noCompanion = '[data-companion] { display: none !important; }';
  const withoutCompanion = async (other, fn) => {
    await other.addInitScript((css) => {
      document.addEventListener('DOMContentLoaded', () => document.head.append(Object.assign(document.createElement('style'), { textContent: css })));
    }, noCompanion);
    const style = await page.addStyleTag({ content: noCompanion });
    try {
      return await fn();
    } finally {
      await style.evaluate((el) => el.remove()).catch(() => {});
    }
  };
  const ctx = { page, test, check, Skip, harness, shotsDir, scratch, env, origin, bridge, repo, buildDir, pollUntil: until, deadlineScale, withoutCompanion };
  for (const name of suitesToRun) {
    // A suite's own default deadline does not carry over to the next one.
    page.setDefaultTimeout(30_000);
    const started = Date.now();
    await widgetsInert(!WIDGET_SUITES.has(name));
    if (name === 'desktop') await desktopTests(ctx);
    else await (await import(join(webDir, 'e2e', `${name}.suite.mjs`))).default(ctx);
    console.log(`[e2e] suite ${name} took ${Math.round((Date.now() - started) / 1000)} s`);
    // A suite whose test failed midway may leave the Spotlight open over the desktop; the next
    // suite starts without it, so one failure does not fail every click after it.
    for (let i = 0; i < 3 && (await page.locator('[data-spotlight]').count()) > 0; i++) {
      await page.keyboard.press('Escape');
      await page.waitForTimeout(100);
    }
  }

  countPasses = shardIndex === 0;
  await test('no uncaught error on the page', async () => {
    // A language server that misses its start-up time on a busy machine logs that it failed; the
    // editor carries on with its built-in checks, so that line is not a page error.
    const real = consoleErrors.filter((t) => !t.includes('Failed to load resource') && !t.includes('[lsp] initialize failed for '));
    check(real.length === 0, real.join('\n'));
  });

  // Last: it logs the crash on purpose. It runs in the first shard only.
  if (shardIndex === 0) await test('a chunk that failed to load shows the crash panel and loads again on reload', async () => {
    let requests = 0;
    await page.route(/\/assets\/CanvixApp-[\w-]+\.js$/, (route) => (requests++ === 0 ? route.abort() : route.continue()));
    await page.locator('nav[aria-label="Dock"] button[title="Canvix"]').click({ timeout: 10_000 });
    const win = page.locator('section[data-window="canvix"]');
    await win.locator('text=CANVIX hit an error.').waitFor({ timeout: 10_000 });
    check(requests === 1, `the failed chunk was requested ${requests} times before the reload`);
    await page.screenshot({ path: join(shotsDir, 'chunk-failed.png') });
    await win.locator('button', { hasText: 'Reload CANVIX' }).click();
    await win.locator('[data-canvix-app]').waitFor({ timeout: 10_000 });
    check(requests === 2, `requests after the reload: ${requests}`);
  });
} catch (e) {
  failed++;
  console.log(`[e2e] FAIL set-up: ${e?.stack || e}`);
} finally {
  await cleanup();
}
finish();
