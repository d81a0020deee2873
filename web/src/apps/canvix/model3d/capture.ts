// Review captures: a separate 512 × 512 renderer looks at the model from an angle around its
// bounding box; the comparison sheet puts reference and render side by side with the scores.
import * as THREE from 'three';
import { modelBounds, type Node3D } from './build';
import type { CompareScores, Pixels } from './compare';

export const CAPTURE_SIZE = 512;
export const REVIEW_ANGLE = 35;
export const ORBIT_ANGLES = [-35, 0, 35];
export const BACKDROP = '#0a1015';

let renderer: Node3D = null;

function captureRenderer(): Node3D {
  if (renderer && !renderer.getContext().isContextLost()) return renderer;
  renderer?.dispose();
  const canvas = document.createElement('canvas');
  renderer = new THREE.WebGLRenderer({ canvas, antialias: true, alpha: true, preserveDrawingBuffer: true });
  renderer.setPixelRatio(1);
  renderer.setSize(CAPTURE_SIZE, CAPTURE_SIZE, false);
  renderer.setClearColor(0x000000, 0);
  renderer.outputColorSpace = THREE.SRGBColorSpace;
  return renderer;
}

let environment: Node3D = null;

/**
 * A small studio surrounding for reflections (bright above with a soft box, dark below), so
 * metals and clear coats do not render black. Tiny on purpose: its prefiltering stays cheap.
 */
export function studioEnvironment(): Node3D {
  if (environment) return environment;
  const w = 64;
  const h = 32;
  const data = new Uint8Array(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const up = 1 - y / (h - 1);
      const sky = up > 0.5 ? 150 + (up - 0.5) * 180 : 40 + up * 160;
      const box = up > 0.7 && Math.abs(x - w * 0.3) < 6 ? 80 : 0;
      const o = (y * w + x) * 4;
      data[o] = Math.min(255, sky * 0.92 + box);
      data[o + 1] = Math.min(255, sky * 0.96 + box);
      data[o + 2] = Math.min(255, sky + box);
      data[o + 3] = 255;
    }
  }
  environment = new THREE.DataTexture(data, w, h, THREE.RGBAFormat);
  environment.mapping = THREE.EquirectangularReflectionMapping;
  environment.colorSpace = THREE.SRGBColorSpace;
  environment.needsUpdate = true;
  return environment;
}
export const ENVIRONMENT_INTENSITY = 0.5;

/** The camera position for angle `deg` around the model: in front, a little above, 1.6 diagonals away. */
export function reviewCameraPosition(center: { x: number; y: number; z: number }, diagonal: number, deg: number): [number, number, number] {
  const d = (deg * Math.PI) / 180;
  return [center.x + Math.sin(d) * 1.6 * diagonal, center.y + 0.25 * diagonal, center.z + Math.cos(d) * 1.6 * diagonal];
}

export function canvas2d(w: number, h: number): [HTMLCanvasElement, CanvasRenderingContext2D] {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  return [c, c.getContext('2d')!];
}

/** One capture of the model with a transparent backdrop (its alpha is the render's silhouette). */
export function captureModel(model: Node3D, deg: number): HTMLCanvasElement {
  let r: Node3D;
  try {
    r = captureRenderer();
  } catch {
    throw new Error('render capture failed');
  }
  const scene = new THREE.Scene();
  scene.environment = studioEnvironment();
  scene.environmentIntensity = ENVIRONMENT_INTENSITY;
  scene.add(new THREE.AmbientLight(0x808080, 0.6));
  const sun = new THREE.DirectionalLight(0xffffff, 1);
  sun.position.set(2, 3, 2.5);
  scene.add(sun);
  const copy = model.clone(true);
  scene.add(copy);
  const { center, diagonal } = modelBounds(copy);
  const camera = new THREE.PerspectiveCamera(40, 1, diagonal * 0.01, diagonal * 20);
  camera.position.set(...reviewCameraPosition(center, diagonal, deg));
  camera.lookAt(center);
  r.render(scene, camera);
  const [out, g] = canvas2d(CAPTURE_SIZE, CAPTURE_SIZE);
  g.drawImage(r.domElement, 0, 0);
  if (r.getContext().isContextLost()) throw new Error('render capture failed');
  return out;
}

/** The capture as a user sees it: drawn over the studio's backdrop. */
export function overBackdrop(src: HTMLCanvasElement): HTMLCanvasElement {
  const [out, g] = canvas2d(src.width, src.height);
  g.fillStyle = BACKDROP;
  g.fillRect(0, 0, out.width, out.height);
  g.drawImage(src, 0, 0);
  return out;
}

