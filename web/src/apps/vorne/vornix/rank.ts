// Scoring of stored code chunks against a query vector: the dot product (0 for vectors of another
// length), at least 0.25, best first.
export const SEARCH_MIN_SCORE = 0.25;

export interface CodeHit {
  path: string;
  startLine: number;
  endLine: number;
  score: number;
}

export interface StoredChunk {
  path: string;
  startLine: number;
  endLine: number;
  vector: Float32Array;
}

export function rankChunks(query: Float32Array, rows: readonly StoredChunk[], k: number, min = SEARCH_MIN_SCORE): CodeHit[] {
  const out: CodeHit[] = [];
  const n = query.length;
  for (const r of rows) {
    const v = r.vector;
    if (v.length !== n) continue;
    let score = 0;
    for (let i = 0; i < n; i++) score += query[i] * v[i];
    if (score >= min) out.push({ path: r.path, startLine: r.startLine, endLine: r.endLine, score });
  }
  return out.sort((a, b) => b.score - a.score).slice(0, k);
}
