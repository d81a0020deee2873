// The Media view (kind tabs, tag filter, multi-selection, tiles), the asset preview overlay, the
// board picker and the import dialog of the media library.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent } from 'react';
import { assetUrl } from '../../lib/assetUrl';
import { invoke } from '../../lib/transport';
import { errorText } from '../../shell/errors';
import type { MenuAnchor, MenuItem } from '../../shell/Menu';
import { toast } from '../../shell/toasts';
import {
  ASSET_DRAG,
  assetAge,
  plural,
  selectClick,
  sizeText,
  useAssets,
  useMoodBoards,
  type Asset,
  type AssetKind,
  type Selection,
} from './media';
import { PageMenu } from './PageMenu';
import { usePickerEscape } from './pickerEscape';
import { confirmWarning } from './plugin';
import { useArchivesView } from './view';
import { keyHint } from '../../shell/hotkeys';

// Plain symbols: every font the window may fall back to has them.
export const KIND_ICONS: Record<AssetKind, string> = { image: '▣', video: '▶', audio: '♫', doc: '≣', other: '◇' };

const TABS: { key: AssetKind | 'all'; label: string }[] = [
  { key: 'all', label: 'All' }, { key: 'image', label: 'Images' }, { key: 'video', label: 'Video' },
  { key: 'audio', label: 'Audio' }, { key: 'doc', label: 'Docs' }, { key: 'other', label: 'Other' },
];

export const MEDIA_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'mp4', 'mov', 'webm', 'mp3', 'wav', 'm4a', 'pdf'];

/** The import dialog; stores what the user chose. */
export async function importMedia(): Promise<void> {
  let picked: string | string[] | null;
  try {
    picked = await invoke<string | string[] | null>('plugin:dialog|open', {
      title: 'Import media',
      multiple: true,
      filters: [{ name: 'Media', extensions: MEDIA_EXTENSIONS }],
    });
  } catch (e) {
    toast.error('Import media', { body: errorText(e) });
    return;
  }
  const paths = picked == null ? [] : Array.isArray(picked) ? picked : [picked];
  if (paths.length > 0) await useAssets.getState().ingestPaths(paths);
}

export async function deleteAssetAsked(a: Asset): Promise<boolean> {
  if (!(await confirmWarning('Delete asset', `Delete "${a.title}"? This removes the file from your Archives.`))) return false;
  try {
    await useAssets.getState().remove(a.id);
    return true;
  } catch {
    return false;
  }
}

/** Removes every listed asset in parallel; single failures are logged. */
export async function deleteAssets(ids: string[]): Promise<void> {
  await Promise.all(
    ids.map((id) => useAssets.getState().remove(id).catch((e) => console.warn('[vorne] bulk delete failed', errorText(e)))),
  );
}

/** An asset's picture: the image, a frame of a video, or the kind's icon. */
export function AssetThumb({ asset, className = '' }: { asset: Asset; className?: string }) {
  if (asset.kind === 'image' && asset.filePath) {
    return <img src={assetUrl(asset.filePath)} alt={asset.title} draggable={false} className={`object-cover ${className}`} />;
  }
  if (asset.kind === 'video' && asset.filePath) {
    return (
      <video src={assetUrl(asset.filePath)} muted preload="metadata" className={`object-cover ${className}`}
        onLoadedMetadata={(e) => {
          const v = e.currentTarget;
          // A frame near the start: 5 % in, but no later than 0.1 s (also for a stream of unknown length).
          v.currentTime = Number.isNaN(v.duration) ? 0.1 : Math.min(v.duration * 0.05, 0.1);
        }} />
    );
  }
  return <div className={`flex items-center justify-center text-3xl text-fg-dim ${className}`}>{KIND_ICONS[asset.kind]}</div>;
}

type MenuState = { items: MenuItem[]; anchor: MenuAnchor } | null;

