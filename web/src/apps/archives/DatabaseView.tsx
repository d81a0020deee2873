// A collection opened as a database: the view bar (views, filters, sort, configuration) and the
// table, board, gallery and calendar renderers with their cell editors.
import { useEffect, useMemo, useRef, useState, type ReactNode, type MouseEvent as ReactMouseEvent } from 'react';
import type { MenuAnchor, MenuItem } from '../../shell/Menu';
import { promptDialog } from '../../shell/dialogs';
import { errorText } from '../../shell/errors';
import { toast } from '../../shell/toasts';
import {
  boardColumns,
  calendarDay,
  calendarGrid,
  cssColor,
  displayText,
  isChecked,
  multiIds,
  NO_GROUP,
  parseDateInput,
  passesFilters,
  PROPERTY_TYPES,
  sortRows,
  TITLE_SORT,
  TYPE_ICONS,
  useCollections,
  useDatabaseView,
  VIEW_ICONS,
  VIEW_TYPES,
  viewConfig,
  type CollectionProperty,
  type Filter,
} from './database';
import { useNotes, type NoteRecord } from './notes';
import { PageMenu } from './PageMenu';
import { endHold, focusTitleOf, holdTyping } from './newNoteFocus';
import { openNoteInView } from './plugin';
import { useArchivesView } from './view';

export const DB_NOTE_DRAG = 'application/x-vorne-db-note';

type Menu = { items: MenuItem[]; anchor: MenuAnchor } | null;

function useMenu() {
  const [menu, setMenu] = useState<Menu>(null);
  const openAt = (e: ReactMouseEvent<HTMLElement>, items: MenuItem[]) =>
    setMenu({ items, anchor: { rect: e.currentTarget.getBoundingClientRect(), align: 'left' } });
  const element = menu ? <PageMenu items={menu.items} anchor={menu.anchor} onClose={() => setMenu(null)} /> : null;
  return { openAt, element };
}

const capital = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);
const fail = (what: string) => (e: unknown) => {
  console.warn(`[vorne] ${what}`, errorText(e));
  toast.error(capital(what), { body: errorText(e) });
};

/** The rows of the open database: its notes, newest first, filtered and sorted by the active view. */
function useRows(collectionId: string) {
  const notes = useNotes((s) => s.notes);
  const db = useDatabaseView();
  const view = db.views.find((v) => v.id === db.activeViewId);
  const config = viewConfig(view);
  return useMemo(() => {
    const inCollection = Object.values(notes)
      .filter((n) => n.collectionId === collectionId)
      .sort((a, b) => b.updatedAt - a.updatedAt);
    const valueOf = (noteId: string, propertyId: string) => db.values[noteId]?.[propertyId] ?? '';
    const filtered = inCollection.filter((n) => passesFilters(config.filters, db.properties, (p) => valueOf(n.id, p)));
    return sortRows(filtered, config.sort, db.properties, valueOf);
  }, [notes, collectionId, db.values, db.properties, config.filters, config.sort]);
}

/** Opens a row's note; a plain note's back button then returns to this database. */
function openRow(id: string, kind: NoteRecord['kind'], collectionId: string): void {
  openNoteInView(id, kind);
  if (kind === 'note') useArchivesView.setState({ databaseReturn: { noteId: id, collectionId } });
}
const openNote = (n: NoteRecord) => openRow(n.id, n.kind, n.collectionId ?? '');

// One "New" at a time: a second press while the first row is being made gets nothing new.
let adding: Promise<void> | null = null;

/** A new row: a note filed into the collection, opened with the caret in its title. */
export function newDatabaseRow(collectionId: string): Promise<void> {
  if (adding) return adding;
  adding = (async () => {
    // A collection deleted meanwhile takes no new notes.
    if (!useCollections.getState().collections[collectionId]) {
      useArchivesView.setState({ view: 'notes', databaseCollectionId: null });
      return;
    }
    holdTyping();
    try {
      const note = await useNotes.getState().create(null, 'note');
      await useNotes.getState().saveCollection(note.id, collectionId);
      focusTitleOf(note.id);
      openRow(note.id, 'note', collectionId);
    } catch (e) {
      endHold();
      fail('note create failed')(e);
    }
  })().finally(() => {
    adding = null;
  });
  return adding;
}

