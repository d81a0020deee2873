import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
const files: Record<string, string> = {};
const dialog: { save: string | null; open: string[] | null } = { save: null, open: null };
const reads: number[] = [];
// Statements of each transaction; `holdBatch` makes that transaction (counted from 1) never answer.
const batches: { query: string; values: unknown[] }[][] = [];
const hold: { batch: number; release?: (e: unknown) => void } = { batch: 0 };
vi.mock('../../../lib/transport', () => ({
  invoke: async (cmd: string, args: Record<string, unknown>) => {
    if (cmd === 'plugin:dialog|save') return dialog.save;
    if (cmd === 'plugin:dialog|open') return dialog.open;
    if (cmd === 'save_file_atomic') return void (files[args.path as string] = args.contents as string);
    if (cmd === 'path_exists') return (args.path as string) in files;
    if (cmd === 'asset_store_file') {
      const name = (args.sourcePath as string).split('/').pop()!;
      return { id: `asset-${name}`, kind: 'image', filePath: `/store/${name}`, mimeType: 'image/png', sizeBytes: 4, originalName: name };
    }
    if (cmd === 'notes_read_files') {
      reads.push((args.paths as string[]).length);
      return (args.paths as string[]).map((p) => (p in files ? { text: files[p] } : { error: 'No such file or directory' }));
    }
    if (cmd === 'plugin:sql|batch') {
      batches.push(args.statements as never);
      if (batches.length === hold.batch) return new Promise((_, reject) => (hold.release = reject));
    }
    if (cmd === 'read_file') {
      if (!(args.path as string in files)) throw 'No such file or directory';
      return files[args.path as string];
    }
    return current.t!.invoke(cmd, args);
  },
  listen: async () => () => {},
  transportKind: () => 'native',
}));
vi.mock('../../../shell/windows', async (orig) => {
  const real = await orig<typeof import('../../../shell/windows')>();
  return { ...real, useWindows: { getState: () => ({ openApp: () => 'w1' }) } };
});

const flows = await import('./flows');
const week = await import('./week');
const { useNotes, resetNotesForTests } = await import('../notes');
const { useCollections } = await import('../database');
const { useArchivesView } = await import('../view');
const { useToasts } = await import('../../../shell/toasts');
const { useDialogs } = await import('../../../shell/dialogs');

const rows = (sql: string) => current.t!.db.prepare(sql).all() as Record<string, unknown>[];
const toasts = () => useToasts.getState().visible.map((t) => `${t.kind}:${t.title}:${t.body ?? ''}`);
const text = (b: { content: { text: string }[] }) => b.content.map((c) => c.text).join('');

beforeEach(async () => {
  current.t = openTestDb();
  resetNotesForTests();
  useCollections.setState({ collections: {}, loaded: false });
  useToasts.setState({ visible: [], queued: [], history: [] });
  for (const k of Object.keys(files)) delete files[k];
  reads.length = 0;
  batches.length = 0;
  hold.batch = 0;
  useDialogs.setState({ hosts: 0, choice: null });
  await useNotes.getState().load();
});

describe('quick capture', () => {
  it('files "Buy milk" with one paragraph into a new green Inbox and says so', async () => {
    const note = await flows.quickCapture('Buy milk\nand eggs', false);
    expect(note).toMatchObject({ title: 'Buy milk', kind: 'note' });
    expect(note!.blocks.map((b) => text(b as never))).toEqual(['and eggs']);
    const inbox = rows('SELECT * FROM collections');
    expect(inbox).toMatchObject([{ name: 'Inbox', color: '#39ff88' }]);
    expect(rows('SELECT collection_id FROM notes')[0].collection_id).toBe(inbox[0].id);
    expect(toasts()).toEqual(['success:Captured to Inbox:Buy milk']);
  });

  it.each([
    ['blank lines only', ' \n \r\n ', null],
    ['a 130-character first line', `${'x'.repeat(130)}\n\n\nrest\n\nmore`, { title: `${'x'.repeat(120)}…`, lines: ['rest', '', 'more'] }],
    ['CRLF line endings', 'Title\r\nline', { title: 'Title', lines: ['line'] }],
  ])('parses %s', (_, raw, parsed) => {
    expect(flows.parseCapture(raw)).toEqual(parsed);
  });

  it('files into an existing "inbox" of any case; two captures at once make one Inbox', async () => {
    await Promise.all([flows.quickCapture('one', false), flows.quickCapture('two', true)]);
    expect(rows('SELECT name FROM collections')).toEqual([{ name: 'Inbox' }]);
    expect(toasts()).toContain('success:Captured — opened:two');
    current.t = openTestDb();
    useCollections.setState({ collections: {}, loaded: false });
    const lower = await useCollections.getState().create('inbox', '#123456');
    await flows.quickCapture('three', false);
    expect(rows('SELECT name, id FROM collections')).toEqual([{ name: 'inbox', id: lower.id }]);
  });
});

