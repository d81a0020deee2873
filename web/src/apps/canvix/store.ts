// The document store of the active design project: the active page's shapes with its history,
// the other pages, variables and modes, the selection, the tool and the viewport.
import { create } from 'zustand';
import { ulid } from '../../lib/ulid';
import { booleanGeometry } from './boolean';
import {
  boundsOf,
  copySubtrees,
  defaultShapeName,
  descendantIds,
  emptyDoc,
  hydrateDoc,
  rootsOf,
  rotatedBounds,
  withDescendants,
} from './doc';
import { fitTextHeight } from './textWrap';
import type { DesignDoc, Mode, Page, Prototype, Shape, ShapeKind, Variable } from './types';

export const HISTORY_LIMIT = 80;
export const PASTE_OFFSET = 12;

export type ToolId = 'select' | 'frame' | 'rect' | 'ellipse' | 'text' | 'pen' | 'image';

export interface Viewport {
  x: number;
  y: number;
  zoom: number;
}

interface Coalesce {
  shapes: Shape[];
  past: Shape[][];
  pageId: string;
}

export interface DocState {
  shapes: Shape[];
  selection: Set<string>;
  tool: ToolId;
  pages: Page[];
  activePageId: string;
  variables: Variable[];
  modes: Mode[];
  activeModeId: string;
  viewport: Viewport;
  past: Shape[][];
  future: Shape[][];
  coalesce: Coalesce | null;
  clipboard: Shape[];
  gridSnap: boolean;
  gridSize: number;
}

/** Fields that an edit of an instance's node records as an override on the instance root. */
export const OVERRIDE_FIELDS = [
  'name', 'fill', 'stroke', 'strokeWidth', 'strokeDash', 'strokeCap', 'strokeJoin', 'strokeAlign', 'fillGradient',
  'fillImage', 'opacity', 'rotation', 'flipX', 'flipY', 'hidden', 'radius', 'radii', 'w', 'h', 'effects', 'text',
  'fontSize', 'fontFamily', 'fontWeight', 'lineHeight', 'letterSpacing', 'textAlign',
] as const;

const sameJson = (a: unknown, b: unknown) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

/** The root of the instance a node belongs to: the nearest ancestor-or-self that copies its main. */
export function instanceRootOf(shapes: Shape[], id: string): Shape | null {
  const byId = new Map(shapes.map((s) => [s.id, s]));
  for (let s = byId.get(id); s && s.linkedMainId; s = s.parentId ? byId.get(s.parentId) : undefined) {
    if (s.linkedNodeId === s.linkedMainId) return s;
  }
  return null;
}

/** The instance subtree of `root` rebuilt from the main `mainId`, overrides applied. */
function buildInstance(shapes: Shape[], root: Shape, mainId: string): Shape[] | null {
  const main = shapes.find((s) => s.id === mainId);
  if (!main) return null;
  const sub = shapes.filter((s) => withDescendants(shapes, [mainId]).has(s.id));
  const ids = new Map(sub.map((s) => [s.id, s.id === mainId ? root.id : ulid()]));
  const dx = root.x - main.x;
  const dy = root.y - main.y;
  const overrides = root.overrides ?? {};
  return sub.map((m) => {
    const copy: Shape = {
      ...structuredClone(m),
      id: ids.get(m.id)!,
      parentId: m.id === mainId ? (root.parentId ?? null) : ids.get(m.parentId!)!,
      x: m.x + dx,
      y: m.y + dy,
      isMain: false,
      linkedMainId: mainId,
      linkedNodeId: m.id,
    };
    delete copy.variantProps;
    delete copy.isVariantSet;
    const o = overrides[m.id];
    if (o) {
      for (const [k, v] of Object.entries(o)) {
        if (m.id !== mainId && (k === 'x' || k === 'y')) (copy as unknown as Record<string, unknown>)[k] = (k === 'x' ? root.x : root.y) + (v as number);
        else (copy as unknown as Record<string, unknown>)[k] = structuredClone(v);
      }
    }
    if (m.id === mainId) {
      copy.x = root.x;
      copy.y = root.y;
      copy.overrides = root.overrides ?? {};
      if (root.variantSelection) copy.variantSelection = root.variantSelection;
    }
    return copy;
  });
}

