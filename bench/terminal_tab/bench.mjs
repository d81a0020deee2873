// `cat` of a large text file in a terminal tab of the code editor, in Chromium against
// vorne-test-host. Two times per round, both from the Enter key:
//  - taken: until the emulator has parsed the last byte. A device-attributes query printed right
//    after the file makes the emulator answer the moment it parses it; the page sends that answer
//    to the terminal, and its send is timed, as is the Enter's (both on the page's clock).
//  - shown: until the emulator shows the line printed after that (a frame later, or several when
//    the compositor is slow).
// Prints the best of ROUNDS runs of each in seconds: "TAKEN SHOWN".
// Usage: node bench.mjs HOST_EXE DIST FILE SHELL
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const [hostExe, distDir, file, shell] = process.argv.slice(2);
const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);
const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
// The browser driver is the interface's own dev dependency.
const { chromium } = createRequire(join(repo, 'web/package.json'))('playwright-core');

const scratch = mkdtempSync(join(tmpdir(), 'vorne-bench-terminal-'));
const home = join(scratch, 'home');
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: join(home, '.local/share'),
  XDG_CONFIG_HOME: join(home, '.config'),
  XDG_CACHE_HOME: join(home, '.cache'),
  XDG_STATE_HOME: join(home, '.local/state'),
  SHELL: shell,
};
for (const d of [env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_CACHE_HOME, env.XDG_STATE_HOME]) mkdirSync(d, { recursive: true });
const project = join(scratch, 'project');
mkdirSync(project);

let host;
let context;
const end = async (code) => {
  await context?.close().catch(() => {});
  if (host && host.exitCode === null) host.kill('SIGTERM');
  rmSync(scratch, { recursive: true, force: true });
  process.exit(code);
};

// A test host left running would outlive the bench.
process.on('exit', () => {
  if (host && host.exitCode === null) host.kill('SIGKILL');
});
let page;

