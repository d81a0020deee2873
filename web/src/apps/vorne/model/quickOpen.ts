// Ranking of the quick-open list: fuzzy match on the project-relative path, lifted by what the
// user has open or opened lately.
import Fuse from 'fuse.js';

export interface HistoryEntry {
  count: number;
  last: number;
}

export const MAX_ROWS = 12;

export function boostOf(path: string, open: ReadonlySet<string>, history: ReadonlyMap<string, HistoryEntry>, now: number): number {
  let b = open.has(path) ? 0.3 : 0;
  const h = history.get(path);
  if (h) {
    b += Math.min(0.3, 0.06 * h.count);
    const age = now - h.last;
    if (age < 60_000) b += 0.25;
    else if (age < 600_000) b += 0.15;
    else if (age < 3_600_000) b += 0.08;
  }
  return b;
}

export interface Ranked {
  path: string;
  rel: string;
}

/** The rows to show for a query over the project's files (absolute paths under `root`). */
export function rankFiles(
  files: readonly string[],
  root: string,
  query: string,
  open: ReadonlySet<string>,
  history: ReadonlyMap<string, HistoryEntry>,
  now: number,
): Ranked[] {
  const rel = (p: string) => (p.startsWith(`${root}/`) ? p.slice(root.length + 1) : p);
  const q = query.trim();
  if (!q) {
    return files
      .map((path) => ({ path, boost: boostOf(path, open, history, now) }))
      .filter((x) => x.boost > 0)
      .sort((x, y) => y.boost - x.boost)
      .slice(0, MAX_ROWS)
      .map(({ path }) => ({ path, rel: rel(path) }));
  }
  const items = files.map((path) => ({ path, rel: rel(path) }));
  const fuse = new Fuse(items, { keys: ['rel'], threshold: 0.45, includeScore: true, ignoreLocation: true });
  return fuse
    .search(q, { limit: 50 })
    .map((r) => ({ item: r.item, rank: (r.score ?? 0) - boostOf(r.item.path, open, history, now) }))
    .sort((x, y) => x.rank - y.rank)
    .slice(0, MAX_ROWS)
    .map((r) => r.item);
}
