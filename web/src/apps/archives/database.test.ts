import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
const gate: { fail: ((cmd: string, args: Record<string, unknown>) => string | null) | null } = { fail: null };
vi.mock('../../lib/transport', () => ({
  invoke: async (cmd: string, args: Record<string, unknown>) => {
    const refused = gate.fail?.(cmd, args);
    if (refused) throw refused;
    return current.t!.invoke(cmd, args);
  },
  listen: async () => () => {},
  transportKind: () => 'http',
}));

const db = await import('./database');
const { useNotes, resetNotesForTests } = await import('./notes');
const { useToasts } = await import('../../shell/toasts');
const { useArchivesView } = await import('./view');
const { newDatabaseRow } = await import('./DatabaseView');
type Prop = import('./database').CollectionProperty;

const rows = (sql: string, ...v: unknown[]) => current.t!.db.prepare(sql).all(...v) as Record<string, unknown>[];

beforeEach(() => {
  current.t = openTestDb();
  gate.fail = null;
  resetNotesForTests();
  db.useCollections.setState({ collections: {}, loaded: false });
  db.useDatabaseView.setState({ collectionId: null, properties: [], values: {}, views: [], activeViewId: null, loading: false });
  useToasts.setState({ visible: [], queued: [], history: [] });
});

const opts = [
  { id: 'o1', name: 'Todo', color: '#39ff88' },
  { id: 'o2', name: 'Doing', color: '#00e0ff' },
  { id: 'o3', name: 'Done', color: '#e6ff3a' },
];
const prop = (id: string, type: string, options = opts): Prop => ({ id, collectionId: 'C', name: id, type, options, position: 0 });

// Every date rule holds in a time zone west of UTC too, where a bare date read as UTC would
// slip to the day before.
const ZONES = ['UTC', 'America/Los_Angeles'];
const inZones = (name: string, fn: () => void) => {
  for (const tz of ZONES) {
    it(`${name} (${tz})`, () => {
      const before = process.env.TZ;
      process.env.TZ = tz;
      try {
        fn();
      } finally {
        process.env.TZ = before;
      }
    });
  }
};

describe('filters', () => {
  const props = [prop('status', 'status'), prop('tags', 'multi_select'), prop('done', 'checkbox'), prop('note', 'text')];
  const cases: [string, import('./database').Filter[], Record<string, string>, boolean][] = [
    ['multi-select "is" matches a list holding the option among others', [{ propertyId: 'tags', op: 'is', value: 'o2' }], { tags: '["o1","o2","o3"]' }, true],
    ['multi-select "is" misses a list without it', [{ propertyId: 'tags', op: 'is', value: 'o2' }], { tags: '["o1"]' }, false],
    ['multi-select "is_not"', [{ propertyId: 'tags', op: 'is_not', value: 'o2' }], { tags: '["o2"]' }, false],
    ['an empty id list is empty', [{ propertyId: 'tags', op: 'is_empty' }], { tags: '[]' }, true],
    ['unreadable multi-select text is empty', [{ propertyId: 'tags', op: 'is_not_empty' }], { tags: 'not json' }, false],
    ['blank text is empty', [{ propertyId: 'note', op: 'is_empty' }], { note: '   ' }, true],
    ['select "is"', [{ propertyId: 'status', op: 'is', value: 'o1' }], { status: 'o1' }, true],
    ['"true" reads as checked', [{ propertyId: 'done', op: 'checked' }], { done: 'true' }, true],
    ['unchecked', [{ propertyId: 'done', op: 'unchecked' }], { done: '1' }, false],
    ['contains looks at the display text, any case', [{ propertyId: 'status', op: 'contains', value: 'DOI' }], { status: 'o2' }, true],
    ['a filter on a deleted property is ignored', [{ propertyId: 'gone', op: 'is', value: 'x' }], {}, true],
    ['an unknown op lets the row pass', [{ propertyId: 'note', op: 'starts_with', value: 'zz' }], { note: 'a' }, true],
    ['filters combine with AND', [{ propertyId: 'done', op: 'checked' }, { propertyId: 'status', op: 'is', value: 'o3' }], { done: '1', status: 'o1' }, false],
  ];
  it.each(cases)('%s', (_name, filters, values, want) => {
    expect(db.passesFilters(filters, props, (p) => values[p] ?? '')).toBe(want);
  });
});

