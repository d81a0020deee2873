// Folderra's window: sidebar, main area and assistant pane side by side, resizable, with their
// sizes kept under "archives-shell".
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { promptDialog } from '../../shell/dialogs';
import { EmptyState } from '../../shell/EmptyState';
import { registerDropZone } from '../../shell/dropZones';
import { menuActions } from '../../shell/menuActions';
import type { MenuItem } from '../../shell/Menu';
import { PageMenu } from './PageMenu';
import { setNoteOpener } from '../../shell/noteEditors';
import { useNotes, type NoteRecord } from './notes';
import { deleteNote, renameNote, toggleFavorite } from './noteActions';
import { PastChats } from './PastChats';
import { AssistantPane } from './AssistantPane';
import { createAndOpen, loadArchives, nounOf, openNoteInView } from './plugin';
import { useArchivesView, VIEW_TITLES, type ArchivesView } from './view';
import { FavoritesView, JournalView, NotesView, ProjectsView } from './views';
import LearnView from './learn/LearnView';
import ScanlarkView from './scanlark/ScanlarkView';
import { DatabaseView } from './DatabaseView';
import { AssetPreview, importMedia, MediaView } from './MediaView';
import { useAssets, useMoodBoards, type MoodBoard } from './media';
import { createBoard, MoodBoardsView, renameBoard } from './MoodBoards';
import { CollectionsSection, TagCloud } from './SidebarSections';
import { SearchBox } from './search/SearchBox';
import { TodayView } from './today/TodayView';
import { BrainView } from './brain/BrainView';
import { exportBackup, exportNoteMarkdown, exportOpenNoteToPdf, importMarkdown, useImportProgress } from './today/flows';
import { keyHint } from '../../shell/hotkeys';

const LAYOUT_KEY = 'archives-shell';

interface Layout {
  sidebar: number;
  assistant: number;
  sidebarOpen: boolean;
  assistantOpen: boolean;
}

const DEFAULT_LAYOUT: Layout = { sidebar: 18, assistant: 24, sidebarOpen: true, assistantOpen: true };
const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, n));

function readLayout(): Layout {
  try {
    const v = JSON.parse(localStorage.getItem(LAYOUT_KEY) ?? 'null');
    if (!v || typeof v !== 'object') return DEFAULT_LAYOUT;
    return {
      sidebar: clamp(Number(v.sidebar) || 18, 14, 32),
      assistant: clamp(Number(v.assistant) || 24, 16, 44),
      sidebarOpen: v.sidebarOpen !== false,
      assistantOpen: v.assistantOpen !== false,
    };
  } catch {
    return DEFAULT_LAYOUT;
  }
}

function useLayout(): [Layout, (l: Partial<Layout>) => void] {
  const [layout, setLayout] = useState(readLayout);
  const update = (l: Partial<Layout>) =>
    setLayout((prev) => {
      const next = { ...prev, ...l };
      // The main area keeps at least 30 %.
      const side = next.sidebarOpen ? next.sidebar : 0;
      const asst = next.assistantOpen ? next.assistant : 0;
      if (side + asst > 70) return prev;
      try {
        localStorage.setItem(LAYOUT_KEY, JSON.stringify(next));
      } catch {
        // a full or missing storage only loses the sizes
      }
      return next;
    });
  return [layout, update];
}

function Resizer({ onDrag }: { onDrag: (dxPercent: number) => void }) {
  const start = useRef<{ x: number; w: number } | null>(null);
  return (
    <div role="separator" aria-orientation="vertical" className="w-1 shrink-0 cursor-col-resize bg-line/40 hover:bg-ok/40"
      onPointerDown={(e) => {
        const parent = (e.currentTarget.parentElement as HTMLElement).getBoundingClientRect();
        start.current = { x: e.clientX, w: parent.width };
        e.currentTarget.setPointerCapture(e.pointerId);
      }}
      onPointerMove={(e) => {
        if (!start.current) return;
        const dx = ((e.clientX - start.current.x) / start.current.w) * 100;
        start.current.x = e.clientX;
        onDrag(dx);
      }}
      onPointerUp={() => (start.current = null)} />
  );
}

const LIBRARY: { view: ArchivesView; label: string }[] = [
  { view: 'today', label: 'Today' },
  { view: 'brain', label: 'Brain' },
  { view: 'journal', label: 'Journal' },
  { view: 'projects', label: 'Projects' },
  { view: 'scanlark', label: 'Scanlark' },
  { view: 'learn', label: 'Learn' },
  { view: 'notes', label: 'Notes' },
  { view: 'mood', label: 'Mood Boards' },
  { view: 'media', label: 'Media' },
  { view: 'favorites', label: 'Favorites' },
  { view: 'chats', label: 'Past chats' },
];

