// Boolean operations of shapes: each shape becomes a polygon in canvas space, the polygon set
// operation runs, and its rings come back as one even-odd path.
import polygonClipping, { type Geom, type Polygon, type Ring } from 'polygon-clipping';
import type { Box, PathPoint, Shape } from './types';

export type BooleanOperation = 'union' | 'intersect' | 'exclude' | 'subtract';

const ELLIPSE_POINTS = 64;
const BEZIER_STEPS = 16;

function cubic(p0: number, c0: number, c1: number, p1: number, t: number): number {
  const u = 1 - t;
  return u * u * u * p0 + 3 * u * u * t * c0 + 3 * u * t * t * c1 + t * t * t * p1;
}

/** A unit-space point list sampled along its Bézier segments. */
function sampleUnitPath(points: PathPoint[], closed: boolean): [number, number][] {
  const out: [number, number][] = [];
  const n = points.length;
  if (n === 0) return out;
  out.push([points[0].x, points[0].y]);
  const segs = closed ? n : n - 1;
  for (let i = 0; i < segs; i++) {
    const a = points[i];
    const b = points[(i + 1) % n];
    const curved = a.cpOutX !== undefined || b.cpInX !== undefined;
    if (!curved) {
      out.push([b.x, b.y]);
      continue;
    }
    const c0x = a.cpOutX ?? a.x;
    const c0y = a.cpOutY ?? a.y;
    const c1x = b.cpInX ?? b.x;
    const c1y = b.cpInY ?? b.y;
    for (let k = 1; k <= BEZIER_STEPS; k++) {
      const t = k / BEZIER_STEPS;
      out.push([cubic(a.x, c0x, c1x, b.x, t), cubic(a.y, c0y, c1y, b.y, t)]);
    }
  }
  return out;
}

/** The shape's outline rings in canvas units, with flips applied and then the rotation. */
export function shapeRings(s: Shape): [number, number][][] {
  let unit: [number, number][][];
  if (s.kind === 'ellipse') {
    const ring: [number, number][] = [];
    for (let i = 0; i < ELLIPSE_POINTS; i++) {
      const a = (i / ELLIPSE_POINTS) * Math.PI * 2;
      ring.push([0.5 + 0.5 * Math.cos(a), 0.5 + 0.5 * Math.sin(a)]);
    }
    unit = [ring];
  } else if (s.kind === 'path' && s.points && s.points.length >= 2) {
    unit = [sampleUnitPath(s.points, true), ...(s.subpaths ?? []).filter((p) => p.length >= 2).map((p) => sampleUnitPath(p, true))];
  } else {
    unit = [[[0, 0], [1, 0], [1, 1], [0, 1]]];
  }
  const cx = s.x + s.w / 2;
  const cy = s.y + s.h / 2;
  const r = ((s.rotation ?? 0) * Math.PI) / 180;
  const cos = Math.cos(r);
  const sin = Math.sin(r);
  return unit.map((ring) =>
    ring.map(([u, v]) => {
      const fu = s.flipX ? 1 - u : u;
      const fv = s.flipY ? 1 - v : v;
      const dx = s.x + fu * s.w - cx;
      const dy = s.y + fv * s.h - cy;
      return [cx + dx * cos - dy * sin, cy + dx * sin + dy * cos] as [number, number];
    }),
  );
}

function toPolygon(s: Shape): Polygon {
  return shapeRings(s).map((ring) => {
    const closed = [...ring];
    const [fx, fy] = closed[0];
    const [lx, ly] = closed[closed.length - 1];
    if (fx !== lx || fy !== ly) closed.push([fx, fy]);
    return closed as Ring;
  });
}

export interface BooleanResult {
  box: Box;
  points: PathPoint[];
  subpaths: PathPoint[][];
}

/** The result path's box and normalised rings, or null when nothing (or nothing of size) remains. */
export function booleanGeometry(op: BooleanOperation | string, operands: Shape[]): BooleanResult | null {
  if (operands.length < 2) return null;
  const [first, ...rest] = operands.map(toPolygon) as Geom[];
  let result;
  if (op === 'union') result = polygonClipping.union(first, ...rest);
  else if (op === 'intersect') result = polygonClipping.intersection(first, ...rest);
  else if (op === 'exclude') result = polygonClipping.xor(first, ...rest);
  else result = polygonClipping.difference(first, ...rest);
  // Rings come closed (last point repeats the first); a triangle is four points.
  const rings = result.flat().filter((r) => r.length >= 4).map((r) => r.slice(0, -1));
  if (rings.length === 0) return null;
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const r of rings)
    for (const [x, y] of r) {
      x0 = Math.min(x0, x);
      y0 = Math.min(y0, y);
      x1 = Math.max(x1, x);
      y1 = Math.max(y1, y);
    }
  const w = x1 - x0;
  const h = y1 - y0;
  if (!(w > 0) || !(h > 0)) return null;
  const norm = (r: [number, number][]) => r.map(([x, y]) => ({ x: (x - x0) / w, y: (y - y0) / h }));
  return { box: { x: x0, y: y0, w, h }, points: norm(rings[0]), subpaths: rings.slice(1).map(norm) };
}

/** Area covered by a set of normalised rings under the even-odd rule (shoelace per ring). */
export function ringArea(points: { x: number; y: number }[], box: Box): number {
  let a = 0;
  for (let i = 0; i < points.length; i++) {
    const p = points[i];
    const q = points[(i + 1) % points.length];
    a += p.x * box.w * (q.y * box.h) - q.x * box.w * (p.y * box.h);
  }
  return Math.abs(a) / 2;
}