describe('templates and today', () => {
  it('fills known placeholders and keeps unknown ones', () => {
    const d = new Date(2026, 2, 4, 9, 5);
    expect(flows.fillPlaceholders('{{ weekday }}, {{date}} {{year}} {{mood}}', d, 'en-US')).toBe('Wednesday, March 4, 2026 2026 {{mood}}');
  });

  it('a template makes a note of its kind with level-2 headings', async () => {
    const made = await flows.createFromTemplate(flows.TEMPLATES.find((t) => t.id === 'project-brief')!);
    expect(made!.kind).toBe('project');
    expect(made!.title.startsWith('New Project — ')).toBe(true);
    const headings = made!.blocks.filter((b) => (b as { type: string }).type === 'heading');
    expect(headings.map((b) => text(b as never))).toEqual(['Goal', 'Scope', 'Milestones', 'Risks']);
    expect(headings.every((b) => (b as { props: { level: number } }).props.level === 2)).toBe(true);
    expect(useArchivesView.getState()).toMatchObject({ view: 'projects', openProjectId: made!.id });
    expect(toasts()).toEqual([`success:New Project Brief:${made!.title}`]);
  });

  it("two quick presses of today's note make one entry", async () => {
    const [a, b] = await Promise.all([flows.openDailyNote(), flows.openDailyNote()]);
    expect(a!.id).toBe(b!.id);
    expect(rows("SELECT id FROM notes WHERE kind = 'journal'")).toHaveLength(1);
    expect(useArchivesView.getState()).toMatchObject({ view: 'journal', selectedNoteId: a!.id });
    expect(toasts()).toEqual(["success:Started today's note:"]);
  });
});

