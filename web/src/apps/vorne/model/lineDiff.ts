// Line diff for the git gutter and the review of agent edits: Myers' greedy shortest edit script
// on lines, with the edit distance capped so a huge rewrite costs one bounded search.

export interface Hunk {
  /** 0-based index of the first old line the hunk replaces. */
  origStart: number;
  origLines: string[];
  newStart: number;
  newLines: string[];
}

export const DIFF_LIMIT = 4000;

export function lineDiff(oldText: string, newText: string, limit = DIFF_LIMIT): Hunk[] {
  if (oldText === newText) return [];
  const a = oldText.split('\n');
  const b = newText.split('\n');
  const n = a.length;
  const m = b.length;
  // Lines as small integers: one comparison per step instead of a string compare. Numbered in
  // order of first sight through an open-addressing table of their hashes, which costs a third of
  // a Map of fresh strings.
  let size = 1024;
  while (size < 2 * (n + m)) size *= 2;
  const mask = size - 1;
  const table = new Int32Array(size).fill(-1);
  const seen: string[] = [];
  const codes = (lines: string[]) => {
    const out = new Int32Array(lines.length);
    for (let i = 0; i < lines.length; i++) {
      const s = lines[i];
      let h = 0x811c9dc5;
      for (let j = 0; j < s.length; j++) h = Math.imul(h ^ s.charCodeAt(j), 0x01000193);
      for (let slot = h & mask; ; slot = (slot + 1) & mask) {
        const id = table[slot];
        if (id < 0) {
          table[slot] = out[i] = seen.length;
          seen.push(s);
          break;
        }
        if (seen[id] === s) {
          out[i] = id;
          break;
        }
      }
    }
    return out;
  };
  const ai = codes(a);
  const bi = codes(b);

  const max = Math.min(n + m, limit);
  const off = max + 1;
  const v = new Int32Array(2 * max + 3);
  v[off + 1] = 0;
  // rounds[d][k + d] is the furthest x on diagonal k after round d.
  const rounds: Int32Array[] = [];
  let found = -1;
  for (let d = 0; d <= max && found < 0; d++) {
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[off + k - 1] < v[off + k + 1]) ? v[off + k + 1] : v[off + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && ai[x] === bi[y]) {
        x++;
        y++;
      }
      v[off + k] = x;
      if (x >= n && y >= m) found = d;
    }
    rounds.push(v.slice(off - d, off + d + 1));
  }
  if (found < 0) return [{ origStart: 0, origLines: a, newStart: 0, newLines: b }];

  const keepA = new Uint8Array(n);
  const keepB = new Uint8Array(m);
  let x = n;
  let y = m;
  for (let d = found; d > 0; d--) {
    const prev = rounds[d - 1];
    const at = (k: number) => prev[k + d - 1];
    const k = x - y;
    const prevK = k === -d || (k !== d && at(k - 1) < at(k + 1)) ? k + 1 : k - 1;
    const prevX = at(prevK);
    const prevY = prevX - prevK;
    const startX = prevK === k + 1 ? prevX : prevX + 1;
    const startY = startX - k;
    while (x > startX && y > startY) {
      keepA[--x] = 1;
      keepB[--y] = 1;
    }
    x = prevX;
    y = prevY;
  }
  while (x > 0 && y > 0) {
    keepA[--x] = 1;
    keepB[--y] = 1;
  }

  const hunks: Hunk[] = [];
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && keepA[i] && keepB[j]) {
      i++;
      j++;
      continue;
    }
    const os = i;
    const ns = j;
    while (i < n && !keepA[i]) i++;
    while (j < m && !keepB[j]) j++;
    hunks.push({ origStart: os, origLines: a.slice(os, i), newStart: ns, newLines: b.slice(ns, j) });
  }
  return hunks;
}

/** The old text with the chosen hunks applied and the others left as they were. */
export function applyHunks(oldText: string, hunks: readonly Hunk[], chosen: (h: Hunk, index: number) => boolean): string {
  const a = oldText.split('\n');
  const out: string[] = [];
  let pos = 0;
  hunks.forEach((h, idx) => {
    for (; pos < h.origStart; pos++) out.push(a[pos]);
    out.push(...(chosen(h, idx) ? h.newLines : h.origLines));
    pos = h.origStart + h.origLines.length;
  });
  for (; pos < a.length; pos++) out.push(a[pos]);
  return out.join('\n');
}

export const diffCounts = (hunks: readonly Hunk[]) => ({
  added: hunks.reduce((s, h) => s + h.newLines.length, 0),
  removed: hunks.reduce((s, h) => s + h.origLines.length, 0),
});
