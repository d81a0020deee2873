// Processor time of the desktop window at rest, in a private X server where everything is drawn in
// software: the window process and every process it started (web, network and GPU processes), per
// process and per thread, over a measured span after the start-up work has settled. Cases: two app
// windows covering the companion, the companion hidden, the companion visible beside the windows,
// and a maximized window. The X server's own time is shown apart.
// Usage: node idle.mjs VORNE_EXE
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { profileEnv, startXvfb, stopWindow } from '../lib/desktop.mjs';

const [exe] = process.argv.slice(2);
const SETTLE_S = Number(process.env.BENCH_SETTLE_S || 20);
const MEASURE_S = Number(process.env.BENCH_MEASURE_S || 20);
const ONLY = process.env.BENCH_CASES ? process.env.BENCH_CASES.split(',') : null;
const TICK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
const scratch = mkdtempSync(join(tmpdir(), 'vorne-bench-idle-'));
const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

// The page's side: reports the desktop, then carries out the case's steps once. BENCH_PRELUDE
// names a script run before it in every frame (a timer or frame counter, for profiling).
const prelude = process.env.BENCH_PRELUDE ? readFileSync(process.env.BENCH_PRELUDE, 'utf8') : '';
const script = (steps) => `${prelude}
(() => {
  if (window.top !== window) return;
  const say = (m) => window.webkit.messageHandlers.vorneTest.postMessage(m);
  let done = false;
  const check = () => {
    if (done) return;
    const skip = [...document.querySelectorAll('[data-first-run] button')].find((b) => b.textContent === 'Skip sign-in');
    if (skip) skip.click();
    if (!document.querySelector('[data-desktop]')) return;
    done = true;
    const steps = ${JSON.stringify(steps)};
    const run = () => {
      const step = steps.shift();
      if (!step) return say('ready');
      if (step.startsWith('js:')) {
        (0, eval)(step.slice(3));
        return setTimeout(run, 100);
      }
      const el = document.querySelector(step);
      if (!el) return setTimeout(() => { steps.unshift(step); run(); }, 100);
      el.click();
      setTimeout(run, 100);
    };
    run();
  };
  new MutationObserver(check).observe(document, { childList: true, subtree: true });
  check();
})();`;

const env = profileEnv(join(scratch, 'home'));
const db = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db');

// Processes and threads under `root`, with their processor ticks.
function tree(root) {
  const procs = [];
  const parent = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[1]);
      parent.set(Number(d), ppid);
    } catch { /* gone */ }
  }
  const under = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (p === root) return true;
    return false;
  };
  for (const pid of parent.keys()) {
    if (!under(pid)) continue;
    try {
      const comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      const threads = new Map();
      for (const t of readdirSync(`/proc/${pid}/task`)) {
        try {
          const s = readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8');
          const name = s.slice(s.indexOf('(') + 1, s.lastIndexOf(')'));
          const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
          threads.set(Number(t), { name, ticks: Number(f[11]) + Number(f[12]) });
        } catch { /* gone */ }
      }
      procs.push({ pid, comm, threads });
    } catch { /* gone */ }
  }
  return procs;
}

