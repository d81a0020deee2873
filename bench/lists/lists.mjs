// Long lists in the desktop window, in a private X server: a stored conversation of 2,000 varied
// messages reopened in Folderra's assistant rail; the code editor opened on a repository with
// 20,000 changed files, its Changes view showing; and quick open and Find in Files over a
// repository of 20,000 real files (the interface's own dependencies, copied). For each: the page's
// longest frame gap (the longest stretch without an animation frame) from the action until what it
// shows is there, the time until it is there, and the peak resident memory of the window's process
// tree.
// Usage: node lists.mjs VORNE_EXE [CASES] (CASES: thread,git,search; thread and git by default)
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { profileEnv, startXvfb, stopWindow, treeRss } from '../lib/desktop.mjs';

const [exe, only = 'thread,git'] = process.argv.slice(2);
const FILES = Number(process.env.BENCH_LISTS_FILES || 20_000);
const MESSAGES = Number(process.env.BENCH_LISTS_MESSAGES || 2_000);
const scratch = mkdtempSync(join(tmpdir(), 'vorne-bench-lists-'));
const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

// What every case's page script shares: waiting for an element, clicking, counting frame gaps.
const prelude = `
  const say = (m) => window.webkit.messageHandlers.vorneTest.postMessage(m);
  const ipc = () => window.__VORNE_IPC__;
  const sql = (query, values = []) => ipc().invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', query, values });
  const find = (sel) => document.querySelector(sel);
  // Stores a project with its panel layout as the one the editor opens, then loads the page again
  // once (\`flag\` marks the second load).
  const openProject = async (flag, id, name, root, layout, focused) => {
    await sql('INSERT INTO projects (id, name, root_path, last_opened_at) VALUES ($1, $2, $3, $4)', [id, name, root, Date.now()]);
    await sql('INSERT INTO workspace_layouts (project_id, layout_json, focused_panel_id, updated_at) VALUES ($1, $2, $3, 0)', [id, JSON.stringify(layout), focused]);
    await sql("INSERT INTO app_state (key, value) VALUES ('last_project_id', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value", [JSON.stringify(id)]);
    await sql("INSERT INTO app_state (key, value) VALUES ('shell.windows', '[]') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    sessionStorage.setItem(flag, '1');
    location.reload();
  };
  const waitFor = (sel, ms = 120000) => new Promise((resolve, reject) => {
    const t0 = performance.now();
    const look = () => {
      const el = find(sel);
      if (el) return resolve(el);
      if (performance.now() - t0 > ms) return reject(new Error('no ' + sel));
      setTimeout(look, 20);
    };
    look();
  });
  const gaps = { max: 0, last: performance.now(), on: false };
  const frame = (t) => { if (gaps.on) { gaps.max = Math.max(gaps.max, t - gaps.last); } gaps.last = t; requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  const measure = () => { gaps.max = 0; gaps.last = performance.now(); gaps.on = true; };
  const desktop = async () => {
    for (;;) {
      const skip = [...document.querySelectorAll('[data-first-run] button')].find((b) => b.textContent === 'Skip sign-in');
      if (skip) skip.click();
      if (find('[data-desktop]')) return;
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
`;

const threadScript = (messages) => `(() => {
  if (window.top !== window) return;
  ${prelude}
  (async () => {
    await desktop();
    await sql('INSERT INTO chats (id, title, messages_json, searchable_text, session_id, project_id, total_cost_usd, origin, created_at, updated_at) VALUES ($1, $2, $3, $4, NULL, NULL, 0, $5, $6, $6)',
      ['bench-thread', 'A long conversation', ${JSON.stringify(JSON.stringify(messages))}, 'A long conversation', 'archives', Date.now()]);
    (await waitFor('nav[aria-label="Dock"] button[title="Folderra"]')).click();
    await waitFor('section[data-window="archives"] [data-archives]');
    if (!find('[data-chat-rail="archives"]')) (await waitFor('section[data-window="archives"] button[title="Show assistant"]')).click();
    await waitFor('[data-chat-rail="archives"]');
    (await waitFor('[data-view-entry="chats"]')).click();
    await waitFor('[data-chat-row="bench-thread"]');
    say('started');
    await pause(1000);
    // The list may have been drawn again meanwhile: the row is looked up at the click.
    const row = await waitFor('[data-chat-row="bench-thread"]');
    measure();
    const t0 = performance.now();
    row.click();
    await waitFor('[data-message-id="m-${messages.length - 1}"]');
    const shownMs = performance.now() - t0;
    await pause(3000);
    const drawn = document.querySelectorAll('[data-chat-rail="archives"] [data-message]').length;
    say('result ' + JSON.stringify({ shownMs, maxGap: gaps.max, drawn }));
  })().catch((e) => say('failed ' + e.message));
})();`;