describe('display texts and sorting', () => {
  it.each([
    ['', { value: '' }],
    ['  2026-03-05 ', { value: '2026-03-05' }],
    ['2026-3-5', { value: '2026-03-05' }],
    ['2026/12/31', { value: '2026-12-31' }],
    ['2024-02-29', { value: '2024-02-29' }],
    ['2026-02-29', { error: `2026-02-29 is not a day of the calendar. ${db.DATE_HINT}` }],
    ['2026-13-01', { error: `2026-13-01 is not a day of the calendar. ${db.DATE_HINT}` }],
    ['0202-01-01', { error: `0202-01-01 is not a day of the calendar. ${db.DATE_HINT}` }],
    ['15', { error: `“15” is not a date. ${db.DATE_HINT}` }],
    ['03/05/2026', { error: `“03/05/2026” is not a date. ${db.DATE_HINT}` }],
  ])('a date cell typed %j reads %j', (typed, want) => {
    expect(db.parseDateInput(typed)).toEqual(want);
  });

  inZones('a bare date is a local day, shown and sorted as such', () => {
    const date = prop('due', 'date');
    expect(db.displayText(date, '2026-03-05')).toBe('Mar 5, 2026');
    expect(db.displayText(date, '')).toBe('');
    const rows = [
      { id: 'a', title: 'A', plaintext: '', updatedAt: 0 },
      { id: 'b', title: 'B', plaintext: '', updatedAt: 0 },
      { id: 'c', title: 'C', plaintext: '', updatedAt: 0 },
    ];
    const v: Record<string, string> = { a: '2026-03-05', b: '2026-03-04T23:30', c: '' };
    const sorted = db.sortRows(rows, { propertyId: 'due', dir: 'asc' }, [date], (id) => v[id]);
    expect(sorted.map((r) => r.id)).toEqual(['c', 'b', 'a']);
  });

  it('shows each type as the user reads it', () => {
    const cases: [Prop, string, string][] = [
      [prop('c', 'checkbox'), '1', '✓'],
      [prop('c', 'checkbox'), '0', ''],
      [prop('s', 'select'), 'o2', 'Doing'],
      [prop('s', 'select'), 'deleted-option', ''],
      [prop('m', 'multi_select'), '["o3","zz","o1"]', 'Todo, Done'],
      [prop('n', 'number'), ' 12.50 ', '12.5'],
      [prop('n', 'number'), 'abc', ''],
      [prop('u', 'url'), 'https://x.test', 'https://x.test'],
    ];
    for (const [p, value, want] of cases) expect(db.displayText(p, value), `${p.type} ${value}`).toBe(want);
  });

  it('puts unset selects last ascending and first descending; numbers compare as numbers', () => {
    const rows = ['a', 'b', 'c', 'd'].map((id) => ({ id, title: id, plaintext: '', updatedAt: 0 }));
    const status = prop('status', 'status');
    const v: Record<string, string> = { a: '', b: 'o3', c: 'o1', d: 'unknown' };
    const by = (dir: 'asc' | 'desc') => db.sortRows(rows, { propertyId: 'status', dir }, [status], (id) => v[id]).map((r) => r.id);
    expect(by('asc')).toEqual(['c', 'b', 'a', 'd']);
    expect(by('desc')).toEqual(['a', 'd', 'b', 'c']);

    const num = prop('n', 'number');
    const n: Record<string, string> = { a: '10', b: '9', c: '', d: '-1' };
    expect(db.sortRows(rows, { propertyId: 'n', dir: 'asc' }, [num], (id) => n[id]).map((r) => r.id)).toEqual(['c', 'd', 'b', 'a']);
    // A sort on a property that is gone keeps the order.
    expect(db.sortRows(rows, { propertyId: 'gone', dir: 'desc' }, [num], () => '')).toBe(rows);
    const titled = [{ id: 'x', title: '', plaintext: '', updatedAt: 0 }, { id: 'y', title: 'Apple', plaintext: '', updatedAt: 0 }];
    expect(db.sortRows(titled, { propertyId: db.TITLE_SORT, dir: 'asc' }, [], () => '').map((r) => r.id)).toEqual(['y', 'x']);
  });

  it('groups a board by option, with a last column for the rest', () => {
    const rows = ['a', 'b', 'c'].map((id) => ({ id, title: id, plaintext: '', updatedAt: 0 }));
    const v: Record<string, string> = { a: 'o2', b: '', c: 'gone' };
    const cols = db.boardColumns(rows, { ...prop('Status', 'status') }, (id) => v[id]);
    expect(cols.map((c) => [c.key, c.label, c.rows.map((r) => r.id)])).toEqual([
      ['o1', 'Todo', []], ['o2', 'Doing', ['a']], ['o3', 'Done', []], [db.NO_GROUP, 'No Status', ['b', 'c']],
    ]);
  });

  inZones('the month grid has 42 days from the Sunday before the first', () => {
    const grid = db.calendarGrid(2026, 2, new Date(2026, 2, 5, 23, 0));
    expect(grid).toHaveLength(42);
    expect(grid[0]).toMatchObject({ key: '2026-03-01', inMonth: true });
    const day = grid.find((c) => c.key === db.calendarDay('2026-03-05T10:00'))!;
    expect(day).toMatchObject({ day: 5, inMonth: true, isToday: true });
    expect(grid.filter((c) => c.isToday)).toHaveLength(1);
    const feb = db.calendarGrid(2026, 1);
    expect([feb[0].key, feb[41].key, feb[0].inMonth]).toEqual(['2026-02-01', '2026-03-14', true]);
    const jan = db.calendarGrid(2027, 0);
    expect([jan[0].key, jan[0].inMonth]).toEqual(['2026-12-27', false]);
  });
});

