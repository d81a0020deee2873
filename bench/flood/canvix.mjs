// Canvix at thousands of layers in the desktop window, in a private X server: a page of distinct
// layers (rectangles, ellipses, texts, frames with children) is stored, opened, and then, with the
// real mouse and keys (xdotool): select all, duplicate, undo, redo, a marquee of 256 layers, a
// drag of those 256, the autosave and a reopen. For each action: the page's longest frame gap
// from the input to the state it leads to, and the peak resident memory of the window's tree.
// Usage: node canvix.mjs VORNE_EXE [LAYERS...]   (default 1600 5000)
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { profileEnv, startXvfb, stopWindow, treeRss } from '../lib/desktop.mjs';

const [exe, ...counts] = process.argv.slice(2);
const sizes = (counts.length ? counts : ['1600', '5000']).map(Number);
const scratch = mkdtempSync(join(tmpdir(), 'vorne-bench-canvix-'));
const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

// 40 columns of 40 px cells from (100, 100); every tenth cell a frame holding one rectangle.
function page(n) {
  const shapes = [];
  const kinds = ['rect', 'ellipse', 'text', 'rect', 'ellipse'];
  let roots = 0;
  for (let i = 0; shapes.length < n; i++) {
    const x = 100 + (i % 40) * 40;
    const y = 100 + Math.floor(i / 40) * 40;
    const hue = (i * 37) % 360;
    roots++;
    if (i % 10 === 9 && shapes.length + 2 <= n) {
      shapes.push({ id: `cell-${i}`, name: `Card ${i}`, kind: 'frame', x, y, w: 30, h: 30, fill: `hsl(${hue}, 40%, 20%)`, stroke: 'rgba(255,255,255,0.2)', strokeWidth: 1, parentId: null });
      shapes.push({ id: `cell-${i}-dot`, name: `Dot ${i}`, kind: 'rect', x: x + 8, y: y + 8, w: 14, h: 14, radius: 3, fill: `hsl(${(hue + 180) % 360}, 70%, 60%)`, parentId: `cell-${i}` });
      continue;
    }
    const kind = kinds[i % kinds.length];
    const s = { id: `cell-${i}`, name: `${kind} ${i}`, kind, x, y, w: 30, h: 30, fill: `hsl(${hue}, 70%, 55%)`, parentId: null };
    if (kind === 'text') Object.assign(s, { text: `T${i}`, fontSize: 12, h: 16, fill: '#e6f4ec' });
    if (kind === 'rect') s.radius = i % 7;
    shapes.push(s);
  }
  return { roots, doc: { pages: [{ id: 'page-default', name: 'Page 1', shapes, past: [], future: [] }], activePageId: 'page-default', variables: [], modes: [{ id: 'mode-default', name: 'Default' }], activeModeId: 'mode-default', htmlArtifact: null } };
}

// The page's side. First load: stores the project and reloads. Then: opens it, and for each step
// asks for an input ("do ...") and reports the longest frame gap until the state it waits for.
const script = (n, roots, projectId) => `(() => {
  if (window.top !== window) return;
  const say = (m) => window.webkit.messageHandlers.vorneTest.postMessage(m);
  const N = ${n}, ROOTS = ${roots}, ID = '${projectId}';
  const q = (s) => document.querySelector(s);
  const text = (s) => q(s)?.textContent ?? '';
  const frames = [];
  let last = performance.now();
  const frame = (t) => { frames.push([last, t]); last = t; requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  const gapSince = (t0) => frames.filter(([a, b]) => b >= t0).reduce((m, [a, b]) => Math.max(m, b - a), 0);
  const until = (cond) => new Promise((resolve) => {
    const tick = () => (cond() ? resolve() : requestAnimationFrame(tick));
    tick();
  });
  const nextFrame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  let input = 0;
  // The end of the task that handled the input: the script's share of the stall, apart from the
  // style, layout and painting that follow it.
  let scripted = 0;
  const noteInput = (e) => {
    if (input) return;
    input = Math.min(e.timeStamp, performance.now());
    setTimeout(() => { scripted = performance.now(); }, 0);
  };
  window.addEventListener('keydown', noteInput, true);
  window.addEventListener('pointerdown', noteInput, true);
  const screenOf = (x, y) => {
    const r = q('[data-canvix-svg]').getBoundingClientRect();
    return [Math.round(window.screenX + r.left + x), Math.round(window.screenY + r.top + y)];
  };
  const step = async (name, ask, done) => {
    input = 0;
    scripted = 0;
    const t0 = performance.now();
    say('do ' + ask);
    await until(() => input && done());
    await nextFrame();
    say('step ' + JSON.stringify({ name, stall: Math.round(gapSince(input || t0)), latency: Math.round(performance.now() - input), script: scripted ? Math.round(scripted - input) : undefined }));
  };
  const pageStep = async (name, act, done) => {
    const t0 = performance.now();
    act();
    await until(done);
    await nextFrame();
    say('step ' + JSON.stringify({ name, stall: Math.round(gapSince(t0)), latency: Math.round(performance.now() - t0) }));
  };
  let started = false;
  const run = async () => {
    const ipc = window.__VORNE_IPC__;
    const rows = await ipc.invoke('plugin:sql|select', { db: 'sqlite:vorne.db', query: "SELECT value FROM app_state WHERE key = 'canvix.projects'", values: [] });
    if (!JSON.stringify(rows ?? '').includes(ID)) {
      const now = Date.now();
      const doc = ${'${JSON.stringify(DOC)}'};
      await ipc.invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', query: 'INSERT INTO app_state (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value', values: ['canvix.project.' + ID, JSON.stringify(doc)] });
      await ipc.invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', query: 'INSERT INTO app_state (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value', values: ['canvix.projects', JSON.stringify({ registry: [{ id: ID, name: 'Bench', createdAt: now, updatedAt: now }] })] });
      say('seeded');
      location.reload();
      return;
    }
    q('nav[aria-label="Dock"] button[title="Canvix"]').click();
    await until(() => q('section[data-window="canvix"] [data-canvix-card]'));
    const max = q('section[data-window="canvix"] button[title="Maximize"]');
    if (max) max.click();
    await pageStep('open', () => q('[aria-label="Open Bench"]').click(), () => text('[data-canvix-status-count]') === N + ' layers');
    const [fx, fy] = screenOf(40, 40);
    say('do click ' + fx + ' ' + fy);
    await until(() => input);
    await step('select all', 'key ctrl+a', () => text('[data-canvix-status] span:nth-child(2)') === ROOTS + ' selected');
    await step('duplicate', 'key ctrl+d', () => text('[data-canvix-status-count]') === 2 * N + ' layers');
    await step('undo', 'key ctrl+z', () => text('[data-canvix-status-count]') === N + ' layers');
    await step('redo', 'key ctrl+shift+z', () => text('[data-canvix-status-count]') === 2 * N + ' layers');
    await step('undo again', 'key ctrl+z', () => text('[data-canvix-status-count]') === N + ' layers');
    await step('clear selection', 'key Escape', () => text('[data-canvix-status] span:nth-child(2)') === '0 selected');
    const [ax, ay] = screenOf(90, 90);
    const [bx, by] = screenOf(735, 735);
    await step('marquee 256', 'drag ' + [ax, ay, bx, by].join(' '), () => text('[data-canvix-status] span:nth-child(2)') === '256 selected' && !q('[data-canvix-marquee]'));
    const [cx, cy] = screenOf(115, 115);
    const [dx, dy] = screenOf(315, 265);
    const moved = () => Math.abs(Number(q('[data-shape-id="cell-0"] [data-canvix-body] > *')?.getAttribute('x') ?? q('[data-shape-id="cell-0"] ellipse')?.getAttribute('cx')) - 300) <= 16;
    await step('drag 256', 'drag ' + [cx, cy, dx, dy].join(' '), moved);
    await pageStep('autosave', () => {}, () => text('[data-canvix-save-state]') === '');
    await pageStep('close', () => q('[data-canvix-home-tab]').click(), () => q('[data-canvix-card]'));
    await pageStep('reopen', () => q('[aria-label="Open Bench"]').click(), () => text('[data-canvix-status-count]') === N + ' layers');
    say('done');
  };
  const check = () => {
    if (started) return;
    const skip = [...document.querySelectorAll('[data-first-run] button')].find((b) => b.textContent === 'Skip sign-in');
    if (skip) skip.click();
    if (!document.querySelector('[data-desktop]')) return;
    started = true;
    run().catch((e) => say('failed ' + e));
  };
  new MutationObserver(check).observe(document, { childList: true, subtree: true });
  check();
})();`;