export function DatabaseView() {
  const collectionId = useArchivesView((s) => s.databaseCollectionId);
  const loadedId = useDatabaseView((s) => s.collectionId);
  useEffect(() => {
    if (collectionId && collectionId !== loadedId) void useDatabaseView.getState().load(collectionId);
  }, [collectionId, loadedId]);
  if (!collectionId) return <div className="p-6 text-xs text-fg-dim">No collection open.</div>;
  return <Database collectionId={collectionId} />;
}

function Database({ collectionId }: { collectionId: string }) {
  const db = useDatabaseView();
  const rows = useRows(collectionId);
  const view = db.views.find((v) => v.id === db.activeViewId);
  let body: ReactNode;
  if (db.loading || db.collectionId !== collectionId) body = <div className="p-6 text-xs text-fg-dim">Loading…</div>;
  else if (view?.type === 'board') body = <BoardRenderer rows={rows} />;
  else if (view?.type === 'gallery') body = <GalleryRenderer rows={rows} />;
  else if (view?.type === 'calendar') body = <CalendarRenderer rows={rows} />;
  else body = <TableRenderer rows={rows} />;
  return (
    <div className="flex h-full flex-col" data-database-view={view?.type ?? 'table'}>
      <ViewBar collectionId={collectionId} count={rows.length} />
      <div className="min-h-0 flex-1 overflow-auto">{body}</div>
    </div>
  );
}

function filterChipText(f: Filter, props: CollectionProperty[]): string {
  const p = props.find((x) => x.id === f.propertyId);
  if (!p) return 'filter';
  if (f.op === 'checked') return `${p.name} ✓`;
  if (f.op === 'is_not_empty') return `${p.name} set`;
  if (f.op === 'is') return `${p.name}: ${displayText(p, p.type === 'multi_select' ? JSON.stringify([f.value]) : (f.value ?? ''))}`;
  return p.name;
}

const barBtn = 'rounded px-2 py-0.5 text-fg-dim hover:bg-white/10 hover:text-fg';

