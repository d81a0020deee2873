// Keystroke to screen in a private X server: one key at a time through XTest into the note editor
// (a new note in Folderra) and the code editor (a file open in Vorne), timed by `keys` to the first
// frame in which the editor's region changes. Each case is measured with the companion's card
// visible beside the editor's window and with another window over it; the note editor also with the
// Matrix rain on the wallpaper. The peers of each are the same editor library alone, bundled from
// web/node_modules into a page of its own, in a bare WebKitGTK window of the same size, its editor
// in a box of the size ours has: once as WebKit draws by default (composited, in software here) and
// once with accelerated compositing off, as the desktop window draws where OpenGL is software. The
// three take keys in turn.
// Usage: node keystroke.mjs VORNE_EXE KEYS_EXE BARE_WINDOW_EXE WEB_DIR
// BENCH_KEYS sets the keys per case, BENCH_CASES picks cases ("note-visible,code-covered"),
// BENCH_VERBOSE prints every key's time, BENCH_SHOTS names a folder for screenshots after the
// keys, BENCH_DEBUG passes the windows' messages through, BENCH_PRELUDE names a script run in our
// page first (a counter, for profiling).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { profileEnv, startXvfb, stopWindow } from '../lib/desktop.mjs';

const [exe, keysExe, bareExe, web] = process.argv.slice(2);
const KEYS = Number(process.env.BENCH_KEYS || 30);
const WARMUP = 5;
const here = dirname(fileURLToPath(import.meta.url));
const scratch = mkdtempSync(join(tmpdir(), 'vorne-bench-keystroke-'));
const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

// The peer pages, bundled by the web build's own Vite, their packages taken from the web's
// node_modules as the app's are.
const pages = join(scratch, 'pages');
const { build } = await import(pathToFileURL(join(web, 'node_modules/vite/dist/node/index.js')).href);
const fromWeb = {
  name: 'packages-from-web',
  enforce: 'pre',
  resolveId(source, importer, options) {
    if (!importer?.startsWith(join(here, 'pages')) || /^[./\0]/.test(source)) return null;
    return this.resolve(source, join(web, 'src/main.tsx'), { ...options, skipSelf: true });
  },
};
await build({
  root: join(here, 'pages'), configFile: false, logLevel: 'error', base: './', plugins: [fromWeb], cacheDir: join(scratch, 'vite'),
  build: {
    outDir: pages, target: 'es2022', reportCompressedSize: false,
    rollupOptions: { input: { note: join(here, 'pages/note.html'), code: join(here, 'pages/code.html') } },
  },
});

// The file typed into: a real source file, under a doc comment where the caret goes (no completion
// list opens in a comment, and Return goes on with the comment).
const source = `/**\n * typed: \n */\n${readFileSync(join(web, 'src/lib/transport.ts'), 'utf8')}`;
const project = join(scratch, 'project');
mkdirSync(project);
const file = join(project, 'file.ts');
writeFileSync(file, source);
writeFileSync(join(pages, 'file.ts'), source);

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.ttf': 'font/ttf', '.ts': 'text/plain', '.woff2': 'font/woff2' };
const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
  const full = join(pages, path);
  if (!full.startsWith(pages) || !existsSync(full)) return res.writeHead(404).end();
  res.writeHead(200, { 'Content-Type': TYPES[extname(full)] ?? 'application/octet-stream' });
  res.end(readFileSync(full));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const origin = `http://127.0.0.1:${server.address().port}`;

