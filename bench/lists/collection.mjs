// A Folderra collection of 50,000 varied rows opened as a database in the desktop window, in a
// private X server: opened from the sidebar, sorted by a number property, then scrolled to its
// end. Per step: the time until its rows show, the page's longest frame gap meanwhile (the longest
// stretch without an animation frame) and the rows drawn; over the whole run the peak resident
// memory of the window's process tree, beside the same tree at rest (Folderra open on its notes,
// the collection stored, before the database is opened).
// Usage: node collection.mjs VORNE_EXE (BENCH_COLLECTION_ROWS rows, 50,000 by default)
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { profileEnv, startXvfb, stopWindow, treeRss } from '../lib/desktop.mjs';

const [exe] = process.argv.slice(2);
const ROWS = Number(process.env.BENCH_COLLECTION_ROWS || 50_000);
// A step that has not shown its rows after this long is reported as such.
const STEP_S = Number(process.env.BENCH_COLLECTION_STEP_S || 300);
const scratch = mkdtempSync(join(tmpdir(), 'vorne-bench-collection-'));
const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

// Varied rows: titles and bodies from a vocabulary, of different lengths; seven property types.
const WORDS = ('harbour ledger quartz meadow signal copper lantern orbit willow cipher ember glacier mosaic ' +
  'summit velvet prism tundra beacon falcon canyon nectar pixel saffron tide atlas bramble cobalt delta fjord ' +
  'garnet hazel indigo juniper kelp lagoon marble nimbus onyx pebble quill raven sable thistle umber vapor').split(' ');
function rows(n) {
  let seed = 7;
  const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const words = (k) => Array.from({ length: k }, () => WORDS[Math.floor(rnd() * WORDS.length)]).join(' ');
  const notes = [];
  const values = [];
  for (let i = 1; i <= n; i++) {
    const id = `BENCHROW${String(i).padStart(18, '0')}`;
    const title = `${words(1 + (i % 4))} ${i}`;
    const text = `${words(10 + Math.floor(rnd() * 150))}.`;
    notes.push([id, title, text, i]);
    values.push([id, 'pstage', `opt${i % 5}`]);
    values.push([id, 'pscore', String((i * 37 + 11) % n)]);
    if (i % 9) values.push([id, 'pdue', `202${5 + (i % 3)}-${String(1 + (i % 12)).padStart(2, '0')}-${String(1 + (i % 28)).padStart(2, '0')}`]);
    values.push([id, 'ptags', JSON.stringify([`tag${i % 6}`, ...(i % 3 ? [] : [`tag${(i + 2) % 6}`])])]);
    if (i % 2) values.push([id, 'pdone', '1']);
    if (i % 4 === 0) values.push([id, 'plink', `https://example.test/${words(2).replace(' ', '/')}/${i}`]);
    values.push([id, 'psummary', words(2 + (i % 9))]);
  }
  return { notes, values };
}

