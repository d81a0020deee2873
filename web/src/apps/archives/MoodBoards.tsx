// The Mood Boards view: the list of boards, a board's masonry of tiles (reordered by dragging one
// onto another) and the picker that adds library assets to it.
import { useEffect, useMemo, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent } from 'react';
import { promptDialog } from '../../shell/dialogs';
import { errorText } from '../../shell/errors';
import type { MenuAnchor, MenuItem } from '../../shell/Menu';
import { toast } from '../../shell/toasts';
import { ASSET_DRAG, boardAge, plural, reorder, selectClick, TILE_DRAG, useAssets, useMoodBoards, type Asset, type MoodBoard, type Selection } from './media';
import { AssetThumb, deleteAssets, Empty, SelectionBar } from './MediaView';
import { PageMenu } from './PageMenu';
import { usePickerEscape } from './pickerEscape';
import { confirmWarning } from './plugin';
import { useArchivesView } from './view';

const btn = 'rounded px-2 py-0.5 text-fg-dim hover:bg-white/10 hover:text-fg';

export async function renameBoard(b: MoodBoard): Promise<void> {
  const title = await promptDialog({ title: 'Rename board', placeholder: 'Board name', initialValue: b.title, confirmLabel: 'Rename' });
  if (!title) return;
  await useMoodBoards.getState().rename(b.id, title).catch((e) => toast.error('Board was not renamed', { body: errorText(e) }));
}

/** Creates a board and opens it; answers it, or null when that failed. */
export async function createBoard(title: string): Promise<MoodBoard | null> {
  try {
    const b = await useMoodBoards.getState().create(title);
    useArchivesView.setState({ view: 'mood', openBoardId: b.id });
    return b;
  } catch (e) {
    console.warn('[vorne] create board failed', errorText(e));
    toast.error('Board was not created', { body: errorText(e) });
    return null;
  }
}

export function MoodBoardsView() {
  const openId = useArchivesView((s) => s.openBoardId);
  const board = useMoodBoards((s) => (openId ? s.boards[openId] : undefined));
  return board ? <BoardDetail board={board} /> : <BoardList />;
}

function BoardList() {
  const boards = useMoodBoards((s) => s.boards);
  const members = useMoodBoards((s) => s.members);
  const assets = useAssets((s) => s.assets);
  const [menu, setMenu] = useState<{ items: MenuItem[]; anchor: MenuAnchor } | null>(null);
  const list = useMemo(() => Object.values(boards).sort((a, b) => b.updatedAt - a.updatedAt), [boards]);
  const open = (b: MoodBoard) => useArchivesView.setState({ openBoardId: b.id });
  const remove = async (b: MoodBoard) => {
    if (!(await confirmWarning('Delete board', `Delete "${b.title}"? The assets stay in your Media library.`))) return;
    await useMoodBoards.getState().remove(b.id).catch((e) => toast.error('Board was not deleted', { body: errorText(e) }));
  };
  const boardMenu = (b: MoodBoard): MenuItem[] => [
    { label: 'Open', run: () => open(b) },
    { label: 'Rename', run: () => void renameBoard(b) },
    { label: b.favorite ? 'Remove from favorites' : 'Add to favorites', run: () => void useMoodBoards.getState().toggleFavorite(b.id) },
    { separator: true },
    { label: 'Delete board', danger: true, run: () => void remove(b) },
  ];
  return (
    <div className="flex h-full flex-col" data-mood-list>
      <div className="flex items-end gap-3 border-b border-line/60 px-4 py-3">
        <div>
          <div className="text-sm font-semibold text-fg">Mood Boards</div>
          <div className="text-[11px] text-fg-dim">visual scratchpad · one board per project, idea, or mood</div>
        </div>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        {list.length === 0 ? (
          <div className="flex h-full flex-col items-center justify-center gap-2 text-center">
            <div className="text-sm font-semibold text-fg">No mood boards yet.</div>
            <div className="max-w-sm text-xs text-fg-dim">Make one per project, dream, or vibe. Drop any kind of asset onto it.</div>
          </div>
        ) : (
          <div className="grid grid-cols-[repeat(auto-fill,minmax(200px,1fr))] gap-3">
            {list.map((b) => {
              const cover = b.coverAssetId ? assets[b.coverAssetId] : undefined;
              const n = (members[b.id] ?? []).length;
              return (
                <button key={b.id} type="button" data-board-card={b.title} onClick={() => open(b)}
                  onContextMenu={(e) => {
                    e.preventDefault();
                    setMenu({ items: boardMenu(b), anchor: { x: e.clientX, y: e.clientY } });
                  }}
                  className="flex flex-col overflow-hidden rounded-lg border border-line/60 bg-black/20 text-left text-xs hover:border-ok/50">
                  <div className="relative aspect-video w-full bg-black/40">
                    {cover ? <AssetThumb asset={cover} className="h-full w-full" /> : <div className="flex h-full items-center justify-center text-3xl text-fg-dim">▦</div>}
                    {b.favorite && <span className="absolute right-1.5 top-1 text-warn">★</span>}
                  </div>
                  <div className="p-2">
                    <div className="truncate font-semibold text-fg">{b.title}</div>
                    <div className="font-mono text-[10px] text-fg-dim">{plural(n, 'item')} · {boardAge(b.updatedAt)}</div>
                  </div>
                </button>
              );
            })}
          </div>
        )}
      </div>
      {menu && <PageMenu items={menu.items} anchor={menu.anchor} onClose={() => setMenu(null)} />}
    </div>
  );
}

