// Tab autocomplete: the text windows around the cursor, the answer cache, the recent-edit ring,
// and the completer that waits for a pause in typing and drops answers that came too late.
export const PREFIX_LINES = 200;
export const PREFIX_CHARS = 2400;
export const SUFFIX_LINES = 100;
export const SUFFIX_CHARS = 1200;
export const CACHE_SUFFIX_CHARS = 200;
export const CACHE_SIZE = 64;
export const PAUSE_MS = 180;
export const DIAGNOSTIC_LINES = 20;
export const DIAGNOSTICS_MAX = 5;
export const RING_SIZE = 20;
export const RING_MERGE_MS = 1000;
export const RECENT_LOCATIONS = 4;

/** Text from the start of the line 200 above the cursor to the cursor, its last 2,400 characters. */
export function prefixOf(lines: readonly string[], line: number, column: number): string {
  const from = Math.max(1, line - PREFIX_LINES);
  const text = [...lines.slice(from - 1, line - 1), lines[line - 1].slice(0, column - 1)].join('\n');
  return text.slice(-PREFIX_CHARS);
}

/** Text from the cursor to the end of the line 100 below it, its first 1,200 characters. */
export function suffixOf(lines: readonly string[], line: number, column: number): string {
  const to = Math.min(lines.length, line + SUFFIX_LINES);
  const text = [lines[line - 1].slice(column - 1), ...lines.slice(line, to)].join('\n');
  return text.slice(0, SUFFIX_CHARS);
}

export const cacheKey = (path: string, prefix: string, suffix: string) => `${path}|${prefix}|${suffix.slice(0, CACHE_SUFFIX_CHARS)}`;

/** The newest 64 answers; a hit or an insert makes a key the newest. */
export class AnswerCache {
  private map = new Map<string, string>();
  constructor(private size = CACHE_SIZE) {}
  get(key: string): string | undefined {
    const v = this.map.get(key);
    if (v === undefined) return undefined;
    this.map.delete(key);
    this.map.set(key, v);
    return v;
  }
  set(key: string, value: string): void {
    this.map.delete(key);
    this.map.set(key, value);
    if (this.map.size > this.size) this.map.delete(this.map.keys().next().value as string);
  }
  has(key: string): boolean {
    return this.map.has(key);
  }
}

export interface Marker {
  path: string;
  message: string;
  startLineNumber: number;
}

/** The first five markers of the file starting within 20 lines of the cursor line. */
export function diagnosticsText(markers: readonly Marker[], path: string, line: number): string {
  return markers
    .filter((m) => m.path === path && Math.abs(m.startLineNumber - line) <= DIAGNOSTIC_LINES)
    .slice(0, DIAGNOSTICS_MAX)
    .map((m) => `line ${m.startLineNumber}: ${m.message}`)
    .join('\n');
}

export interface EditEntry {
  path: string;
  line: number;
  time: number;
}

/** Where the user edited lately: a change next to the newest one within a second moves it. */
export class EditRing {
  entries: EditEntry[] = [];
  note(path: string, line: number, now: number): void {
    const last = this.entries[this.entries.length - 1];
    if (last && last.path === path && Math.abs(last.line - line) <= 1 && now - last.time < RING_MERGE_MS) {
      last.line = line;
      last.time = now;
      return;
    }
    this.entries.push({ path, line, time: now });
    if (this.entries.length > RING_SIZE) this.entries.shift();
  }
}

const shortPath = (path: string) => path.split('/').filter(Boolean).slice(-2).join('/');

/** The recent edit locations, newest first, and the code around the newest one in another loaded file. */
export function recentEditsText(
  entries: readonly EditEntry[],
  currentPath: string,
  bufferLines: (path: string) => readonly string[] | null,
): string {
  const seen = new Set<string>();
  const picked: EditEntry[] = [];
  for (let i = entries.length - 1; i >= 0 && picked.length < RECENT_LOCATIONS; i--) {
    const e = entries[i];
    const key = `${e.path}\n${e.line}`;
    if (seen.has(key)) continue;
    seen.add(key);
    picked.push(e);
  }
  if (!picked.length) return '';
  let out = `Recent edit locations (newest first): ${picked.map((e) => `${shortPath(e.path)}:${e.line}`).join(', ')}`;
  for (const e of picked) {
    if (e.path === currentPath) continue;
    const lines = bufferLines(e.path);
    if (!lines) continue;
    const around = lines.slice(Math.max(0, e.line - 7), e.line + 5).join('\n');
    if (around.trim()) out += `\n\nJust edited in ${shortPath(e.path)} (around line ${e.line}):\n${around}`;
    break;
  }
  return out;
}

export interface CompletionRequest {
  path: string;
  language: string;
  /** The lines around the cursor: those before it that the prefix takes and those after it that the suffix takes, or all. */
  lines: readonly string[];
  /** The cursor's line within `lines`, from 1. */
  line: number;
  column: number;
  /** How many of the file's lines come before `lines`. */
  lineOffset?: number;
}

export interface AutocompleteCtx {
  path: string;
  language: string;
  prefix: string;
  suffix: string;
  diagnostics?: string;
  recentEdits: string;
}

export interface CompleterDeps {
  enabled(): boolean;
  run(ctx: AutocompleteCtx): Promise<string>;
  diagnostics(path: string, line: number): string;
  recentEdits(path: string): string;
  reportLatency(ms: number): void;
  now(): number;
}

/** The suggestion for a request, or null: the answer of the newest request after a 180 ms pause. */
export function createCompleter(deps: CompleterDeps) {
  const cache = new AnswerCache();
  let sequence = 0;
  return async (req: CompletionRequest, token: { isCancellationRequested: boolean }): Promise<string | null> => {
    if (!deps.enabled()) return null;
    const prefix = prefixOf(req.lines, req.line, req.column);
    if (!prefix.trim()) return null;
    const suffix = suffixOf(req.lines, req.line, req.column);
    const key = cacheKey(req.path, prefix, suffix);
    const cached = cache.get(key);
    if (cached !== undefined) return cached || null;
    await new Promise((r) => setTimeout(r, PAUSE_MS));
    if (token.isCancellationRequested || !deps.enabled()) return null;
    const mine = ++sequence;
    const diagnostics = deps.diagnostics(req.path, req.line + (req.lineOffset ?? 0));
    const ctx: AutocompleteCtx = {
      path: req.path,
      language: req.language,
      prefix,
      suffix,
      ...(diagnostics ? { diagnostics } : {}),
      recentEdits: deps.recentEdits(req.path),
    };
    const started = deps.now();
    let answer: string;
    try {
      answer = await deps.run(ctx);
    } catch {
      return null;
    }
    if (token.isCancellationRequested || mine !== sequence) return null;
    deps.reportLatency(deps.now() - started);
    cache.set(key, answer);
    return answer || null;
  };
}