/** Replaces the subtree of `rootId` in place with `next` (whose first entry is the root). */
function replaceSubtree(shapes: Shape[], rootId: string, next: Shape[]): Shape[] {
  const gone = withDescendants(shapes, [rootId]);
  const at = shapes.findIndex((s) => s.id === rootId);
  const kept = shapes.filter((s, i) => !gone.has(s.id) || i === at);
  const idx = kept.findIndex((s) => s.id === rootId);
  kept.splice(idx, 1, ...next);
  return kept;
}

function initialState(): Omit<DocState, 'tool' | 'viewport' | 'clipboard' | 'gridSnap' | 'gridSize'> {
  const d = emptyDoc();
  return {
    shapes: [],
    selection: new Set(),
    pages: d.pages,
    activePageId: d.activePageId,
    variables: d.variables,
    modes: d.modes,
    activeModeId: d.activeModeId,
    past: [],
    future: [],
    coalesce: null,
  };
}

export const useCanvixDoc = create<DocState>(() => ({
  ...initialState(),
  tool: 'select',
  viewport: { x: 0, y: 0, zoom: 1 },
  clipboard: [],
  gridSnap: false,
  gridSize: 8,
}));

const get = () => useCanvixDoc.getState();
const set = (p: Partial<DocState>) => useCanvixDoc.setState(p);

/** The document as it would be saved: every page with its current shapes and empty histories. */
export function docFromStore(s: DocState = get()): Omit<DesignDoc, 'htmlArtifact'> {
  return {
    pages: s.pages.map((p) => ({
      id: p.id,
      name: p.name,
      shapes: p.id === s.activePageId ? s.shapes : p.shapes,
      past: [],
      future: [],
    })),
    activePageId: s.activePageId,
    variables: s.variables,
    modes: s.modes,
    activeModeId: s.activeModeId,
  };
}

// Text layers fitted to their lines, by the shape object they were fitted from.
const fitted = new WeakMap<Shape, Shape>();
const fitText = (s: Shape): Shape => {
  if (s.kind !== 'text') return s;
  let out = fitted.get(s);
  if (!out) {
    out = fitTextHeight(s);
    fitted.set(s, out);
    fitted.set(out, out);
  }
  return out;
};

function commitShapes(shapes: Shape[], extra: Partial<DocState> = {}): void {
  set({ shapes: shapes.map(fitText), ...extra });
}

/** The undo history of every page, kept with the drawing it belongs to. */
export interface KeptHistory {
  drawing: string;
  pages: Record<string, { past: Shape[][]; future: Shape[][] }>;
}

const drawingKey = (s: DocState) => JSON.stringify(s.pages.map((p) => [p.id, p.id === s.activePageId ? s.shapes : p.shapes]));