describe('collections store', () => {
  it('gives new collections the palette colour of their count and clears the notes of a deleted one', async () => {
    const made = [];
    for (let i = 0; i < 6; i++) made.push(await db.useCollections.getState().create(i === 2 ? '   ' : `C${i}`));
    expect(made.map((c) => c.color)).toEqual([...db.COLLECTION_COLORS, db.COLLECTION_COLORS[0]]);
    expect(made[2].name).toBe('Untitled');

    const note = await useNotes.getState().create(null, 'note');
    await useNotes.getState().saveCollection(note.id, made[0].id);
    await db.useCollections.getState().remove(made[0].id);
    expect(useNotes.getState().notes[note.id].collectionId).toBeNull();
    expect(rows('SELECT collection_id FROM notes WHERE id = ?', note.id)).toEqual([{ collection_id: null }]);
    await db.useCollections.getState().load();
    expect(Object.keys(db.useCollections.getState().collections)).toHaveLength(5);
  });
});

describe('deleting a collection', () => {
  it('closes its open database, and New afterwards makes no note and no failed write', async () => {
    const c = await db.useCollections.getState().create('Trips');
    useArchivesView.getState().openDatabase(c.id);
    await db.useDatabaseView.getState().load(c.id);
    await db.useCollections.getState().remove(c.id);
    expect(useArchivesView.getState()).toMatchObject({ view: 'notes', databaseCollectionId: null });
    expect(db.useDatabaseView.getState().collectionId).toBeNull();

    // A "New" still on its way from the view that was shown.
    await newDatabaseRow(c.id);
    expect(rows('SELECT id FROM notes')).toEqual([]);
    expect(Object.keys(useNotes.getState().notes)).toEqual([]);
    expect(useToasts.getState().history).toEqual([]);
  });

  it('saves a note whose collection went away as uncollected, and takes its error toast down', async () => {
    const c = await db.useCollections.getState().create('Trips');
    const n = await useNotes.getState().create(null, 'note');
    // Deleted behind the store, as another window or an agent tool would.
    current.t!.db.prepare('DELETE FROM collections WHERE id = ?').run(c.id);
    await useNotes.getState().saveCollection(n.id, c.id);
    expect(rows('SELECT collection_id FROM notes WHERE id = ?', n.id)).toEqual([{ collection_id: null }]);
    expect(useNotes.getState().notes[n.id].collectionId).toBeNull();
    expect(useNotes.getState().pendingWrites.size).toBe(0);
    expect(useToasts.getState().history).toEqual([]);

    // Any other failure is still shown, and its toast goes once the note is saved.
    gate.fail = (cmd) => (cmd === 'plugin:sql|execute' ? 'disk full' : null);
    useNotes.getState().stageTitle(n.id, 'Lisbon');
    await expect(useNotes.getState().flushNote(n.id)).rejects.toBeDefined();
    expect(useToasts.getState().visible.map((t) => t.title)).toEqual(['Note was not saved']);
    gate.fail = null;
    await useNotes.getState().flushNote(n.id);
    expect(useToasts.getState().visible).toEqual([]);

    // And once a note that cannot be saved is deleted.
    gate.fail = (cmd) => (cmd === 'plugin:sql|execute' ? 'disk full' : null);
    useNotes.getState().stageTitle(n.id, 'Porto');
    await expect(useNotes.getState().flushNote(n.id)).rejects.toBeDefined();
    expect(useToasts.getState().visible).toHaveLength(1);
    gate.fail = null;
    await useNotes.getState().remove(n.id);
    expect(useToasts.getState().visible).toEqual([]);
  });
});

