// Folderra with real-size Markdown in the desktop window, in a private X server: the README files
// of the packages under web/node_modules (140 by default) and one file of about 2 MB made of them
// are imported through the Share menu's "Import notes…" (the file dialog answered with the real
// keys); the 2 MB note is opened from the notes list and builds its body; then a line is typed at its end
// with the real keys (xdotool) until the note is saved. For each step: how long it took and the
// page's longest frame gap (the longest stretch without an animation frame) meanwhile.
// Usage: node notes.mjs VORNE_EXE [FILES]
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { profileEnv, startXvfb, stopWindow, treeRss } from '../lib/desktop.mjs';

const [exe, count = '140'] = process.argv.slice(2);
const FILES = Number(count);
const BIG_BYTES = Number(process.env.BENCH_NOTES_BIG_BYTES || 2_000_000);
const TYPED = 'typed at the end of a long note';
const repo = join(dirname(fileURLToPath(import.meta.url)), '../..');
const scratch = mkdtempSync(join(tmpdir(), 'vorne-bench-notes-'));
const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

// Every README of a package (scoped ones included) over 1 KiB, in path order.
function readmes() {
  const root = join(repo, 'web/node_modules');
  const out = [];
  const look = (dir) => {
    for (const name of ['README.md', 'readme.md', 'Readme.md']) {
      const p = join(dir, name);
      try {
        if (statSync(p).size > 1024) return void out.push(p);
      } catch { /* none */ }
    }
  };
  for (const d of readdirSync(root).sort()) {
    if (d.startsWith('.')) continue;
    if (d.startsWith('@')) for (const s of readdirSync(join(root, d)).sort()) look(join(root, d, s));
    else look(join(root, d));
  }
  return out;
}

// BENCH_NOTES_BLOCKS names a JSON file of the long note's blocks: it is stored as is, with no import.
const stored = process.env.BENCH_NOTES_BLOCKS ? readFileSync(process.env.BENCH_NOTES_BLOCKS, 'utf8') : null;
const all = readmes();
if (all.length < FILES) throw new Error(`only ${all.length} README files under web/node_modules`);
const files = all.slice(0, FILES);
// The long file: every README in turn until it reaches BIG_BYTES.
const parts = [];
let size = 0;
for (let i = 0; size < BIG_BYTES; i++) {
  const text = readFileSync(all[i % all.length], 'utf8');
  parts.push(text);
  size += Buffer.byteLength(text) + 2;
}
const big = join(scratch, 'long-readme-collection.md');
writeFileSync(big, parts.join('\n\n'));
const bigLines = parts.join('\n\n').split('\n').length;

