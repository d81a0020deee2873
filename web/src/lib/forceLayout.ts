// The two-dimensional force layout that the apps' graphs share (the Command Center's memory graph,
// Learn's constellations): pairwise repulsion, springs along edges, a pull towards an anchor or the
// centre, damped and capped velocities, inside a fixed area.

export const AREA_W = 1000;
export const AREA_H = 700;
const REPULSION = 9000;
const SPRING = 0.035;
const SPRING_ANCHORED = 0.012;
const REST_LENGTH = 110;
const ANCHOR_PULL = 0.08;
const CENTRE_PULL = 0.012;
const DAMPING = 0.9;
const MAX_SPEED = 30;
const INSET = 40;
const SETTLE_SPEED = 0.4;
const INSTANT_STEPS = 280;
const MAX_FRAMES = 400;

export interface LayoutNode {
  x: number;
  y: number;
  vx: number;
  vy: number;
  anchor?: { x: number; y: number } | null;
  fixed?: boolean;
}

/** Edges as pairs of node indices. */
export type LayoutEdge = readonly [number, number];

/** Nodes spread evenly on a circle of a third of the smaller side around the centre. */
export function circleStart(count: number): LayoutNode[] {
  const r = Math.min(AREA_W, AREA_H) / 3;
  return Array.from({ length: count }, (_, i) => {
    const a = (2 * Math.PI * i) / Math.max(1, count);
    return { x: AREA_W / 2 + r * Math.cos(a), y: AREA_H / 2 + r * Math.sin(a), vx: 0, vy: 0 };
  });
}

const cap = (v: number) => Math.max(-MAX_SPEED, Math.min(MAX_SPEED, v));

/** One step in place; answers the largest speed of a free node (the sum of both components). */
export function stepLayout(nodes: LayoutNode[], edges: readonly LayoutEdge[]): number {
  const n = nodes.length;
  const fx = new Float64Array(n);
  const fy = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    for (let j = i + 1; j < n; j++) {
      let dx = nodes[j].x - nodes[i].x;
      let dy = nodes[j].y - nodes[i].y;
      // Coincident nodes would divide by zero; a fixed nudge separates them.
      if (dx === 0 && dy === 0) {
        dx = 0.01;
        dy = 0.01;
      }
      const d2 = dx * dx + dy * dy;
      const d = Math.sqrt(d2);
      const f = REPULSION / d2;
      fx[i] -= (f * dx) / d;
      fy[i] -= (f * dy) / d;
      fx[j] += (f * dx) / d;
      fy[j] += (f * dy) / d;
    }
  }
  const anchored = nodes.some((nd) => nd.anchor);
  const k = anchored ? SPRING_ANCHORED : SPRING;
  for (const [a, b] of edges) {
    if (a === b || !nodes[a] || !nodes[b]) continue;
    const dx = nodes[b].x - nodes[a].x;
    const dy = nodes[b].y - nodes[a].y;
    const d = Math.sqrt(dx * dx + dy * dy) || 0.01;
    const f = k * (d - REST_LENGTH);
    fx[a] += (f * dx) / d;
    fy[a] += (f * dy) / d;
    fx[b] -= (f * dx) / d;
    fy[b] -= (f * dy) / d;
  }
  let fastest = 0;
  for (let i = 0; i < n; i++) {
    const nd = nodes[i];
    if (nd.fixed) {
      nd.vx = 0;
      nd.vy = 0;
      continue;
    }
    if (nd.anchor) {
      fx[i] += ANCHOR_PULL * (nd.anchor.x - nd.x);
      fy[i] += ANCHOR_PULL * (nd.anchor.y - nd.y);
    } else {
      fx[i] += CENTRE_PULL * (AREA_W / 2 - nd.x);
      fy[i] += CENTRE_PULL * (AREA_H / 2 - nd.y);
    }
    nd.vx = cap((nd.vx + fx[i]) * DAMPING);
    nd.vy = cap((nd.vy + fy[i]) * DAMPING);
    nd.x = Math.max(INSET, Math.min(AREA_W - INSET, nd.x + nd.vx));
    nd.y = Math.max(INSET, Math.min(AREA_H - INSET, nd.y + nd.vy));
    fastest = Math.max(fastest, Math.abs(nd.vx) + Math.abs(nd.vy));
  }
  return fastest;
}

export interface LayoutRun {
  cancel(): void;
}

export interface LayoutOptions {
  reducedMotion: boolean;
  /** Called after each drawn step (once after the instant run). */
  onFrame: () => void;
  frame?: (cb: () => void) => number;
  cancelFrame?: (id: number) => void;
  /** The speed below which the layout counts as settled, the steps run at once, the frame budget. */
  settleSpeed?: number;
  instantSteps?: number;
  maxFrames?: number;
}

/**
 * Settles the layout: all at once with reduced motion or a single node, otherwise one step per
 * frame until nothing moves faster than the bound, within a frame budget.
 */
export function runLayout(nodes: LayoutNode[], edges: readonly LayoutEdge[], opts: LayoutOptions): LayoutRun {
  if (opts.reducedMotion || nodes.length <= 1) {
    for (let i = 0; i < (opts.instantSteps ?? INSTANT_STEPS); i++) stepLayout(nodes, edges);
    opts.onFrame();
    return { cancel: () => {} };
  }
  const frame = opts.frame ?? ((cb) => requestAnimationFrame(cb));
  const cancelFrame = opts.cancelFrame ?? ((id) => cancelAnimationFrame(id));
  let frames = 0;
  let id: number | null = null;
  const tick = () => {
    id = null;
    const moving = stepLayout(nodes, edges) > (opts.settleSpeed ?? SETTLE_SPEED);
    frames++;
    opts.onFrame();
    if (moving && frames < (opts.maxFrames ?? MAX_FRAMES)) id = frame(tick);
  };
  id = frame(tick);
  return {
    cancel: () => {
      if (id !== null) cancelFrame(id);
      id = null;
    },
  };
}

export const prefersReducedMotion = (): boolean =>
  typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

/** The view box around the nodes with a margin, as an SVG viewBox value. */
export function fitViewBox(nodes: readonly { x: number; y: number }[], margin: number): string {
  if (nodes.length === 0) return `0 0 ${AREA_W} ${AREA_H}`;
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const n of nodes) {
    x0 = Math.min(x0, n.x);
    y0 = Math.min(y0, n.y);
    x1 = Math.max(x1, n.x);
    y1 = Math.max(y1, n.y);
  }
  return `${x0 - margin} ${y0 - margin} ${x1 - x0 + 2 * margin} ${y1 - y0 + 2 * margin}`;
}