function ViewBar({ collectionId, count }: { collectionId: string; count: number }) {
  const collection = useCollections((s) => s.collections[collectionId]);
  const db = useDatabaseView();
  const view = db.views.find((v) => v.id === db.activeViewId);
  const config = viewConfig(view);
  const filters = config.filters ?? [];
  const { openAt, element } = useMenu();

  const addFilter = (f: Filter) => void db.patchActiveView({ filters: [...filters, f] });
  const filterItems = (): MenuItem[] => {
    if (db.properties.length === 0) return [{ label: 'Add a property first', disabled: true, run: () => {} }];
    const items: MenuItem[] = [];
    for (const p of db.properties) {
      if (p.type === 'select' || p.type === 'status') {
        for (const o of p.options) items.push({ label: `${p.name}: ${o.name}`, run: () => addFilter({ propertyId: p.id, op: 'is', value: o.id }) });
      } else if (p.type === 'checkbox') {
        items.push({ label: `${p.name}: checked`, run: () => addFilter({ propertyId: p.id, op: 'checked' }) });
      } else {
        items.push({ label: `${p.name}: not empty`, run: () => addFilter({ propertyId: p.id, op: 'is_not_empty' }) });
      }
    }
    return items;
  };
  const sortItems = (): MenuItem[] => {
    const sort = config.sort ?? null;
    const entry = (id: string, name: string): MenuItem => {
      const on = sort?.propertyId === id;
      return {
        label: on ? `${name} ${sort!.dir === 'asc' ? '↑' : '↓'}` : name,
        run: () => void db.patchActiveView({ sort: { propertyId: id, dir: on && sort!.dir === 'asc' ? 'desc' : 'asc' } }),
      };
    };
    return [
      entry(TITLE_SORT, 'Name (title)'),
      ...db.properties.map((p) => entry(p.id, p.name)),
      ...(sort ? [{ separator: true } as const, { label: 'Clear sort', run: () => void db.patchActiveView({ sort: null }) }] : []),
    ];
  };
  const configureItems = (): MenuItem[] => {
    const wanted = view?.type === 'board' ? ['select', 'status'] : ['date'];
    const candidates = db.properties.filter((p) => wanted.includes(p.type));
    const items: MenuItem[] =
      candidates.length === 0
        ? [{ label: view?.type === 'board' ? 'Add a Select/Status property first' : 'Add a Date property first', disabled: true, run: () => {} }]
        : candidates.map((p) => ({ label: p.name, checked: config.groupBy === p.id, run: () => void db.patchActiveView({ groupBy: p.id }) }));
    return [
      ...items,
      { separator: true },
      { label: 'Delete view', danger: true, disabled: db.views.length <= 1, run: () => view && void db.removeView(view.id).catch(fail('view delete failed')) },
    ];
  };

  return (
    <div className="flex flex-wrap items-center gap-1 border-b border-line/60 px-3 py-1.5 text-xs" data-database-bar>
      <button type="button" className={barBtn} title="Back to notes" aria-label="Back to notes"
        onClick={() => useArchivesView.setState({ view: 'notes' })}>←</button>
      <span className="mr-2 font-semibold" style={{ color: collection ? cssColor(collection.color) : undefined }}>{collection?.name ?? 'Database'}</span>
      {db.views.map((v) => (
        <button key={v.id} type="button" data-view-tab={v.name} aria-pressed={v.id === db.activeViewId}
          onClick={() => db.setActiveView(v.id)}
          className={`rounded px-2 py-0.5 ${v.id === db.activeViewId ? 'bg-ok/15 text-fg' : 'text-fg-dim hover:bg-white/5 hover:text-fg'}`}>
          <span aria-hidden className="mr-1">{VIEW_ICONS[v.type] ?? '▤'}</span>{v.name}
        </button>
      ))}
      <button type="button" className={barBtn} title="Add view" aria-label="Add view"
        onClick={(e) => openAt(e, VIEW_TYPES.map((t) => ({ label: capital(t), run: () => void db.addView(capital(t), t).catch(fail('view create failed')) })))}>+</button>
      <span className="flex-1" />
      {filters.map((f, i) => (
        <span key={i} className="inline-flex items-center gap-1 rounded-full border border-line px-2 py-0.5 text-[11px] text-fg" data-filter-chip>
          {filterChipText(f, db.properties)}
          <button type="button" title="Remove filter" aria-label="Remove filter" className="text-fg-dim hover:text-danger"
            onClick={() => void db.patchActiveView({ filters: filters.filter((_, j) => j !== i) })}>×</button>
        </span>
      ))}
      <button type="button" className={barBtn} onClick={(e) => openAt(e, filterItems())}>Filter</button>
      <button type="button" className={`${barBtn} ${config.sort ? 'text-ok' : ''}`} onClick={(e) => openAt(e, sortItems())}>Sort</button>
      {(view?.type === 'board' || view?.type === 'calendar') && (
        <button type="button" className={barBtn} title="Configure view" aria-label="Configure view" onClick={(e) => openAt(e, configureItems())}>⚙</button>
      )}
      <span className="px-1 font-mono text-[10px] text-fg-dim" data-item-count>{count} {count === 1 ? 'item' : 'items'}</span>
      <button type="button" onClick={() => void newDatabaseRow(collectionId)} className="rounded-md border border-ok/50 px-2 py-0.5 text-ok hover:bg-ok/10">New</button>
      {element}
    </div>
  );
}

// ---- table -------------------------------------------------------------------------------------

const NAME_WIDTH = 220;
const PROPERTY_WIDTH = 160;
const ADD_WIDTH = 130;