describe('Markdown', () => {
  const para = (t: string, children: unknown[] = []) => ({ type: 'paragraph', props: {}, content: [{ type: 'text', text: t }], children });

  it('exports headings, checked items and nested bullets byte for byte', () => {
    const blocks = [
      { type: 'heading', props: { level: 2 }, content: [{ type: 'text', text: 'Plan' }], children: [] },
      { type: 'checkListItem', props: { checked: true }, content: [{ type: 'text', text: 'Book flights' }], children: [] },
      { type: 'bulletListItem', props: {}, content: [{ type: 'text', text: 'Bags' }], children: [
        { type: 'bulletListItem', props: {}, content: [{ type: 'text', text: 'Passport' }], children: [] },
      ] },
      { type: 'paragraph', props: {}, content: [], children: [] },
      { type: 'paragraph', props: {}, content: [], children: [] },
      { type: 'codeBlock', props: {}, content: [{ type: 'text', text: 'ls' }], children: [] },
      { type: 'heading', props: { level: 9 }, content: [{ type: 'text', text: 'Deep' }], children: [] },
      para('end'),
    ];
    expect(flows.noteMarkdown('Trip', blocks)).toBe('# Trip\n\n## Plan\n\n- [x] Book flights\n- Bags\n  - Passport\n\n```\nls\n```\n\n###### Deep\n\nend\n');
    expect(flows.noteMarkdown('  ', [para('only')])).toBe('only\n');
  });

  // What a round trip must keep of a block: its type, the props that mean something, its text
  // (links with their address), a table's cells and the children.
  type B = { type: string; props?: Record<string, unknown>; content?: unknown; children?: B[] };
  const styled = (i: { text: string; styles?: Record<string, unknown> }) => {
    const on = Object.keys(i.styles ?? {}).filter((k) => i.styles![k]).sort();
    return on.length ? `{${on.join(',')}:${i.text}}` : i.text;
  };
  const inline = (c: unknown): string =>
    Array.isArray(c)
      ? c.map((i) => (i.type === 'link' ? `[${inline(i.content)}](${i.href})` : styled(i))).join('')
      : '';
  const shape = (list: B[]): unknown[] =>
    list.map((b) => {
      const p = b.props ?? {};
      const table = b.content && !Array.isArray(b.content) ? (b.content as { rows: { cells: { content: unknown }[] }[] }) : null;
      return {
        type: b.type,
        ...(b.type === 'heading' ? { level: p.level } : {}),
        ...(b.type === 'checkListItem' ? { checked: p.checked === true } : {}),
        ...(b.type === 'codeBlock' && p.language ? { language: p.language } : {}),
        ...(b.type === 'image' ? { url: p.url, caption: p.caption } : {}),
        text: table ? table.rows.map((r) => r.cells.map((c) => inline(c.content))) : inline(b.content),
        children: shape(b.children ?? []),
      };
    });
  const t = (text: string, styles: Record<string, boolean> = {}) => [{ type: 'text', text, styles }];
  const p = (...content: unknown[]): B => ({ type: 'paragraph', props: {}, children: [], content: content.flat() });
  const b = (type: string, text: string, props: Record<string, unknown> = {}, children: B[] = []): B => ({ type, props, content: t(text), children });
  const table = (rows: string[][]): B => ({
    type: 'table', props: {}, children: [],
    content: { type: 'tableContent', columnWidths: rows[0].map(() => null), rows: rows.map((r) => ({ cells: r.map((c) => ({ type: 'tableCell', props: {}, content: t(c) })) })) },
  });

  it.each<[string, B[]]>([
    ['headings of each level', [b('heading', 'One', { level: 1 }), b('heading', 'Three', { level: 3 }), b('heading', 'Six', { level: 6 })]],
    ['paragraphs apart, one with a line break', [b('paragraph', 'First'), b('paragraph', 'Second\nline two')]],
    ['bullet and numbered lists with nesting', [b('bulletListItem', 'a', {}, [b('bulletListItem', 'a.1'), b('numberedListItem', 'a.2')]), b('bulletListItem', 'b'), b('numberedListItem', 'one'), b('numberedListItem', 'two')]],
    ['to-dos checked and not, a list item over two lines', [b('checkListItem', 'done', { checked: true }), b('checkListItem', 'open', { checked: false }), b('bulletListItem', 'two\nlines')]],
    ['a quote over two lines', [b('quote', 'said\nonce')]],
    ['code fences with a language and blank lines inside', [b('codeBlock', 'const a = 1;\n\n# not a heading', { language: 'ts' }), b('codeBlock', '- not a list')]],
    ['links inside text', [{ type: 'paragraph', props: {}, children: [], content: [...t('see '), { type: 'link', href: 'https://example.org/a_b', content: t('the site') }, ...t(' now')] }]],
    ['a table, a bar in a cell and an empty cell', [table([['City', 'When'], ['Lisbon', 'May | June'], ['Porto', '']]), b('paragraph', 'after')]],
    ['a quote holding a second paragraph and a list', [b('quote', 'said', {}, [b('paragraph', 'then'), b('bulletListItem', 'one'), b('bulletListItem', 'two')])]],
    ['bold, italic, both, struck and code', [p(t('a '), t('bold', { bold: true }), t(', '), t('slant', { italic: true }), t(' '), t('both', { bold: true, italic: true }), t(' '), t('gone', { strike: true }), t(' and '), t('x * y', { code: true }))]],
    ['styles in a heading, a list item and a table cell', [
      { ...b('heading', '', { level: 2 }), content: [...t('Big '), ...t('news', { italic: true })] },
      { ...b('bulletListItem', ''), content: [...t('buy '), ...t('milk', { bold: true })] },
      { ...table([['Name'], ['x']]), content: { type: 'tableContent', columnWidths: [null], rows: [{ cells: [{ type: 'tableCell', props: {}, content: t('Name', { bold: true }) }] }, { cells: [{ type: 'tableCell', props: {}, content: t('x') }] }] } },
    ]],
    ['characters Markdown would read as markers stay as typed', [p(t('2 * 3 = 6, `tick`, ~~no~~, [x], _lead_, snake_case and a \\ slash'))]],
    ['code with a backtick and a code block with stars', [p(t('a`b', { code: true })), b('codeBlock', '**not bold** [x]')]],
    ['a link with styled text and an address with a space', [p(t('see '), { type: 'link', href: 'https://example.org/a b', content: [...t('the ', {}), ...t('site', { bold: true })] })]],
    ['images with a caption, between paragraphs', [b('paragraph', 'before'), { type: 'image', props: { url: 'https://example.org/p.png', caption: 'A *star*' }, children: [] }, { type: 'image', props: { url: '/pics/my photo.png', caption: '' }, children: [] }, b('paragraph', 'after')]],
  ])('an exported note imports as the same blocks: %s', (_, blocks) => {
    const md = flows.noteMarkdown('Round trip', blocks);
    const back = flows.parseMarkdownFile('/x/other.md', md);
    expect(back.title).toBe('Round trip');
    expect(shape(back.blocks as unknown as B[])).toEqual(shape(blocks));
    // And the second round gives the same file.
    expect(flows.noteMarkdown(back.title, back.blocks)).toBe(md);
  });

  it('a table exports as a Markdown table, is plain text and is found by search', async () => {
    const { searchArchive } = await import('../../../lib/db/notes');
    const blocks = [table([['City', 'Ferry'], ['Lisbon', 'Cacilhas']])];
    expect(flows.noteMarkdown('Ports', blocks)).toBe('# Ports\n\n| City | Ferry |\n| --- | --- |\n| Lisbon | Cacilhas |\n');
    const n = await useNotes.getState().create(null, 'note');
    await useNotes.getState().saveBlocks(n.id, blocks);
    expect(useNotes.getState().notes[n.id].plaintext).toBe('City | Ferry\nLisbon | Cacilhas');
    expect((await searchArchive('cacilhas')).map((h) => h.entityId)).toEqual([n.id]);
    expect((await searchArchive('lisbon cacilhas')).map((h) => h.entityId)).toEqual([n.id]);
  });

  it.each([
    ['unsafe characters and spaces', ' a/b\\c:: "d"  e ', 'a-b-c- -d- e.md'],
    ['a blank title', '  ', 'Untitled.md'],
    ['a long title cut at 80 characters, never inside one', `${'a'.repeat(79)}😀tail`, `${'a'.repeat(79)}😀.md`],
  ])('file name: %s', (_, title, name) => {
    expect(flows.markdownFileName(title)).toBe(name);
  });

  it('writes the chosen file; imports titles from a heading or the file name and skips an unreadable file', async () => {
    const n = await useNotes.getState().create(null, 'note');
    await useNotes.getState().saveTitle(n.id, 'Trip');
    dialog.save = '/out/Trip.md';
    await flows.exportNoteMarkdown(useNotes.getState().notes[n.id]);
    expect(files['/out/Trip.md']).toBe('# Trip\n');

    files['/in/list.md'] = '\n## Groceries\n\nMilk\r\n\r\n\r\nEggs\n';
    files['/in/plain.txt'] = 'Just text';
    dialog.open = ['/in/list.md', '/in/missing.md', '/in/plain.txt'];
    const err = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const made = await flows.importMarkdown();
    expect(err).toHaveBeenCalledWith('[vorne] note import failed', '/in/missing.md', 'No such file or directory');
    err.mockRestore();
    const notes = made.map((m) => useNotes.getState().notes[m.id]);
    expect(notes.map((x) => x.title)).toEqual(['Groceries', 'plain']);
    expect(notes[0].blocks.map((b) => text(b as never))).toEqual(['Milk', 'Eggs']);
    expect((notes[0].blocks[0] as { id: string }).id).toMatch(/^imp-[0-9a-z]+-\d+$/);
    expect(useArchivesView.getState()).toMatchObject({ view: 'notes', openNoteId: notes[0].id });
  });

  it('writes an image from the media library as its file and a styled text with its markers', () => {
    const blocks = [
      { type: 'image', props: { url: 'asset://localhost/%2Fdata%2Fassets%2Fsun%20set.png', caption: 'Sunset' }, children: [] },
      p(t('very', { bold: true }), t(' '), t('much', { italic: true })),
    ];
    expect(flows.noteMarkdown('Pics', blocks)).toBe('# Pics\n\n![Sunset](</data/assets/sun set.png>)\n\n**very** *much*\n');
  });

  it.each([
    ['a leading front matter gives title and tags and stays out of the body', '---\ntitle: "Trip plan"\ntags: [travel, "to do"]\n---\n# Trip plan\n\nPack', 'Trip plan', ['travel', 'to do'], ['Pack'], []],
    ['the heading after it is the title when it names none; a tag list and other fields', '---\ntags:\n  - a\n  - b\ndate: 2024-01-02\n---\n\n## Heading\nBody', 'Heading', ['a', 'b'], ['Body'], ['front matter “date”']],
    ['a rule later in the file is a divider, no front matter', 'Text\n\n---\n\nmore', 'note', [], ['Text', '', 'more'], []],
    ['an unclosed front matter is a rule and text', '---\ntitle: x', 'note', [], ['', 'title: x'], []],
  ])('front matter: %s', (_, raw, title, tags, texts, leftOut) => {
    const md = flows.parseMarkdownFile('/in/note.md', raw);
    expect([md.title, md.tags, md.blocks.map((x) => inline((x as B).content)), md.leftOut]).toEqual([title, tags, texts, leftOut]);
  });

  it('an import stores local images, links the notes it brings in and names what it left out', async () => {
    files['/in/pics/img-00.png'] = 'PNG';
    files['/in/a.md'] = [
      '---', 'title: Alpha', 'tags: [trip]', 'author: me', '---',
      'Go to [[Beta]] or [the file](beta.md), not [[Gamma]] nor [there](gamma.md).',
      '', '![picture](pics/img-00.png)', '', '![lost](pics/none.png)', '', '**done**',
    ].join('\n');
    files['/in/beta.md'] = '# Beta\n\nBack to [Alpha](a.md) and [web](https://example.org).';
    dialog.open = ['/in/a.md', '/in/beta.md'];
    useToasts.setState({ visible: [], queued: [] });
    const made = await flows.importMarkdown();
    const [a, beta] = made.map((m) => useNotes.getState().notes[m.id]);
    expect([a.title, a.tags, beta.title]).toEqual(['Alpha', ['trip'], 'Beta']);
    expect(a.blocks.map((x) => inline((x as B).content))).toEqual([
      `Go to [Beta](vorne://note/${beta.id}) or [the file](vorne://note/${beta.id}), not [[Gamma]] nor [there](gamma.md).`,
      '',
      '![lost](pics/none.png)',
      '{bold:done}',
    ]);
    expect((a.blocks[1] as B).props).toMatchObject({ url: expect.stringMatching(/%2Fstore%2Fimg-00\.png$/), caption: 'picture' });
    expect(inline((beta.blocks[0] as B).content)).toBe(`Back to [Alpha](vorne://note/${a.id}) and [web](https://example.org).`);
    const shown = useToasts.getState().visible.at(-1)!;
    expect([shown.kind, shown.title]).toEqual(['warning', 'Imported 2 notes; 4 items were left out']);
    expect(shown.body).toBe('0 code blocks, 3 links to notes\na.md: front matter “author”\na.md: link [[Gamma]]\na.md: link gamma.md\na.md: image pics/none.png');
  });

  it('the progress line moves forward through reading, making and saving the notes, then goes', async () => {
    for (const n of ['a', 'b', 'c']) files[`/in/${n}.md`] = `# ${n}\n\ntext`;
    dialog.open = ['/in/a.md', '/in/b.md', '/in/c.md'];
    const seen: (number | null)[] = [];
    const off = flows.useImportProgress.subscribe((s) => seen.push(s.progress ? s.progress.done / s.progress.total : null));
    await flows.importMarkdown();
    off();
    expect(seen.at(-1)).toBeNull();
    const parts = seen.slice(0, -1) as number[];
    expect(parts).toEqual([...parts].sort((x, y) => x - y));
    // Each third of the work shows on the line while it runs, not only the first and the last.
    expect([0, 1, 2].map((third) => parts.some((d) => d >= third / 3 && d < (third + 1) / 3))).toEqual([true, true, true]);
  });

  it('a large import reads files in batches and writes each batch of notes whole in one transaction', async () => {
    const paths = Array.from({ length: 250 }, (_, i) => `/in/n${i}.md`);
    for (const [i, p] of paths.entries()) files[p] = `---\ntags: [kb, "Topic ${i % 3}"]\n---\n# Note ${i}\n\nBody of ${i}, see [[Note ${(i + 1) % 250}]].`;
    dialog.open = paths;
    const made = await flows.importMarkdown();
    expect(made).toHaveLength(250);
    expect(reads).toEqual([64, 64, 64, 58]);
    // Three transactions, each holding its notes with their bodies; no note is ever written empty.
    expect(batches.map((b) => b.filter((st) => st.query.startsWith('INSERT INTO notes')).length).filter((n) => n > 0)).toEqual([100, 100, 50]);
    const stored = rows('SELECT id, title, blocks_json, plaintext FROM notes ORDER BY title');
    expect(stored).toHaveLength(250);
    expect(stored.filter((r) => r.blocks_json === '[]' || !String(r.plaintext).startsWith('Body of'))).toEqual([]);
    const last = useNotes.getState().notes[made[249].id];
    expect(last).toMatchObject({ title: 'Note 249', tags: ['kb'] });
    expect(inline((last.blocks[0] as B).content)).toBe(`Body of 249, see [Note 0](vorne://note/${made[0].id}).`);
    expect(rows("SELECT COUNT(*) AS n FROM note_tags nt JOIN tags t ON t.id = nt.tag_id WHERE t.name = 'kb'")[0].n).toBe(250);
    // Done: nothing is left to remove at the next start.
    expect(rows("SELECT key FROM app_state WHERE key = 'archives.importRun'")).toEqual([]);
  });

  it('a quit in the middle of an import leaves no empty note; the next start finishes it, its links alive, and says so', async () => {
    const before = await useNotes.getState().create(null, 'note', 'Mine');
    const paths = Array.from({ length: 230 }, (_, i) => `/in/q${i}.md`);
    for (const [i, p] of paths.entries()) files[p] = `# Q${i}\n\ntext, then [the next](q${i + 1}.md)`;
    dialog.open = paths;
    // The second batch of notes never comes back: the page is gone while it waits, as after a quit.
    const notesBatch = () => batches.filter((b) => b.some((st) => st.query.startsWith('INSERT INTO notes'))).length;
    hold.batch = 3;
    const running = flows.importMarkdown();
    await vi.waitFor(() => expect(notesBatch()).toBe(2), { timeout: 10_000 });
    expect(rows("SELECT COUNT(*) AS n FROM notes WHERE title LIKE 'Q%'")[0].n).toBe(100);
    expect(rows("SELECT COUNT(*) AS n FROM notes WHERE title LIKE 'Q%' AND (blocks_json = '[]' OR plaintext = '')")[0].n).toBe(0);
    // One written note is edited before the quit: it stays as edited.
    const edited = rows("SELECT id FROM notes WHERE title = 'Q5'")[0].id;
    current.t!.db.prepare("UPDATE notes SET plaintext = 'edited', updated_at = updated_at + 1000 WHERE id = ?").run(edited);
    // The next start: a new page (fresh modules) on the same database.
    hold.batch = 0;
    vi.resetModules();
    const next = { flows: await import('./flows'), notes: await import('../notes'), toasts: await import('../../../shell/toasts') };
    await next.notes.useNotes.getState().load();
    const finished = await next.flows.finishCutShortImport();
    expect(finished).toHaveLength(130);
    const titles = rows("SELECT title FROM notes WHERE title LIKE 'Q%'").map((r) => r.title);
    expect(new Set(titles).size).toBe(230);
    expect(titles).toHaveLength(230);
    expect(rows("SELECT COUNT(*) AS n FROM notes WHERE title LIKE 'Q%' AND (blocks_json = '[]' OR plaintext = '')")[0].n).toBe(0);
    expect(current.t!.db.prepare('SELECT plaintext FROM notes WHERE id = ?').all(edited)).toEqual([{ plaintext: 'edited' }]);
    // A note written before the quit links to one written after it.
    const q99 = next.notes.useNotes.getState().list().find((n) => n.title === 'Q99')!;
    const q100 = next.notes.useNotes.getState().list().find((n) => n.title === 'Q100')!;
    expect(inline((q99.blocks[0] as B).content)).toBe(`text, then [the next](vorne://note/${q100.id})`);
    expect(rows("SELECT key FROM app_state WHERE key = 'archives.importRun'")).toEqual([]);
    const shown = next.toasts.useToasts.getState().visible.map((t) => [t.kind, t.title, t.body]);
    expect(shown[0]).toEqual([
      'warning',
      'An import was cut short',
      'The app quit while 230 files were being imported; 100 notes were saved whole. The other 130 files are being imported now.',
    ]);
    expect(shown.at(-1)?.[1]).toMatch(/^Imported 130 notes/);
    // A second start finds nothing more to do.
    next.toasts.useToasts.setState({ visible: [], queued: [], history: [] });
    expect(await next.flows.finishCutShortImport()).toEqual([]);
    expect(next.toasts.useToasts.getState().visible).toEqual([]);
    expect(rows('SELECT id FROM notes').map((r) => r.id)).toContain(before.id);
    // The page that quit is gone in the app; here its import is let go.
    hold.release!('quit');
    await running;
  });

  it.each([
    ['Skip those', 'skip', ['a', 'b']],
    ['Import again', 'again', ['a', 'a', 'b']],
    ['a cancel', null, ['a']],
  ] as const)('importing a file again asks first: %s', async (_, answer, titles) => {
    files['/in/a.md'] = '# a\n\ntext';
    files['/in/b.md'] = '# b\n\ntext';
    dialog.open = ['/in/a.md'];
    await flows.importMarkdown();
    useDialogs.setState({ hosts: 1 });
    const off = useDialogs.subscribe((st) => st.choice && setTimeout(() => st.choice!.resolve(answer)));
    dialog.open = ['/in/a.md', '/in/b.md'];
    await flows.importMarkdown();
    off();
    expect(rows('SELECT title FROM notes ORDER BY title').map((r) => r.title)).toEqual(titles);
  });

  it('the backup holds every note without its collection, version 1, two-space indented', () => {
    const note = { id: 'n', title: 't', kind: 'note', blocks: [], plaintext: '', location: '', tags: ['x'], favorite: false, parentId: null, createdAt: 1, updatedAt: 2, collectionId: 'c' };
    const text = flows.backupJson([note as never], new Date(Date.UTC(2026, 0, 2)));
    expect(JSON.parse(text)).toEqual({ exportedAt: '2026-01-02T00:00:00.000Z', version: 1, notes: [{ id: 'n', title: 't', kind: 'note', blocks: [], plaintext: '', location: '', tags: ['x'], favorite: false, parentId: null, createdAt: 1, updatedAt: 2 }] });
    expect(text.split('\n')[1]).toBe('  "exportedAt": "2026-01-02T00:00:00.000Z",');
  });

  it('the print view shows a title as text', () => {
    const doc = flows.printDocument('<b>x</b>', '<p>body</p>');
    expect(doc).toContain('<title>&lt;b&gt;x&lt;/b&gt;</title>');
    expect(doc).toContain('<h1>&lt;b&gt;x&lt;/b&gt;</h1>');
    expect(doc).toContain('@page { margin: 22mm 18mm; }');
  });
});