export const docOps = {
  // ----- history -----
  /** The history of the open document, to give back when it is open again. */
  keepHistory(): KeptHistory {
    const s = get();
    const pages: KeptHistory['pages'] = {};
    for (const p of s.pages) pages[p.id] = p.id === s.activePageId ? { past: s.past, future: s.future } : { past: p.past, future: p.future };
    return { drawing: drawingKey(s), pages };
  },
  /** Gives a kept history back, unless the drawing changed since it was kept. */
  restoreHistory(kept: KeptHistory): boolean {
    const s = get();
    if (drawingKey(s) !== kept.drawing) return false;
    const mine = (id: string) => kept.pages[id] ?? { past: [], future: [] };
    set({
      pages: s.pages.map((p) => ({ ...p, ...mine(p.id) })),
      ...mine(s.activePageId),
    });
    return true;
  },
  pushHistory(): void {
    const s = get();
    const past = [...s.past, s.shapes];
    if (past.length > HISTORY_LIMIT) past.splice(0, past.length - HISTORY_LIMIT);
    set({ past, future: [] });
  },
  undo(): void {
    const s = get();
    if (s.past.length === 0) return;
    const past = s.past.slice(0, -1);
    set({ shapes: s.past[s.past.length - 1], past, future: [...s.future, s.shapes], selection: new Set() });
  },
  redo(): void {
    const s = get();
    if (s.future.length === 0) return;
    set({ shapes: s.future[s.future.length - 1], future: s.future.slice(0, -1), past: [...s.past, s.shapes], selection: new Set() });
  },
  beginHistoryCoalesce(): void {
    const s = get();
    if (!s.coalesce) set({ coalesce: { shapes: s.shapes, past: s.past, pageId: s.activePageId } });
  },
  endHistoryCoalesce(): void {
    set({ coalesce: null });
  },

  // ----- variables and modes -----
  addVariable(name: string, value: string, type = 'color'): string {
    const id = ulid();
    const values: Record<string, string> = {};
    for (const m of get().modes) values[m.id] = value;
    set({ variables: [...get().variables, { id, name, type, values }] });
    return id;
  },
  removeVariable(id: string): void {
    set({ variables: get().variables.filter((v) => v.id !== id) });
  },
  renameVariable(id: string, name: string): void {
    set({ variables: get().variables.map((v) => (v.id === id ? { ...v, name } : v)) });
  },
  setVariableValue(id: string, modeId: string, value: string): void {
    set({ variables: get().variables.map((v) => (v.id === id ? { ...v, values: { ...v.values, [modeId]: value } } : v)) });
  },
  addMode(name: string): string {
    const id = ulid();
    const first = get().modes[0]?.id;
    set({
      modes: [...get().modes, { id, name }],
      variables: get().variables.map((v) => {
        const value = (first !== undefined ? v.values[first] : undefined) ?? Object.values(v.values)[0];
        return value === undefined ? v : { ...v, values: { ...v.values, [id]: value } };
      }),
    });
    return id;
  },
  removeMode(id: string): void {
    const s = get();
    if (s.modes.length <= 1 || !s.modes.some((m) => m.id === id)) return;
    const modes = s.modes.filter((m) => m.id !== id);
    set({
      modes,
      activeModeId: s.activeModeId === id ? modes[0].id : s.activeModeId,
      variables: s.variables.map((v) => {
        const values = { ...v.values };
        delete values[id];
        return { ...v, values };
      }),
    });
  },
  renameMode(id: string, name: string): void {
    set({ modes: get().modes.map((m) => (m.id === id ? { ...m, name } : m)) });
  },
  setActiveMode(id: string): void {
    if (get().modes.some((m) => m.id === id)) set({ activeModeId: id });
  },

  // ----- pages -----
  switchPage(id: string): void {
    const s = get();
    if (id === s.activePageId || !s.pages.some((p) => p.id === id)) return;
    const pages = s.pages.map((p) => (p.id === s.activePageId ? { ...p, shapes: s.shapes, past: s.past, future: s.future } : p));
    const next = pages.find((p) => p.id === id)!;
    set({ pages, activePageId: id, shapes: next.shapes, past: next.past, future: next.future, selection: new Set(), coalesce: null });
  },
  newPage(name?: string): string {
    const id = ulid();
    const pages = get().pages;
    const n = name?.trim() || `Page ${pages.length + 1}`;
    set({ pages: [...pages, { id, name: n, shapes: [], past: [], future: [] }] });
    return id;
  },
  renamePage(id: string, name: string): void {
    const n = name.trim();
    if (n) set({ pages: get().pages.map((p) => (p.id === id ? { ...p, name: n } : p)) });
  },
  deletePage(id: string): void {
    const s = get();
    if (s.pages.length <= 1 || !s.pages.some((p) => p.id === id)) return;
    const pages = s.pages.filter((p) => p.id !== id);
    if (s.activePageId !== id) return set({ pages });
    const first = pages[0];
    set({ pages, activePageId: first.id, shapes: first.shapes, past: first.past, future: first.future, selection: new Set(), coalesce: null });
  },

  setTool(tool: ToolId): void {
    set({ tool });
  },

  // ----- shapes -----
  addShape(partial: Partial<Shape> & { kind: ShapeKind }): string {
    docOps.pushHistory();
    const s = get();
    const id = ulid();
    const shape: Shape = {
      x: 0,
      y: 0,
      w: 100,
      h: 100,
      parentId: null,
      ...partial,
      id,
      name: partial.name || defaultShapeName(partial.kind, s.shapes.length),
    };
    commitShapes([...s.shapes, shape], { selection: new Set([id]) });
    return id;
  },

  updateShape(id: string, patch: Partial<Shape>): void {
    const s = get();
    const cur = s.shapes.find((x) => x.id === id);
    if (!cur) return;
    const dx = patch.x !== undefined ? patch.x - cur.x : 0;
    const dy = patch.y !== undefined ? patch.y - cur.y : 0;
    const moving = dx || dy ? descendantIds(s.shapes, [id]) : new Set<string>();
    let shapes = s.shapes.map((x) => {
      if (x.id === id) return { ...x, ...patch, id };
      if (moving.has(x.id)) return { ...x, x: x.x + dx, y: x.y + dy };
      return x;
    });
    const root = cur.linkedMainId ? instanceRootOf(shapes, id) : null;
    if (root && cur.linkedNodeId) {
      const mainNode = shapes.find((m) => m.id === cur.linkedNodeId);
      const mainRoot = shapes.find((m) => m.id === root.linkedMainId);
      const overrides = structuredClone(root.overrides ?? {});
      const entry = { ...(overrides[cur.linkedNodeId] ?? {}) };
      const updated = shapes.find((x) => x.id === id)!;
      const record = (field: string, value: unknown, mainValue: unknown) => {
        if (mainNode && sameJson(value, mainValue)) delete entry[field];
        else entry[field] = structuredClone(value);
      };
      for (const field of OVERRIDE_FIELDS) {
        if (field in patch) record(field, (updated as unknown as Record<string, unknown>)[field], (mainNode as unknown as Record<string, unknown> | undefined)?.[field]);
      }
      if (updated.id !== root.id && mainNode && mainRoot) {
        if ('x' in patch) record('x', updated.x - root.x, mainNode.x - mainRoot.x);
        if ('y' in patch) record('y', updated.y - root.y, mainNode.y - mainRoot.y);
      }
      if (Object.keys(entry).length) overrides[cur.linkedNodeId] = entry;
      else delete overrides[cur.linkedNodeId];
      shapes = shapes.map((x) => (x.id === root.id ? { ...x, overrides } : x));
    }
    commitShapes(shapes);
  },

  /**
   * `updateShape` of one patch on many shapes in one pass; nodes of instances still go one by one,
   * since each records its own override.
   */
  updateShapes(ids: Iterable<string>, patch: Partial<Shape>): void {
    const list = [...new Set(ids)];
    if (list.length <= 1 || 'x' in patch || 'y' in patch) {
      for (const id of list) docOps.updateShape(id, patch);
      return;
    }
    const want = new Set(list);
    const linked = get().shapes.filter((x) => want.has(x.id) && x.linkedMainId);
    for (const x of linked) want.delete(x.id);
    if (want.size) commitShapes(get().shapes.map((x) => (want.has(x.id) ? { ...x, ...patch, id: x.id } : x)));
    for (const x of linked) docOps.updateShape(x.id, patch);
  },

  /** Applies `fn` to each of the shapes; no history point and no descendant moves. */
  patchMany(ids: Iterable<string>, fn: (s: Shape) => Partial<Shape>): void {
    const set_ = new Set(ids);
    commitShapes(get().shapes.map((s) => (set_.has(s.id) ? { ...s, ...fn(s), id: s.id } : s)));
  },

  addShapesBatch(shapes: Shape[], selectId?: string): void {
    docOps.pushHistory();
    commitShapes([...get().shapes, ...shapes], selectId ? { selection: new Set([selectId]) } : {});
  },

  /**
   * Adds shapes to the history step a batch before made, when the page is still as that batch left
   * it (`after`); else, after any other change, as a step of their own. Answers the page's shapes.
   */
  continueBatch(shapes: Shape[], after: Shape[] | null): Shape[] {
    if (after && get().shapes === after) commitShapes([...after, ...shapes]);
    else docOps.addShapesBatch(shapes);
    return get().shapes;
  },

  deleteShapes(ids: Iterable<string>): void {
    const gone = new Set(ids);
    if (gone.size === 0) return;
    docOps.pushHistory();
    const s = get();
    commitShapes(
      s.shapes.filter((x) => !gone.has(x.id)),
      { selection: new Set([...s.selection].filter((id) => !gone.has(id))) },
    );
  },

  select(id: string | null): void {
    set({ selection: new Set(id ? [id] : []) });
  },
  selectMany(ids: Iterable<string>): void {
    set({ selection: new Set(ids) });
  },
  toggleInSelection(id: string): void {
    const next = new Set(get().selection);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    set({ selection: next });
  },
  clearSelection(): void {
    if (get().selection.size) set({ selection: new Set() });
  },

  moveLayer(id: string, delta: number): void {
    const shapes = [...get().shapes];
    const i = shapes.findIndex((s) => s.id === id);
    if (i < 0) return;
    const j = Math.max(0, Math.min(shapes.length - 1, i + delta));
    if (j === i) return;
    docOps.pushHistory();
    const [s] = shapes.splice(i, 1);
    shapes.splice(j, 0, s);
    commitShapes(shapes);
  },
  bringToFront(ids: Iterable<string>): void {
    const set_ = new Set(ids);
    const shapes = get().shapes;
    if (!shapes.some((s) => set_.has(s.id))) return;
    docOps.pushHistory();
    commitShapes([...shapes.filter((s) => !set_.has(s.id)), ...shapes.filter((s) => set_.has(s.id))]);
  },
  sendToBack(ids: Iterable<string>): void {
    const set_ = new Set(ids);
    const shapes = get().shapes;
    if (!shapes.some((s) => set_.has(s.id))) return;
    docOps.pushHistory();
    commitShapes([...shapes.filter((s) => set_.has(s.id)), ...shapes.filter((s) => !set_.has(s.id))]);
  },

  groupAsFrame(ids: Iterable<string>): string | null {
    const s = get();
    const onPage = new Set(s.shapes.map((x) => x.id));
    const roots = rootsOf(s.shapes, ids).filter((id) => onPage.has(id));
    if (roots.length === 0) return null;
    const rootSet = new Set(roots);
    const members = s.shapes.filter((x) => rootSet.has(x.id));
    const b = boundsOf(members.map(rotatedBounds))!;
    docOps.pushHistory();
    const id = ulid();
    const frame: Shape = {
      id,
      name: `Group ${s.shapes.length + 1}`,
      kind: 'frame',
      parentId: members[0].parentId ?? null,
      x: b.x - 8,
      y: b.y - 8,
      w: b.w + 16,
      h: b.h + 16,
      radius: 8,
      fill: 'transparent',
      stroke: 'rgba(255,255,255,0.12)',
      strokeWidth: 1,
    };
    const at = s.shapes.findLastIndex((x) => rootSet.has(x.id));
    const shapes = s.shapes.map((x) => (rootSet.has(x.id) ? { ...x, parentId: id } : x));
    shapes.splice(at, 0, frame);
    commitShapes(shapes, { selection: new Set([id]) });
    return id;
  },

  ungroup(ids: Iterable<string>): void {
    const s = get();
    const wanted = new Set(ids);
    const frames = new Map(s.shapes.filter((x) => x.kind === 'frame' && wanted.has(x.id)).map((f) => [f.id, f]));
    if (frames.size === 0) return;
    docOps.pushHistory();
    // A child of an ungrouped frame goes to the nearest ancestor that stays.
    const parentAfter = (id: string | null | undefined): string | null => {
      let p = id ?? null;
      while (p !== null && frames.has(p)) p = frames.get(p)!.parentId ?? null;
      return p;
    };
    // The former children stay selected, so that the next command acts on them alone.
    const children = new Set<string>();
    const shapes: Shape[] = [];
    for (const x of s.shapes) {
      if (frames.has(x.id)) continue;
      if (x.parentId && frames.has(x.parentId)) {
        children.add(x.id);
        shapes.push({ ...x, parentId: parentAfter(x.parentId) });
      } else shapes.push(x);
    }
    commitShapes(shapes, { selection: children });
  },

  booleanOp(op: string, ids: Iterable<string>): string | null {
    const s = get();
    const set_ = new Set(ids);
    const operands = s.shapes.filter((x) => set_.has(x.id));
    if (operands.length < 2) return null;
    const geo = booleanGeometry(op, operands);
    if (!geo) return null;
    docOps.pushHistory();
    const first = operands[0];
    const id = ulid();
    const path: Shape = {
      id,
      name: `Boolean ${s.shapes.length + 1}`,
      kind: 'path',
      parentId: first.parentId ?? null,
      ...geo.box,
      points: geo.points,
      subpaths: geo.subpaths,
      closed: true,
      fillRule: 'evenodd',
      fill: first.fill,
      stroke: first.stroke,
      strokeWidth: first.strokeWidth,
      fillGradient: first.fillGradient,
      opacity: first.opacity,
    };
    const gone = withDescendants(s.shapes, set_);
    const at = s.shapes.findLastIndex((x) => set_.has(x.id));
    const before = s.shapes.slice(0, at + 1).filter((x) => !gone.has(x.id));
    const after = s.shapes.slice(at + 1).filter((x) => !gone.has(x.id));
    commitShapes([...before, path, ...after], { selection: new Set([id]) });
    return id;
  },

  // ----- components -----
  toggleMainComponent(id: string): void {
    const cur = get().shapes.find((x) => x.id === id);
    if (!cur) return;
    docOps.pushHistory();
    docOps.patchMany([id], (x) => (x.isMain ? { isMain: false } : { isMain: true, linkedMainId: null, linkedNodeId: null }));
  },

  createInstance(mainId: string, position?: { x: number; y: number }): string | null {
    const s = get();
    const main = s.shapes.find((x) => x.id === mainId);
    if (!main) return null;
    docOps.pushHistory();
    const dx = position ? position.x - main.x : main.w + 40;
    const dy = position ? position.y - main.y : 0;
    const sub = s.shapes.filter((x) => withDescendants(s.shapes, [mainId]).has(x.id));
    const ids = new Map(sub.map((x) => [x.id, ulid()]));
    const copies = sub.map((m) => {
      const c: Shape = {
        ...structuredClone(m),
        id: ids.get(m.id)!,
        parentId: m.id === mainId ? null : ids.get(m.parentId!)!,
        x: m.x + dx,
        y: m.y + dy,
        isMain: false,
        linkedMainId: mainId,
        linkedNodeId: m.id,
      };
      if (m.id === mainId) {
        if (m.variantProps) c.variantSelection = { ...m.variantProps };
        delete c.variantProps;
        delete c.isVariantSet;
        c.overrides = {};
      }
      return c;
    });
    const rootId = ids.get(mainId)!;
    commitShapes([...s.shapes, ...copies], { selection: new Set([rootId]) });
    return rootId;
  },

  syncFromMain(id: string): void {
    const s = get();
    const root = instanceRootOf(s.shapes, id);
    if (!root || !root.linkedMainId) return;
    const next = buildInstance(s.shapes, root, root.linkedMainId);
    if (!next) return;
    docOps.pushHistory();
    commitShapes(replaceSubtree(s.shapes, root.id, next));
  },

  resetInstanceOverrides(id: string): void {
    const s = get();
    const root = instanceRootOf(s.shapes, id);
    if (!root || !root.linkedMainId) return;
    const next = buildInstance(s.shapes, { ...root, overrides: {} }, root.linkedMainId);
    if (!next) return;
    docOps.pushHistory();
    commitShapes(replaceSubtree(s.shapes, root.id, next));
  },

  detachInstance(id: string): void {
    const s = get();
    const root = instanceRootOf(s.shapes, id);
    if (!root) return;
    docOps.pushHistory();
    const sub = withDescendants(s.shapes, [root.id]);
    commitShapes(
      s.shapes.map((x) => {
        if (!sub.has(x.id)) return x;
        const c = { ...x };
        delete c.linkedMainId;
        delete c.linkedNodeId;
        delete c.overrides;
        delete c.variantSelection;
        return c;
      }),
    );
  },

  setPrototype(id: string, prototype: Prototype | null): void {
    if (!get().shapes.some((x) => x.id === id)) return;
    docOps.pushHistory();
    docOps.patchMany([id], () => ({ prototype }));
  },
  toggleVariantSet(id: string): void {
    const cur = get().shapes.find((x) => x.id === id);
    if (!cur || cur.kind !== 'frame') return;
    docOps.pushHistory();
    docOps.patchMany([id], (x) => ({ isVariantSet: !x.isVariantSet }));
  },
  setVariantProps(id: string, props: Record<string, string>): void {
    if (!get().shapes.some((x) => x.id === id)) return;
    docOps.pushHistory();
    docOps.patchMany([id], () => ({ variantProps: { ...props } }));
  },
  setVariantSelection(instanceId: string, wanted: Record<string, string>): void {
    const s = get();
    const root = instanceRootOf(s.shapes, instanceId);
    if (!root) return;
    const main = s.shapes.find((x) => x.id === root.linkedMainId);
    const set_ = main?.parentId ? s.shapes.find((x) => x.id === main.parentId) : undefined;
    if (!set_?.isVariantSet) return;
    const variants = s.shapes.filter((x) => x.parentId === set_.id && x.isMain);
    if (variants.length === 0) return;
    const keys = Object.keys(wanted);
    const score = (v: Shape) => keys.filter((k) => v.variantProps?.[k] === wanted[k]).length;
    const chosen = variants.find((v) => score(v) === keys.length) ?? [...variants].sort((a, b) => score(b) - score(a))[0];
    docOps.pushHistory();
    const relinked: Shape = { ...root, linkedMainId: chosen.id, linkedNodeId: chosen.id, variantSelection: { ...(root.variantSelection ?? {}), ...wanted } };
    const next = buildInstance(s.shapes, relinked, chosen.id);
    if (next) commitShapes(replaceSubtree(s.shapes, root.id, next));
  },

  reparent(id: string, parentId: string | null): void {
    const s = get();
    const cur = s.shapes.find((x) => x.id === id);
    if (!cur) return;
    if (parentId !== null && (parentId === id || descendantIds(s.shapes, [id]).has(parentId))) return;
    if (parentId !== null && !s.shapes.some((x) => x.id === parentId)) return;
    if ((cur.parentId ?? null) === parentId) return;
    docOps.pushHistory();
    docOps.patchMany([id], () => ({ parentId }));
  },

  /**
   * Moves a layer beside another (above it in the layers panel: in front of it) or into a frame,
   * as one history step. A move that would put a layer inside itself does nothing.
   */
  moveLayerTo(id: string, targetId: string, where: 'above' | 'below' | 'inside'): void {
    const s = get();
    const cur = s.shapes.find((x) => x.id === id);
    const target = s.shapes.find((x) => x.id === targetId);
    if (!cur || !target || id === targetId) return;
    if (where === 'inside' && target.kind !== 'frame') return;
    const parentId = where === 'inside' ? targetId : (target.parentId ?? null);
    if (parentId !== null && (parentId === id || descendantIds(s.shapes, [id]).has(parentId))) return;
    const rest = s.shapes.filter((x) => x.id !== id);
    // Into a frame: in front of its children.
    const last = where === 'inside' ? rest.findLastIndex((x) => x.parentId === targetId) : -1;
    const at = where === 'inside' ? Math.max(last, rest.indexOf(target)) + 1 : rest.indexOf(target) + (where === 'above' ? 1 : 0);
    const moved = (cur.parentId ?? null) === parentId ? cur : { ...cur, parentId };
    const shapes = [...rest.slice(0, at), moved, ...rest.slice(at)];
    // Siblings in the same order draw the same: such a drop records nothing.
    const siblings = (list: Shape[]) => list.filter((x) => (x.parentId ?? null) === parentId).map((x) => x.id).join(' ');
    if (moved === cur && siblings(shapes) === siblings(s.shapes)) return;
    docOps.pushHistory();
    commitShapes(shapes);
  },

  // ----- document -----
  hydrate(input: DesignDoc | Shape[] | unknown): void {
    const d = hydrateDoc(input);
    const active = d.pages.find((p) => p.id === d.activePageId)!;
    set({
      pages: d.pages,
      activePageId: d.activePageId,
      shapes: active.shapes,
      variables: d.variables,
      modes: d.modes,
      activeModeId: d.activeModeId,
      past: [],
      future: [],
      coalesce: null,
      selection: new Set(),
    });
  },
  reset(): void {
    set({ ...initialState(), tool: 'select', viewport: { x: 0, y: 0, zoom: 1 } });
  },

  // ----- viewport -----
  pan(dx: number, dy: number): void {
    const v = get().viewport;
    set({ viewport: { ...v, x: v.x + dx, y: v.y + dy } });
  },
  zoomAt(factor: number, point: { x: number; y: number }): void {
    const v = get().viewport;
    const zoom = Math.min(8, Math.max(0.1, v.zoom * factor));
    const cx = (point.x - v.x) / v.zoom;
    const cy = (point.y - v.y) / v.zoom;
    set({ viewport: { x: point.x - cx * zoom, y: point.y - cy * zoom, zoom } });
  },
  resetViewport(): void {
    set({ viewport: { x: 0, y: 0, zoom: 1 } });
  },
  toggleGridSnap(): void {
    set({ gridSnap: !get().gridSnap });
  },
  setGridSize(n: number): void {
    if (Number.isFinite(n)) set({ gridSize: Math.max(1, Math.round(n)) });
  },

  // ----- clipboard -----
  copy(ids: Iterable<string>): void {
    const s = get();
    const take = withDescendants(s.shapes, rootsOf(s.shapes, ids));
    const clip = structuredClone(s.shapes.filter((x) => take.has(x.id)));
    if (clip.length) set({ clipboard: clip });
  },
  cut(ids: Iterable<string>): void {
    const list = [...ids];
    docOps.copy(list);
    docOps.deleteShapes(withDescendants(get().shapes, list));
  },
  paste(dx = PASTE_OFFSET, dy = PASTE_OFFSET): string[] {
    const s = get();
    if (s.clipboard.length === 0) return [];
    const roots = rootsOf(s.clipboard, s.clipboard.map((x) => x.id));
    const onPage = new Set(s.shapes.map((x) => x.id));
    const raw = copySubtrees(s.clipboard, roots, dx, dy);
    const inCopy = new Set(raw.map((c) => c.id));
    const copies = raw.map((c) => (c.parentId && !onPage.has(c.parentId) && !inCopy.has(c.parentId) ? { ...c, parentId: null } : c));
    const ids = copies.filter((c) => !c.parentId || !inCopy.has(c.parentId)).map((c) => c.id);
    docOps.pushHistory();
    // The next paste lands one more step away.
    commitShapes([...s.shapes, ...copies], { selection: new Set(ids), clipboard: structuredClone(copies) });
    return ids;
  },
  duplicate(ids: Iterable<string>): string[] {
    const s = get();
    const onPage = new Set(s.shapes.map((x) => x.id));
    const roots = rootsOf(s.shapes, ids).filter((id) => onPage.has(id));
    if (roots.length === 0) return [];
    const copies = copySubtrees(s.shapes, roots, PASTE_OFFSET, PASTE_OFFSET);
    const inCopy = new Set(copies.map((c) => c.id));
    const rootIds = new Set(copies.filter((c) => !c.parentId || !inCopy.has(c.parentId)).map((c) => c.id));
    docOps.pushHistory();
    commitShapes([...s.shapes, ...copies], { selection: rootIds });
    return [...rootIds];
  },
};

export type DocOps = typeof docOps;