const display = process.env.BENCH_DISPLAY || (await startXvfb(children)).display;
const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display } });

async function drag(x1, y1, x2, y2) {
  xdo('mousemove', String(x1), String(y1));
  xdo('mousedown', '1');
  for (let i = 1; i <= 24; i++) xdo('mousemove', String(Math.round(x1 + ((x2 - x1) * i) / 24)), String(Math.round(y1 + ((y2 - y1) * i) / 24)));
  xdo('mouseup', '1');
}

async function run(n) {
  const { roots, doc } = page(n);
  const projectId = '01JBENCH0CANV1X0000000000' + (n % 10);
  const file = join(scratch, `canvix-${n}.js`);
  writeFileSync(file, script(n, roots, projectId).replace('${JSON.stringify(DOC)}', () => JSON.stringify(doc)));
  const env = profileEnv(join(scratch, `home-${n}`));
  const child = spawn(exe, [], { env: { ...env, DISPLAY: display, VORNE_SHELL_TEST_SCRIPT: file }, stdio: ['ignore', 'ignore', 'pipe'] });
  children.add(child);
  let peak = 0;
  const sampling = setInterval(() => { peak = Math.max(peak, treeRss(child.pid)); }, 250);
  const steps = [];
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${n} layers: not done within 20 minutes`)), 20 * 60_000);
    createInterface({ input: child.stderr }).on('line', (line) => {
      if (process.env.BENCH_DEBUG) console.error(line);
      if (!line.startsWith('[test] ')) return;
      const m = line.slice(7);
      if (m.startsWith('failed')) reject(new Error(m));
      else if (m.startsWith('step ')) steps.push(JSON.parse(m.slice(5)));
      else if (m.startsWith('do click ')) {
        const [x, y] = m.slice(9).split(' ');
        xdo('mousemove', x, y, 'click', '1');
      } else if (m.startsWith('do key ')) xdo('key', m.slice(7));
      else if (m.startsWith('do drag ')) void drag(...m.slice(8).split(' ').map(Number));
      else if (m === 'done') {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  clearInterval(sampling);
  await stopWindow(child, children);
  return { steps, peak };
}

console.log('canvix: actions on a page of N layers in the desktop window (longest frame gap from the input to its result)');
for (const n of sizes) {
  const r = await run(n);
  console.log(`  ${n} layers, peak memory ${r.peak.toFixed(0)} MiB`);
  for (const s of r.steps) console.log(`    ${s.name.padEnd(16)} longest stall ${String(s.stall).padStart(6)} ms, done after ${String(s.latency).padStart(6)} ms${s.script === undefined ? '' : `, first task ${String(s.script).padStart(6)} ms`}`);
  const worst = Math.max(...r.steps.map((s) => s.stall));
  console.log(`  ${n} layers: longest stall ${worst} ms (goal under 1000 ms)`);
}
process.exit(0);
