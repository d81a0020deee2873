// The sidebar's "Collections" (filter, colour, rename in place, open as database, delete) and
// "Tags" (the most used tags as filter pills) sections.
import { useEffect, useRef, useState } from 'react';
import { listTagsWithCounts } from '../../lib/db/notes';
import { errorText } from '../../shell/errors';
import { toast } from '../../shell/toasts';
import { COLLECTION_COLORS, collectionsOldestFirst, cssColor, useCollections, type Collection } from './database';
import { useAssets } from './media';
import { useNotes } from './notes';
import { confirmWarning } from './plugin';
import { useArchivesView } from './view';

const heading = 'px-2 pb-1 pt-3 font-mono text-[10px] uppercase tracking-wider text-fg-dim';
const iconBtn = 'rounded px-1 text-fg-dim hover:bg-white/10 hover:text-fg';

export function CollectionsSection() {
  const collections = useCollections((s) => s.collections);
  const selected = useArchivesView((s) => s.selectedCollectionId);
  const [adding, setAdding] = useState(false);
  const [name, setName] = useState('');
  const list = collectionsOldestFirst(collections);

  const create = async () => {
    const text = name.trim();
    if (!text) return;
    setAdding(false);
    setName('');
    try {
      await useCollections.getState().create(text);
    } catch (e) {
      console.warn('[vorne] collection create failed', errorText(e));
      toast.error('Collection was not created', { body: errorText(e) });
    }
  };

  return (
    <section data-collections-section>
      <div className={`${heading} flex items-center`}>
        <span className="flex-1">Collections</span>
        <button type="button" className={iconBtn} title="New collection" aria-label="New collection" onClick={() => setAdding(true)}>+</button>
      </div>
      {adding && (
        <div className="flex items-center gap-1 px-2 pb-1">
          <input autoFocus value={name} placeholder="Name…" aria-label="Collection name"
            className="min-w-0 flex-1 rounded border border-line bg-black/30 px-1.5 py-0.5 text-xs text-fg outline-none focus:border-ok/60"
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void create();
              if (e.key === 'Escape') setAdding(false);
            }} />
          <button type="button" className="rounded px-1 text-xs text-ok disabled:opacity-40" disabled={!name.trim()} onClick={() => void create()}>Create</button>
          <button type="button" className={iconBtn} title="Cancel" aria-label="Cancel" onClick={() => setAdding(false)}>×</button>
        </div>
      )}
      <button type="button" onClick={() => useArchivesView.setState({ selectedCollectionId: null })}
        className={`flex w-full items-center gap-2 rounded-md px-2 py-1 text-left text-xs ${selected === null ? 'text-fg' : 'text-fg-dim hover:bg-white/5 hover:text-fg'}`}>
        All collections
      </button>
      {list.map((c) => (
        <CollectionRow key={c.id} collection={c} selected={selected === c.id} />
      ))}
    </section>
  );
}