// The page's side, in ours and the peer: takes the steps, then reports the editing surface
// ("ready X Y W H CLICK_X CLICK_Y VIEW_W VIEW_H"). Monaco's caret is held visible, as GTK's is
// by the profile's settings, so that no blink is taken for a frame of the key.
const prelude = process.env.BENCH_PRELUDE ? readFileSync(process.env.BENCH_PRELUDE, 'utf8') : '';
const script = (steps, surface, click) => `${prelude}
(() => {
  if (window.top !== window) return;
  const say = (m) => window.webkit.messageHandlers.vorneTest.postMessage(m);
  const style = document.createElement('style');
  style.textContent = '.monaco-editor .cursors-layer > .cursor { visibility: inherit !important; }';
  document.head.append(style);
  const steps = ${JSON.stringify(steps)};
  // A shown element by selector, maybe with " @text=" and its whole text or " @has=" and a part of it.
  const find = (sel) => {
    const [css, how, text] = sel.split(/ @(text|has)=/);
    return [...document.querySelectorAll(css)].find((e) => e.getBoundingClientRect().width > 0 &&
      (!how || (how === 'text' ? e.textContent.trim() === text : e.textContent.includes(text))));
  };
  const tick = () => {
    const skip = find('[data-first-run] button @text=Skip sign-in');
    if (skip) skip.click();
    if (steps.length) {
      const el = find(steps[0]);
      if (el) { steps.shift(); el.click(); }
      return setTimeout(tick, 200);
    }
    const s = find(${JSON.stringify(surface)}), c = find(${JSON.stringify(click)});
    if (!s || !c) return setTimeout(tick, 200);
    // Let the page finish its start-up work before the keys come (the editor may draw its lines anew).
    setTimeout(report, 3000);
  };
  const report = () => {
    const s = find(${JSON.stringify(surface)}), c = find(${JSON.stringify(click)});
    if (!s || !c) return setTimeout(report, 200);
    // The click goes just past the end of the line's text.
    const r = s.getBoundingClientRect(), k = c.getBoundingClientRect(), t = (c.firstElementChild ?? c).getBoundingClientRect();
    // The region is what shows of the surface, within its app window, if any, and the page, less
    // 16 px at the right and the bottom, where scroll bars show after a change and fade out on a
    // clock of their own (they would be taken for the next key's frame).
    const box = s.closest('section[data-window]')?.getBoundingClientRect() ?? { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
    const x = Math.round(Math.max(0, r.left, box.left)), y = Math.round(Math.max(0, r.top, box.top));
    const w = Math.round(Math.min(innerWidth, r.right, box.right)) - x, h = Math.round(Math.min(innerHeight, r.bottom, box.bottom)) - y;
    say(['ready', x, y, w - 16, h - 16, Math.round(Math.min(t.right + 10, k.right - 2)), Math.round(k.top + k.height / 2), innerWidth, innerHeight].join(' '));
  };
  tick();
})();`;

const env = profileEnv(join(scratch, 'home'));
// The native caret (the note editor's) does not blink, in both windows.
mkdirSync(join(env.XDG_CONFIG_HOME, 'gtk-3.0'));
writeFileSync(join(env.XDG_CONFIG_HOME, 'gtk-3.0/settings.ini'), '[Settings]\ngtk-cursor-blink = false\n');
const db = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db');

// Starts a window and resolves with the child and its "ready" line's numbers; `extra` adds to the
// peer's environment.
function start(command, args, steps, surface, click, display, extra = {}) {
  const ours = command === exe;
  const path = join(scratch, `script-${Math.random().toString(36).slice(2)}.js`);
  writeFileSync(path, script(steps, surface, click));
  return new Promise((resolve, reject) => {
    const child = spawn(command, ours ? [] : [...args, path], {
      env: { ...env, DISPLAY: display, ...(ours ? { VORNE_SHELL_TEST_SCRIPT: path } : { BENCH_WIDTH: '1400', BENCH_HEIGHT: '900', ...extra }) },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    children.add(child);
    const timer = setTimeout(() => reject(new Error(`${command}: not ready within 120 s`)), 120_000);
    child.once('error', reject);
    createInterface({ input: child.stderr }).on('line', (line) => {
      if (process.env.BENCH_DEBUG) console.error(line);
      if (!line.startsWith('[test] ready')) return;
      clearTimeout(timer);
      resolve({ child, rect: line.split(' ').slice(2).map(Number) });
    });
  });
}

const stop = (child) => stopWindow(child, children);

function shot(name, display) {
  if (!process.env.BENCH_SHOTS) return;
  mkdirSync(process.env.BENCH_SHOTS, { recursive: true });
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size', '1400x900', '-i', display, '-frames:v', '1',
    join(process.env.BENCH_SHOTS, `${name.replaceAll(' ', '-')}.png`)]);
}

