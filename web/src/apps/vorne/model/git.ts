// Rules of the git panel: which files are staged or changed, the letter shown for each, blame text
// and the change-gutter marks from the line diff against the committed text.
import type { Hunk } from './lineDiff';

export interface GitFile {
  path: string;
  index: string;
  worktree: string;
}

// The two letters of a file a merge left unresolved: both sides added, deleted or changed it.
const UNMERGED = new Set(['DD', 'AU', 'UD', 'UA', 'DU', 'AA', 'UU']);
export const isConflict = (f: GitFile): boolean => UNMERGED.has(f.index + f.worktree);

/** The mark of a conflicted file, in the lists and in the explorer. */
export const CONFLICT_LETTER = '!';

export const isStaged = (f: GitFile): boolean => {
  const i = f.index.trim();
  return i !== '' && i !== '?' && !isConflict(f);
};
export const isChanged = (f: GitFile): boolean => f.worktree.trim() !== '' && !isConflict(f);

const shown = (l: string) => (l === '?' ? 'U' : l);

/** In the staged list the index letter; elsewhere the work-tree letter, else the index letter. */
export function gitLetter(f: GitFile, inStaged = false): string {
  if (isConflict(f)) return CONFLICT_LETTER;
  if (inStaged) return shown(f.index.trim());
  return shown(f.worktree.trim() || f.index.trim());
}

/** A path's entry in the status, or else that of the untracked folder it lies in: git lists only the folder. */
export function statusAt(files: Record<string, GitFile>, rel: string): GitFile | undefined {
  if (files[rel]) return files[rel];
  for (let cut = rel.lastIndexOf('/'); cut > 0; cut = rel.lastIndexOf('/', cut - 1)) {
    const dir = files[rel.slice(0, cut + 1)];
    if (dir) return dir;
  }
  return undefined;
}

/** A row's name and folder; git names an untracked folder with a trailing "/". */
export function rowName(path: string): { name: string; dir: string } {
  const folder = path.endsWith('/');
  const bare = folder ? path.slice(0, -1) : path;
  const cut = bare.lastIndexOf('/');
  return { name: bare.slice(cut + 1) + (folder ? '/' : ''), dir: cut < 0 ? '' : bare.slice(0, cut) };
}

export function blameAge(seconds: number): string {
  if (seconds < 3600) return `${Math.max(1, Math.floor(seconds / 60))}m ago`;
  if (seconds < 86_400) return `${Math.floor(seconds / 3600)}h ago`;
  if (seconds < 31_536_000) return `${Math.floor(seconds / 86_400)}d ago`;
  return `${Math.floor(seconds / 31_536_000)}y ago`;
}

export interface Blame {
  author: string;
  time: number;
  summary: string;
}

export const blameText = (b: Blame, nowSeconds: number): string =>
  `  ${b.author} · ${blameAge(Math.max(0, nowSeconds - b.time))} · ${b.summary}`;

/** A cache that forgets its oldest entry beyond `max`. */
export class LruCache<V> {
  private map = new Map<string, V>();
  constructor(private max: number) {}
  has(k: string) {
    return this.map.has(k);
  }
  get(k: string) {
    return this.map.get(k);
  }
  set(k: string, v: V) {
    this.map.delete(k);
    this.map.set(k, v);
    if (this.map.size > this.max) this.map.delete(this.map.keys().next().value as string);
  }
  get size() {
    return this.map.size;
  }
  /** Forgets every entry whose key starts with `prefix`. */
  forget(prefix: string) {
    for (const k of [...this.map.keys()]) if (k.startsWith(prefix)) this.map.delete(k);
  }
}

export type GutterKind = 'added' | 'modified' | 'deleted';
export interface GutterMark {
  kind: GutterKind;
  /** 1-based first and last line. */
  from: number;
  to: number;
}

export function gutterMarks(hunks: readonly Hunk[]): GutterMark[] {
  return hunks.map((h) => {
    if (h.newLines.length === 0) {
      const at = Math.max(1, h.newStart);
      return { kind: 'deleted', from: at, to: at };
    }
    return {
      kind: h.origLines.length === 0 ? 'added' : 'modified',
      from: h.newStart + 1,
      to: h.newStart + h.newLines.length,
    };
  });
}

/**
 * A block a merge left in a file: 1-based lines of its "<<<<<<<", "=======" and ">>>>>>>" markers,
 * and of the "|||||||" line that starts the common ancestor's text when git writes it.
 */
export interface ConflictBlock {
  start: number;
  base?: number;
  middle: number;
  end: number;
}

const isMarker = (line: string, mark: string) => line === mark || line.startsWith(`${mark} `);

/** Lines may end in "\r": a file with CRLF endings keeps them through here. */
export function conflictBlocks(text: string): ConflictBlock[] {
  const blocks: ConflictBlock[] = [];
  let start = 0;
  let base = 0;
  let middle = 0;
  text.split('\n').forEach((raw, i) => {
    const n = i + 1;
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    if (isMarker(line, '<<<<<<<')) [start, base, middle] = [n, 0, 0];
    else if (start && !middle && !base && isMarker(line, '|||||||')) base = n;
    else if (start && !middle && line === '=======') middle = n;
    else if (start && middle && isMarker(line, '>>>>>>>')) {
      blocks.push(base ? { start, base, middle, end: n } : { start, middle, end: n });
      start = base = middle = 0;
    }
  });
  return blocks;
}

export type ConflictSide = 'current' | 'incoming' | 'both';

/** The text with one block replaced by its current side, its incoming side, or both in that order. */
export function resolveConflict(text: string, b: ConflictBlock, side: ConflictSide): string {
  const lines = text.split('\n');
  const current = lines.slice(b.start, (b.base ?? b.middle) - 1);
  const incoming = lines.slice(b.middle, b.end - 1);
  const kept = side === 'current' ? current : side === 'incoming' ? incoming : [...current, ...incoming];
  lines.splice(b.start - 1, b.end - b.start + 1, ...kept);
  return lines.join('\n');
}

/** The one span two texts differ in, as offsets into the first and the text that replaces it. */
export function changedSpan(before: string, after: string): { from: number; to: number; text: string } {
  let from = 0;
  const max = Math.min(before.length, after.length);
  while (from < max && before.charCodeAt(from) === after.charCodeAt(from)) from++;
  let tail = 0;
  while (tail < max - from && before.charCodeAt(before.length - 1 - tail) === after.charCodeAt(after.length - 1 - tail)) tail++;
  return { from, to: before.length - tail, text: after.slice(from, after.length - tail) };
}
