// Media of the FX studio: image files dropped on the stage, the inspector's image and video
// pickers (both store the file in the media library), and the video elements of video layers.
import { assetUrl } from '../../../lib/assetUrl';
import { canvixBusy } from '../../../lib/busy';
import { create } from 'zustand';
import { insertAsset } from '../../../lib/db/assets';
import { select } from '../../../lib/db';
import { invoke } from '../../../lib/transport';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { failureSummary, storeImageFiles } from '../imports';
import { fxOps } from './store';

export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'avif'];
export const VIDEO_EXTENSIONS = ['mp4', 'mov', 'm4v', 'webm'];
export const NOT_IMAGE = 'File is not a supported image';
const DROP_REASON = 'Wait for image import to finish before changing projects.';

export interface StoredAsset { id: string; kind: string; filePath: string; mimeType: string; sizeBytes: number; originalName: string }

const extOf = (p: string) => p.split('.').pop()?.toLowerCase() ?? '';
export const baseName = (p: string) => p.split('/').filter(Boolean).pop() ?? p;

/** The original names of stored media files, by stored path, for the inspector's labels. */
export const useMediaNames = create<Record<string, string>>(() => ({}));
const asked = new Set<string>();

/** The name a stored media file had when it was imported; looked up once in the media library. */
export function mediaName(filePath: string): string | undefined {
  const known = useMediaNames.getState()[filePath];
  if (known || asked.has(filePath)) return known;
  asked.add(filePath);
  void select('SELECT original_name, title FROM assets WHERE file_path = $1 LIMIT 1', [filePath]).then(
    (rows) => {
      const name = String(rows[0]?.original_name || rows[0]?.title || '');
      if (name) useMediaNames.setState({ [filePath]: name });
    },
    () => undefined,
  );
  return undefined;
}

/** Records a stored file as a media-library asset. */
export async function recordAsset(stored: StoredAsset): Promise<StoredAsset> {
  if (stored.originalName) useMediaNames.setState({ [stored.filePath]: stored.originalName });
  await insertAsset({
    id: stored.id, kind: stored.kind, title: stored.originalName, file_path: stored.filePath, url: null, metadata_json: null,
    mime_type: stored.mimeType, size_bytes: stored.sizeBytes, original_name: stored.originalName, created_at: Date.now(),
  });
  return stored;
}

/** Copies a file into the media library and records it there. */
export const storeMedia = async (sourcePath: string) => recordAsset(await invoke<StoredAsset>('asset_store_file', { sourcePath }));

/** Image files dropped on the stage become image layers named after the original files. */
export function importDroppedImages(paths: string[]): Promise<void> {
  const images = paths.filter((p) => IMAGE_EXTENSIONS.includes(extOf(p)));
  if (!images.length) {
    toast.info('Drop an image file', { body: 'Supported: ' + IMAGE_EXTENSIONS.join(', ') });
    return Promise.resolve();
  }
  // Read and stored in batches by native code, added to the scene in one change.
  return canvixBusy.run('image-import', DROP_REASON, async () => {
    const { stored, failures } = await storeImageFiles(images);
    const names: Record<string, string> = {};
    for (const r of stored) if (r.asset!.originalName) names[r.asset!.filePath] = r.asset!.originalName;
    useMediaNames.setState(names);
    const added = fxOps.addImageLayers(stored.map((r) => ({ file: r.asset!.filePath, name: baseName(r.sourcePath) })));
    if (added < stored.length) failures.push(...stored.slice(added).map((r) => `${baseName(r.sourcePath)}: layer was not created`));
    if (added) toast.success(added === 1 ? 'Image added to FX' : `${added} images added to FX`);
    if (failures.length) {
      console.warn('[fx] image drop failed', failures.join('; '));
      toast.error("Some images couldn't be added", { body: failureSummary(failures) });
    }
  });
}

/**
 * The inspector's file picker: a file dialog, then the file is stored in the media library and
 * its path taken when the stored kind is the one asked for.
 */
export async function pickMedia(kind: 'image' | 'video'): Promise<string | null> {
  const extensions = kind === 'image' ? IMAGE_EXTENSIONS : VIDEO_EXTENSIONS;
  const chosen = await invoke<string | string[] | null>('plugin:dialog|open', {
    title: kind === 'image' ? 'Choose image' : 'Choose video',
    multiple: false,
    directory: false,
    filters: [{ name: kind === 'image' ? 'Images' : 'Videos', extensions }],
  }).catch((e) => {
    toast.error("Couldn't load that file", { body: errorText(e) });
    return null;
  });
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (!path) return null;
  try {
    const stored = await storeMedia(path);
    if (stored.kind !== kind) {
      toast.error("Couldn't load that file", { body: `Unsupported ${stored.kind} file` });
      return null;
    }
    return stored.filePath;
  } catch (e) {
    toast.error("Couldn't load that file", { body: errorText(e) });
    return null;
  }
}

// ---------------------------------------------------------------- video layers

/** What a failed video tells the user, by the media error code. */
export function videoErrorText(code: number | undefined, message?: string): string {
  switch (code) {
    case 4:
      return "this webview can't decode this file. It's likely HEVC/H.265 or ProRes — re-export as H.264 (.mp4 or .mov).";
    case 3:
      return 'the video is corrupt or uses an unsupported codec (try H.264 .mp4).';
    case 2:
      return 'a network/read error occurred loading the file.';
    default:
      return message || 'unknown video error.';
  }
}

const warnedVideos = new Set<string>();

/** A media URL the page can play: data and http URLs as they are, files through the asset scheme. */
const videoUrl = (path: string) => (/^(data:|https?:|blob:)/.test(path) ? path : assetUrl(path));

/** One hidden, muted, looping video element per video layer, keyed by its file. */
export class VideoSources {
  private videos = new Map<string, { file: string; el: HTMLVideoElement }>();

  /** The element of a layer's file (made on first use); null while it has no frame to draw. */
  frame(layerId: string, file: string): HTMLVideoElement | null {
    if (!file) return null;
    let v = this.videos.get(layerId);
    if (v && v.file !== file) {
      this.drop(layerId);
      v = undefined;
    }
    if (!v) {
      const el = document.createElement('video');
      el.muted = true;
      el.loop = true;
      el.playsInline = true;
      el.crossOrigin = 'anonymous';
      el.style.display = 'none';
      el.onerror = () => {
        if (warnedVideos.has(file)) return;
        warnedVideos.add(file);
        toast.error("Video won't play", { body: videoErrorText(el.error?.code, el.error?.message) });
      };
      v = { file, el };
      this.videos.set(layerId, v);
      el.src = videoUrl(file);
      el.play().catch(() => {});
    }
    return v.el.readyState >= 2 ? v.el : null;
  }

  keepOnly(ids: Set<string>): void {
    for (const id of [...this.videos.keys()]) if (!ids.has(id)) this.drop(id);
  }

  private drop(id: string): void {
    const v = this.videos.get(id);
    if (!v) return;
    v.el.pause();
    v.el.removeAttribute('src');
    v.el.load();
    this.videos.delete(id);
  }

  dispose(): void {
    this.keepOnly(new Set());
  }
}