const script = (data) => `(() => {
  if (window.top !== window) return;
  const say = (m) => window.webkit.messageHandlers.vorneTest.postMessage(m);
  const ipc = () => window.__VORNE_IPC__;
  const sql = (query, values = []) => ipc().invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', query, values });
  const find = (sel) => document.querySelector(sel);
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (fn, ms) => {
    const t0 = performance.now();
    for (;;) {
      const v = fn();
      if (v) return v;
      if (performance.now() - t0 > ms) return null;
      await pause(20);
    }
  };
  const gaps = { max: 0, last: performance.now(), on: false };
  const frame = (t) => { if (gaps.on) gaps.max = Math.max(gaps.max, t - gaps.last); gaps.last = t; requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  const measure = () => { gaps.max = 0; gaps.last = performance.now(); gaps.on = true; };
  const menu = (label) => [...document.querySelectorAll('[role="menu"] button')].find((b) => b.textContent.trim() === label);
  const drawn = () => document.querySelectorAll('[data-db-row]').length;
  const firstRow = () => find('[data-db-row]')?.getAttribute('data-db-row');
  const STEP = ${STEP_S * 1000};
  (async () => {
    for (;;) {
      const skip = [...document.querySelectorAll('[data-first-run] button')].find((b) => b.textContent === 'Skip sign-in');
      if (skip) skip.click();
      if (find('[data-desktop]')) break;
      await pause(50);
    }
    if (!sessionStorage.getItem('bench-collection')) {
      const data = ${JSON.stringify(data)};
      const cid = '01BENCHCOLLECTION000000000';
      await sql("INSERT INTO collections (id, name, color, created_at, updated_at) VALUES ($1, 'Big', 'var(--neon-cyan)', 0, 0)", [cid]);
      const opts = (names) => JSON.stringify(names.map((name, i) => ({ id: 'opt' + i, name, color: '#39ff88' })));
      const tags = JSON.stringify(['red', 'green', 'blue', 'amber', 'slate', 'rose'].map((name, i) => ({ id: 'tag' + i, name, color: '#00e0ff' })));
      const props = [['pstage', 'Stage', 'status', opts(['Inbox', 'Todo', 'Doing', 'Review', 'Done'])], ['pscore', 'Score', 'number', '[]'],
        ['pdue', 'Due', 'date', '[]'], ['ptags', 'Tags', 'multi_select', tags], ['pdone', 'Done', 'checkbox', '[]'], ['plink', 'Link', 'url', '[]'],
        ['psummary', 'Summary', 'text', '[]']];
      for (const [i, [id, name, type, options]] of props.entries()) {
        await sql('INSERT INTO collection_properties (id, collection_id, name, type, options_json, position, created_at) VALUES ($1, $2, $3, $4, $5, $6, 0)', [id, cid, name, type, options, i]);
      }
      for (let k = 0; k < data.notes.length; k += 10000) {
        await sql("INSERT INTO notes (id, title, blocks_json, plaintext, kind, location, collection_id, favorite, created_at, updated_at) " +
          "SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]'), " +
          "json_array(json_object('id', 'b' || json_extract(value, '$[3]'), 'type', 'paragraph', 'props', json_object(), 'content', " +
          "json_array(json_object('type', 'text', 'text', json_extract(value, '$[2]'), 'styles', json_object())), 'children', json_array())), " +
          "json_extract(value, '$[2]'), 'note', '', $2, 0, json_extract(value, '$[3]'), json_extract(value, '$[3]') FROM json_each($1)",
          [JSON.stringify(data.notes.slice(k, k + 10000)), cid]);
      }
      for (let k = 0; k < data.values.length; k += 50000) {
        await sql("INSERT INTO note_property_values (note_id, property_id, value) SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]'), json_extract(value, '$[2]') FROM json_each($1)",
          [JSON.stringify(data.values.slice(k, k + 50000))]);
      }
      // The page is loaded again, so that Folderra reads what was stored.
      sessionStorage.setItem('bench-collection', '1');
      location.reload();
      return;
    }
    // Folderra may be open already (a first run opens it); a dock tile would minimize it then.
    if (!find('section[data-window="archives"]')) (await until(() => find('nav[aria-label="Dock"] button[title="Folderra"]'), STEP)).click();
    await until(() => find('[data-collection-row="Big"] button[title="Open as database"]'), STEP);
    say('started');
    // At rest: Folderra open on its notes, the collection stored.
    await pause(5000);
    say('rest');
    await pause(500);

    measure();
    let t0 = performance.now();
    find('[data-collection-row="Big"] button[title="Open as database"]').click();
    const opened = await until(() => drawn() > 0, STEP);
    const open = { ms: performance.now() - t0, shown: !!opened, count: find('[data-item-count]')?.textContent ?? '' };
    await pause(2000);
    Object.assign(open, { gap: gaps.max, drawn: drawn() });
    say('step ' + JSON.stringify({ open }));

    measure();
    t0 = performance.now();
    [...document.querySelectorAll('[data-database-bar] button')].find((b) => b.textContent === 'Sort').click();
    (await until(() => menu('Score'), STEP)).click();
    const sorted = await until(() => firstRow() === ${JSON.stringify(data.lowest)}, STEP);
    const sort = { ms: performance.now() - t0, shown: !!sorted };
    await pause(2000);
    Object.assign(sort, { gap: gaps.max, drawn: drawn() });
    say('step ' + JSON.stringify({ sort }));

    // Scrolled through in 40 steps, then to the end.
    const scroller = find('[data-database-view]').children[1];
    measure();
    t0 = performance.now();
    for (let k = 1; k <= 40; k++) {
      scroller.scrollTop = (scroller.scrollHeight * k) / 40;
      await pause(100);
    }
    scroller.scrollTop = scroller.scrollHeight;
    const ended = await until(() => find('[data-db-row=' + JSON.stringify(${JSON.stringify(data.highest)}) + ']'), STEP);
    const scroll = { ms: performance.now() - t0, shown: !!ended };
    await pause(1000);
    Object.assign(scroll, { gap: gaps.max, drawn: drawn() });
    say('result ' + JSON.stringify({ scroll }));
  })().catch((e) => say('failed ' + e.message));
})();`;

