// Geometry of the canvas gestures, kept apart from the view so that it can be tested alone.
import { boundsOf, normalizeAngle, rotatedBounds, withDescendants } from './doc';
import { constrainChildren, isAutoLayout } from './layout';
import type { Box, PathPoint, Shape } from './types';

export const MIN_SIZE = 4;
export const SNAP_DISTANCE = 8;

export type Handle = 'nw' | 'n' | 'ne' | 'e' | 'se' | 's' | 'sw' | 'w';
export const HANDLES: Handle[] = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];

export interface Guide {
  axis: 'x' | 'y';
  at: number;
  from: number;
  to: number;
}

const lines = (b: Box, axis: 'x' | 'y') => (axis === 'x' ? [b.x, b.x + b.w / 2, b.x + b.w] : [b.y, b.y + b.h / 2, b.y + b.h]);

/**
 * The snapped offset of a moving box: per axis the nearest of its three lines to the same lines
 * of the other boxes within the snap distance, else (with grid snap) the grid.
 */
export function snapMove(box0: Box, dx: number, dy: number, others: Box[], grid: number | null): { dx: number; dy: number; guides: Guide[] } {
  const guides: Guide[] = [];
  const moved = { ...box0, x: box0.x + dx, y: box0.y + dy };
  const out = { dx, dy };
  for (const axis of ['x', 'y'] as const) {
    let best: { diff: number; at: number; other: Box } | null = null;
    for (const o of others) {
      for (const m of lines(moved, axis))
        for (const l of lines(o, axis)) {
          const diff = l - m;
          if (Math.abs(diff) <= SNAP_DISTANCE && (!best || Math.abs(diff) < Math.abs(best.diff))) best = { diff, at: l, other: o };
        }
    }
    const key = axis === 'x' ? 'dx' : 'dy';
    if (best) {
      out[key] += best.diff;
      const lo = axis === 'x' ? Math.min(moved.y, best.other.y) : Math.min(moved.x, best.other.x);
      const hi = axis === 'x' ? Math.max(moved.y + moved.h, best.other.y + best.other.h) : Math.max(moved.x + moved.w, best.other.x + best.other.w);
      guides.push({ axis, at: best.at, from: lo, to: hi });
    } else if (grid) {
      const origin = axis === 'x' ? box0.x : box0.y;
      out[key] = Math.round((origin + out[key]) / grid) * grid - origin;
    }
  }
  return { ...out, guides };
}

/** The box after dragging a handle by (dx, dy); a negative extent flips, sizes stay at least 4. */
export function resizeBox(b: Box, handle: Handle, dx: number, dy: number, keepAspect: boolean): { box: Box; flipX: boolean; flipY: boolean } {
  let x0 = b.x;
  let y0 = b.y;
  let x1 = b.x + b.w;
  let y1 = b.y + b.h;
  if (handle.includes('w')) x0 += dx;
  if (handle.includes('e')) x1 += dx;
  if (handle.includes('n')) y0 += dy;
  if (handle.includes('s')) y1 += dy;
  if (keepAspect && handle.length === 2 && b.w > 0 && b.h > 0) {
    let w = x1 - x0;
    let h = y1 - y0;
    if (Math.abs(w) / b.w > Math.abs(h) / b.h) h = (Math.sign(h) || 1) * (Math.abs(w) * b.h) / b.w;
    else w = (Math.sign(w) || 1) * (Math.abs(h) * b.w) / b.h;
    if (handle.includes('w')) x0 = x1 - w;
    else x1 = x0 + w;
    if (handle.includes('n')) y0 = y1 - h;
    else y1 = y0 + h;
  }
  const flipX = x1 < x0;
  const flipY = y1 < y0;
  let w = Math.abs(x1 - x0);
  let h = Math.abs(y1 - y0);
  let x = Math.min(x0, x1);
  let y = Math.min(y0, y1);
  if (w < MIN_SIZE) {
    if (handle.includes('w') !== flipX) x -= MIN_SIZE - w;
    w = MIN_SIZE;
  }
  if (h < MIN_SIZE) {
    if (handle.includes('n') !== flipY) y -= MIN_SIZE - h;
    h = MIN_SIZE;
  }
  return { box: { x, y, w, h }, flipX, flipY };
}

