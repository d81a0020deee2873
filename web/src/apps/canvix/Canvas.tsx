// The interactive canvas: drawing tools, selection with move, resize and rotate, snapping,
// marquee, pen paths, Space-pan, wheel zoom and the keyboard table.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent as RPointerEvent, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { rootsOf, rotatedBounds, withDescendants } from './doc';
import {
  absolutePoints,
  angleDiff,
  HANDLES,
  intersects,
  MIN_SIZE,
  normalizePath,
  resizeBox,
  resizePatches,
  rotatePatches,
  rotationStep,
  selectionBox,
  snapMove,
  type Guide,
  type Handle,
} from './geometry';
import { setExportSvgRef } from './exporting';
import { DrawShapes, laidOutById } from './render';
import { registerDropZone } from '../../shell/dropZones';
import { useWindows } from '../../shell/windows';
import { importDroppedImages, useImportProgress } from './imports';
import { keyAction } from './keys';
import { docOps, useCanvixDoc, type ToolId } from './store';
import type { Box, PathPoint, Shape } from './types';
import {
  deleteSelection,
  fitAll,
  fitSelection,
  nudgeSelection,
  selectAll,
  useCanvasUi,
  viewSize,
  zoomBy,
} from './editing';

// Drawn as a line icon like its neighbours; a picture emoji would show in colour.
const IMAGE_GLYPH = (
  <svg aria-hidden width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" strokeWidth="1.2" strokeLinejoin="round">
    <rect x="1.5" y="2.5" width="11" height="9" rx="1" />
    <circle cx="5" cy="5.5" r="1" />
    <path d="M2 10.5l3.5-3 2.5 2 2-1.5 2.5 2" />
  </svg>
);

export const TOOLS: { id: ToolId; title: string; key: string; glyph: ReactNode }[] = [
  { id: 'select', title: 'Select', key: 'V', glyph: '➤' },
  { id: 'frame', title: 'Frame · group container', key: 'F', glyph: '#' },
  { id: 'rect', title: 'Rectangle', key: 'R', glyph: '▭' },
  { id: 'ellipse', title: 'Ellipse', key: 'O', glyph: '◯' },
  { id: 'text', title: 'Text', key: 'T', glyph: 'T' },
  { id: 'pen', title: 'Pen · click anchors · Enter to commit', key: 'P', glyph: '✎' },
  { id: 'image', title: 'Image · place from Archives', key: 'I', glyph: IMAGE_GLYPH },
];

export const CULL_THRESHOLD = 120;
const MARQUEE_FILL = 'rgba(13, 153, 255, 0.08)';
const ACCENT = '#0d99ff';

type Pt = { x: number; y: number };

type Gesture =
  | { kind: 'draw'; tool: 'rect' | 'ellipse' | 'frame'; start: Pt; cur: Pt }
  | { kind: 'move'; start: Pt; all: Shape[]; roots: string[]; box0: Box; began: boolean; moving?: Set<string>; others?: Box[]; orig?: Map<string, Shape> }
  | { kind: 'resize'; handle: Handle; start: Pt; all: Shape[]; roots: string[]; box0: Box; orig: Map<string, Shape> }
  | { kind: 'rotate'; pivot: Pt; last: number; total: number; all: Shape[]; roots: string[]; orig: Map<string, Shape> }
  | { kind: 'marquee'; start: Pt; cur: Pt; base: Set<string> }
  | { kind: 'pan'; last: Pt }
  | { kind: 'pen'; index: number }
  | { kind: 'anchor'; id: string; index: number; part: 'anchor' | 'in' | 'out'; began: boolean };

// Attributes of drawn shapes, kept as constants so that unchanged shapes are not drawn again.
const EDITING_ATTRS = { style: { visibility: 'hidden' as const } };
const LOCKED_ATTRS = { style: { pointerEvents: 'none' as const } };

// What the canvas does for the menu actions that have keys (the File keys act in the whole app).
export const CANVAS_KEY_RUN: Record<string, (sel: string[]) => unknown> = {
  'canvix.undo': () => docOps.undo(),
  'canvix.redo': () => docOps.redo(),
  'canvix.copy': (sel) => docOps.copy(sel),
  'canvix.cut': (sel) => docOps.cut(sel),
  'canvix.paste': () => docOps.paste(),
  'canvix.duplicate': (sel) => docOps.duplicate(sel),
  'canvix.selectAll': () => selectAll(),
  'canvix.group': (sel) => docOps.groupAsFrame(sel),
  'canvix.ungroup': (sel) => docOps.ungroup(sel),
  'canvix.gridSnap': () => docOps.toggleGridSnap(),
  'canvix.bringToFront': (sel) => docOps.bringToFront(sel),
  'canvix.sendToBack': (sel) => docOps.sendToBack(sel),
};

export const isTypingTarget = (t: EventTarget | null) =>
  t instanceof HTMLElement && (t.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName));

