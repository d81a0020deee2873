// Times the interface's ranking of stored vectors against a query (bundled from its TypeScript
// source with the interface's own bundler) beside numpy's matrix-vector product over the same
// vectors in one python3 process; median per query of QUERIES queries each.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, '../../web');
const COUNT = 10_000;
const WIDTH = 384;
const queries = Number(process.env.QUERIES || 200);

const { build } = await import(createRequire(join(web, 'package.json')).resolve('vite'));
const out = await build({
  configFile: false,
  logLevel: 'silent',
  root: web,
  build: { write: false, minify: false, lib: { entry: join(web, 'src/apps/archives/search/text.ts'), formats: ['es'], fileName: 'text' } },
});
const code = (Array.isArray(out) ? out[0] : out).output.find((o) => o.type === 'chunk').code;
const { rankVectors } = await import(`data:text/javascript;base64,${Buffer.from(code).toString('base64')}`);

// Deterministic unit vectors.
let seed = 7;
const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31) * 2 - 1;
const unit = () => {
  const v = new Float32Array(WIDTH);
  for (let i = 0; i < WIDTH; i++) v[i] = rnd();
  const n = Math.hypot(...v);
  return v.map((x) => x / n);
};
const stored = Array.from({ length: COUNT }, (_, i) => ({ kind: 'note', id: `n${i}`, vector: unit() }));
const qs = Array.from({ length: queries }, unit);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
for (const q of qs.slice(0, 20)) rankVectors(q, stored, 12, 0.2);
const ours = qs.map((q) => {
  const t = process.hrtime.bigint();
  rankVectors(q, stored, 12, 0.2);
  return Number(process.hrtime.bigint() - t) / 1e6;
});

const work = mkdtempSync(join(tmpdir(), 'vorne-bench-semantic-'));
try {
  const matrix = new Float32Array(COUNT * WIDTH);
  stored.forEach((s, i) => matrix.set(s.vector, i * WIDTH));
  const qm = new Float32Array(queries * WIDTH);
  qs.forEach((q, i) => qm.set(q, i * WIDTH));
  writeFileSync(join(work, 'm.f32'), Buffer.from(matrix.buffer));
  writeFileSync(join(work, 'q.f32'), Buffer.from(qm.buffer));
  const py = `
import sys, time, numpy as np
m = np.fromfile(sys.argv[1], dtype='<f4').reshape(${COUNT}, ${WIDTH})
qs = np.fromfile(sys.argv[2], dtype='<f4').reshape(-1, ${WIDTH})
for q in qs[:20]: m @ q
ts = []
for q in qs:
    t = time.perf_counter(); m @ q; ts.append((time.perf_counter() - t) * 1000)
ts.sort(); print(ts[len(ts) // 2])
`;
  const peer = Number(execFileSync('/usr/bin/python3', ['-c', py, join(work, 'm.f32'), join(work, 'q.f32')], { encoding: 'utf8' }).trim());
  const mine = median(ours);
  console.log(`semantic search over ${COUNT} vectors: ${mine.toFixed(3)} ms per query (median of ${queries}); numpy matrix-vector product ${peer.toFixed(3)} ms`);
  console.log(`ratio (numpy / ours): ${(peer / mine).toFixed(3)}`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
