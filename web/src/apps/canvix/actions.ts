// The canvas actions agents call through the UI bridge: each checks its payload, opens Canvix on
// a design project (creating one if needed) and acts on the active page.
import type { FreshnessCheck } from '../../shell/uiActions';
import { useWindows } from '../../shell/windows';
import { runCanvasCommands, type CanvasCommand } from './commands';
import { projectKind, projectOps, useCanvixProjects } from './projects';
import { docOps, useCanvixDoc } from './store';
import type { Shape } from './types';

export const SWITCHING = 'Project is switching; retry the canvas tool.';
export const PROJECT_CHANGED = 'Project changed before canvas tool execution; retry the tool.';
export const OPS_INVALID = 'canvix_apply: ops must be an array of at most 100 entries';
export const TEXT_INVALID = 'text must be a non-empty string of at most 10000 characters';
export const FONT_SIZE_INVALID = 'fontSize must be greater than zero and at most 1000';
const MAX_SIZE = 100_000;

type Obj = Record<string, unknown>;

function payloadOf(kind: string, payload: unknown): Obj {
  if (typeof payload !== 'object' || payload === null || Array.isArray(payload)) throw new Error(`${kind}: invalid payload`);
  return payload as Obj;
}

function finite(p: Obj, key: string, fallback?: number): number {
  const v = p[key] ?? fallback;
  if (typeof v !== 'number' || !Number.isFinite(v)) throw new Error(`${key} must be a finite number`);
  return v;
}

function extent(p: Obj, key: string): number {
  const v = finite(p, key);
  if (v <= 0 || v > MAX_SIZE) throw new Error(`${key} must be greater than zero and at most 100000`);
  return v;
}

function colour(p: Obj, key: string, fallback: string): string {
  const v = p[key] ?? fallback;
  if (typeof v !== 'string' || v.length < 1 || v.length > 128) throw new Error(`${key} must be a non-empty string of at most 128 characters`);
  return v;
}

/** Opens Canvix on a design project; refuses while a project change runs. */
async function ready(check: FreshnessCheck): Promise<string> {
  check();
  useWindows.getState().openApp('canvix');
  await projectOps.init();
  check();
  if (useCanvixProjects.getState().transitioning) throw new Error(SWITCHING);
  const id = await projectOps.ensureActive();
  check();
  if (useCanvixProjects.getState().transitioning) throw new Error(SWITCHING);
  return id;
}

const creating: Partial<Record<'fx' | 'model', Promise<string>>> = {};

/** Opens Canvix on the active FX or model project, creating one when the active project is another kind. */
export async function readyOnKind(kind: 'fx' | 'model', check: FreshnessCheck): Promise<string> {
  check();
  useWindows.getState().openApp('canvix');
  await projectOps.init();
  check();
  if (useCanvixProjects.getState().transitioning) throw new Error(SWITCHING);
  const { registry, activeId } = useCanvixProjects.getState();
  const entry = registry.find((e) => e.id === activeId);
  const id = entry && projectKind(entry) === kind
    ? entry.id
    : await (creating[kind] ??= projectOps.newProject(undefined, kind).finally(() => delete creating[kind]));
  check();
  return id;
}

function addShapeAction(kind: string, build: (p: Obj) => Partial<Shape> & { kind: Shape['kind'] }) {
  return async (payload: unknown, check: FreshnessCheck) => {
    const shape = build(payloadOf(kind, payload));
    await ready(check);
    return { id: docOps.addShape(shape) };
  };
}

const box = (p: Obj) => ({ x: finite(p, 'x'), y: finite(p, 'y'), w: extent(p, 'w'), h: extent(p, 'h') });

export const addRect = addShapeAction('canvix_add_rect', (p) => ({
  kind: 'rect', ...box(p), radius: Math.max(0, finite(p, 'radius', 0)), fill: colour(p, 'fill', '#00e0ff'), stroke: 'transparent', strokeWidth: 0,
}));

export const addEllipse = addShapeAction('canvix_add_ellipse', (p) => ({
  kind: 'ellipse', ...box(p), fill: colour(p, 'fill', '#00e0ff'), stroke: 'transparent', strokeWidth: 0,
}));

export const addFrame = addShapeAction('canvix_add_frame', (p) => ({
  kind: 'frame', ...box(p), radius: 0, fill: colour(p, 'fill', 'rgba(255,255,255,0.03)'), stroke: 'rgba(255,255,255,0.12)', strokeWidth: 1,
}));

export const addText = addShapeAction('canvix_add_text', (p) => {
  const text = p.text;
  if (typeof text !== 'string' || text.length < 1 || text.length > 10_000) throw new Error(TEXT_INVALID);
  const fontSize = p.fontSize ?? 24;
  if (typeof fontSize !== 'number' || !Number.isFinite(fontSize) || fontSize <= 0 || fontSize > 1000) throw new Error(FONT_SIZE_INVALID);
  return {
    kind: 'text', x: finite(p, 'x'), y: finite(p, 'y'), w: Math.max(60, text.length * fontSize * 0.55), h: fontSize * 1.3,
    text, fontSize, fill: colour(p, 'fill', '#e6f4ec'),
  };
});

export async function getCanvas(payload: unknown, check: FreshnessCheck) {
  if (payload !== undefined && payload !== null) payloadOf('canvix_get_canvas', payload);
  await ready(check);
  const s = useCanvixDoc.getState();
  return {
    activePageId: s.activePageId,
    pages: s.pages.map((p) => ({ id: p.id, name: p.name, shapeCount: p.id === s.activePageId ? s.shapes.length : p.shapes.length })),
    selection: [...s.selection],
    shapes: s.shapes,
  };
}

export async function getSelection(payload: unknown, check: FreshnessCheck) {
  if (payload !== undefined && payload !== null) payloadOf('canvix_get_selection', payload);
  await ready(check);
  const s = useCanvixDoc.getState();
  return { selection: [...s.selection], shapes: s.shapes.filter((x) => s.selection.has(x.id)) };
}

export async function apply(payload: unknown, check: FreshnessCheck) {
  const p = payloadOf('canvix_apply', payload);
  if (!Array.isArray(p.ops) || p.ops.length > 100) throw new Error(OPS_INVALID);
  const ops = p.ops as CanvasCommand[];
  const id = await ready(check);
  if (useCanvixProjects.getState().activeId !== id) throw new Error(PROJECT_CHANGED);
  const { applied, results } = runCanvasCommands(ops);
  return { applied, results };
}

export const CANVIX_UI_ACTIONS: [string, (payload: unknown, check: FreshnessCheck) => unknown][] = [
  ['canvix_add_rect', addRect],
  ['canvix_add_ellipse', addEllipse],
  ['canvix_add_frame', addFrame],
  ['canvix_add_text', addText],
  ['canvix_get_canvas', getCanvas],
  ['canvix_get_selection', getSelection],
  ['canvix_apply', apply],
];
