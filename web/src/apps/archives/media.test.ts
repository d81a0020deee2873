import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
// The native commands of the asset store, answered by the test.
const native: Record<string, (args: Record<string, unknown>) => unknown> = {};
const gate: { fail: ((cmd: string, args: Record<string, unknown>) => string | null) | null } = { fail: null };
vi.mock('../../lib/transport', () => ({
  invoke: async (cmd: string, args: Record<string, unknown>) => {
    const refused = gate.fail?.(cmd, args);
    if (refused) throw refused;
    if (native[cmd]) return native[cmd](args);
    return current.t!.invoke(cmd, args);
  },
  listen: async () => () => {},
  transportKind: () => 'http',
}));
const analyze = vi.hoisted(() => ({ reply: vi.fn<(prompt: string, image?: string) => Promise<string>>() }));
vi.mock('../../shell/connectorRouter', async (orig) => ({
  ...(await orig<typeof import('../../shell/connectorRouter')>()),
  analyzeText: (prompt: string, _surface: string, _signal?: AbortSignal, image?: string) => analyze.reply(prompt, image),
}));

const m = await import('./media');
const { useBackgroundAi } = await import('../../shell/connectorRouter');
const { useToasts } = await import('../../shell/toasts');
const { upsertTagsByName } = await import('../../lib/db/notes');
const { attachAssetTags } = await import('../../lib/db/assets');

const rows = (sql: string, ...v: unknown[]) => current.t!.db.prepare(sql).all(...v) as Record<string, unknown>[];
let stored = 0;
const storeFile = (args: Record<string, unknown>) => {
  const name = String(args.sourcePath ?? args.suggestedName).split('/').pop()!;
  const id = `01HZ${String(++stored).padStart(22, '0')}`;
  return { id, kind: name.endsWith('.png') ? 'image' : 'doc', mimeType: 'image/png', sizeBytes: 10, originalName: name, filePath: `/data/assets/${id}.png` };
};

beforeEach(() => {
  current.t = openTestDb();
  gate.fail = null;
  for (const k of Object.keys(native)) delete native[k];
  native.asset_store_file = storeFile;
  native.asset_store_bytes = storeFile;
  native.asset_delete_file = () => null;
  m.useAssets.setState({ assets: {}, loaded: false, taggingIds: new Set() });
  m.useMoodBoards.setState({ boards: {}, members: {}, loaded: false });
  useToasts.setState({ visible: [], queued: [], history: [] });
  useBackgroundAi.setState({ loaded: true, permissions: { notes: false, assets: false } as never });
  analyze.reply.mockReset();
});

const toasts = () => useToasts.getState().history.map((t) => [t.title, t.body]);
const settle = async () => {
  for (let i = 0; i < 20 && m.useAssets.getState().taggingIds.size > 0; i++) await new Promise((r) => setTimeout(r, 5));
};