function TableRenderer({ rows }: { rows: NoteRecord[] }) {
  const db = useDatabaseView();
  const { openAt, element } = useMenu();
  const propertyMenu = (p: CollectionProperty): MenuItem[] => [
    {
      label: 'Rename…',
      run: async () => {
        const name = await promptDialog({ title: 'Property name', initialValue: p.name, placeholder: 'Property name', confirmLabel: 'Rename' });
        if (name) await db.renameProperty(p.id, name).catch(fail('property rename failed'));
      },
    },
    { separator: true },
    ...PROPERTY_TYPES.map(([t, label]) => ({
      label, checked: p.type === t, run: () => void db.setPropertyType(p.id, t).catch(fail('property update failed')),
    })),
    { separator: true },
    { label: 'Delete property', danger: true, run: () => void db.removeProperty(p.id).catch(fail('property delete failed')) },
  ];
  const th = 'border-b border-r border-line/60 px-2 py-1 text-left font-normal text-fg-dim';
  // Fixed column widths: a cell turning into a field never re-flows the columns under the
  // pointer, and a wide table scrolls sideways instead of squeezing "+ Add property" away.
  const width = NAME_WIDTH + db.properties.length * PROPERTY_WIDTH + ADD_WIDTH;
  return (
    <div className="w-max min-w-full p-3">
      <table className="table-fixed border-collapse border-l border-t border-line/60 text-xs" style={{ width }} data-database-table>
        <colgroup>
          <col style={{ width: NAME_WIDTH }} />
          {db.properties.map((p) => <col key={p.id} style={{ width: PROPERTY_WIDTH }} />)}
          <col style={{ width: ADD_WIDTH }} />
        </colgroup>
        <thead>
          <tr>
            <th className={th}>Name</th>
            {db.properties.map((p) => (
              <th key={p.id} className={th}>
                <button type="button" className="flex items-center gap-1 hover:text-fg" data-property-header={p.name} onClick={(e) => openAt(e, propertyMenu(p))}>
                  <span aria-hidden>{TYPE_ICONS[p.type] ?? '¶'}</span>{p.name}
                </button>
              </th>
            ))}
            <th className={th}>
              <button type="button" className="hover:text-fg" title="Add property" aria-label="Add property"
                onClick={(e) => openAt(e, PROPERTY_TYPES.map(([t, label]) => ({
                  label, run: () => void db.addProperty(label, t).catch(fail('property create failed')),
                })))}>+ Add property</button>
            </th>
          </tr>
        </thead>
        <tbody>
          {rows.map((n) => (
            <tr key={n.id} data-db-row={n.title || 'Untitled'}>
              <td className="break-words border-b border-r border-line/60 px-2 py-1">
                <button type="button" className="text-left font-semibold text-fg hover:text-ok" onClick={() => openNote(n)}>{n.title || 'Untitled'}</button>
              </td>
              {db.properties.map((p) => (
                <td key={p.id} className="overflow-hidden break-words border-b border-r border-line/60 px-2 py-1" data-cell={p.name}>
                  <Cell noteId={n.id} prop={p} />
                </td>
              ))}
              <td className="border-b border-r border-line/60" />
            </tr>
          ))}
        </tbody>
      </table>
      {rows.length === 0 && <div className="p-4 text-center text-xs text-fg-dim">No notes in this collection yet.</div>}
      {element}
    </div>
  );
}

function OptionChip({ name, color }: { name: string; color: string }) {
  return (
    <span className="inline-block rounded-full px-1.5 py-px text-[11px] text-black" style={{ background: color }}>{name}</span>
  );
}

