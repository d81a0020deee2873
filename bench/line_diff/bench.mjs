// Times the interface's line diff (bundled from its TypeScript source with the interface's own
// bundler) against git's minimal diff on the same texts, median of RUNS rounds each.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, '../../web');
const runs = Number(process.env.RUNS || 7);
const LINES = 20_000;
const CHANGES = 300;

const { build } = await import(createRequire(join(web, 'package.json')).resolve('vite'));
const out = await build({
  configFile: false,
  logLevel: 'silent',
  root: web,
  build: { write: false, minify: false, lib: { entry: join(web, 'src/apps/vorne/model/lineDiff.ts'), formats: ['es'], fileName: 'lineDiff' } },
});
const code = (Array.isArray(out) ? out[0] : out).output.find((o) => o.type === 'chunk').code;
const { lineDiff, diffCounts } = await import(`data:text/javascript;base64,${Buffer.from(code).toString('base64')}`);

// A deterministic source file and a copy with 300 scattered edits (replacements, insertions, deletions).
let seed = 42;
const rnd = (n) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) % n);
const words = 'const let value index buffer render token queue parser window return if else for'.split(' ');
const a = Array.from({ length: LINES }, (_, i) => `${'  '.repeat(rnd(4))}${words[rnd(words.length)]} ${words[rnd(words.length)]}_${i % 97} = ${rnd(1000)};`);
const b = [...a];
const spots = new Set();
while (spots.size < CHANGES) spots.add(rnd(LINES - 10));
for (const at of [...spots].sort((x, y) => y - x)) {
  const kind = rnd(3);
  if (kind === 0) b[at] = `changed ${at}`;
  else if (kind === 1) b.splice(at, 0, `inserted ${at}`);
  else b.splice(at, 1);
}
const oldText = a.join('\n');
const newText = b.join('\n');

const dir = mkdtempSync(join(tmpdir(), 'vorne-bench-diff-'));
try {
  writeFileSync(join(dir, 'a.txt'), oldText + '\n');
  writeFileSync(join(dir, 'b.txt'), newText + '\n');
  const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
  const time = (fn) => {
    const t = process.hrtime.bigint();
    const r = fn();
    return [Number(process.hrtime.bigint() - t) / 1e6, r];
  };

  const ours = [];
  let counts;
  for (let i = 0; i < runs; i++) {
    const [ms, hunks] = time(() => lineDiff(oldText, newText));
    ours.push(ms);
    counts = diffCounts(hunks);
  }
  const git = [];
  let gitCounts;
  for (let i = 0; i < runs; i++) {
    const [ms, text] = time(() => {
      try {
        return execFileSync('git', ['diff', '--no-index', '--minimal', '--no-color', '-U0', 'a.txt', 'b.txt'], { cwd: dir, encoding: 'utf8', maxBuffer: 1 << 26 });
      } catch (e) {
        if (e.status === 1) return e.stdout; // differences found
        throw e;
      }
    });
    git.push(ms);
    const lines = text.split('\n');
    gitCounts = {
      added: lines.filter((l) => l.startsWith('+') && !l.startsWith('+++')).length,
      removed: lines.filter((l) => l.startsWith('-') && !l.startsWith('---')).length,
    };
  }
  const o = median(ours);
  const g = median(git);
  console.log(`line diff, ${LINES} lines, ${CHANGES} changes: +${counts.added} -${counts.removed} (git +${gitCounts.added} -${gitCounts.removed})`);
  console.log(`  lineDiff            median ${o.toFixed(1)} ms`);
  console.log(`  git diff --minimal  median ${g.toFixed(1)} ms (process included)`);
  console.log(`  ratio lineDiff / git = ${(o / g).toFixed(2)} (goal: at most 2)`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