const script = () => `(() => {
  if (window.top !== window) return;
  const STORED = ${stored === null ? 'null' : JSON.stringify(stored)};
  const say = (m) => window.webkit.messageHandlers.vorneTest.postMessage(m);
  const ipc = () => window.__VORNE_IPC__;
  const sql = (query, values = []) => ipc().invoke('plugin:sql|select', { db: 'sqlite:vorne.db', query, values });
  const q = (s) => document.querySelector(s);
  // Each frame with the import's progress line as it stood then, so that a long gap can be placed.
  const frames = [];
  let last = performance.now();
  let lastLine = '';
  const frame = (t) => {
    const line = document.querySelector('[data-import-progress]')?.textContent ?? '';
    frames.push([last, t, lastLine, line]);
    last = t;
    lastLine = line;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const longest = (t0) => frames.filter(([, b]) => b >= t0).reduce((m, f) => (f[1] - f[0] > m[1] - m[0] ? f : m), [0, 0, '', '']);
  const gapSince = (t0) => { const [a, b] = longest(t0); return b - a; };
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (cond, what, ms = 1_800_000) => {
    const t0 = performance.now();
    for (;;) {
      const v = cond();
      if (v) return v;
      if (performance.now() - t0 > ms) throw new Error('no ' + what);
      await pause(50);
    }
  };
  (async () => {
    await until(() => {
      const skip = [...document.querySelectorAll('[data-first-run] button')].find((b) => b.textContent === 'Skip sign-in');
      if (skip) skip.click();
      return q('[data-desktop]');
    }, 'desktop');
    (await until(() => q('nav[aria-label="Dock"] button[title="Folderra"]'), 'dock')).click();
    await until(() => q('section[data-window="archives"] [data-archives-toolbar]'), 'Folderra');
    await pause(2000);
    if (!STORED) q('[data-archives-toolbar] button[title="Share · import / export"]').click();
    const item = STORED || (await until(() => [...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent.includes('Import notes')), 'menu'));
    say('started');
    let t0 = performance.now();
    let importMs = 0;
    let importGap = 0;
    let readMs = 0;
    let gapAt = '';
    let toastText = '';
    if (STORED) {
      // Only the long note, stored as blocks the import made of it earlier.
      await ipc().invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', values: ['bench-long-note', STORED],
        query: "INSERT INTO notes (id, title, blocks_json, plaintext, kind, created_at, updated_at) VALUES ($1, 'long-readme-collection', $2, '', 'note', 1, 1)" });
      (await until(() => q('[data-view-entry="notes"]'), 'Notes')).click();
      q('[data-archives-toolbar] button[title="More options"]').click();
      (await until(() => [...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent === 'Refresh'), 'Refresh')).click();
    } else {
      item.click();
      // The file dialog is answered with the real keys: every file of the folder.
      say('do import');
      await until(() => q('[data-import-progress]'), 'import progress', 300_000);
      t0 = performance.now();
      // Reading and parsing fill the first third of the line, making and saving the notes the rest.
      const percent = () => Number(/(\\d+)%/.exec(q('[data-import-progress]')?.textContent ?? '')?.[1] ?? 100);
      await until(() => percent() >= 33, 'the files read');
      readMs = performance.now() - t0;
      await until(() => !q('[data-import-progress]'), 'import end');
      importMs = performance.now() - t0;
      const [a, b, before, after] = longest(t0);
      importGap = b - a;
      gapAt = before === after ? before : before + ' → ' + after;
      const summary = () => [...document.querySelectorAll('[data-toast]')].map((e) => e.textContent ?? '').find((t) => /Imported \\d+ note/.test(t));
      toastText = (await until(summary, 'the import summary', 20_000).catch(() => null)) ?? 'no summary shown; toasts: ' + [...document.querySelectorAll('[data-toast]')].map((e) => e.textContent).join(' / ');
    }
    say('imported ' + Math.round(importMs) + ' ms, gap ' + Math.round(importGap) + ' ms at ' + gapAt);
    const [{ n }] = await sql("SELECT COUNT(*) AS n FROM notes WHERE kind = 'note'");
    if (!STORED && Number(n) !== ${FILES + 1}) throw new Error('the dialog gave ' + n + ' of ${FILES + 1} files');
    // The long note is opened from the notes list: its first blocks at once, the rest built in slices.
    const [{ id }] = await sql("SELECT id FROM notes WHERE kind = 'note' ORDER BY length(blocks_json) DESC LIMIT 1");
    const back = await until(() => q('[data-notes-view]') || [...document.querySelectorAll('[data-open-note] button')].find((b) => (b.title || '').startsWith('Back to')), 'the notes list');
    if (!back.matches('[data-notes-view]')) back.click();
    const card = await until(() => q('[data-note-card="' + id + '"]'), 'the long note in the list');
    t0 = performance.now();
    card.click();
    let editor = await until(() => q('[data-open-note="' + id + '"] [data-note-body] .bn-editor'), 'the long note');
    const openMs = performance.now() - t0;
    await until(() => !q('[data-note-body-loading]'), 'the long note built');
    const buildMs = performance.now() - t0;
    const buildGap = gapSince(t0);
    const blocks = editor.querySelectorAll(':scope > .bn-block-group > .bn-block-outer').length;
    const partLine = q('[data-open-note] [data-note-part]')?.textContent ?? 'one part';
    // A long note is edited a part at a time: its end is in the last part.
    t0 = performance.now();
    let parts = 1;
    let partMs = 0;
    for (let next; (next = q('[data-open-note] [data-note-part-next]')); parts++) {
      const t = performance.now();
      next.click();
      await until(() => q('[data-open-note] [data-note-part]')?.textContent.includes('part ' + (parts + 1) + ' of'), 'part ' + (parts + 1));
      await until(() => !q('[data-note-body-loading]'), 'part ' + (parts + 1) + ' built');
      partMs = Math.max(partMs, performance.now() - t);
    }
    const partsMs = performance.now() - t0;
    const partsGap = gapSince(t0);
    editor = q('[data-open-note="' + id + '"] [data-note-body] .bn-editor');
    // A line typed at the end with the real keys, until it is saved.
    const tail = q('[data-open-note] [data-note-tail]');
    // Blocks take their real height as they come into view: scrolled until the end stays in view.
    await until(() => {
      tail.scrollIntoView({ block: 'end' });
      const b = tail.getBoundingClientRect();
      return b.top > 0 && b.bottom <= innerHeight;
    }, 'the end of the note in view', 60_000);
    await pause(500);
    const r = tail.getBoundingClientRect();
    say('do click ' + Math.round(r.left + 40) + ' ' + Math.round(r.top + 8));
    await until(() => editor.contains(document.getSelection()?.anchorNode ?? null), 'the caret in the note', 60_000);
    t0 = performance.now();
    say('do type ${TYPED}');
    const caretBlock = () => {
      const n = document.getSelection()?.anchorNode;
      return (n instanceof Element ? n : n?.parentElement)?.closest('.bn-block-outer');
    };
    await until(() => caretBlock()?.textContent.includes('${TYPED}'), 'the typed line', 600_000);
    const typedMs = performance.now() - t0;
    const typeGap = gapSince(t0);
    const t1 = performance.now();
    let saved = false;
    while (!saved && performance.now() - t1 < 600_000) {
      const [row] = await sql("SELECT COUNT(*) AS n FROM notes WHERE kind = 'note' AND instr(blocks_json, $1) > 0", ['${TYPED}']);
      saved = Number(row.n) === 1;
      if (!saved) await pause(250);
    }
    const savedMs = performance.now() - t1;
    const saveGap = gapSince(t1);
    // The long note exported as Markdown through the Share menu (the save dialog answered with the real keys).
    q('[data-archives-toolbar] button[title="Share · import / export"]').click();
    const exportItem = await until(() => [...document.querySelectorAll('[role="menuitem"]')].find((b) => /^Export ".*" as Markdown/.test(b.textContent ?? '')), 'the export item');
    const t2 = performance.now();
    exportItem.click();
    say('do export');
    await until(() => [...document.querySelectorAll('[data-toast]')].some((e) => /Exported as Markdown|Export failed/.test(e.textContent ?? '')), 'the export toast', 600_000);
    const exportMs = performance.now() - t2;
    const exportGap = gapSince(t2);
    say('result ' + JSON.stringify({ importMs, readMs, importGap, gapAt, toastText, notes: n, openMs, buildMs, buildGap, blocks, typedMs, typeGap, savedMs, saveGap, stored: !!saved, partLine, parts, partMs, partsMs, partsGap, exportMs, exportGap }));
  })().catch((e) => say('failed ' + (e?.message ?? e)));
})();`;

