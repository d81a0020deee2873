// Single items that are heavy to draw, in the desktop window in a private X server: one agent
// message of each costly shape (a large Markdown table such as an agent prints summarising a CSV,
// one line of 2 MB such as a minified file, deeply nested lists with unclosed emphasis, a long
// fenced code block) in L.U.M.I.S, whole and streamed, and with "Show all" pressed; the same
// messages in a Command Center channel; and a large Markdown document in the code editor's
// preview. Everything is generated here, varied, at real size. For each: the page's longest stall
// (the longest gap between its animation frames, with the median and 95th percentile) from the
// start of the case until its text is drawn and settled, the peak resident memory of the window's
// process tree beside the window at rest, and for an agent's turn the time from Stop (pressed 1.5 s
// after the message came, whatever the page is doing) to the turn's end on the page and to the
// agent's processes gone. BENCH_HEAVY_CASES picks cases by the start of their names (comma-separated).
// Usage: node heavy.mjs VORNE_EXE FAKES_DIR
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { profileEnv, startXvfb, stopWindow, treeRss } from '../lib/desktop.mjs';

const [exe, fakes] = process.argv.slice(2);
const SETTLE_MS = Number(process.env.BENCH_HEAVY_SETTLE_MS || 3000);
// BENCH_HEAVY_LIMIT_S: how long a case may draw before its row says it did not end (a page that
// does not answer has 90 s more, from its start).
const LIMIT_S = Number(process.env.BENCH_HEAVY_LIMIT_S || 300);
const scratch = mkdtempSync(join(tmpdir(), 'vorne-bench-heavy-'));
const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

// A small deterministic generator, so that runs are alike and texts are varied.
let seed = 7;
const rnd = (n) => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return Math.floor(seed / 65536) % n;
};
const pick = (xs) => xs[rnd(xs.length)];
const WORDS = ['alpha', 'north', 'ledger', 'invoice', 'cargo', 'delta', 'orbit', 'maple', 'quartz', 'signal', 'harbor', 'copper',
  'meadow', 'vector', 'summit', 'ember', 'falcon', 'granite', 'willow', 'cobalt', 'tundra', 'beacon', 'lantern', 'saffron'];
const CITIES = ['Lisbon', 'Osaka', 'Quito', 'Tallinn', 'Accra', 'Perth', 'Bergen', 'Hanoi', 'Cusco', 'Leeds', 'Kyiv', 'Dakar'];

// What an agent prints summarising a CSV: 5,000 rows of 8 columns (about 500 KB).
function csvTable() {
  const out = ['Here is the summary of `orders.csv` (5,000 rows):', '',
    '| # | customer | city | product | qty | unit price | total | shipped |', '|---:|---|---|---|---:|---:|---:|---|'];
  for (let i = 1; i <= 5000; i++) {
    const qty = 1 + rnd(40);
    const price = (rnd(90000) / 100 + 1).toFixed(2);
    out.push(`| ${i} | ${pick(WORDS)} ${pick(WORDS)} | ${pick(CITIES)} | ${pick(WORDS)}-${rnd(999)} | ${qty} | ${price} | ${(qty * Number(price)).toFixed(2)} | 2026-${String(1 + rnd(12)).padStart(2, '0')}-${String(1 + rnd(28)).padStart(2, '0')}${rnd(9) === 0 ? ' **late**' : ''} |`);
  }
  out.push('', 'Totals are in the last column; **late** marks orders shipped after their promise date.');
  return out.join('\n');
}

// A minified bundle on one line (2 MB).
function minified() {
  const parts = [];
  let n = 0;
  while (n < 2_000_000) {
    const f = `${pick(WORDS)}${rnd(9999)}`;
    const p = [
      `function ${f}(a,b){return a*${rnd(99)}+b.${pick(WORDS)}||"${pick(CITIES)}"}`,
      `var ${f}=[${rnd(999)},${rnd(999)},"${pick(WORDS)}"];`,
      `${f}.prototype.${pick(WORDS)}=function(e){if(!e)throw new Error("${pick(WORDS)} ${rnd(99)}");return e<${rnd(500)}?e:${f}(e-1)};`,
      `export const ${f}={${pick(WORDS)}:${rnd(1e6)},${pick(WORDS)}:"*${pick(WORDS)}_"};`,
    ][rnd(4)];
    parts.push(p);
    n += p.length;
  }
  return parts.join('');
}

