// Path and text rules of the editor: agent payload checks, where an agent's path points, how a
// project card shows its folder and age, project folder names, and import specifiers.

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

export function payloadObject(payload: unknown): Obj {
  if (!isObj(payload)) throw new Error('payload must be a JSON object');
  return payload;
}

/** A text field of an agent's payload, checked for type, emptiness and length. */
export function textField(payload: Obj, name: string, limit: number, allowEmpty = false): string {
  const v = payload[name];
  if (typeof v !== 'string' || v.length > limit || (!allowEmpty && v.length === 0)) {
    throw new Error(
      allowEmpty
        ? `${name} must be a string of at most ${limit} characters`
        : `${name} must be a non-empty string of at most ${limit} characters`,
    );
  }
  return v;
}

export const isAbsolutePath = (p: string): boolean => /^(?:[A-Za-z]:)?[/\\]/.test(p);

/** An agent's path: absolute ones (and any while no project is open) as given, else under the root. */
export function resolveAgentPath(path: string, root: string | null): string {
  if (isAbsolutePath(path) || !root) return path;
  return `${root}/${path}`.replace(/\/{2,}/g, '/');
}

/** Up to three segments as they are, else "…/" and the last two. */
export function shortPath(path: string): string {
  const segs = path.split('/').filter(Boolean);
  if (segs.length <= 3) return path;
  return `…/${segs.slice(-2).join('/')}`;
}

/** Age of a time rounded to the nearest minute: "just now", "5m ago", "3h ago", "2d ago", else the date. */
export function cardAge(then: number, now: number, date = (t: number) => new Date(t).toLocaleDateString()): string {
  const minutes = Math.round((now - then) / 60_000);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes}m ago`;
  if (minutes < 24 * 60) return `${Math.floor(minutes / 60)}h ago`;
  if (minutes < 30 * 24 * 60) return `${Math.floor(minutes / (24 * 60))}d ago`;
  return date(then);
}

/** A new project's folder name: trimmed, with path separators made harmless. */
export const projectFolderName = (name: string): string => name.trim().replace(/[/\\]/g, '-');

export const parentDir = (path: string): string => {
  const i = path.lastIndexOf('/');
  return i <= 0 ? '/' : path.slice(0, i);
};

/** The path below `root` ("" for the root itself), or the path unchanged when outside it. */
export function relativeTo(root: string, path: string): string {
  if (path === root) return '';
  const prefix = root.endsWith('/') ? root : `${root}/`;
  return path.startsWith(prefix) ? path.slice(prefix.length) : path;
}

export const isUnder = (path: string, dir: string): boolean => path === dir || path.startsWith(`${dir}/`);

/** Why a file could not be read, said of its path below the project (the native text otherwise). */
export function readErrorText(error: string, root: string | null): string {
  const m = /^(link loop|broken link|file not found|name not UTF-8): ([\s\S]*)$/.exec(error);
  if (!m) return error;
  const path = root ? relativeTo(root, m[2]) || m[2] : m[2];
  if (m[1] === 'link loop') return `${path} is a link that points back to itself.`;
  if (m[1] === 'broken link') return `${path} is a link to something that does not exist.`;
  if (m[1] === 'name not UTF-8') return `${path} cannot be opened here: its name is not valid UTF-8 (rename it in a terminal).`;
  return `${path} was not found.`;
}

/** The quoted import or require specifier the cursor (0-based column) lies on, if it is a local one. */
export function importSpecifierAt(line: string, column: number): string | null {
  const patterns = [/\bfrom\s+(['"])([^'"]+)\1/g, /\brequire\(\s*(['"])([^'"]+)\1/g];
  for (const re of patterns) {
    for (const m of line.matchAll(re)) {
      const start = m.index! + m[0].lastIndexOf(m[2]);
      const end = start + m[2].length;
      if (column >= start && column <= end && /^(\.\/|\.\.\/|@\/)/.test(m[2])) return m[2];
    }
  }
  return null;
}

/** The file candidates an import specifier may mean, in the order they are tried. */
export function importCandidates(spec: string, fromFile: string, root: string): string[] {
  let base: string;
  if (spec.startsWith('@/')) {
    base = `${root}/src/${spec.slice(2)}`;
  } else {
    const segs = parentDir(fromFile).split('/');
    for (const s of spec.split('/')) {
      if (s === '.' || s === '') continue;
      if (s === '..') segs.pop();
      else segs.push(s);
    }
    base = segs.join('/') || '/';
  }
  return [base, ...['.ts', '.tsx', '.js', '.jsx', '.rs', '.py', '/index.ts', '/index.tsx', '/index.js'].map((e) => base + e)];
}

/** What to search for a word's definition, in order. */
export function definitionQueries(word: string): string[] {
  return [
    'export function ', 'export async function ', 'function ',
  ].map((p) => p + word)
    .concat([`export const ${word} =`, `const ${word} =`])
    .concat(['export class ', 'class ', 'export type ', 'export interface ', 'interface ', 'export enum ', 'pub fn ', 'fn ',
      'pub struct ', 'struct '].map((p) => p + word))
    .concat([`def ${word}(`]);
}

/**
 * The folder shown beside each file tab whose name another open file shares ("app.py · api"):
 * the fewest trailing folders of its path that tell it from every other file of that name.
 */
export function sameNameFolders(paths: readonly string[]): Map<string, string> {
  const byName = new Map<string, string[]>();
  for (const p of new Set(paths)) {
    const name = p.slice(p.lastIndexOf('/') + 1);
    byName.set(name, [...(byName.get(name) ?? []), p]);
  }
  const out = new Map<string, string>();
  for (const group of byName.values()) {
    if (group.length < 2) continue;
    const dirs = group.map((p) => p.split('/').slice(0, -1).filter(Boolean));
    for (let i = 0; i < group.length; i++) {
      const own = dirs[i];
      let n = 1;
      const tail = (d: string[], k: number) => d.slice(Math.max(0, d.length - k)).join('/');
      while (n < own.length && dirs.some((d, j) => j !== i && tail(d, n) === tail(own, n))) n++;
      out.set(group[i], tail(own, n) || '/');
    }
  }
  return out;
}

const IMAGE_TYPES: Record<string, string> = {
  svg: 'image/svg+xml', png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp',
  avif: 'image/avif', bmp: 'image/bmp', ico: 'image/x-icon',
};

/**
 * The project file an image of a Markdown file points at ("media/logo.svg", "../docs/a.png",
 * "/media/x.png" from the project root) with its type; null for a web or data address, a path
 * that leaves the project, or a file that is no image.
 */
export function projectImage(src: string, markdownPath: string, root: string | null): { path: string; type: string } | null {
  if (!root || !src || /^[a-z][a-z0-9+.-]*:/i.test(src) || src.startsWith('//')) return null;
  let rel: string;
  try {
    rel = decodeURIComponent(src.split(/[?#]/)[0]);
  } catch {
    return null;
  }
  const base = rel.startsWith('/') ? root : parentDir(markdownPath);
  const parts: string[] = [];
  for (const part of `${base}/${rel}`.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') parts.pop();
    else parts.push(part);
  }
  const path = `/${parts.join('/')}`;
  const type = IMAGE_TYPES[path.slice(path.lastIndexOf('.') + 1).toLowerCase()];
  return type && path !== root && isUnder(path, root) ? { path, type } : null;
}
