// Folderra importing a folder of thousands of small Markdown files (the *.md files under
// web/node_modules cut at their headings into pages, 5,000 by default) through "Import notes…" in the desktop window, in a private X
// server, while a key is typed into today's journal entry every 400 ms with the real keys. Measured:
// files a second, the page's longest frame gap, and each key's time from being sent to being painted.
// BENCH_IMPORT_LIMIT_S (default 900) cuts a slow import short; its rate is then read off the progress line.
// Usage: node import.mjs VORNE_EXE [FILES]
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir, loadavg } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { profileEnv, startXvfb, stopWindow, treeRss } from '../lib/desktop.mjs';

const [exe, count = '5000'] = process.argv.slice(2);
const FILES = Number(count);
const LIMIT_S = Number(process.env.BENCH_IMPORT_LIMIT_S || 900);
const KEY_MS = 400;
const repo = join(dirname(fileURLToPath(import.meta.url)), '../..');
const scratch = mkdtempSync(join(tmpdir(), 'vorne-bench-import-'));
const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

// The Markdown files under web/node_modules (then those of the machine's global Node packages and
// documentation, where the project's are too few), in path order, each cut at its headings into
// pages of a knowledge base: real text, small files.
function markdownFiles() {
  const out = [];
  const walk = (dir) => {
    let entries;
    try {
      entries = readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1));
    } catch {
      return;
    }
    for (const e of entries) {
      const p = join(dir, e.name);
      if (e.isDirectory() && !e.isSymbolicLink()) walk(p);
      else if (e.isFile() && /\.md$/i.test(e.name) && statSync(p).size <= 500_000) out.push(p);
    }
  };
  for (const root of [join(repo, 'web/node_modules'), '/usr/lib/node_modules', '/usr/share/doc']) walk(root);
  return out;
}

/** A file's pages: cut before each heading of level one or two outside a fence; pages under 200 bytes join the next. */
function pagesOf(text) {
  const pages = [];
  let page = [];
  let fence = null;
  for (const line of text.split('\n')) {
    const f = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (f && (!fence || f[1][0] === fence[0])) fence = fence ? null : f[1];
    if (!fence && /^#{1,2} \S/.test(line) && page.join('\n').trim().length >= 200) {
      pages.push(page.join('\n'));
      page = [];
    }
    page.push(line);
  }
  if (page.join('\n').trim()) pages.push(page.join('\n'));
  return pages;
}

const folder = join(scratch, 'import');
mkdirSync(folder);
let bytes = 0;
let written = 0;
let sources = 0;
for (const f of markdownFiles()) {
  if (written >= FILES) break;
  sources++;
  const base = (f.includes('/node_modules/') ? f.split('/node_modules/').slice(1).join('__') : f.slice(1)).replace(/\.md$/i, '').replace(/[/@]/g, (c) => (c === '/' ? '__' : ''));
  for (const [i, text] of pagesOf(readFileSync(f, 'utf8')).entries()) {
    if (written >= FILES) break;
    if (Buffer.byteLength(text) > 32_768) continue;
    writeFileSync(join(folder, `${base}-${i + 1}.md`), text);
    bytes += Buffer.byteLength(text);
    written++;
  }
}
if (written < FILES) throw new Error(`only ${written} Markdown pages from the machine's Markdown files`);

