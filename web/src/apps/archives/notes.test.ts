import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
// Each SQL call can be held back by the test to model a write that is still in flight.
const gate: { hold: ((cmd: string, args: Record<string, unknown>) => Promise<void> | null) | null } = { hold: null };
vi.mock('../../lib/transport', () => ({
  invoke: async (cmd: string, args: Record<string, unknown>) => {
    const wait = gate.hold?.(cmd, args);
    if (wait) await wait;
    return current.t!.invoke(cmd, args);
  },
  listen: async () => () => {},
}));

const { BodyForms, useNotes, plainTextOf, parseTags, normaliseTag, tagFieldText, resetNotesForTests, READ_ERROR } = await import('./notes');
const { NOTE_GONE } = await import('../../lib/db/notes');
const { useToasts } = await import('../../shell/toasts');
const { useDialogs } = await import('../../shell/dialogs');
const autoTag = await import('./autoTag');
const { useBackgroundAi } = await import('../../shell/connectorRouter');

const para = (text: string) => ({ id: text, type: 'paragraph', props: {}, content: [{ type: 'text', text, styles: {} }], children: [] });
const rows = (sql: string, ...v: unknown[]) => current.t!.db.prepare(sql).all(...v) as Record<string, unknown>[];
const store = () => useNotes.getState();

beforeEach(() => {
  current.t = openTestDb();
  gate.hold = null;
  resetNotesForTests();
  autoTag.resetAutoTagForTests();
  useToasts.setState({ visible: [], queued: [], history: [] });
});

describe('plain text', () => {
  it('walks blocks depth first and flattens their inline content', () => {
    const blocks = [
      { type: 'heading', content: [{ type: 'text', text: '  Plan  ' }], children: [para('child')] },
      { type: 'paragraph', content: [], children: [] },
      { type: 'paragraph', content: [{ type: 'text', text: 'a' }, { type: 'hardBreak' }, { type: 'text', text: 'b' }, { type: 'lineBreak' }, 'c'] },
      { type: 'paragraph', content: [{ type: 'link', href: 'vorne://note/X', content: [{ type: 'text', text: 'linked' }] }, { type: 'mention', content: [{ type: 'text', text: '!' }] }] },
      { type: 'callout', content: [{ type: 'custom', text: 'own text' }] },
      { type: 'image', props: { url: 'x' } },
    ];
    expect(plainTextOf(blocks)).toBe('Plan\nchild\na\nb\nc\nlinked!\nown text');
  });
});

describe('staging a long body from the editor', () => {
  it('serialises again only the blocks an edit touched, and stores what a whole serialisation gives', async () => {
    const { BlockNoteEditor } = await import('@blocknote/core');
    const { schema } = await import('./noteSchema');
    const kinds = [
      (i: number) => ({ type: 'heading', props: { level: 2 }, content: `Section ${i}` }),
      (i: number) => ({ type: 'paragraph', content: [{ type: 'text', text: `Line ${i} `, styles: {} }, { type: 'text', text: 'bold', styles: { bold: true } }] }),
      (i: number) => ({ type: 'codeBlock', props: { language: 'rust' }, content: `fn f${i}() {}` }),
      (i: number) => ({ type: 'bulletListItem', content: `Item ${i}`, children: [{ id: `c-${i}`, type: 'paragraph', content: `under ${i}` }] }),
    ];
    const initial = Array.from({ length: 4000 }, (_, i) => ({ id: `b-${i}`, ...kinds[i % kinds.length](i) }));
    const editor = BlockNoteEditor.create({ schema, initialContent: initial as never });
    const whole = () => ({ json: JSON.stringify(editor.document), plaintext: plainTextOf(editor.document) });
    const forms = new BodyForms();
    const first = forms.of(editor.document);
    expect({ json: first.json, plaintext: first.plaintext }).toEqual(whole());
    expect(forms.serialised).toBe(4000);
    // Read back from storage, the same body is the same; nothing is staged for it.
    expect(forms.same(first, JSON.parse(first.json))).toBe(true);

    const edits: [string, () => void, number][] = [
      ['text typed into a block', () => editor.updateBlock('b-2001', { content: 'Line 2001 changed' }), 1],
      ['a child of a list item', () => editor.updateBlock('c-3', { content: 'under 3, changed' }), 1],
      ['a new block', () => void editor.insertBlocks([{ type: 'paragraph', content: 'new' }], 'b-10', 'after'), 1],
      ['a removed block', () => void editor.removeBlocks(['b-3999']), 0],
    ];
    let last = first;
    for (const [what, edit, touched] of edits) {
      const before = forms.serialised;
      edit();
      const body = forms.of(editor.document);
      expect(forms.serialised - before, what).toBe(touched);
      expect({ json: body.json, plaintext: body.plaintext }, what).toEqual(whole());
      expect(forms.same(body, last.blocks), what).toBe(false);
      expect(forms.same(body, JSON.parse(body.json)), what).toBe(true);
      last = body;
    }
    // Untouched blocks keep one copy from stage to stage.
    expect(last.blocks[0]).toBe(first.blocks[0]);
    expect(last.blocks[3000]).toBe(first.blocks[2999]);
  });
});