const display = process.env.BENCH_DISPLAY || (await startXvfb(children)).display;
const home = join(scratch, 'home');
const env = profileEnv(home);
const data = rows(ROWS);
// The titles the sorted view starts and ends with: lowest and highest score, newest first among equals.
const score = (i) => (i * 37 + 11) % ROWS;
let lo = 1;
let hi = 1;
for (let i = 1; i <= ROWS; i++) {
  if (score(i) <= score(lo)) lo = i;
  if (score(i) > score(hi) || (score(i) === score(hi) && i < hi)) hi = i;
}
data.lowest = data.notes[lo - 1][1];
data.highest = data.notes[hi - 1][1];
const file = join(scratch, 'collection.js');
writeFileSync(file, script(data));
const child = spawn(exe, [], { env: { ...env, DISPLAY: display, VORNE_SHELL_TEST_SCRIPT: file }, stdio: ['ignore', 'ignore', 'pipe'] });
children.add(child);
let peak = 0;
let rest = 0;
let sampling = null;
const steps = {};
const fmt = (name, s) =>
  s ? `${name}: ${s.shown ? `shown in ${s.ms.toFixed(0)} ms` : `not shown within ${STEP_S} s`}, longest frame gap ${s.gap.toFixed(0)} ms, ${s.drawn} rows drawn` : `${name}: not reached`;
const done = new Promise((resolve) => {
  const timer = setTimeout(() => resolve('timed out'), (STEP_S * 3 + 300) * 1000);
  createInterface({ input: child.stderr }).on('line', (line) => {
    if (process.env.BENCH_DEBUG) console.error(line);
    if (line === '[test] started') sampling ??= setInterval(() => { peak = Math.max(peak, treeRss(child.pid)); }, 250);
    if (line === '[test] rest') rest = treeRss(child.pid);
    if (line.startsWith('[test] failed')) resolve(line);
    const m = /^\[test\] (step|result) (.*)$/.exec(line);
    if (m) {
      Object.assign(steps, JSON.parse(m[2]));
      if (m[1] === 'result') {
        clearTimeout(timer);
        resolve('done');
      }
    }
  });
});
const outcome = await done;
clearInterval(sampling);
peak = Math.max(peak, treeRss(child.pid));
await stopWindow(child, children);
console.log(`collection: ${ROWS} rows opened as a database (${steps.open?.count ?? '?'}): ${fmt('open', steps.open)}`);
console.log(`collection: ${fmt('sorted by Score', steps.sort)}; ${fmt('scrolled to the end', steps.scroll)}`);
console.log(`collection: peak memory of the window's tree ${peak.toFixed(0)} MiB, at rest ${rest.toFixed(0)} MiB (${(peak / rest).toFixed(2)}x)${outcome === 'done' ? '' : `; ${outcome}`}`);
process.exit(0);