const script = () => `(() => {
  if (window.top !== window) return;
  const say = (m) => window.webkit.messageHandlers.vorneTest.postMessage(m);
  const ipc = () => window.__VORNE_IPC__;
  const sql = (query, values = []) => ipc().invoke('plugin:sql|select', { db: 'sqlite:vorne.db', query, values });
  const q = (s) => document.querySelector(s);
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
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (cond, what, ms = 600_000) => {
    const t0 = performance.now();
    for (;;) {
      const v = cond();
      if (v) return v;
      if (performance.now() - t0 > ms) throw new Error('no ' + what);
      await pause(50);
    }
  };
  // Each change of the entry's text, painted: the wall clock of the second frame after it.
  const painted = [];
  document.addEventListener('input', (e) => {
    if (!e.target?.closest?.('[data-note-body]') || typeof e.data !== 'string' || e.data.length !== 1) return;
    requestAnimationFrame(() => requestAnimationFrame(() => painted.push([e.data, Date.now()])));
  }, true);
  (async () => {
    await until(() => {
      const skip = [...document.querySelectorAll('[data-first-run] button')].find((b) => b.textContent === 'Skip sign-in');
      if (skip) skip.click();
      return q('[data-desktop]');
    }, 'desktop');
    (await until(() => q('nav[aria-label="Dock"] button[title="Folderra"]'), 'dock')).click();
    await until(() => q('section[data-window="archives"] [data-archives-toolbar]'), 'Folderra');
    await pause(2000);
    // Today's journal entry, open beside the import.
    (await until(() => q('[data-view-entry="journal"]'), 'Journal')).click();
    (await until(() => [...document.querySelectorAll('section[data-window="archives"] button')].find((b) => /^New entry/.test(b.title || b.textContent || '')), 'New entry')).click();
    const body = await until(() => q('section[data-window="archives"] [data-note-body] .bn-editor'), 'the entry');
    await pause(1000);
    q('[data-archives-toolbar] button[title="Share · import / export"]').click();
    (await until(() => [...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent.includes('Import notes')), 'menu')).click();
    say('do import');
    await until(() => q('[data-import-progress]'), 'import progress', 600_000);
    const t0 = performance.now();
    const wall0 = Date.now();
    // The caret into the entry, then a key every ${KEY_MS} ms until the import ends.
    const r = (q('section[data-window="archives"] [data-note-body] .bn-editor') || body).getBoundingClientRect();
    say('do click ' + Math.round(r.left + 60) + ' ' + Math.round(r.top + 12));
    const percent = () => Number(/(\\d+)%/.exec(q('[data-import-progress]')?.textContent ?? '')?.[1] ?? 100);
    await until(() => body.contains(document.getSelection()?.anchorNode ?? null) || !q('[data-import-progress]'), 'the caret in the entry', 120_000).catch(() => null);
    say('keys start');
    if (${JSON.stringify(!!process.env.BENCH_IMPORT_SHOT)}) until(() => percent() >= 70 || !q('[data-import-progress]'), 'seventy percent', 600_000).then(() => say('shot')).catch(() => {});
    let cut = false;
    await until(() => {
      if (!q('[data-import-progress]')) return true;
      if (performance.now() - t0 > ${LIMIT_S} * 1000) return (cut = true);
      return false;
    }, 'import end', ${LIMIT_S} * 1000 + 60_000);
    const importMs = performance.now() - t0;
    const shareDone = cut ? percent() / 100 : 1;
    say('keys stop');
    const [a, b, before, after] = longest(t0);
    const summary = () => [...document.querySelectorAll('[data-toast]')].map((e) => e.textContent ?? '').find((t) => /Imported \\d+ note/.test(t));
    const toastText = cut ? '' : ((await until(summary, 'the import summary', 30_000).catch(() => null)) ?? 'no summary shown');
    await pause(1500);
    const [{ n }] = await sql("SELECT COUNT(*) AS n FROM notes WHERE kind = 'note'");
    const [{ e }] = await sql("SELECT COUNT(*) AS e FROM notes WHERE kind = 'note' AND (blocks_json = '[]' OR plaintext = '')");
    say('result ' + JSON.stringify({ importMs, wall0, cut, shareDone, gap: b - a, gapAt: before === after ? before : before + ' → ' + after, toastText, notes: n, empty: e, painted }));
  })().catch((e) => say('failed ' + (e?.message ?? e)));
})();`;

