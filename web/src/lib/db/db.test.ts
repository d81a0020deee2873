import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from './testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
vi.mock('../transport', () => ({
  invoke: (cmd: string, args: Record<string, unknown>) => current.t!.invoke(cmd, args),
}));

const { getAppState, setAppState, seedFirstRun, batch, hasAnyUserData, invalidStateText } = await import('../db');
const notes = await import('./notes');
const code = await import('./code');
const cc = await import('./commandCenter');

const note = (id: string, plaintext: string) => ({
  id, title: id, blocks_json: '[]', plaintext, parent_id: null, kind: 'note', location: '',
  collection_id: null, created_at: 1, updated_at: 1,
});

beforeEach(() => {
  current.t = openTestDb();
});
const rows = (sql: string) => current.t!.db.prepare(sql).all() as Record<string, unknown>[];

describe('app state', () => {
  it('reports a stored value that does not parse and leaves it in place', async () => {
    current.t!.db.prepare("INSERT INTO app_state (key, value) VALUES ('theme', '{oops')").run();
    expect(await getAppState('theme')).toBeNull();
    await expect(getAppState('theme', true)).rejects.toBe(invalidStateText('theme'));
    current.t!.db.prepare("INSERT INTO app_state (key, value) VALUES ('n', 'null')").run();
    expect(await getAppState('n')).toBeNull();
    await expect(getAppState('n', true)).rejects.toBe(invalidStateText('n'));
    expect(rows("SELECT value FROM app_state WHERE key = 'theme'")).toEqual([{ value: '{oops' }]);
  });

  it('round-trips a value and replaces it on a later write', async () => {
    await setAppState('k', { a: 1 });
    await setAppState('k', [2]);
    expect(await getAppState('k', true)).toEqual([2]);
  });
});

describe('first-run seed', () => {
  it('seeds a fresh database, also with only window keys stored', async () => {
    await setAppState('window_size', { width: 1, height: 1 });
    expect(await seedFirstRun()).toBe(true);
    expect(await getAppState('plugins.state')).toEqual({ version: 1, disabled: ['@vorne/command-center', '@vorne/tavrin'] });
    expect(await getAppState('onboarding.completed')).toBe(true);
    expect((await getAppState<{ overlayIntensity: number }>('wallpaper'))?.overlayIntensity).toBe(0.6);
  });

  it('leaves a used database alone and never overwrites a key', async () => {
    await notes.insertNote(note('N1', 'x'));
    expect(await hasAnyUserData()).toBe(true);
    expect(await seedFirstRun()).toBe(false);
    expect(await getAppState('plugins.state')).toBeNull();

    current.t = openTestDb();
    await setAppState('theme', 'neon');
    expect(await seedFirstRun()).toBe(false);
  });
});

describe('archive search', () => {
  it.each([
    ['e-mail', 'send the e-mail today'],
    ['C++', 'a C++ compiler'],
    ['AND', 'this AND that'],
    ['title:x', 'see title:x here'],
    ['sen tod', 'send the e-mail today'],
  ])('finds %s as words', async (q, text) => {
    await notes.insertNote(note('N1', text));
    const hits = await notes.searchArchive(q);
    expect(hits.map((h) => h.entityId)).toEqual(['N1']);
    expect(hits[0].noteKind).toBe('note');
  });

  it('puts the phrase, then the whole words, before prefix and stem matches', async () => {
    await notes.insertNote(note('STEM', 'Listing every service hosting a site, then listing again, hosting lists'));
    await notes.insertNote(note('PREFIX', 'listings of hostnames, listings and hostnames, listings'));
    await notes.insertNote(note('WORDS', 'The hosts of a list'));
    await notes.insertNote(note('PHRASE', 'Inventory\nList hosts belonging to a group, with their addresses and roles in the cluster'));
    const ids = (await notes.searchArchive('list hosts')).map((h) => h.entityId);
    expect(ids.slice(0, 2)).toEqual(['PHRASE', 'WORDS']);
    expect(ids.slice(2).sort()).toEqual(['PREFIX', 'STEM']);
    expect((await notes.searchArchive('LIST')).map((h) => h.entityId).slice(0, 2).sort()).toEqual(['PHRASE', 'WORDS']);
    // Glob characters typed are taken as text.
    await notes.insertNote(note('GLOB', 'what is a[b]* here'));
    expect((await notes.searchArchive('a[b]*')).map((h) => h.entityId)[0]).toBe('GLOB');
  });

  it('answers nothing for a query of only syntax', async () => {
    expect(await notes.searchArchive('(*) ""')).toEqual([]);
  });
});

describe('notes and tags', () => {
  it('refuses to update a note that is gone', async () => {
    await expect(notes.updateNote('nope', { title: 't', updated_at: 2 })).rejects.toBe(notes.NOTE_GONE);
    await notes.insertNote(note('N1', 'x'));
    await notes.updateNote('N1', { title: 'New', favorite: 1, updated_at: 5 });
    expect(await notes.getNoteById('N1')).toMatchObject({ title: 'New', favorite: 1, updated_at: 5 });
  });

  it('reuses a tag of the same name in another case', async () => {
    const [first] = await notes.upsertTagsByName(['design']);
    expect(await notes.upsertTagsByName([' Design ', '', 'other'])).toEqual([first, expect.objectContaining({ name: 'other' })]);
    expect(rows('SELECT * FROM tags')).toHaveLength(2);
    await notes.insertNote(note('N1', 'x'));
    await notes.attachNoteTags('N1', [first.id, first.id]);
    expect(await notes.listAllNoteTags()).toEqual({ N1: ['design'] });
    expect(await notes.listTagsWithCounts(1)).toEqual([{ name: 'design', count: 1 }]);
    await notes.detachNoteTagByName('N1', 'DESIGN');
    expect(await notes.listAllNoteTags()).toEqual({});
  });
});