function Sidebar() {
  const view = useArchivesView((s) => s.view);
  // The stored count until the notes are in memory; from then on what the store holds.
  const storedCount = useArchivesView((s) => s.noteCount);
  // Counts what the Notes view lists: notes, not journal entries or project pages.
  const loadedCount = useNotes((s) => (s.loaded ? Object.values(s.notes).filter((n) => n.kind === 'note').length : null));
  const noteCount = loadedCount ?? storedCount;
  const chatCount = useArchivesView((s) => s.chatCount);
  const today = new Date().toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
  const badge = (v: ArchivesView) =>
    v === 'today' ? today : v === 'notes' ? String(noteCount) : v === 'chats' && chatCount > 0 ? String(chatCount) : null;
  return (
    <nav className="flex h-full flex-col overflow-y-auto p-2" aria-label="Folderra">
      <SearchBox />
      <div className="px-2 pb-1 pt-2 font-mono text-[10px] uppercase tracking-wider text-fg-dim">Library</div>
      {LIBRARY.map(({ view: v, label }) => (
        <button key={v} type="button" data-view-entry={v} aria-current={view === v ? 'page' : undefined}
          onClick={() => useArchivesView.setState({ view: v })}
          className={`flex items-center gap-2 rounded-md px-2 py-1 text-left text-xs ${view === v ? 'bg-ok/15 text-fg' : 'text-fg-dim hover:bg-white/5 hover:text-fg'}`}>
          <span className="flex-1">{label}</span>
          {badge(v) !== null && <span className="font-mono text-[10px] text-fg-dim">{badge(v)}</span>}
        </button>
      ))}
      <CollectionsSection />
      <TagCloud />
    </nav>
  );
}

/** The note, entry or page open in the current view. */
function useOpenItem(): NoteRecord | undefined {
  const v = useArchivesView();
  const id = v.view === 'notes' ? v.openNoteId : v.view === 'journal' ? v.selectedNoteId : v.view === 'projects' ? v.openProjectId : null;
  return useNotes((s) => (id ? s.notes[id] : undefined));
}

/** The mood board open in the Mood Boards view. */
function useOpenBoard(): MoodBoard | undefined {
  const view = useArchivesView((s) => s.view);
  const id = useArchivesView((s) => s.openBoardId);
  return useMoodBoards((s) => (view === 'mood' && id ? s.boards[id] : undefined));
}

async function newBoardAsked(): Promise<void> {
  const title = await promptDialog({ title: 'New mood board', placeholder: 'Board name', confirmLabel: 'Create' });
  if (title) await createBoard(title);
}

const shortTitle = (t: string) => (t.length > 28 ? `${t.slice(0, 27)}…` : t);

