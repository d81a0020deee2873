// Many files dropped on a Canvix page in the desktop window, in a private X server: N varied SVG
// files (icons in currentColor, gradients, text, long paths, sizes from 12 px to 2,400 px, some
// sized only by their viewBox) are dragged onto the window over XDND by the test drag source, as a
// file manager drops them. The page reports the time from the drop to the last layer placed, its
// longest frame gap meanwhile (keys and the clock wait that long at most), then one undo and
// whether it took the whole drop away; the peak resident memory of the window's tree is sampled.
// Usage: node canvix-drop.mjs VORNE_EXE XDND_DRAG [FILES...]   (default 300)
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { profileEnv, startXvfb, stopWindow, treeRss } from '../lib/desktop.mjs';

const [exe, drag, ...counts] = process.argv.slice(2);
const sizes = (counts.length ? counts : ['300']).map(Number);
const scratch = mkdtempSync(join(tmpdir(), 'vorne-bench-canvix-drop-'));
const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

// A small deterministic generator, so every run drops the same files.
function rng(seed) {
  let s = seed >>> 0;
  return () => ((s = (s * 1664525 + 1013904223) >>> 0) / 2 ** 32);
}

const WORDS = ['Harbour', 'Signal', 'North', 'Ledger', 'Orbit', 'Quartz', 'Meadow', 'Pulse', 'Cinder', 'Atlas', 'Vesper', 'Drift'];

