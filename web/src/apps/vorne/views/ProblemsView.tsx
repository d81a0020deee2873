// The problems tab: every marker of the open files, grouped by file, worst first.
import { memo, useMemo } from 'react';
import { VirtualList } from '../../../shell/VirtualList';
import { baseName } from '../model/descriptors';
import { useEditorNavStore, useWorkspace } from '../stores';
import { useMarkers, type Marker } from '../lsp/status';

export function groupMarkers(markers: readonly Marker[]): [string, Marker[]][] {
  const by = new Map<string, Marker[]>();
  for (const m of markers) {
    const list = by.get(m.path);
    if (list) list.push(m);
    else by.set(m.path, [m]);
  }
  for (const list of by.values()) list.sort((a, b) => b.severity - a.severity || a.startLineNumber - b.startLineNumber);
  return [...by.entries()].sort(([a], [b]) => baseName(a).localeCompare(baseName(b)));
}

const ICON = (s: number) => (s === 8 ? <span className="text-red-400">⨯</span> : s === 4 ? <span className="text-warn">⚠</span> : <span className="text-sky-300">ℹ</span>);

// A row is a file's heading with its first markers, or a further run of them: a file with thousands
// of markers is windowed too.
interface ProblemRow {
  key: string;
  path: string;
  count: number;
  first: boolean;
  last: boolean;
  markers: Marker[];
}

const CHUNK = 50;

function problemRows(markers: readonly Marker[]): ProblemRow[] {
  const rows: ProblemRow[] = [];
  for (const [path, list] of groupMarkers(markers)) {
    for (let at = 0; at < list.length; at += CHUNK) {
      rows.push({ key: `${at}\u0000${path}`, path, count: list.length, first: at === 0, last: at + CHUNK >= list.length, markers: list.slice(at, at + CHUNK) });
    }
  }
  return rows;
}

const open = (m: Marker) => {
  useWorkspace.getState().openTab({ kind: 'file', path: m.path }, { preferRole: 'editor' });
  useEditorNavStore.getState().reveal(m.path, m.startLineNumber, m.startColumn);
};

const ProblemGroup = memo(function ProblemGroup({ row }: { row: ProblemRow }) {
  return (
    <div className={row.last ? 'mb-1' : undefined}>
      {row.first && (
        <div className="flex items-center gap-2 px-3 py-1 text-fg" title={row.path}>
          <span className="truncate font-semibold">{baseName(row.path)}</span>
          <span className="rounded-full bg-white/10 px-1.5 text-[10px] text-fg-dim">{row.count}</span>
        </div>
      )}
      {row.markers.map((m, i) => (
        <button key={i} className="flex w-full items-start gap-2 px-5 py-[3px] text-left hover:bg-white/5" onClick={() => open(m)} data-problem>
          <span className="w-3 shrink-0">{ICON(m.severity)}</span>
          <span className="flex-1 text-fg">{m.message}</span>
          <span className="shrink-0 font-mono text-[10.5px] text-fg-dim">{m.startLineNumber}:{m.startColumn}</span>
        </button>
      ))}
    </div>
  );
});

const rowKey = (r: ProblemRow) => r.key;
const renderRow = (r: ProblemRow) => <ProblemGroup row={r} />;

export function ProblemsView() {
  const markers = useMarkers((s) => s.markers);
  const rows = useMemo(() => problemRows(markers), [markers]);
  if (!markers.length) return <div className="flex h-full items-center justify-center text-[12px] text-fg-dim" data-problems-empty>No problems detected</div>;
  return <VirtualList className="h-full overflow-auto py-1 text-[12px]" data-problems items={rows} itemKey={rowKey} renderItem={renderRow} estimate={120} windowFrom={20} />;
}
