// Building design plans into the canvas: tokens become document variables, each screen a root
// frame with its nodes, all added as one batch so a single undo removes them.
import { ulid } from '../../../lib/ulid';
import { docOps, useCanvixDoc } from '../store';
import { boundsOf, rotatedBounds } from '../doc';
import { applyAutoLayout } from '../layout';
import type { Box, Shape, Sizing } from '../types';
import type { DesignPlan, PlanLayout, PlanNode } from './reply';

const num = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const SIZING = new Set(['hug', 'fill', 'fixed']);
const ALIGN = new Set(['min', 'center', 'max', 'space-between']);

function layoutProps(l: PlanLayout | undefined): Partial<Shape> {
  const mode = l?.mode === 'horizontal' || l?.mode === 'vertical' ? l.mode : 'none';
  const pad = num(l?.padding, 0);
  const primary = ALIGN.has(l?.primaryAlign ?? '') ? l!.primaryAlign : 'min';
  const counter = ALIGN.has(l?.counterAlign ?? '') && l!.counterAlign !== 'space-between' ? l!.counterAlign : 'min';
  return {
    layoutMode: mode,
    itemSpacing: num(l?.gap, 0),
    paddingTop: pad,
    paddingRight: pad,
    paddingBottom: pad,
    paddingLeft: pad,
    primaryAxisAlign: primary as Shape['primaryAxisAlign'],
    counterAxisAlign: counter as Shape['counterAxisAlign'],
  };
}

// An unnamed layer is called by its text, or by what it stands for.
function nodeName(node: PlanNode, kind: string): string {
  if (typeof node.name === 'string' && node.name.trim()) return node.name.trim();
  const text = kind === 'text' && typeof node.text === 'string' ? node.text.replace(/\s+/g, ' ').trim() : '';
  if (text) return text.length > 40 ? `${text.slice(0, 39)}…` : text;
  return node.type === 'image' ? 'Image' : kind;
}

/** Shapes of one plan placed with its screen at (x, y); `vars` maps token names to variable ids. */
export function planShapes(plan: DesignPlan, x: number, y: number, vars: Map<string, string>): Shape[] {
  const fill = (v: unknown, d: string) => {
    if (typeof v !== 'string' || !v.trim()) return d;
    if (v.startsWith('color/')) {
      const id = vars.get(v.slice(6));
      return id ? `var:${id}` : d;
    }
    return v;
  };
  const out: Shape[] = [];
  const screen = plan.screen;
  const rootId = ulid();
  out.push({
    id: rootId,
    name: typeof screen.name === 'string' && screen.name ? screen.name : 'Screen',
    kind: 'frame',
    parentId: null,
    x,
    y,
    w: num(screen.w, 1440),
    h: num(screen.h, 1024),
    radius: 0,
    fill: fill(screen.fill, '#ffffff'),
    stroke: 'none',
    ...layoutProps(screen.layout),
  });
  const add = (node: PlanNode, parentId: string) => {
    if (!node || typeof node !== 'object') return;
    const kind = node.type === 'frame' || node.type === 'text' || node.type === 'ellipse' ? node.type : 'rect';
    const id = ulid();
    const shape: Shape = {
      id,
      name: nodeName(node, kind),
      kind,
      parentId,
      x,
      y,
      w: num(node.w, 100),
      h: num(node.h, 40),
      fill: fill(node.fill, '#d9d9d9'),
      stroke: 'none',
    };
    if (SIZING.has(node.sizingH ?? '')) shape.layoutSizingH = node.sizingH as Sizing;
    if (SIZING.has(node.sizingV ?? '')) shape.layoutSizingV = node.sizingV as Sizing;
    if (Array.isArray(node.effects)) shape.effects = node.effects as Shape['effects'];
    if (kind === 'frame' || kind === 'rect') shape.radius = num(node.radius, 0);
    if (kind === 'frame') Object.assign(shape, layoutProps(node.layout));
    if (kind === 'text') {
      shape.text = typeof node.text === 'string' ? node.text : '';
      shape.fontSize = num(node.fontSize, 16);
      if (node.fontWeight !== undefined) shape.fontWeight = node.fontWeight;
      if (typeof node.lineHeight === 'number') shape.lineHeight = node.lineHeight;
      if (node.textAlign === 'left' || node.textAlign === 'center' || node.textAlign === 'right') shape.textAlign = node.textAlign;
    }
    out.push(shape);
    if (kind === 'frame' && Array.isArray(node.children)) for (const c of node.children) add(c, id);
  };
  for (const c of Array.isArray(screen.children) ? screen.children : []) add(c, rootId);
  return out;
}

/** Sets the plans' colour tokens as variables and returns token name → variable id. */
function tokenVariables(plans: DesignPlan[]): Map<string, string> {
  const vars = new Map<string, string>();
  for (const plan of plans) {
    for (const t of Array.isArray(plan.tokens?.colors) ? plan.tokens!.colors! : []) {
      if (!t || typeof t.name !== 'string' || typeof t.value !== 'string') continue;
      const s = useCanvixDoc.getState();
      const existing = s.variables.find((v) => v.name === t.name);
      if (existing) {
        docOps.setVariableValue(existing.id, s.activeModeId, t.value);
        vars.set(t.name, existing.id);
      } else vars.set(t.name, docOps.addVariable(t.name, t.value, 'color'));
    }
  }
  return vars;
}

export const CONTENT_GAP = 160;

/**
 * Where new content of the given size goes without covering what the page holds: its wanted place
 * when that is free, else right of everything drawn, level with its top, 160 units away.
 */
export function freeSpot(shapes: Shape[], want: Box): { x: number; y: number } {
  const boxes = applyAutoLayout(shapes).filter((s) => !s.parentId && !s.hidden).map(rotatedBounds);
  const hits = (b: Box) => boxes.some((o) => b.x < o.x + o.w && o.x < b.x + b.w && b.y < o.y + o.h && o.y < b.y + b.h);
  if (!hits(want)) return { x: want.x, y: want.y };
  const all = boundsOf(boxes)!;
  return { x: Math.round(all.x + all.w + CONTENT_GAP), y: Math.round(all.y) };
}

/**
 * Builds one plan at (120, 120), or several side by side 160 units apart, in free space right of
 * what the page holds; returns the root ids.
 */
export function buildPlans(plans: DesignPlan[]): string[] {
  if (!plans.length) return [];
  const vars = tokenVariables(plans);
  const shapes: Shape[] = [];
  const roots: string[] = [];
  const existing = useCanvixDoc.getState().shapes;
  const start = existing.some((s) => !s.hidden) ? freeSpot(existing, { x: 120, y: 120, w: Infinity, h: Infinity }) : { x: 120, y: 120 };
  let x = start.x;
  for (const plan of plans) {
    const built = planShapes(plan, x, start.y, vars);
    roots.push(built[0].id);
    shapes.push(...built);
    x += built[0].w + 160;
  }
  docOps.addShapesBatch(shapes, roots[0]);
  return roots;
}
