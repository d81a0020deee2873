// Collections and each collection as a small database: the collections store, the open
// database's store (properties, values, views) and the pure rules its views follow (filters,
// display texts, sort keys, board columns, the calendar's month grid).
import { create } from 'zustand';
import {
  addProperty as dbAddProperty,
  addView as dbAddView,
  deleteCollection,
  deleteProperty,
  deleteView,
  insertCollection,
  listCollections,
  collectionRows,
  getValue,
  listProperties,
  listViews,
  renameCollection,
  setCollectionColor,
  setValue as dbSetValue,
  updateProperty,
  updateView,
  type CollectionProperty,
  type CollectionRow,
  type CollectionView,
  type PropertyOption,
  type RowsPage,
  type RowsQuery,
} from '../../lib/db/collections';
import { ulid } from '../../lib/ulid';
import { errorText } from '../../shell/errors';
import { toast } from '../../shell/toasts';
import { chooseDialog } from '../../shell/dialogs';
import { SaveConflict } from '../../lib/db/statements';
import { useNotes } from './notes';
import { useArchivesView } from './view';

export type { CollectionProperty, CollectionRow, CollectionView, PropertyOption, RowsPage, RowsQuery };

export const COLLECTION_COLORS = [
  'var(--neon-green)', 'var(--neon-cyan)', 'var(--neon-yellow)', 'var(--neon-magenta)', 'var(--neon-violet)',
] as const;
// The theme's neon colours; a stored "var(--neon-…)" draws with these where the page does not
// define the variable.
const NEON: Record<string, string> = {
  '--neon-green': '#39ff88', '--neon-cyan': '#00e0ff', '--neon-yellow': '#e6ff3a', '--neon-magenta': '#ff3ea5', '--neon-violet': '#b14cff',
};
export const cssColor = (color: string) =>
  color.replace(/^var\((--neon-[a-z]+)\)$/, (whole, name: string) => (NEON[name] ? `var(${name}, ${NEON[name]})` : whole));

export const OPTION_COLORS = ['#39ff88', '#00e0ff', '#e6ff3a', '#ff3ea5', '#b14cff', '#ff8a3d', '#9ab0a8', '#6ad5ff'] as const;

export const PROPERTY_TYPES = [
  ['text', 'Text'], ['number', 'Number'], ['select', 'Select'], ['multi_select', 'Multi-select'],
  ['status', 'Status'], ['date', 'Date'], ['checkbox', 'Checkbox'], ['url', 'URL'],
] as const;
export type PropertyType = (typeof PROPERTY_TYPES)[number][0];
export const typeLabel = (type: string) => PROPERTY_TYPES.find(([t]) => t === type)?.[1] ?? type;
export const TYPE_ICONS: Record<string, string> = {
  text: '¶', number: '#', select: '◉', multi_select: '☷', status: '◔', date: '▦', checkbox: '☑', url: '↗',
};

export const VIEW_TYPES = ['table', 'board', 'gallery', 'calendar'] as const;
export type ViewType = (typeof VIEW_TYPES)[number];
export const VIEW_ICONS: Record<string, string> = { table: '▤', board: '▥', gallery: '▦', calendar: '▣' };

export const TITLE_SORT = '__title__';
export const NO_GROUP = '__none__';

export interface Filter {
  propertyId: string;
  op: string;
  value?: string;
}
export interface SortSpec {
  propertyId: string;
  dir: 'asc' | 'desc';
}
export interface ViewConfig {
  filters?: Filter[];
  sort?: SortSpec | null;
  groupBy?: string;
}

export const viewConfig = (v: CollectionView | undefined): ViewConfig => (v?.config ?? {}) as ViewConfig;

// ---- values ------------------------------------------------------------------------------------

export const isChecked = (value: string) => value === '1' || value === 'true';