const gitScript = (root, lastPath) => `(() => {
  if (window.top !== window) return;
  ${prelude}
  (async () => {
    await desktop();
    if (!sessionStorage.getItem('bench-git')) {
      const id = '01BENCHGIT0000000000000000';
      const layout = { kind: 'split', id: 'GS', direction: 'horizontal', sizes: [20, 50, 30], children: [
        { kind: 'panel', id: 'GP1', role: 'explorer', activeTabId: 'GT1', tabs: [{ id: 'GT1', descriptor: { kind: 'files-tree' }, label: 'Explorer' }] },
        { kind: 'panel', id: 'GP2', role: 'editor', activeTabId: 'GT2', tabs: [{ id: 'GT2', descriptor: { kind: 'changes' }, label: 'Changes' }] },
        { kind: 'panel', id: 'GP3', role: 'claude', activeTabId: 'GT3', tabs: [{ id: 'GT3', descriptor: { kind: 'problems' }, label: 'Problems' }] },
      ] };
      await openProject('bench-git', id, 'big', ${JSON.stringify(root)}, layout, 'GP2');
      return;
    }
    const dock = await waitFor('nav[aria-label="Dock"] button[title="Vorne"]');
    say('started');
    await pause(1000);
    measure();
    const t0 = performance.now();
    dock.click();
    await waitFor('[data-git-list="changes"] [data-git-row]');
    const shownMs = performance.now() - t0;
    const openGap = gaps.max;
    // Status refreshes while the view shows (window focus, the watcher): the gap they cost.
    measure();
    await pause(5000);
    const drawn = document.querySelectorAll('[data-git-row]').length;
    const title = find('[data-git-list="changes"]').firstElementChild.textContent;
    const refreshGap = gaps.max;
    // Scrolled to the end, the last row shows.
    measure();
    let t1 = performance.now();
    const area = find('[data-changes]');
    area.scrollTop = area.scrollHeight;
    const lastPath = ${JSON.stringify(lastPath)};
    await waitFor('[data-git-row="' + lastPath + '"]');
    const endMs = performance.now() - t1;
    const endGap = gaps.max;
    // Stage all, until the staged list holds every file.
    measure();
    t1 = performance.now();
    [...document.querySelectorAll('[data-source-control] button')].find((b) => b.title === 'Stage all changes').click();
    for (;;) {
      const staged = find('[data-git-list="staged"]');
      if (staged && /· ${FILES}$/.test(staged.firstElementChild.textContent.trim())) break;
      await pause(50);
    }
    const stageMs = performance.now() - t1;
    const stageGap = gaps.max;
    say('result ' + JSON.stringify({ shownMs, maxGap: openGap, refreshGap, drawn, title, endMs, endGap, stageMs, stageGap }));
  })().catch((e) => say('failed ' + e.message));
})();`;

