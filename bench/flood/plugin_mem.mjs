// A community plug-in whose background code allocates memory without end, in the desktop window in
// a private X server, beside the same window with a plug-in that only ticks: the peak resident
// memory of the window's process tree, how long the memory watch took to hold the plug-ins, the
// memory once the page came back without them, and whether they stay held.
// Usage: node plugin_mem.mjs VORNE_EXE
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { profileEnv, startXvfb, stopWindow, treeRss } from '../lib/desktop.mjs';

const [exe] = process.argv.slice(2);
const BUDGET_MB = Number(process.env.BENCH_PLUGIN_MEM_BUDGET_MB || 2048);
const REST_S = Number(process.env.BENCH_PLUGIN_MEM_REST_S || 20);
const scratch = mkdtempSync(join(tmpdir(), 'vorne-bench-plugin-mem-'));
const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

const BACKGROUND = {
  // Keeps a timer going and nothing else.
  calm: 'let n = 0; setInterval(() => { n += 1; }, 100);',
  // 16 MiB more every 100 ms, every page touched so that it is resident.
  greedy: 'const hoard = []; setInterval(() => { const a = new Float64Array(2 << 20); a.fill(hoard.length); hoard.push(a); }, 100);',
};

function writePackage(kind) {
  const dir = join(scratch, `${kind}.vorne-plugin`);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'vorne-plugin.json'), JSON.stringify({
    id: `bench-${kind}`, name: `Bench ${kind}`, version: '1.0.0', apiVersion: '1', engines: { vorne: '^0.1.0' },
    publisher: 'Bench', entrypoints: { background: 'background.js' }, activationEvents: ['onStartup'],
    contributes: {}, permissions: [],
  }, null, 2));
  writeFileSync(join(dir, 'background.js'), BACKGROUND[kind]);
  return dir;
}

// The page's side: installs the package once and loads the page again, so that it starts as an
// installed plug-in does; then says when the desktop runs with it.
const script = (id, dir) => `(() => {
  if (window.top !== window) return;
  const say = (m) => window.webkit.messageHandlers.vorneTest.postMessage(m);
  let installing = false, running = false;
  const check = async () => {
    const skip = [...document.querySelectorAll('[data-first-run] button')].find((b) => b.textContent === 'Skip sign-in');
    if (skip) skip.click();
    if (!document.querySelector('[data-desktop]') || installing) return;
    // The desktop asks for the start-up state once, at its start (asking again would take a start-up
    // still under way for a crash); the bench reads the notice it shows.
    const text = document.body.innerText;
    if (text.includes('Community safe mode')) {
      // The notice names the plug-ins it holds.
      say('held ' + JSON.stringify({ pluginIds: text.includes(${JSON.stringify(id)}) ? [${JSON.stringify(id)}] : [] }));
      installing = true;
      return;
    }
    if (running) return;
    running = true;
    const ipc = window.__VORNE_IPC__;
    const list = await ipc.invoke('plugin_list_installed', {});
    if (!list.some((p) => p.manifest.id === ${JSON.stringify(id)})) {
      installing = true;
      const seen = await ipc.invoke('plugin_inspect_directory', { sourcePath: ${JSON.stringify(dir)} });
      await ipc.invoke('plugin_install_directory', { sourcePath: ${JSON.stringify(dir)}, expectedFingerprint: seen.fingerprint, approvedPermissions: [] });
      say('installed');
      location.reload();
      return;
    }
    say('running');
  };
  new MutationObserver(() => void check()).observe(document, { childList: true, subtree: true });
  void check();
})();`;

const display = process.env.BENCH_DISPLAY || (await startXvfb(children)).display;

async function run(kind) {
  const id = `bench-${kind}`;
  const env = profileEnv(join(scratch, `home-${kind}`));
  const file = join(scratch, `${kind}.js`);
  writeFileSync(file, script(id, writePackage(kind)));
  const child = spawn(exe, [], {
    env: { ...env, DISPLAY: display, VORNE_SHELL_TEST_SCRIPT: file, VORNE_PAGE_MEMORY_BUDGET_MB: String(BUDGET_MB) },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  children.add(child);
  let peak = 0, after = 0, startedAt = 0, heldAt = 0, comesBackHeld = false;
  const sampling = setInterval(() => {
    if (!startedAt) return;
    const rss = treeRss(child.pid);
    peak = Math.max(peak, rss);
    if (heldAt) after = rss;
  }, 250);
  await new Promise((resolve, reject) => {
    const limit = setTimeout(() => reject(new Error(`${kind}: no end within 300 s`)), 300_000);
    const finish = () => { clearTimeout(limit); resolve(); };
    createInterface({ input: child.stderr }).on('line', (line) => {
      if (process.env.BENCH_DEBUG) console.error(line);
      if (line === '[test] running' && !startedAt) {
        startedAt = Date.now();
        if (kind === 'calm') setTimeout(finish, REST_S * 1000);
      }
      if (line.startsWith('[plugins] ') && line.includes(id) && !heldAt) heldAt = Date.now();
      // The page came back: its memory is read a few seconds later.
      if (line.startsWith('[test] held ') && heldAt) {
        comesBackHeld = JSON.parse(line.slice('[test] held '.length)).pluginIds.includes(id);
        setTimeout(finish, Number(process.env.BENCH_PLUGIN_MEM_AFTER_S || 5) * 1000);
      }
    });
  });
  clearInterval(sampling);
  await stopWindow(child, children);
  return { peak, after, heldS: heldAt ? (heldAt - startedAt) / 1000 : null, comesBackHeld };
}

console.log(`plugin_mem: a plug-in allocating 160 MiB/s in the desktop window; page budget ${BUDGET_MB} MiB`);
const calm = await run('calm');
const greedy = await run('greedy');
console.log(`  at rest    peak memory ${calm.peak.toFixed(0)} MiB over ${REST_S} s`);
console.log(`  allocating peak memory ${greedy.peak.toFixed(0)} MiB; held after ${greedy.heldS?.toFixed(1)} s; ` +
  `${greedy.after.toFixed(0)} MiB once the page came back; ${greedy.comesBackHeld ? 'comes back held' : 'NOT held'}`);
console.log(`plugin_mem: peak ${(greedy.peak / calm.peak).toFixed(2)}x the window at rest with a calm plug-in; ` +
  `${(greedy.after / calm.peak).toFixed(2)}x after the hold (goal: bounded by the budget, back near rest)`);
process.exit(0);
