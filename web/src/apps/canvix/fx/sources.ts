// Drawing the source layers (shape, text, image) into canvases of the scene size.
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
    const fit = Math.min(w / img.naturalWidth, h / img.naturalHeight) * num(p.scale, 1);
    const iw = img.naturalWidth * fit;
    const ih = img.naturalHeight * fit;
    g.drawImage(img, cx - iw / 2, cy - ih / 2, iw, ih);
  }
  return c;
}
