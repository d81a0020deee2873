// Start-up of the desktop window in a private X server: from the process start to the page's first
// paint, and to the desktop drawn (the frame after it is in the page), medians over repeated
// starts with one profile. The peer is a bare WebKitGTK window of the same size showing the same
// page, served by vorne-test-host with the same native commands over HTTP, timed the same way.
// Both windows report through the same injected script; the times are on the system clock.
// Usage: node window.mjs VORNE_EXE TEST_HOST_EXE BARE_WINDOW_EXE DIST
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { profileEnv, startXvfb } from '../lib/desktop.mjs';

const [exe, hostExe, bareExe, dist] = process.argv.slice(2);
const STARTS = Number(process.env.BENCH_STARTS || 10);
const scratch = mkdtempSync(join(tmpdir(), 'vorne-bench-window-'));
const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

// Reports the first contentful paint and the frame after the desktop (or, for the warm-up start,
// after skipping the first-run sign-in) as times since the epoch.
const script = (skip) => `(() => {
  if (window.top !== window) return;
  const say = (m) => window.webkit.messageHandlers.vorneTest.postMessage(m);
  const at = () => performance.timeOrigin + performance.now();
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (e.name === 'first-contentful-paint') say('paint ' + (performance.timeOrigin + e.startTime));
    }).observe({ type: 'paint', buffered: true });
  } catch { say('paint unsupported'); }
  let done = false;
  const check = () => {
    if (done) return;
    ${skip ? `const skip = [...document.querySelectorAll('[data-first-run] button')].find((b) => b.textContent === 'Skip sign-in');
    if (skip) skip.click();` : ''}
    if (!document.querySelector('[data-desktop]')) return;
    done = true;
    requestAnimationFrame(() => requestAnimationFrame(() => say('desktop ' + at())));
  };
  new MutationObserver(check).observe(document, { childList: true, subtree: true });
  check();
})();`;
writeFileSync(join(scratch, 'report.js'), script(false));
writeFileSync(join(scratch, 'warm.js'), script(true));

const profile = (name) => profileEnv(join(scratch, name));

function lines(child, onLine) {
  createInterface({ input: child.stderr }).on('line', onLine);
}

// One start until the desktop is drawn: [first paint, desktop] in ms after the spawn.
function once(command, args, env) {
  return new Promise((resolve, reject) => {
    const t0 = Date.now();
    const child = spawn(command, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    children.add(child);
    let paint = NaN;
    const timer = setTimeout(() => finish(new Error(`${command}: no desktop within 120 s`)), 120_000);
    const finish = (err, value) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      child.once('close', () => {
        children.delete(child);
        err ? reject(err) : resolve(value);
      });
    };
    child.once('error', reject);
    lines(child, (line) => {
      if (process.env.BENCH_DEBUG) console.error(line);
      const m = /^\[test\] (paint|desktop) ([\d.]+)$/.exec(line);
      if (!m) return;
      if (m[1] === 'paint') paint = Number(m[2]) - t0;
      else finish(null, [paint, Number(m[2]) - t0]);
    });
  });
}

// `start(script)` gives [command, args, env] for a start with that reporting script.
async function series(start) {
  await once(...start(join(scratch, 'warm.js'))); // the first start skips the sign-in and warms the caches
  const paints = [], desktops = [];
  for (let i = 0; i < STARTS; i++) {
    const [p, d] = await once(...start(join(scratch, 'report.js')));
    paints.push(p);
    desktops.push(d);
  }
  const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
  return { paint: median(paints), desktop: median(desktops) };
}

const { display } = await startXvfb(children);

const ours = profile('ours');
const a = exe === '-' ? null : await series((s) => [exe, [], { ...ours, DISPLAY: display, VORNE_SHELL_TEST_SCRIPT: s }]);

const peerEnv = profile('peer');
const host = spawn(hostExe, ['--dist', dist], { env: peerEnv, stdio: ['ignore', 'pipe', 'inherit'] });
children.add(host);
const port = await new Promise((resolve, reject) => {
  host.once('exit', (code) => reject(new Error(`vorne-test-host exited with ${code}`)));
  createInterface({ input: host.stdout }).on('line', (line) => {
    const m = /^listening on 127\.0\.0\.1:(\d+)$/.exec(line.trim());
    if (m) resolve(Number(m[1]));
  });
});
const url = `http://127.0.0.1:${port}/`;
const b = await series((s) => [bareExe, [url, s], { ...peerEnv, DISPLAY: display }]);
const row = (label, ours, peer) =>
  console.log(`${label.padEnd(40)} ${ours.toFixed(0).padStart(8)} ms   bare WebKitGTK window ${peer.toFixed(0).padStart(8)} ms  ratio ${(peer / ours).toFixed(2)}`);
console.log(`startup: desktop window, medians of ${STARTS} starts (ratio > 1 means faster than the peer)`);
if (a) {
  row('window to first paint', a.paint, b.paint);
  row('window to desktop drawn', a.desktop, b.desktop);
} else console.log(`bare WebKitGTK window: first paint ${b.paint.toFixed(0)} ms, desktop drawn ${b.desktop.toFixed(0)} ms`);
process.exit(0);
