// The FX exports that leave the scene's own formats: one loop of the live stage as a video, and a
// snapshot placed as an image in a design project.
import { canvixBusy } from '../../../lib/busy';
import { nativeCommands } from '../../../lib/commands.generated';
import { errorText } from '../../../shell/errors';
import { removeToast, toast } from '../../../shell/toasts';
import { downloadFile } from '../exporting';
import { placeSnapshot, pngSize } from '../snapshots';
import { recordAsset, type StoredAsset } from './media';
import { fxOps, fxStage, useFxStore } from './store';

export const VIDEO_REASON = 'Wait for Canvix video recording to finish before disabling the plugin.';
export const NO_CODEC = 'no supported video codec in this webview — export the HTML instead';

/** Recorder formats in the order they are tried, with the file extension each gives. */
export const VIDEO_FORMATS: [mime: string, ext: string][] = [
  ['video/mp4;codecs=avc1', 'mp4'],
  ['video/mp4', 'mp4'],
  ['video/webm;codecs=vp9', 'webm'],
  ['video/webm;codecs=vp8', 'webm'],
  ['video/webm', 'webm'],
];

export function pickVideoFormat(supported: (mime: string) => boolean): [string, string] | null {
  for (const f of VIDEO_FORMATS) {
    try {
      if (supported(f[0])) return f;
    } catch {
      // a recorder that throws on a query supports nothing useful
    }
  }
  return null;
}

/** Stores bytes in the media library and records the asset row. */
const ingest = async (bytes: Uint8Array, name: string, mime: string) =>
  recordAsset((await nativeCommands.assetStoreBytes(bytes, name, mime)) as StoredAsset);

/** Records the live stage from the start of the loop for one loop and saves the file. */
export async function exportVideo(): Promise<void> {
  const canvas = fxStage.canvas;
  const scene = useFxStore.getState().scene;
  if (!canvas || !scene || typeof canvas.captureStream !== 'function') {
    toast.error('Video export unavailable', { body: 'No live canvas to record' });
    return;
  }
  const format = typeof MediaRecorder === 'undefined' ? null : pickVideoFormat((m) => MediaRecorder.isTypeSupported(m));
  if (!format) {
    toast.error('Video export unavailable', { body: NO_CODEC });
    return;
  }
  if (canvixBusy.isBusy('video-recording')) return;
  const release = canvixBusy.hold('video-recording', VIDEO_REASON);
  const seconds = Math.max(0.1, scene.duration);
  const progress = toast.info(`Recording ${seconds.toFixed(1)}s…`, { durationMs: 0 });
  try {
    // Each frame the stage draws is handed to the recorder, however slowly frames come.
    const stream = canvas.captureStream(0);
    const track = stream.getVideoTracks()[0] as CanvasCaptureMediaStreamTrack | undefined;
    fxStage.onFrame = () => track?.requestFrame();
    const recorder = new MediaRecorder(stream, { mimeType: format[0] });
    const chunks: Blob[] = [];
    recorder.ondataavailable = (e) => e.data.size && chunks.push(e.data);
    const stopped = new Promise<void>((resolve, reject) => {
      recorder.onstop = () => resolve();
      recorder.onerror = (e) => reject(new Error(errorText((e as ErrorEvent).error ?? 'recording failed')));
    });
    fxOps.restart();
    fxOps.setPlaying(true);
    recorder.start(250);
    await new Promise((r) => setTimeout(r, seconds * 1000));
    recorder.stop();
    await stopped;
    fxStage.onFrame = null;
    stream.getTracks().forEach((t) => t.stop());
    const blob = new Blob(chunks, { type: format[0] });
    if (!blob.size) throw new Error('the recording is empty');
    const path = await downloadFile(`fx-scene.${format[1]}`, new Uint8Array(await blob.arrayBuffer()), format[0].split(';')[0]);
    if (path) toast.success('Exported', { body: path });
  } catch (e) {
    toast.error('Video export failed', { body: errorText(e) });
  } finally {
    fxStage.onFrame = null;
    removeToast(progress);
    release();
  }
}

/** Snapshots the current frame into the media library and places it in a design project. */
export async function placeInDesign(): Promise<void> {
  const blob = await fxStage.capturePng?.();
  if (!blob) {
    toast.error('Snapshot failed', { body: "Couldn't render the scene offscreen." });
    return;
  }
  const name = `fx-snapshot-${Date.now()}.png`;
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let stored: StoredAsset;
  try {
    stored = await ingest(bytes, name, 'image/png');
  } catch (e) {
    toast.error("Couldn't ingest the snapshot as an asset", { body: errorText(e) });
    return;
  }
  try {
    // The frame as the stage shows it: a 16:9 stage stays 16:9.
    await placeSnapshot(stored, stored.originalName || name, pngSize(bytes));
    toast.success('Placed in design canvas');
  } catch (e) {
    toast.error('Snapshot failed', { body: errorText(e) });
  }
}