function Toolbar({ layout, setLayout }: { layout: Layout; setLayout: (l: Partial<Layout>) => void }) {
  const view = useArchivesView((s) => s.view);
  const item = useOpenItem();
  const board = useOpenBoard();
  const more = useRef<HTMLButtonElement>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const create =
    view === 'journal'
      ? { label: 'New entry', run: () => void createAndOpen('journal') }
      : view === 'projects'
        ? { label: 'New project', run: () => void createAndOpen('project') }
        : view === 'mood'
          ? { label: 'New board', run: () => void newBoardAsked() }
          : view === 'media'
            ? { label: 'Import media', run: () => void importMedia() }
            : { label: 'New note', run: () => void createAndOpen('note') };
  const items: MenuItem[] = [
    ...(item
      ? [
          { label: `Rename ${nounOf(item.kind)}`, run: () => void renameNote(item) },
          { label: item.favorite ? 'Remove from favorites' : 'Add to favorites', run: () => toggleFavorite(item) },
          { label: `Delete ${nounOf(item.kind)}`, danger: true, run: () => void deleteNote(item) },
          { separator: true as const },
        ]
      : board
        ? [
            { label: 'Rename board', run: () => void renameBoard(board) },
            { label: board.favorite ? 'Remove from favorites' : 'Add to favorites', run: () => void useMoodBoards.getState().toggleFavorite(board.id) },
            { separator: true as const },
          ]
        : []),
    { label: 'Show favorites', run: () => useArchivesView.setState({ view: 'favorites' }) },
    { label: 'Refresh', run: () => void loadArchives() },
  ];
  const share = useRef<HTMLButtonElement>(null);
  const [shareOpen, setShareOpen] = useState(false);
  const shareItems: MenuItem[] = [
    ...(item
      ? [
          { label: `Export "${shortTitle(item.title || 'Untitled')}" as Markdown…`, run: () => void exportNoteMarkdown(item) },
          { label: 'Export as PDF…', run: () => void exportOpenNoteToPdf() },
        ]
      : []),
    { label: 'Export Archives backup (JSON)…', run: () => void exportBackup() },
    { label: 'Import notes…', run: () => void importMarkdown() },
  ];
  const starred = item?.favorite ?? board?.favorite ?? false;
  const starTitle = item || board ? (starred ? 'Remove from favorites' : 'Add to favorites') : 'Open an item to favorite it';
  const btn = 'rounded px-1.5 py-0.5 text-fg-dim hover:bg-white/10 hover:text-fg';
  return (
    <div className="flex items-center gap-2 border-b border-line/60 px-3 py-1.5 text-xs" data-archives-toolbar>
      <button type="button" className={btn} title={layout.sidebarOpen ? 'Hide sidebar' : 'Show sidebar'}
        aria-label={layout.sidebarOpen ? 'Hide sidebar' : 'Show sidebar'} onClick={() => setLayout({ sidebarOpen: !layout.sidebarOpen })}>◧</button>
      <span className="text-fg-dim">Folderra</span>
      <span className="text-fg-dim">/</span>
      <span className="font-semibold text-fg" data-trail>{VIEW_TITLES[view]}</span>
      <ImportProgressLine />
      <span className="flex-1" />
      <button ref={share} type="button" className={btn} title="Share · import / export" aria-label="Share · import / export"
        onClick={() => setShareOpen(!shareOpen)}>⇪</button>
      {shareOpen && share.current && (
        <PageMenu items={shareItems} anchor={{ rect: share.current.getBoundingClientRect(), align: 'right' }} owner={share.current} onClose={() => setShareOpen(false)} />
      )}
      <button type="button" className={`${btn} ${starred ? 'text-warn' : ''}`} disabled={!item && !board}
        title={starTitle} aria-label={starTitle}
        onClick={() => (item ? toggleFavorite(item) : board && void useMoodBoards.getState().toggleFavorite(board.id))}>{starred ? '★' : '☆'}</button>
      <button type="button" onClick={create.run} className="rounded-md border border-ok/50 px-2 py-0.5 text-ok hover:bg-ok/10">{create.label}</button>
      <button ref={more} type="button" className={btn} title="More options" aria-label="More options" onClick={() => setMenuOpen(!menuOpen)}>⋯</button>
      {menuOpen && more.current && (
        <PageMenu items={items} anchor={{ rect: more.current.getBoundingClientRect(), align: 'right' }} owner={more.current} onClose={() => setMenuOpen(false)} />
      )}
      <button type="button" className={btn} title={layout.assistantOpen ? 'Hide assistant' : 'Show assistant'}
        aria-label={layout.assistantOpen ? 'Hide assistant' : 'Show assistant'} onClick={() => setLayout({ assistantOpen: !layout.assistantOpen })}>◨</button>
    </div>
  );
}

function Main() {
  const view = useArchivesView((s) => s.view);
  let body: ReactNode;
  if (view === 'today') body = <TodayView />;
  else if (view === 'brain') body = <BrainView />;
  else if (view === 'notes') body = <NotesView />;
  else if (view === 'journal') body = <JournalView />;
  else if (view === 'projects') body = <ProjectsView />;
  else if (view === 'favorites') body = <FavoritesView />;
  else if (view === 'chats') body = <PastChats />;
  else if (view === 'media') body = <MediaView />;
  else if (view === 'mood') body = <MoodBoardsView />;
  else if (view === 'database') body = <DatabaseView />;
  else if (view === 'learn') body = <LearnView />;
  else if (view === 'scanlark') body = <ScanlarkView />;
  else body = <EmptyState title="Folderra" hint="" />;
  // The view is a layout boundary: its size comes from the window, never from what it holds. Without
  // it a key typed in a note laid out the panes around it again, and each such layout repainted the
  // window's whole width from the caret down, which in a window drawn in software cost more than the
  // key itself. The views fill it from an absolute box, whose height their percentages resolve against.
  return (
    <div className="relative min-h-0 flex-1 [contain:size_layout]" data-archives-view={view}>
      <div className="absolute inset-0">{body}</div>
    </div>
  );
}

/** New assets also land on the board open in the Mood Boards view. */
async function addToOpenBoard(boardId: string | null, ids: string[]): Promise<void> {
  if (!boardId) return;
  for (const id of ids) await useMoodBoards.getState().addAsset(boardId, id).catch((e) => console.warn('[vorne] board add failed', e));
}

const openBoardId = () => {
  const v = useArchivesView.getState();
  return v.view === 'mood' ? v.openBoardId : null;
};