describe('database store', () => {
  const setup = async () => {
    const c = await db.useCollections.getState().create('Tasks');
    await db.useDatabaseView.getState().load(c.id);
    return c;
  };

  it('creates exactly one Table view on first open', async () => {
    const c = await setup();
    await db.useDatabaseView.getState().load(c.id);
    expect(rows('SELECT name, type, position FROM collection_views WHERE collection_id = ?', c.id)).toEqual([{ name: 'Table', type: 'table', position: 0 }]);
    expect(db.useDatabaseView.getState().activeViewId).toBe(db.useDatabaseView.getState().views[0].id);
  });

  it('writes values, removes the row for a blank one, and refuses to delete the last view', async () => {
    await setup();
    const s = () => db.useDatabaseView.getState();
    const p = (await s().addProperty('Status', 'status'))!;
    const todo = (await s().addOption(p.id, 'Todo'))!;
    const done = (await s().addOption(p.id, 'Done'))!;
    expect([todo.color, done.color]).toEqual([db.OPTION_COLORS[0], db.OPTION_COLORS[1]]);
    const note = await useNotes.getState().create(null, 'note');
    await s().setValue(note.id, p.id, done.id);
    expect(rows('SELECT value FROM note_property_values')).toEqual([{ value: done.id }]);
    await s().setValue(note.id, p.id, '');
    expect(rows('SELECT value FROM note_property_values')).toEqual([]);
    expect(s().valueAt(note.id, p.id)).toBe('');

    const only = s().views[0].id;
    await s().removeView(only);
    expect(s().views.map((v) => v.id)).toEqual([only]);
    await s().addView('Board', 'board');
    expect(s().activeViewId).not.toBe(only);
    await s().removeView(s().activeViewId!);
    expect(s().activeViewId).toBe(only);
  });

  it('puts the previous value back and says so when a write fails', async () => {
    await setup();
    const s = () => db.useDatabaseView.getState();
    const p = (await s().addProperty('Notes', 'text'))!;
    await s().setValue('N1', p.id, 'kept');
    gate.fail = (cmd, args) => (cmd === 'plugin:sql|execute' && String(args.query).includes('note_property_values') ? 'database is locked' : null);
    await s().setValue('N1', p.id, 'lost');
    expect(s().valueAt('N1', p.id)).toBe('kept');
    expect(useToasts.getState().history.map((t) => [t.title, t.body])).toContainEqual(['Value was not saved', 'database is locked']);
  });

  it('a cell saved in another window since it was shown is not overwritten unasked', async () => {
    await setup();
    const s = () => db.useDatabaseView.getState();
    const p = (await s().addProperty('Notes', 'text'))!;
    await s().setValue('N1', p.id, 'mine at first');
    current.t!.db.prepare('UPDATE note_property_values SET value = ? WHERE property_id = ?').run('theirs', p.id);
    // Nobody to ask here: the answer is "cancel".
    await s().setValue('N1', p.id, 'mine later');
    expect(rows('SELECT value FROM note_property_values')).toEqual([{ value: 'theirs' }]);
    expect(s().valueAt('N1', p.id)).toBe('theirs');
    expect(useToasts.getState().history.map((t) => t.title)).toContain('Value was not saved');
  });

  it('reads unreadable options and configs as empty and never writes over them', async () => {
    const c = await setup();
    const s = () => db.useDatabaseView.getState();
    const p = (await s().addProperty('Status', 'select'))!;
    current.t!.db.prepare("UPDATE collection_properties SET options_json = '{broken' WHERE id = ?").run(p.id);
    current.t!.db.prepare("UPDATE collection_views SET config_json = 'nope' WHERE collection_id = ?").run(c.id);
    await s().load(c.id);
    expect(s().properties[0].options).toEqual([]);
    expect(s().views[0].config).toEqual({});
    await expect(s().addOption(p.id, 'Todo')).rejects.toBeTruthy();
    await s().patchActiveView({ sort: { propertyId: db.TITLE_SORT, dir: 'asc' } });
    expect(rows('SELECT options_json FROM collection_properties')).toEqual([{ options_json: '{broken' }]);
    expect(rows('SELECT config_json FROM collection_views')).toEqual([{ config_json: 'nope' }]);
  });
});