// Broken model output: 3,000 lines of lists nested up to 40 deep, emphasis and code marks left open.
function nested() {
  const out = ['The plan, step by step:', ''];
  for (let i = 0; i < 3000; i++) {
    const depth = rnd(41);
    const mark = pick(['- ', '* ', '+ ', `${1 + rnd(9)}. `]);
    const open = pick(['*', '**', '_', '__', '`', '***', '~~', '[', '*_']);
    out.push(`${'  '.repeat(depth)}${mark}${open}${pick(WORDS)} ${pick(WORDS)} ${open}${pick(WORDS)} ${rnd(9999)} ${pick(['*', '_', '', '**'])}${pick(WORDS)}`);
  }
  return out.join('\n');
}

// A generated TypeScript file quoted whole: 15,000 lines in one fenced block (about 600 KB).
function codeBlock() {
  const out = ['Here is the generated file `src/generated/records.ts`:', '', '```ts'];
  for (let i = 0; i < 15000; i++) {
    const name = `${pick(WORDS)}${i}`;
    out.push([
      `export interface ${name[0].toUpperCase()}${name.slice(1)} { id: number; label: '${pick(WORDS)}'; at: Date }`,
      `export const ${name} = (x: number): number => x * ${rnd(999)} + ${rnd(99)}; // ${pick(CITIES)}`,
      `  if (value.${pick(WORDS)} > ${rnd(9999)}) throw new RangeError('${pick(WORDS)} out of range: ' + value);`,
      `import { ${pick(WORDS)} as ${name} } from './${pick(WORDS)}/${pick(WORDS)}';`,
    ][rnd(4)]);
  }
  out.push('```', '', 'It compiles with `tsc --noEmit`.');
  return out.join('\n');
}

// A large project document (about 2 MB): headings, prose with links, lists, tables and code.
function bigDocument() {
  const out = ['# The project handbook', ''];
  for (let s = 0; s < 900; s++) {
    out.push(`## ${s + 1}. ${pick(WORDS)} ${pick(WORDS)}`, '');
    for (let p = 0; p < 3; p++) {
      const words = Array.from({ length: 60 + rnd(60) }, () => pick(WORDS)).join(' ');
      out.push(`${words[0].toUpperCase()}${words.slice(1)} — see [the ${pick(WORDS)} notes](../docs/${pick(WORDS)}.md), **${pick(WORDS)}** and \`${pick(WORDS)}()\`, or [the site](https://example.com/${pick(WORDS)}).`, '');
    }
    out.push(...Array.from({ length: 4 + rnd(5) }, () => `- ${pick(WORDS)} ${pick(CITIES)} ${rnd(999)}`), '');
    out.push('| key | value | city |', '|---|---:|---|', ...Array.from({ length: 8 + rnd(12) }, () => `| ${pick(WORDS)} | ${rnd(99999)} | ${pick(CITIES)} |`), '');
    out.push('```js', ...Array.from({ length: 6 + rnd(10) }, () => `const ${pick(WORDS)} = ${pick(WORDS)}(${rnd(99)});`), '```', '');
  }
  return out.join('\n');
}

const kinds = { table: csvTable(), 'long line': minified(), 'nested lists': nested(), 'code block': codeBlock() };
const doc = bigDocument();

// The agent's stand-in: for a turn it prints the init line, the message (whole, or in deltas of
// 2 KB every 20 ms as a partial-message stream does) and then waits to be stopped; anything else
// goes to the project's fake command line.
const initLine = readFileSync(join(fakes, '../peers/agents/stream_lines.ts'), 'utf8').split('\n')
  .slice(1 + readFileSync(join(fakes, '../peers/agents/stream_lines.ts'), 'utf8').split('\n').indexOf('// lines:begin'))[0].replace(/,$/, '');