function ticksOf(pid) {
  const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts the window with the case's steps and resolves with the child once they are done.
function start(steps, display) {
  const file = join(scratch, `script-${Math.random().toString(36).slice(2)}.js`);
  writeFileSync(file, script(steps));
  return new Promise((resolve, reject) => {
    const child = spawn(exe, [], { env: { ...env, DISPLAY: display, VORNE_SHELL_TEST_SCRIPT: file }, stdio: ['ignore', 'ignore', 'pipe'] });
    children.add(child);
    const timer = setTimeout(() => reject(new Error('no desktop within 120 s')), 120_000);
    child.once('error', reject);
    createInterface({ input: child.stderr }).on('line', (line) => {
      if (process.env.BENCH_DEBUG) console.error(line);
      if (line === '[test] ready') {
        clearTimeout(timer);
        resolve(child);
      }
    });
  });
}

const stop = (child) => stopWindow(child, children);

const WALLPAPER = { mode: 'default', customPath: null, originalName: null, overlay: 'none', overlayIntensity: 0.6, matrixHue: 145, coreHue: 354 };

function layout(windows, overlay = 'none') {
  const rows = windows.map((w, i) => ({
    id: `01BENCHWINDOW00000000000${i}`, app: w.app, x: w.x, y: w.y, w: w.w, h: w.h, z: 11 + i,
    minimized: false, maximized: !!w.maximized, fullscreen: false,
    ...(w.maximized ? { preMaximize: { x: 100, y: 80, w: 900, h: 600 } } : {}),
  }));
  const sql = `INSERT OR REPLACE INTO app_state(key, value) VALUES ('shell.windows', '${JSON.stringify(rows)}'), ('shell.focusedWindowId', '"${rows.at(-1).id}"'),
    ('wallpaper', '${JSON.stringify({ ...WALLPAPER, overlay })}');`;
  execFileSync('sqlite3', [db, sql]);
}

// The window is 1400 x 900; the companion's card stands at 1076..1376 x 344..804.
const CASES = [
  { name: 'covered', what: 'two windows, the companion under them', windows: [
    { app: 'archives', x: 24, y: 48, w: 760, h: 740 }, { app: 'vorne', x: 640, y: 44, w: 748, h: 776 }], steps: [] },
  { name: 'hidden', what: 'two windows beside it, the companion hidden', windows: [
    { app: 'archives', x: 24, y: 48, w: 520, h: 740 }, { app: 'vorne', x: 520, y: 60, w: 540, h: 740 }], steps: ['[data-companion] button[aria-label="Hide companion"]'] },
  { name: 'maximized', what: 'one window maximized over the other', windows: [
    { app: 'archives', x: 24, y: 48, w: 520, h: 740 }, { app: 'vorne', x: 12, y: 44, w: 1376, h: 776, maximized: true }], steps: [] },
  { name: 'visible', what: 'two windows beside the companion, which draws', windows: [
    { app: 'archives', x: 24, y: 48, w: 520, h: 740 }, { app: 'vorne', x: 520, y: 60, w: 540, h: 740 }], steps: [] },
  { name: 'matrix', what: 'the Matrix rain on the wallpaper, the code editor over most of it', overlay: 'matrix', windows: [
    { app: 'vorne', x: 100, y: 40, w: 1200, h: 780 }], steps: ['[data-companion] button[aria-label="Hide companion"]'] },
  { name: 'unrained', what: 'the same window over the wallpaper without the rain', windows: [
    { app: 'vorne', x: 100, y: 40, w: 1200, h: 780 }], steps: ['[data-companion] button[aria-label="Hide companion"]'] },
];
// BENCH_EXTRA_STEP adds a step to every case (a selector to click, or "js:" and code), for bisecting.
if (process.env.BENCH_EXTRA_STEP) for (const c of CASES) c.steps.push(process.env.BENCH_EXTRA_STEP);
CASES.splice(0, CASES.length, ...CASES.filter((c) => !ONLY || ONLY.includes(c.name)));

const { display, process: xvfb } = await startXvfb(children);

// The first start takes the first-run steps and seeds the database.
await stop(await start([], display));

console.log(`idle: processor time of the window at rest, ${MEASURE_S} s measured after ${SETTLE_S} s (cores busy; 1.00 is one core)`);
const results = [];
for (const c of CASES) {
  layout(c.windows, c.overlay);
  const child = await start(c.steps, display);
  await sleep(SETTLE_S * 1000);
  // BENCH_SHOTS names a folder for a screenshot of each case as it is measured.
  if (process.env.BENCH_SHOTS) {
    mkdirSync(process.env.BENCH_SHOTS, { recursive: true });
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size', '1400x900', '-i', display, '-frames:v', '1',
      join(process.env.BENCH_SHOTS, `${c.name}.png`)]);
  }
  const before = tree(child.pid);
  const x0 = ticksOf(xvfb.pid);
  const t0 = performance.now();
  await sleep(MEASURE_S * 1000);
  const after = tree(child.pid);
  const x1 = ticksOf(xvfb.pid);
  const secs = (performance.now() - t0) / 1000;
  const cores = (ticks) => ticks / TICK / secs;
  let total = 0;
  const lines = [];
  for (const p of after) {
    const old = before.find((b) => b.pid === p.pid);
    let sum = 0;
    const busy = [];
    for (const [tid, t] of p.threads) {
      const d = t.ticks - (old?.threads.get(tid)?.ticks ?? 0);
      sum += d;
      if (d > 0) busy.push([t.name, d]);
    }
    total += sum;
    busy.sort((a, b) => b[1] - a[1]);
    lines.push(`    ${p.comm.padEnd(18)} ${cores(sum).toFixed(3)}  ${busy.slice(0, 4).map(([n, d]) => `${n} ${cores(d).toFixed(3)}`).join(', ')}`);
  }
  console.log(`  ${c.name.padEnd(10)} ${cores(total).toFixed(3)} cores  (X server ${cores(x1 - x0).toFixed(3)})  ${c.what}`);
  if (process.env.BENCH_VERBOSE !== '0') for (const l of lines) console.log(l);
  results.push({ name: c.name, cores: cores(total) });
  await stop(child);
}
const rain = results.find((r) => r.name === 'matrix');
const bare = results.find((r) => r.name === 'unrained');
if (rain && bare) {
  const overlay = rain.cores - bare.cores;
  console.log(`idle: the Matrix rain around a window costs ${overlay.toFixed(3)} cores over the same desktop without it (${(rain.cores / bare.cores).toFixed(2)}x); goal at most 0.25: ${overlay <= 0.25 ? 'met' : 'not met'}`);
}
const goal = results.filter((r) => !['visible', 'matrix', 'unrained'].includes(r.name));
console.log(`idle: goal at most 0.05 cores at rest with the companion covered or hidden: ${goal.every((r) => r.cores <= 0.05) ? 'met' : 'not met'}`);
process.exit(0);