export function assetMenu(a: Asset, addToBoard: () => void): MenuItem[] {
  return [
    { label: 'Open preview', run: () => useArchivesView.setState({ previewingAssetId: a.id }) },
    { label: a.favorite ? 'Remove from favorites' : 'Add to favorites', run: () => void useAssets.getState().toggleFavorite(a.id) },
    { label: 'Add to board…', run: addToBoard },
    ...(a.filePath ? [{ label: 'Copy file path', run: () => void navigator.clipboard?.writeText(a.filePath).catch(() => {}) }] : []),
    { separator: true as const },
    { label: 'Delete', danger: true, run: () => void deleteAssetAsked(a) },
  ];
}

export function MediaView() {
  const assets = useAssets((s) => s.assets);
  const tagging = useAssets((s) => s.taggingIds);
  const tag = useArchivesView((s) => s.selectedTag);
  const [kind, setKind] = useState<AssetKind | 'all'>('all');
  const [sel, setSel] = useState<Selection>({ ids: new Set(), anchor: null });
  const [menu, setMenu] = useState<MenuState>(null);
  const [picker, setPicker] = useState<string[] | null>(null);

  const all = useMemo(() => Object.values(assets).sort((a, b) => b.createdAt - a.createdAt || b.id.localeCompare(a.id)), [assets]);
  const tagged = useMemo(() => (tag ? all.filter((a) => a.tags.includes(tag)) : all), [all, tag]);
  const shown = useMemo(() => (kind === 'all' ? tagged : tagged.filter((a) => a.kind === kind)), [tagged, kind]);
  const shownIds = useMemo(() => shown.map((a) => a.id), [shown]);

  // A filter change drops hidden items from the selection.
  useEffect(() => {
    setSel((s) => {
      const ids = new Set([...s.ids].filter((id) => shownIds.includes(id)));
      return ids.size === s.ids.size ? s : { ids, anchor: s.anchor };
    });
  }, [shownIds]);
  useEffect(() => {
    // An open picker takes Escape first (and marks it handled).
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && !e.defaultPrevented && setSel({ ids: new Set(), anchor: null });
    window.addEventListener('keydown', esc);
    return () => window.removeEventListener('keydown', esc);
  }, []);

  const click = (e: ReactMouseEvent | ReactKeyboardEvent, a: Asset) => {
    const toggle = e.metaKey || e.ctrlKey;
    if (!toggle && !e.shiftKey) {
      useArchivesView.setState({ previewingAssetId: a.id });
      return;
    }
    setSel((s) => selectClick(s, shownIds, a.id, { toggle, range: e.shiftKey }));
  };
  const count = (k: AssetKind | 'all') => (k === 'all' ? all.length : all.filter((a) => a.kind === k).length);
  const selected = [...sel.ids];
  const clear = () => setSel({ ids: new Set(), anchor: null });
  const bulkDelete = async () => {
    const n = selected.length;
    if (!(await confirmWarning('Delete assets', `Delete ${plural(n, 'asset')}? This removes the files from your Archives.`))) return;
    await deleteAssets(selected);
    clear();
  };

  return (
    <div className="flex h-full flex-col" data-media-view>
      <div className="flex flex-wrap items-center gap-1 border-b border-line/60 px-3 py-1.5 text-xs">
        {TABS.map((t) => (
          <button key={t.key} type="button" data-kind-tab={t.key} aria-pressed={kind === t.key} onClick={() => setKind(t.key)}
            className={`rounded px-2 py-0.5 ${kind === t.key ? 'bg-ok/15 text-fg' : 'text-fg-dim hover:bg-white/5 hover:text-fg'}`}>
            {t.label} · {count(t.key)}
          </button>
        ))}
        <span className="flex-1" />
        <span className="text-[11px] text-fg-dim">{keyHint('⌘/⇧ click to multi-select · drag files in to capture')}</span>
      </div>
      {tag && (
        <div className="flex items-center gap-2 border-b border-line/60 bg-ok/5 px-3 py-1 text-xs" data-tag-banner>
          <span className="text-fg-dim">Filtered by</span>
          <span className="font-mono text-ok">#{tag}</span>
          <button type="button" className="text-fg-dim underline hover:text-fg" onClick={() => useArchivesView.setState({ selectedTag: null })}>clear</button>
        </div>
      )}
      {selected.length > 0 && (
        <SelectionBar count={selected.length} noun="asset" onClear={clear}>
          <button type="button" className="rounded px-2 py-0.5 hover:bg-white/10" onClick={() => setPicker(selected)}>Add to board…</button>
          <button type="button" className="rounded px-2 py-0.5 text-danger hover:bg-danger/10" onClick={() => void bulkDelete()}>Delete</button>
        </SelectionBar>
      )}
      <div className="min-h-0 flex-1 overflow-y-auto p-3">
        {all.length === 0 ? (
          <Empty title="Nothing captured yet." hint="Drop a file anywhere in this window — image, video, audio, or doc." />
        ) : shown.length === 0 ? (
          <Empty title="No matches." hint="Switch the filter or drop a file." />
        ) : (
          <div className="grid grid-cols-[repeat(auto-fill,minmax(168px,1fr))] gap-3" data-media-grid>
            {shown.map((a) => (
              <AssetTile key={a.id} asset={a} selected={sel.ids.has(a.id)} tagging={tagging.has(a.id)}
                onClick={(e) => click(e, a)}
                onToggle={() => setSel((s) => selectClick(s, shownIds, a.id, { toggle: true, range: false }))}
                onMenu={(e) => {
                  e.preventDefault();
                  setMenu({ items: assetMenu(a, () => setPicker([a.id])), anchor: { x: e.clientX, y: e.clientY } });
                }} />
            ))}
          </div>
        )}
      </div>
      {menu && <PageMenu items={menu.items} anchor={menu.anchor} onClose={() => setMenu(null)} />}
      {picker && (
        <BoardPicker onClose={() => setPicker(null)}
          onPick={async (boardId) => {
            const ids = picker;
            setPicker(null);
            for (const id of ids) await useMoodBoards.getState().addAsset(boardId, id).catch(() => {});
            clear();
          }} />
      )}
    </div>
  );
}