const agentDir = join(scratch, 'agent');
mkdirSync(agentDir);
writeFileSync(join(agentDir, 'claude'), `#!/bin/sh
case "$*" in
  --print*|"-p "*) exec node ${JSON.stringify(join(agentDir, 'turn.mjs'))} ;;
esac
exec ${JSON.stringify(join(fakes, 'claude'))} "$@"
`);
chmodSync(join(agentDir, 'claude'), 0o755);
writeFileSync(join(agentDir, 'turn.mjs'), `import { readFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
spawn('sleep', ['3600'], { stdio: 'ignore' });
const text = readFileSync(process.env.HEAVY_TEXT, 'utf8');
const out = (o) => new Promise((r) => process.stdout.write(JSON.stringify(o) + '\\n', r));
await out(${initLine});
if (process.env.HEAVY_STREAM) {
  await out({ type: 'stream_event', event: { type: 'message_start', message: { id: 'msg_heavy', type: 'message', role: 'assistant', content: [] } } });
  await out({ type: 'stream_event', event: { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } } });
  for (let i = 0; i < text.length; i += 2048) {
    await out({ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: text.slice(i, i + 2048) } } });
    await new Promise((r) => setTimeout(r, 20));
  }
}
await out({ type: 'assistant', message: { id: 'msg_heavy', type: 'message', role: 'assistant', content: [{ type: 'text', text }] } });
setInterval(() => {}, 1 << 30);
`);

// The page's side: counts frame gaps from the desktop on, sets the case going, and reports once
// its text is drawn and SETTLE_MS have passed (for a turn, after Stop has ended it).
const script = (c) => `(() => {
  if (window.top !== window) return;
  const say = (m) => window.webkit.messageHandlers.vorneTest.postMessage(m);
  const c = ${JSON.stringify(c)};
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (f) => { for (;;) { const v = f(); if (v) return v; await sleep(50); } };
  const clickUntil = async (target, done) => { for (;;) { const d = done(); if (d) return d; const t = target(); if (t) t.click(); await sleep(100); } };
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  let started = false;
  const check = async () => {
    if (started) return;
    const skip = [...document.querySelectorAll('[data-first-run] button')].find((b) => b.textContent === 'Skip sign-in');
    if (skip) skip.click();
    if (!document.querySelector('[data-desktop]')) return;
    started = true;
    const ipc = window.__VORNE_IPC__;
    const sql = (query, values) => ipc.invoke('plugin:sql|load', { db: 'sqlite:vorne.db' }).then(() => ipc.invoke('plugin:sql|' + (query.startsWith('SELECT') ? 'select' : 'execute'), { db: 'sqlite:vorne.db', query, values }));
    // Cases that read stored data set it up first and load the page again.
    if (c.seed && !sessionStorage.getItem('seeded')) {
      const now = Date.now();
      if (c.seed === 'cc') {
        // A first run leaves the Command Center off: turned on, as a user would.
        const state = await sql("SELECT value FROM app_state WHERE key = 'plugins.state'", []);
        const saved = state.length ? JSON.parse(state[0].value) : { version: 1, disabled: [] };
        saved.disabled = (saved.disabled ?? []).filter((d) => d !== '@vorne/command-center');
        await sql("INSERT INTO app_state (key, value) VALUES ('plugins.state', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value", [JSON.stringify(saved)]);
        await sql("INSERT OR IGNORE INTO cc_channels (id, kind, division, name, position, created_at) VALUES ('cc-chan-command', 'command', '', 'command', 0, $1)", [now]);
        await sql("INSERT INTO cc_messages (id, channel_id, from_profile_id, to_profile_id, kind, body, mission_ref, ts) VALUES ('bench-heavy', 'cc-chan-command', 'cc-prof-commander', NULL, 'chat', $1, '', $2)", [c.body, now]);
      } else {
        await sql('INSERT INTO projects (id, name, root_path, last_opened_at) VALUES ($1, $2, $3, $4)', ['p-heavy', 'heavy', c.project, now]);
        await sql("INSERT INTO app_state (key, value) VALUES ('last_project_id', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value", [JSON.stringify('p-heavy')]);
      }
      sessionStorage.setItem('seeded', '1');
      location.reload();
      return;
    }
    const gaps = [];
    let last = performance.now();
    let measuring = true;
    const frame = (t) => { gaps.push(t - last); last = t; if (measuring) requestAnimationFrame(frame); };
    requestAnimationFrame(frame);
    say('started');
    let stopMs = null;
    // A page that answers but has not drawn its text by the limit reports what it has.
    const finish = (unfinished) => {
      if (!measuring) return;
      measuring = false;
      const sorted = gaps.slice(1).sort((a, b) => a - b);
      const q = (f) => sorted[Math.min(sorted.length - 1, Math.floor(f * sorted.length))] || 0;
      say('result ' + JSON.stringify({ stopMs, frames: sorted.length, p50: q(0.5), p95: q(0.95), max: q(1), unfinished }));
    };
    setTimeout(() => finish(true), ${LIMIT_S * 1000 - 15000});
    const panel = () => document.querySelector('[data-lumis-panel]');
    const drawn = async (sel) => { await until(() => document.querySelector(sel)); await frames(); };
    if (c.agent) {
      let exited = false, exitAt = 0, heavyAt = 0;
      ipc.on('claude:event', (p) => { if (!heavyAt && JSON.stringify(p).length > 100000) heavyAt = performance.now(); });
      ipc.on('claude:exit', () => { exited = true; exitAt = performance.now(); });
      const toggle = () => [...document.querySelectorAll('header [role="menu"] button')].find((b) => b.textContent.includes('Toggle L.U.M.I.S'));
      await clickUntil(() => document.querySelector('header [data-menu="__app"]'), toggle);
      const box = await clickUntil(toggle, () => !panel()?.hidden && panel()?.querySelector('[data-lumis-input]'));
      if (c.agent === 'rest') {
        await sleep(8000);
      } else {
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, 'Summarise the data');
        box.dispatchEvent(new Event('input', { bubbles: true }));
        await clickUntil(() => panel().querySelector('[data-lumis-send]'), () => panel().querySelector('[data-lumis-stop]'));
        await until(() => heavyAt);
        // Stop pressed 1.5 s after the message came; a page that is busy takes the press when it answers.
        const planned = heavyAt + 1500;
        await sleep(Math.max(0, planned - performance.now()));
        say('stopping');
        panel().querySelector('[data-lumis-stop]')?.click();
        await until(() => exited);
        stopMs = exitAt - planned;
        await drawn('[data-lumis-panel] [data-message="assistant"]');
        if (c.showAll) {
          const more = await until(() => panel().querySelector('[data-show-all]'));
          more.click();
          await until(() => panel().querySelector('[data-show-less]') && !panel().querySelector('[data-drawing]'));
        }
      }
    } else if (c.seed === 'cc') {
      const open = () => document.querySelector('section[data-window="command"]');
      await clickUntil(() => !open() && document.querySelector('[data-dock-tile="command"]'), open);
      await drawn('section[data-window="command"] [data-cc-message]');
    } else {
      const shown = () => document.querySelector('section[data-window="vorne"] [data-workspace]');
      await clickUntil(() => !document.querySelector('section[data-window="vorne"]') && document.querySelector('[data-dock-tile="vorne"]'), shown);
      const item = await until(() => document.querySelector('[data-tree-item="' + c.project + '/handbook.md"]'));
      item.click();
      await until(() => [...document.querySelectorAll('[data-preview] [data-markdown] h2')].length > 3);
      await until(() => !document.querySelector('[data-preview] [data-drawing]'));
      await frames();
    }
    await sleep(${SETTLE_MS});
    finish(false);
  };
  const go = () => check().catch((e) => say('failed ' + e));
  new MutationObserver(go).observe(document, { childList: true, subtree: true });
  go();
})();`;