describe('tags', () => {
  it.each([
    ['tags: Travel, #food., maps;', ['travel', 'food', 'maps']],
    ['** TAGS travel\nfood', ['travel', 'food']],
    ['a, b, c, d, e, f, g', ['a', 'b', 'c', 'd', 'e']],
    ['ok, two  spaces, ' + 'x'.repeat(31), ['ok']],
  ])('%j gives %j', (reply, want) => {
    expect(parseTags(reply)).toEqual(want);
  });

  it('normalises typed tags and drops what is not a-z, 0-9 or "-"', () => {
    expect(normaliseTag('#Road-Trip ')).toBe('road-trip');
    expect(normaliseTag('c++')).toBeNull();
    expect(tagFieldText('#Road Trip')).toBe('road-trip');
  });

  it('stores a tag once and drops "c++" without a word', async () => {
    const n = await store().create();
    await store().addTag(n.id, '#Maps');
    await store().addTag(n.id, 'maps');
    await store().addTag(n.id, 'c++');
    expect(store().notes[n.id].tags).toEqual(['maps']);
    expect(rows('SELECT t.name FROM note_tags nt JOIN tags t ON t.id = nt.tag_id')).toEqual([{ name: 'maps' }]);
    expect(useToasts.getState().history).toEqual([]);
    await store().removeTag(n.id, 'MAPS');
    expect(store().notes[n.id].tags).toEqual([]);
  });
});

