// Go to File: a fuzzy list of the project's files over the workspace.
import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../../../shell/errors';
import { rememberFocus } from '../../../shell/focusManager';
import { baseName } from '../model/descriptors';
import * as L from '../model/layout';
import { parentDir, relativeTo } from '../model/paths';
import { rankFiles } from '../model/quickOpen';
import { projectFiles, quickOpenHistory, recordQuickOpen, useEditorNavStore, useProjectStore, useQuickOpen, useWorkspace } from '../stores';

export function QuickOpen() {
  const open = useQuickOpen((s) => s.open);
  return open ? <QuickOpenBox /> : null;
}

function QuickOpenBox() {
  const root = useProjectStore((s) => s.active?.root_path ?? '');
  const tree = useWorkspace((s) => s.root);
  const [query, setQuery] = useState('');
  const [files, setFiles] = useState<string[]>([]);
  const [index, setIndex] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const hide = () => useQuickOpen.getState().hide();

  // Closed without a choice, it gives the keys back to what had them.
  useEffect(() => rememberFocus(), []);
  useEffect(() => {
    input.current?.focus();
    if (!root) return;
    projectFiles(root).then(
      (r) => setFiles(r.files),
      (e) => console.error('[vorne] project files not listed', errorText(e)),
    );
  }, [root]);

  const openPaths = useMemo(() => new Set(L.filePathsIn(tree)), [tree]);
  const rows = useMemo(() => rankFiles(files, root, query, openPaths, quickOpenHistory, Date.now()), [files, root, query, openPaths]);
  useEffect(() => setIndex(0), [query]);

  const choose = (path: string) => {
    useWorkspace.getState().openTab({ kind: 'file', path }, { label: baseName(path), preferRole: 'editor' });
    recordQuickOpen(path);
    hide();
    useEditorNavStore.getState().giveKeys(path);
  };

  return (
    <div className="absolute inset-0 z-40 flex justify-center bg-black/30 pt-16" onMouseDown={(e) => e.target === e.currentTarget && hide()} data-quick-open>
      <div role="dialog" aria-modal="true" aria-label="Go to File" className="h-fit w-[560px] max-w-[90%] overflow-hidden rounded-lg border border-line bg-panel shadow-2xl">
        <input
          ref={input}
          className="w-full border-b border-line bg-transparent px-3 py-2 text-sm text-fg outline-none"
          placeholder="Go to file…"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.preventDefault();
              e.stopPropagation();
              hide();
            } else if (e.key === 'ArrowDown' && rows.length) {
              e.preventDefault();
              setIndex((index + 1) % rows.length);
            } else if (e.key === 'ArrowUp' && rows.length) {
              e.preventDefault();
              setIndex((index - 1 + rows.length) % rows.length);
            } else if (e.key === 'Enter' && rows[index]) {
              e.preventDefault();
              choose(rows[index].path);
            }
          }}
        />
        <div className="max-h-[360px] overflow-auto py-1 text-[12px]">
          {rows.length === 0 && (
            <div className="px-3 py-2 text-fg-dim">{query.trim() ? 'no matching files' : 'type to search project files'}</div>
          )}
          {rows.map((r, i) => (
            <button
              key={r.path}
              data-quick-row={r.rel}
              className={`flex w-full items-center gap-2 px-3 py-1 text-left ${i === index ? 'bg-accent/15' : 'hover:bg-white/5'}`}
              onMouseEnter={() => setIndex(i)}
              onClick={() => choose(r.path)}
            >
              <span className="text-fg">{baseName(r.path)}</span>
              <span className="truncate text-fg-dim">{relativeTo(root, parentDir(r.path))}</span>
              {openPaths.has(r.path) && <span className="ml-auto text-[10px] text-accent">open</span>}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