export function SelectionBar({ count, noun, onClear, children }: { count: number; noun: string; onClear: () => void; children: React.ReactNode }) {
  return (
    <div className="flex items-center gap-2 border-b border-ok/40 bg-ok/10 px-3 py-1 text-xs text-fg" data-selection-bar>
      <span className="font-semibold">{plural(count, noun)} selected</span>
      <span className="flex-1" />
      {children}
      <button type="button" className="rounded px-2 py-0.5 text-fg-dim hover:bg-white/10 hover:text-fg" title="Clear (Esc)" onClick={onClear}>Clear</button>
    </div>
  );
}

export function Empty({ title, hint }: { title: string; hint: string }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-8 text-center" data-empty-state>
      <div className="text-sm font-semibold text-fg">{title}</div>
      <div className="max-w-sm text-xs text-fg-dim">{hint}</div>
    </div>
  );
}

function AssetTile({ asset: a, selected, tagging, onClick, onToggle, onMenu }: {
  asset: Asset;
  selected: boolean;
  tagging: boolean;
  onClick: (e: ReactMouseEvent | ReactKeyboardEvent) => void;
  onToggle: () => void;
  onMenu: (e: ReactMouseEvent) => void;
}) {
  return (
    <div role="button" tabIndex={0} draggable data-asset-tile={a.title} aria-selected={selected}
      onClick={onClick} onContextMenu={onMenu}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onClick(e);
        }
      }}
      onDragStart={(e) => {
        e.dataTransfer.setData(ASSET_DRAG, a.filePath);
        e.dataTransfer.setData('text/plain', a.filePath);
        e.dataTransfer.effectAllowed = 'copy';
      }}
      className={`group relative flex cursor-pointer flex-col overflow-hidden rounded-lg border bg-black/20 text-xs outline-none focus-visible:border-ok ${selected ? 'border-ok ring-1 ring-ok' : 'border-line/60 hover:border-ok/50'}`}>
      <div className="relative aspect-[4/3] w-full bg-black/40">
        <AssetThumb asset={a} className="h-full w-full" />
        <button type="button" aria-label={selected ? 'Deselect' : 'Select'} title={selected ? 'Deselect' : 'Select'}
          onClick={(e) => {
            e.stopPropagation();
            onToggle();
          }}
          className={`absolute left-1.5 top-1.5 h-4 w-4 rounded border text-[10px] leading-none ${selected ? 'border-ok bg-ok text-black' : 'border-white/60 bg-black/50 text-transparent group-hover:text-white/70'}`}>✓</button>
        {a.favorite && <span className="absolute right-8 top-1 text-warn" aria-label="Favorite">★</span>}
        <button type="button" title="Delete" aria-label="Delete"
          onClick={(e) => {
            e.stopPropagation();
            void deleteAssetAsked(a);
          }}
          className="absolute right-1.5 top-1.5 hidden rounded bg-black/60 px-1 text-fg-dim hover:text-danger group-hover:block">×</button>
      </div>
      <div className="flex flex-col gap-0.5 p-2">
        <div className="truncate font-semibold text-fg" title={a.title}>{a.title}</div>
        <div className="flex gap-2 font-mono text-[10px] text-fg-dim">
          <span>#{a.kind}</span>
          <span>{sizeText(a.sizeBytes)}</span>
          <span className="ml-auto">{assetAge(a.createdAt)}</span>
        </div>
        <div className="flex min-h-[16px] flex-wrap gap-1">
          {tagging && a.tags.length === 0 ? (
            <>
              <span className="h-3.5 w-10 animate-pulse rounded-full bg-white/10" />
              <span className="h-3.5 w-8 animate-pulse rounded-full bg-white/10" />
            </>
          ) : (
            a.tags.map((t) => <span key={t} className="rounded-full border border-line px-1.5 text-[10px] text-fg-dim">#{t}</span>)
          )}
        </div>
      </div>
    </div>
  );
}

