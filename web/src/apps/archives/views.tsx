// Folderra's note views: Notes (cards and the open note), Journal (entries rail and the selected
// entry), Projects (the page tree and the open page) and Favorites.
import { useEffect, useMemo, useRef, useState, type DragEvent, type MouseEvent as ReactMouseEvent } from 'react';
import type { MenuAnchor, MenuItem } from '../../shell/Menu';
import { PageMenu } from './PageMenu';
import NoteEditor from './NoteEditor';
import { NoteMeta } from './NoteHeader';
import { deleteNote, isSelfOrDescendant, moveProject, noteMenu } from './noteActions';
import { useCollections } from './database';
import { useNotes, type NoteRecord } from './notes';
import { createAndOpen } from './plugin';
import { useArchivesView } from './view';
import { useAssets, useMoodBoards } from './media';
import { keyHint } from '../../shell/hotkeys';

const DAY = 86_400_000;
const startOfDay = (t: number) => new Date(new Date(t).toDateString()).getTime();

/** "today", "yesterday", "3d ago" under a week, else the month and day. */
export function cardAge(t: number, now = Date.now()): string {
  const days = Math.round((startOfDay(now) - startOfDay(t)) / DAY);
  if (days <= 0) return 'today';
  if (days === 1) return 'yesterday';
  if (days < 7) return `${days}d ago`;
  return new Date(t).toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
}

/** "SAT DEC 12 · 15:04" */
export function journalStamp(t: number): string {
  const d = new Date(t);
  const day = d.toLocaleDateString('en-US', { weekday: 'short', month: 'short', day: 'numeric' }).replace(/,/g, '');
  const time = d.toLocaleTimeString('en-GB', { hour: '2-digit', minute: '2-digit', hour12: false });
  return `${day} · ${time}`.toUpperCase();
}

function useNotesOfKind(kind: NoteRecord['kind']): NoteRecord[] {
  const notes = useNotes((s) => s.notes);
  return useMemo(() => Object.values(notes).filter((n) => n.kind === kind).sort((a, b) => b.updatedAt - a.updatedAt), [notes, kind]);
}

function useContextMenu() {
  const [menu, setMenu] = useState<{ items: MenuItem[]; anchor: MenuAnchor } | null>(null);
  const open = (e: ReactMouseEvent, items: MenuItem[]) => {
    e.preventDefault();
    setMenu({ items, anchor: { x: e.clientX, y: e.clientY } });
  };
  const element = menu ? <PageMenu items={menu.items} anchor={menu.anchor} onClose={() => setMenu(null)} /> : null;
  return { open, element };
}

function Empty({ title, hint, action }: { title: string; hint: string; action?: { label: string; run: () => void } }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-8 text-center" data-empty-state>
      <div className="text-sm font-semibold text-fg">{title}</div>
      <div className="max-w-sm text-xs text-fg-dim">{hint}</div>
      {action && (
        <button type="button" onClick={action.run} className="mt-2 rounded-md border border-ok/50 px-3 py-1 text-xs text-ok hover:bg-ok/10">
          {action.label}
        </button>
      )}
    </div>
  );
}

const Loading = ({ text }: { text: string }) => <div className="p-6 text-xs text-fg-dim">{text}</div>;

// ---- Notes -------------------------------------------------------------------------------------

export function NotesView() {
  const openId = useArchivesView((s) => s.openNoteId);
  const open = useNotes((s) => (openId ? s.notes[openId] : undefined));
  return open ? <OpenNote note={open} /> : <NotesGrid />;
}