describe('save pipeline', () => {
  it('two edits during an in-flight write give two UPDATEs ending with the later text', async () => {
    const n = await store().create();
    const updates: string[] = [];
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    gate.hold = (cmd, args) => {
      if (cmd !== 'plugin:sql|execute' || !String(args.query).startsWith('UPDATE notes')) return null;
      updates.push(String((args.values as unknown[])[1]));
      return updates.length === 1 ? held : null;
    };
    store().stageBlocks(n.id, [para('one')]);
    const first = store().flushNote(n.id);
    await vi.waitFor(() => expect(updates.length).toBe(1));
    store().stageBlocks(n.id, [para('two')]);
    store().stageTitle(n.id, 'Later');
    const second = store().flushNote(n.id);
    release();
    await first;
    expect(store().pendingWrites.has(n.id)).toBe(true);
    await second;
    expect(updates.length).toBe(2);
    expect(rows('SELECT title, plaintext FROM notes')).toEqual([{ title: 'Later', plaintext: 'two' }]);
    expect(store().drafts[n.id]).toBeUndefined();
    await vi.waitFor(() => expect(store().pendingWrites.size).toBe(0));
    expect(store().saving.size).toBe(0);
  });

  it("a body saved from its source is not marked for recovery; a user's edit in the same draft is", async () => {
    const [a, b] = [await store().create(), await store().create()];
    gate.hold = (cmd, args) => (cmd === 'plugin:sql|execute' && String(args.query).startsWith('UPDATE notes') ? new Promise(() => {}) : null);
    void store().saveBlocks(a.id, [para('imported')], { fromSource: true });
    expect(store().drafts[a.id].fromSource).toBe(true);
    // The user types while the import's write waits: the draft holds an edit of the user's now.
    store().stageBlocks(a.id, [para('imported and typed')]);
    expect(store().drafts[a.id].fromSource).toBeUndefined();
    // A user's draft waiting first stays marked when an import writes over it.
    store().stageTitle(b.id, 'typed');
    store().stageBlocks(b.id, [para('imported')], { fromSource: true });
    expect(store().drafts[b.id].fromSource).toBeUndefined();
    expect(store().drafts[b.id].patch).toMatchObject({ title: 'typed', plaintext: 'imported' });
  });

  it('a row deleted behind the store fails the save, keeps the text and shows one full stop', async () => {
    const n = await store().create();
    current.t!.db.prepare('DELETE FROM notes').run();
    store().stageBlocks(n.id, [para('keep me')]);
    await expect(store().flushNote(n.id)).rejects.toThrow(NOTE_GONE);
    expect(store().saveErrors[n.id]).toBe(NOTE_GONE);
    expect(store().notes[n.id].plaintext).toBe('keep me');
    expect(store().drafts[n.id]).toBeDefined();
    await vi.waitFor(() => expect(store().saving.size).toBe(0));
    expect(store().pendingWrites.has(n.id)).toBe(true);
    const [t] = useToasts.getState().visible;
    expect([t.title, t.body, t.dedupeKey, t.action?.label]).toEqual([
      'Note was not saved',
      'The note no longer exists in storage. Your unsaved draft has not been saved. Your changes remain in memory; retry before quitting.',
      `note-save-${n.id}`,
      'Retry save',
    ]);
  });

  it('refuses to stage a missing note, a read error and a second delete', async () => {
    current.t!.db.prepare("INSERT INTO notes (id, title, blocks_json, created_at, updated_at) VALUES ('BAD', 't', '{\"x\":1}', 1, 1)").run();
    await store().load();
    expect(store().notes.BAD.readError).toBe(READ_ERROR);
    expect(() => store().stageTitle('BAD', 'x')).toThrow(READ_ERROR);
    expect(() => store().stageTitle('nope', 'x')).toThrow('This note no longer exists.');
    expect(() => store().stageBlocks('BAD', 'not a list')).toThrow('Invalid note body');
    expect(rows("SELECT blocks_json FROM notes WHERE id = 'BAD'")).toEqual([{ blocks_json: '{"x":1}' }]);

    const n = await store().create();
    const first = store().remove(n.id);
    await expect(store().remove(n.id)).rejects.toThrow('This note is already being deleted.');
    await first;
    expect(store().notes[n.id]).toBeUndefined();
  });

  it('a reload keeps a note with a pending draft and drops rows that went away', async () => {
    const a = await store().create();
    const b = await store().create();
    current.t!.db.prepare("UPDATE notes SET title = 'stored'").run();
    store().stageTitle(a.id, 'typed');
    current.t!.db.prepare('DELETE FROM notes WHERE id = ?').run(b.id);
    await store().load();
    expect(store().notes[a.id].title).toBe('typed');
    expect(store().notes[b.id]).toBeUndefined();
  });

  it('deleting a page removes its stored subtree in one go, or nothing', async () => {
    const root = await store().create(null, 'project');
    const child = await store().create(root.id, 'project');
    const grandchild = await store().create(child.id, 'project');
    const other = await store().create(null, 'project');
    // A child the store does not know yet still goes with its parent.
    current.t!.db.prepare("INSERT INTO notes (id, title, blocks_json, parent_id, kind, created_at, updated_at) VALUES ('AGENT', '', '[]', ?, 'project', 1, 1)").run(grandchild.id);
    gate.hold = (cmd) => (cmd === 'plugin:sql|batch' ? Promise.reject('disk full') : null);
    await expect(store().removeTree(root.id)).rejects.toThrow('disk full');
    expect(rows('SELECT COUNT(*) AS n FROM notes')).toEqual([{ n: 5 }]);
    expect(useToasts.getState().visible.map((t) => t.title)).toEqual(['Note was not deleted']);
    gate.hold = null;
    const gone = await store().removeTree(root.id);
    expect(new Set(gone)).toEqual(new Set([root.id, child.id, grandchild.id, 'AGENT']));
    expect(rows('SELECT id FROM notes')).toEqual([{ id: other.id }]);
    expect(Object.keys(store().notes)).toEqual([other.id]);
  });
});

