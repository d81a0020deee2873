// Deterministic comparison of a render with the reference image: the scores a review reads before
// the agent looks at the comparison sheet itself. Everything works on plain RGBA pixel arrays.

export interface Pixels { width: number; height: number; data: Uint8ClampedArray | Uint8Array }
export interface Box { x: number; y: number; w: number; h: number }

export interface CompareScores {
  silhouetteIoU: number;
  scale: number;
  proportion: number;
  symmetry: number;
  perceptualHash: number;
  structuralSimilarity: number;
  edges: number;
  objectness: number;
  overall: number;
  hardGateFailures: string[];
}

const clamp01 = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);
const round3 = (v: number) => Math.round(v * 1000) / 1000;

/**
 * The subject's pixels: opaque ones when the image has real transparency, else the pixels that
 * differ from the colour of the border (the backdrop of a photographed or rendered object).
 */
export function foregroundMask(img: Pixels): Uint8Array {
  const { width: w, height: h, data } = img;
  const n = w * h;
  const mask = new Uint8Array(n);
  let clear = 0;
  for (let i = 0; i < n; i++) if (data[i * 4 + 3] < 250) clear++;
  if (clear > n * 0.02) {
    for (let i = 0; i < n; i++) mask[i] = data[i * 4 + 3] > 16 ? 1 : 0;
    return mask;
  }
  const border: number[][] = [[], [], []];
  const take = (x: number, y: number) => {
    const o = (y * w + x) * 4;
    for (let c = 0; c < 3; c++) border[c].push(data[o + c]);
  };
  for (let x = 0; x < w; x++) {
    take(x, 0);
    take(x, h - 1);
  }
  for (let y = 1; y < h - 1; y++) {
    take(0, y);
    take(w - 1, y);
  }
  const median = border.map((ch) => ch.sort((a, b) => a - b)[ch.length >> 1] ?? 0);
  for (let i = 0; i < n; i++) {
    const o = i * 4;
    const d = Math.abs(data[o] - median[0]) + Math.abs(data[o + 1] - median[1]) + Math.abs(data[o + 2] - median[2]);
    mask[i] = d > 48 ? 1 : 0;
  }
  return mask;
}

export function maskBox(mask: Uint8Array, w: number, h: number): Box | null {
  let x0 = w;
  let y0 = h;
  let x1 = -1;
  let y1 = -1;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      if (!mask[y * w + x]) continue;
      if (x < x0) x0 = x;
      if (x > x1) x1 = x;
      if (y < y0) y0 = y;
      if (y > y1) y1 = y;
    }
  }
  return x1 < 0 ? null : { x: x0, y: y0, w: x1 - x0 + 1, h: y1 - y0 + 1 };
}

/** The box's content, nearest-sampled into n × n cells. */
function sampleMask(mask: Uint8Array, w: number, box: Box, n: number): Uint8Array {
  const out = new Uint8Array(n * n);
  for (let y = 0; y < n; y++) {
    const sy = box.y + Math.min(box.h - 1, Math.floor(((y + 0.5) * box.h) / n));
    for (let x = 0; x < n; x++) {
      const sx = box.x + Math.min(box.w - 1, Math.floor(((x + 0.5) * box.w) / n));
      out[y * n + x] = mask[sy * w + sx];
    }
  }
  return out;
}

/** Luminance of the box, averaged into n × n cells. */
function sampleGray(img: Pixels, box: Box, n: number): Float64Array {
  const out = new Float64Array(n * n);
  const count = new Float64Array(n * n);
  const { width: w, data } = img;
  for (let y = box.y; y < box.y + box.h; y++) {
    const cy = Math.min(n - 1, Math.floor(((y - box.y) * n) / box.h));
    for (let x = box.x; x < box.x + box.w; x++) {
      const cx = Math.min(n - 1, Math.floor(((x - box.x) * n) / box.w));
      const o = (y * w + x) * 4;
      const a = data[o + 3] / 255;
      // transparent pixels count as the capture backdrop's darkness
      out[cy * n + cx] += (0.299 * data[o] + 0.587 * data[o + 1] + 0.114 * data[o + 2]) * a + 12 * (1 - a);
      count[cy * n + cx]++;
    }
  }
  for (let i = 0; i < out.length; i++) out[i] = count[i] ? out[i] / count[i] : 0;
  return out;
}

function iou(a: Uint8Array, b: Uint8Array): number {
  let inter = 0;
  let union = 0;
  for (let i = 0; i < a.length; i++) {
    if (a[i] && b[i]) inter++;
    if (a[i] || b[i]) union++;
  }
  return union ? inter / union : 0;
}

