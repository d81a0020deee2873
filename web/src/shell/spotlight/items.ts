// What the Spotlight lists for a query: the candidates of every source in their fixed order, the
// short lists shown before anything is typed, and the fuzzy ranking once text is there.
import Fuse from 'fuse.js';

export type SpotlightKind = 'app' | 'project' | 'command' | 'file' | 'archive' | 'activity';

export interface SpotlightItem {
  kind: SpotlightKind;
  /** The kind, a colon and the item's key; unique in one list. */
  id: string;
  label: string;
  hint?: string;
  hotkey?: string;
  /** The app's, project's or file's own name: typed exactly, it comes first. */
  name?: string;
  /** What running it opens, when another item may open the same (an app and the command that
   * opens it): the list shows the first of them only. */
  target?: string;
  run: () => unknown;
}

export interface Candidates {
  apps: SpotlightItem[];
  projects: SpotlightItem[];
  archive: SpotlightItem[];
  activity: SpotlightItem[];
  commands: SpotlightItem[];
  files: SpotlightItem[];
}

export interface Query {
  commandMode: boolean;
  text: string;
}

export function parseQuery(q: string): Query {
  if (q.startsWith('>')) return { commandMode: true, text: q.slice(1).trim() };
  return { commandMode: false, text: q.trim() };
}

export const FUZZY_LIMIT = 14;

function fuzzy(items: SpotlightItem[], text: string): SpotlightItem[] {
  const fuse = new Fuse(items, {
    keys: [
      { name: 'label', weight: 0.7 },
      { name: 'hint', weight: 0.3 },
    ],
    threshold: 0.4,
    ignoreLocation: true,
  });
  return fuse.search(text, { limit: FUZZY_LIMIT }).map((r) => r.item);
}

/** One row per target: of items that open the same thing, the first stays. */
function oneRowPerTarget(items: SpotlightItem[]): SpotlightItem[] {
  const seen = new Set<string>();
  return items.filter((i) => {
    if (i.target === undefined) return true;
    if (seen.has(i.target)) return false;
    seen.add(i.target);
    return true;
  });
}

/** Whether `text` is the item's name, or its whole label, up to case. */
function namedExactly(item: SpotlightItem, text: string): boolean {
  const t = text.toLocaleLowerCase();
  return item.name?.toLocaleLowerCase() === t || item.label.toLocaleLowerCase() === t;
}

export function spotlightList(c: Candidates, query: string): SpotlightItem[] {
  const { commandMode, text } = parseQuery(query);
  if (commandMode) return text ? fuzzy(c.commands, text) : c.commands.slice(0, 20);
  if (!text) {
    // Commands that only open an app are left out here, where every app is listed.
    const commands = oneRowPerTarget([...c.apps, ...c.commands]).slice(c.apps.length);
    return [...c.apps, ...c.activity.slice(0, 6), ...c.projects.slice(0, 5), ...commands.slice(0, 6), ...c.files.slice(0, 6)];
  }
  const pool = oneRowPerTarget([...c.apps, ...c.projects, ...c.activity, ...c.commands, ...c.files]);
  // An app, project or file named exactly leads the matches (apps first, then projects, then
  // files), so that its name and Enter open it rather than a command that mentions it.
  const exact = pool.filter((i) => namedExactly(i, text));
  const ranked = fuzzy(pool, text).filter((i) => !exact.includes(i));
  // Archive hits keep the search engine's order and come before any match.
  return [...c.archive, ...[...exact, ...ranked].slice(0, Math.max(FUZZY_LIMIT, exact.length))];
}

export const SECTION_TITLES: Record<SpotlightKind, string> = {
  app: 'Applications',
  project: 'Projects',
  command: 'Commands',
  file: 'Files',
  archive: 'Archive',
  activity: 'Recent',
};

export interface Section {
  title: string;
  /** Index of the section's first item in the whole list. */
  start: number;
  items: SpotlightItem[];
}

/** Consecutive items of one kind form a section. */
export function sections(items: SpotlightItem[]): Section[] {
  const out: Section[] = [];
  items.forEach((item, i) => {
    const last = out[out.length - 1];
    if (last && last.items[0].kind === item.kind) last.items.push(item);
    else out.push({ title: SECTION_TITLES[item.kind], start: i, items: [item] });
  });
  return out;
}

/** The archive hit's hint: its snippet without the match markers, else the word for its kind. */
export function archiveHint(hit: { snippet: string; entityType: string; noteKind: string | null }): string {
  const plain = hit.snippet.replace(/[〔〕]/g, '');
  if (plain) return plain;
  if (hit.entityType === 'chat' || hit.entityType === 'asset') return hit.entityType;
  if (hit.noteKind === 'project' || hit.noteKind === 'journal') return hit.noteKind;
  return 'note';
}

/** Chats of an app that is not on the desktop are left out. */
export function visibleArchiveHits<T extends { entityType: string; chatOrigin: string | null }>(
  hits: T[],
  appApps: readonly string[],
  registered: (app: string) => boolean,
): T[] {
  return hits.filter((h) => h.entityType !== 'chat' || !h.chatOrigin || !appApps.includes(h.chatOrigin) || registered(h.chatOrigin));
}

export interface FileNode {
  name: string;
  path: string;
  is_dir: boolean;
  children?: FileNode[] | null;
}

/** The files (not directories) of a tree, as paths relative to the root. */
export function filePaths(tree: FileNode, root: string): string[] {
  const out: string[] = [];
  const base = root.endsWith('/') ? root : `${root}/`;
  const walk = (n: FileNode) => {
    if (!n.is_dir) out.push(n.path.startsWith(base) ? n.path.slice(base.length) : n.path);
    for (const c of n.children ?? []) walk(c);
  };
  for (const c of tree.children ?? []) walk(c);
  return out;
}