const searchScript = (root, quick, text) => `(() => {
  if (window.top !== window) return;
  ${prelude}
  (async () => {
    await desktop();
    if (!sessionStorage.getItem('bench-search')) {
      const id = '01BENCHSEARCH000000000000';
      const layout = { kind: 'split', id: 'SS', direction: 'horizontal', sizes: [25, 75], children: [
        { kind: 'panel', id: 'SP1', role: 'explorer', activeTabId: 'ST1', tabs: [{ id: 'ST1', descriptor: { kind: 'files-tree' }, label: 'Explorer' }] },
        { kind: 'panel', id: 'SP2', role: 'editor', activeTabId: 'ST2', tabs: [{ id: 'ST2', descriptor: { kind: 'search' }, label: 'Search' }] },
      ] };
      await openProject('bench-search', id, 'real', ${JSON.stringify(root)}, layout, 'SP2');
      return;
    }
    (await waitFor('nav[aria-label="Dock"] button[title="Vorne"]')).click();
    await waitFor('[data-file-tree] [data-tree-item]');
    say('started');
    await pause(6000);
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    const frameAfter = () => new Promise((r) => requestAnimationFrame(() => r()));
    // Each key typed: the time from the key until the next frame.
    const type = async (input, text) => {
      let longest = 0;
      for (let i = 1; i <= text.length; i++) {
        const t = performance.now();
        setter.call(input, text.slice(0, i));
        input.dispatchEvent(new Event('input', { bubbles: true }));
        await frameAfter();
        longest = Math.max(longest, performance.now() - t);
        await pause(60);
      }
      return longest;
    };
    // Quick open, a key at a time.
    find('[data-search] input').blur();
    measure();
    let t0 = performance.now();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'p', code: 'KeyP', ctrlKey: true, bubbles: true }));
    const quickInput = await waitFor('[data-quick-open] input');
    await waitFor('[data-quick-open]');
    const quickKey = await type(quickInput, ${JSON.stringify(quick)});
    await waitFor('[data-quick-row]');
    const quickMs = performance.now() - t0;
    const quickGap = gaps.max;
    const quickRows = document.querySelectorAll('[data-quick-row]').length;
    quickInput.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await pause(1000);
    // Find in Files, a key at a time, until the summary of the last query shows.
    const input = await waitFor('[data-search] input');
    input.focus();
    measure();
    t0 = performance.now();
    const searchKey = await type(input, ${JSON.stringify(text)});
    for (;;) {
      const summary = find('[data-search-summary]');
      if (summary && !find('[data-search] [data-spinner]')) break;
      await pause(20);
    }
    const searchMs = performance.now() - t0;
    await pause(1000);
    const searchGap = gaps.max;
    const summary = find('[data-search-summary]').textContent;
    const searchRows = document.querySelectorAll('[data-search-line]').length;
    say('result ' + JSON.stringify({ quickMs, quickGap, quickKey, quickRows, searchMs, searchGap, searchKey, summary, searchRows }));
  })().catch((e) => say('failed ' + e.message));
})();`;

const display = process.env.BENCH_DISPLAY || (await startXvfb(children)).display;

