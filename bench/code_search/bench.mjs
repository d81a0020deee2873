// Times the code index's ranking (bundled from its TypeScript source with the interface's own
// bundler) against a plain dot-product loop over one packed Float32Array, median of RUNS rounds.
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, '../../web');
const runs = Number(process.env.RUNS || 15);
const CHUNKS = 20_000;
const DIM = 384;

const { build } = await import(createRequire(join(web, 'package.json')).resolve('vite'));
const out = await build({
  configFile: false,
  logLevel: 'silent',
  root: web,
  build: { write: false, minify: false, lib: { entry: join(web, 'src/apps/vorne/vornix/rank.ts'), formats: ['es'], fileName: 'rank' } },
});
const code = (Array.isArray(out) ? out[0] : out).output.find((o) => o.type === 'chunk').code;
const { rankChunks } = await import(`data:text/javascript;base64,${Buffer.from(code).toString('base64')}`);

// Deterministic unit vectors, as the sentence model gives them.
let seed = 7;
const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31) - 0.5;
const unit = () => {
  const v = Float32Array.from({ length: DIM }, rnd);
  const n = Math.hypot(...v);
  for (let i = 0; i < DIM; i++) v[i] /= n;
  return v;
};
const packed = new Float32Array(CHUNKS * DIM);
const rows = [];
for (let c = 0; c < CHUNKS; c++) {
  const v = unit();
  packed.set(v, c * DIM);
  rows.push({ path: `src/f${c % 500}.ts`, startLine: 1 + c, endLine: 70 + c, vector: packed.subarray(c * DIM, (c + 1) * DIM) });
}
const query = unit();
// Some chunks close to the query, so the threshold keeps a few.
for (let c = 0; c < CHUNKS; c += 997) for (let i = 0; i < DIM; i++) packed[c * DIM + i] = query[i];

const peer = () => {
  const scores = new Float32Array(CHUNKS);
  for (let c = 0; c < CHUNKS; c++) {
    let s = 0;
    const o = c * DIM;
    for (let i = 0; i < DIM; i++) s += query[i] * packed[o + i];
    scores[c] = s;
  }
  return scores;
};

const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
const time = (fn) => {
  const t = process.hrtime.bigint();
  const r = fn();
  return [Number(process.hrtime.bigint() - t) / 1e6, r];
};
const ours = [];
const theirs = [];
let hits;
for (let i = 0; i < runs; i++) {
  const [a, h] = time(() => rankChunks(query, rows, 4));
  const [b] = time(peer);
  ours.push(a);
  theirs.push(b);
  hits = h;
}
const o = median(ours);
const p = median(theirs);
console.log(`code search: ${CHUNKS} chunks × ${DIM}: ours ${o.toFixed(2)} ms, plain loop ${p.toFixed(2)} ms, ratio ${(p / o).toFixed(2)} (goal ≥ 0.67), top score ${hits[0]?.score.toFixed(3)}`);