export function Canvas({ onPickImage }: { onPickImage: () => void }) {
  const shapes = useStore(useCanvixDoc, (s) => s.shapes);
  const selection = useStore(useCanvixDoc, (s) => s.selection);
  const viewport = useStore(useCanvixDoc, (s) => s.viewport);
  const tool = useStore(useCanvixDoc, (s) => s.tool);
  const variables = useStore(useCanvixDoc, (s) => s.variables);
  const modeId = useStore(useCanvixDoc, (s) => s.activeModeId);
  const contextMenu = useStore(useCanvasUi, (s) => s.contextMenu);
  const wrap = useRef<HTMLDivElement>(null);
  const svg = useRef<SVGSVGElement>(null);
  const gesture = useRef<Gesture | null>(null);
  const [, redraw] = useState(0);
  const [guides, setGuides] = useState<Guide[]>([]);
  const [pen, setPen] = useState<PathPoint[]>([]);
  const [hoverPen, setHoverPen] = useState<Pt | null>(null);
  const [spaceHeld, setSpaceHeld] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const editingRef = useRef<string | null>(null);
  editingRef.current = editing;
  const keepEditorFocus = useRef(false);
  const [size, setSize] = useState({ w: 800, h: 600 });

  useLayoutEffect(() => {
    const el = wrap.current;
    if (!el) return;
    const ro = new ResizeObserver(() => {
      const r = el.getBoundingClientRect();
      viewSize.w = r.width;
      viewSize.h = r.height;
      setSize((cur) => (cur.w === r.width && cur.h === r.height ? cur : { w: r.width, h: r.height }));
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useEffect(() => {
    setExportSvgRef(svg.current);
    const offDrop = registerDropZone('canvix-canvas', (e) => {
      if (e.type === 'drop') void importDroppedImages(e.paths);
    });
    return () => {
      setExportSvgRef(null);
      offDrop();
    };
  }, []);
  useEffect(() => useCanvasUi.setState({ penAnchorCount: pen.length }), [pen.length]);
  useEffect(() => {
    if (tool !== 'pen') setPen([]);
  }, [tool]);

  const laid = useMemo(() => laidOutById(shapes), [shapes]);
  const toCanvas = (e: { clientX: number; clientY: number }): Pt => {
    const r = svg.current!.getBoundingClientRect();
    const v = useCanvixDoc.getState().viewport;
    return { x: (e.clientX - r.left - v.x) / v.zoom, y: (e.clientY - r.top - v.y) / v.zoom };
  };
  const toScreen = (p: Pt): Pt => ({ x: p.x * viewport.zoom + viewport.x, y: p.y * viewport.zoom + viewport.y });

  // The view with a margin of a quarter of its size around it: what lies outside costs nothing to
  // draw, and what comes into view while panning is drawn as it comes near.
  const near = useMemo(() => {
    const vw = size.w / viewport.zoom;
    const vh = size.h / viewport.zoom;
    const m = Math.max(vw, vh) / 4;
    return { x: -viewport.x / viewport.zoom - m, y: -viewport.y / viewport.zoom - m, w: vw + 2 * m, h: vh + 2 * m };
  }, [viewport, size]);
  // Top-level trees drawn: all of them, or with many shapes those near the view (the selection
  // among them; a selected shape far away is drawn once it comes near).
  // A pan or zoom that brings nothing new near keeps the set, and so the drawing.
  const lastOnly = useRef<Set<string> | undefined>(undefined);
  const only = useMemo(() => {
    if (shapes.length <= CULL_THRESHOLD) return (lastOnly.current = undefined);
    const keep = new Set<string>();
    for (const s of shapes) if (!s.parentId && intersects(rotatedBounds(laid.get(s.id) ?? s), near)) keep.add(s.id);
    const prev = lastOnly.current;
    if (prev && prev.size === keep.size && [...keep].every((id) => prev.has(id))) return prev;
    return (lastOnly.current = keep);
  }, [shapes, near, laid]);
  const ctx = useMemo(() => ({ variables, modeId, idPrefix: 'cv-' }), [variables, modeId]);
  // The drawing is made again only when the shapes, their colours, what is near the view or the
  // text being edited change: a selection, a gesture's overlay, focus or a window raise leave it be.
  const drawing = useMemo(
    () => (
      <DrawShapes
        shapes={shapes}
        options={{
          ctx,
          only,
          // The text being edited is shown by its editor alone.
          onShapeAttrs: (s) => (s.id === editing ? EDITING_ATTRS : s.locked ? LOCKED_ATTRS : undefined),
        }}
      />
    ),
    [shapes, ctx, only, editing],
  );

  const selected = [...selection].map((id) => laid.get(id)).filter((s): s is Shape => !!s);
  // Outlines only where they can be seen: thousands of selected layers draw the few near the view.
  const outlined = selected.length <= CULL_THRESHOLD ? selected : selected.filter((s) => intersects(rotatedBounds(s), near));
  const selBox = selectionBox(selected);
  const singlePath = selected.length === 1 && selected[0].kind === 'path' && tool === 'select' ? selected[0] : null;

  // ----- committing -----
  const commitPen = (closed: boolean) => {
    if (pen.length < 2) return;
    const { box, points } = normalizePath(pen);
    docOps.addShape({ kind: 'path', ...box, points, closed, fill: closed ? '#d9d9d9' : 'transparent', stroke: '#d9d9d9', strokeWidth: 1.5 });
    setPen([]);
    docOps.setTool('select');
  };

  const finishDraw = (g: Extract<Gesture, { kind: 'draw' }>) => {
    const x = Math.min(g.start.x, g.cur.x);
    const y = Math.min(g.start.y, g.cur.y);
    const w = Math.abs(g.cur.x - g.start.x);
    const h = Math.abs(g.cur.y - g.start.y);
    docOps.setTool('select');
    if (w < MIN_SIZE || h < MIN_SIZE) return;
    if (g.tool === 'rect') docOps.addShape({ kind: 'rect', x, y, w, h, radius: 6, fill: '#d9d9d9', stroke: 'transparent', strokeWidth: 1.5 });
    else if (g.tool === 'ellipse') docOps.addShape({ kind: 'ellipse', x, y, w, h, fill: '#d9d9d9', stroke: 'transparent', strokeWidth: 1.5 });
    else {
      const before = useCanvixDoc.getState().shapes;
      const id = docOps.addShape({ kind: 'frame', x, y, w, h, radius: 8, fill: 'rgba(255, 255, 255, 0.02)', stroke: 'rgba(255, 255, 255, 0.12)', strokeWidth: 1 });
      const inside = before.filter((s) => {
        if (s.parentId || s.kind === 'frame') return false;
        const cx = s.x + s.w / 2;
        const cy = s.y + s.h / 2;
        return cx > x && cx < x + w && cy > y && cy < y + h;
      });
      if (inside.length) docOps.patchMany(inside.map((s) => s.id), () => ({ parentId: id }));
    }
  };

  // ----- pointer -----
  const onPointerDown = (e: RPointerEvent<SVGSVGElement>) => {
    wrap.current?.focus({ preventScroll: true });
    useCanvasUi.setState({ contextMenu: null });
    if (e.button === 2) return;
    const p = toCanvas(e);
    const target = e.target as Element;
    if (spaceHeld || e.button === 1) {
      gesture.current = { kind: 'pan', last: { x: e.clientX, y: e.clientY } };
    } else if (tool === 'rect' || tool === 'ellipse' || tool === 'frame') {
      gesture.current = { kind: 'draw', tool, start: p, cur: p };
    } else if (tool === 'text') {
      docOps.addShape({ kind: 'text', x: p.x, y: p.y, w: 220, h: 36, text: 'Text', fontSize: 22, fill: '#e6f4ec' });
      docOps.setTool('select');
      // The editor mounts and takes the focus now; the press's own focus change must not take it back.
      keepEditorFocus.current = true;
      setEditing([...useCanvixDoc.getState().selection][0] ?? null);
      return;
    } else if (tool === 'image') {
      onPickImage();
      return;
    } else if (tool === 'pen') {
      const z = useCanvixDoc.getState().viewport.zoom;
      if (pen.length >= 2 && Math.hypot(pen[0].x - p.x, pen[0].y - p.y) <= 8 / z) {
        commitPen(true);
        return;
      }
      setPen([...pen, { x: p.x, y: p.y }]);
      gesture.current = { kind: 'pen', index: pen.length };
    } else {
      const handle = target.closest('[data-handle]')?.getAttribute('data-handle');
      const anchor = target.closest('[data-anchor]');
      const s = useCanvixDoc.getState();
      if (anchor && singlePath) {
        gesture.current = { kind: 'anchor', id: singlePath.id, index: Number(anchor.getAttribute('data-anchor')), part: anchor.getAttribute('data-part') as 'anchor', began: false };
      } else if (handle === 'rotate' && selBox) {
        const pivot = { x: selBox.x + selBox.w / 2, y: selBox.y + selBox.h / 2 };
        gesture.current = { kind: 'rotate', pivot, last: angleOf(pivot, p), total: 0, all: s.shapes, roots: rootsOf(s.shapes, s.selection), orig: new Map(s.shapes.map((x) => [x.id, x])) };
        docOps.pushHistory();
      } else if (handle && selBox) {
        gesture.current = { kind: 'resize', handle: handle as Handle, start: p, all: s.shapes, roots: rootsOf(s.shapes, s.selection), box0: selBox, orig: new Map(s.shapes.map((x) => [x.id, x])) };
        docOps.pushHistory();
      } else {
        const hit = hitShape(target, s.shapes, s.selection, false);
        if (hit) {
          if (e.shiftKey) docOps.toggleInSelection(hit.id);
          else if (!s.selection.has(hit.id)) docOps.select(hit.id);
          const cur = useCanvixDoc.getState();
          const roots = rootsOf(cur.shapes, cur.selection).filter((id) => !laid.get(id)?.locked);
          const box0 = selectionBox(roots.map((id) => laid.get(id)!).filter(Boolean));
          if (roots.length && box0) gesture.current = { kind: 'move', start: p, all: cur.shapes, roots, box0, began: false };
        } else {
          if (!e.shiftKey) docOps.clearSelection();
          gesture.current = { kind: 'marquee', start: p, cur: p, base: e.shiftKey ? new Set(s.selection) : new Set() };
        }
      }
    }
    (e.currentTarget as Element).setPointerCapture(e.pointerId);
    redraw((n) => n + 1);
  };

  // Pointer moves are applied once per frame, the latest one: a page that falls behind skips the
  // points in between instead of playing them back late.
  const pendingMove = useRef<{ clientX: number; clientY: number; shiftKey: boolean } | null>(null);
  const moveFrame = useRef(0);
  const onPointerMove = (e: RPointerEvent<SVGSVGElement>) => {
    pendingMove.current = { clientX: e.clientX, clientY: e.clientY, shiftKey: e.shiftKey };
    if (!moveFrame.current) moveFrame.current = requestAnimationFrame(flushMove);
  };
  const flushMove = () => {
    moveFrame.current = 0;
    const e = pendingMove.current;
    pendingMove.current = null;
    if (e) moveHandler.current(e);
  };
  useEffect(() => () => cancelAnimationFrame(moveFrame.current), []);
  const applyMove = (e: { clientX: number; clientY: number; shiftKey: boolean }) => {
    const g = gesture.current;
    const p = toCanvas(e);
    if (tool === 'pen') setHoverPen(p);
    if (!g) return;
    const s = useCanvixDoc.getState();
    switch (g.kind) {
      case 'pan':
        docOps.pan(e.clientX - g.last.x, e.clientY - g.last.y);
        g.last = { x: e.clientX, y: e.clientY };
        return;
      case 'draw':
      case 'marquee':
        g.cur = p;
        if (g.kind === 'marquee') {
          const box = boxOf(g.start, g.cur);
          const hits = s.shapes.filter((x) => !x.hidden && !x.locked && intersects(rotatedBounds(laid.get(x.id) ?? x), box)).map((x) => x.id);
          docOps.selectMany(new Set([...g.base, ...rootsOf(s.shapes, hits)]));
        }
        redraw((n) => n + 1);
        return;
      case 'pen': {
        const next = [...pen];
        const a = next[g.index];
        if (!a) return;
        if (Math.hypot(p.x - a.x, p.y - a.y) < 2 / s.viewport.zoom) return;
        next[g.index] = { ...a, cpOutX: p.x, cpOutY: p.y, cpInX: 2 * a.x - p.x, cpInY: 2 * a.y - p.y };
        setPen(next);
        return;
      }
      case 'move': {
        const dx0 = p.x - g.start.x;
        const dy0 = p.y - g.start.y;
        if (!g.began) {
          if (Math.hypot(dx0, dy0) * s.viewport.zoom < 2) return;
          g.began = true;
          docOps.pushHistory();
        }
        // What moves, and what it snaps to (the layers near the view), are taken once per drag.
        const moving = (g.moving ??= withDescendants(g.all, g.roots));
        const others = (g.others ??= g.all.filter((x) => !moving.has(x.id) && !x.hidden).map((x) => rotatedBounds(laid.get(x.id) ?? x)).filter((b) => intersects(b, near)));
        const orig = (g.orig ??= new Map(g.all.filter((x) => moving.has(x.id)).map((x) => [x.id, x])));
        const snap = snapMove(g.box0, dx0, dy0, others, s.gridSnap ? s.gridSize : null);
        docOps.patchMany(moving, (x) => ({ x: orig.get(x.id)!.x + snap.dx, y: orig.get(x.id)!.y + snap.dy }));
        setGuides(snap.guides);
        return;
      }
      case 'resize': {
        const r = resizeBox(g.box0, g.handle, p.x - g.start.x, p.y - g.start.y, e.shiftKey);
        const patches = resizePatches(g.all, g.roots, g.box0, r.box, r.flipX, r.flipY);
        useCanvixDoc.setState({ shapes: s.shapes.map((x) => (patches.has(x.id) ? { ...g.orig.get(x.id)!, ...patches.get(x.id)! } : x)) });
        return;
      }
      case 'rotate': {
        const a = angleOf(g.pivot, p);
        g.total += angleDiff(a, g.last);
        g.last = a;
        const patches = rotatePatches(g.all, g.roots, g.pivot, rotationStep(g.total, e.shiftKey));
        useCanvixDoc.setState({ shapes: s.shapes.map((x) => (patches.has(x.id) ? { ...g.orig.get(x.id)!, ...patches.get(x.id)! } : x)) });
        return;
      }
      case 'anchor': {
        const shape = s.shapes.find((x) => x.id === g.id);
        if (!shape) return;
        if (!g.began) {
          g.began = true;
          docOps.pushHistory();
        }
        const pts = absolutePoints(shape);
        const a = { ...pts[g.index] };
        if (g.part === 'anchor') {
          const dx = p.x - a.x;
          const dy = p.y - a.y;
          a.x += dx;
          a.y += dy;
          if (a.cpInX !== undefined) {
            a.cpInX += dx;
            a.cpInY! += dy;
          }
          if (a.cpOutX !== undefined) {
            a.cpOutX += dx;
            a.cpOutY! += dy;
          }
        } else if (g.part === 'in') Object.assign(a, { cpInX: p.x, cpInY: p.y });
        else Object.assign(a, { cpOutX: p.x, cpOutY: p.y });
        pts[g.index] = a;
        const { box, points } = normalizePath(pts);
        docOps.patchMany([g.id], () => ({ ...box, points }));
        return;
      }
    }
  };

  const onPointerUp = (e: RPointerEvent<SVGSVGElement>) => {
    // The release point counts: a last move the page did not deliver still lands.
    cancelAnimationFrame(moveFrame.current);
    moveFrame.current = 0;
    const last = pendingMove.current;
    pendingMove.current = null;
    if (gesture.current && (gesture.current.kind === 'pan' || gesture.current.kind === 'pen')) {
      if (last) applyMove(last);
    } else if (gesture.current) applyMove(e);
    const g = gesture.current;
    gesture.current = null;
    setGuides([]);
    if (g?.kind === 'draw') finishDraw(g);
    redraw((n) => n + 1);
  };

  const onWheel = (e: React.WheelEvent) => {
    if (e.ctrlKey || e.metaKey) {
      const r = svg.current!.getBoundingClientRect();
      docOps.zoomAt(e.deltaY < 0 ? 1.1 : 1 / 1.1, { x: e.clientX - r.left, y: e.clientY - r.top });
    } else docOps.pan(-e.deltaX, -e.deltaY);
  };

  // ----- keyboard -----
  const onKeyDown = (e: KeyboardEvent) => {
    if (isTypingTarget(e.target) || editingRef.current || useCanvasUi.getState().presenting) return;
    const mod = e.metaKey || e.ctrlKey;
    const key = e.key;
    const s = useCanvixDoc.getState();
    const sel = [...s.selection];
    const done = () => {
      e.preventDefault();
      e.stopPropagation();
    };
    if (key === ' ' && !mod) {
      setSpaceHeld(true);
      return done();
    }
    if (mod) {
      if (key === '=' || key === '+') return done(), zoomBy(1.2);
      if (key === '-') return done(), zoomBy(1 / 1.2);
      if (key === '0') return done(), docOps.resetViewport();
      const run = CANVAS_KEY_RUN[keyAction(e) ?? ''];
      if (run) return done(), run(sel);
      return;
    }
    if (e.shiftKey && (key === ')' || e.code === 'Digit0')) return done(), docOps.resetViewport();
    if (e.shiftKey && (key === '!' || e.code === 'Digit1')) return done(), fitAll();
    if (e.shiftKey && (key === '@' || e.code === 'Digit2')) return done(), fitSelection();
    if (key === 'Enter') {
      if (pen.length >= 2) return done(), commitPen(false);
      return;
    }
    if (key === 'Escape') {
      done();
      if (pen.length) return setPen([]);
      if (useCanvasUi.getState().contextMenu) return useCanvasUi.setState({ contextMenu: null });
      docOps.clearSelection();
      docOps.setTool('select');
      return;
    }
    if (key === 'Delete' || key === 'Backspace') return done(), deleteSelection();
    const step = e.shiftKey ? 10 : 1;
    if (key === 'ArrowLeft') return done(), nudgeSelection(-step, 0);
    if (key === 'ArrowRight') return done(), nudgeSelection(step, 0);
    if (key === 'ArrowUp') return done(), nudgeSelection(0, -step);
    if (key === 'ArrowDown') return done(), nudgeSelection(0, step);
    if (!e.altKey) {
      const t = TOOLS.find((x) => x.key === key.toUpperCase());
      if (t) return done(), docOps.setTool(t.id);
    }
  };
  const moveHandler = useRef(applyMove);
  moveHandler.current = applyMove;
  const keyHandler = useRef(onKeyDown);
  keyHandler.current = onKeyDown;
  // Keys reach the canvas while Canvix's window has the focus and nothing else takes them.
  useEffect(() => {
    const ours = (e: KeyboardEvent) => {
      const w = useWindows.getState();
      const focused = w.windows.find((x) => x.id === w.focusedWindowId);
      if (focused?.app !== 'canvix') return false;
      const t = e.target as Node | null;
      // The design partner's panel keeps its keys, on its buttons too: a key meant for it is
      // never a tool key or a delete on the canvas.
      if (t instanceof Element && t.closest('[data-cx-partner]')) return false;
      return !t || t === document.body || !!wrap.current?.closest('section')?.contains(t);
    };
    const down = (e: KeyboardEvent) => {
      if (!e.defaultPrevented && ours(e)) keyHandler.current(e);
    };
    const up = (e: KeyboardEvent) => {
      if (e.key === ' ') setSpaceHeld(false);
    };
    window.addEventListener('keydown', down);
    window.addEventListener('keyup', up);
    return () => {
      window.removeEventListener('keydown', down);
      window.removeEventListener('keyup', up);
    };
  }, []);

  const onDoubleClick = (e: React.MouseEvent) => {
    if (tool !== 'select') return;
    const s = useCanvixDoc.getState();
    const hit = hitShape(e.target as Element, s.shapes, s.selection, true);
    if (!hit) return;
    docOps.select(hit.id);
    if (hit.kind === 'text') setEditing(hit.id);
  };

  // ----- drawing -----
  const g = gesture.current;
  const editShape = editing ? laid.get(editing) : undefined;
  const cursor = spaceHeld ? 'grab' : tool === 'select' ? 'default' : 'crosshair';

  return (
    <div
      ref={wrap}
      tabIndex={0}
      data-canvix-canvas
      data-drop-zone="canvix-canvas"
      className="relative h-full w-full overflow-hidden outline-none"
      style={{ background: '#0b0f13', cursor }}
      onContextMenu={(e) => {
        e.preventDefault();
        const r = wrap.current!.getBoundingClientRect();
        useCanvasUi.setState({ contextMenu: { x: e.clientX - r.left, y: e.clientY - r.top } });
      }}
    >
      <svg
        ref={svg}
        data-canvix-svg
        xmlns="http://www.w3.org/2000/svg"
        width="100%"
        height="100%"
        onPointerDown={onPointerDown}
        onMouseDown={(e) => {
          if (keepEditorFocus.current) e.preventDefault();
          keepEditorFocus.current = false;
        }}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={() => {
          gesture.current = null;
          pendingMove.current = null;
          setGuides([]);
          redraw((n) => n + 1);
        }}
        onWheel={onWheel}
        onDoubleClick={onDoubleClick}
        style={{ display: 'block', touchAction: 'none', color: '#e6f4ec' }}
      >
        <defs>
          <pattern id="cv-dots" width={24 * viewport.zoom} height={24 * viewport.zoom} patternUnits="userSpaceOnUse" x={viewport.x} y={viewport.y}>
            <circle cx={1} cy={1} r={1} fill="rgba(255,255,255,0.06)" />
          </pattern>
        </defs>
        <rect data-canvix-backdrop width="100%" height="100%" fill="url(#cv-dots)" />
        <g data-canvix-world transform={`translate(${viewport.x} ${viewport.y}) scale(${viewport.zoom})`}>
          {drawing}
        </g>
        <g data-canvix-overlay pointerEvents="none">
          {shapes.filter((s) => s.kind === 'frame' && !s.parentId && !s.hidden && (!only || only.has(s.id))).map((f) => {
            const b = laid.get(f.id) ?? f;
            const at = toScreen(b);
            return (
              <text key={f.id} x={at.x} y={at.y - 6} fontSize={11} fill={selection.has(f.id) ? ACCENT : 'rgba(230,244,236,0.55)'} style={{ fontFamily: 'Inter, system-ui, sans-serif' }}>
                {f.name}
              </text>
            );
          })}
          {/* A text being typed is framed by its editor, which grows with the lines as they come. */}
          {outlined.length > CULL_THRESHOLD ? (
            // Many outlines are one path: thousands of elements would cost more than the shapes themselves.
            <path data-canvix-outline d={outlined.map((s) => outlinePath(s, toScreen)).join(' ')} fill="none" stroke={ACCENT} strokeWidth={1} />
          ) : (
            outlined.filter((s) => s.id !== editing).map((s) => <OutlineOf key={s.id} s={s} toScreen={toScreen} />)
          )}
          {selBox && !(editing && selection.size === 1 && selection.has(editing)) && !singlePath && !(g && (g.kind === 'move' || g.kind === 'marquee')) && <Handles box={selBox} toScreen={toScreen} />}
          {singlePath && <PathHandles s={singlePath} toScreen={toScreen} />}
          {guides.map((gd, i) => {
            const a = gd.axis === 'x' ? toScreen({ x: gd.at, y: gd.from }) : toScreen({ x: gd.from, y: gd.at });
            const b = gd.axis === 'x' ? toScreen({ x: gd.at, y: gd.to }) : toScreen({ x: gd.to, y: gd.at });
            return <line key={i} data-canvix-guide x1={a.x} y1={a.y} x2={b.x} y2={b.y} stroke="#ff3ea5" strokeWidth={1} />;
          })}
          {g?.kind === 'draw' && <PreviewBox box={boxOf(g.start, g.cur)} toScreen={toScreen} ellipse={g.tool === 'ellipse'} />}
          {g?.kind === 'marquee' && (() => {
            const b = boxOf(g.start, g.cur);
            const a = toScreen(b);
            return <rect data-canvix-marquee x={a.x} y={a.y} width={b.w * viewport.zoom} height={b.h * viewport.zoom} fill={MARQUEE_FILL} stroke={ACCENT} strokeWidth={1} />;
          })()}
          {pen.length > 0 && <PenPreview anchors={pen} hover={hoverPen} toScreen={toScreen} />}
        </g>
      </svg>
      <ImportProgress />
      {editShape && (
        <textarea
          data-canvix-text-editor
          autoFocus
          aria-label="Text"
          spellCheck={false}
          defaultValue={editShape.text ?? ''}
          ref={growToText}
          onInput={(e) => growToText(e.currentTarget)}
          className="absolute resize-none overflow-hidden border-0 bg-transparent p-0 outline outline-1 outline-sky-500"
          style={{
            left: toScreen(editShape).x,
            top: toScreen(editShape).y,
            width: Math.max(60, editShape.w * viewport.zoom),
            height: Math.max(24, editShape.h * viewport.zoom),
            fontSize: (editShape.fontSize ?? 16) * viewport.zoom,
            lineHeight: editShape.lineHeight ?? 1.25,
            fontFamily: editShape.fontFamily ?? 'Inter, system-ui, sans-serif',
            fontWeight: editShape.fontWeight ?? 400,
            letterSpacing: (editShape.letterSpacing ?? 0) * viewport.zoom,
            textAlign: editShape.textAlign ?? 'left',
            color: editShape.fill && editShape.fill !== 'transparent' && !editShape.fill.startsWith('var:') ? editShape.fill : '#e6f4ec',
          }}
          onFocus={(e) => {
            docOps.pushHistory();
            // A new box's placeholder words are replaced by the first letter typed.
            e.currentTarget.select();
          }}
          onBlur={(e) => {
            docOps.updateShape(editShape.id, { text: e.currentTarget.value });
            setEditing(null);
          }}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (e.key === 'Escape' || (e.key === 'Enter' && (e.metaKey || e.ctrlKey))) {
              e.preventDefault();
              e.currentTarget.blur();
              wrap.current?.focus({ preventScroll: true });
            }
          }}
        />
      )}
      {contextMenu && <ContextMenu at={contextMenu} />}
    </div>
  );
}

const angleOf = (c: Pt, p: Pt) => (Math.atan2(p.y - c.y, p.x - c.x) * 180) / Math.PI;
const boxOf = (a: Pt, b: Pt): Box => ({ x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), w: Math.abs(b.x - a.x), h: Math.abs(b.y - a.y) });

/**
 * The shape a click takes: the top-level tree's root, one level below a selected ancestor, or the
 * innermost shape on a double click; locked shapes are passed over.
 */
function hitShape(target: Element, shapes: Shape[], selection: Set<string>, deep: boolean): Shape | null {
  const byId = new Map(shapes.map((s) => [s.id, s]));
  const el = target.closest('[data-shape-id]');
  if (!el) return null;
  const chain: Shape[] = [];
  for (let s = byId.get(el.getAttribute('data-shape-id')!); s; s = s.parentId ? byId.get(s.parentId) : undefined) chain.push(s);
  const open = chain.filter((s) => !s.locked);
  if (open.length === 0) return null;
  if (deep) return open[0];
  const selectedAt = open.findIndex((s) => selection.has(s.id));
  if (selectedAt >= 0) return open[selectedAt];
  return open[open.length - 1];
}

function outlineCorners(s: Shape, toScreen: (p: Pt) => Pt): Pt[] {
  const r = ((s.rotation ?? 0) * Math.PI) / 180;
  const cx = s.x + s.w / 2;
  const cy = s.y + s.h / 2;
  return [
    [s.x, s.y],
    [s.x + s.w, s.y],
    [s.x + s.w, s.y + s.h],
    [s.x, s.y + s.h],
  ].map(([x, y]) => {
    const dx = x - cx;
    const dy = y - cy;
    return toScreen({ x: cx + dx * Math.cos(r) - dy * Math.sin(r), y: cy + dx * Math.sin(r) + dy * Math.cos(r) });
  });
}

const outlinePath = (s: Shape, toScreen: (p: Pt) => Pt) =>
  `M${outlineCorners(s, toScreen).map((p) => `${p.x.toFixed(1)} ${p.y.toFixed(1)}`).join(' L')} Z`;

function OutlineOf({ s, toScreen }: { s: Shape; toScreen: (p: Pt) => Pt }) {
  const r = ((s.rotation ?? 0) * Math.PI) / 180;
  const cx = s.x + s.w / 2;
  const cy = s.y + s.h / 2;
  const corners = [
    [s.x, s.y],
    [s.x + s.w, s.y],
    [s.x + s.w, s.y + s.h],
    [s.x, s.y + s.h],
  ].map(([x, y]) => {
    const dx = x - cx;
    const dy = y - cy;
    return toScreen({ x: cx + dx * Math.cos(r) - dy * Math.sin(r), y: cy + dx * Math.sin(r) + dy * Math.cos(r) });
  });
  return <polygon data-canvix-outline points={corners.map((p) => `${p.x},${p.y}`).join(' ')} fill="none" stroke={ACCENT} strokeWidth={1} />;
}

function Handles({ box, toScreen }: { box: Box; toScreen: (p: Pt) => Pt }) {
  const a = toScreen(box);
  const b = toScreen({ x: box.x + box.w, y: box.y + box.h });
  const mx = (a.x + b.x) / 2;
  const my = (a.y + b.y) / 2;
  const at: Record<Handle, Pt> = {
    nw: { x: a.x, y: a.y }, n: { x: mx, y: a.y }, ne: { x: b.x, y: a.y }, e: { x: b.x, y: my },
    se: { x: b.x, y: b.y }, s: { x: mx, y: b.y }, sw: { x: a.x, y: b.y }, w: { x: a.x, y: my },
  };
  const cursors: Record<Handle, string> = { nw: 'nwse', se: 'nwse', ne: 'nesw', sw: 'nesw', n: 'ns', s: 'ns', e: 'ew', w: 'ew' };
  return (
    <g pointerEvents="all">
      <rect x={a.x} y={a.y} width={b.x - a.x} height={b.y - a.y} fill="none" stroke={ACCENT} strokeWidth={1} pointerEvents="none" />
      <line x1={mx} y1={a.y} x2={mx} y2={a.y - 24} stroke={ACCENT} strokeWidth={1} pointerEvents="none" />
      <circle data-handle="rotate" cx={mx} cy={a.y - 24} r={5} fill="#fff" stroke={ACCENT} strokeWidth={1.5} style={{ cursor: 'grab' }} />
      {HANDLES.map((h) => (
        <rect key={h} data-handle={h} x={at[h].x - 4} y={at[h].y - 4} width={8} height={8} fill="#fff" stroke={ACCENT} strokeWidth={1.5} style={{ cursor: `${cursors[h]}-resize` }} />
      ))}
    </g>
  );
}

function PathHandles({ s, toScreen }: { s: Shape; toScreen: (p: Pt) => Pt }) {
  const pts = absolutePoints(s);
  return (
    <g pointerEvents="all">
      {pts.map((p, i) => {
        const a = toScreen(p);
        const cin = p.cpInX !== undefined ? toScreen({ x: p.cpInX, y: p.cpInY! }) : null;
        const cout = p.cpOutX !== undefined ? toScreen({ x: p.cpOutX, y: p.cpOutY! }) : null;
        return (
          <g key={i}>
            {cin && <line x1={a.x} y1={a.y} x2={cin.x} y2={cin.y} stroke={ACCENT} pointerEvents="none" />}
            {cout && <line x1={a.x} y1={a.y} x2={cout.x} y2={cout.y} stroke={ACCENT} pointerEvents="none" />}
            {cin && <circle data-anchor={i} data-part="in" cx={cin.x} cy={cin.y} r={3.5} fill={ACCENT} />}
            {cout && <circle data-anchor={i} data-part="out" cx={cout.x} cy={cout.y} r={3.5} fill={ACCENT} />}
            <rect data-anchor={i} data-part="anchor" x={a.x - 4} y={a.y - 4} width={8} height={8} fill="#fff" stroke={ACCENT} />
          </g>
        );
      })}
    </g>
  );
}

function PreviewBox({ box, toScreen, ellipse }: { box: Box; toScreen: (p: Pt) => Pt; ellipse: boolean }) {
  const a = toScreen(box);
  const b = toScreen({ x: box.x + box.w, y: box.y + box.h });
  return ellipse ? (
    <ellipse cx={(a.x + b.x) / 2} cy={(a.y + b.y) / 2} rx={(b.x - a.x) / 2} ry={(b.y - a.y) / 2} fill="rgba(217,217,217,0.4)" stroke={ACCENT} />
  ) : (
    <rect data-canvix-draw-preview x={a.x} y={a.y} width={b.x - a.x} height={b.y - a.y} fill="rgba(217,217,217,0.25)" stroke={ACCENT} />
  );
}

function PenPreview({ anchors, hover, toScreen }: { anchors: PathPoint[]; hover: Pt | null; toScreen: (p: Pt) => Pt }) {
  const pts = anchors.map(toScreen);
  const d = anchors
    .map((p, i) => {
      const s = toScreen(p);
      if (i === 0) return `M${s.x} ${s.y}`;
      const prev = anchors[i - 1];
      const c0 = toScreen({ x: prev.cpOutX ?? prev.x, y: prev.cpOutY ?? prev.y });
      const c1 = toScreen({ x: p.cpInX ?? p.x, y: p.cpInY ?? p.y });
      return `C${c0.x} ${c0.y} ${c1.x} ${c1.y} ${s.x} ${s.y}`;
    })
    .join(' ');
  const last = pts[pts.length - 1];
  const h = hover ? toScreen(hover) : null;
  return (
    <g data-canvix-pen>
      <path d={d} fill="none" stroke={ACCENT} strokeWidth={1.5} />
      {h && <line x1={last.x} y1={last.y} x2={h.x} y2={h.y} stroke={ACCENT} strokeDasharray="4 3" />}
      {pts.map((p, i) => (
        <rect key={i} x={p.x - 3.5} y={p.y - 3.5} width={7} height={7} fill={i === 0 ? ACCENT : '#fff'} stroke={ACCENT} />
      ))}
    </g>
  );
}

/** The in-place text editor grows with its lines, so that every line being typed stays in view. */
function growToText(el: HTMLTextAreaElement | null): void {
  if (!el) return;
  el.style.minHeight = '';
  el.style.minHeight = `${el.scrollHeight}px`;
}

function ContextMenu({ at }: { at: Pt }) {
  const sel = [...useCanvixDoc.getState().selection];
  const item = (label: string, run: () => void, enabled = true) => (
    <button
      type="button"
      disabled={!enabled}
      className="block w-full px-3 py-1 text-left text-xs text-fg hover:bg-white/10 disabled:text-fg-dim"
      onClick={() => {
        run();
        useCanvasUi.setState({ contextMenu: null });
      }}
    >
      {label}
    </button>
  );
  const some = sel.length > 0;
  return (
    <div data-canvix-context-menu className="absolute z-20 min-w-40 rounded-md border border-line bg-[#10171d] py-1 shadow-xl" style={{ left: at.x, top: at.y }}>
      {item('Copy', () => docOps.copy(sel), some)}
      {item('Paste', () => docOps.paste())}
      {item('Duplicate', () => docOps.duplicate(sel), some)}
      {item('Group', () => docOps.groupAsFrame(sel), some)}
      {item('Ungroup', () => docOps.ungroup(sel), some)}
      {item('Bring to front', () => docOps.bringToFront(sel), some)}
      {item('Send to back', () => docOps.sendToBack(sel), some)}
      {item('Union', () => docOps.booleanOp('union', sel), sel.length > 1)}
      {item('Subtract', () => docOps.booleanOp('subtract', sel), sel.length > 1)}
      {item('Intersect', () => docOps.booleanOp('intersect', sel), sel.length > 1)}
      {item('Exclude', () => docOps.booleanOp('exclude', sel), sel.length > 1)}
      {item('Delete', deleteSelection, some)}
    </div>
  );
}

/** The running image import: how many of the dropped files are read and stored so far. */
function ImportProgress() {
  const p = useStore(useImportProgress, (s) => s.progress);
  if (!p) return null;
  return (
    <div data-canvix-import-progress role="status" className="pointer-events-none absolute left-1/2 top-3 w-64 -translate-x-1/2 rounded-lg border border-line bg-panel/95 px-3 py-2 text-xs text-fg shadow-lg">
      <div>Importing images… {p.done} of {p.total}</div>
      <div className="mt-1 h-1 overflow-hidden rounded bg-white/10">
        <div className="h-full bg-sky-400" style={{ width: `${p.total ? (100 * p.done) / p.total : 0}%` }} />
      </div>
    </div>
  );
}
