// Drawing the source layers (shape, text, image, video frames) into canvases of the scene size.
import { nativeCommands } from '../../../lib/commands.generated';
import { TEXT_FONTS } from './catalog';
import type { FxLayer } from './scene';

const num = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const images = new Map<string, Promise<HTMLImageElement>>();

export function loadImage(path: string): Promise<HTMLImageElement> {
  let p = images.get(path);
  if (!p) {
    p = (async () => {
      let url = path;
      if (!/^(data:|https?:|blob:)/.test(path)) {
        const b64 = await nativeCommands.readFileBase64(path);
        if (typeof b64 === 'string' && b64.startsWith('TOO_LARGE:')) throw new Error('Image is too large to display');
        const ext = path.split('.').pop()?.toLowerCase();
        url = `data:image/${ext === 'jpg' ? 'jpeg' : ext === 'svg' ? 'svg+xml' : ext};base64,${b64}`;
      }
      const img = new Image();
      img.src = url;
      await img.decode();
      return img;
    })();
    p.catch(() => images.delete(path));
    images.set(path, p);
  }
  return p;
}

/** A key that changes whenever the drawing would. */
export const drawingKey = (l: FxLayer, w: number, h: number) => `${w}x${h}:${JSON.stringify(l.params)}`;

export async function drawSource(layer: FxLayer, w: number, h: number): Promise<HTMLCanvasElement> {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const g = c.getContext('2d')!;
  const p = layer.params;
  const cx = num(p.x, 0.5) * w;
  const cy = (1 - num(p.y, 0.5)) * h;
  if (layer.effectId === 'srcShape') {
    const bw = num(p.width, 0.4) * w;
    const bh = num(p.height, 0.4) * h;
    g.translate(cx, cy);
    g.rotate((num(p.rotation, 0) * Math.PI) / 180);
    g.fillStyle = String(p.color ?? '#ffffff');
    g.beginPath();
    if (num(p.shape, 0) === 1) g.ellipse(0, 0, bw / 2, bh / 2, 0, 0, Math.PI * 2);
    else g.roundRect(-bw / 2, -bh / 2, bw, bh, Math.min(bw, bh) * num(p.radius, 0));
    g.fill();
  } else if (layer.effectId === 'srcText') {
    const size = num(p.size, 0.14) * h;
    g.font = `${num(p.weight, 600)} ${size}px ${TEXT_FONTS[num(p.font, 0)] ?? TEXT_FONTS[0]}`;
    g.fillStyle = String(p.color ?? '#ffffff');
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    const lines = String(p.content ?? '').split('\n');
    lines.forEach((line, i) => g.fillText(line, cx, cy + (i - (lines.length - 1) / 2) * size * 1.2));
  } else if (layer.effectId === 'srcImage' && typeof p.file === 'string' && p.file) {
    const img = await loadImage(p.file);
    drawContained(g, img, img.naturalWidth, img.naturalHeight, layer, w, h);
  }
  return c;
}

/** Draws a picture or video frame at the layer's x, y and scale, contained in the scene. */
export function drawContained(
  g: CanvasRenderingContext2D, media: CanvasImageSource, mw: number, mh: number, layer: FxLayer, w: number, h: number,
): void {
  if (!(mw > 0 && mh > 0)) return;
  const p = layer.params;
  const fit = Math.min(w / mw, h / mh) * num(p.scale, 1);
  const iw = mw * fit;
  const ih = mh * fit;
  g.drawImage(media, num(p.x, 0.5) * w - iw / 2, (1 - num(p.y, 0.5)) * h - ih / 2, iw, ih);
}

/** Redraws a video layer's current frame into its canvas (kept per layer, resized as needed). */
export function drawVideoFrame(c: HTMLCanvasElement, layer: FxLayer, video: HTMLVideoElement, w: number, h: number): HTMLCanvasElement {
  if (c.width !== w) c.width = w;
  if (c.height !== h) c.height = h;
  const g = c.getContext('2d')!;
  g.clearRect(0, 0, w, h);
  drawContained(g, video, video.videoWidth, video.videoHeight, layer, w, h);
  return c;
}

/** The natural size of a layer's image, once loaded (for the stage's handles). */
export async function imageSize(path: string): Promise<[number, number] | null> {
  try {
    const img = await loadImage(path);
    return [img.naturalWidth, img.naturalHeight];
  } catch {
    return null;
  }
}