describe('two windows on one profile', () => {
  const s = () => db.useDatabaseView.getState();
  const sql = (q: string, ...v: unknown[]) => current.t!.db.prepare(q).run(...v);
  const one = (q: string) => Object.values(rows(q)[0] ?? {})[0];
  // Each row kind: what the other window saves, what this one then does, and what is stored and
  // shown afterwards, read as "mine" or "theirs".
  const kinds: {
    kind: string;
    theirs: (ids: { c: string; p: string }) => void;
    mine: (ids: { c: string; p: string }) => Promise<unknown>;
    stored: () => unknown;
    shown: (ids: { c: string; p: string }) => unknown;
  }[] = [
    {
      kind: 'collection name',
      theirs: ({ c }) => sql("UPDATE collections SET name = 'theirs', updated_at = updated_at + 5000 WHERE id = ?", c),
      mine: ({ c }) => db.useCollections.getState().rename(c, 'mine'),
      stored: () => one('SELECT name FROM collections'),
      shown: ({ c }) => db.useCollections.getState().collections[c].name,
    },
    {
      kind: 'collection colour',
      theirs: ({ c }) => sql("UPDATE collections SET color = 'theirs', updated_at = updated_at + 5000 WHERE id = ?", c),
      mine: ({ c }) => db.useCollections.getState().setColor(c, 'mine'),
      stored: () => one('SELECT color FROM collections'),
      shown: ({ c }) => db.useCollections.getState().collections[c].color,
    },
    {
      kind: 'property name',
      theirs: ({ p }) => sql("UPDATE collection_properties SET name = 'theirs' WHERE id = ?", p),
      mine: ({ p }) => s().renameProperty(p, 'mine'),
      stored: () => one('SELECT name FROM collection_properties'),
      shown: () => s().properties[0].name,
    },
    {
      kind: 'property options',
      // Spaced differently from what this window writes: the same options all the same.
      theirs: ({ p }) => sql(`UPDATE collection_properties SET options_json = '[ {"id": "t", "name": "theirs", "color": "#fff"} ]' WHERE id = ?`, p),
      mine: ({ p }) => s().addOption(p, 'mine'),
      stored: () => (JSON.parse(String(one('SELECT options_json FROM collection_properties'))) as { name: string }[]).map((o) => o.name).join(),
      shown: () => s().properties[0].options.map((o) => o.name).join(),
    },
    {
      kind: 'view',
      theirs: ({ c }) => sql(`UPDATE collection_views SET config_json = '{"groupBy": "theirs"}' WHERE collection_id = ?`, c),
      mine: () => s().patchActiveView({ groupBy: 'mine' }),
      stored: () => JSON.parse(String(one('SELECT config_json FROM collection_views'))).groupBy,
      shown: () => s().views[0].config.groupBy,
    },
    {
      kind: 'cell',
      theirs: () => sql("UPDATE note_property_values SET value = 'theirs'"),
      mine: ({ p }) => s().setValue('N1', p, 'mine'),
      stored: () => one('SELECT value FROM note_property_values'),
      shown: ({ p }) => s().valueAt('N1', p),
    },
  ];
  const answers = [
    ['cancel', null, 'theirs'],
    ['overwrite', 'overwrite', 'mine'],
    ['reload', 'reload', 'theirs'],
  ] as const;
  const setup = async () => {
    const c = await db.useCollections.getState().create('Tasks');
    await db.useDatabaseView.getState().load(c.id);
    const p = (await s().addProperty('Status', 'text'))!;
    await s().setValue('N1', p.id, 'first');
    return { c: c.id, p: p.id };
  };

  it.each(kinds.flatMap((k) => answers.map(([name, answer, kept]) => [k.kind, name, k, answer, kept] as const)))(
    'a %s saved in another window since it was shown: the next save asks (%s)',
    async (_kind, _name, k, answer, kept) => {
      const { useDialogs } = await import('../../shell/dialogs');
      useDialogs.setState({ hosts: 1, choice: null });
      try {
        const ids = await setup();
        k.theirs(ids);
        const saving = k.mine(ids).catch(() => {});
        await vi.waitFor(() => expect(useDialogs.getState().choice).not.toBeNull());
        expect(useDialogs.getState().choice!.choices.map((c) => c.label)).toEqual(['Reload Theirs', 'Overwrite']);
        // Nothing was written while the question is open.
        expect(k.stored()).toBe('theirs');
        useDialogs.getState().choice!.resolve(answer);
        await saving;
        expect([k.stored(), k.shown(ids)]).toEqual([kept, kept]);
      } finally {
        useDialogs.setState({ hosts: 0, choice: null });
      }
    },
  );

  it('saves without asking over a change to another field, or to what this window writes anyway', async () => {
    const { useDialogs } = await import('../../shell/dialogs');
    useDialogs.setState({ hosts: 1, choice: null });
    try {
      const { p } = await setup();
      // Their rename does not stand in the way of this window's new option, nor is it lost.
      sql("UPDATE collection_properties SET name = 'theirs' WHERE id = ?", p);
      await s().addOption(p, 'mine');
      // Both windows set the same value.
      sql("UPDATE note_property_values SET value = 'same'");
      await s().setValue('N1', p, 'same');
      expect(useDialogs.getState().choice).toBeNull();
      expect(rows('SELECT name, json_extract(options_json, \'$[0].name\') AS option FROM collection_properties')).toEqual([{ name: 'theirs', option: 'mine' }]);
      expect(rows('SELECT value FROM note_property_values')).toEqual([{ value: 'same' }]);
    } finally {
      useDialogs.setState({ hosts: 0, choice: null });
    }
  });
});