const display = process.env.BENCH_DISPLAY || (await startXvfb(children)).display;
const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display } });
const file = join(scratch, 'import.js');
writeFileSync(file, script());
const env = profileEnv(join(scratch, 'home'));
const load0 = loadavg()[0];
const child = spawn(exe, [], { env: { ...env, DISPLAY: display, VORNE_SHELL_TEST_SCRIPT: file }, stdio: ['ignore', 'ignore', 'pipe'] });
children.add(child);
let peak = 0;
const sampler = setInterval(() => { peak = Math.max(peak, treeRss(child.pid)); }, 500);
const KEYS = 'abcdefghijklmnopqrstuvwxyz';
const sent = [];
let typing = null;
const r = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error('no result in time')), (LIMIT_S + 600) * 1000);
  createInterface({ input: child.stderr }).on('line', (line) => {
    if (process.env.BENCH_DEBUG) console.error(line);
    if (!line.startsWith('[test] ')) return;
    const m = line.slice(7);
    if (m.startsWith('failed')) reject(new Error(m));
    else if (m.startsWith('do click ')) xdo('mousemove', ...m.slice(9).split(' '), 'click', '1');
    else if (m === 'keys start') {
      typing = setInterval(() => {
        // Letters in turn, so that each paint is matched to its own key even when one is lost.
        const key = KEYS[sent.length % KEYS.length];
        sent.push([key, Date.now()]);
        xdo('key', key);
      }, KEY_MS);
    } else if (m === 'keys stop') clearInterval(typing);
    else if (m === 'shot') execFileSync('import', ['-window', 'root', '-display', display, process.env.BENCH_IMPORT_SHOT]);
    else if (m === 'do import') {
      // No window manager gives the dialog the keyboard: it is focused by hand before each key.
      const dialog = String(xdo('search', '--sync', '--name', '^Import notes$')).trim().split('\n')[0];
      xdo('sleep', '2', 'windowfocus', '--sync', dialog, 'key', 'ctrl+l', 'sleep', '1', 'type', '--delay', '20', `${folder}/`);
      xdo('sleep', '1', 'key', 'Return', 'sleep', '8', 'windowfocus', '--sync', dialog, 'mousemove', '--window', dialog, '300', '83', 'click', '1',
        'sleep', '1', 'windowfocus', '--sync', dialog, 'key', 'ctrl+a', 'sleep', '2', 'key', 'Return');
    } else if (m.startsWith('result ')) {
      clearTimeout(timer);
      resolve(JSON.parse(m.slice(7)));
    }
  });
});
clearInterval(sampler);
clearInterval(typing);
await stopWindow(child, children);
const load1 = loadavg()[0];
// Each paint against the earliest key of its letter not yet matched, sent before it.
const lat = [];
const used = new Set();
for (const [key, at] of r.painted) {
  const i = sent.findIndex(([k, t], j) => !used.has(j) && k === key && t <= at);
  if (i < 0) continue;
  used.add(i);
  lat.push(at - sent[i][1]);
}
lat.sort((x, y) => x - y);
const pct = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(p * lat.length))] : NaN);
const files = r.cut ? Math.round(r.shareDone * FILES) : FILES;
const s = (ms) => `${(ms / 1000).toFixed(1)} s`;
console.log(`import: ${FILES} small Markdown pages of ${sources} files (${(bytes / 1e6).toFixed(1)} MB) ${r.cut ? `cut short after ${s(r.importMs)} at ${Math.round(r.shareDone * 100)}% of the progress line` : `in ${s(r.importMs)}`}: ${(files / (r.importMs / 1000)).toFixed(1)} files a second; ${r.notes} notes stored, ${r.empty} of them empty`);
console.log(`import: longest frame gap ${Math.round(r.gap)} ms (at "${String(r.gapAt).slice(0, 120)}")`);
console.log(`import: ${sent.length} keys sent ${KEY_MS} ms apart into a journal entry meanwhile, ${lat.length} painted; key to paint median ${Math.round(pct(0.5))} ms, 95th percentile ${Math.round(pct(0.95))} ms, slowest ${Math.round(lat.at(-1) ?? NaN)} ms`);
if (r.toastText) console.log(`import: the import said: ${r.toastText.replace(/\s+/g, ' ').slice(0, 200)}`);
console.log(`import: peak memory ${peak.toFixed(0)} MiB; load average ${load0.toFixed(1)} at the start, ${load1.toFixed(1)} at the end`);
process.exit(0);