/** How close the mask is to its own mirror image (1: symmetric about the vertical axis). */
export function mirrorSymmetry(m: Uint8Array, n: number): number {
  const flipped = new Uint8Array(n * n);
  for (let y = 0; y < n; y++) for (let x = 0; x < n; x++) flipped[y * n + x] = m[y * n + (n - 1 - x)];
  return iou(m, flipped);
}

/** A 64-bit perceptual hash (DCT of a 32 × 32 grey image, 8 × 8 low frequencies against their median). */
export function perceptualHash(gray32: Float64Array): Uint8Array {
  const n = 32;
  const k = 8;
  const coeff: number[] = [];
  for (let u = 0; u < k; u++) {
    for (let v = 0; v < k; v++) {
      let s = 0;
      for (let y = 0; y < n; y++) {
        const cy = Math.cos(((2 * y + 1) * u * Math.PI) / (2 * n));
        for (let x = 0; x < n; x++) s += gray32[y * n + x] * cy * Math.cos(((2 * x + 1) * v * Math.PI) / (2 * n));
      }
      coeff.push(s);
    }
  }
  const rest = coeff.slice(1);
  const median = [...rest].sort((a, b) => a - b)[rest.length >> 1];
  return Uint8Array.from(coeff, (c) => (c > median ? 1 : 0));
}

/** Mean structural similarity over 8 × 8 windows of two equally sized grey images. */
export function ssim(a: Float64Array, b: Float64Array, n: number): number {
  const c1 = (0.01 * 255) ** 2;
  const c2 = (0.03 * 255) ** 2;
  const win = 8;
  let total = 0;
  let windows = 0;
  for (let wy = 0; wy + win <= n; wy += win) {
    for (let wx = 0; wx + win <= n; wx += win) {
      let ma = 0;
      let mb = 0;
      for (let y = wy; y < wy + win; y++) for (let x = wx; x < wx + win; x++) {
        ma += a[y * n + x];
        mb += b[y * n + x];
      }
      const m = win * win;
      ma /= m;
      mb /= m;
      let va = 0;
      let vb = 0;
      let cov = 0;
      for (let y = wy; y < wy + win; y++) for (let x = wx; x < wx + win; x++) {
        const da = a[y * n + x] - ma;
        const db = b[y * n + x] - mb;
        va += da * da;
        vb += db * db;
        cov += da * db;
      }
      va /= m - 1;
      vb /= m - 1;
      cov /= m - 1;
      total += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
      windows++;
    }
  }
  return windows ? total / windows : 0;
}

function edgeMap(g: Float64Array, n: number): Uint8Array {
  const out = new Uint8Array(n * n);
  for (let y = 1; y < n - 1; y++) {
    for (let x = 1; x < n - 1; x++) {
      const p = (dx: number, dy: number) => g[(y + dy) * n + x + dx];
      const gx = p(1, -1) + 2 * p(1, 0) + p(1, 1) - p(-1, -1) - 2 * p(-1, 0) - p(-1, 1);
      const gy = p(-1, 1) + 2 * p(0, 1) + p(1, 1) - p(-1, -1) - 2 * p(0, -1) - p(1, -1);
      out[y * n + x] = Math.hypot(gx, gy) > 96 ? 1 : 0;
    }
  }
  return out;
}

/** F1 of the two edge maps, an edge counting as matched within one cell. */
function edgeAgreement(a: Uint8Array, b: Uint8Array, n: number): number {
  const near = (m: Uint8Array, i: number) => {
    const x = i % n;
    const y = (i / n) | 0;
    for (let dy = -1; dy <= 1; dy++) for (let dx = -1; dx <= 1; dx++) {
      const xx = x + dx;
      const yy = y + dy;
      if (xx >= 0 && yy >= 0 && xx < n && yy < n && m[yy * n + xx]) return true;
    }
    return false;
  };
  let ea = 0;
  let eb = 0;
  let hitA = 0;
  let hitB = 0;
  for (let i = 0; i < a.length; i++) {
    if (a[i]) {
      ea++;
      if (near(b, i)) hitA++;
    }
    if (b[i]) {
      eb++;
      if (near(a, i)) hitB++;
    }
  }
  if (!ea && !eb) return 1;
  if (!ea || !eb) return 0;
  const precision = hitB / eb;
  const recall = hitA / ea;
  return precision + recall ? (2 * precision * recall) / (precision + recall) : 0;
}

