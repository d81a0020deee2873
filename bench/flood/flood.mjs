// A chat turn whose agent writes without end, streamed for 30 s into the desktop window in a private
// X server, beside the same 30 s with a normal turn: the page's frame delay (the gaps between its
// animation frames), how long Stop takes to end the turn, and the peak resident memory of the
// window's process tree (the window, its web processes and the agent).
// Usage: node flood.mjs VORNE_EXE FAKES_DIR
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { profileEnv, startXvfb, stopWindow } from '../lib/desktop.mjs';

const [exe, fakes] = process.argv.slice(2);
const SECONDS = Number(process.env.BENCH_FLOOD_S || 30);
const scratch = mkdtempSync(join(tmpdir(), 'vorne-bench-flood-'));
const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

// The page's side: once the desktop shows, counts frame gaps, starts the turn, and after the span
// presses Stop (the cancel the chat surfaces send) and reports how long the turn took to end.
const script = (scenario) => `(() => {
  if (window.top !== window) return;
  const say = (m) => window.webkit.messageHandlers.vorneTest.postMessage(m);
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
    let events = 0, stopAt = 0;
    ipc.on('claude:event', (p) => { if (p.chatId === 'bench') events++; });
    ipc.on('claude:exit', (p) => {
      if (p.chatId !== 'bench' || !stopAt) return;
      measuring = false;
      const sorted = gaps.slice(1).sort((a, b) => a - b);
      const q = (f) => sorted[Math.min(sorted.length - 1, Math.floor(f * sorted.length))] || 0;
      say('result ' + JSON.stringify({ stopMs: performance.now() - stopAt, frames: sorted.length, p50: q(0.5), p95: q(0.95), max: q(1), events }));
    });
    ipc.invoke('claude_send', { chatId: 'bench', prompt: 'scenario=${scenario}' }).catch((e) => say('send failed ' + e));
    say('started');
    setTimeout(() => { stopAt = performance.now(); ipc.invoke('claude_cancel', { chatId: 'bench' }); }, ${SECONDS * 1000});
  };
  new MutationObserver(check).observe(document, { childList: true, subtree: true });
  check();
})();`;

// Resident memory of `root` and every process under it, in MiB.
function treeRss(root) {
  const parent = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  let kb = 0;
  for (const pid of parent.keys()) {
    let p = pid;
    while (p > 1 && p !== root) p = parent.get(p) ?? 0;
    if (p !== root) continue;
    try {
      const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) kb += Number(m[1]);
    } catch { /* gone */ }
  }
  return kb / 1024;
}

const env = profileEnv(join(scratch, 'home'));
env.PATH = `${fakes}:${env.PATH}`;
const { display } = await startXvfb(children);

async function run(scenario) {
  const file = join(scratch, `${scenario}.js`);
  writeFileSync(file, script(scenario));
  const child = spawn(exe, [], { env: { ...env, DISPLAY: display, VORNE_SHELL_TEST_SCRIPT: file }, stdio: ['ignore', 'ignore', 'pipe'] });
  children.add(child);
  let peak = 0;
  let sampling = null;
  const result = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${scenario}: no result within ${SECONDS + 150} s`)), (SECONDS + 150) * 1000);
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

console.log(`flood: ${SECONDS} s of a chat turn into the desktop window, then Stop`);
const normal = await run('stream');
const flood = await run('flood');
for (const [name, r] of [['normal', normal], ['flood', flood]])
  console.log(`  ${name.padEnd(7)} frame gap p50 ${r.p50.toFixed(0)} ms, p95 ${r.p95.toFixed(0)} ms, max ${r.max.toFixed(0)} ms; ` +
    `Stop to end ${r.stopMs.toFixed(0)} ms; ${r.events} events; peak memory ${r.peak.toFixed(0)} MiB`);
const ratio = flood.peak / normal.peak;
console.log(`flood: peak memory ${ratio.toFixed(2)}x the normal turn's (goal under 2x); Stop ${flood.stopMs <= 1000 ? 'within' : 'over'} 1 s (goal within)`);
process.exit(0);