/** Patches for every shape of a resize of the roots from box `from` to `to`. */
export function resizePatches(all: Shape[], roots: string[], from: Box, to: Box, flipX: boolean, flipY: boolean): Map<string, Partial<Shape>> {
  const out = new Map<string, Partial<Shape>>();
  const sx = from.w ? to.w / from.w : 1;
  const sy = from.h ? to.h / from.h : 1;
  const byId = new Map(all.map((s) => [s.id, s]));
  for (const id of roots) {
    const o = byId.get(id);
    if (!o) continue;
    const relX = flipX ? from.x + from.w - (o.x + o.w) : o.x - from.x;
    const relY = flipY ? from.y + from.h - (o.y + o.h) : o.y - from.y;
    const box = {
      x: to.x + relX * sx,
      y: to.y + relY * sy,
      w: Math.max(MIN_SIZE, o.w * sx),
      h: Math.max(MIN_SIZE, o.h * sy),
    };
    const patch: Partial<Shape> = { ...box };
    if (flipX) patch.flipX = !o.flipX;
    if (flipY) patch.flipY = !o.flipY;
    out.set(id, patch);
    if (o.kind === 'frame' && !isAutoLayout(o)) {
      for (const [cid, b] of constrainChildren(all, id, o, box, MIN_SIZE)) out.set(cid, b);
    } else {
      for (const d of withDescendants(all, [id])) {
        if (d === id) continue;
        const s = byId.get(d)!;
        out.set(d, { x: s.x + box.x - o.x, y: s.y + box.y - o.y });
      }
    }
  }
  return out;
}

/** Rotation of the roots by `delta` degrees around the pivot: centres turn, angles add up. */
export function rotatePatches(all: Shape[], roots: string[], pivot: { x: number; y: number }, delta: number): Map<string, Partial<Shape>> {
  const out = new Map<string, Partial<Shape>>();
  const r = (delta * Math.PI) / 180;
  const cos = Math.cos(r);
  const sin = Math.sin(r);
  const byId = new Map(all.map((s) => [s.id, s]));
  for (const id of roots) {
    const o = byId.get(id);
    if (!o) continue;
    const cx = o.x + o.w / 2 - pivot.x;
    const cy = o.y + o.h / 2 - pivot.y;
    const nx = pivot.x + cx * cos - cy * sin - o.w / 2;
    const ny = pivot.y + cx * sin + cy * cos - o.h / 2;
    const ox = nx - o.x;
    const oy = ny - o.y;
    out.set(id, { x: nx, y: ny, rotation: normalizeAngle((o.rotation ?? 0) + delta) });
    for (const d of withDescendants(all, [id])) {
      if (d === id) continue;
      const s = byId.get(d)!;
      out.set(d, { x: s.x + ox, y: s.y + oy });
    }
  }
  return out;
}

/** The rotation step a drag produced: Shift rounds to 15°. */
export const rotationStep = (total: number, shift: boolean) => (shift ? Math.round(total / 15) * 15 : total);

/** Angle difference folded into (-180, 180], for following a drag across the ±180° seam. */
export const angleDiff = (a: number, b: number) => {
  let d = a - b;
  while (d > 180) d -= 360;
  while (d <= -180) d += 360;
  return d;
};

export const selectionBox = (shapes: Shape[]): Box | null => boundsOf(shapes.map(rotatedBounds));

export const intersects = (a: Box, b: Box) => a.x <= b.x + b.w && b.x <= a.x + a.w && a.y <= b.y + b.h && b.y <= a.y + a.h;

