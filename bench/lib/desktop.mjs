// What the benchmarks of the desktop window share: a private X server and a fresh profile.
import { spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

// BENCH_XVFB_DISPLAYS (":950,:951") names the displays to take, one per server started, where the
// machine's display numbers are shared out; otherwise the server takes the first free one.
const fixedDisplays = (process.env.BENCH_XVFB_DISPLAYS ?? '').split(',').filter(Boolean);

/** Starts Xvfb on a free display; `children` gets the process, to be killed at exit. Resolves with the display. */
export function startXvfb(children) {
  const fixed = fixedDisplays.shift();
  const x = spawn('Xvfb', [...(fixed ? [fixed] : []), '-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  children.add(x);
  return new Promise((resolve) => {
    let s = '';
    x.stdio[3].on('data', (d) => {
      s += d;
      if (s.includes('\n')) resolve({ display: ':' + s.trim(), process: x });
    });
  });
}

/** The environment of a fresh profile in `home`, its XDG folders made. */
export function profileEnv(home) {
  const env = {
    ...process.env, HOME: home, WAYLAND_DISPLAY: '',
    XDG_DATA_HOME: join(home, '.local/share'), XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'), XDG_STATE_HOME: join(home, '.local/state'),
  };
  for (const d of [env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_CACHE_HOME, env.XDG_STATE_HOME]) mkdirSync(d, { recursive: true });
  delete env.VORNE_DB_PATH;
  return env;
}

/** Asks a window to quit (killing it after 10 s) and waits until it has; drops it from `children`. */
export async function stopWindow(child, children) {
  const closed = new Promise((r) => child.once('close', r));
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), 10_000);
  await closed;
  clearTimeout(t);
  children.delete(child);
}

// Resident memory of `root` and every process under it, in MiB.
export function treeRss(root) {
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
