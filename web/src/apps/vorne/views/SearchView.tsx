// Find in Files: the project's text search, run 180 ms after the last keystroke; only the newest
// run's answer is shown.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { VirtualList } from '../../../shell/VirtualList';
import { nativeCommands } from '../../../lib/commands.generated';
import { errorText } from '../../../shell/errors';
import { baseName } from '../model/descriptors';
import { parentDir, relativeTo } from '../model/paths';
import { useEditorNavStore, useProjectStore, useWorkspace } from '../stores';

interface FileMatches {
  path: string;
  matches: { line: number; column: number; preview: string }[];
  /** Not searched for its size. */
  tooLarge?: boolean;
}

export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** What the search did not look into: "1 file over 2 MB not searched". */
export const skippedLine = (n: number) => `${plural(n, 'file', 'files')} over 2 MB not searched`;

/** One row per line: the first match of each line, in line order. */
export function onePerLine<M extends { line: number }>(matches: M[]): M[] {
  const seen = new Set<number>();
  return matches.filter((m) => !seen.has(m.line) && seen.add(m.line));
}

/** A line cut into the stretches that match the query and those between. */
export function highlightParts(text: string, query: string, matchCase: boolean): { text: string; hit: boolean }[] {
  if (!query) return [{ text, hit: false }];
  const hay = matchCase ? text : text.toLowerCase();
  const needle = matchCase ? query : query.toLowerCase();
  const parts: { text: string; hit: boolean }[] = [];
  let at = 0;
  for (let i = hay.indexOf(needle); i >= 0 && needle; i = hay.indexOf(needle, i + needle.length)) {
    if (i > at) parts.push({ text: text.slice(at, i), hit: false });
    parts.push({ text: text.slice(i, i + needle.length), hit: true });
    at = i + needle.length;
  }
  if (at < text.length) parts.push({ text: text.slice(at), hit: false });
  return parts;
}

// A row is a file's heading with its first lines, or a further run of its lines.
interface ResultRow {
  key: string;
  file: FileMatches;
  first: boolean;
  last: boolean;
  lines: FileMatches['matches'];
}

const CHUNK = 50;

function resultRows(results: FileMatches[]): ResultRow[] {
  const rows: ResultRow[] = [];
  for (const file of results) {
    const lines = onePerLine(file.matches);
    for (let at = 0; at === 0 || at < lines.length; at += CHUNK) {
      rows.push({ key: `${at}\u0000${file.path}`, file, first: at === 0, last: at + CHUNK >= lines.length, lines: lines.slice(at, at + CHUNK) });
    }
  }
  return rows;
}

type OpenAt = (path: string, line: number, column: number) => void;

const ResultGroup = memo(function ResultGroup({ row, root, query, matchCase, open }: {
  row: ResultRow; root: string | null; query: string; matchCase: boolean; open: OpenAt;
}) {
  const f = row.file;
  return (
    <div className={row.last ? 'mb-1' : undefined}>
      {row.first && (
        <button
          className="flex w-full items-center gap-2 px-3 py-1 text-left hover:bg-white/5"
          onClick={() => f.matches[0] && open(f.path, f.matches[0].line, f.matches[0].column)}
        >
          <span className="text-fg">{baseName(f.path)}</span>
          <span className="truncate text-fg-dim">{root ? relativeTo(root, parentDir(f.path)) : ''}</span>
          <span className="ml-auto rounded bg-white/10 px-1.5 text-[10px] text-fg-dim">{f.matches.length}</span>
        </button>
      )}
      {row.lines.map((m) => (
        <button
          key={m.line}
          className="flex w-full gap-2 py-[1px] pl-6 pr-3 text-left font-mono text-[11px] hover:bg-white/5"
          onClick={() => open(f.path, m.line, m.column)}
          data-search-line={m.line}
        >
          <span className="w-8 shrink-0 text-right text-fg-dim">{m.line}</span>
          <span className="truncate text-fg">
            {highlightParts(m.preview.trim(), query, matchCase).map((p, i) =>
              p.hit ? <mark key={i} className="rounded-sm bg-accent/30 text-fg" data-search-hit>{p.text}</mark> : <span key={i}>{p.text}</span>,
            )}
          </span>
        </button>
      ))}
    </div>
  );
});