async function run(name, source) {
  const home = join(scratch, `home-${name}`);
  const env = profileEnv(home);
  const file = join(scratch, `${name}.js`);
  writeFileSync(file, source);
  const child = spawn(exe, [], { env: { ...env, DISPLAY: display, VORNE_SHELL_TEST_SCRIPT: file }, stdio: ['ignore', 'ignore', 'pipe'] });
  children.add(child);
  let peak = 0;
  let sampling = null;
  const result = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name}: no result within 600 s`)), 600_000);
    createInterface({ input: child.stderr }).on('line', (line) => {
      if (process.env.BENCH_DEBUG) console.error(line);
      if (line === '[test] started') sampling ??= setInterval(() => { peak = Math.max(peak, treeRss(child.pid)); }, 250);
      if (line.startsWith('[test] failed')) reject(new Error(line));
      if (line.startsWith('[test] result ')) {
        clearTimeout(timer);
        resolve(JSON.parse(line.slice('[test] result '.length)));
      }
    });
  });
  clearInterval(sampling);
  await stopWindow(child, children);
  return { ...result, peak };
}

// Varied messages: short and long, one line and many, with Markdown-looking text.
function messages(n) {
  return Array.from({ length: n }, (_, i) => {
    const lines = 1 + ((i * 7) % 9);
    const body = Array.from({ length: lines }, (_, k) => `${k ? '- ' : ''}step ${k} of message ${i}: ${'lorem ipsum dolor '.repeat((i * 13 + k) % 12)}`).join('\n');
    return { id: `m-${i}`, role: i % 2 ? 'assistant' : 'user', content: i % 3 ? body : `message ${i}` };
  });
}

// The path of the last row of the Changes view (sorted by path).
function lastFile(files) {
  const paths = Array.from({ length: files }, (_, i) => `dir${i % 40}/sub${i % 7}/file${i}.txt`);
  return paths.sort(new Intl.Collator().compare).at(-1);
}

// A repository whose FILES tracked files are all modified.
function repository(files) {
  const root = join(scratch, 'repo');
  const git = (...a) => execFileSync('git', ['-C', root, ...a], { stdio: 'ignore' });
  mkdirSync(root, { recursive: true });
  git('init', '-q');
  const path = (i) => join(root, `dir${i % 40}`, `sub${i % 7}`, `file${i}.txt`);
  for (let i = 0; i < files; i++) {
    mkdirSync(join(root, `dir${i % 40}`, `sub${i % 7}`), { recursive: true });
    writeFileSync(path(i), `line ${i}\n`);
  }
  git('add', '-A');
  git('-c', 'user.name=b', '-c', 'user.email=b@b', 'commit', '-qm', 'files');
  for (let i = 0; i < files; i++) writeFileSync(path(i), `line ${i} changed\n`);
  return root;
}

// A repository of FILES real files: the interface's dependencies, copied under folder names that
// are not skipped as dependencies.
function realRepository(files) {
  const root = join(scratch, 'real');
  const from = new URL('../../web/node_modules', import.meta.url).pathname;
  const all = [];
  const walk = (dir, rel) => {
    for (const e of readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
      if (all.length >= files) return;
      const p = join(dir, e.name);
      const r = rel ? `${rel}/${e.name === 'node_modules' ? 'deps' : e.name}` : e.name;
      if (e.isDirectory()) walk(p, r);
      else if (e.isFile() && statSync(p).size < 1_000_000) all.push([p, r]);
    }
  };
  walk(from, '');
  for (const [p, r] of all) {
    mkdirSync(join(root, 'pkgs', r, '..'), { recursive: true });
    copyFileSync(p, join(root, 'pkgs', r));
  }
  const git = (...a) => execFileSync('git', ['-C', root, ...a], { stdio: 'ignore' });
  git('init', '-q');
  git('add', '-A');
  git('-c', 'user.name=b', '-c', 'user.email=b@b', 'commit', '-qm', 'files');
  return root;
}

const cases = only.split(',');
if (cases.includes('thread')) {
  const r = await run('thread', threadScript(messages(MESSAGES)));
  console.log(`lists: a stored conversation of ${MESSAGES} messages reopened: shown in ${r.shownMs.toFixed(0)} ms, longest frame gap ${r.maxGap.toFixed(0)} ms, ${r.drawn} messages drawn, peak memory ${r.peak.toFixed(0)} MiB`);
}
if (cases.includes('git')) {
  const r = await run('git', gitScript(repository(FILES), lastFile(FILES)));
  console.log(`lists: the Changes view of ${FILES} changed files opened: shown in ${r.shownMs.toFixed(0)} ms, longest frame gap ${r.maxGap.toFixed(0)} ms (then ${r.refreshGap.toFixed(0)} ms over 5 s of status refreshes), ${r.drawn} rows drawn ("${r.title}"), peak memory ${r.peak.toFixed(0)} MiB`);
  console.log(`lists: scrolled to its end: last row shown in ${r.endMs.toFixed(0)} ms, longest frame gap ${r.endGap.toFixed(0)} ms; Stage all: staged in ${r.stageMs.toFixed(0)} ms, longest frame gap ${r.stageGap.toFixed(0)} ms`);
}
if (cases.includes('search')) {
  const r = await run('search', searchScript(realRepository(FILES), 'indexjs', 'function'));
  console.log(`lists: quick open over ${FILES} real files, "indexjs" typed: ${r.quickRows} rows in ${r.quickMs.toFixed(0)} ms, longest key ${r.quickKey.toFixed(0)} ms, longest frame gap ${r.quickGap.toFixed(0)} ms`);
  console.log(`lists: Find in Files "function" typed: "${r.summary}" in ${r.searchMs.toFixed(0)} ms, ${r.searchRows} lines drawn, longest key ${r.searchKey.toFixed(0)} ms, longest frame gap ${r.searchGap.toFixed(0)} ms; peak memory ${r.peak.toFixed(0)} MiB`);
}
process.exit(0);