// One SVG of the i-th kind: what icon sets, illustrations, charts and logos are like.
function svgFile(i, r) {
  const hue = Math.floor(r() * 360);
  const pt = (n) => (r() * n).toFixed(1);
  const kind = i % 6;
  if (kind === 0) {
    // An icon in currentColor, 24 units, strokes and fills.
    const d = Array.from({ length: 3 + Math.floor(r() * 5) }, () => `M${pt(24)} ${pt(24)}L${pt(24)} ${pt(24)}Q${pt(24)} ${pt(24)} ${pt(24)} ${pt(24)}`).join('');
    return `<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"><path d="${d}"/><circle cx="${pt(24)}" cy="${pt(24)}" r="${(1 + r() * 4).toFixed(1)}" fill="currentColor"/></svg>`;
  }
  if (kind === 1) {
    // A gradient illustration sized only by its viewBox.
    const w = 200 + Math.floor(r() * 1800);
    const h = 120 + Math.floor(r() * 1000);
    const blobs = Array.from({ length: 6 + Math.floor(r() * 20) }, () => `<ellipse cx="${pt(w)}" cy="${pt(h)}" rx="${pt(w / 4)}" ry="${pt(h / 4)}" fill="hsl(${(hue + Math.floor(r() * 90)) % 360} 70% 55% / 0.6)"/>`).join('');
    return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${w} ${h}"><defs><linearGradient id="g${i}" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="hsl(${hue} 80% 20%)"/><stop offset="1" stop-color="hsl(${(hue + 120) % 360} 80% 45%)"/></linearGradient></defs><rect width="${w}" height="${h}" fill="url(#g${i})"/>${blobs}</svg>`;
  }
  if (kind === 2) {
    // A logo with text, sized in points.
    const word = WORDS[i % WORDS.length] + ' ' + (i + 1);
    return `<?xml version="1.0" encoding="UTF-8"?>\n<!-- logo ${i} -->\n<svg xmlns="http://www.w3.org/2000/svg" width="${90 + Math.floor(r() * 200)}pt" height="${40 + Math.floor(r() * 60)}pt" viewBox="0 0 320 100"><rect x="4" y="4" width="92" height="92" rx="${Math.floor(r() * 40)}" fill="hsl(${hue} 65% 50%)"/><text x="110" y="64" font-family="sans-serif" font-size="34" font-weight="700" fill="#1d2433">${word}</text></svg>`;
  }
  if (kind === 3) {
    // A chart: many bars and a long polyline.
    const n = 20 + Math.floor(r() * 120);
    const bars = Array.from({ length: n }, (_, k) => `<rect x="${k * 8}" y="${(200 - r() * 180).toFixed(1)}" width="6" height="${(r() * 180).toFixed(1)}" fill="hsl(${(hue + k * 3) % 360} 60% 50%)"/>`).join('');
    const line = Array.from({ length: n }, (_, k) => `${k * 8 + 3},${(200 - r() * 190).toFixed(1)}`).join(' ');
    return `<svg xmlns="http://www.w3.org/2000/svg" width="${n * 8}" height="200">${bars}<polyline points="${line}" fill="none" stroke="#111" stroke-width="1.5"/></svg>`;
  }
  if (kind === 4) {
    // A detailed drawing: one long path of thousands of segments (a traced map or scan).
    const segs = 500 + Math.floor(r() * 4000);
    let d = `M${pt(2400)} ${pt(1600)}`;
    for (let k = 0; k < segs; k++) d += `C${pt(2400)} ${pt(1600)} ${pt(2400)} ${pt(1600)} ${pt(2400)} ${pt(1600)}`;
    return `<svg xmlns="http://www.w3.org/2000/svg" width="2400" height="1600" viewBox="0 0 2400 1600"><path d="${d}" fill="none" stroke="hsl(${hue} 50% 40%)" stroke-width="0.8"/></svg>`;
  }
  // A badge: a small set of grouped shapes with a transform, sized in px with a viewBox.
  const s = 12 + Math.floor(r() * 116);
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${s}px" height="${s}px" viewBox="0 0 64 64"><g transform="rotate(${Math.floor(r() * 45)} 32 32)"><polygon points="32,2 62,22 50,62 14,62 2,22" fill="hsl(${hue} 75% 55%)"/><circle cx="32" cy="34" r="12" fill="#fff"/></g></svg>`;
}

function makeFiles(n) {
  const dir = join(scratch, `drop-${n}`);
  mkdirSync(dir, { recursive: true });
  const r = rng(n * 7919);
  let bytes = 0;
  const paths = [];
  for (let i = 0; i < n; i++) {
    const text = svgFile(i, r);
    const p = join(dir, `${String(i + 1).padStart(3, '0')}-${WORDS[i % WORDS.length].toLowerCase()}.svg`);
    writeFileSync(p, text);
    bytes += text.length;
    paths.push(p);
  }
  return { paths, bytes };
}

const uri = (p) => 'file://' + p.split('/').map(encodeURIComponent).join('/');

// The page's side: a new design in a maximised Canvix window; then the drop, placed, and one undo.
const script = (n) => `(() => {
  if (window.top !== window) return;
  const say = (m) => window.webkit.messageHandlers.vorneTest.postMessage(m);
  const N = ${n};
  const q = (s) => document.querySelector(s);
  const count = () => Number((q('[data-canvix-status-count]')?.textContent ?? '').split(' ')[0]);
  const frames = [];
  let last = performance.now();
  const frame = (t) => { frames.push([last, t]); last = t; requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  const gapSince = (t0, t1 = Infinity) => frames.filter(([a, b]) => b >= t0 && a <= t1).reduce((m, [a, b]) => Math.max(m, b - a), 0);
  const until = (cond) => new Promise((resolve) => {
    const tick = () => (cond() ? resolve() : requestAnimationFrame(tick));
    tick();
  });
  const settle = () => new Promise((r) => setTimeout(r, 1500));
  let dropped = 0;
  window.__VORNE_IPC__.on('vorne://file-drop', () => { if (!dropped) dropped = performance.now(); });
  let started = false;
  const run = async () => {
    q('nav[aria-label="Dock"] button[title="Canvix"]').click();
    await until(() => q('section[data-window="canvix"] [data-canvix-new-project]'));
    const max = q('section[data-window="canvix"] button[title="Maximize"]');
    if (max) max.click();
    q('section[data-window="canvix"] [data-canvix-new-project]').click();
    await until(() => q('[data-canvix-canvas]') && count() === 0);
    await settle();
    say('ready');
    await until(() => dropped);
    let progress = 0;
    const seen = {};
    await until(() => {
      const p = q('[data-canvix-import-progress]');
      if (p) { progress = 1; seen[p.textContent] ??= Math.round(performance.now() - dropped); }
      return count() >= N;
    });
    const placed = performance.now();
    await settle();
    say('step ' + JSON.stringify({ name: 'drop ' + N + ' files', placed: Math.round(placed - dropped), stall: Math.round(gapSince(dropped)), reading: Math.round(gapSince(dropped, placed - 1)), drawing: Math.round(gapSince(placed)), progress }));
    if (${!!process.env.BENCH_GAPS}) say('gaps ' + JSON.stringify({ seen, gaps: frames.filter(([a, b]) => b >= dropped && b - a > 150).map(([a, b]) => [Math.round(a - dropped), Math.round(b - a)]) }));
    const t0 = performance.now();
    say('do key ctrl+z');
    await Promise.race([until(() => count() < N), new Promise((r) => setTimeout(r, 10000))]);
    await settle();
    say('step ' + JSON.stringify({ name: 'undo once', left: count(), stall: Math.round(gapSince(t0)) }));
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
const xenv = { ...process.env, DISPLAY: display };

async function run(n) {
  const { paths, bytes } = makeFiles(n);
  const file = join(scratch, `drop-${n}.js`);
  writeFileSync(file, script(n));
  const env = profileEnv(join(scratch, `home-${n}`));
  const child = spawn(exe, [], { env: { ...env, DISPLAY: display, VORNE_SHELL_TEST_SCRIPT: file }, stdio: ['ignore', 'ignore', 'pipe'] });
  children.add(child);
  let peak = 0;
  let rest = 0;
  const sampling = setInterval(() => { peak = Math.max(peak, treeRss(child.pid)); }, 250);
  const steps = [];
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${n} files: not done within 20 minutes`)), 20 * 60_000);
    createInterface({ input: child.stderr }).on('line', (line) => {
      if (process.env.BENCH_DEBUG) console.error(line);
      if (!line.startsWith('[test] ')) return;
      const m = line.slice(7);
      if (m.startsWith('failed')) reject(new Error(m));
      else if (m === 'ready') {
        rest = treeRss(child.pid);
        peak = rest;
        const d = spawn(drag, ['Vorne Davaduru', ...paths.map(uri)], { env: xenv, stdio: ['ignore', 'ignore', 'pipe'] });
        let err = '';
        d.stderr.on('data', (c) => (err += c));
        d.on('exit', (code) => code !== 0 && reject(new Error(`the drag failed: ${err.slice(-400)}`)));
      } else if (m.startsWith('step ')) steps.push(JSON.parse(m.slice(5)));
      else if (m.startsWith('gaps ')) console.log('  ' + m);
      else if (m.startsWith('do key ')) execFileSync('xdotool', ['key', m.slice(7)], { env: xenv });
      else if (m === 'done') {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  clearInterval(sampling);
  await stopWindow(child, children);
  return { steps, peak, rest, bytes };
}

console.log('canvix drop: N SVG files dropped on a new design in the desktop window (time to placed, longest frame gap, one undo)');
for (const n of sizes) {
  const r = await run(n);
  const [drop, undo] = r.steps;
  console.log(`  ${n} files (${(r.bytes / 1048576).toFixed(1)} MiB): placed after ${drop.placed} ms, longest stall ${drop.stall} ms (${drop.reading} ms until placed, ${drop.drawing} ms drawing them)${drop.progress ? ', progress shown' : ''}`);
  console.log(`  one undo: ${undo.left} layers left (${undo.left === 0 ? 'the whole drop' : `${n - undo.left} of ${n} taken away`}), longest stall ${undo.stall} ms`);
  console.log(`  memory: ${r.rest.toFixed(0)} MiB at rest, peak ${r.peak.toFixed(0)} MiB (${(r.peak / r.rest).toFixed(2)}x)`);
}
process.exit(0);