export function pixelsOf(c: HTMLCanvasElement): Pixels {
  const d = c.getContext('2d')!.getImageData(0, 0, c.width, c.height);
  return { width: d.width, height: d.height, data: d.data };
}

export function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error("Couldn't load that image"));
    img.src = src;
  });
}

/** The image fitted into a canvas whose longer side is at most `max` pixels (never enlarged). */
export function fitted(img: CanvasImageSource & { width: number; height: number }, max: number): HTMLCanvasElement {
  const k = Math.min(1, max / Math.max(img.width, img.height));
  const [c, g] = canvas2d(Math.max(1, Math.round(img.width * k)), Math.max(1, Math.round(img.height * k)));
  g.imageSmoothingQuality = 'high';
  g.drawImage(img, 0, 0, c.width, c.height);
  return c;
}

export async function pngBytes(c: HTMLCanvasElement): Promise<Uint8Array> {
  const blob = await new Promise<Blob | null>((r) => c.toBlob(r, 'image/png'));
  if (!blob) throw new Error('render capture failed');
  return new Uint8Array(await blob.arrayBuffer());
}

function drawContained(g: CanvasRenderingContext2D, img: CanvasImageSource & { width: number; height: number }, x: number, y: number, size: number): void {
  g.fillStyle = BACKDROP;
  g.fillRect(x, y, size, size);
  const k = Math.min(size / img.width, size / img.height);
  const w = img.width * k;
  const h = img.height * k;
  g.drawImage(img, x + (size - w) / 2, y + (size - h) / 2, w, h);
}

const SCORE_LABELS: [keyof CompareScores, string][] = [
  ['silhouetteIoU', 'silhouette'], ['scale', 'scale'], ['proportion', 'proportion'], ['symmetry', 'symmetry'],
  ['perceptualHash', 'pHash'], ['structuralSimilarity', 'SSIM'], ['edges', 'edges'], ['objectness', 'objectness'],
];

/** Reference | render side by side, optional orbit views below, the scores at the bottom. */
export function comparisonSheet(opts: {
  reference: (CanvasImageSource & { width: number; height: number }) | null;
  render: HTMLCanvasElement;
  pass: string;
  scores: CompareScores | null;
  orbit?: { angle: number; image: HTMLCanvasElement }[];
}): HTMLCanvasElement {
  const pad = 12;
  const size = CAPTURE_SIZE;
  const head = 34;
  const orbitSize = Math.floor((size * 2 + pad - 2 * pad) / 3);
  const orbitH = opts.orbit?.length ? orbitSize + head : 0;
  const W = pad * 3 + size * 2;
  const H = head + size + pad + orbitH + 64;
  const [c, g] = canvas2d(W, H);
  g.fillStyle = '#05090c';
  g.fillRect(0, 0, W, H);
  g.font = '600 15px system-ui, sans-serif';
  g.fillStyle = '#d7e3ea';
  g.fillText('Reference', pad, 22);
  g.fillText(`Render · ${opts.pass}`, pad * 2 + size, 22);
  if (opts.reference) drawContained(g, opts.reference, pad, head, size);
  else {
    g.fillStyle = BACKDROP;
    g.fillRect(pad, head, size, size);
    g.fillStyle = '#6b7d89';
    g.fillText('no reference image', pad + 190, head + size / 2);
  }
  g.drawImage(overBackdrop(opts.render), pad * 2 + size, head);
  let y = head + size + pad;
  if (opts.orbit?.length) {
    g.fillStyle = '#d7e3ea';
    opts.orbit.forEach((o, i) => {
      const x = pad + i * (orbitSize + pad);
      g.fillText(`${o.angle}°`, x, y + 20);
      g.drawImage(overBackdrop(o.image), x, y + head - 6, orbitSize, orbitSize);
    });
    y += orbitH;
  }
  g.font = '13px ui-monospace, monospace';
  g.fillStyle = '#9fb3bf';
  if (opts.scores) {
    const s = opts.scores;
    const parts = SCORE_LABELS.map(([k, label]) => `${label} ${(s[k] as number).toFixed(2)}`);
    g.fillText(parts.slice(0, 4).join('   '), pad, y + 18);
    g.fillText(parts.slice(4).join('   '), pad, y + 38);
    g.fillStyle = s.hardGateFailures.length ? '#ff9b9b' : '#8ee6b5';
    g.fillText(`overall ${s.overall.toFixed(2)}${s.hardGateFailures.length ? ' · ' + s.hardGateFailures[0] : ''}`, pad, y + 58);
  } else g.fillText('no reference to compare with', pad, y + 18);
  return c;
}
