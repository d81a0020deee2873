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

// The fuzzy index of a file list, built once per list and root rather than once per key typed:
// over tens of thousands of files the building is most of a query's cost.
const indexes = new WeakMap<readonly string[], { root: string; items: Ranked[]; fuse: Fuse<Ranked> }>();
function searchIndex(files: readonly string[], root: string, rel: (p: string) => string) {
  const had = indexes.get(files);
  if (had && had.root === root) return had;
  const items = files.map((path) => ({ path, rel: rel(path) }));
  const fuse = new Fuse(items, { keys: ['rel'], threshold: 0.45, includeScore: true, ignoreLocation: true });
  const made = { root, items, fuse };
  indexes.set(files, made);
  return made;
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
  const { items, fuse } = searchIndex(files, root, rel);
  const ranked = new Map<string, { item: Ranked; tier: number; rank: number }>();
  for (const r of fuse.search(q, { limit: 50 })) {
    ranked.set(r.item.path, { item: r.item, tier: 3, rank: (r.score ?? 0) - boostOf(r.item.path, open, history, now) });
  }
  // A query that names the file (its name, or the end of its path, with or without its extension)
  // is the best match there is, whatever is open: the fuzzy score alone puts `debughelpers.py`
  // before `helpers.py`. Such files are found among all files, not only among the fuzzy matches kept.
  for (const item of items) {
    const tier = nameTier(item.rel, q);
    if (tier < 3) ranked.set(item.path, { item, tier, rank: -boostOf(item.path, open, history, now) });
  }
  return [...ranked.values()]
    .sort((x, y) => x.tier - y.tier || x.rank - y.rank || x.item.rel.length - y.item.rel.length)
    .slice(0, MAX_ROWS)
    .map((r) => r.item);
}

const stem = (name: string) => {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
};

/** How well a query names a path, case ignored: 0 its whole path tail ("app.py", "flask/app.py"),
 * 1 the same without the file's extension ("getRoundingMethod/test" for ".../getRoundingMethod/test.ts"),
 * 2 its name (with or without extension) and folders in order ("flask/app.py" in
 * "src/flask/sansio/app.py"), 3 none of these. */
export function nameTier(rel: string, query: string): number {
  const path = rel.toLowerCase();
  const q = query.toLowerCase().replace(/^\.?\/+/, '');
  if (!q) return 3;
  if (path === q || path.endsWith(`/${q}`)) return 0;
  const want = q.split('/').filter(Boolean);
  const have = path.split('/');
  const name = have[have.length - 1];
  const last = want[want.length - 1];
  if (name !== last && stem(name) !== last) return 3;
  const bare = [...have.slice(0, -1), stem(name)].join('/');
  const typed = want.join('/');
  if (bare === typed || bare.endsWith(`/${typed}`)) return 1;
  let i = 0;
  for (const part of have.slice(0, -1)) if (i < want.length - 1 && part === want[i]) i++;
  return i === want.length - 1 && want.length > 1 ? 2 : 3;
}