const resultKey = (r: ResultRow) => r.key;

const openAt: OpenAt = (path, line, column) => {
  useWorkspace.getState().openTab({ kind: 'file', path }, { label: baseName(path), preferRole: 'editor' });
  useEditorNavStore.getState().reveal(path, line, column);
};

export function SearchView() {
  const root = useProjectStore((s) => s.active?.root_path ?? null);
  const [query, setQuery] = useState('');
  const [matchCase, setMatchCase] = useState(false);
  const [results, setResults] = useState<FileMatches[] | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);

  useEffect(() => {
    const q = query.trim();
    const run = ++seq.current;
    if (q.length < 2 || !root) {
      setResults(null);
      setRunning(false);
      return;
    }
    const timer = setTimeout(async () => {
      setRunning(true);
      try {
        const r = (await nativeCommands.searchInFiles(root, q, matchCase)) as FileMatches[];
        if (run === seq.current) {
          setResults(Array.isArray(r) ? r : []);
          setError(null);
        }
      } catch (e) {
        if (run === seq.current) setError(errorText(e));
      } finally {
        if (run === seq.current) setRunning(false);
      }
    }, 180);
    return () => clearTimeout(timer);
  }, [query, matchCase, root]);

  const found = useMemo(() => results?.filter((f) => !f.tooLarge) ?? null, [results]);
  const skipped = useMemo(() => results?.filter((f) => f.tooLarge) ?? [], [results]);
  const total = useMemo(() => found?.reduce((n, f) => n + f.matches.length, 0) ?? 0, [found]);
  const rows = useMemo(() => (found ? resultRows(found) : []), [found]);
  // The highlight follows the query of the answer shown, drawn again only when that changes.
  const shownQuery = useMemo(() => query.trim(), [results]); // eslint-disable-line react-hooks/exhaustive-deps
  const render = useCallback(
    (r: ResultRow) => <ResultGroup row={r} root={root} query={shownQuery} matchCase={matchCase} open={openAt} />,
    [root, shownQuery, matchCase],
  );

  return (
    <div className="flex h-full min-h-0 flex-col text-[12px]" data-search>
      <div className="flex shrink-0 items-center gap-2 border-b border-line/60 p-2">
        <input
          autoFocus
          className="min-w-0 flex-1 rounded border border-line bg-black/30 px-2 py-1 text-fg outline-none focus:border-accent"
          placeholder="Search in files…"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <button
          title="Match case"
          aria-pressed={matchCase}
          className={`rounded border px-2 py-1 font-mono ${matchCase ? 'border-accent text-accent' : 'border-line text-fg-dim'}`}
          onClick={() => setMatchCase(!matchCase)}
        >
          Aa
        </button>
        {running && <span className="h-3 w-3 animate-spin rounded-full border-2 border-accent border-t-transparent" data-spinner />}
      </div>
      {error && <div className="p-2 text-danger">{error}</div>}
      {found && (
        <div className="px-3 py-1 text-fg-dim" data-search-summary>
          {found.length === 0 ? 'No results' : `${plural(total, 'result', 'results')} in ${plural(found.length, 'file', 'files')}`}
        </div>
      )}
      {skipped.length > 0 && (
        <div className="px-3 pb-1 text-warn" data-search-skipped>
          <div>{skippedLine(skipped.length)}</div>
          {skipped.map((f) => (
            <button key={f.path} className="block w-full truncate pl-2 text-left font-mono text-[11px] hover:underline" title={`Open ${f.path}`}
              onClick={() => openAt(f.path, 1, 1)} data-search-skipped-file>
              {root ? relativeTo(root, f.path) : f.path}
            </button>
          ))}
        </div>
      )}
      <VirtualList className="min-h-0 flex-1 overflow-auto" items={rows} itemKey={resultKey} renderItem={render} estimate={60} windowFrom={20} />
    </div>
  );
}
