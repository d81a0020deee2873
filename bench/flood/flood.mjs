// Streams of real size into the desktop window in a private X server, each for 15 s, beside the same
// 15 s with a normal turn: a chat agent writing one line without end, a working agent's distinct
// steps (a text, a Bash call, an 8 KB result) as fast as the pipe takes them and at 20 messages a
// second, a language server publishing 2,000 distinct diagnostics per message for 20 documents,
// and one 400 MB message from a language server; and a stored L.U.M.I.S thread of 2,000 varied
// messages reopened, read from its end to its top and back. The agent turns are sent from the
// L.U.M.I.S panel and stopped with its Stop button, so what the page does with each step (the
// transcript, its tool chips, its Markdown) is measured with them. For each: the page's longest
// stall (the longest gap between its animation frames, with the median and 95th percentile), the
// peak resident memory of the window's process tree (window, web processes, agent or server), and
// the time from Stop to the stream's processes gone (its exit event on the page, sent once they
// are reaped). BENCH_FLOOD_CASES picks cases by name (comma-separated).
// Usage: node flood.mjs VORNE_EXE FAKES_DIR
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { profileEnv, startXvfb, stopWindow, treeRss } from '../lib/desktop.mjs';

const [exe, fakes] = process.argv.slice(2);
const SECONDS = Number(process.env.BENCH_FLOOD_S || 15);
const scratch = mkdtempSync(join(tmpdir(), 'vorne-bench-flood-'));
const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

// A stored L.U.M.I.S thread of n varied messages: questions, and replies of Markdown (lists, code,
// tables) with tool calls and their results.
function thread(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    if (i % 2 === 0) {
      out.push({ id: 'q' + i, role: 'user', content: 'Question ' + i + ': where is module_' + i + ' used?' + ' and why'.repeat(i % 9) });
      continue;
    }
    const md = ['Step ' + i + ' of the work:', '', '- reads src/module_' + i + '.ts', '- finds ' + (i % 13) + ' callers', '',
      '```ts', 'export const value' + i + ' = ' + i + ';', '```', '',
      '| file | uses |', '|---|---|', '| a' + i + '.ts | ' + (i % 5) + ' |'].slice(0, 4 + (i % 9)).join('\n');
    out.push({ id: 'r' + i, role: 'assistant', content: [
      { type: 'text', text: md },
      { type: 'tool_use', id: 'tu' + i, name: 'Bash', input: { command: 'grep -rn module_' + i + ' src' }, state: 'ok', result: ('src/a' + i + '.ts:1: import ').repeat(1 + (i % 20)) },
      { type: 'text', text: 'Done with **' + i + '**.' },
    ] });
  }
  return out;
}

// The page's side: once the desktop shows, counts frame gaps, starts the stream, and after the span
// presses Stop (the cancel the chat surfaces send, or the editor's server stop) and reports how long
// the stream took to end.
const script = (c) => `(() => {
  if (window.top !== window) return;
  const thread = ${thread.toString()};
  const say = (m) => window.webkit.messageHandlers.vorneTest.postMessage(m);
  const c = ${JSON.stringify(c)};
  let started = false;
  const check = () => {
    if (started) return;
    const skip = [...document.querySelectorAll('[data-first-run] button')].find((b) => b.textContent === 'Skip sign-in');
    if (skip) skip.click();
    if (!document.querySelector('[data-desktop]')) return;
    started = true;
    const ipc = window.__VORNE_IPC__;
    const gaps = [];
    let last = performance.now();
    let measuring = true;
    const frame = (t) => { gaps.push(t - last); last = t; if (measuring) requestAnimationFrame(frame); };
    requestAnimationFrame(frame);
    let events = 0, stopAt = 0, ended = false, reason = null;
    const report = () => {
      measuring = false;
      const sorted = gaps.slice(1).sort((a, b) => a - b);
      const q = (f) => sorted[Math.min(sorted.length - 1, Math.floor(f * sorted.length))] || 0;
      say('result ' + JSON.stringify({ stopMs: ended ? 0 : performance.now() - stopAt, frames: sorted.length, p50: q(0.5), p95: q(0.95), max: q(1), events, reason }));
    };
    // A stream that has ended by itself before Stop has its figures taken at the span's end.
    const exited = () => {
      if (stopAt) report();
      else ended = true;
    };
    const begin = () => { say('started'); setTimeout(() => {
      stopAt = performance.now();
      if (ended) report();
      else stop();
    }, ${SECONDS * 1000}); };
    let stop;
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const clickUntil = async (target, done) => {
      for (;;) {
        const d = done();
        if (d) return d;
        target()?.click();
        await sleep(100);
      }
    };
    const panel = () => document.querySelector('[data-lumis-panel]');
    const openLumis = async () => {
      const toggle = () => [...document.querySelectorAll('header [role="menu"] button')].find((b) => b.textContent.includes('Toggle L.U.M.I.S'));
      await clickUntil(() => document.querySelector('header [data-menu="__app"]'), toggle);
      return clickUntil(toggle, () => !panel()?.hidden && panel()?.querySelector('[data-lumis-input]'));
    };
    if (c.agent) {
      // Sent from the L.U.M.I.S panel: the fake agent's scenario comes from its environment.
      ipc.on('claude:event', () => { events++; });
      ipc.on('claude:exit', () => exited());
      (async () => {
        const box = await openLumis();
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, 'Read the project');
        box.dispatchEvent(new Event('input', { bubbles: true }));
        // A short turn may have ended before its Stop button was seen.
        await clickUntil(() => panel().querySelector('[data-lumis-send]'), () => panel().querySelector('[data-lumis-stop]') || ended);
        begin();
      })().catch((e) => say('send failed ' + e));
      stop = () => {
        say('stopping');
        panel().querySelector('[data-lumis-stop]')?.click();
      };
    } else if (c.thread) {
      // The first load stores the thread and loads the page again; the second opens it.
      (async () => {
        const sql = (query, values) => ipc.invoke('plugin:sql|load', { db: 'sqlite:vorne.db' }).then(() => ipc.invoke('plugin:sql|' + (query.startsWith('SELECT') ? 'select' : 'execute'), { db: 'sqlite:vorne.db', query, values }));
        const have = await sql("SELECT id FROM chats WHERE id = 'bench-thread'", []);
        if (!have.length) {
          const now = Date.now();
          await sql('INSERT INTO chats (id, title, messages_json, searchable_text, session_id, project_id, total_cost_usd, origin, created_at, updated_at) VALUES ($1, $2, $3, $4, NULL, NULL, 0, $5, $6, $7)',
            ['bench-thread', 'A long thread', JSON.stringify(thread(c.thread)), 'A long thread', 'lumis', now, now]);
          location.reload();
          return;
        }
        begin();
        await openLumis();
        const list = await clickUntil(() => null, () => panel().querySelector('[data-lumis-body]'));
        // From the end to the top, 40 steps of a fortieth of the way each, and back to the end at once.
        const step = Math.max(list.clientHeight, list.scrollHeight / 40);
        for (let top = list.scrollTop; top > 0; top = list.scrollTop) {
          list.scrollTop = Math.max(0, top - step);
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          events++;
        }
        list.scrollTop = list.scrollHeight;
        await sleep(1000);
        ended = true;
        if (stopAt) report();
      })().catch((e) => say('send failed ' + e));
      stop = () => {};
    } else {
      ipc.on('lsp:message', (p) => { if (p.serverId === 'bench') events++; });
      ipc.on('lsp:exit', (p) => { if (p.serverId === 'bench') { reason = p.reason ?? null; exited(); } });
      ipc.invoke('lsp_start', { serverId: 'bench', cmd: 'node', args: c.server, root: '/' }).catch((e) => say('send failed ' + e));
      stop = () => ipc.invoke('lsp_stop', { serverId: 'bench' });
      begin();
    }
  };
  new MutationObserver(check).observe(document, { childList: true, subtree: true });
  check();
})();`;