/** How plausibly the render shows one object: neither empty, nor filling the frame, nor a sliver. */
export function objectness(mask: Uint8Array, w: number, h: number): number {
  let on = 0;
  for (const v of mask) on += v;
  const fill = on / (w * h);
  if (fill < 0.002) return 0;
  const box = maskBox(mask, w, h)!;
  const solidity = on / (box.w * box.h);
  const fillScore = fill < 0.03 ? fill / 0.03 : fill > 0.85 ? Math.max(0, (1 - fill) / 0.15) : 1;
  return clamp01(fillScore * Math.min(1, solidity / 0.15));
}

const WEIGHTS: [keyof CompareScores, number][] = [
  ['silhouetteIoU', 0.25], ['scale', 0.1], ['proportion', 0.15], ['symmetry', 0.05],
  ['perceptualHash', 0.1], ['structuralSimilarity', 0.15], ['edges', 0.1], ['objectness', 0.1],
];

/** Scores of a render against the reference; each is 0..1, higher is closer. */
export function compareImages(reference: Pixels, render: Pixels): CompareScores {
  const refMask = foregroundMask(reference);
  const renMask = foregroundMask(render);
  const refBox = maskBox(refMask, reference.width, reference.height);
  const renBox = maskBox(renMask, render.width, render.height);
  const obj = objectness(renMask, render.width, render.height);
  if (!refBox || !renBox) {
    const hard = [!renBox ? 'the render is empty — nothing of the model is in view' : 'no subject found in the reference image'];
    return { silhouetteIoU: 0, scale: 0, proportion: 0, symmetry: 0, perceptualHash: 0, structuralSimilarity: 0, edges: 0, objectness: round3(obj), overall: 0, hardGateFailures: hard };
  }
  const N = 64;
  const a = sampleMask(refMask, reference.width, refBox, N);
  const b = sampleMask(renMask, render.width, renBox, N);
  const silhouette = iou(a, b);
  const refFill = (refBox.w * refBox.h) / (reference.width * reference.height);
  const renFill = (renBox.w * renBox.h) / (render.width * render.height);
  const scale = Math.min(refFill, renFill) / Math.max(refFill, renFill);
  const refAspect = refBox.w / refBox.h;
  const renAspect = renBox.w / renBox.h;
  const proportion = Math.min(refAspect, renAspect) / Math.max(refAspect, renAspect);
  const symmetry = 1 - Math.abs(mirrorSymmetry(a, N) - mirrorSymmetry(b, N));
  const ga32 = sampleGray(reference, refBox, 32);
  const gb32 = sampleGray(render, renBox, 32);
  const ha = perceptualHash(ga32);
  const hb = perceptualHash(gb32);
  let same = 0;
  for (let i = 0; i < ha.length; i++) if (ha[i] === hb[i]) same++;
  const ga = sampleGray(reference, refBox, N);
  const gb = sampleGray(render, renBox, N);
  const scores: CompareScores = {
    silhouetteIoU: round3(silhouette),
    scale: round3(scale),
    proportion: round3(proportion),
    symmetry: round3(clamp01(symmetry)),
    perceptualHash: round3(same / ha.length),
    structuralSimilarity: round3(clamp01(ssim(ga, gb, N))),
    edges: round3(edgeAgreement(edgeMap(ga, N), edgeMap(gb, N), N)),
    objectness: round3(obj),
    overall: 0,
    hardGateFailures: [],
  };
  scores.overall = round3(WEIGHTS.reduce((s, [k, w]) => s + (scores[k] as number) * w, 0));
  if (scores.objectness < 0.2) scores.hardGateFailures.push('the render does not read as one object in view');
  if (scores.silhouetteIoU < 0.2) scores.hardGateFailures.push(`silhouette overlap ${scores.silhouetteIoU} is below 0.2 — the overall shape is wrong`);
  return scores;
}

/** Silhouette overlap alone (both shapes framed by their own boxes), for extra orbit views. */
export function silhouetteOverlap(reference: Pixels, refMask: Uint8Array, render: Pixels, renMask: Uint8Array): number {
  const a = maskBox(refMask, reference.width, reference.height);
  const b = maskBox(renMask, render.width, render.height);
  if (!a || !b) return 0;
  return round3(iou(sampleMask(refMask, reference.width, a, 64), sampleMask(renMask, render.width, b, 64)));
}

/** Orbit views whose silhouette all but vanishes: a flat model seen edge-on. */
export function degenerateViews(views: { angle: number; mask: Uint8Array; width: number; height: number }[]): number[] {
  return views.filter((v) => {
    let on = 0;
    for (const m of v.mask) on += m;
    return on / (v.width * v.height) < 0.004;
  }).map((v) => v.angle);
}