describe('Today', () => {
  it.each([[4, 'Still up?'], [5, 'Good morning.'], [12, 'Good afternoon.'], [17, 'Good evening.'], [21, 'Late again.']])('at %i: %s', (h, g) => {
    expect(week.greeting(h)).toBe(g);
  });

  it('the week prompt lists notes and threads, or "(none)"', () => {
    const d = new Date(2026, 4, 3).getTime();
    const n = { id: 'a', title: '', plaintext: 'Line one\n\n  two', updatedAt: d } as never;
    const p = week.weekPrompt([n], []);
    const md = new Date(d).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
    expect(p).toContain(`Recent notes / journal:\n- [${md}] Untitled — Line one two\n\nRecent AI conversations:\n(none)\n\nYour read:`);
    expect(p.startsWith("Read this person's recent journal entries, notes, and chat thread titles.\nReply with 2 to 3")).toBe(true);
  });

  it('on this day: the same month and day about a year ago', () => {
    const now = new Date(2026, 5, 10, 12);
    const at = (y: number, m: number, d: number) => ({ id: `${y}-${m}-${d}`, createdAt: new Date(y, m, d, 9).getTime() }) as never;
    expect(week.onThisDay([at(2025, 5, 11), at(2025, 5, 10), at(2024, 5, 10)], now)).toMatchObject({ id: '2025-5-10' });
    expect(week.onThisDay([at(2024, 5, 10)], now)).toBeNull();
  });
});
