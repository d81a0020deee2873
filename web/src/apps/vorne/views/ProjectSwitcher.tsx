// Switch Project: the recent projects over the editor window, filtered by name or folder as typed.
import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../../../shell/errors';
import { rememberFocus } from '../../../shell/focusManager';
import { toast } from '../../../shell/toasts';
import { pickAndOpenProject } from '../plugin';
import { useProjectStore, useProjectSwitcher, type Project } from '../stores';

export function ProjectSwitcher() {
  const open = useProjectSwitcher((s) => s.open);
  return open ? <SwitcherBox /> : null;
}

/** The projects a query picks, the current one last: names that start with it first, then names
 * and folders that contain it, each in the order of last use. */
export function switchCandidates(recents: readonly Project[], activeId: string | null, query: string): Project[] {
  const q = query.trim().toLowerCase();
  const score = (p: Project) => {
    if (!q) return 0;
    const name = p.name.toLowerCase();
    if (name.startsWith(q)) return 0;
    if (name.includes(q)) return 1;
    if (p.root_path.toLowerCase().includes(q)) return 2;
    return -1;
  };
  return recents
    .map((p, i) => ({ p, i, s: score(p) }))
    .filter((x) => x.s >= 0)
    .sort((a, b) => Number(a.p.id === activeId) - Number(b.p.id === activeId) || a.s - b.s || a.i - b.i)
    .map((x) => x.p);
}

function SwitcherBox() {
  const recents = useProjectStore((s) => s.recents);
  const activeId = useProjectStore((s) => s.active?.id ?? null);
  const [query, setQuery] = useState('');
  const [index, setIndex] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const hide = () => useProjectSwitcher.getState().hide();

  useEffect(() => rememberFocus(), []);
  useEffect(() => input.current?.focus(), []);
  const rows = useMemo(() => switchCandidates(recents, activeId, query), [recents, activeId, query]);
  useEffect(() => setIndex(0), [query]);

  const choose = (p: Project) => {
    hide();
    if (p.id === activeId) return;
    void useProjectStore.getState().switchToProject(p).catch((e) => toast.error(`Couldn't open ${p.name}`, { body: errorText(e) }));
  };
  const openFolder = () => {
    hide();
    void pickAndOpenProject().catch((e) => toast.error("Couldn't open the folder", { body: errorText(e) }));
  };

  return (
    <div className="absolute inset-0 z-40 flex justify-center bg-black/30 pt-16" onMouseDown={(e) => e.target === e.currentTarget && hide()} data-project-switcher>
      <div role="dialog" aria-modal="true" aria-label="Switch Project" className="h-fit w-[560px] max-w-[90%] overflow-hidden rounded-lg border border-line bg-panel shadow-2xl">
        <input
          ref={input}
          className="w-full border-b border-line bg-transparent px-3 py-2 text-sm text-fg outline-none"
          placeholder="Switch to project…"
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
              choose(rows[index]);
            }
          }}
        />
        <div className="max-h-[360px] overflow-auto py-1 text-[12px]">
          {rows.length === 0 && <div className="px-3 py-2 text-fg-dim">{query.trim() ? 'no matching projects' : 'no recent projects'}</div>}
          {rows.map((p, i) => (
            <button
              key={p.id}
              data-switch-row={p.name}
              className={`flex w-full items-center gap-2 px-3 py-1 text-left ${i === index ? 'bg-accent/15' : 'hover:bg-white/5'}`}
              onMouseEnter={() => setIndex(i)}
              onClick={() => choose(p)}
            >
              <span className="text-fg">{p.name}</span>
              <span className="truncate text-fg-dim">{p.root_path}</span>
              {p.id === activeId && <span className="ml-auto text-[10px] text-accent">current</span>}
            </button>
          ))}
          <button className="flex w-full items-center gap-2 border-t border-line/50 px-3 py-1 text-left text-fg-dim hover:bg-white/5 hover:text-fg" onClick={openFolder} data-switch-open-folder>
            ▤ Open folder…
          </button>
        </div>
      </div>
    </div>
  );
}