/** The option ids of a multi-select value; anything unreadable is no option. */
export function multiIds(value: string): string[] {
  if (!value) return [];
  try {
    const v = JSON.parse(value);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export function isEmptyValue(prop: CollectionProperty, value: string): boolean {
  if (prop.type === 'multi_select') return multiIds(value).length === 0;
  return value.trim() === '';
}

const DATE_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;

/**
 * The time of a date value. A bare "YYYY-MM-DD" is a day in the user's own time zone (the
 * platform would read it as UTC midnight, a day early west of Greenwich).
 */
export function dateTime(value: string): number {
  const v = value.trim();
  if (!v) return NaN;
  const m = DATE_ONLY.exec(v);
  if (m) return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime();
  return Date.parse(v);
}

export const DATE_HINT = 'Type the date as YYYY-MM-DD, for example 2026-03-05.';

/**
 * A typed date as the stored YYYY-MM-DD: also 2026-3-5 and 2026/03/05. An empty field is no
 * date; anything else, or a day the month does not have, is an error to show, never dropped.
 */
export function parseDateInput(text: string): { value: string } | { error: string } {
  const t = text.trim();
  if (!t) return { value: '' };
  const m = /^(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})$/.exec(t);
  if (!m) return { error: `“${t}” is not a date. ${DATE_HINT}` };
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const day = new Date(y, mo - 1, d);
  if (y < 1000 || mo < 1 || mo > 12 || d < 1 || day.getMonth() !== mo - 1 || day.getDate() !== d) return { error: `${t} is not a day of the calendar. ${DATE_HINT}` };
  return { value: `${m[1]}-${String(mo).padStart(2, '0')}-${String(d).padStart(2, '0')}` };
}

export function displayText(prop: CollectionProperty, value: string): string {
  switch (prop.type) {
    case 'checkbox':
      return isChecked(value) ? '✓' : '';
    case 'select':
    case 'status':
      return prop.options.find((o) => o.id === value)?.name ?? '';
    case 'multi_select': {
      const ids = multiIds(value);
      return prop.options.filter((o) => ids.includes(o.id)).map((o) => o.name).join(', ');
    }
    case 'number': {
      if (!value.trim()) return '';
      const n = Number(value);
      return Number.isFinite(n) ? String(n) : '';
    }
    case 'date': {
      const t = dateTime(value);
      return Number.isNaN(t) ? '' : new Date(t).toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
    }
    default:
      return value;
  }
}

// ---- filters and sort --------------------------------------------------------------------------

export function passesFilters(
  filters: Filter[] | undefined,
  props: CollectionProperty[],
  valueOf: (propertyId: string) => string,
): boolean {
  for (const f of filters ?? []) {
    const prop = props.find((p) => p.id === f.propertyId);
    if (!prop) continue;
    const value = valueOf(prop.id);
    const want = f.value ?? '';
    let ok: boolean;
    switch (f.op) {
      case 'is_empty': ok = isEmptyValue(prop, value); break;
      case 'is_not_empty': ok = !isEmptyValue(prop, value); break;
      case 'checked': ok = isChecked(value); break;
      case 'unchecked': ok = !isChecked(value); break;
      case 'is': ok = prop.type === 'multi_select' ? multiIds(value).includes(want) : value === want; break;
      case 'is_not': ok = !(prop.type === 'multi_select' ? multiIds(value).includes(want) : value === want); break;
      case 'contains': ok = displayText(prop, value).toLowerCase().includes(want.toLowerCase()); break;
      default: ok = true;
    }
    if (!ok) return false;
  }
  return true;
}

export function sortKey(prop: CollectionProperty, value: string): number | string {
  switch (prop.type) {
    case 'number': {
      const n = value.trim() ? Number(value) : NaN;
      return Number.isFinite(n) ? n : -Infinity;
    }
    case 'date': {
      const t = dateTime(value);
      return Number.isNaN(t) ? -Infinity : t;
    }
    case 'checkbox':
      return isChecked(value) ? 1 : 0;
    case 'select':
    case 'status': {
      const i = prop.options.findIndex((o) => o.id === value);
      return i < 0 ? Number.MAX_SAFE_INTEGER : i;
    }
    default:
      return displayText(prop, value).toLowerCase();
  }
}

function compareKeys(a: number | string, b: number | string): number {
  if (typeof a === 'number' && typeof b === 'number') return a === b ? 0 : a < b ? -1 : 1;
  return String(a).localeCompare(String(b));
}

export interface Row {
  id: string;
  title: string;
  plaintext: string;
  updatedAt: number;
}

/** A stable sort of the rows; a sort on a deleted property keeps their order. */
export function sortRows<R extends Row>(
  rows: R[],
  sort: SortSpec | null | undefined,
  props: CollectionProperty[],
  valueOf: (rowId: string, propertyId: string) => string,
): R[] {
  if (!sort) return rows;
  const sign = sort.dir === 'desc' ? -1 : 1;
  if (sort.propertyId === TITLE_SORT) {
    const title = (r: R) => r.title.trim() || 'Untitled';
    return [...rows].sort((a, b) => sign * title(a).localeCompare(title(b)));
  }
  const prop = props.find((p) => p.id === sort.propertyId);
  if (!prop) return rows;
  const keys = new Map(rows.map((r) => [r.id, sortKey(prop, valueOf(r.id, prop.id))]));
  return [...rows].sort((a, b) => sign * compareKeys(keys.get(a.id)!, keys.get(b.id)!));
}

export interface BoardColumn<R> {
  key: string;
  label: string;
  color: string | null;
  rows: R[];
}

export function boardColumns<R extends Row>(rows: R[], prop: CollectionProperty, valueOf: (rowId: string) => string): BoardColumn<R>[] {
  const cols: BoardColumn<R>[] = prop.options.map((o) => ({ key: o.id, label: o.name, color: o.color, rows: [] }));
  const none: BoardColumn<R> = { key: NO_GROUP, label: `No ${prop.name}`, color: null, rows: [] };
  for (const r of rows) (cols.find((c) => c.key === valueOf(r.id)) ?? none).rows.push(r);
  return [...cols, none];
}

export interface DayCell {
  key: string; // YYYY-MM-DD
  day: number;
  inMonth: boolean;
  isToday: boolean;
}

const pad = (n: number) => String(n).padStart(2, '0');
export const dayKey = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

/** 42 days from the Sunday on or before the first of the month. */
export function calendarGrid(year: number, month: number, today = new Date()): DayCell[] {
  const first = new Date(year, month, 1);
  const start = new Date(year, month, 1 - first.getDay());
  const todayKey = dayKey(today);
  return Array.from({ length: 42 }, (_, i) => {
    const d = new Date(start.getFullYear(), start.getMonth(), start.getDate() + i);
    const key = dayKey(d);
    return { key, day: d.getDate(), inMonth: d.getMonth() === month, isToday: key === todayKey };
  });
}

/** The day a date value lands on: its first ten characters. */
export const calendarDay = (value: string) => (value.trim() ? value.trim().slice(0, 10) : '');

// ---- rows two windows can both change ------------------------------------------------------------

/**
 * Writes a row guarded against another window's save since it was shown here (`write(true)`).
 * On a conflict the user chooses: Overwrite writes unguarded, Reload Theirs shows the stored row,
 * and Cancel shows it too but fails, so the caller can say the change was not saved.
 */
async function writeAsking(what: string, write: (guarded: boolean) => Promise<void>, reload: () => Promise<void>): Promise<boolean> {
  try {
    await write(true);
    return true;
  } catch (e) {
    if (!(e instanceof SaveConflict)) throw e;
  }
  const answer = await chooseDialog({
    title: `This ${what} was changed in another window`,
    body:
      `Another Vorne Davaduru window on this profile saved this ${what} after it was shown here. Overwrite replaces ` +
      'their version with yours; Reload shows theirs. Cancel leaves what is stored as it is.',
    choices: [
      { value: 'reload' as const, label: 'Reload Theirs', danger: true },
      { value: 'overwrite' as const, label: 'Overwrite', primary: true },
    ],
  });
  if (answer === 'overwrite') {
    await write(false);
    return true;
  }
  await reload();
  if (answer === null) throw new Error(`Not saved: the ${what} was changed in another window.`);
  return false;
}

// ---- the collections store ---------------------------------------------------------------------

export interface Collection {
  id: string;
  name: string;
  color: string;
  createdAt: number;
  updatedAt: number;
}

interface CollectionsState {
  collections: Record<string, Collection>;
  loaded: boolean;
  load(): Promise<void>;
  create(name: string, color?: string): Promise<Collection>;
  rename(id: string, name: string): Promise<void>;
  setColor(id: string, color: string): Promise<void>;
  remove(id: string): Promise<void>;
}

const collectionName = (name: string) => name.trim() || 'Untitled';

export const useCollections = create<CollectionsState>((set, get) => ({
  collections: {},
  loaded: false,
  async load() {
    try {
      const rows = await listCollections();
      const map: Record<string, Collection> = {};
      for (const r of rows) {
        const id = String(r.id);
        map[id] = {
          id,
          name: String(r.name ?? ''),
          color: String(r.color ?? COLLECTION_COLORS[0]),
          createdAt: Number(r.created_at ?? 0),
          updatedAt: Number(r.updated_at ?? 0),
        };
      }
      set({ collections: map, loaded: true });
    } catch (e) {
      console.warn('[vorne] collections load failed', errorText(e));
      set({ collections: {}, loaded: true });
    }
  },
  async create(name, color) {
    const count = Object.keys(get().collections).length;
    const now = Date.now();
    const c: Collection = {
      id: ulid(),
      name: collectionName(name),
      color: color ?? COLLECTION_COLORS[count % COLLECTION_COLORS.length],
      createdAt: now,
      updatedAt: now,
    };
    await insertCollection({ id: c.id, name: c.name, color: c.color, created_at: now, updated_at: now });
    set({ collections: { ...get().collections, [c.id]: c } });
    return c;
  },
  async rename(id, name) {
    const c = get().collections[id];
    if (!c) return;
    const now = Date.now();
    const write = (guarded: boolean) => renameCollection(id, collectionName(name), now, guarded ? c.updatedAt : undefined);
    if (!(await writeAsking('collection', write, () => get().load()))) return;
    set({ collections: { ...get().collections, [id]: { ...get().collections[id], name: collectionName(name), updatedAt: now } } });
  },
  async setColor(id, color) {
    const c = get().collections[id];
    if (!c) return;
    const now = Date.now();
    const write = (guarded: boolean) => setCollectionColor(id, color, now, guarded ? c.updatedAt : undefined);
    if (!(await writeAsking('collection', write, () => get().load()))) return;
    set({ collections: { ...get().collections, [id]: { ...get().collections[id], color, updatedAt: now } } });
  },
  async remove(id) {
    await deleteCollection(id);
    const { [id]: _gone, ...rest } = get().collections;
    set({ collections: rest });
    // The foreign key cleared the notes' collection; memory and unsaved drafts follow at once, so
    // no later write names the collection that is gone.
    useNotes.getState().forgetCollection(id);
    // A database view of it has nothing left to show or write into.
    const view = useArchivesView.getState();
    if (view.databaseCollectionId === id) {
      useArchivesView.setState({ databaseCollectionId: null, ...(view.view === 'database' ? { view: 'notes' } : {}) });
    }
    if (useDatabaseView.getState().collectionId === id) {
      loadSeq++;
      useDatabaseView.setState({ collectionId: null, loading: false, properties: [], values: {}, views: [], activeViewId: null, rowsVersion: 0 });
    }
  },
}));

/** Oldest first, as the sidebar and the note's chip list them. */
export const collectionsOldestFirst = (m: Record<string, Collection>) =>
  Object.values(m).sort((a, b) => a.createdAt - b.createdAt || a.id.localeCompare(b.id));

// ---- the open database -------------------------------------------------------------------------

interface DatabaseState {
  collectionId: string | null;
  loading: boolean;
  properties: CollectionProperty[];
  /**
   * Values written from this window since the database was opened (an empty text is a value
   * removed); every other value comes with the rows, a window at a time.
   */
  values: Record<string, Record<string, string>>;
  views: CollectionView[];
  activeViewId: string | null;
  /** Moves on every change that can move, add or remove rows: the shown rows are read again. */
  rowsVersion: number;
  load(collectionId: string): Promise<void>;
  valueAt(noteId: string, propertyId: string): string;
  addProperty(name: string, type: string): Promise<CollectionProperty | null>;
  renameProperty(id: string, name: string): Promise<void>;
  setPropertyType(id: string, type: string): Promise<void>;
  removeProperty(id: string): Promise<void>;
  addOption(propertyId: string, name: string): Promise<PropertyOption | null>;
  /** `shown` is the value the row was drawn with, when this window has not written one since. */
  setValue(noteId: string, propertyId: string, value: string, shown?: string): Promise<void>;
  addView(name: string, type: string): Promise<void>;
  setActiveView(id: string): void;
  patchActiveView(patch: Partial<ViewConfig>): Promise<void>;
  removeView(id: string): Promise<void>;
}

let loadSeq = 0;

function report(what: string, e: unknown): void {
  console.warn(`[vorne] ${what}`, errorText(e));
}

export const useDatabaseView = create<DatabaseState>((set, get) => ({
  collectionId: null,
  loading: false,
  properties: [],
  values: {},
  views: [],
  activeViewId: null,
  rowsVersion: 0,
  async load(collectionId) {
    const seq = ++loadSeq;
    set({ collectionId, loading: true, properties: [], values: {}, views: [], activeViewId: null });
    try {
      // The rows and their values are read by the views, only as many as they show.
      let [properties, views] = await Promise.all([listProperties(collectionId), listViews(collectionId)]);
      if (views.length === 0) {
        await dbAddView(collectionId, 'Table', 'table', {}, 0);
        views = await listViews(collectionId);
      }
      if (seq !== loadSeq) return;
      set({ properties, views, activeViewId: views[0]?.id ?? null, loading: false, rowsVersion: get().rowsVersion + 1 });
    } catch (e) {
      report('database load failed', e);
      if (seq === loadSeq) set({ loading: false });
    }
  },
  valueAt: (noteId, propertyId) => get().values[noteId]?.[propertyId] ?? '',
  async addProperty(name, type) {
    const cid = get().collectionId;
    if (!cid) return null;
    const position = get().properties.length;
    const id = await dbAddProperty(cid, name, type, position);
    const prop: CollectionProperty = { id, collectionId: cid, name, type, options: [], position };
    if (get().collectionId === cid) set({ properties: [...get().properties, prop], rowsVersion: get().rowsVersion + 1 });
    return prop;
  },
  async renameProperty(id, name) {
    await writeProperty(id, { name });
  },
  async setPropertyType(id, type) {
    await writeProperty(id, { type });
  },
  async removeProperty(id) {
    await deleteProperty(id);
    const values: Record<string, Record<string, string>> = {};
    for (const [noteId, row] of Object.entries(get().values)) {
      const { [id]: _gone, ...rest } = row;
      values[noteId] = rest;
    }
    set({ properties: get().properties.filter((p) => p.id !== id), values, rowsVersion: get().rowsVersion + 1 });
  },
  async addOption(propertyId, name) {
    const prop = get().properties.find((p) => p.id === propertyId);
    if (!prop) return null;
    const option: PropertyOption = { id: ulid(), name, color: OPTION_COLORS[prop.options.length % OPTION_COLORS.length] };
    const options = [...prop.options, option];
    return (await writeProperty(propertyId, { options })) ? option : null;
  },
  async setValue(noteId, propertyId, value, shown) {
    const previous = get().values[noteId]?.[propertyId] ?? shown ?? '';
    // The empty text stays as a value removed, over the one its row was read with.
    const put = (v: string) => set({ values: { ...get().values, [noteId]: { ...(get().values[noteId] ?? {}), [propertyId]: v } } });
    put(value);
    try {
      const write = (guarded: boolean) => dbSetValue(noteId, propertyId, value, guarded ? previous : undefined);
      await writeAsking('value', write, async () => {
        const theirs = await getValue(noteId, propertyId);
        if (get().valueAt(noteId, propertyId) === value) put(theirs);
      });
      set({ rowsVersion: get().rowsVersion + 1 });
    } catch (e) {
      // The cell must not look saved when it is not: the stored value comes back.
      report('set value failed', e);
      if (get().valueAt(noteId, propertyId) === value) put(previous);
      toast.error('Value was not saved', { body: errorText(e) });
    }
  },
  async addView(name, type) {
    const cid = get().collectionId;
    if (!cid) return;
    const position = get().views.length;
    const id = await dbAddView(cid, name, type, {}, position);
    const view: CollectionView = { id, collectionId: cid, name, type, config: {}, position };
    if (get().collectionId === cid) set({ views: [...get().views, view], activeViewId: id });
  },
  setActiveView: (id) => set({ activeViewId: id }),
  async patchActiveView(patch) {
    const view = get().views.find((v) => v.id === get().activeViewId);
    if (!view) return;
    const config = { ...view.config, ...patch };
    set({ views: get().views.map((v) => (v.id === view.id ? { ...v, config } : v)) });
    try {
      const write = (guarded: boolean) => updateView(view.id, { config }, guarded ? { config: view.config } : undefined);
      await writeAsking('view', write, async () => {
        const cid = get().collectionId;
        const views = cid ? await listViews(cid) : [];
        if (get().collectionId === cid) set({ views });
      });
    } catch (e) {
      report('view update failed', e);
      toast.error('View was not saved', { body: errorText(e) });
    }
  },
  async removeView(id) {
    if (get().views.length <= 1) return;
    await deleteView(id);
    const views = get().views.filter((v) => v.id !== id);
    set({ views, activeViewId: get().activeViewId === id ? (views[0]?.id ?? null) : get().activeViewId });
  },
}));

// A property's fields are written over the values shown here; another window's save since then asks.
async function writeProperty(id: string, patch: { name?: string; type?: string; options?: PropertyOption[] }): Promise<boolean> {
  const s = () => useDatabaseView.getState();
  const shown = s().properties.find((p) => p.id === id);
  if (!shown) return false;
  const write = (guarded: boolean) => updateProperty(id, patch, guarded ? shown : undefined);
  const reload = async () => {
    const cid = s().collectionId;
    const properties = cid ? await listProperties(cid) : [];
    if (s().collectionId === cid) useDatabaseView.setState({ properties });
  };
  if (!(await writeAsking('property', write, reload))) return false;
  useDatabaseView.setState({ properties: s().properties.map((p) => (p.id === id ? { ...p, ...patch } : p)), rowsVersion: s().rowsVersion + 1 });
  return true;
}

// ---- rows a window at a time ---------------------------------------------------------------------

/** Rows read in one call. */
export const ROW_PAGE = 100;
/** Pages kept beyond the ones in view; the farthest go first. */
const PAGES_KEPT = 12;

/**
 * The rows [start, end) of a list of rows `rowHeight` tall that meet a viewport scrolled `offset`
 * pixels past the first row, with `overscan` rows more on each side: never more than a screenful
 * and the overscan, whatever the number of rows.
 */
export function visibleRows(offset: number, viewport: number, rowHeight: number, total: number, overscan = 8): { start: number; end: number } {
  const first = Math.floor(Math.max(0, offset) / rowHeight);
  const last = Math.ceil(Math.max(0, offset + viewport) / rowHeight);
  const start = Math.min(total, Math.max(0, first - overscan));
  return { start, end: Math.min(total, Math.max(start, last + overscan)) };
}

/**
 * A view's rows as far as they have been read: pages of ROW_PAGE rows, read when a list asks for
 * the rows it is about to draw. After `refresh` (the data changed) or `retarget` (another filter,
 * sort or part of the view) the rows shown stay until their new pages arrive, so nothing blinks.
 */
export class RowWindow {
  total: number | null = null;
  groups: RowsPage['groups'] = null;
  days: RowsPage['days'] = null;
  error: string | null = null;
  private pages = new Map<number, CollectionRow[]>();
  private current = new Set<number>(); // pages read since the last refresh
  private inFlight = new Set<number>();
  private failed = new Set<number>(); // not asked again until the next refresh
  private gen = 0;
  private wanted: [number, number] = [0, 0];

  constructor(
    private read: (offset: number, limit: number) => Promise<RowsPage>,
    private changed: () => void,
  ) {}

  rowAt(i: number): CollectionRow | undefined {
    return this.pages.get(Math.floor(i / ROW_PAGE))?.[i % ROW_PAGE];
  }

  /** Reads the pages of rows [start, end) that are not read yet. */
  want(start: number, end: number): void {
    this.wanted = [start, end];
    const first = Math.floor(start / ROW_PAGE);
    const last = Math.floor(Math.max(start, end - 1) / ROW_PAGE);
    for (let p = first; p <= last; p++) {
      if (this.current.has(p) || this.inFlight.has(p) || this.failed.has(p)) continue;
      if (p > 0 && this.total !== null && p * ROW_PAGE >= this.total) continue;
      void this.load(p);
    }
  }

  refresh(): void {
    this.gen++;
    this.current.clear();
    this.inFlight.clear();
    this.failed.clear();
    this.want(...this.wanted);
  }

  retarget(read: (offset: number, limit: number) => Promise<RowsPage>): void {
    this.read = read;
    this.refresh();
  }

  private async load(p: number): Promise<void> {
    const gen = this.gen;
    this.inFlight.add(p);
    let page: RowsPage;
    try {
      page = await this.read(p * ROW_PAGE, ROW_PAGE);
    } catch (e) {
      if (gen !== this.gen) return;
      this.inFlight.delete(p);
      this.failed.add(p);
      this.error = errorText(e);
      this.changed();
      return;
    }
    if (gen !== this.gen) return;
    this.inFlight.delete(p);
    this.error = null;
    this.pages.set(p, page.rows);
    this.current.add(p);
    this.total = page.total;
    this.groups = page.groups;
    this.days = page.days;
    // Once every page asked for has come, rows of an earlier order are dropped, and so are pages
    // far from the ones in view.
    if (this.inFlight.size === 0) {
      for (const k of [...this.pages.keys()]) if (!this.current.has(k)) this.pages.delete(k);
    }
    if (this.pages.size > PAGES_KEPT) {
      const [first, last] = [Math.floor(this.wanted[0] / ROW_PAGE), Math.floor(Math.max(this.wanted[0], this.wanted[1] - 1) / ROW_PAGE)];
      const mid = (first + last) / 2;
      // Never a page in view.
      const far = [...this.pages.keys()].filter((k) => k < first || k > last).sort((a, b) => Math.abs(b - mid) - Math.abs(a - mid));
      for (const k of far.slice(0, this.pages.size - PAGES_KEPT)) {
        this.pages.delete(k);
        this.current.delete(k);
      }
    }
    this.changed();
  }
}

/** The part of the active view's config that the native side reads. */
export function rowsQuery(config: ViewConfig, extra: RowsQuery = {}): RowsQuery {
  return { filters: config.filters ?? [], sort: config.sort ?? null, ...(config.groupBy ? { groupBy: config.groupBy } : {}), ...extra };
}

export const readRows = (collectionId: string, query: RowsQuery) => (offset: number, limit: number) =>
  collectionRows(collectionId, query, offset, limit);