function Cell({ noteId, prop }: { noteId: string; prop: CollectionProperty }) {
  const db = useDatabaseView();
  const value = db.values[noteId]?.[prop.id] ?? '';
  const set = (v: string) => void db.setValue(noteId, prop.id, v);
  const { openAt, element } = useMenu();
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');
  const newOption = async (then: (id: string) => void) => {
    const name = await promptDialog({ title: 'New option name', placeholder: 'Option name', confirmLabel: 'Add' });
    if (!name) return;
    try {
      const o = await db.addOption(prop.id, name);
      if (o) then(o.id);
    } catch (e) {
      fail('option create failed')(e);
    }
  };

  if (prop.type === 'checkbox') {
    return <input type="checkbox" aria-label={prop.name} checked={isChecked(value)} onChange={(e) => set(e.target.checked ? '1' : '')} />;
  }
  if (prop.type === 'select' || prop.type === 'status') {
    const current = prop.options.find((o) => o.id === value);
    return (
      <>
        <button type="button" className="min-h-[18px] min-w-[40px] text-left" aria-label={`${prop.name} value`}
          onClick={(e) => openAt(e, [
            ...prop.options.map((o) => ({ label: o.name, checked: o.id === value, run: () => set(o.id) })),
            ...(value ? [{ label: 'Clear', run: () => set('') }] : []),
            { separator: true as const },
            { label: '+ New option…', run: () => void newOption((id) => set(id)) },
          ])}>
          {current ? <OptionChip name={current.name} color={current.color} /> : <span className="text-fg-dim">—</span>}
        </button>
        {element}
      </>
    );
  }
  if (prop.type === 'multi_select') {
    const ids = multiIds(value);
    const toggle = (id: string) => {
      const next = ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id];
      set(next.length ? JSON.stringify(next) : '');
    };
    const chosen = prop.options.filter((o) => ids.includes(o.id));
    return (
      <>
        <button type="button" className="flex min-h-[18px] min-w-[40px] flex-wrap gap-1 text-left" aria-label={`${prop.name} value`}
          onClick={(e) => openAt(e, [
            ...prop.options.map((o) => ({ label: `${ids.includes(o.id) ? '✓ ' : ''}${o.name}`, run: () => toggle(o.id) })),
            { separator: true as const },
            { label: '+ New option…', run: () => void newOption((id) => set(JSON.stringify([...ids, id]))) },
          ])}>
          {chosen.length ? chosen.map((o) => <OptionChip key={o.id} name={o.name} color={o.color} />) : <span className="text-fg-dim">—</span>}
        </button>
        {element}
      </>
    );
  }
  if (prop.type === 'date') {
    // An empty date reads "—" like every other empty cell; the field shows on a click.
    if (!value && !editing) {
      return (
        <button type="button" className="block min-h-[18px] w-full text-left text-fg-dim" aria-label={`${prop.name} value`} onClick={() => setEditing(true)}>—</button>
      );
    }
    return <DateField label={prop.name} value={value.slice(0, 10)} autoFocus={editing} onSet={set} onDone={() => setEditing(false)} />;
  }
  if (editing) {
    const commit = () => {
      setEditing(false);
      const t = draft.trim();
      if (t !== value) set(t);
    };
    return (
      <input autoFocus type={prop.type === 'number' ? 'number' : 'text'} aria-label={prop.name} value={draft}
        className="w-full rounded border border-ok/50 bg-black/30 px-1 text-xs text-fg outline-none"
        onChange={(e) => setDraft(e.target.value)} onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === 'Enter') commit();
          if (e.key === 'Escape') setEditing(false);
        }} />
    );
  }
  return (
    <button type="button" className={`block min-h-[18px] w-full text-left ${prop.type === 'url' ? 'text-ok underline' : 'text-fg'}`}
      aria-label={`${prop.name} value`}
      onClick={() => {
        setDraft(value);
        setEditing(true);
      }}>
      {value || <span className="text-fg-dim">—</span>}
    </button>
  );
}

// A date is typed as YYYY-MM-DD into a field that starts with the stored date, empty when there is
// none. Return or leaving the field writes it; what does not read as a date stays in the field
// with the reason under it, so that nothing typed is dropped without a word. Escape leaves it.
function DateField({ label, value, autoFocus, onSet, onDone }: {
  label: string; value: string; autoFocus: boolean; onSet: (v: string) => void; onDone: () => void;
}) {
  const [draft, setDraft] = useState(value);
  const [error, setError] = useState<string | null>(null);
  const cancelled = useRef(false);
  useEffect(() => setDraft(value), [value]);
  const commit = (): boolean => {
    const read = parseDateInput(draft);
    if ('error' in read) {
      setError(read.error);
      return false;
    }
    setError(null);
    if (read.value !== value) onSet(read.value);
    return true;
  };
  return (
    <span className="block">
      <input type="text" inputMode="numeric" aria-label={label} value={draft} autoFocus={autoFocus} placeholder="YYYY-MM-DD"
        aria-invalid={error ? true : undefined}
        onChange={(e) => {
          setDraft(e.target.value);
          setError(null);
        }}
        onBlur={() => {
          if (cancelled.current) {
            cancelled.current = false;
            setDraft(value);
            setError(null);
            onDone();
          } else if (commit()) onDone();
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && commit()) e.currentTarget.blur();
          if (e.key === 'Escape') {
            cancelled.current = true;
            e.currentTarget.blur();
          }
        }}
        className={`w-full rounded border bg-black/30 px-1 text-xs text-fg outline-none ${error ? 'border-danger' : 'border-transparent focus:border-ok/50'}`} />
      {error && <span role="alert" data-date-error className="mt-0.5 block text-[10px] leading-tight text-danger">{error}</span>}
    </span>
  );
}

