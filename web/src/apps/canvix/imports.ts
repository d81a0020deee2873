// Image files dropped on the canvas: each is stored in the media library and placed at its natural
// size (within 600 × 600), the first centred on (500, 350) and each further one 30 units on.
// Files are read, checked and copied by native code in batches, their asset rows written one
// transaction a batch, and the whole drop placed at once: one undo step, however many files.
import { create } from 'zustand';
import { canvixBusy } from '../../lib/busy';
import { batch, type Statement } from '../../lib/db';
import { invoke } from '../../lib/transport';
import { ulid } from '../../lib/ulid';
import { errorText } from '../../shell/errors';
import { toast } from '../../shell/toasts';
import { bringBoxIntoView } from './editing';
import { selectionBox } from './geometry';
import { docOps, useCanvixDoc } from './store';
import type { Box, Shape } from './types';

export const IMPORT_REASON = 'Wait for image import to finish before changing projects.';
const IMAGE_FILE = /\.(png|jpe?g|gif|webp|svg|bmp|avif)$/i;
/** Files per native call: large enough to cost little per file, small enough to show progress. */
export const IMPORT_BATCH = 32;

export interface StoredAsset {
  id: string;
  kind: string;
  filePath: string;
  mimeType: string;
  sizeBytes: number;
  originalName: string;
}

/** One file's answer from `asset_store_files`. */
export interface StoredFileResult {
  sourcePath: string;
  ok: boolean;
  asset?: StoredAsset;
  width?: number;
  height?: number;
  error?: string;
}

/** How far the running import is, for the canvas's progress bar. */
export const useImportProgress = create<{ progress: { done: number; total: number } | null }>(() => ({ progress: null }));

/** Where the index-th dropped image goes, given its natural size (null when it cannot be read). */
export function dropPlacement(size: { w: number; h: number } | null, index: number): Box {
  let w = 480;
  let h = 360;
  if (size && size.w > 0 && size.h > 0) {
    const k = Math.min(1, 600 / size.w, 600 / size.h);
    w = size.w * k;
    h = size.h * k;
  }
  const cx = 500 + 30 * index;
  const cy = 350 + 30 * index;
  return { x: cx - w / 2, y: cy - h / 2, w, h };
}

const baseName = (p: string) => p.split('/').filter(Boolean).pop() ?? p;

const assetRow = (a: StoredAsset, at: number): Statement => ({
  query:
    'INSERT INTO assets (id, kind, title, file_path, url, metadata_json, mime_type, size_bytes, original_name, created_at) ' +
    'VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)',
  values: [a.id, a.kind, a.originalName, a.filePath, null, null, a.mimeType, a.sizeBytes, a.originalName, at],
});

/** The image layers of a drop's stored files, in drop order, cascading from the first. */
export function dropShapes(stored: StoredFileResult[]): Shape[] {
  return stored.map((r, i) => {
    const a = r.asset!;
    const size = r.width && r.height ? { w: r.width, h: r.height } : null;
    return { id: ulid(), kind: 'image', ...dropPlacement(size, i), name: a.originalName || 'Image', filePath: a.filePath, assetId: a.id, fill: 'transparent', parentId: null };
  });
}

/** A drop's failures as one toast body: the first lines in full, then how many more. */
export function failureSummary(failures: string[], shown = 12): string {
  const head = failures.slice(0, shown);
  return failures.length > shown ? [...head, `…and ${failures.length - shown} more`].join('\n') : head.join('\n');
}

/** Layers placed in the first frame: the page draws each new picture once, so a drop comes in over frames. */
export const PLACE_BATCH = 12;

const nextFrame = () => new Promise<void>((r) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => r()) : setTimeout(r, 0)));

/**
 * Places a drop's layers a few per frame, all in one history step (unless something else changes
 * the page meanwhile); the view goes to where they land first, and they end selected.
 */
export async function placeDrop(shapes: Shape[]): Promise<void> {
  // The view goes to where the drop starts, at the zoom it has: zoomed out over hundreds of
  // pictures, every frame would draw all of them again.
  const box = selectionBox(shapes.slice(0, PLACE_BATCH));
  if (box) bringBoxIntoView(box);
  let after: Shape[] | null = null;
  let size = PLACE_BATCH;
  for (let i = 0; i < shapes.length; ) {
    if (i > 0) {
      await nextFrame();
      // Each frame draws what is already placed again: twice as many each time keeps the frames
      // few (five for 300), the first of them light.
      size = Math.min(size * 2, 128);
    }
    after = docOps.continueBatch(shapes.slice(i, i + size), after);
    i += size;
  }
  const here = new Set(useCanvixDoc.getState().shapes.map((s) => s.id));
  docOps.selectMany(shapes.map((s) => s.id).filter((id) => here.has(id)));
}

type StoreFiles = (paths: string[]) => Promise<StoredFileResult[]>;
const storeFiles: StoreFiles = (sourcePaths) => invoke<StoredFileResult[]>('asset_store_files', { sourcePaths });

/**
 * Stores the image files in batches, with their asset rows and progress; answers the stored ones
 * in drop order and the failures as "name: reason".
 */
export async function storeImageFiles(
  paths: string[],
  store: StoreFiles = storeFiles,
  onProgress: (done: number) => void = () => {},
): Promise<{ stored: StoredFileResult[]; failures: string[] }> {
  const stored: StoredFileResult[] = [];
  const failures: string[] = [];
  const wanted = paths.filter((p) => {
    if (IMAGE_FILE.test(p)) return true;
    failures.push(`${baseName(p)}: not an image file`);
    return false;
  });
  let done = paths.length - wanted.length;
  onProgress(done);
  for (let i = 0; i < wanted.length; i += IMPORT_BATCH) {
    const part = wanted.slice(i, i + IMPORT_BATCH);
    let answers: StoredFileResult[];
    try {
      answers = await store(part);
    } catch (e) {
      answers = part.map((sourcePath) => ({ sourcePath, ok: false, error: errorText(e) }));
    }
    const ok = answers.filter((r) => r.ok && r.asset);
    try {
      const at = Date.now();
      await batch(ok.map((r) => assetRow(r.asset!, at)));
      stored.push(...ok);
    } catch (e) {
      // Copied but not recorded: the library would not list them, so they are not placed either.
      for (const r of ok) failures.push(`${baseName(r.sourcePath)}: ${errorText(e)}`);
    }
    for (const r of answers) if (!(r.ok && r.asset)) failures.push(`${baseName(r.sourcePath)}: ${r.error ?? 'not stored'}`);
    done += part.length;
    onProgress(done);
  }
  return { stored, failures };
}

export function importDroppedImages(paths: string[]): Promise<void> {
  if (paths.length === 0) return Promise.resolve();
  return canvixBusy.run('image-import', IMPORT_REASON, async () => {
    useImportProgress.setState({ progress: { done: 0, total: paths.length } });
    try {
      const { stored, failures } = await storeImageFiles(paths, storeFiles, (done) => useImportProgress.setState({ progress: { done, total: paths.length } }));
      if (stored.length) await placeDrop(dropShapes(stored));
      if (failures.length === 0) return;
      toast.error(stored.length === 0 ? 'Images could not be imported' : 'Image import failed', { body: failureSummary(failures) });
    } finally {
      useImportProgress.setState({ progress: null });
    }
  });
}
