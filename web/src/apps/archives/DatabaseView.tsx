// A collection opened as a database: the view bar (views, filters, sort, configuration) and the
// table, board, gallery and calendar renderers with their cell editors. The rows are filtered,
// sorted and counted natively and read a window at a time: each renderer draws only the rows in
// view, so a collection of any size opens, scrolls and sorts at once.
import {
  useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState,
  type ReactNode, type MouseEvent as ReactMouseEvent, type RefObject,
} from 'react';
import type { MenuAnchor, MenuItem } from '../../shell/Menu';
import { promptDialog } from '../../shell/dialogs';
import { errorText } from '../../shell/errors';
import { toast } from '../../shell/toasts';
import {
  calendarGrid,
  cssColor,
  displayText,
  isChecked,
  multiIds,
  NO_GROUP,
  parseDateInput,
  PROPERTY_TYPES,
  readRows,
  RowWindow,
  rowsQuery,
  TITLE_SORT,
  TYPE_ICONS,
  useCollections,
  useDatabaseView,
  VIEW_ICONS,
  VIEW_TYPES,
  viewConfig,
  visibleRows,
  type CollectionProperty,
  type CollectionRow,
  type Filter,
  type RowsQuery,
  type ViewConfig,
} from './database';
import { useNotes, type NoteKind } from './notes';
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

/**
 * The rows of one query over the open collection, read as a list asks for them. Another query
 * re-targets the same window, and every change to the database's rows reads the shown ones again.
 */
