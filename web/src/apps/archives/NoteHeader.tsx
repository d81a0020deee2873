// Above a note's editor: the collection it belongs to and its tags.
import { useEffect, useRef, useState } from 'react';
import { collectionsOldestFirst, cssColor, useCollections } from './database';
import { useNotes, tagFieldText, type NoteRecord } from './notes';

export function CollectionChip({ note }: { note: NoteRecord }) {
  const [open, setOpen] = useState(false);
  const all = useCollections((s) => s.collections);
  const loaded = useCollections((s) => s.loaded);
  const collections = collectionsOldestFirst(all);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!loaded) void useCollections.getState().load();
  }, [loaded]);
  useEffect(() => {
    if (!open) return;
    const away = (e: PointerEvent) => !box.current?.contains(e.target as Node) && setOpen(false);
    window.addEventListener('pointerdown', away, true);
    return () => window.removeEventListener('pointerdown', away, true);
  }, [open]);
  const current = collections.find((c) => c.id === note.collectionId);
  const choose = (id: string | null) => {
    setOpen(false);
    void useNotes.getState().saveCollection(note.id, id).catch(() => {});
  };
  return (
    <div ref={box} className="relative" data-collection-chip>
      <button type="button" title="Assign collection" onClick={() => setOpen(!open)}
        className="inline-flex items-center gap-1.5 rounded-full border border-line px-2 py-0.5 text-[11px] text-fg-dim hover:text-fg">
        <span className="h-2 w-2 rounded-full" style={{ background: current ? cssColor(current.color) : 'transparent', border: current ? undefined : '1px solid #7d918b' }} />
        {current?.name ?? 'Uncollected'}
      </button>
      {open && (
        <div role="menu" className="absolute left-0 top-full z-30 mt-1 w-56 rounded-md border border-line bg-panel p-1 text-xs shadow-xl">
          <button type="button" role="menuitem" onClick={() => choose(null)} className="block w-full rounded px-2 py-1 text-left hover:bg-white/10">Uncollected</button>
          {collections.map((c) => (
            <button key={c.id} type="button" role="menuitem" onClick={() => choose(c.id)}
              className="flex w-full items-center gap-2 rounded px-2 py-1 text-left hover:bg-white/10">
              <span className="h-2 w-2 rounded-full" style={{ background: cssColor(c.color) }} />
              {c.name}
            </button>
          ))}
          {collections.length === 0 && <div className="px-2 py-1 text-fg-dim">No collections yet. Make one from the sidebar.</div>}
        </div>
      )}
    </div>
  );
}

export function TagsRow({ note }: { note: NoteRecord }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const closing = useRef(false);
  const add = () => {
    if (closing.current) return;
    const t = text;
    setText('');
    if (t.trim()) void useNotes.getState().addTag(note.id, t);
  };
  return (
    <div className="flex flex-wrap items-center gap-1.5" data-tags>
      {note.tags.map((t) => (
        <span key={t} className="inline-flex items-center gap-1 rounded-full bg-white/5 px-2 py-0.5 font-mono text-[11px] text-fg">
          #{t}
          <button type="button" title={`Remove #${t}`} aria-label={`Remove #${t}`} className="text-fg-dim hover:text-danger"
            onClick={() => void useNotes.getState().removeTag(note.id, t)}>×</button>
        </span>
      ))}
      {editing ? (
        <input autoFocus value={text} placeholder="add tag…" aria-label="add tag…"
          onChange={(e) => setText(tagFieldText(e.target.value))}
          onKeyDown={(e) => {
            if (e.key === 'Enter' || e.key === ',') {
              e.preventDefault();
              add();
            } else if (e.key === 'Escape') {
              e.preventDefault();
              closing.current = true;
              setText('');
              setEditing(false);
            } else if (e.key === 'Backspace' && text === '' && note.tags.length > 0) {
              e.preventDefault();
              void useNotes.getState().removeTag(note.id, note.tags[note.tags.length - 1]);
            }
          }}
          onBlur={() => {
            add();
            setEditing(false);
          }}
          className="w-28 rounded-full border border-line bg-transparent px-2 py-0.5 font-mono text-[11px] text-fg outline-none" />
      ) : (
        <button type="button" title="Add tag" onClick={() => {
          closing.current = false;
          setEditing(true);
        }}
          className="rounded-full border border-dashed border-line px-2 py-0.5 font-mono text-[11px] text-fg-dim hover:text-fg">
          {note.tags.length === 0 ? 'add tag' : '+'}
        </button>
      )}
    </div>
  );
}

export function NoteMeta({ note }: { note: NoteRecord }) {
  return (
    <div className="flex flex-wrap items-center gap-3 px-6 pt-3">
      <CollectionChip note={note} />
      <TagsRow note={note} />
    </div>
  );
}
