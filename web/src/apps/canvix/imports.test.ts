import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { nativeTransport, setTransport } from '../../lib/transport';
import { useToasts } from '../../shell/toasts';
import { IMPORT_BATCH, importDroppedImages, useImportProgress, type StoredFileResult } from './imports';
import { docOps, HISTORY_LIMIT, useCanvixDoc } from './store';

const doc = () => useCanvixDoc.getState();

// The native side as the drop meets it: each batch of paths stored, a sprite refused; every SQL
// batch recorded, so the rows can be counted.
function fakeNative() {
  const calls = { store: [] as string[][], rows: 0, progress: [] as number[] };
  const off = useImportProgress.subscribe((s) => s.progress && calls.progress.push(s.progress.done));
  setTransport(
    nativeTransport({
      on: () => () => {},
      async invoke(cmd, args) {
        const a = args as { sourcePaths?: string[]; statements?: unknown[] };
        if (cmd === 'plugin:sql|load') return null;
        if (cmd === 'plugin:sql|batch') {
          calls.rows += a.statements!.length;
          return a.statements!.map(() => ({ rowsAffected: 1, lastInsertId: 0 }));
        }
        if (cmd === 'asset_store_files') {
          calls.store.push(a.sourcePaths!);
          return a.sourcePaths!.map((p, i): StoredFileResult => {
            const name = p.split('/').pop()!;
            if (name.startsWith('sprite')) return { sourcePath: p, ok: false, error: 'the file draws nothing' };
            const asset = { id: `A${name}`, kind: 'image', filePath: `/data/assets/${name}`, mimeType: 'image/svg+xml', sizeBytes: 10, originalName: name };
            return i % 2 ? { sourcePath: p, ok: true, asset, width: 24, height: 24 } : { sourcePath: p, ok: true, asset };
          });
        }
        throw `unexpected ${cmd}`;
      },
    }),
  );
  return { calls, off };
}

describe('dropping many image files', () => {
  let native: ReturnType<typeof fakeNative>;
  beforeEach(() => {
    docOps.reset();
    useToasts.setState({ visible: [], queued: [], history: [] });
    native = fakeNative();
  });
  afterEach(() => {
    native.off();
    setTransport(null);
  });

  it('stores in batches off the page, places every image in one undo step and keeps the earlier history', async () => {
    docOps.addShape({ kind: 'rect', x: 0, y: 0, w: 10, h: 10 });
    docOps.addShape({ kind: 'ellipse', x: 20, y: 0, w: 10, h: 10 });
    const before = doc().shapes;
    const pastBefore = doc().past.length;
    const paths = [...Array.from({ length: 318 }, (_, i) => `/icons/icon-${i}.svg`), '/icons/sprite.svg', '/icons/readme.txt'];

    await importDroppedImages(paths);

    expect(native.calls.store.every((b) => b.length <= IMPORT_BATCH)).toBe(true);
    expect(native.calls.store.flat()).toHaveLength(319);
    expect(native.calls.rows).toBe(318);
    expect(doc().shapes).toHaveLength(320);
    expect(doc().selection.size).toBe(318);
    expect(doc().past).toHaveLength(Math.min(HISTORY_LIMIT, pastBefore + 1));
    // Natural sizes where the file gave one, the fallback box where not, in a cascade.
    const placed = doc().shapes.slice(2);
    expect(placed[1]).toMatchObject({ kind: 'image', name: 'icon-1.svg', x: 518, y: 368, w: 24, h: 24, filePath: '/data/assets/icon-1.svg' });
    expect(placed[0]).toMatchObject({ x: 260, y: 170, w: 480, h: 360 });
    // Progress went up to every file and was cleared at the end.
    expect(native.calls.progress.at(-1)).toBe(320);
    expect(useImportProgress.getState().progress).toBeNull();
    const failed = useToasts.getState().visible.find((t) => t.title === 'Image import failed');
    expect(failed?.body).toContain('sprite.svg: the file draws nothing');
    expect(failed?.body).toContain('readme.txt: not an image file');

    docOps.undo();
    expect(doc().shapes).toBe(before);
    docOps.undo();
    expect(doc().shapes).toHaveLength(1);
    docOps.redo();
    docOps.redo();
    expect(doc().shapes).toHaveLength(320);
  });

  it('a drop placed over frames stays one step; a change made meanwhile starts a step of its own', () => {
    const img = (id: string) => ({ id, name: id, kind: 'image' as const, x: 0, y: 0, w: 1, h: 1, parentId: null });
    let after = docOps.continueBatch([img('a'), img('b')], null);
    after = docOps.continueBatch([img('c')], after);
    expect(doc().past).toHaveLength(1);
    docOps.addShape({ kind: 'rect' });
    docOps.continueBatch([img('d')], after);
    expect(doc().past).toHaveLength(3);
    docOps.undo();
    docOps.undo();
    expect(doc().shapes.map((s) => s.id)).toEqual(['a', 'b', 'c']);
    docOps.undo();
    expect(doc().shapes).toEqual([]);
  });

  it('a batch the native side refuses fails its files only; nothing stored places nothing', async () => {
    await importDroppedImages(['/a/sprite-1.svg', '/a/sprite-2.svg']);
    expect(doc().shapes).toHaveLength(0);
    expect(doc().past).toHaveLength(0);
    expect(useToasts.getState().visible.map((t) => t.title)).toEqual(['Images could not be imported']);
  });
});