/** The preview over the whole window, for the asset in `previewingAssetId`. */
export function AssetPreview() {
  const id = useArchivesView((s) => s.previewingAssetId);
  const asset = useAssets((s) => (id ? s.assets[id] : undefined));
  const close = () => useArchivesView.setState({ previewingAssetId: null });
  useEffect(() => {
    if (!id) return;
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && close();
    window.addEventListener('keydown', esc);
    return () => window.removeEventListener('keydown', esc);
  }, [id]);
  if (!id || !asset) return null;
  const open = () =>
    invoke('plugin:opener|open_path', { path: asset.filePath }).catch((e) => toast.error("Couldn't open the file", { body: errorText(e) }));
  let body: React.ReactNode;
  if (!asset.filePath) {
    body = <Empty title="No file path" hint="This asset was created without an on-disk file." />;
  } else if (asset.kind === 'image') {
    body = <img src={assetUrl(asset.filePath)} alt={asset.title} className="h-full w-full object-contain" />;
  } else if (asset.kind === 'video') {
    body = <video src={assetUrl(asset.filePath)} controls autoPlay className="max-h-full max-w-full" />;
  } else if (asset.kind === 'audio') {
    body = (
      <div className="flex flex-col items-center gap-3">
        <div className="text-5xl text-fg-dim">{KIND_ICONS.audio}</div>
        <div className="text-sm text-fg">{asset.title}</div>
        <audio src={assetUrl(asset.filePath)} controls autoPlay />
      </div>
    );
  } else {
    body = (
      <div className="flex flex-col items-center gap-3 text-center">
        <div className="text-5xl text-fg-dim">{KIND_ICONS[asset.kind]}</div>
        <div className="text-sm text-fg">{asset.title}</div>
        <div className="max-w-sm text-xs text-fg-dim">No inline preview for this type. Use “Open in default app” above to view it.</div>
      </div>
    );
  }
  return (
    <div className="absolute inset-0 z-40 flex flex-col bg-black/85 backdrop-blur-sm" data-asset-preview onClick={close}>
      <div className="flex items-center gap-3 border-b border-line/60 px-4 py-2 text-xs" onClick={(e) => e.stopPropagation()}>
        <span className="font-semibold text-fg">{asset.title}</span>
        <span className="font-mono text-[10px] text-fg-dim">· {asset.kind} · {sizeText(asset.sizeBytes)}</span>
        {asset.tags.map((t) => <span key={t} className="rounded-full border border-line px-1.5 text-[10px] text-fg-dim">#{t}</span>)}
        <span className="flex-1" />
        {asset.filePath && (
          <button type="button" className="rounded px-2 py-0.5 text-fg-dim hover:bg-white/10 hover:text-fg" onClick={() => void open()}>Open in default app</button>
        )}
        <button type="button" className="rounded px-2 py-0.5 text-fg-dim hover:bg-danger/10 hover:text-danger"
          onClick={async () => {
            if (await deleteAssetAsked(asset)) close();
          }}>Delete</button>
        <button type="button" className="rounded px-2 py-0.5 text-fg-dim hover:bg-white/10 hover:text-fg" title="Close (Esc)" aria-label="Close (Esc)" onClick={close}>✕</button>
      </div>
      <div className="flex min-h-0 flex-1 items-center justify-center p-6" onClick={(e) => e.target === e.currentTarget && close()}>
        <div onClick={(e) => e.stopPropagation()} className="flex h-full w-full items-center justify-center">{body}</div>
      </div>
    </div>
  );
}

/** "Add to mood board": a filtered list of boards and a field to create one. */
export function BoardPicker({ onPick, onClose }: { onPick: (boardId: string) => void; onClose: () => void }) {
  const boards = useMoodBoards((s) => s.boards);
  const members = useMoodBoards((s) => s.members);
  const [filter, setFilter] = useState('');
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState('');
  const box = useRef<HTMLDivElement>(null);
  // Escape closes the new board's field when it is open, else the picker.
  usePickerEscape(() => (creating ? setCreating(false) : onClose()));
  const list = Object.values(boards)
    .sort((a, b) => b.updatedAt - a.updatedAt)
    .filter((b) => b.title.toLowerCase().includes(filter.trim().toLowerCase()));
  const create = async () => {
    const t = name.trim();
    if (!t) return;
    try {
      const b = await useMoodBoards.getState().create(t);
      onPick(b.id);
    } catch (e) {
      console.warn('[vorne] create board failed', errorText(e));
      toast.error('Board was not created', { body: errorText(e) });
    }
  };
  return (
    <div className="absolute inset-0 z-40 flex items-start justify-center bg-black/50 pt-24" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={box} role="dialog" aria-modal="true" aria-label="Add to mood board" className="w-80 rounded-lg border border-line bg-panel p-2 text-xs shadow-2xl" data-board-picker>
        <div className="px-1 pb-1 font-semibold text-fg">Add to mood board</div>
        <input autoFocus value={filter} placeholder="Filter boards…" onChange={(e) => setFilter(e.target.value)}
          className="mb-1 w-full rounded border border-line bg-black/30 px-2 py-1 text-xs text-fg outline-none" />
        <div className="max-h-64 overflow-y-auto">
          {list.length === 0 ? (
            <div className="p-3 text-center text-fg-dim"><div className="text-fg">No boards yet.</div>Create one below.</div>
          ) : (
            list.map((b) => (
              <button key={b.id} type="button" onClick={() => onPick(b.id)} data-board-choice={b.title}
                className="flex w-full items-center gap-2 rounded px-2 py-1 text-left hover:bg-white/10">
                <span className="flex-1 truncate text-fg">{b.title}</span>
                <span className="font-mono text-[10px] text-fg-dim">{plural((members[b.id] ?? []).length, 'item')}</span>
              </button>
            ))
          )}
        </div>
        <div className="mt-1 border-t border-line/60 pt-1">
          {creating ? (
            <div className="flex gap-1">
              <input autoFocus value={name} placeholder="Name this board…" onChange={(e) => setName(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void create();
                }}
                className="min-w-0 flex-1 rounded border border-line bg-black/30 px-2 py-1 text-xs text-fg outline-none" />
              <button type="button" disabled={!name.trim()} onClick={() => void create()} className="rounded px-2 text-ok disabled:opacity-40">Create + Add</button>
            </div>
          ) : (
            <button type="button" onClick={() => setCreating(true)} className="w-full rounded px-2 py-1 text-left text-ok hover:bg-ok/10">+ New board</button>
          )}
        </div>
      </div>
    </div>
  );
}