function NotesGrid() {
  const all = useNotesOfKind('note');
  const loaded = useNotes((s) => s.loaded);
  const collection = useArchivesView((s) => s.selectedCollectionId);
  const tag = useArchivesView((s) => s.selectedTag);
  const [filter, setFilter] = useState('');
  const menu = useContextMenu();
  const q = filter.trim().toLowerCase();
  const shown = all
    .filter((n) => !collection || n.collectionId === collection)
    .filter((n) => !tag || n.tags.includes(tag))
    .filter((n) => !q || n.title.toLowerCase().includes(q) || n.plaintext.toLowerCase().includes(q));
  const openNote = (id: string) => useArchivesView.setState({ openNoteId: id, databaseReturn: null });
  return (
    <div className="flex h-full flex-col" data-notes-view>
      <div className="flex items-center gap-2 border-b border-line/60 px-4 py-2">
        <input value={filter} onChange={(e) => setFilter(e.target.value)} placeholder="Filter notes…" aria-label="Filter notes…"
          className="flex-1 rounded-md border border-line bg-black/30 px-2 py-1 text-xs text-fg outline-none focus:border-ok/60" />
        <button type="button" title={keyHint('New note (⌘N)')} onClick={() => void createAndOpen('note')}
          className="rounded-md border border-ok/50 px-2 py-1 text-xs text-ok hover:bg-ok/10">New note</button>
      </div>
      {!loaded && all.length === 0 ? (
        <Loading text="Loading notes…" />
      ) : all.length === 0 ? (
        <Empty title="No notes yet." hint={keyHint('⌘N to create your first one.')} />
      ) : (
        <div className="grid flex-1 auto-rows-min grid-cols-[repeat(auto-fill,minmax(220px,1fr))] gap-3 overflow-y-auto p-4">
          {shown.map((n) => (
            <button key={n.id} type="button" data-note-card={n.id} onClick={() => openNote(n.id)}
              onContextMenu={(e) => menu.open(e, noteMenu(n, { open: () => openNote(n.id) }))}
              className="flex h-40 flex-col gap-1.5 overflow-hidden rounded-lg border border-line/70 bg-black/25 p-3 text-left hover:border-ok/50">
              <div className="flex items-center gap-2 font-mono text-[10px] text-fg-dim">
                <span className="text-ok">#note</span>
                {n.favorite && <span className="text-warn">★</span>}
                <span className="ml-auto">{cardAge(n.updatedAt)}</span>
              </div>
              <div className="truncate text-sm font-semibold text-fg">{n.title || 'Untitled'}</div>
              <div className="line-clamp-4 whitespace-pre-line text-xs text-fg-dim">{n.plaintext.slice(0, 240) || '(empty)'}</div>
            </button>
          ))}
        </div>
      )}
      {menu.element}
    </div>
  );
}

function OpenNote({ note }: { note: NoteRecord }) {
  const origin = useArchivesView((s) => (s.databaseReturn?.noteId === note.id ? s.databaseReturn.collectionId : null));
  const database = useCollections((s) => (origin ? s.collections[origin] : undefined));
  // A row opened from a database goes back to it, so that several rows can be added in a row.
  const back = () =>
    database
      ? useArchivesView.setState({ openNoteId: null, databaseReturn: null, view: 'database', databaseCollectionId: database.id })
      : useArchivesView.setState({ openNoteId: null, databaseReturn: null });
  const backLabel = database ? `Back to ${database.name}` : 'Back to notes';
  return (
    <div className="flex h-full flex-col" data-open-note={note.id}>
      <div className="flex items-center gap-2 border-b border-line/60 px-4 py-2 text-xs">
        <button type="button" title={backLabel} aria-label={backLabel} onClick={back} className="rounded px-1.5 text-fg-dim hover:bg-white/10 hover:text-fg">←</button>
        <span className="text-fg-dim">{database ? database.name : 'Notes'}</span>
        <span className="text-fg-dim">/</span>
        <span className="truncate text-fg">{note.title || 'Untitled'}</span>
        <button type="button" title="Delete note" aria-label="Delete note" onClick={() => void deleteNote(note)}
          className="ml-auto rounded px-1.5 text-fg-dim hover:bg-white/10 hover:text-danger">
          <svg width="13" height="13" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5" aria-hidden>
            <path d="M2.5 4h11M6 4V2.5h4V4M4 4l.7 9.5h6.6L12 4" />
          </svg>
        </button>
      </div>
      <div className="flex-1 overflow-y-auto">
        <NoteMeta note={note} />
        <NoteEditor noteId={note.id} />
      </div>
    </div>
  );
}