const env = profileEnv(join(scratch, 'home'));
env.PATH = `${agentDir}:${fakes}:${env.PATH}`;
// BENCH_DISPLAY names an X server to use instead of a private one.
const display = process.env.BENCH_DISPLAY || (await startXvfb(children)).display;

const project = join(scratch, 'project');
mkdirSync(join(project, 'docs'), { recursive: true });
writeFileSync(join(project, 'handbook.md'), doc);
writeFileSync(join(project, 'docs/alpha.md'), '# Alpha\n');

const texts = join(scratch, 'texts');
mkdirSync(texts);
const cases = [{ name: 'L.U.M.I.S at rest', agent: 'rest' }];
for (const [kind, text] of Object.entries(kinds)) {
  writeFileSync(join(texts, kind), text);
  cases.push({ name: `L.U.M.I.S: ${kind}`, agent: 'turn', env: { HEAVY_TEXT: join(texts, kind) } });
}
cases.push({ name: 'L.U.M.I.S: table, streamed', agent: 'turn', env: { HEAVY_TEXT: join(texts, 'table'), HEAVY_STREAM: '1' } });
cases.push({ name: 'L.U.M.I.S: table, Show all', agent: 'turn', showAll: true, env: { HEAVY_TEXT: join(texts, 'table') } });
for (const [kind, text] of Object.entries(kinds)) cases.push({ name: `Command Center: ${kind}`, seed: 'cc', body: text });
cases.push({ name: `preview: document of ${(doc.length / 1e6).toFixed(1)} MB`, seed: 'project', project });
const picked = (process.env.BENCH_HEAVY_CASES ?? '').split(',').filter(Boolean);