describe('multi-statement writes', () => {
  it('leaves no partial rows when a statement of a batch fails', async () => {
    await expect(
      batch([
        { query: "INSERT INTO tags (id, name) VALUES ('a', 'a')" },
        { query: 'INSERT INTO no_such_table VALUES (1)' },
      ]),
    ).rejects.toMatch(/no_such_table/);
    expect(rows('SELECT * FROM tags')).toEqual([]);
  });

  it('keeps the old chunks of a file when a new chunk cannot be written', async () => {
    await code.replaceCodeChunks('P', 'a.ts', 'h1', [{ idx: 0, startLine: 1, endLine: 2, vector: [0, 0, 0, 0] }]);
    const bad = { idx: 0, startLine: 1, endLine: 2, vector: [1, 1, 1, 1] };
    await expect(code.replaceCodeChunks('P', 'a.ts', 'h2', [bad, bad])).rejects.toBeTruthy();
    const unreadable = { idx: 1, startLine: 3, endLine: 4, vector: [1, 2, 3] };
    await expect(code.replaceCodeChunks('P', 'a.ts', 'h3', [unreadable])).rejects.toBe('Invalid embedding byte buffer');
    expect(rows('SELECT hash FROM code_embeddings')).toEqual([{ hash: 'h1' }]);
  });

  it('prunes checkpoints beyond the newest ones together with their files', async () => {
    for (let i = 0; i < 22; i++) {
      current.t!.db.prepare('INSERT INTO checkpoints VALUES (?, ?, ?, ?)').run(`C${i}`, 'P', 'l', i);
      await code.addCheckpointFile(`C${i}`, 'f', 'x', true);
    }
    await code.pruneCheckpoints('P');
    expect(rows('SELECT id FROM checkpoints ORDER BY created_at LIMIT 1')).toEqual([{ id: 'C2' }]);
    expect(rows('SELECT COUNT(*) AS n FROM checkpoint_files')).toEqual([{ n: 20 }]);
    expect((await code.listCheckpoints('P', 1))[0]).toMatchObject({ id: 'C21', file_count: 1 });
  });
});

describe('command center updates', () => {
  it('refuses a column it does not know and changes nothing', async () => {
    current.t!.db.prepare("INSERT INTO cc_missions (id, title, ts, updated_at) VALUES ('M', 't', 1, 1)").run();
    await expect(cc.updateCCMission('M', { title: 'x', 'id = 1; --': 1 })).rejects.toMatch(/Unknown cc_missions column/);
    await cc.updateCCMission('M', { title: 'y', status: 'active' });
    expect(rows('SELECT title, status FROM cc_missions')).toEqual([{ title: 'y', status: 'active' }]);
  });
});

describe('activity, projects and chats', () => {
  it('merges repeated activity on one item within ten minutes', async () => {
    const { logActivity, recentActivity } = await import('./projects');
    const now = vi.spyOn(Date, 'now').mockReturnValue(1_000_000);
    await logActivity({ source: 'notes', kind: 'edit', title: 'a', summary: ' x \n y ', refId: 'N1' });
    now.mockReturnValue(1_500_000);
    await logActivity({ source: 'notes', kind: 'edit', title: 'b', summary: 's', refId: 'N1' });
    expect(await recentActivity()).toEqual([expect.objectContaining({ title: 'b', ts: 1_500_000 })]);
    now.mockReturnValue(2_200_000);
    await logActivity({ source: 'notes', kind: 'edit', title: 'c', summary: 's', refId: 'N1' });
    expect((await recentActivity({ limit: 500 })).map((r) => r.title)).toEqual(['c', 'b']);
    now.mockRestore();
  });

  it('keeps a project id and chat creation time on upsert', async () => {
    const p = await import('./projects');
    const chats = await import('./chats');
    await p.upsertProject({ id: 'P1', name: 'a', root_path: '/r', last_opened_at: 1 });
    await p.upsertProject({ id: 'P2', name: 'b', root_path: '/r', last_opened_at: 9 });
    expect(await p.listProjects()).toEqual([{ id: 'P1', name: 'a', root_path: '/r', last_opened_at: 9 }]);
    const chat = { id: 'C', title: 't', messages_json: '[]', searchable_text: '', session_id: null, project_id: 'P1', total_cost_usd: 0, origin: null, created_at: 1, updated_at: 1 };
    await chats.upsertChat(chat);
    await chats.upsertChat({ ...chat, title: 'u', created_at: 5, updated_at: 6 });
    expect(await chats.listChatsForProject('P1')).toEqual([expect.objectContaining({ title: 'u', created_at: 1, updated_at: 6 })]);
  });
});
