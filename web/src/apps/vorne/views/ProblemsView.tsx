// The problems tab: every marker of the open files, grouped by file, worst first.
import { baseName } from '../model/descriptors';
import { useEditorNavStore, useWorkspace } from '../stores';
import { useMarkers, type Marker } from '../lsp/status';

export function groupMarkers(markers: readonly Marker[]): [string, Marker[]][] {
  const by = new Map<string, Marker[]>();
  for (const m of markers) by.set(m.path, [...(by.get(m.path) ?? []), m]);
  for (const list of by.values()) list.sort((a, b) => b.severity - a.severity || a.startLineNumber - b.startLineNumber);
  return [...by.entries()].sort(([a], [b]) => baseName(a).localeCompare(baseName(b)));
}

const ICON = (s: number) => (s === 8 ? <span className="text-red-400">⨯</span> : s === 4 ? <span className="text-warn">⚠</span> : <span className="text-sky-300">ℹ</span>);

export function ProblemsView() {
  const markers = useMarkers((s) => s.markers);
  if (!markers.length) return <div className="flex h-full items-center justify-center text-[12px] text-fg-dim" data-problems-empty>No problems detected</div>;
  const open = (m: Marker) => {
    useWorkspace.getState().openTab({ kind: 'file', path: m.path }, { preferRole: 'editor' });
    useEditorNavStore.getState().reveal(m.path, m.startLineNumber, m.startColumn);
  };
  return (
    <div className="h-full overflow-auto py-1 text-[12px]" data-problems>
      {groupMarkers(markers).map(([path, list]) => (
        <div key={path} className="mb-1">
          <div className="flex items-center gap-2 px-3 py-1 text-fg" title={path}>
            <span className="truncate font-semibold">{baseName(path)}</span>
            <span className="rounded-full bg-white/10 px-1.5 text-[10px] text-fg-dim">{list.length}</span>
          </div>
          {list.map((m, i) => (
            <button key={i} className="flex w-full items-start gap-2 px-5 py-[3px] text-left hover:bg-white/5" onClick={() => open(m)} data-problem>
              <span className="w-3 shrink-0">{ICON(m.severity)}</span>
              <span className="flex-1 text-fg">{m.message}</span>
              <span className="shrink-0 font-mono text-[10.5px] text-fg-dim">{m.startLineNumber}:{m.startColumn}</span>
            </button>
          ))}
        </div>
      ))}
    </div>
  );
}