/** Absolute anchors (with absolute control points) made into a path box and normalised points. */
export function normalizePath(anchors: PathPoint[]): { box: Box; points: PathPoint[] } {
  const xs: number[] = [];
  const ys: number[] = [];
  for (const p of anchors) {
    xs.push(p.x, ...(p.cpInX !== undefined ? [p.cpInX] : []), ...(p.cpOutX !== undefined ? [p.cpOutX] : []));
    ys.push(p.y, ...(p.cpInY !== undefined ? [p.cpInY] : []), ...(p.cpOutY !== undefined ? [p.cpOutY] : []));
  }
  const x = Math.min(...xs);
  const y = Math.min(...ys);
  const w = Math.max(1, Math.max(...xs) - x);
  const h = Math.max(1, Math.max(...ys) - y);
  const nx = (v: number) => (v - x) / w;
  const ny = (v: number) => (v - y) / h;
  const points = anchors.map((p) => {
    const q: PathPoint = { x: nx(p.x), y: ny(p.y) };
    if (p.cpInX !== undefined && p.cpInY !== undefined) Object.assign(q, { cpInX: nx(p.cpInX), cpInY: ny(p.cpInY) });
    if (p.cpOutX !== undefined && p.cpOutY !== undefined) Object.assign(q, { cpOutX: nx(p.cpOutX), cpOutY: ny(p.cpOutY) });
    return q;
  });
  return { box: { x, y, w, h }, points };
}

/** A path's normalised points in canvas units. */
export function absolutePoints(s: Shape): PathPoint[] {
  const X = (u: number) => s.x + u * s.w;
  const Y = (v: number) => s.y + v * s.h;
  return (s.points ?? []).map((p) => {
    const q: PathPoint = { x: X(p.x), y: Y(p.y) };
    if (p.cpInX !== undefined && p.cpInY !== undefined) Object.assign(q, { cpInX: X(p.cpInX), cpInY: Y(p.cpInY) });
    if (p.cpOutX !== undefined && p.cpOutY !== undefined) Object.assign(q, { cpOutX: X(p.cpOutX), cpOutY: Y(p.cpOutY) });
    return q;
  });
}

/** Alignment of two or more boxes: moves by id. */
export function alignMoves(items: { id: string; box: Box }[], how: 'left' | 'center' | 'right' | 'top' | 'middle' | 'bottom'): Map<string, { dx: number; dy: number }> {
  const out = new Map<string, { dx: number; dy: number }>();
  const b = boundsOf(items.map((i) => i.box));
  if (!b) return out;
  for (const { id, box } of items) {
    let dx = 0;
    let dy = 0;
    if (how === 'left') dx = b.x - box.x;
    if (how === 'center') dx = b.x + b.w / 2 - (box.x + box.w / 2);
    if (how === 'right') dx = b.x + b.w - (box.x + box.w);
    if (how === 'top') dy = b.y - box.y;
    if (how === 'middle') dy = b.y + b.h / 2 - (box.y + box.h / 2);
    if (how === 'bottom') dy = b.y + b.h - (box.y + box.h);
    out.set(id, { dx, dy });
  }
  return out;
}

/** Equal gaps between three or more boxes ordered by their centres; the outer two stay. */
export function distributeMoves(items: { id: string; box: Box }[], axis: 'x' | 'y'): Map<string, { dx: number; dy: number }> {
  const out = new Map<string, { dx: number; dy: number }>();
  if (items.length < 3) return out;
  const pos = (b: Box) => (axis === 'x' ? b.x : b.y);
  const size = (b: Box) => (axis === 'x' ? b.w : b.h);
  const sorted = [...items].sort((a, b) => pos(a.box) + size(a.box) / 2 - (pos(b.box) + size(b.box) / 2));
  const first = sorted[0].box;
  const last = sorted[sorted.length - 1].box;
  const span = pos(last) + size(last) - pos(first);
  const total = sorted.reduce((a, i) => a + size(i.box), 0);
  const gap = (span - total) / (sorted.length - 1);
  let at = pos(first) + size(first) + gap;
  for (const item of sorted.slice(1, -1)) {
    const d = at - pos(item.box);
    out.set(item.id, axis === 'x' ? { dx: d, dy: 0 } : { dx: 0, dy: d });
    at += size(item.box) + gap;
  }
  return out;
}