describe('small rules', () => {
  it('reads tags from a model reply', () => {
    const cases: [string, string[]][] = [
      ['Tags: Sunset, #Beach, ocean waves, a', ['sunset', 'beach', 'a']],
      ['\n  tags:   night,city\nignored, lines', ['night', 'city']],
      ['one, two, three, four', ['one', 'two', 'three']],
      ['this-tag-is-far-too-long-to-keep, ok, x_y', ['ok']],
    ];
    for (const [reply, want] of cases) expect(m.parseMediaTags(reply), reply).toEqual(want);
  });

  it('writes sizes in binary units', () => {
    const cases: [number, string][] = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [5 * 1024 ** 2, '5.0 MB'], [5 * 1024 ** 3, '5.00 GB']];
    for (const [n, want] of cases) expect(m.sizeText(n)).toBe(want);
  });

  it('takes a paste into a note up to its limit and offers a larger one as a file', () => {
    expect(m.pasteTooLarge('x'.repeat(m.NOTE_PASTE_LIMIT))).toBeNull();
    expect(m.pasteTooLarge('x'.repeat(5 * 1024 * 1024))).toBe(
      '5.0 MB of text is more than a note takes in one paste (256.0 KB). It can be kept as an attached file instead.');
  });

  it('selects with modified clicks from the anchor in the shown order', () => {
    const shown = ['a', 'b', 'c', 'd', 'e'];
    const none = { ids: new Set<string>(), anchor: null };
    const one = m.selectClick(none, shown, 'b', { toggle: true, range: false });
    const run = m.selectClick(one, shown, 'd', { toggle: false, range: true });
    expect([...run.ids].sort()).toEqual(['b', 'c', 'd']);
    expect(run.anchor).toBe('b');
    const off = m.selectClick(run, shown, 'c', { toggle: true, range: false });
    expect([...off.ids].sort()).toEqual(['b', 'd']);
    // The anchor hidden by a filter: only the clicked item.
    const hidden = m.selectClick({ ids: new Set(['z']), anchor: 'z' }, shown, 'c', { toggle: false, range: true });
    expect([[...hidden.ids], hidden.anchor]).toEqual([['c'], 'c']);
  });

  it('turns dropped assets into note blocks: images with their caption, other files as a link', () => {
    const base = { id: 'A', mimeType: '', sizeBytes: 1, originalName: '', createdAt: 0, tags: [], favorite: false };
    const blocks = m.assetBlocks([
      { ...base, kind: 'image', title: 'Sunset', filePath: '/d/assets/A B.png' },
      { ...base, kind: 'doc', title: '', filePath: '/d/assets/X.pdf' },
      { ...base, kind: 'other', title: 'no file', filePath: '' },
    ]);
    expect(blocks).toEqual([
      { type: 'image', props: { url: '/asset/%2Fd%2Fassets%2FA%20B.png', caption: 'Sunset' } },
      { type: 'paragraph', content: [{ type: 'link', href: '/asset/%2Fd%2Fassets%2FX.pdf', content: 'X.pdf' }] },
    ]);
  });

  it('reorders by putting the dragged tile at the target index', () => {
    expect(m.reorder(['a', 'b', 'c', 'd'], 'a', 'c')).toEqual(['b', 'c', 'a', 'd']);
    expect(m.reorder(['a', 'b', 'c', 'd'], 'd', 'b')).toEqual(['a', 'd', 'b', 'c']);
    const same = ['a', 'b'];
    expect(m.reorder(same, 'a', 'a')).toBe(same);
  });
});

describe('assets store', () => {
  it('records stored files, skips refused ones with their text, and keeps going', async () => {
    native.asset_store_bytes = (args) => {
      if ((args.bytes as number[]).length > 3) throw 'Pasted assets must be smaller than 64 MB';
      return storeFile(args);
    };
    const added = await m.useAssets.getState().ingestBlobs([
      { blob: new Blob([new Uint8Array([1, 2, 3, 4])], { type: 'image/png' }), suggestedName: 'big.png' },
      { blob: new Blob([new Uint8Array([1, 2])], { type: 'image/png' }), suggestedName: 'small.png' },
    ]);
    expect(added.map((a) => a.title)).toEqual(['small.png']);
    expect(rows('SELECT title, kind, file_path, original_name FROM assets')).toEqual([
      { title: 'small.png', kind: 'image', file_path: added[0].filePath, original_name: 'small.png' },
    ]);
    expect(toasts()).toContainEqual(['big.png was not captured', 'Pasted assets must be smaller than 64 MB']);
    // Without consent nothing is asked and the tagging mark goes away.
    await settle();
    expect(analyze.reply).not.toHaveBeenCalled();
    expect(m.useAssets.getState().taggingIds.size).toBe(0);
  });

  it('keeps a paste too large for a note on offer until it is chosen, then stores all of it as a file', async () => {
    const text = 'é line\n'.repeat(400_000);
    let sent = '';
    native.asset_store_text = (args) => ((sent = args.text as string), storeFile(args));
    const attached: string[][] = [];
    m.offerPasteAsFile(text, m.pasteTooLarge(text)!, (assets) => attached.push(assets.map((a) => a.title)));
    const [offer] = useToasts.getState().visible;
    // It holds the pasted text, so it does not go away by itself.
    expect([offer.title, offer.durationMs, offer.action?.label]).toEqual(['Paste too large for a note', 0, 'Keep as attached file']);
    offer.action!.run();
    await vi.waitFor(() => expect(attached).toEqual([['pasted.txt']]));
    expect(sent === text).toBe(true);
    expect(rows('SELECT original_name FROM assets')).toEqual([{ original_name: 'pasted.txt' }]);
    // A refusal is shown with its reason and attaches nothing.
    gate.fail = (cmd) => (cmd === 'asset_store_text' ? 'No space left on device' : null);
    m.offerPasteAsFile(text, m.pasteTooLarge(text)!, (assets) => attached.push(assets.map((a) => a.title)));
    useToasts.getState().visible.find((t) => t.title === 'Paste too large for a note')!.action!.run();
    await vi.waitFor(() => expect(toasts()).toContainEqual(['pasted.txt was not captured', 'No space left on device']));
    expect(attached).toHaveLength(1);
  });

  it('removes the row even when the file is already gone', async () => {
    const [a] = await m.useAssets.getState().ingestPaths(['/home/u/photo.png']);
    native.asset_delete_file = () => {
      throw 'remove_file: No such file or directory';
    };
    await m.useAssets.getState().remove(a.id);
    expect(rows('SELECT id FROM assets')).toEqual([]);
    expect(m.useAssets.getState().assets[a.id]).toBeUndefined();
  });

  it('tags new assets with consent, keeps tags that arrived meanwhile, and reports failures', async () => {
    useBackgroundAi.setState({ permissions: { notes: false, assets: true } as never });
    analyze.reply.mockResolvedValue('Tags: Sunset, #Beach');
    const [img] = await m.useAssets.getState().ingestPaths(['/x/sea.png']);
    await settle();
    expect(analyze.reply.mock.calls[0][1]).toBe(img.filePath);
    expect(m.useAssets.getState().assets[img.id].tags).toEqual(['sunset', 'beach']);

    // A tag attached by an agent while the request ran wins.
    analyze.reply.mockImplementation(async () => {
      const id = Object.keys(m.useAssets.getState().assets).find((k) => k !== img.id)!;
      const [t] = await upsertTagsByName(['agent']);
      await attachAssetTags(id, [t.id]);
      m.useAssets.getState().setTags(id, ['agent']);
      return 'auto';
    });
    const [doc] = await m.useAssets.getState().ingestPaths(['/x/notes.pdf']);
    await settle();
    expect(analyze.reply.mock.calls[1][1]).toBeUndefined();
    expect(rows('SELECT t.name AS name FROM asset_tags a JOIN tags t ON t.id = a.tag_id WHERE a.asset_id = ?', doc.id)).toEqual([{ name: 'agent' }]);

    analyze.reply.mockRejectedValue('HTTP 500 Internal Server Error');
    await m.useAssets.getState().ingestPaths(['/x/third.png']);
    await settle();
    expect(toasts()).toContainEqual(['Automatic media tagging failed', 'HTTP 500 Internal Server Error']);
  });
});