// ---- Journal -----------------------------------------------------------------------------------

export function JournalView() {
  const all = useNotesOfKind('journal');
  const loaded = useNotes((s) => s.loaded);
  const pending = useNotes((s) => s.pendingWrites);
  const collection = useArchivesView((s) => s.selectedCollectionId);
  const selected = useArchivesView((s) => s.selectedNoteId);
  const menu = useContextMenu();
  const entries = all.filter((n) => !collection || n.collectionId === collection);
  const current = entries.find((n) => n.id === selected) ?? entries[0];
  useEffect(() => {
    if (current && current.id !== selected) useArchivesView.setState({ selectedNoteId: current.id });
  }, [current, selected]);
  if (!loaded && all.length === 0) return <Loading text="Loading notes…" />;
  const newEntry = () => void createAndOpen('journal');
  if (entries.length === 0) {
    return (
      <Empty title="Nothing in the journal yet." hint="Start the first entry — Claude will start spotting patterns once you write a few."
        action={{ label: 'New entry', run: newEntry }} />
    );
  }
  return (
    <div className="flex h-full" data-journal-view>
      <aside className="flex w-60 shrink-0 flex-col border-r border-line/60">
        <div className="flex items-center justify-between px-3 py-2 font-mono text-[10px] uppercase tracking-wider text-fg-dim">
          Entries
          <button type="button" title={keyHint('New entry (⌘N)')} aria-label={keyHint('New entry (⌘N)')} onClick={newEntry} className="rounded px-1.5 text-sm hover:bg-white/10 hover:text-fg">+</button>
        </div>
        <ul className="flex-1 overflow-y-auto">
          {entries.map((n) => (
            <li key={n.id}>
              <button type="button" data-journal-entry={n.id} onClick={() => useArchivesView.setState({ selectedNoteId: n.id })}
                onContextMenu={(e) => menu.open(e, noteMenu(n))}
                className={`block w-full px-3 py-2 text-left ${n.id === current?.id ? 'bg-white/10' : 'hover:bg-white/5'}`}>
                <div className="flex items-center gap-1 truncate text-xs text-fg">
                  {n.favorite && <span className="text-warn">★</span>}
                  <span className="truncate">{n.title || 'Untitled'}</span>
                  {pending.has(n.id) && <span className="ml-auto text-warn" title="Unsaved">●</span>}
                </div>
                <div className="font-mono text-[10px] text-fg-dim">{journalStamp(n.createdAt)}</div>
                {n.location && <div className="truncate text-[10px] text-fg-dim">{n.location}</div>}
              </button>
            </li>
          ))}
        </ul>
      </aside>
      <div className="min-w-0 flex-1 overflow-y-auto">
        {current ? (
          <div key={current.id}>
            <EntryHeader note={current} />
            <NoteMeta note={current} />
            <NoteEditor noteId={current.id} />
          </div>
        ) : (
          <Loading text="No entry selected." />
        )}
      </div>
      {menu.element}
    </div>
  );
}

