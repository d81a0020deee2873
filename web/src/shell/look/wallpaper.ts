// The wallpaper's operations: a custom image copied into the wallpaper store, back to the stock
// image, and the overlay settings. Changes show at once; the writes run one at a time, and a failed
// write says so while the new look stays for the session.
import { nativeCommands } from '../../lib/commands.generated';
import { saveKey } from '../../lib/state/values';
import { clampHue, clampIntensity, OVERLAYS, parseWallpaper, type Overlay, type Wallpaper } from '../../lib/state/shell';
import { storedWallpaperKey, useWallpaper } from '../../lib/state/stores';
import { toast } from '../toasts';
import { errorText } from '../errors';

export const STOCK_WALLPAPER = '/wallpapers/stock.png';
export const WALLPAPER_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'heic', 'avif', 'bmp'];

export interface WallpaperDeps {
  write(w: Wallpaper): Promise<void>;
  store(sourcePath: string): Promise<unknown>;
  clear(filePath: string): Promise<unknown>;
}

const nativeDeps: WallpaperDeps = {
  write: (w) => saveKey(storedWallpaperKey, w),
  store: (p) => nativeCommands.wallpaperStoreFile(p),
  clear: (p) => nativeCommands.wallpaperClearFile(p),
};
let deps = nativeDeps;
export function setWallpaperDeps(d: Partial<WallpaperDeps> | null): void {
  deps = d ? { ...nativeDeps, ...d } : nativeDeps;
}

let tail: Promise<unknown> = Promise.resolve();

/** Shows `next` now and queues its write; resolves whether the write succeeded. */
function commit(next: Wallpaper): Promise<boolean> {
  useWallpaper.setState({ wallpaper: next });
  const write = tail.catch(() => {}).then(() => deps.write(next));
  tail = write;
  return write.then(
    () => true,
    (e) => {
      console.error('[vorne] wallpaper not saved', errorText(e));
      toast.error("Wallpaper setting wasn't saved", {
        body: 'Your choice is visible now, but may not survive a restart. Please retry.',
        dedupeKey: 'wallpaper-save',
      });
      return false;
    },
  );
}

const current = () => useWallpaper.getState().wallpaper;

/** Copies the image into the wallpaper store and shows it. The previous custom file is deleted
 * only once the new settings are stored, so stored settings never point at a deleted file. */
export async function setCustomFromPath(sourcePath: string): Promise<void> {
  const stored = (await deps.store(sourcePath)) as { filePath?: unknown; originalName?: unknown } | null;
  const filePath = typeof stored?.filePath === 'string' ? stored.filePath : '';
  if (!filePath) throw new Error('The wallpaper store gave no file.');
  const before = current();
  const saved = await commit(parseWallpaper({
    ...before, mode: 'custom', customPath: filePath, originalName: typeof stored?.originalName === 'string' ? stored.originalName : null,
  }));
  const old = before.mode === 'custom' ? before.customPath : null;
  if (saved && old && old !== filePath) {
    await deps.clear(old).catch((e) => console.error('[vorne] wallpaper_clear_file (previous) failed', errorText(e)));
  }
}

export async function clearCustom(): Promise<void> {
  const before = current();
  const saved = await commit({ ...before, mode: 'default', customPath: null, originalName: null });
  if (saved && before.customPath) {
    await deps.clear(before.customPath).catch((e) => console.error('[vorne] wallpaper_clear_file failed', errorText(e)));
  }
}

export function setOverlay(overlay: string): void {
  if (!OVERLAYS.includes(overlay as Overlay)) return;
  void commit({ ...current(), overlay: overlay as Overlay });
}

export const setOverlayIntensity = (v: number) => void commit({ ...current(), overlayIntensity: clampIntensity(v, current().overlayIntensity) });
export const setMatrixHue = (v: number) => void commit({ ...current(), matrixHue: clampHue(v, current().matrixHue) });
export const setCoreHue = (v: number) => void commit({ ...current(), coreHue: clampHue(v, current().coreHue) });