function useRowWindow(collectionId: string, query: RowsQuery): RowWindow {
  const [, redraw] = useReducer((x: number) => x + 1, 0);
  const version = useDatabaseView((s) => s.rowsVersion);
  const key = `${collectionId}\n${JSON.stringify(query)}`;
  const ref = useRef<{ win: RowWindow; key: string; version: number } | null>(null);
  if (!ref.current) ref.current = { win: new RowWindow(readRows(collectionId, query), redraw), key, version };
  useEffect(() => {
    const r = ref.current!;
    if (r.key !== key) {
      r.key = key;
      r.version = version;
      r.win.retarget(readRows(collectionId, query));
    } else if (r.version !== version) {
      r.version = version;
      r.win.refresh();
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, version]);
  return ref.current.win;
}

/**
 * Which of `total` rows, each `rowHeight` tall, meet the viewport of `scroller`; `anchor` is the
 * element where the first row starts. Follows scrolling and resizing; also gives the width.
 */
function useVisibleRange(scroller: RefObject<HTMLElement | null>, anchor: RefObject<HTMLElement | null>, rowHeight: number, total: number) {
  const [range, setRange] = useState({ start: 0, end: Math.min(total, 40), width: 0 });
  const update = useCallback(() => {
    const el = scroller.current;
    const a = anchor.current;
    if (!el || !a) return;
    const top = a.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop;
    const next = { ...visibleRows(el.scrollTop - top, el.clientHeight, rowHeight, total), width: el.clientWidth };
    setRange((r) => (r.start === next.start && r.end === next.end && r.width === next.width ? r : next));
  }, [scroller, anchor, rowHeight, total]);
  useLayoutEffect(() => {
    update();
    const el = scroller.current;
    if (!el) return;
    el.addEventListener('scroll', update, { passive: true });
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(update);
    observer?.observe(el);
    return () => {
      el.removeEventListener('scroll', update);
      observer?.disconnect();
    };
  }, [scroller, update]);
  return range;
}

/** Opens a row's note; a plain note's back button then returns to this database. */
function openRow(id: string, kind: NoteKind, collectionId: string): void {
  openNoteInView(id, kind);
  if (kind === 'note') useArchivesView.setState({ databaseReturn: { noteId: id, collectionId } });
}
const openNote = (r: CollectionRow, collectionId: string) => openRow(r.id, (r.kind || 'note') as NoteKind, collectionId);
/** The title as the notes store has it now (it may be saving), else as read with the row. */
const useTitle = (r: CollectionRow) => useNotes((s) => s.notes[r.id]?.title) ?? r.title;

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
  const view = db.views.find((v) => v.id === db.activeViewId);
  const config = viewConfig(view);
  // The whole view: its count, the table's and gallery's rows, and the board's column counts.
  const main = useRowWindow(collectionId, rowsQuery(config));
  const scroller = useRef<HTMLDivElement>(null);
  const ready = !db.loading && db.collectionId === collectionId;
  // Until a renderer asks for its rows, the first page brings the count (and the board's counts).
  useEffect(() => {
    if (ready && main.total === null) main.want(0, 1);
  });
  let body: ReactNode;
  if (!ready) body = <div className="p-6 text-xs text-fg-dim">Loading…</div>;
  else if (main.error && main.total === null) body = <div className="p-6 text-xs text-danger" role="alert">The rows could not be read: {main.error}</div>;
  else if (main.total === null) body = <div className="p-6 text-xs text-fg-dim">Loading…</div>;
  else if (view?.type === 'board') body = <BoardRenderer collectionId={collectionId} config={config} main={main} />;
  else if (view?.type === 'gallery') body = <GalleryRenderer collectionId={collectionId} win={main} scroller={scroller} />;
  else if (view?.type === 'calendar') body = <CalendarRenderer collectionId={collectionId} config={config} />;
  else body = <TableRenderer collectionId={collectionId} win={main} scroller={scroller} />;
  return (
    <div className="flex h-full flex-col" data-database-view={view?.type ?? 'table'}>
      <ViewBar collectionId={collectionId} count={ready ? main.total : null} />
      <div ref={scroller} className="min-h-0 flex-1 overflow-auto" data-database-scroller>{body}</div>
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

function ViewBar({ collectionId, count }: { collectionId: string; count: number | null }) {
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
      {count !== null && (
        <span className="px-1 font-mono text-[10px] text-fg-dim" data-item-count>{count.toLocaleString('en-US')} {count === 1 ? 'item' : 'items'}</span>
      )}
      <button type="button" onClick={() => void newDatabaseRow(collectionId)} className="rounded-md border border-ok/50 px-2 py-0.5 text-ok hover:bg-ok/10">New</button>
      {element}
    </div>
  );
}

// ---- table -------------------------------------------------------------------------------------

const NAME_WIDTH = 220;
const PROPERTY_WIDTH = 160;
const ADD_WIDTH = 130;

/** Every row of the table is this tall (a cell being edited may grow its own row). */
const ROW_H = 30;

function TableRenderer({ collectionId, win, scroller }: { collectionId: string; win: RowWindow; scroller: RefObject<HTMLDivElement | null> }) {
  const db = useDatabaseView();
  const { openAt, element } = useMenu();
  const body = useRef<HTMLTableSectionElement>(null);
  const total = win.total ?? 0;
  const { start, end } = useVisibleRange(scroller, body, ROW_H, total);
  useEffect(() => win.want(start, end), [win, start, end, total]);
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
  const th = 'sticky top-0 z-10 border-b border-r border-line/60 bg-panel px-2 py-1 text-left font-normal text-fg-dim';
  // Fixed column widths: a cell turning into a field never re-flows the columns under the
  // pointer, and a wide table scrolls sideways instead of squeezing "+ Add property" away.
  const width = NAME_WIDTH + db.properties.length * PROPERTY_WIDTH + ADD_WIDTH;
  const drawn: ReactNode[] = [];
  for (let i = start; i < end; i++) {
    const row = win.rowAt(i);
    drawn.push(
      row ? (
        <TableRow key={row.id} row={row} index={i} collectionId={collectionId} properties={db.properties} />
      ) : (
        <tr key={`pending-${i}`} data-db-pending style={{ height: ROW_H }}>
          <td colSpan={db.properties.length + 2} className="border-b border-r border-line/60 px-2 text-fg-dim">…</td>
        </tr>
      ),
    );
  }
  return (
    <div className="w-max min-w-full px-3 pb-3">
      <table className="table-fixed border-collapse border-l border-line/60 text-xs" style={{ width }} data-database-table data-rows={total}>
        <colgroup>
          <col style={{ width: NAME_WIDTH }} />
          {db.properties.map((p) => <col key={p.id} style={{ width: PROPERTY_WIDTH }} />)}
          <col style={{ width: ADD_WIDTH }} />
        </colgroup>
        <thead>
          <tr>
            <th className={`${th} border-t`}>Name</th>
            {db.properties.map((p) => (
              <th key={p.id} className={`${th} border-t`}>
                <button type="button" className="flex items-center gap-1 truncate hover:text-fg" data-property-header={p.name} onClick={(e) => openAt(e, propertyMenu(p))}>
                  <span aria-hidden>{TYPE_ICONS[p.type] ?? '¶'}</span>{p.name}
                </button>
              </th>
            ))}
            <th className={`${th} border-t`}>
              <button type="button" className="hover:text-fg" title="Add property" aria-label="Add property"
                onClick={(e) => openAt(e, PROPERTY_TYPES.map(([t, label]) => ({
                  label, run: () => void db.addProperty(label, t).catch(fail('property create failed')),
                })))}>+ Add property</button>
            </th>
          </tr>
        </thead>
        <tbody ref={body}>
          {start > 0 && <tr aria-hidden style={{ height: start * ROW_H }} />}
          {drawn}
          {end < total && <tr aria-hidden style={{ height: (total - end) * ROW_H }} />}
        </tbody>
      </table>
      {total === 0 && <div className="p-4 text-center text-xs text-fg-dim">No notes in this collection yet.</div>}
      {win.error && <div className="p-2 text-xs text-danger" role="alert">The rows could not be read: {win.error}</div>}
      {element}
    </div>
  );
}

function TableRow({ row, index, collectionId, properties }: { row: CollectionRow; index: number; collectionId: string; properties: CollectionProperty[] }) {
  const title = useTitle(row) || 'Untitled';
  return (
    <tr data-db-row={title} data-row-index={index} style={{ height: ROW_H }}>
      <td className="overflow-hidden whitespace-nowrap border-b border-r border-line/60 px-2 py-1">
        <button type="button" className="block max-w-full truncate text-left font-semibold text-fg hover:text-ok" title={title} onClick={() => openNote(row, collectionId)}>{title}</button>
      </td>
      {properties.map((p) => (
        <td key={p.id} className="overflow-hidden whitespace-nowrap border-b border-r border-line/60 px-2 py-1" data-cell={p.name}>
          <Cell noteId={row.id} prop={p} shown={row.values[p.id] ?? ''} />
        </td>
      ))}
      <td className="border-b border-r border-line/60" />
    </tr>
  );
}

function OptionChip({ name, color }: { name: string; color: string }) {
  return (
    <span className="inline-block shrink-0 whitespace-nowrap rounded-full px-1.5 py-px text-[11px] text-black" style={{ background: color }}>{name}</span>
  );
}

function Cell({ noteId, prop, shown }: { noteId: string; prop: CollectionProperty; shown: string }) {
  const db = useDatabaseView();
  const value = db.values[noteId]?.[prop.id] ?? shown;
  const set = (v: string) => void db.setValue(noteId, prop.id, v, shown);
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
        <button type="button" className="flex min-h-[18px] min-w-[40px] max-w-full gap-1 overflow-hidden text-left" aria-label={`${prop.name} value`}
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
    <button type="button" className={`block min-h-[18px] w-full truncate text-left ${prop.type === 'url' ? 'text-ok underline' : 'text-fg'}`}
      aria-label={`${prop.name} value`} title={value || undefined}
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
function chipsOf(row: CollectionRow, props: CollectionProperty[], values: Record<string, Record<string, string>>, skip?: string) {
  return props
    .filter((p) => p.id !== skip)
    .slice(0, 4)
    .map((p) => ({ p, text: displayText(p, values[row.id]?.[p.id] ?? row.values[p.id] ?? '') }))
    .filter((c) => c.text !== '');
}

function firstSetValues(row: CollectionRow, props: CollectionProperty[], values: Record<string, Record<string, string>>) {
  return props
    .map((p) => ({ p, text: displayText(p, values[row.id]?.[p.id] ?? row.values[p.id] ?? '') }))
    .filter((c) => c.text !== '')
    .slice(0, 4);
}

const CARD_H = 58;
const CARD_GAP = 6;

// The card being dragged, with the grouping value it was drawn with (the write is guarded by it).
let dragged: { id: string; shown: string } | null = null;

function BoardRenderer({ collectionId, config, main }: { collectionId: string; config: ViewConfig; main: RowWindow }) {
  const db = useDatabaseView();
  const group = db.properties.find((p) => p.id === config.groupBy && (p.type === 'select' || p.type === 'status'));
  if (!group) {
    return <div className="p-6 text-center text-xs text-fg-dim">Add a Select or Status property, then group this board by it.</div>;
  }
  const counts = new Map((main.groups ?? []).map((g) => [g.key, g.count]));
  const columns = [
    ...group.options.map((o) => ({ key: o.id, label: o.name, color: o.color as string | null })),
    { key: NO_GROUP, label: `No ${group.name}`, color: null },
  ];
  return (
    <div className="flex h-full gap-3 overflow-x-auto p-3" data-board>
      {columns.map((col) => (
        <BoardColumn key={col.key} collectionId={collectionId} config={config} group={group} column={col} count={counts.get(col.key)} />
      ))}
    </div>
  );
}

function BoardColumn({ collectionId, config, group, column, count }: {
  collectionId: string; config: ViewConfig; group: CollectionProperty; column: { key: string; label: string; color: string | null }; count?: number;
}) {
  const db = useDatabaseView();
  const win = useRowWindow(collectionId, rowsQuery(config, { group: column.key }));
  const scroller = useRef<HTMLDivElement>(null);
  const top = useRef<HTMLDivElement>(null);
  const total = win.total ?? 0;
  const { start, end } = useVisibleRange(scroller, top, CARD_H + CARD_GAP, total);
  useEffect(() => win.want(start, end), [win, start, end, total]);
  const [over, setOver] = useState(false);
  const cards: ReactNode[] = [];
  for (let i = start; i < end; i++) {
    const row = win.rowAt(i);
    cards.push(
      row ? (
        <BoardCard key={row.id} row={row} collectionId={collectionId} group={group} />
      ) : (
        <div key={`pending-${i}`} data-db-pending className="rounded-md border border-line/30" style={{ height: CARD_H, marginBottom: CARD_GAP }} />
      ),
    );
  }
  return (
    <div data-board-column={column.label}
      className={`flex max-h-full w-60 shrink-0 flex-col rounded-lg border bg-black/20 ${over ? 'border-ok' : 'border-line/60'}`}
      onDragOver={(e) => {
        if (!e.dataTransfer.types.includes(DB_NOTE_DRAG)) return;
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        const id = e.dataTransfer.getData(DB_NOTE_DRAG);
        setOver(false);
        if (!id) return;
        e.preventDefault();
        const shown = dragged?.id === id ? dragged.shown : undefined;
        void db.setValue(id, group.id, column.key === NO_GROUP ? '' : column.key, shown);
      }}>
      <div className="flex items-center gap-2 border-b border-line/60 px-2 py-1.5 text-xs">
        {column.color && <span className="h-2 w-2 rounded-full" style={{ background: column.color }} />}
        <span className="flex-1 truncate font-semibold text-fg">{column.label}</span>
        <span className="font-mono text-[10px] text-fg-dim" data-column-count>{(win.total ?? count ?? 0).toLocaleString('en-US')}</span>
      </div>
      <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto p-1.5">
        <div ref={top} style={{ height: start * (CARD_H + CARD_GAP) }} />
        {cards}
        <div style={{ height: (total - end) * (CARD_H + CARD_GAP) }} />
      </div>
    </div>
  );
}

function BoardCard({ row, collectionId, group }: { row: CollectionRow; collectionId: string; group: CollectionProperty }) {
  const db = useDatabaseView();
  const title = useTitle(row) || 'Untitled';
  return (
    <button type="button" draggable data-board-card={title}
      onDragStart={(e) => {
        e.dataTransfer.setData(DB_NOTE_DRAG, row.id);
        e.dataTransfer.effectAllowed = 'move';
        dragged = { id: row.id, shown: db.values[row.id]?.[group.id] ?? row.values[group.id] ?? '' };
      }}
      onDragEnd={() => {
        dragged = null;
      }}
      onClick={() => openNote(row, collectionId)}
      style={{ height: CARD_H, marginBottom: CARD_GAP }}
      className="block w-full overflow-hidden rounded-md border border-line/60 bg-panel px-2 py-1.5 text-left text-xs hover:border-ok/50">
      <div className="truncate font-semibold text-fg">{title}</div>
      <div className="mt-1 flex gap-1 overflow-hidden">
        {chipsOf(row, db.properties, db.values, group.id).map(({ p, text }) => (
          <span key={p.id} className="shrink-0 whitespace-nowrap rounded-full border border-line px-1.5 text-[10px] text-fg-dim">{text}</span>
        ))}
      </div>
    </button>
  );
}

// ---- gallery -----------------------------------------------------------------------------------

const TILE_H = 150;
const TILE_GAP = 12;
const TILE_MIN = 200;

function GalleryRenderer({ collectionId, win, scroller }: { collectionId: string; win: RowWindow; scroller: RefObject<HTMLDivElement | null> }) {
  const db = useDatabaseView();
  const top = useRef<HTMLDivElement>(null);
  const total = win.total ?? 0;
  // Tiles are laid out in rows of as many as fit; only the rows of tiles in view are drawn.
  const [columns, setColumns] = useState(4);
  const lines = Math.ceil(total / columns);
  const { start, end, width } = useVisibleRange(scroller, top, TILE_H + TILE_GAP, lines);
  useEffect(() => {
    if (width > 0) setColumns(Math.max(1, Math.floor((width - 24 + TILE_GAP) / (TILE_MIN + TILE_GAP))));
  }, [width]);
  useEffect(() => win.want(start * columns, Math.min(total, end * columns)), [win, start, end, columns, total]);
  if (total === 0) return <div className="p-6 text-center text-xs text-fg-dim">No notes yet.</div>;
  const tiles: ReactNode[] = [];
  for (let i = start * columns; i < Math.min(total, end * columns); i++) {
    const row = win.rowAt(i);
    tiles.push(row ? <GalleryTile key={row.id} row={row} collectionId={collectionId} props={db.properties} values={db.values} /> : (
      <div key={`pending-${i}`} data-db-pending className="rounded-lg border border-line/30" style={{ height: TILE_H }} />
    ));
  }
  return (
    <div className="p-3" data-gallery>
      <div ref={top} style={{ height: start * (TILE_H + TILE_GAP) }} />
      <div className="grid" style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`, gap: TILE_GAP }}>{tiles}</div>
      <div style={{ height: Math.max(0, lines - end) * (TILE_H + TILE_GAP) }} />
    </div>
  );
}

function GalleryTile({ row, collectionId, props, values }: {
  row: CollectionRow; collectionId: string; props: CollectionProperty[]; values: Record<string, Record<string, string>>;
}) {
  const title = useTitle(row) || 'Untitled';
  return (
    <button type="button" onClick={() => openNote(row, collectionId)} data-gallery-tile={title} style={{ height: TILE_H }}
      className="flex flex-col gap-1 overflow-hidden rounded-lg border border-line/60 bg-black/20 p-3 text-left text-xs hover:border-ok/50">
      <div className="truncate font-semibold text-fg">{title}</div>
      <div className="line-clamp-2 text-fg-dim">{row.excerpt.slice(0, 140)}</div>
      {firstSetValues(row, props, values).map(({ p, text }) => (
        <div key={p.id} className="truncate text-[11px] text-fg-dim">{p.name}: <span className="text-fg">{text}</span></div>
      ))}
    </button>
  );
}

// ---- calendar ----------------------------------------------------------------------------------

/** Titles drawn in one day cell; the rest of the day opens as a list below the month. */
const PER_DAY = 3;
const DAY_ROW_H = 24;

function CalendarRenderer({ collectionId, config }: { collectionId: string; config: ViewConfig }) {
  const db = useDatabaseView();
  const prop = db.properties.find((p) => p.id === config.groupBy && p.type === 'date');
  if (!prop) return <div className="p-6 text-center text-xs text-fg-dim">Add a Date property, then this calendar will place notes on it.</div>;
  return <CalendarMonth collectionId={collectionId} config={config} />;
}

function CalendarMonth({ collectionId, config }: { collectionId: string; config: ViewConfig }) {
  const [month, setMonth] = useState(() => {
    const d = new Date();
    return { y: d.getFullYear(), m: d.getMonth() };
  });
  const [openDay, setOpenDay] = useState<string | null>(null);
  const cells = calendarGrid(month.y, month.m);
  const win = useRowWindow(collectionId, rowsQuery(config, { from: cells[0].key, to: cells[41].key, perDay: PER_DAY }));
  useEffect(() => win.want(0, cells.length * PER_DAY));
  const byDay = new Map<string, CollectionRow[]>();
  for (let i = 0; i < Math.min(win.total ?? 0, cells.length * PER_DAY); i++) {
    const row = win.rowAt(i);
    const day = row ? (useDatabaseView.getState().values[row.id]?.[config.groupBy!] ?? row.values[config.groupBy!] ?? '').trim().slice(0, 10) : '';
    if (row && day) byDay.set(day, [...(byDay.get(day) ?? []), row]);
  }
  const step = (d: number) => {
    setOpenDay(null);
    setMonth(({ y, m }) => ({ y: m + d < 0 ? y - 1 : m + d > 11 ? y + 1 : y, m: (m + d + 12) % 12 }));
  };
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
        {cells.map((c) => {
          const shown = byDay.get(c.key) ?? [];
          const more = (win.days?.[c.key] ?? 0) - shown.length;
          return (
            <div key={c.key} data-day={c.key}
              className={`min-h-[72px] min-w-0 border-b border-r border-line/60 p-1 ${c.inMonth ? '' : 'opacity-40'} ${c.isToday ? 'bg-ok/10' : ''} ${openDay === c.key ? 'outline outline-1 outline-ok/60' : ''}`}>
              <div className={`text-[10px] ${c.isToday ? 'font-bold text-ok' : 'text-fg-dim'}`}>{c.day}</div>
              {shown.map((r) => <CalendarEntry key={r.id} row={r} collectionId={collectionId} />)}
              {more > 0 && (
                <button type="button" data-day-more className="block w-full truncate px-1 text-left text-[10px] text-fg-dim hover:text-fg"
                  onClick={() => setOpenDay(openDay === c.key ? null : c.key)}>+{more.toLocaleString('en-US')} more</button>
              )}
            </div>
          );
        })}
      </div>
      {openDay && <DayList key={openDay} collectionId={collectionId} config={config} day={openDay} />}
    </div>
  );
}

function CalendarEntry({ row, collectionId }: { row: CollectionRow; collectionId: string }) {
  const title = useTitle(row) || 'Untitled';
  return (
    <button type="button" onClick={() => openNote(row, collectionId)}
      className="block w-full truncate rounded bg-ok/15 px-1 text-left text-[11px] text-fg hover:bg-ok/25">{title}</button>
  );
}

/** Every note of one day, drawn as it scrolls into view. */
function DayList({ collectionId, config, day }: { collectionId: string; config: ViewConfig; day: string }) {
  const win = useRowWindow(collectionId, rowsQuery(config, { from: day, to: day }));
  const scroller = useRef<HTMLDivElement>(null);
  const top = useRef<HTMLDivElement>(null);
  const total = win.total ?? 0;
  const { start, end } = useVisibleRange(scroller, top, DAY_ROW_H, total);
  useEffect(() => win.want(start, Math.max(end, 1)), [win, start, end, total]);
  const label = new Date(Number(day.slice(0, 4)), Number(day.slice(5, 7)) - 1, Number(day.slice(8, 10)))
    .toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
  const entries: ReactNode[] = [];
  for (let i = start; i < end; i++) {
    const row = win.rowAt(i);
    entries.push(row ? (
      <div key={row.id} style={{ height: DAY_ROW_H }} className="py-0.5"><CalendarEntry row={row} collectionId={collectionId} /></div>
    ) : <div key={`pending-${i}`} data-db-pending style={{ height: DAY_ROW_H }} />);
  }
  return (
    <div className="mt-2 flex min-h-[120px] flex-1 flex-col rounded border border-line/60 text-xs" data-day-list={day}>
      <div className="border-b border-line/60 px-2 py-1 font-semibold text-fg">{label} · {total.toLocaleString('en-US')} {total === 1 ? 'item' : 'items'}</div>
      <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto px-2 py-1">
        <div ref={top} style={{ height: start * DAY_ROW_H }} />
        {entries}
        <div style={{ height: (total - end) * DAY_ROW_H }} />
      </div>
    </div>
  );
}