function BoardDetail({ board }: { board: MoodBoard }) {
  const ids = useMoodBoards((s) => s.members[board.id]);
  const assets = useAssets((s) => s.assets);
  const tiles = useMemo(() => (ids ?? []).map((id) => assets[id]).filter((a): a is Asset => !!a), [ids, assets]);
  const tileIds = useMemo(() => tiles.map((a) => a.id), [tiles]);
  const [editing, setEditing] = useState(false);
  const [title, setTitle] = useState(board.title);
  const [picking, setPicking] = useState(false);
  const [sel, setSel] = useState<Selection>({ ids: new Set(), anchor: null });
  const [over, setOver] = useState<string | null>(null);
  useEffect(() => {
    // An open picker takes Escape first (and marks it handled).
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && !e.defaultPrevented && setSel({ ids: new Set(), anchor: null });
    window.addEventListener('keydown', esc);
    return () => window.removeEventListener('keydown', esc);
  }, []);
  const back = () => useArchivesView.setState({ openBoardId: null });
  const saveTitle = () => {
    setEditing(false);
    const t = title.trim();
    if (!t || t === board.title) return setTitle(board.title);
    void useMoodBoards.getState().rename(board.id, t).catch((e) => toast.error('Board was not renamed', { body: errorText(e) }));
  };
  const removeBoard = async () => {
    if (!(await confirmWarning('Delete mood board', `Delete board "${board.title}"? The assets stay in your library.`))) return;
    try {
      await useMoodBoards.getState().remove(board.id);
      back();
    } catch (e) {
      toast.error('Board was not deleted', { body: errorText(e) });
    }
  };
  const selected = [...sel.ids];
  const clear = () => setSel({ ids: new Set(), anchor: null });
  const click = (e: ReactMouseEvent | ReactKeyboardEvent, a: Asset) => {
    const toggle = e.metaKey || e.ctrlKey;
    if (!toggle && !e.shiftKey) return useArchivesView.setState({ previewingAssetId: a.id });
    setSel((s) => selectClick(s, tileIds, a.id, { toggle, range: e.shiftKey }));
  };
  return (
    <div className="flex h-full flex-col" data-board-detail={board.title}>
      <div className="flex items-center gap-2 border-b border-line/60 px-3 py-1.5 text-xs">
        <button type="button" className={btn} title="Back to boards" aria-label="Back to boards" onClick={back}>←</button>
        {editing ? (
          <input autoFocus value={title} aria-label="Board title" onChange={(e) => setTitle(e.target.value)} onBlur={saveTitle}
            onKeyDown={(e) => {
              if (e.key === 'Enter') saveTitle();
              if (e.key === 'Escape') {
                setTitle(board.title);
                setEditing(false);
              }
            }}
            className="rounded border border-line bg-black/30 px-1.5 text-sm font-semibold text-fg outline-none" />
        ) : (
          <button type="button" className="text-sm font-semibold text-fg hover:text-ok" data-board-title
            onClick={() => {
              setTitle(board.title);
              setEditing(true);
            }}>{board.title}</button>
        )}
        <span className="font-mono text-[10px] text-fg-dim">· {plural(tiles.length, 'item')}</span>
        <span className="flex-1" />
        <button type="button" onClick={() => setPicking(true)} className="rounded-md border border-ok/50 px-2 py-0.5 text-ok hover:bg-ok/10">Add asset</button>
        <button type="button" className={`${btn} hover:text-danger`} title="Delete board" aria-label="Delete board" onClick={() => void removeBoard()}>Delete</button>
      </div>
      {selected.length > 0 && (
        <SelectionBar count={selected.length} noun="tile" onClear={clear}>
          <button type="button" className="rounded px-2 py-0.5 hover:bg-white/10"
            onClick={async () => {
              for (const id of selected) await useMoodBoards.getState().removeAsset(board.id, id).catch(() => {});
              clear();
            }}>Remove from board</button>
          <button type="button" className="rounded px-2 py-0.5 text-danger hover:bg-danger/10"
            onClick={async () => {
              const n = selected.length;
              if (!(await confirmWarning('Delete assets', `Delete ${plural(n, 'asset')} entirely? Removed from this board AND your library.`))) return;
              await deleteAssets(selected);
              clear();
            }}>Delete asset</button>
        </SelectionBar>
      )}
      <div className="min-h-0 flex-1 overflow-y-auto p-3">
        {tiles.length === 0 ? (
          <Empty title="Empty board." hint={'Drag assets in, paste, or click "Add asset" to pick from your library.'} />
        ) : (
          <div className="columns-[180px] gap-3" data-masonry>
            {tiles.map((a) => (
              <div key={a.id} role="button" tabIndex={0} draggable data-board-tile={a.title} aria-selected={sel.ids.has(a.id)}
                onClick={(e) => click(e, a)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' || e.key === ' ') {
                    e.preventDefault();
                    click(e, a);
                  }
                }}
                onDragStart={(e) => {
                  e.dataTransfer.setData(TILE_DRAG, a.id);
                  e.dataTransfer.setData(ASSET_DRAG, a.filePath);
                  e.dataTransfer.effectAllowed = 'copyMove';
                }}
                onDragOver={(e) => {
                  if (!e.dataTransfer.types.includes(TILE_DRAG)) return;
                  e.preventDefault();
                  setOver(a.id);
                }}
                onDragLeave={() => setOver((o) => (o === a.id ? null : o))}
                onDrop={(e) => {
                  const dragged = e.dataTransfer.getData(TILE_DRAG);
                  setOver(null);
                  if (!dragged) return;
                  e.preventDefault();
                  const next = reorder(ids ?? [], dragged, a.id);
                  if (next !== ids) void useMoodBoards.getState().reorderAssets(board.id, next);
                }}
                className={`group relative mb-3 break-inside-avoid overflow-hidden rounded-lg border bg-black/30 ${sel.ids.has(a.id) ? 'border-ok ring-1 ring-ok' : over === a.id ? 'border-ok/70' : 'border-line/60'}`}>
                {a.kind === 'image' || a.kind === 'video' ? (
                  <AssetThumb asset={a} className="block w-full" />
                ) : (
                  <div className="flex flex-col items-center gap-1 p-4"><AssetThumb asset={a} className="h-16 w-full" /><div className="text-xs text-fg">{a.title}</div></div>
                )}
                <div className="pointer-events-none absolute inset-x-0 bottom-0 hidden bg-gradient-to-t from-black/90 to-transparent p-2 text-xs group-hover:block">
                  <div className="truncate font-semibold text-fg">{a.title}</div>
                  <div className="flex gap-1">{a.tags.slice(0, 3).map((t) => <span key={t} className="text-[10px] text-fg-dim">#{t}</span>)}</div>
                </div>
                <button type="button" title="Remove from board" aria-label="Remove from board"
                  onClick={(e) => {
                    e.stopPropagation();
                    void useMoodBoards.getState().removeAsset(board.id, a.id).catch((err) => toast.error('Tile was not removed', { body: errorText(err) }));
                  }}
                  className="absolute right-1.5 top-1.5 hidden rounded bg-black/70 px-1 text-xs text-fg-dim hover:text-danger group-hover:block">×</button>
              </div>
            ))}
          </div>
        )}
      </div>
      {picking && <AssetPicker boardId={board.id} onClose={() => setPicking(false)} />}
    </div>
  );
}

