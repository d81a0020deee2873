// Streams of real size into the desktop window in a private X server, each for 15 s, beside the same
// 15 s with a normal turn: a chat agent writing one line without end, a working agent's distinct
// steps (a text, a Bash call, an 8 KB result) as fast as the pipe takes them and at 20 messages a
// second, a language server publishing 2,000 distinct diagnostics per message for 20 documents,
// and one 400 MB message from a language server. For each: the page's longest stall (the longest
// gap between its animation frames, with the median and 95th percentile), the peak resident memory
// of the window's process tree (window, web processes, agent or server), and the time from Stop to
// the stream's processes gone (its exit event on the page, sent once they are reaped).
// BENCH_FLOOD_CASES picks cases by name (comma-separated).
// Usage: node flood.mjs VORNE_EXE FAKES_DIR
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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

// The page's side: once the desktop shows, counts frame gaps, starts the stream, and after the span
// presses Stop (the cancel the chat surfaces send, or the editor's server stop) and reports how long
// the stream took to end.
const script = (c) => `(() => {
  if (window.top !== window) return;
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
    let stop;
    if (c.agent) {
      ipc.on('claude:event', (p) => { if (p.chatId === 'bench') events++; });
      ipc.on('claude:exit', (p) => { if (p.chatId === 'bench') exited(); });
      ipc.invoke('claude_send', { chatId: 'bench', prompt: 'scenario=' + c.agent }).catch((e) => say('send failed ' + e));
      stop = () => ipc.invoke('claude_cancel', { chatId: 'bench' });
    } else {
      ipc.on('lsp:message', (p) => { if (p.serverId === 'bench') events++; });
      ipc.on('lsp:exit', (p) => { if (p.serverId === 'bench') { reason = p.reason ?? null; exited(); } });
      ipc.invoke('lsp_start', { serverId: 'bench', cmd: 'node', args: c.server, root: '/' }).catch((e) => say('send failed ' + e));
      stop = () => ipc.invoke('lsp_stop', { serverId: 'bench' });
    }
    say('started');
    setTimeout(() => {
      stopAt = performance.now();
      if (ended) report();
      else stop();
    }, ${SECONDS * 1000});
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
];
const picked = (process.env.BENCH_FLOOD_CASES ?? '').split(',').filter(Boolean);

async function run(c) {
  const file = join(scratch, 'page.js');
  writeFileSync(file, script(c));
  const child = spawn(exe, [], { env: { ...env, ...c.env, DISPLAY: display, VORNE_SHELL_TEST_SCRIPT: file }, stdio: ['ignore', 'ignore', 'pipe'] });
  children.add(child);
  let peak = 0;
  let sampling = null;
  const result = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${c.name}: no result within ${SECONDS + 150} s`)), (SECONDS + 150) * 1000);
    createInterface({ input: child.stderr }).on('line', (line) => {
      if (process.env.BENCH_DEBUG) console.error(line);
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
  return { ...result, peak };
}

console.log(`flood: ${SECONDS} s of each stream into the desktop window, then Stop`);
const rows = [];
for (const c of cases) {
  if (picked.length && !picked.includes(c.name) && c.agent !== 'stream') continue;
  rows.push([c.name, await run(c)]);
}
const rest = rows[0][1].peak;
console.log('| case | longest stall | frame gap p50 / p95 | peak memory | vs normal turn | Stop to gone | events |');
console.log('|---|---|---|---|---|---|---|');
for (const [name, r] of rows)
  console.log(`| ${name} | ${(r.max / 1000).toFixed(2)} s | ${r.p50.toFixed(0)} / ${r.p95.toFixed(0)} ms | ${r.peak.toFixed(0)} MiB | ` +
    `${(r.peak / rest).toFixed(2)}x | ${r.stopMs ? r.stopMs.toFixed(0) + ' ms' : 'ended by itself'} | ${r.events}${r.reason ? ' (' + r.reason + ')' : ''} |`);
process.exit(0);
