// The editor's status line: project, git branch, problems, focused tab, cursor and file facts.
import { useState } from 'react';
import type { MenuAnchor, MenuArea, MenuItem } from '../../../shell/Menu';
import { WindowMenu, windowArea } from './WindowMenu';
import { extensionOf, languageOf, mediaOf } from '../model/descriptors';
import * as L from '../model/layout';
import { DEFAULT_CURSOR, isTabDirty, useBuffers, useCursorStatus, useProjectStore, useWorkspace } from '../stores';
import { checkout, listBranches } from '../git/actions';
import { branchMenuItems } from '../git/branchMenu';
import { useGitStatus } from '../git/status';
import { useLspStatus, useMarkers } from '../lsp/status';
import { usePendingEdits } from '../review/pending';
import { useCodebaseIndex } from '../vornix/codeIndex';
import { keyHint } from '../../../shell/hotkeys';

export function branchLabel(branch: string, ahead: number, behind: number, changed: number): string {
  return `${branch}${ahead > 0 ? ` ↑${ahead}` : ''}${behind > 0 ? ` ↓${behind}` : ''}${changed > 0 ? ` ·${changed}` : ''}`;
}

export function StatusBar() {
  const project = useProjectStore((s) => s.active);
  const tab = useWorkspace((s) => L.activeTabInFocusedPanel(s));
  const dirty = useBuffers((s) => (tab ? isTabDirty(tab, s.buffers) : false));
  // Only a file read as text is known to be UTF-8 (one in another encoding is not opened as text).
  const loaded = useBuffers((s) => tab?.descriptor.kind === 'file' && s.buffers[tab.descriptor.path]?.loaded === true);
  const shown = useCursorStatus((s) => (tab?.descriptor.kind === 'file' ? s.byPath[tab.descriptor.path] : undefined));
  const cursor = shown ?? DEFAULT_CURSOR;
  // A binary or too-large file is not in an editor: it has no caret, and no text encoding is known.
  const inEditor = shown !== undefined;
  const utf8 = loaded && inEditor;
  const isRepo = useGitStatus((s) => s.isRepo);
  const branch = useGitStatus((s) => s.branch);
  const ahead = useGitStatus((s) => s.ahead);
  const behind = useGitStatus((s) => s.behind);
  const changes = useGitStatus((s) => s.count);
  const errors = useMarkers((s) => s.errorCount);
  const warnings = useMarkers((s) => s.warningCount);
  const servers = useLspStatus((s) => s.servers);
  const failures = useLspStatus((s) => s.failures);
  const pending = usePendingEdits((s) => s.order.length);
  const index = useCodebaseIndex();
  const [menu, setMenu] = useState<{ anchor: MenuAnchor; area?: MenuArea; items: MenuItem[] } | null>(null);
  const file = tab?.descriptor.kind === 'file' ? tab.descriptor.path : null;
  const kind = file ? (extensionOf(file).toUpperCase() || 'TXT') : tab?.descriptor.kind ?? '—';
  const openProblems = () => useWorkspace.getState().openTab({ kind: 'problems' });

  const branchMenu = async (button: Element) => {
    const b = await listBranches();
    if (!b) return;
    setMenu({
      anchor: { rect: button.getBoundingClientRect() },
      area: windowArea(button),
      items: branchMenuItems(b, useGitStatus.getState().branch, (name) => void checkout(name)),
    });
  };

  // The bar is a layout boundary (its size never depends on what it shows): the caret's line and
  // column change with every key, and a layout reaching the panels above repainted the window's
  // whole width, which in a window drawn in software cost more than the key itself.
  return (
    <footer className="flex h-6 shrink-0 items-center gap-3 overflow-hidden [contain:strict] border-t border-line/60 bg-panel/80 px-3 font-mono text-[10.5px] text-fg-dim" data-status-bar>
      <span className="text-accent">{project?.name ?? 'no project'}</span>
      {isRepo && (
        <button className="hover:text-fg" title="Switch branch" onClick={(e) => void branchMenu(e.currentTarget)} data-branch>
          ⎇ {branchLabel(branch, ahead, behind, changes)}
        </button>
      )}
      <button className="hover:text-fg" title="Show Problems" onClick={openProblems} data-problem-counts>
        <span className={errors ? 'text-red-400' : ''}>⨯ {errors}</span> <span className={warnings ? 'text-warn' : ''}>⚠ {warnings}</span>
      </button>
      {tab && <span className="min-w-0 max-w-[40ch] truncate text-fg" title={tab.label}>{tab.label}</span>}
      {dirty && <span className="text-warn" data-unsaved>● unsaved</span>}
      {pending > 0 && (
        <button className="text-accent hover:text-fg" title="Review AI Changes" onClick={() => useWorkspace.getState().openTab({ kind: 'changes' })}
          data-pending-changes>
          ◆ {pending} {pending === 1 ? 'change' : 'changes'}
        </button>
      )}
      <span className="flex-1" />
      {file && !mediaOf(file) && inEditor && (
        <>
          <span>
            Ln {cursor.line}, Col {cursor.column}
            {cursor.selectedChars > 0 && ` (${cursor.selectedChars} sel)`}
          </span>
          <span>{cursor.indentation === 'spaces' ? 'Spaces' : 'Tabs'}: {cursor.indentSize}</span>
          <span>{languageOf(file)}</span>
        </>
      )}
      {index.state === 'indexing' && (
        <span title="Indexing the codebase for Vornix" data-code-index>⟳ index {index.done}/{index.total}</span>
      )}
      {servers.length > 0 && <span data-lsp-servers>⚙ {servers.join(', ')}</span>}
      {failures.map((f) => (
        <span key={f} className="max-w-[40ch] truncate text-warn" title={f} data-lsp-failure>⚠ {f}</span>
      ))}
      <span>{kind}</span>
      {utf8 && <span data-encoding>UTF-8</span>}
      <span>{keyHint('⌘K claude')}</span>
      {menu && <WindowMenu anchor={menu.anchor} area={menu.area} items={menu.items} onClose={() => setMenu(null)} />}
    </footer>
  );
}
