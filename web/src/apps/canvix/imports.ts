// Image files dropped on the canvas: each is stored in the media library and placed at its natural
// size (within 600 × 600), the first centred on (500, 350) and each further one 30 units on.
import { canvixBusy } from '../../lib/busy';
import { assetUrl } from '../../lib/assetUrl';
import { insertAsset } from '../../lib/db/assets';
import { invoke } from '../../lib/transport';
import { errorText } from '../../shell/errors';
import { toast } from '../../shell/toasts';
import { docOps } from './store';
import type { Box } from './types';

export const IMPORT_REASON = 'Wait for image import to finish before changing projects.';
const IMAGE_FILE = /\.(png|jpe?g|gif|webp|svg|bmp|avif)$/i;

interface StoredAsset {
  id: string;
  kind: string;
  filePath: string;
  mimeType: string;
  sizeBytes: number;
  originalName: string;
}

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

function naturalSize(src: string): Promise<{ w: number; h: number } | null> {
  return new Promise((resolve) => {
    const img = new Image();
    const timer = setTimeout(() => resolve(null), 10_000);
    img.onload = () => {
      clearTimeout(timer);
      resolve({ w: img.naturalWidth, h: img.naturalHeight });
    };
    img.onerror = () => {
      clearTimeout(timer);
      resolve(null);
    };
    img.src = src;
  });
}

const baseName = (p: string) => p.split('/').filter(Boolean).pop() ?? p;

export function importDroppedImages(paths: string[]): Promise<void> {
  return canvixBusy.run('image-import', IMPORT_REASON, async () => {
    const failures: string[] = [];
    let placed = 0;
    for (const sourcePath of paths) {
      try {
        if (!IMAGE_FILE.test(sourcePath)) throw 'not an image file';
        const stored = await invoke<StoredAsset>('asset_store_file', { sourcePath });
        await insertAsset({
          id: stored.id, kind: stored.kind, title: stored.originalName, file_path: stored.filePath, url: null, metadata_json: null,
          mime_type: stored.mimeType, size_bytes: stored.sizeBytes, original_name: stored.originalName, created_at: Date.now(),
        });
        const box = dropPlacement(await naturalSize(assetUrl(stored.filePath)), placed);
        docOps.addShape({ kind: 'image', ...box, name: stored.originalName || 'Image', filePath: stored.filePath, assetId: stored.id, fill: 'transparent' });
        placed++;
      } catch (e) {
        failures.push(`${baseName(sourcePath)}: ${errorText(e)}`);
      }
    }
    if (failures.length === 0) return;
    toast.error(placed === 0 ? 'Images could not be imported' : 'Image import failed', { body: failures.join('\n') });
  });
}