function EntryHeader({ note }: { note: NoteRecord }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(note.location);
  // Escape leaves without saving, whatever blur follows the field's removal.
  const cancelled = useRef(false);
  const d = new Date(note.createdAt);
  const save = () => {
    setEditing(false);
    if (cancelled.current) return;
    const t = text.trim();
    if (t !== note.location) void useNotes.getState().saveLocation(note.id, t).catch(() => {});
  };
  return (
    <div className="flex items-center gap-3 px-6 pt-4 font-mono text-[11px] text-fg-dim" data-entry-header>
      <span>{d.toLocaleDateString('en-US', { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' })}</span>
      <span>{d.toLocaleTimeString('en-GB', { hour: '2-digit', minute: '2-digit' })}</span>
      {editing ? (
        <input autoFocus value={text} placeholder="Add a location" aria-label="Add a location" onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') save();
            else if (e.key === 'Escape') {
              cancelled.current = true;
              setText(note.location);
              setEditing(false);
            }
          }}
          onBlur={save}
          className="rounded border border-line bg-transparent px-1.5 py-0.5 text-fg outline-none" />
      ) : (
        <button type="button" onClick={() => {
          cancelled.current = false;
          setText(note.location);
          setEditing(true);
        }} className="rounded px-1.5 hover:bg-white/10 hover:text-fg" data-location>
          {note.location || 'Add location'}
        </button>
      )}
    </div>
  );
}

// ---- Projects ----------------------------------------------------------------------------------

export const PROJECT_NODE = 'application/x-vorne-project-node';
let dragging: string | null = null;

export function ProjectsView() {
  const notes = useNotes((s) => s.notes);
  const loaded = useNotes((s) => s.loaded);
  const collection = useArchivesView((s) => s.selectedCollectionId);
  const openId = useArchivesView((s) => s.openProjectId);
  const [headerOver, setHeaderOver] = useState(false);
  const menu = useContextMenu();
  const pages = useMemo(() => Object.values(notes).filter((n) => n.kind === 'project').sort((a, b) => b.updatedAt - a.updatedAt), [notes]);
  const byParent = useMemo(() => {
    const m = new Map<string | null, NoteRecord[]>();
    for (const p of pages) {
      const key = p.parentId && notes[p.parentId]?.kind === 'project' ? p.parentId : null;
      m.set(key, [...(m.get(key) ?? []), p]);
    }
    return m;
  }, [pages, notes]);
  const roots = (byParent.get(null) ?? []).filter((r) => !collection || r.collectionId === collection);
  const count = (ids: NoteRecord[]): number => ids.reduce((n, p) => n + 1 + count(byParent.get(p.id) ?? []), 0);
  const open = openId && notes[openId]?.kind === 'project' ? notes[openId] : undefined;
  useEffect(() => {
    if (!open && roots[0]) useArchivesView.setState({ openProjectId: roots[0].id });
  }, [open, roots]);
  if (!loaded && pages.length === 0) return <Loading text="Loading projects…" />;
  const newProject = () => void createAndOpen('project');
  if (pages.length === 0) {
    return (
      <Empty title="No projects yet." hint="Start one per idea or initiative. Nest subpages inside a project to break it down."
        action={{ label: 'New project', run: newProject }} />
    );
  }
  const acceptsHeader = (e: DragEvent) => e.dataTransfer.types.includes(PROJECT_NODE) && dragging !== null;
  return (
    <div className="flex h-full" data-projects-view>
      <aside className="flex w-64 shrink-0 flex-col border-r border-line/60">
        <div data-projects-header
          onDragOver={(e) => {
            if (!acceptsHeader(e)) return;
            e.preventDefault();
            setHeaderOver(true);
          }}
          onDragLeave={() => setHeaderOver(false)}
          onDrop={(e) => {
            setHeaderOver(false);
            const id = e.dataTransfer.getData(PROJECT_NODE) || dragging;
            dragging = null;
            if (!id) return;
            e.preventDefault();
            void moveProject(id, null);
          }}
          className={`flex items-center justify-between px-3 py-2 font-mono text-[10px] uppercase tracking-wider text-fg-dim ${headerOver ? 'bg-ok/10' : ''}`}>
          <span>Projects <span className="text-fg-dim/60">{count(roots)}</span></span>
          <button type="button" title="New project" aria-label="New project" onClick={newProject} className="rounded px-1.5 text-sm hover:bg-white/10 hover:text-fg">+</button>
        </div>
        <ul className="flex-1 overflow-y-auto pb-4" role="tree">
          {roots.map((p) => (
            <TreeRow key={p.id} page={p} depth={0} byParent={byParent} openId={open?.id ?? null}
              onMenu={(e, page) => menu.open(e, noteMenu(page, {
                open: () => useArchivesView.setState({ openProjectId: page.id }),
                extra: [{ label: 'New subpage', run: () => void createAndOpen('project', page.id) }],
              }))} />
          ))}
        </ul>
      </aside>
      <div className="min-w-0 flex-1 overflow-y-auto">
        {open ? (
          <div key={open.id}>
            <NoteMeta note={open} />
            <NoteEditor noteId={open.id} />
          </div>
        ) : (
          <Loading text="No page selected." />
        )}
      </div>
      {menu.element}
    </div>
  );
}

function TreeRow({ page, depth, byParent, openId, onMenu }: {
  page: NoteRecord;
  depth: number;
  byParent: Map<string | null, NoteRecord[]>;
  openId: string | null;
  onMenu: (e: ReactMouseEvent, page: NoteRecord) => void;
}) {
  const expanded = useArchivesView((s) => s.expandedProjectIds.has(page.id));
  const [over, setOver] = useState(false);
  const children = byParent.get(page.id) ?? [];
  const accepts = (e: DragEvent) => e.dataTransfer.types.includes(PROJECT_NODE) && dragging !== null && !isSelfOrDescendant(page.id, dragging);
  return (
    <li role="treeitem" aria-expanded={children.length ? expanded : undefined}>
      <div draggable data-project-row={page.id}
        onDragStart={(e) => {
          dragging = page.id;
          e.dataTransfer.setData(PROJECT_NODE, page.id);
          e.dataTransfer.effectAllowed = 'move';
        }}
        onDragEnd={() => (dragging = null)}
        onDragOver={(e) => {
          if (!accepts(e)) return;
          e.preventDefault();
          e.dataTransfer.dropEffect = 'move';
          setOver(true);
        }}
        onDragLeave={() => setOver(false)}
        onDrop={(e) => {
          setOver(false);
          const id = e.dataTransfer.getData(PROJECT_NODE) || dragging;
          dragging = null;
          if (!id || isSelfOrDescendant(page.id, id)) return;
          e.preventDefault();
          e.stopPropagation();
          void moveProject(id, page.id);
        }}
        onClick={() => useArchivesView.setState({ openProjectId: page.id })}
        onContextMenu={(e) => onMenu(e, page)}
        style={{ paddingLeft: 8 + depth * 14 }}
        className={`group flex cursor-pointer items-center gap-1 py-1 pr-2 text-xs ${page.id === openId ? 'bg-white/10 text-fg' : 'text-fg-dim hover:bg-white/5'} ${over ? 'outline outline-1 outline-ok/60' : ''}`}>
        <button type="button" title={expanded ? 'Collapse' : 'Expand'} aria-label={expanded ? 'Collapse' : 'Expand'}
          onClick={(e) => {
            e.stopPropagation();
            useArchivesView.getState().expandProject(page.id, !expanded);
          }}
          className={`w-4 text-[10px] ${children.length ? '' : 'invisible'}`}>{expanded ? '▾' : '▸'}</button>
        <span aria-hidden>▤</span>
        <span className="flex-1 truncate">{page.title || 'Untitled'}</span>
        {page.favorite && <span className="text-warn">★</span>}
        <button type="button" title="Add subpage" aria-label="Add subpage" className="invisible px-1 group-hover:visible hover:text-fg"
          onClick={(e) => {
            e.stopPropagation();
            void createAndOpen('project', page.id);
          }}>+</button>
        <button type="button" title="Delete" aria-label="Delete" className="invisible px-1 group-hover:visible hover:text-danger"
          onClick={(e) => {
            e.stopPropagation();
            void deleteNote(page);
          }}>×</button>
      </div>
      {expanded && children.length > 0 && (
        <ul role="group">
          {children.map((c) => (
            <TreeRow key={c.id} page={c} depth={depth + 1} byParent={byParent} openId={openId} onMenu={onMenu} />
          ))}
        </ul>
      )}
    </li>
  );
}

// ---- Favorites ---------------------------------------------------------------------------------

export function FavoritesView() {
  const notes = useNotes((s) => s.notes);
  const favs = useMemo(() => Object.values(notes).filter((n) => n.favorite).sort((a, b) => b.updatedAt - a.updatedAt), [notes]);
  const allBoards = useMoodBoards((s) => s.boards);
  const allAssets = useAssets((s) => s.assets);
  const boards = useMemo(() => Object.values(allBoards).filter((b) => b.favorite).sort((a, b) => b.updatedAt - a.updatedAt), [allBoards]);
  const assets = useMemo(() => Object.values(allAssets).filter((a) => a.favorite).sort((a, b) => b.createdAt - a.createdAt), [allAssets]);
  if (favs.length === 0 && boards.length === 0 && assets.length === 0) {
    return (
      <Empty title="Nothing favorited yet."
        hint={'Right-click any note, entry, asset, or board → "Add to favorites", or hit the star in the toolbar while one\'s open.'} />
    );
  }
  const open = (n: NoteRecord) =>
    n.kind === 'project'
      ? useArchivesView.setState({ view: 'projects', openProjectId: n.id })
      : n.kind === 'journal'
        ? useArchivesView.setState({ view: 'journal', selectedNoteId: n.id })
        : useArchivesView.setState({ view: 'notes', openNoteId: n.id });
  return (
    <div className="h-full overflow-y-auto p-4" data-favorites-view>
      {favs.length > 0 && <h3 className="mb-2 font-mono text-[10px] uppercase tracking-wider text-fg-dim">Notes &amp; pages</h3>}
      <ul className="space-y-1">
        {favs.map((n) => (
          <li key={n.id}>
            <button type="button" onClick={() => open(n)} className="block w-full rounded-md border border-line/60 bg-black/20 px-3 py-2 text-left hover:border-ok/50">
              <div className="flex items-center gap-2 text-xs text-fg">
                <span className="text-warn">★</span>
                <span className="truncate font-semibold">{n.title || 'Untitled'}</span>
                <span className="ml-auto font-mono text-[10px] text-fg-dim">#{n.kind}</span>
              </div>
              <div className="truncate text-[11px] text-fg-dim">{n.plaintext.slice(0, 200)}</div>
            </button>
          </li>
        ))}
      </ul>
      {boards.length > 0 && (
        <>
          <h3 className="mb-2 mt-4 font-mono text-[10px] uppercase tracking-wider text-fg-dim">Mood boards</h3>
          <ul className="space-y-1">
            {boards.map((b) => (
              <li key={b.id}>
                <button type="button" onClick={() => useArchivesView.setState({ view: 'mood', openBoardId: b.id })}
                  className="flex w-full items-center gap-2 rounded-md border border-line/60 bg-black/20 px-3 py-2 text-left text-xs hover:border-ok/50">
                  <span className="text-warn">★</span>
                  <span className="truncate font-semibold text-fg">{b.title}</span>
                  <span className="ml-auto font-mono text-[10px] text-fg-dim">#board</span>
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      {assets.length > 0 && (
        <>
          <h3 className="mb-2 mt-4 font-mono text-[10px] uppercase tracking-wider text-fg-dim">Media</h3>
          <ul className="space-y-1">
            {assets.map((a) => (
              <li key={a.id}>
                <button type="button" onClick={() => useArchivesView.setState({ view: 'media', previewingAssetId: a.id })}
                  className="flex w-full items-center gap-2 rounded-md border border-line/60 bg-black/20 px-3 py-2 text-left text-xs hover:border-ok/50">
                  <span className="text-warn">★</span>
                  <span className="truncate font-semibold text-fg">{a.title}</span>
                  <span className="ml-auto font-mono text-[10px] text-fg-dim">#{a.kind}</span>
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}