function AssetPicker({ boardId, onClose }: { boardId: string; onClose: () => void }) {
  const assets = useAssets((s) => s.assets);
  const members = useMoodBoards((s) => s.members[boardId]);
  const [filter, setFilter] = useState('');
  usePickerEscape(onClose);
  const q = filter.trim().toLowerCase();
  const list = Object.values(assets)
    .filter((a) => !(members ?? []).includes(a.id))
    .sort((a, b) => b.createdAt - a.createdAt)
    .filter((a) => !q || a.title.toLowerCase().includes(q) || a.tags.some((t) => t.toLowerCase().includes(q)));
  return (
    <div className="absolute inset-0 z-40 flex items-start justify-center bg-black/50 pt-20" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div role="dialog" aria-modal="true" aria-label="Add asset" className="w-[520px] rounded-lg border border-line bg-panel p-2 text-xs shadow-2xl" data-asset-picker>
        <input autoFocus value={filter} placeholder="Filter assets… (title or tag)" onChange={(e) => setFilter(e.target.value)}
          className="mb-2 w-full rounded border border-line bg-black/30 px-2 py-1 text-xs text-fg outline-none" />
        {list.length === 0 ? (
          <div className="p-6 text-center">
            <div className="font-semibold text-fg">No assets to add.</div>
            <div className="text-fg-dim">Drop or paste files into Archives to capture them, then come back here.</div>
          </div>
        ) : (
          <div className="grid max-h-80 grid-cols-4 gap-2 overflow-y-auto">
            {list.map((a) => (
              <button key={a.id} type="button" data-pick-asset={a.title}
                onClick={() => {
                  onClose();
                  void useMoodBoards.getState().addAsset(boardId, a.id).catch((e) => toast.error('Asset was not added', { body: errorText(e) }));
                }}
                className="overflow-hidden rounded border border-line/60 text-left hover:border-ok/60">
                <AssetThumb asset={a} className="h-20 w-full" />
                <div className="truncate px-1 py-0.5 text-[10px] text-fg">{a.title}</div>
              </button>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