// Keys into each window in turn: ms per key and window (-1: nothing changed).
function keys(...windows) {
  const target = (w) => [w.display, ...w.rect].join(',');
  const out = execFileSync(keysExe, [String(KEYS), String(WARMUP), ...windows.map(target)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const rows = out.toString().trim().split('\n').map((l) => l.split(' ').map((x) => (Number(x) < 0 ? -1 : Number(x) / 1000)));
  return windows.map((_, j) => rows.map((r) => r[j]));
}

const sql = (s) => execFileSync('sqlite3', [db, s]);

// The window is 1400 x 900 and the companion's card stands at 1076..1376 x 344..804. The editor's
// window is the same in both cases, left of the card; "covered" puts another window over the card.
// Each start begins alike: the code editor's panels as new and no recovery copies of the last
// start's unsaved typing. The Matrix case has the rain on the wallpaper at its default intensity.
const EDITOR = { x: 24, y: 48, w: 872, h: 740 };
const COVER = { app: 'canvix', x: 908, y: 336, w: 480, h: 470 };
const WALLPAPER = { mode: 'default', customPath: null, originalName: null, overlay: 'none', overlayIntensity: 0.6, matrixHue: 145, coreHue: 354 };
function prepare(app, covered, matrix) {
  rmSync(join(dirname(db), 'draft-recovery'), { recursive: true, force: true });
  sql('DELETE FROM workspace_layouts;');
  const wallpaper = { ...WALLPAPER, overlay: matrix ? 'matrix' : 'none' };
  sql(`INSERT OR REPLACE INTO app_state(key, value) VALUES ('wallpaper', '${JSON.stringify(wallpaper)}');`);
  const rows = [...(covered ? [COVER] : []), { app, ...EDITOR }].map((w, i) => ({
    id: `01BENCHWINDOW00000000000${i}`, ...w, z: 11 + i, minimized: false, maximized: false, fullscreen: false,
  }));
  sql(`INSERT OR REPLACE INTO app_state(key, value) VALUES ('shell.windows', '${JSON.stringify(rows)}'), ('shell.focusedWindowId', '"${rows.at(-1).id}"');`);
}

const EDITORS = [
  {
    name: 'note', app: 'archives', page: 'note.html', what: 'note editor (a new note in Folderra) / BlockNote alone',
    steps: ['section[data-window="archives"] [data-archives-toolbar] button @text=New note'],
    surface: 'section[data-window="archives"] [data-note-body]',
    click: 'section[data-window="archives"] [data-note-body] .bn-block-content',
    peer: { surface: '#root', click: '.bn-block-content' },
  },
  {
    name: 'code', app: 'vorne', page: 'code.html', what: 'code editor (a file open in Vorne) / Monaco alone',
    // The preview's panel is closed, so that the file's panel is wide enough for the typed line.
    steps: [`section[data-window="vorne"] [data-tree-item="${file}"]`, 'section[data-window="vorne"] [data-tab="Preview"] button[title="Close"]'],
    surface: 'section[data-window="vorne"] [data-panel]:has([data-tab="file.ts"][data-active]) .monaco-editor',
    click: 'section[data-window="vorne"] [data-panel]:has([data-tab="file.ts"][data-active]) .monaco-editor .view-line @has=typed:',
    peer: { surface: '.monaco-editor', click: '.monaco-editor .view-line @has=typed:' },
  },
];
const ONLY = process.env.BENCH_CASES ? process.env.BENCH_CASES.split(',') : null;

// Ours and the peers each have an X server of their own, so that none draws through another's.
const { display } = await startXvfb(children);
const { display: peerDisplay } = await startXvfb(children);
const { display: flatDisplay } = await startXvfb(children);

// The first start takes the first-run steps and makes the database; then the project is the code
// editor's last one, so that it opens with its file tree.
await stop((await start(exe, [], [], '[data-desktop]', '[data-desktop]', display)).child);
sql(`INSERT INTO projects(id, name, root_path, last_opened_at) VALUES ('01BENCHPROJECT000000000000', 'project', '${project}', ${Date.now()});
  INSERT OR REPLACE INTO app_state(key, value) VALUES ('last_project_id', '"01BENCHPROJECT000000000000"');`);

const timed = (v) => v.filter((x) => x >= 0).sort((a, b) => a - b);
const median = (v) => timed(v)[Math.floor(timed(v).length / 2)] ?? NaN;
const p90 = (v) => timed(v)[Math.floor(timed(v).length * 0.9)] ?? NaN;
const fmt = (v) => {
  const lost = v.length - timed(v).length;
  return `median ${median(v).toFixed(1).padStart(6)} ms  p90 ${p90(v).toFixed(1).padStart(6)} ms${lost ? `  (${lost} keys changed nothing)` : ''}`;
};

console.log(`keystroke: key press to the first changed frame of the editor, ${KEYS} keys each after ${WARMUP} unmeasured`);
console.log('  (ratios: the bare editor\'s median over ours; "flat": the bare window with accelerated compositing off)');
const CASES = [
  ...EDITORS.flatMap((e) => [{ e, covered: false }, { e, covered: true }]),
  { e: EDITORS[0], covered: false, matrix: true },
].sort((a, b) => EDITORS.indexOf(a.e) - EDITORS.indexOf(b.e));
const ratios = [];
for (const { e, covered, matrix } of CASES) {
  const name = `${e.name} ${matrix ? 'matrix' : covered ? 'covered' : 'visible'}`;
  if (ONLY && !ONLY.includes(name.replace(' ', '-'))) continue;
  prepare(e.app, covered, matrix);
  const a = await start(exe, [], e.steps, e.surface, e.click, display);
  // The peers' editors get the size ours has (the region left 16 px of it out).
  const [, , w, h] = a.rect;
  const url = `${origin}/${e.page}?w=${w + 16}&h=${h + 16}`;
  const [b, c] = await Promise.all([
    start(bareExe, [url], [], e.peer.surface, e.peer.click, peerDisplay),
    start(bareExe, [url], [], e.peer.surface, e.peer.click, flatDisplay, { BENCH_ACCELERATION: 'never' }),
  ]);
  for (const p of [b, c]) if (p.rect[2] !== w || p.rect[3] !== h) console.log(`  (${name}: a bare editor's region is ${p.rect[2]}x${p.rect[3]}, ours ${w}x${h})`);
  const [ours, peer, flat] = keys({ display, rect: a.rect }, { display: peerDisplay, rect: b.rect }, { display: flatDisplay, rect: c.rect });
  shot(`${name} ours`, display);
  shot(`${name} bare`, peerDisplay);
  shot(`${name} flat`, flatDisplay);
  await Promise.all([stop(a.child), stop(b.child), stop(c.child)]);
  const ratio = median(flat) / median(ours);
  ratios.push(ratio);
  console.log(`  ${name.padEnd(13)} ours ${fmt(ours)}   (${w}x${h} px watched)`);
  console.log(`  ${''.padEnd(13)} flat ${fmt(flat)}   ratio ${ratio.toFixed(2)}`);
  console.log(`  ${''.padEnd(13)} bare ${fmt(peer)}   ratio ${(median(peer) / median(ours)).toFixed(2)}`);
  if (process.env.BENCH_VERBOSE) {
    console.log(`    ours ${ours.map((x) => x.toFixed(1)).join(' ')}\n    flat ${flat.map((x) => x.toFixed(1)).join(' ')}\n    bare ${peer.map((x) => x.toFixed(1)).join(' ')}`);
  }
}
console.log(`keystroke: ${EDITORS.map((e) => e.what).join('; ')}`);
console.log(`keystroke: goal at least 0.67 of the flat bare editor's speed in every case: ${ratios.every((r) => r >= 0.67) ? 'met' : 'not met'}`);
process.exit(0);