afterEach(() => vi.useRealTimers());

describe('a collection of any size draws only the rows in view', () => {
  it.each([
    // total, scrolled past the first row, viewport, wanted [start, end)
    [0, 0, 600, [0, 0]],
    [10, 0, 600, [0, 10]],
    [50_000, 0, 600, [0, 28]],
    [50_000, 30 * 25_000, 600, [24_992, 25_028]],
    [50_000, 30 * 50_000 - 600, 600, [49_972, 50_000]],
    // A stale scroll offset beyond the end (the rows were filtered away) still draws the last ones.
    [12, 30 * 40_000, 600, [12, 12]],
    [50_000, -200, 600, [0, 22]],
  ] as const)('%i rows scrolled %i px in %i px draw %j', (total, offset, viewport, want) => {
    const r = db.visibleRows(offset, viewport, 30, total);
    expect([r.start, r.end]).toEqual(want);
    expect(r.end - r.start).toBeLessThanOrEqual(Math.ceil(viewport / 30) + 16);
  });

  // A stand-in for the native reader: 50,000 numbered rows, each page answered when released.
  const reader = (total: number, label = 'row') => {
    const calls: { offset: number; release(): void; fail(e: string): void }[] = [];
    const read = (offset: number, limit: number) =>
      new Promise<import('./database').RowsPage>((resolve, reject) => {
        const rows = Array.from({ length: Math.max(0, Math.min(limit, total - offset)) }, (_, i) => ({
          id: `${label}${offset + i}`, title: `${label} ${offset + i}`, kind: 'note', updatedAt: 0, excerpt: '', values: {},
        }));
        calls.push({ offset, release: () => resolve({ total, offset, rows, groups: null, days: null }), fail: reject });
      });
    return { read, calls };
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it('reads only the pages in view, keeps a bounded number, and never re-reads one it has', async () => {
    const r = reader(50_000);
    let redraws = 0;
    const win = new db.RowWindow(r.read, () => redraws++);
    win.want(0, 28);
    win.want(0, 28);
    expect(r.calls.map((c) => c.offset)).toEqual([0]);
    r.calls[0].release();
    await settle();
    expect([win.total, win.rowAt(27)?.title, redraws]).toEqual([50_000, 'row 27', 1]);
    // A jump to the end reads the last page alone.
    win.want(49_972, 50_000);
    expect(r.calls.map((c) => c.offset)).toEqual([0, 49_900]);
    r.calls[1].release();
    await settle();
    expect(win.rowAt(49_999)?.title).toBe('row 49999');
    // Scrolling through all of it holds a few pages, not the collection.
    for (let p = 0; p < 500; p++) {
      win.want(p * db.ROW_PAGE, p * db.ROW_PAGE + 28);
      r.calls.at(-1)!.release();
      await settle();
    }
    const held = Array.from({ length: 500 }, (_, p) => win.rowAt(p * db.ROW_PAGE)).filter(Boolean).length;
    expect(held).toBeLessThanOrEqual(12);
    expect(win.rowAt(49_950)?.title).toBe('row 49950');
  });

  it('keeps the shown rows through a new order until its pages come, and reports a failed read', async () => {
    const first = reader(500, 'old');
    const win = new db.RowWindow(first.read, () => {});
    win.want(100, 180);
    first.calls.forEach((c) => c.release());
    await settle();
    const next = reader(3, 'new');
    win.retarget(next.read);
    expect(win.rowAt(150)?.title).toBe('old 150');
    // An answer of the earlier order that comes late is not taken.
    win.want(100, 180);
    next.calls.forEach((c) => c.release());
    await settle();
    expect([win.total, win.rowAt(150), win.rowAt(0)]).toEqual([3, undefined, undefined]);
    win.want(0, 3);
    next.calls.at(-1)!.release();
    await settle();
    expect(win.rowAt(2)?.title).toBe('new 2');

    const failing = reader(10);
    win.retarget(failing.read);
    failing.calls.forEach((c) => c.fail('database is locked'));
    await settle();
    expect(win.error).toBe('database is locked');
    expect(win.rowAt(2)?.title).toBe('new 2');
    // A failed page is not asked again on every draw, only after the next change.
    win.want(0, 3);
    expect(failing.calls).toHaveLength(1);
    win.refresh();
    expect(failing.calls).toHaveLength(2);
  });
});
