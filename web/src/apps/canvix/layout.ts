// Auto-layout (computed for drawing, exporting and summaries; stored boxes stay as they are) and
// the constraints that children of a plain frame follow when the frame is resized.
import type { Box, Shape } from './types';

export const isAutoLayout = (s: Shape | undefined): boolean =>
  !!s && s.kind === 'frame' && (s.layoutMode === 'horizontal' || s.layoutMode === 'vertical');

const inFlow = (s: Shape) => s.layoutPositioning !== 'absolute';

/** Every shape's box with auto-layout applied, by id. */
export function layoutBoxes(shapes: Shape[]): Map<string, Box> {
  const boxes = new Map<string, Box>(shapes.map((s) => [s.id, { x: s.x, y: s.y, w: s.w, h: s.h }]));
  const byId = new Map(shapes.map((s) => [s.id, s]));
  const children = new Map<string, Shape[]>();
  for (const s of shapes) {
    if (!s.parentId) continue;
    const list = children.get(s.parentId) ?? [];
    list.push(s);
    children.set(s.parentId, list);
  }
  const shift = (id: string, dx: number, dy: number) => {
    if (!dx && !dy) return;
    for (const c of children.get(id) ?? []) {
      const b = boxes.get(c.id)!;
      b.x += dx;
      b.y += dy;
      shift(c.id, dx, dy);
    }
  };
  const done = new Set<string>();
  const active = new Set<string>();

  const lay = (frame: Shape) => {
    if (active.has(frame.id)) return; // a cycle in stored parents lays out nothing twice
    active.add(frame.id);
    done.add(frame.id);
    const kids = (children.get(frame.id) ?? []).filter(inFlow);
    for (const k of kids) if (isAutoLayout(k)) lay(k);
    const fb = boxes.get(frame.id)!;
    const horiz = frame.layoutMode === 'horizontal';
    const spacing = frame.itemSpacing ?? 0;
    const pt = frame.paddingTop ?? 0;
    const pr = frame.paddingRight ?? 0;
    const pb = frame.paddingBottom ?? 0;
    const pl = frame.paddingLeft ?? 0;
    const [padMain0, padMain1, padCross0, padCross1] = horiz ? [pl, pr, pt, pb] : [pt, pb, pl, pr];
    const mainOf = (b: Box) => (horiz ? b.w : b.h);
    const crossOf = (b: Box) => (horiz ? b.h : b.w);
    const mainSizing = (s: Shape) => (horiz ? s.layoutSizingH : s.layoutSizingV);
    const crossSizing = (s: Shape) => (horiz ? s.layoutSizingV : s.layoutSizingH);
    const n = kids.length;
    const gaps = spacing * Math.max(0, n - 1);
    const mainLen = kids.reduce((a, k) => a + mainOf(boxes.get(k.id)!), 0) + gaps;
    const crossLen = kids.reduce((a, k) => Math.max(a, crossOf(boxes.get(k.id)!)), 0);
    if (mainSizing(frame) === 'hug') {
      if (horiz) fb.w = mainLen + pl + pr;
      else fb.h = mainLen + pt + pb;
    }
    if (crossSizing(frame) === 'hug') {
      if (horiz) fb.h = crossLen + pt + pb;
      else fb.w = crossLen + pl + pr;
    }
    const innerMain = Math.max(0, mainOf(fb) - padMain0 - padMain1);
    const innerCross = Math.max(0, crossOf(fb) - padCross0 - padCross1);
    const fills = kids.filter((k) => mainSizing(k) === 'fill');
    const fixed = kids.filter((k) => mainSizing(k) !== 'fill').reduce((a, k) => a + mainOf(boxes.get(k.id)!), 0);
    const fillSize = fills.length ? Math.max(0, (innerMain - fixed - gaps) / fills.length) : 0;
    const sizes = kids.map((k) => {
      const b = boxes.get(k.id)!;
      return {
        main: mainSizing(k) === 'fill' ? fillSize : mainOf(b),
        cross: crossSizing(k) === 'fill' ? innerCross : crossOf(b),
      };
    });
    const total = sizes.reduce((a, s) => a + s.main, 0);
    const free = innerMain - total - gaps;
    let pos = padMain0;
    let gap = spacing;
    const align = frame.primaryAxisAlign ?? 'min';
    if (align === 'center') pos += free / 2;
    else if (align === 'max') pos += free;
    else if (align === 'space-between' && n > 1) gap = (innerMain - total) / (n - 1);
    const counter = frame.counterAxisAlign ?? 'min';
    kids.forEach((k, i) => {
      const b = boxes.get(k.id)!;
      const { main, cross } = sizes[i];
      let c = padCross0;
      if (crossSizing(k) !== 'fill') {
        if (counter === 'center') c += (innerCross - cross) / 2;
        else if (counter === 'max') c += innerCross - cross;
      }
      const nx = fb.x + (horiz ? pos : c);
      const ny = fb.y + (horiz ? c : pos);
      const nw = horiz ? main : cross;
      const nh = horiz ? cross : main;
      const resized = nw !== b.w || nh !== b.h;
      shift(k.id, nx - b.x, ny - b.y);
      Object.assign(b, { x: nx, y: ny, w: nw, h: nh });
      if (resized && isAutoLayout(k)) lay(k);
      pos += main + gap;
    });
    active.delete(frame.id);
  };

  for (const s of shapes) if (isAutoLayout(s) && !(s.parentId && isAutoLayout(byId.get(s.parentId)))) lay(s);
  for (const s of shapes) if (isAutoLayout(s) && !done.has(s.id)) lay(s);
  return boxes;
}

