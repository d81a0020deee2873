// Canvas actions shared by the keyboard, the menus and the panels.
import { create } from 'zustand';
import { childIndex, rootsOf, withDescendants } from './doc';
import { alignMoves, distributeMoves, selectionBox } from './geometry';
import { laidOutById } from './render';
import { docOps, useCanvixDoc, type ToolId } from './store';
import type { Box, Shape } from './types';

/** The canvas element's size in pixels, for zooming around its centre and fitting. */
export const viewSize = { w: 800, h: 600 };

/** State of the canvas view that is not part of the document. */
export const useCanvasUi = create<{ penAnchorCount: number; contextMenu: { x: number; y: number } | null; presenting: boolean }>(() => ({
  penAnchorCount: 0,
  contextMenu: null,
  presenting: false,
}));

const doc = () => useCanvixDoc.getState();

export const NO_FRAMES = 'No frames to present — create a frame first.';

/** The screens of the prototype: the page's top-level frames, in list order. */
export const screensOf = (shapes: Shape[]) => shapes.filter((s) => s.kind === 'frame' && !s.parentId && !s.hidden);

export function deleteSelection(): void {
  const s = doc();
  if (s.selection.size === 0) return;
  docOps.deleteShapes(withDescendants(s.shapes, s.selection));
}

export function selectAll(): void {
  docOps.selectMany(doc().shapes.filter((s) => !s.parentId && !s.hidden && !s.locked).map((s) => s.id));
}

export function zoomBy(factor: number): void {
  docOps.zoomAt(factor, { x: viewSize.w / 2, y: viewSize.h / 2 });
}

function fitBox(ids: string[] | null, margin: number): void {
  const s = doc();
  const laid = laidOutById(s.shapes);
  const list = (ids ?? s.shapes.filter((x) => !x.hidden).map((x) => x.id)).map((id) => laid.get(id)).filter((x) => !!x);
  const b = selectionBox(list);
  if (!b) return;
  const zoom = Math.min(8, Math.max(0.1, Math.min((viewSize.w - 2 * margin) / Math.max(1, b.w), (viewSize.h - 2 * margin) / Math.max(1, b.h))));
  useCanvixDoc.setState({
    viewport: { zoom, x: viewSize.w / 2 - (b.x + b.w / 2) * zoom, y: viewSize.h / 2 - (b.y + b.h / 2) * zoom },
  });
}

/**
 * Moves the view onto shapes that were just made when they lie outside it: centred on them, at the
 * zoom they fit in (never closer than now), so new work is never made out of sight.
 */
export function bringIntoView(ids: Iterable<string>, margin = 40): void {
  const laid = laidOutById(doc().shapes);
  const b = selectionBox([...ids].map((id) => laid.get(id)).filter((x) => !!x));
  if (b) bringBoxIntoView(b, margin);
}

/** `bringIntoView` of a box in canvas units, for shapes about to be placed there. */
export function bringBoxIntoView(b: Box, margin = 40): void {
  const v = doc().viewport;
  const left = (margin - v.x) / v.zoom;
  const top = (margin - v.y) / v.zoom;
  const right = (viewSize.w - margin - v.x) / v.zoom;
  const bottom = (viewSize.h - margin - v.y) / v.zoom;
  if (b.x >= left && b.y >= top && b.x + b.w <= right && b.y + b.h <= bottom) return;
  const fit = Math.min((viewSize.w - 2 * margin) / Math.max(1, b.w), (viewSize.h - 2 * margin) / Math.max(1, b.h));
  const zoom = Math.max(0.1, Math.min(v.zoom, fit));
  useCanvixDoc.setState({ viewport: { zoom, x: viewSize.w / 2 - (b.x + b.w / 2) * zoom, y: viewSize.h / 2 - (b.y + b.h / 2) * zoom } });
}

export const fitAll = () => fitBox(null, 40);
export const fitSelection = () => {
  const sel = [...doc().selection];
  if (sel.length) fitBox(sel, 80);
};

export function setTool(tool: ToolId): void {
  docOps.setTool(tool);
}

/** Moves of the selection's top-level shapes, as one history step. */
function applyMoves(moves: Map<string, { dx: number; dy: number }>): void {
  if (moves.size === 0) return;
  docOps.pushHistory();
  const s = doc();
  const all = new Map<string, { dx: number; dy: number }>();
  const kids = childIndex(s.shapes);
  for (const [id, m] of moves) for (const d of withDescendants(s.shapes, [id], kids)) all.set(d, m);
  docOps.patchMany(all.keys(), (x) => ({ x: x.x + all.get(x.id)!.dx, y: x.y + all.get(x.id)!.dy }));
}

export function nudgeSelection(dx: number, dy: number): void {
  const s = doc();
  const roots = rootsOf(s.shapes, s.selection);
  applyMoves(new Map(roots.map((id) => [id, { dx, dy }])));
}

function selectedItems() {
  const s = doc();
  const laid = laidOutById(s.shapes);
  return rootsOf(s.shapes, s.selection)
    .map((id) => laid.get(id))
    .filter((x) => !!x)
    .map((x) => ({ id: x.id, box: selectionBox([x])! }));
}

export function align(how: 'left' | 'center' | 'right' | 'top' | 'middle' | 'bottom'): void {
  applyMoves(alignMoves(selectedItems(), how));
}

export function distribute(axis: 'x' | 'y'): void {
  applyMoves(distributeMoves(selectedItems(), axis));
}

/** The box around the selection's top-level shapes, as laid out. */
export function selectionBounds(shapes: Shape[], selection: Iterable<string>) {
  const laid = laidOutById(shapes);
  return selectionBox(rootsOf(shapes, selection).map((id) => laid.get(id)).filter((x) => !!x));
}

/** Moves and scales the selection as one unit so that its box takes the given x, y, w or h. */
export function setSelectionBox(target: { x?: number; y?: number; w?: number; h?: number }): void {
  const s = doc();
  const b = selectionBounds(s.shapes, s.selection);
  if (!b) return;
  const nx = target.x ?? b.x;
  const ny = target.y ?? b.y;
  const kx = target.w !== undefined && b.w > 0 ? Math.max(1, target.w) / b.w : 1;
  const ky = target.h !== undefined && b.h > 0 ? Math.max(1, target.h) / b.h : 1;
  if (nx === b.x && ny === b.y && kx === 1 && ky === 1) return;
  docOps.pushHistory();
  docOps.patchMany(withDescendants(s.shapes, rootsOf(s.shapes, s.selection)), (x) => ({
    x: nx + (x.x - b.x) * kx,
    y: ny + (x.y - b.y) * ky,
    ...(kx !== 1 ? { w: x.w * kx } : {}),
    ...(ky !== 1 ? { h: x.h * ky } : {}),
  }));
}