// Files dropped on the window (the shell's "archives" drop zone) are imported by path; files
// pasted anywhere in the page are stored from their bytes.
function useCapture() {
  const [hovering, setHovering] = useState(false);
  useEffect(
    () =>
      registerDropZone('archives', (e) => {
        if (e.type === 'enter') setHovering(true);
        else if (e.type === 'leave') setHovering(false);
        else {
          setHovering(false);
          const board = openBoardId();
          void useAssets.getState().ingestPaths(e.paths).then((added) => addToOpenBoard(board, added.map((a) => a.id)));
        }
      }),
    [],
  );
  useEffect(() => {
    const paste = (e: ClipboardEvent) => {
      const files = [...(e.clipboardData?.items ?? [])].filter((i) => i.kind === 'file').map((i) => i.getAsFile()).filter((f): f is File => !!f);
      // Only while Folderra is the window in front: another app's paste is not ours.
      if (files.length === 0 || !document.querySelector('section[data-window="archives"][data-focused]')) return;
      if (!e.defaultPrevented) e.preventDefault();
      const board = openBoardId();
      void useAssets
        .getState()
        .ingestBlobs(files.map((f) => ({ blob: f, suggestedName: f.name || 'pasted' })))
        .then((added) => addToOpenBoard(board, added.map((a) => a.id)));
    };
    window.addEventListener('paste', paste);
    return () => window.removeEventListener('paste', paste);
  }, []);
  return hovering;
}

export default function ArchivesApp() {
  const [layout, setLayout] = useLayout();
  const hint = useArchivesView((s) => s.hint);
  const hovering = useCapture();
  const board = useOpenBoard();
  // The menu bar's View entries switch views while the window is there.
  useEffect(() => {
    const offs = (['today', 'notes', 'journal', 'projects', 'media'] as const).map((v) =>
      menuActions.register(`archives.view.${v}`, {
        run: () => useArchivesView.setState({ view: v }),
        checked: () => useArchivesView.getState().view === v,
      }),
    );
    return () => offs.forEach((off) => off());
  }, []);
  // While the window is there, note links open in it.
  useEffect(
    () =>
      setNoteOpener((id) => {
        const note = useNotes.getState().notes[id];
        if (!note) return false;
        openNoteInView(id, note.kind);
        return true;
      }),
    [],
  );
  return (
    <div data-drop-zone="archives" className="relative flex h-full flex-col text-fg" data-archives>
      <div className="flex min-h-0 flex-1">
        {layout.sidebarOpen && (
          <>
            <div style={{ width: `${layout.sidebar}%` }} className="shrink-0 border-r border-line/60 bg-black/20">
              <Sidebar />
            </div>
            <Resizer onDrag={(dx) => setLayout({ sidebar: clamp(layout.sidebar + dx, 14, 32) })} />
          </>
        )}
        <div className="flex min-w-[30%] flex-1 flex-col">
          <Toolbar layout={layout} setLayout={setLayout} />
          <Main />
        </div>
        {layout.assistantOpen && (
          <>
            <Resizer onDrag={(dx) => setLayout({ assistant: clamp(layout.assistant - dx, 16, 44) })} />
            <div style={{ width: `${layout.assistant}%` }} className="shrink-0 border-l border-line/60 bg-black/20" data-assistant-pane>
              <AssistantPane />
            </div>
          </>
        )}
      </div>
      {hint && (
        <div className="pointer-events-none absolute left-1/2 top-14 -translate-x-1/2 rounded-md border border-ok/50 bg-black/80 px-3 py-1 font-mono text-xs text-ok" data-hint>
          {hint}
        </div>
      )}
      <AssetPreview />
      {hovering && (
        <div className="pointer-events-none absolute inset-3 z-50 flex flex-col items-center justify-center gap-2 rounded-xl border-2 border-dashed border-ok/70 bg-[#0b1d15]/95"
          data-drop-overlay>
          {board ? (
            <>
              <div className="text-base font-semibold text-fg">Drop to add to "{board.title}"</div>
              <div className="text-xs text-fg-dim">Files land on this board · also copied to your Media library.</div>
            </>
          ) : (
            <>
              <div className="text-base font-semibold text-fg">Drop to capture</div>
              <div className="text-xs text-fg-dim">{keyHint('Files land in Archives → Media. Drag-drop, paste, or use ⌘N to create a note.')}</div>
            </>
          )}
        </div>
      )}
    </div>
  );
}

/** The Markdown import under way: how far it is, and the file it is on. */
function ImportProgressLine() {
  const progress = useImportProgress((s) => s.progress);
  if (!progress) return null;
  const percent = Math.floor((progress.done / Math.max(1, progress.total)) * 100);
  return (
    <span className="flex min-w-0 items-center gap-2 text-fg-dim" role="status" data-import-progress>
      <span className="h-1.5 w-24 shrink-0 overflow-hidden rounded bg-white/10">
        <span className="block h-full bg-ok" style={{ width: `${percent}%` }} />
      </span>
      {/* The share stays whole in a narrow toolbar; the file name gives way. */}
      <span className="shrink-0 tabular-nums">{`Importing notes… ${percent}%`}</span>
      <span className="min-w-0 truncate" title={progress.file}>{`· ${progress.file}`}</span>
    </span>
  );
}