/** The shapes with their auto-layout boxes in place of the stored ones. */
export function applyAutoLayout(shapes: Shape[]): Shape[] {
  if (!shapes.some(isAutoLayout)) return shapes;
  const boxes = layoutBoxes(shapes);
  return shapes.map((s) => {
    const b = boxes.get(s.id)!;
    return b.x === s.x && b.y === s.y && b.w === s.w && b.h === s.h ? s : { ...s, ...b };
  });
}

/**
 * New boxes for the descendants of a plain frame resized from one box to another: each child
 * follows its constraints and passes the rule on to its own children when it is a plain frame.
 */
export function constrainChildren(shapes: Shape[], frameId: string, from: Box, to: Box, minSize: number): Map<string, Box> {
  const out = new Map<string, Box>();
  const children = (id: string) => shapes.filter((s) => s.parentId === id);
  const moveTree = (id: string, dx: number, dy: number) => {
    for (const c of children(id)) {
      out.set(c.id, { x: c.x + dx, y: c.y + dy, w: c.w, h: c.h });
      moveTree(c.id, dx, dy);
    }
  };
  const axis = (c0: number, cs: number, o0: number, os: number, n0: number, ns: number, rule: string): [number, number] => {
    const before = c0 - o0;
    const after = o0 + os - (c0 + cs);
    switch (rule) {
      case 'right':
      case 'bottom':
        return [n0 + ns - after - cs, cs];
      case 'left-right':
      case 'top-bottom':
        return [n0 + before, Math.max(minSize, ns - before - after)];
      case 'center':
      case 'center-v': {
        const rel = os ? (c0 + cs / 2 - o0) / os : 0.5;
        return [n0 + rel * ns - cs / 2, cs];
      }
      case 'scale': {
        const k = os ? ns / os : 1;
        return [n0 + before * k, Math.max(minSize, cs * k)];
      }
      default:
        return [n0 + before, cs];
    }
  };
  const walk = (id: string, from: Box, to: Box, plain: boolean) => {
    for (const c of children(id)) {
      if (!plain) continue;
      const [x, w] = axis(c.x, c.w, from.x, from.w, to.x, to.w, c.constraintH ?? 'left');
      const [y, h] = axis(c.y, c.h, from.y, from.h, to.y, to.h, c.constraintV ?? 'top');
      const box = { x, y, w, h };
      out.set(c.id, box);
      if (c.kind === 'frame' && !isAutoLayout(c)) walk(c.id, c, box, true);
      else moveTree(c.id, x - c.x, y - c.y);
    }
  };
  const frame = shapes.find((s) => s.id === frameId);
  walk(frameId, from, to, !!frame && frame.kind === 'frame' && !isAutoLayout(frame));
  return out;
}