function CollectionRow({ collection: c, selected }: { collection: Collection; selected: boolean }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(c.name);
  const [swatches, setSwatches] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!swatches) return;
    const away = (e: PointerEvent) => !box.current?.contains(e.target as Node) && setSwatches(false);
    window.addEventListener('pointerdown', away, true);
    return () => window.removeEventListener('pointerdown', away, true);
  }, [swatches]);

  const save = () => {
    setEditing(false);
    const t = text.trim();
    if (!t || t === c.name) return setText(c.name);
    void useCollections.getState().rename(c.id, t).catch((e) => {
      console.warn('[vorne] collection rename failed', errorText(e));
      toast.error('Collection was not renamed', { body: errorText(e) });
      setText(useCollections.getState().collections[c.id]?.name ?? c.name);
    });
  };
  const remove = async () => {
    if (!(await confirmWarning('Delete collection', `Delete collection "${c.name}"? Items stay; they just become uncollected.`))) return;
    if (useArchivesView.getState().selectedCollectionId === c.id) useArchivesView.setState({ selectedCollectionId: null });
    try {
      await useCollections.getState().remove(c.id);
    } catch (e) {
      console.warn('[vorne] collection delete failed', errorText(e));
      toast.error('Collection was not deleted', { body: errorText(e) });
    }
  };

  return (
    <div ref={box} data-collection-row={c.name}
      className={`group relative flex items-center gap-1.5 rounded-md px-2 py-0.5 text-xs ${selected ? 'bg-ok/15 text-fg' : 'text-fg-dim hover:bg-white/5'}`}>
      <button type="button" title="Change color" aria-label="Change color" onClick={() => setSwatches(!swatches)}
        className="h-2.5 w-2.5 shrink-0 rounded-full ring-1 ring-white/20" style={{ background: cssColor(c.color) }} />
      {swatches && (
        <div className="absolute left-2 top-full z-30 mt-1 flex gap-1 rounded-md border border-line bg-panel p-1.5 shadow-xl" role="menu">
          {COLLECTION_COLORS.map((color) => (
            <button key={color} type="button" role="menuitem" aria-label={color} title={color}
              className={`h-4 w-4 rounded-full ${c.color === color ? 'ring-2 ring-white' : ''}`} style={{ background: cssColor(color) }}
              onClick={() => {
                setSwatches(false);
                void useCollections.getState().setColor(c.id, color).catch((e) => {
                  console.warn('[vorne] collection color failed', errorText(e));
                  toast.error('Collection colour was not changed', { body: errorText(e) });
                });
              }} />
          ))}
        </div>
      )}
      {editing ? (
        <input autoFocus value={text} aria-label="Collection name"
          className="min-w-0 flex-1 rounded border border-line bg-black/30 px-1 text-xs text-fg outline-none"
          onChange={(e) => setText(e.target.value)} onBlur={save}
          onKeyDown={(e) => {
            if (e.key === 'Enter') save();
            if (e.key === 'Escape') {
              setText(c.name);
              setEditing(false);
            }
          }} />
      ) : (
        <button type="button" className="min-w-0 flex-1 truncate text-left hover:text-fg" title={c.name}
          onClick={() => useArchivesView.setState({ selectedCollectionId: selected ? null : c.id })}
          onDoubleClick={() => {
            setText(c.name);
            setEditing(true);
          }}>
          {c.name}
        </button>
      )}
      <button type="button" className={`${iconBtn} invisible group-hover:visible`} title="Open as database" aria-label="Open as database"
        onClick={() => useArchivesView.getState().openDatabase(c.id)}>▤</button>
      <button type="button" className={`${iconBtn} invisible hover:text-danger group-hover:visible`} title="Delete" aria-label="Delete"
        onClick={() => void remove()}>×</button>
    </div>
  );
}

export function TagCloud() {
  const assets = useAssets((s) => s.assets);
  // The counts change with the notes' tags, not with every edit of a note's text.
  const noteTags = useNotes((s) => Object.values(s.notes).map((n) => n.tags.join('\t')).join('\n'));
  const selected = useArchivesView((s) => s.selectedTag);
  const [tags, setTags] = useState<{ name: string; count: number }[]>([]);
  useEffect(() => {
    let live = true;
    listTagsWithCounts(20).then(
      (t) => live && setTags(t),
      (e) => console.warn('[vorne] tag cloud failed', errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [assets, noteTags]);
  return (
    <section data-tag-cloud>
      <div className={heading}>Tags</div>
      {tags.length === 0 ? (
        <div className="px-2 text-[11px] text-fg-dim">Add assets or notes — Claude tags them automatically.</div>
      ) : (
        <div className="flex flex-wrap gap-1 px-2">
          {tags.map((t) => (
            <button key={t.name} type="button" title={`${t.count} ${t.count === 1 ? 'item' : 'items'}`} data-tag-pill={t.name}
              onClick={() => useArchivesView.setState({ selectedTag: selected === t.name ? null : t.name })}
              className={`rounded-full border px-1.5 py-0.5 font-mono text-[10px] ${selected === t.name ? 'border-ok bg-ok/20 text-fg' : 'border-line text-fg-dim hover:text-fg'}`}>
              #{t.name} <span className="opacity-70">{t.count}</span>
            </button>
          ))}
        </div>
      )}
    </section>
  );
}