// ---- board -------------------------------------------------------------------------------------

// A card shows the set values among the first four other properties; a gallery tile the first
// four set values.
function chipsOf(n: NoteRecord, props: CollectionProperty[], values: Record<string, Record<string, string>>, skip?: string) {
  return props
    .filter((p) => p.id !== skip)
    .slice(0, 4)
    .map((p) => ({ p, text: displayText(p, values[n.id]?.[p.id] ?? '') }))
    .filter((c) => c.text !== '');
}

function firstSetValues(n: NoteRecord, props: CollectionProperty[], values: Record<string, Record<string, string>>) {
  return props
    .map((p) => ({ p, text: displayText(p, values[n.id]?.[p.id] ?? '') }))
    .filter((c) => c.text !== '')
    .slice(0, 4);
}

function BoardRenderer({ rows }: { rows: NoteRecord[] }) {
  const db = useDatabaseView();
  const view = db.views.find((v) => v.id === db.activeViewId);
  const group = db.properties.find((p) => p.id === viewConfig(view).groupBy && (p.type === 'select' || p.type === 'status'));
  const [over, setOver] = useState<string | null>(null);
  if (!group) {
    return <div className="p-6 text-center text-xs text-fg-dim">Add a Select or Status property, then group this board by it.</div>;
  }
  const columns = boardColumns(rows, group, (id) => db.values[id]?.[group.id] ?? '');
  return (
    <div className="flex h-full gap-3 overflow-x-auto p-3" data-board>
      {columns.map((col) => (
        <div key={col.key} data-board-column={col.label}
          className={`flex w-60 shrink-0 flex-col rounded-lg border bg-black/20 ${over === col.key ? 'border-ok' : 'border-line/60'}`}
          onDragOver={(e) => {
            if (!e.dataTransfer.types.includes(DB_NOTE_DRAG)) return;
            e.preventDefault();
            setOver(col.key);
          }}
          onDragLeave={() => setOver((k) => (k === col.key ? null : k))}
          onDrop={(e) => {
            const id = e.dataTransfer.getData(DB_NOTE_DRAG);
            setOver(null);
            if (!id) return;
            e.preventDefault();
            void db.setValue(id, group.id, col.key === NO_GROUP ? '' : col.key);
          }}>
          <div className="flex items-center gap-2 border-b border-line/60 px-2 py-1.5 text-xs">
            {col.color && <span className="h-2 w-2 rounded-full" style={{ background: col.color }} />}
            <span className="flex-1 font-semibold text-fg">{col.label}</span>
            <span className="font-mono text-[10px] text-fg-dim">{col.rows.length}</span>
          </div>
          <div className="flex flex-col gap-1.5 p-1.5">
            {col.rows.map((n) => (
              <button key={n.id} type="button" draggable data-board-card={n.title || 'Untitled'}
                onDragStart={(e) => {
                  e.dataTransfer.setData(DB_NOTE_DRAG, n.id);
                  e.dataTransfer.effectAllowed = 'move';
                }}
                onClick={() => openNote(n)}
                className="rounded-md border border-line/60 bg-panel px-2 py-1.5 text-left text-xs hover:border-ok/50">
                <div className="font-semibold text-fg">{n.title || 'Untitled'}</div>
                <div className="mt-1 flex flex-wrap gap-1">
                  {chipsOf(n, db.properties, db.values, group.id).map(({ p, text }) => (
                    <span key={p.id} className="rounded-full border border-line px-1.5 text-[10px] text-fg-dim">{text}</span>
                  ))}
                </div>
              </button>
            ))}
          </div>
        </div>
      ))}
    </div>
  );
}