// The agent's processes (the stand-in and the sleeper it starts) under `root`.
function agentPids(root) {
  const parent = new Map();
  const cmd = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const st = readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(st.slice(st.lastIndexOf(')') + 2).split(' ')[1]));
      cmd.set(Number(d), readFileSync(`/proc/${d}/cmdline`, 'utf8'));
    } catch { /* gone */ }
  }
  const under = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (p === root) return true;
    return false;
  };
  return [...cmd].filter(([pid, c]) => under(pid) && /turn\.mjs|sleep\0/.test(c)).map(([pid]) => pid);
}

async function run(c) {
  const file = join(scratch, 'page.js');
  writeFileSync(file, script(c));
  const child = spawn(exe, [], { env: { ...env, ...c.env, DISPLAY: display, VORNE_SHELL_TEST_SCRIPT: file }, stdio: ['ignore', 'ignore', 'pipe'] });
  children.add(child);
  let peak = 0;
  let goneMs = null;
  let watching = null;
  let sampling = null;
  const result = await new Promise((resolve, reject) => {
    // A page still busy at the limit gives its row as "over the limit".
    const timer = setTimeout(() => resolve({ timedOut: true }), (LIMIT_S + 90) * 1000);
    createInterface({ input: child.stderr }).on('line', (line) => {
      if (process.env.BENCH_DEBUG) console.error(line);
      if (line === '[test] stopping') {
        const t0 = performance.now();
        watching = setInterval(() => {
          if (agentPids(child.pid).length) return;
          goneMs = performance.now() - t0;
          clearInterval(watching);
        }, 20);
      }
      if (line === '[test] started') sampling = setInterval(() => { peak = Math.max(peak, treeRss(child.pid)); }, 250);
      if (line.startsWith('[test] failed')) reject(new Error(line));
      if (line.startsWith('[test] result ')) {
        clearTimeout(timer);
        resolve(JSON.parse(line.slice('[test] result '.length)));
      }
    });
  });
  clearInterval(sampling);
  await stopWindow(child, children);
  clearInterval(watching);
  // The next case starts from a fresh profile.
  rmSync(join(scratch, 'home'), { recursive: true, force: true });
  profileEnv(join(scratch, 'home'));
  return { ...result, peak, goneMs };
}

console.log(`heavy: single heavy items in the desktop window (${exe})`);
const rows = [];
for (const c of cases) {
  if (picked.length && !picked.some((p) => c.name.startsWith(p)) && c.agent !== 'rest') continue;
  rows.push([c.name, await run(c)]);
  console.error(`${c.name}: ${JSON.stringify(rows.at(-1)[1])}`);
}
const rest = rows[0][1].peak;
console.log('| case | longest stall | frame gap p50 / p95 | peak memory | vs at rest | Stop to turn ended | Stop to processes gone |');
console.log('|---|---|---|---|---|---|---|');
for (const [name, r] of rows)
  if (r.timedOut) console.log(`| ${name} | over ${LIMIT_S} s (no answer) | - | ${r.peak.toFixed(0)} MiB | ${(r.peak / rest).toFixed(2)}x | - | - |`);
  else console.log(`| ${name}${r.unfinished ? ` (not all drawn after ${LIMIT_S - 15} s)` : ''} | ${(r.max / 1000).toFixed(2)} s | ${r.p50.toFixed(0)} / ${r.p95.toFixed(0)} ms | ${r.peak.toFixed(0)} MiB | ` +
    `${(r.peak / rest).toFixed(2)}x | ${r.stopMs != null ? Math.max(0, r.stopMs).toFixed(0) + ' ms' : '-'} | ${r.goneMs != null ? r.goneMs.toFixed(0) + ' ms' : '-'} |`);
process.exit(0);