const env = profileEnv(join(scratch, 'home'));
env.PATH = `${fakes}:${env.PATH}`;
// BENCH_DISPLAY names an X server to use instead of a private one.
const display = process.env.BENCH_DISPLAY || (await startXvfb(children)).display;

const flood = `${fakes}/lsp_flood.js`;
const cases = [
  { name: 'normal turn', agent: 'stream' },
  { name: 'agent: one line repeated', agent: 'flood' },
  { name: 'agent: distinct steps unthrottled', agent: 'steps' },
  { name: 'agent: distinct steps at 20/s', agent: 'steps', env: { FAKE_CLAUDE_STEP_PAUSE: '0.05' } },
  { name: 'diagnostics flood', server: [flood, '--docs', '20', '--count', '2000'] },
  { name: 'one 400 MB server message', server: [flood, '--huge', '400'] },
  { name: 'thread of 2000 messages reopened', thread: 2000 },
];
const picked = (process.env.BENCH_FLOOD_CASES ?? '').split(',').filter(Boolean);

// The fake agent's processes (itself and the sleeper it starts) under `root`.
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
  return [...cmd].filter(([pid, c]) => under(pid) && /fakes\/claude|sleep\0/.test(c)).map(([pid]) => pid);
}

async function run(c) {
  const file = join(scratch, 'page.js');
  writeFileSync(file, script(c));
  const child = spawn(exe, [], { env: { ...env, ...c.env, ...(c.agent ? { FAKE_CLAUDE_SCENARIO: c.agent } : {}), DISPLAY: display, VORNE_SHELL_TEST_SCRIPT: file }, stdio: ['ignore', 'ignore', 'pipe'] });
  children.add(child);
  let peak = 0;
  // From the Stop press to the last of the agent's processes gone from the window's tree.
  let goneMs = null;
  let watching = null;
  let sampling = null;
  const result = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${c.name}: no result within ${SECONDS + 150} s`)), (SECONDS + 150) * 1000);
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
      if (line.startsWith('[test] send failed')) reject(new Error(line));
      if (line.startsWith('[test] result ')) {
        clearTimeout(timer);
        resolve(JSON.parse(line.slice('[test] result '.length)));
      }
    });
  });
  clearInterval(sampling);
  await stopWindow(child, children);
  clearInterval(watching);
  return { ...result, peak, goneMs };
}

console.log(`flood: ${SECONDS} s of each stream into the desktop window, then Stop`);
const rows = [];
for (const c of cases) {
  if (picked.length && !picked.includes(c.name) && c.agent !== 'stream') continue;
  rows.push([c.name, await run(c)]);
  console.error(`${c.name}: ${JSON.stringify(rows.at(-1)[1])}`);
}
const rest = rows[0][1].peak;
console.log('| case | longest stall | frame gap p50 / p95 | peak memory | vs normal turn | Stop to processes gone | Stop to exit on the page | events |');
console.log('|---|---|---|---|---|---|---|---|');
for (const [name, r] of rows)
  console.log(`| ${name} | ${(r.max / 1000).toFixed(2)} s | ${r.p50.toFixed(0)} / ${r.p95.toFixed(0)} ms | ${r.peak.toFixed(0)} MiB | ` +
    `${(r.peak / rest).toFixed(2)}x | ${r.goneMs != null ? r.goneMs.toFixed(0) + ' ms' : '-'} | ${r.stopMs ? r.stopMs.toFixed(0) + ' ms' : 'ended by itself'} | ${r.events}${r.reason ? ' (' + r.reason + ')' : ''} |`);
process.exit(0);