describe('two windows on one profile', () => {
  // The other window saves the note after this one read it: a full row update, as its store does.
  const savedElsewhere = (id: string) =>
    current.t!.db.prepare("UPDATE notes SET title = 'theirs', plaintext = 'their text', updated_at = updated_at + 5000 WHERE id = ?").run(id);

  it.each([
    ['cancel', null, { title: 'theirs', plaintext: 'their text' }, 'mine', true],
    ['overwrite', 'overwrite', { title: 'mine', plaintext: 'my text' }, 'mine', false],
    ['reload', 'reload', { title: 'theirs', plaintext: 'their text' }, 'theirs', false],
  ])('the second save asks instead of overwriting: %s', async (_, answer, stored, shown, draftKept) => {
    useDialogs.setState({ hosts: 1, choice: null });
    try {
      const n = await store().create();
      savedElsewhere(n.id);
      store().stageTitle(n.id, 'mine');
      store().stageBlocks(n.id, [para('my text')]);
      const saving = store().flushNote(n.id);
      await vi.waitFor(() => expect(useDialogs.getState().choice).not.toBeNull());
      const asked = useDialogs.getState().choice!;
      expect(asked.title).toBe('“mine” was saved in another window');
      expect(asked.choices.map((c) => c.label)).toEqual(['Reload Theirs', 'Overwrite']);
      // Nothing was written while the question is open.
      expect(rows('SELECT title, plaintext FROM notes')).toEqual([{ title: 'theirs', plaintext: 'their text' }]);
      asked.resolve(answer);
      if (draftKept) await expect(saving).rejects.toThrow('saved in another window');
      else await saving;
      expect(rows('SELECT title, plaintext FROM notes')).toEqual([stored]);
      expect(store().notes[n.id].title).toBe(shown);
      expect(store().drafts[n.id] !== undefined).toBe(draftKept);

      // Once settled, this window's next save goes through without asking again.
      if (!draftKept) {
        await store().saveTitle(n.id, 'next');
        expect(useDialogs.getState().choice).toBeNull();
        expect(rows('SELECT title FROM notes')).toEqual([{ title: 'next' }]);
      }
    } finally {
      useDialogs.setState({ hosts: 0, choice: null });
    }
  });
});

describe('automatic tagging', () => {
  const long = 'word '.repeat(56).trim() + '!'; // 280 characters
  beforeEach(() => useBackgroundAi.setState({ loaded: true, permissions: { notes: true, assets: false, companion: false } }));

  it('never sends a note of 279 characters, nor a tagged one; reports the router text otherwise', async () => {
    autoTag.setNoteAutoTagEnabled(true);
    const short = await store().create();
    await store().saveBlocks(short.id, [para(long.slice(0, 279))]);
    await autoTag.tagNow(short.id);
    const tagged = await store().create();
    await store().saveBlocks(tagged.id, [para(long)]);
    await store().addTag(tagged.id, 'mine');
    await autoTag.tagNow(tagged.id);
    expect(useToasts.getState().history).toEqual([]);

    const ready = await store().create();
    await store().saveBlocks(ready.id, [para(long)]);
    await autoTag.tagNow(ready.id);
    const [t] = useToasts.getState().visible;
    expect([t.kind, t.title, t.body, t.dedupeKey]).toEqual(['warning', 'Automatic note tagging failed',
      'Model “claude-opus-4-8” is unavailable. Enable its provider or choose another model in Control Panel → Providers.', 'note-auto-tag']);
  });

  it('sends nothing without consent', async () => {
    useBackgroundAi.setState({ permissions: { notes: false, assets: false, companion: false } });
    autoTag.setNoteAutoTagEnabled(true);
    const n = await store().create();
    await store().saveBlocks(n.id, [para(long)]);
    await autoTag.tagNow(n.id);
    expect(useToasts.getState().history).toEqual([]);
  });
});