describe('mood boards', () => {
  it('passes the cover on, adds each asset once, and restores the order when a reorder fails', async () => {
    const [a, b, c] = await m.useAssets.getState().ingestPaths(['/a.png', '/b.png', '/c.png']);
    const boards = () => m.useMoodBoards.getState();
    const board = await boards().create('  ');
    expect(board.title).toBe('Untitled board');
    for (const x of [a, b, c]) await boards().addAsset(board.id, x.id);
    const touched = boards().boards[board.id].updatedAt;
    await boards().addAsset(board.id, a.id);
    expect(boards().boards[board.id].updatedAt).toBe(touched);
    expect(rows('SELECT cover_asset_id FROM mood_boards')).toEqual([{ cover_asset_id: a.id }]);
    expect(rows('SELECT asset_id, position FROM mood_board_assets ORDER BY position').map((r) => r.asset_id)).toEqual([a.id, b.id, c.id]);

    await boards().removeAsset(board.id, a.id);
    expect(boards().boards[board.id].coverAssetId).toBe(b.id);
    expect(rows('SELECT cover_asset_id FROM mood_boards')).toEqual([{ cover_asset_id: b.id }]);

    await boards().reorderAssets(board.id, [c.id, b.id]);
    expect(rows('SELECT asset_id FROM mood_board_assets ORDER BY position').map((r) => r.asset_id)).toEqual([c.id, b.id]);
    gate.fail = (cmd) => (cmd === 'plugin:sql|batch' ? 'database is locked' : null);
    await boards().reorderAssets(board.id, [b.id, c.id]);
    expect(boards().members[board.id]).toEqual([c.id, b.id]);
    expect(rows('SELECT asset_id FROM mood_board_assets ORDER BY position').map((r) => r.asset_id)).toEqual([c.id, b.id]);

    // Deleting the cover asset from the library passes the cover on too, and the last one leaves none.
    gate.fail = null;
    await m.useAssets.getState().remove(b.id);
    expect(boards().members[board.id]).toEqual([c.id]);
    expect(boards().boards[board.id].coverAssetId).toBe(c.id);
    await vi.waitFor(() => expect(rows('SELECT cover_asset_id FROM mood_boards')).toEqual([{ cover_asset_id: c.id }]));
    await m.useAssets.getState().remove(c.id);
    expect(boards().boards[board.id].coverAssetId).toBeNull();
    expect(rows('SELECT cover_asset_id FROM mood_boards')).toEqual([{ cover_asset_id: null }]);
  });
});
