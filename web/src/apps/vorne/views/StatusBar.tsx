// The editor's status line: project, focused tab, cursor and file facts.
import { extensionOf, languageOf, mediaOf } from '../model/descriptors';
import * as L from '../model/layout';
import { isTabDirty, useBuffers, useCursorStatus, useProjectStore, useWorkspace } from '../stores';

export function StatusBar() {
  const project = useProjectStore((s) => s.active);
  const tab = useWorkspace((s) => L.activeTabInFocusedPanel(s));
  const dirty = useBuffers((s) => (tab ? isTabDirty(tab, s.buffers) : false));
  const cursor = useCursorStatus();
  const file = tab?.descriptor.kind === 'file' ? tab.descriptor.path : null;
  const kind = file ? (extensionOf(file).toUpperCase() || 'TXT') : tab?.descriptor.kind ?? '—';
  return (
    <footer className="flex h-6 shrink-0 items-center gap-3 border-t border-line/60 bg-panel/80 px-3 font-mono text-[10.5px] text-fg-dim" data-status-bar>
      <span className="text-accent">{project?.name ?? 'no project'}</span>
      {tab && <span className="text-fg">{tab.label}</span>}
      {dirty && <span className="text-warn" data-unsaved>● unsaved</span>}
      <span className="flex-1" />
      {file && !mediaOf(file) && (
        <>
          <span>
            Ln {cursor.line}, Col {cursor.column}
            {cursor.selectedChars > 0 && ` (${cursor.selectedChars} sel)`}
          </span>
          <span>{cursor.indentation === 'spaces' ? 'Spaces' : 'Tabs'}: {cursor.indentSize}</span>
          <span>{languageOf(file)}</span>
        </>
      )}
      <span>{kind}</span>
      <span>UTF-8</span>
      <span>⌘K claude</span>
    </footer>
  );
}