const display = process.env.BENCH_DISPLAY || (await startXvfb(children)).display;
const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display } });

// The files to import, side by side in one folder (named after their package).
const folder = join(scratch, 'import');
mkdirSync(folder);
copyFileSync(big, join(folder, 'long-readme-collection.md'));
for (const f of files) copyFileSync(f, join(folder, `${f.split('/node_modules/')[1].replace(/\/README\.md$/i, '').replace(/[@/]/g, (c) => (c === '/' ? '__' : ''))}.md`));
const exported = join(scratch, 'exported.md');
const file = join(scratch, 'notes.js');
writeFileSync(file, script());
const env = profileEnv(join(scratch, 'home'));
const child = spawn(exe, [], { env: { ...env, DISPLAY: display, VORNE_SHELL_TEST_SCRIPT: file }, stdio: ['ignore', 'ignore', 'pipe'] });
children.add(child);
let peak = 0;
let sampling = null;
const r = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error('no result within 40 minutes')), 40 * 60_000);
  createInterface({ input: child.stderr }).on('line', (line) => {
    if (process.env.BENCH_DEBUG) console.error(line);
    if (!line.startsWith('[test] ')) return;
    const m = line.slice(7);
    if (m === 'started') sampling ??= setInterval(() => { peak = Math.max(peak, treeRss(child.pid)); }, 250);
    else if (m.startsWith('failed')) reject(new Error(m));
    else if (m.startsWith('do click ')) xdo('mousemove', ...m.slice(9).split(' '), 'click', '1');
    else if (m.startsWith('do type ')) xdo('type', '--delay', '60', m.slice(8));
    else if (m === 'do import') {
      // No window manager gives the dialog the keyboard: it is focused by hand before each key.
      // The folder's location is typed, then its first file clicked and the rest taken with Shift+End.
      const dialog = String(xdo('search', '--sync', '--name', '^Import notes$')).trim().split('\n')[0];
      xdo('sleep', '2', 'windowfocus', '--sync', dialog, 'key', 'ctrl+l', 'sleep', '1', 'type', '--delay', '20', `${folder}/`);
      xdo('sleep', '1', 'key', 'Return', 'sleep', '4', 'windowfocus', '--sync', dialog, 'mousemove', '--window', dialog, '300', '83', 'click', '1',
        'sleep', '1', 'windowfocus', '--sync', dialog, 'key', 'shift+End', 'sleep', '1', 'key', 'Return');
    }
    else if (m === 'do export') {
      const dialog = String(xdo('search', '--sync', '--name', '^Export note as Markdown$')).trim().split('\n')[0];
      xdo('sleep', '2', 'windowfocus', '--sync', dialog, 'key', 'ctrl+a', 'type', '--delay', '20', exported);
      xdo('sleep', '1', 'windowfocus', '--sync', dialog, 'key', 'Return');
    }
    else if (m.startsWith('result ')) {
      clearTimeout(timer);
      resolve(JSON.parse(m.slice(7)));
    }
  });
});
clearInterval(sampling);
await stopWindow(child, children);
const s = (ms) => `${(ms / 1000).toFixed(1)} s`;
const ms = (v) => `${Math.round(v)} ms`;
console.log(`notes: import of ${FILES} package READMEs and one file of ${(size / 1e6).toFixed(1)} MB (${bigLines} lines): ${r.notes} notes in ${s(r.importMs)} (read in ${s(r.readMs)}), longest frame gap ${ms(r.importGap)} (at "${r.gapAt}")`);
if (r.toastText) console.log(`notes: the import said: ${r.toastText.replace(/\s+/g, ' ').slice(0, 300)}`);
console.log(`notes: the long note (${r.blocks} blocks shown: ${r.partLine}) opened in ${ms(r.openMs)}, built in ${s(r.buildMs)}, longest frame gap ${ms(r.buildGap)}`);
console.log(`notes: moved through its ${r.parts} parts to the last in ${s(r.partsMs)} (the slowest part ${s(r.partMs)}), longest frame gap ${ms(r.partsGap)}`);
console.log(`notes: ${TYPED.length} keys typed at its end: shown after ${s(r.typedMs)} (keys 60 ms apart), longest frame gap ${ms(r.typeGap)}; saved ${s(r.savedMs)} later (gap ${ms(r.saveGap)}), stored: ${r.stored}; peak memory ${peak.toFixed(0)} MiB`);
let exportedBytes = 0;
try {
  exportedBytes = statSync(exported).size;
} catch {}
console.log(`notes: exported as Markdown (${(exportedBytes / 1e6).toFixed(1)} MB) ${s(r.exportMs)} after the menu item, the save dialog included; longest frame gap ${ms(r.exportGap)}`);
process.exit(r.stored && exportedBytes > 0 ? 0 : 1);