// ---- gallery -----------------------------------------------------------------------------------

function GalleryRenderer({ rows }: { rows: NoteRecord[] }) {
  const db = useDatabaseView();
  if (rows.length === 0) return <div className="p-6 text-center text-xs text-fg-dim">No notes yet.</div>;
  return (
    <div className="grid grid-cols-[repeat(auto-fill,minmax(200px,1fr))] gap-3 p-3" data-gallery>
      {rows.map((n) => (
        <button key={n.id} type="button" onClick={() => openNote(n)} data-gallery-tile={n.title || 'Untitled'}
          className="flex flex-col gap-1 rounded-lg border border-line/60 bg-black/20 p-3 text-left text-xs hover:border-ok/50">
          <div className="font-semibold text-fg">{n.title || 'Untitled'}</div>
          <div className="line-clamp-3 text-fg-dim">{n.plaintext.slice(0, 140)}</div>
          {firstSetValues(n, db.properties, db.values).map(({ p, text }) => (
            <div key={p.id} className="truncate text-[11px] text-fg-dim">{p.name}: <span className="text-fg">{text}</span></div>
          ))}
        </button>
      ))}
    </div>
  );
}

// ---- calendar ----------------------------------------------------------------------------------

function CalendarRenderer({ rows }: { rows: NoteRecord[] }) {
  const db = useDatabaseView();
  const view = db.views.find((v) => v.id === db.activeViewId);
  const prop = db.properties.find((p) => p.id === viewConfig(view).groupBy && p.type === 'date');
  const [month, setMonth] = useState(() => {
    const d = new Date();
    return { y: d.getFullYear(), m: d.getMonth() };
  });
  if (!prop) return <div className="p-6 text-center text-xs text-fg-dim">Add a Date property, then this calendar will place notes on it.</div>;
  const cells = calendarGrid(month.y, month.m);
  const byDay = new Map<string, NoteRecord[]>();
  for (const n of rows) {
    const day = calendarDay(db.values[n.id]?.[prop.id] ?? '');
    if (day) byDay.set(day, [...(byDay.get(day) ?? []), n]);
  }
  const step = (d: number) => setMonth(({ y, m }) => ({ y: m + d < 0 ? y - 1 : m + d > 11 ? y + 1 : y, m: (m + d + 12) % 12 }));
  const title = new Date(month.y, month.m, 1).toLocaleDateString('en-US', { month: 'long', year: 'numeric' });
  return (
    <div className="flex h-full flex-col p-3" data-calendar>
      <div className="mb-2 flex items-center gap-2 text-xs">
        <button type="button" className={barBtn} title="Previous month" aria-label="Previous month" onClick={() => step(-1)}>‹</button>
        <span className="w-36 text-center font-semibold text-fg" data-calendar-title>{title}</span>
        <button type="button" className={barBtn} title="Next month" aria-label="Next month" onClick={() => step(1)}>›</button>
      </div>
      <div className="grid grid-cols-7 border-l border-t border-line/60 text-xs">
        {['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'].map((d) => (
          <div key={d} className="border-b border-r border-line/60 px-1 py-0.5 font-mono text-[10px] text-fg-dim">{d}</div>
        ))}
        {cells.map((c) => (
          <div key={c.key} data-day={c.key}
            className={`min-h-[72px] border-b border-r border-line/60 p-1 ${c.inMonth ? '' : 'opacity-40'} ${c.isToday ? 'bg-ok/10' : ''}`}>
            <div className={`text-[10px] ${c.isToday ? 'font-bold text-ok' : 'text-fg-dim'}`}>{c.day}</div>
            {(byDay.get(c.key) ?? []).map((n) => (
              <button key={n.id} type="button" onClick={() => openNote(n)}
                className="block w-full truncate rounded bg-ok/15 px-1 text-left text-[11px] text-fg hover:bg-ok/25">{n.title || 'Untitled'}</button>
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}