// BENCH_PROFILE=1: the page's self time during each round by function, to standard error.
function printProfile(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const dt = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const f = byId.get(profile.samples[i]).callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url.replace(/.*\//, '')}:${f.lineNumber}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i + 1] ?? 0));
  }
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  for (const [k, us] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) {
    console.error(`[profile] ${(us / 1000).toFixed(1).padStart(8)} ms ${((100 * us) / total).toFixed(1).padStart(5)}%  ${k}`);
  }
}
try {
  const port = await new Promise((resolvePort, reject) => {
    host = spawn(hostExe, ['--dist', distDir], { cwd: repo, env, stdio: ['ignore', 'pipe', 'inherit'] });
    host.once('error', reject);
    host.once('exit', (code) => reject(new Error(`vorne-test-host exited with ${code}`)));
    createInterface({ input: host.stdout }).on('line', (line) => {
      const m = /^listening on 127\.0\.0\.1:(\d+)$/.exec(line.trim());
      if (m) resolvePort(Number(m[1]));
    });
  });
  const origin = `http://127.0.0.1:${port}`;
  context = await chromium.launchPersistentContext(join(scratch, 'chromium-profile'), {
    executablePath: process.env.VORNE_CHROMIUM || '/usr/bin/chromium',
    env,
    headless: true,
    viewport: { width: 1400, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-webgl', '--disable-3d-apis', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  page = context.pages()[0] ?? (await context.newPage());
  // The test host drops an event stream that falls 16 MiB behind, and the page then opens a new
  // one: output would be lost and the time too short. Counting the openings catches that (the
  // page reads the stream through fetch).
  // The terminal's input goes out through fetch as well: the Enter and the emulator's answer.
  await page.addInitScript(() => {
    const base = window.fetch.bind(window);
    window.__benchStreamOpens = 0;
    window.fetch = (input, init) => {
      const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
      const path = new URL(url, location.href).pathname;
      if (path === '/events') window.__benchStreamOpens++;
      if (path === '/ipc/davaduru_write' && window.__benchArmed && typeof init?.body === 'string') {
        const data = JSON.parse(init.body).data;
        if (data === '\r' && !window.__benchEnter) window.__benchEnter = performance.now();
        if (data.startsWith('\x1b[?') && !window.__benchTaken) window.__benchTaken = performance.now();
      }
      return base(input, init);
    };
  });
  page.setDefaultTimeout(60_000);
  // A fresh profile asks for a sign-in first; the bench runs without one.
  const desktop = async () => {
    await page.waitForSelector('[data-desktop], [data-first-run]', { timeout: 30_000 });
    if (await page.locator('[data-first-run]').count()) await page.locator('[data-first-run] button:has-text("Skip sign-in")').click();
    await page.waitForSelector('[data-desktop]', { timeout: 30_000 });
  };
  await page.goto(`${origin}/`);
  await desktop();

  // A project whose stored layout is one terminal tab, opened in the editor window.
  const invoke = (cmd, args) =>
    page.evaluate(async ([c, a]) => {
      const res = await fetch(`/ipc/${encodeURIComponent(c)}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(a) });
      if (!res.ok) throw new Error(`${c}: ${await res.text()}`);
    }, [cmd, args]);
  const sql = (query, values = []) => invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', query, values });
  const id = '01BENCHTERMINAL00000000000';
  const layout = { kind: 'panel', id: 'BP1', role: 'davaduru', activeTabId: 'BT1',
    tabs: [{ id: 'BT1', descriptor: { kind: 'terminal', id: 'bench' }, label: 'Davaduru' }] };
  await sql('INSERT INTO projects (id, name, root_path, last_opened_at) VALUES ($1, $2, $3, $4)', [id, 'bench', project, Date.now()]);
  await sql("INSERT INTO workspace_layouts (project_id, layout_json, focused_panel_id, updated_at) VALUES ($1, $2, 'BP1', 0)", [id, JSON.stringify(layout)]);
  await sql("INSERT INTO app_state (key, value) VALUES ('last_project_id', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value", [JSON.stringify(id)]);
  await sql("INSERT INTO app_state (key, value) VALUES ('shell.windows', '[]') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  await page.reload();
  await desktop();
  const win = page.locator('section[data-window="vorne"]');
  for (let i = 0; i < 50 && !(await win.isVisible()); i++) {
    await page.locator('nav[aria-label="Dock"] button[title="Vorne"]').click({ timeout: 10_000 });
    await win.waitFor({ timeout: 1000 }).catch(() => {});
  }
  const term = win.locator('[data-terminal]');
  await page.waitForFunction(() => document.querySelector('[data-terminal]')?.dataset.state === 'open', undefined, { timeout: 30_000 });
  await term.click();

  // The emulator's rows as drawn: WebGL is switched off above, so the DOM renderer draws them.
  // textContent, not innerText: checking every frame must not force a layout of its own.
  const shows = (text) =>
    page.waitForFunction((t) => [...document.querySelectorAll('[data-terminal] .xterm-rows')].some((e) => e.textContent.includes(t)),
      text, { polling: 'raf', timeout: 600_000 });
  await page.keyboard.type('echo read""y\n');
  await shows('ready');

  let bestTaken = Infinity;
  let bestShown = Infinity;
  for (let round = 1; round <= ROUNDS; round++) {
    // The query's answer is read by `read` (it ends in "c"), so it never reaches the prompt. The
    // line after the file is printed by printf, so the typed command never shows it. The clock
    // starts at Enter once the typed line is echoed: the cat is measured, not the typing.
    await page.keyboard.type(`clear; cat '${file}'; printf '\\033[c'; read -rs -d c; printf 'bench-done-%s\\n' $((${round}))`);
    await shows(`$((${round}))`);
    await page.evaluate(() => Object.assign(window, { __benchArmed: true, __benchEnter: 0, __benchTaken: 0 }));
    const cdp = process.env.BENCH_PROFILE ? await page.context().newCDPSession(page) : null;
    if (cdp) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
    }
    const t0 = performance.now();
    await page.keyboard.press('Enter');
    await shows(`bench-done-${round}`);
    if (cdp) printProfile((await cdp.send('Profiler.stop')).profile);
    const shown = (performance.now() - t0) / 1000;
    const [enter, answered] = await page.evaluate(() => [window.__benchEnter, window.__benchTaken]);
    if (!enter || !answered) throw new Error('the emulator did not answer the query after the file');
    const taken = (answered - enter) / 1000;
    if ((await page.evaluate(() => window.__benchStreamOpens)) !== 1) throw new Error('the event stream was dropped and opened again: output was lost');
    bestTaken = Math.min(bestTaken, taken);
    bestShown = Math.min(bestShown, shown);
    console.error(`[bench] round ${round}: taken ${taken.toFixed(3)} s, shown ${shown.toFixed(3)} s`);
  }
  if (process.env.BENCH_SHOT) await page.screenshot({ path: process.env.BENCH_SHOT });
  console.log(`${bestTaken.toFixed(6)} ${bestShown.toFixed(6)}`);
  await end(0);
} catch (e) {
  console.error(`[bench] ${e?.stack || e}`);
  if (process.env.BENCH_SHOT) await page?.screenshot({ path: process.env.BENCH_SHOT }).catch(() => {});
  await end(1);
}
