// Canvas commands: the operations agents send, as UI actions or inside <canvas-command> blocks of
// an assistant's reply. A batch is applied in order and undoes as one step.
import { withDescendants } from './doc';
import { HISTORY_LIMIT, docOps, useCanvixDoc } from './store';
import type { PathPoint, Shape } from './types';

export type CanvasCommand = { action: string } & Record<string, unknown>;

export interface CommandResult {
  action: string;
  ok: boolean;
  id?: string;
  ids?: string[];
  error?: string;
}

const BLOCK = /<canvas-command>([\s\S]*?)<\/canvas-command>/g;

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isCommand = (v: unknown): v is CanvasCommand => isObj(v) && typeof v.action === 'string';

export function parseCanvasCommands(text: string): CanvasCommand[] {
  const out: CanvasCommand[] = [];
  for (const m of text.matchAll(BLOCK)) {
    let v: unknown;
    try {
      v = JSON.parse(m[1].trim());
    } catch {
      continue;
    }
    if (Array.isArray(v)) out.push(...v.filter(isCommand));
    else if (isCommand(v)) out.push(v);
  }
  return out;
}

export const stripCanvasCommands = (text: string) => text.replace(BLOCK, '').replace(/\n{3,}/g, '\n\n').trim();

// ---------------------------------------------------------------- fields

function num(c: CanvasCommand, key: string, fallback?: number): number {
  const v = c[key];
  if (v === undefined || v === null) {
    if (fallback === undefined) throw `${key} must be a finite number`;
    return fallback;
  }
  if (typeof v !== 'number' || !Number.isFinite(v)) throw `${key} must be a finite number`;
  return v;
}

function str(c: CanvasCommand, key: string, fallback?: string): string {
  const v = c[key];
  if (v === undefined || v === null) {
    if (fallback === undefined) throw `${key} must be a string`;
    return fallback;
  }
  if (typeof v !== 'string') throw `${key} must be a string`;
  return v;
}

function id(c: CanvasCommand, key = 'id'): string {
  const v = c[key];
  if (typeof v !== 'string' || !v) throw `${key} must be a shape id`;
  return v;
}

const shapeExists = (sid: string) => {
  if (!useCanvixDoc.getState().shapes.some((s) => s.id === sid)) throw `shape not found: ${sid}`;
};

/** The shape ids of a command, every one on the page: an id that is not there fails the command. */
function ids(c: CanvasCommand): string[] {
  const v = c.ids;
  if (!Array.isArray(v) || !v.every((x) => typeof x === 'string')) throw 'ids must be a list of shape ids';
  const here = new Set(useCanvixDoc.getState().shapes.map((s) => s.id));
  const missing = (v as string[]).filter((x) => !here.has(x));
  if (missing.length) throw `shape not found: ${missing.join(', ')}`;
  return v as string[];
}

/** A variable, mode or page id that exists in the document. */
function known(c: CanvasCommand, what: 'variable' | 'mode' | 'page', key = 'id'): string {
  const v = id(c, key);
  const s = useCanvixDoc.getState();
  const list: { id: string }[] = what === 'variable' ? s.variables : what === 'mode' ? s.modes : s.pages;
  if (!list.some((x) => x.id === v)) throw `${what} not found: ${v}`;
  return v;
}

const optName = (c: CanvasCommand) => (typeof c.name === 'string' && c.name.trim() ? c.name.trim() : undefined);

function box(c: CanvasCommand) {
  return { x: num(c, 'x', 0), y: num(c, 'y', 0), w: num(c, 'w', 100), h: num(c, 'h', 100) };
}

function points(c: CanvasCommand): PathPoint[] {
  const v = c.points;
  if (!Array.isArray(v) || v.length < 2) throw 'points must be a list of at least 2 points';
  return v.map((p) => {
    if (!isObj(p) || typeof p.x !== 'number' || typeof p.y !== 'number' || !Number.isFinite(p.x) || !Number.isFinite(p.y)) throw 'points must have finite x and y';
    const q: PathPoint = { x: p.x, y: p.y };
    for (const k of ['cpInX', 'cpInY', 'cpOutX', 'cpOutY'] as const) if (typeof p[k] === 'number' && Number.isFinite(p[k])) q[k] = p[k] as number;
    return q;
  });
}

/** A star's closed outline in its unit box: 2 × points vertices from the top, alternating radii. */
export function starPoints(n: number, outerR: number, innerR: number): PathPoint[] {
  const inner = outerR > 0 ? (0.5 * innerR) / outerR : 0.5;
  const out: PathPoint[] = [];
  for (let i = 0; i < 2 * n; i++) {
    const a = -Math.PI / 2 + (i * Math.PI) / n;
    const r = i % 2 === 0 ? 0.5 : inner;
    out.push({ x: 0.5 + r * Math.cos(a), y: 0.5 + r * Math.sin(a) });
  }
  return out;
}

// ---------------------------------------------------------------- one command

type Applied = string | string[] | null | void;

function apply(c: CanvasCommand): Applied {
  switch (c.action) {
    case 'addRect':
      return docOps.addShape({
        kind: 'rect', ...box(c), radius: num(c, 'radius', 4), rotation: num(c, 'rotation', 0), fill: str(c, 'fill', 'rgba(255, 62, 165, 0.2)'),
        stroke: str(c, 'stroke', 'rgba(255, 62, 165, 0.7)'), strokeWidth: num(c, 'strokeWidth', 1.5), name: optName(c),
      });
    case 'addEllipse':
      return docOps.addShape({
        kind: 'ellipse', ...box(c), rotation: num(c, 'rotation', 0), fill: str(c, 'fill', 'rgba(0, 224, 255, 0.2)'),
        stroke: str(c, 'stroke', 'rgba(0, 224, 255, 0.7)'), strokeWidth: num(c, 'strokeWidth', 1.5), name: optName(c),
      });
    case 'addText':
      return docOps.addShape({
        kind: 'text', x: num(c, 'x', 0), y: num(c, 'y', 0), w: num(c, 'w', 220), h: num(c, 'h', 36), text: str(c, 'text', 'Text'),
        fontSize: num(c, 'fontSize', 22), rotation: num(c, 'rotation', 0), fill: str(c, 'fill', 'var(--t-primary)'), stroke: 'transparent', strokeWidth: 0, name: optName(c),
      });
    case 'addFrame':
      return docOps.addShape({
        kind: 'frame', ...box(c), radius: num(c, 'radius', 8), fill: str(c, 'fill', 'rgba(255,255,255,0.02)'),
        stroke: str(c, 'stroke', 'rgba(255,255,255,0.12)'), strokeWidth: 1, name: optName(c),
      });
    case 'addStar': {
      const outerR = num(c, 'outerR', 50);
      const n = Math.max(3, Math.round(num(c, 'points', 5)));
      const cx = num(c, 'cx', 0);
      const cy = num(c, 'cy', 0);
      return docOps.addShape({
        kind: 'path', x: cx - outerR, y: cy - outerR, w: 2 * outerR, h: 2 * outerR, points: starPoints(n, outerR, num(c, 'innerR', outerR * 0.4)),
        closed: true, rotation: num(c, 'rotation', 0), fill: str(c, 'fill', 'rgba(230, 255, 58, 0.8)'), stroke: str(c, 'stroke', 'rgba(230, 255, 58, 1)'),
        strokeWidth: num(c, 'strokeWidth', 1.5), name: optName(c),
      });
    }
    case 'addPath':
      return docOps.addShape({
        kind: 'path', ...box(c), points: points(c), closed: c.closed === true, rotation: num(c, 'rotation', 0), fill: str(c, 'fill', 'transparent'),
        stroke: str(c, 'stroke', 'rgba(255, 62, 165, 0.85)'), strokeWidth: num(c, 'strokeWidth', 1.5), name: optName(c),
      });
    case 'update': {
      const sid = id(c);
      shapeExists(sid);
      const patch: Record<string, unknown> = { ...c };
      delete patch.action;
      delete patch.id;
      delete patch.kind;
      for (const k of ['x', 'y', 'w', 'h', 'rotation']) if (k in patch) num(c, k);
      docOps.updateShape(sid, patch as Partial<Shape>);
      return sid;
    }
    case 'delete': {
      const sid = id(c);
      shapeExists(sid);
      docOps.deleteShapes(withDescendants(useCanvixDoc.getState().shapes, [sid]));
      return;
    }
    case 'select':
      docOps.selectMany(ids(c));
      return;
    case 'clearCanvas':
      docOps.deleteShapes(useCanvixDoc.getState().shapes.map((s) => s.id));
      return;
    case 'group':
      return docOps.groupAsFrame(ids(c));
    case 'ungroup':
      docOps.ungroup(ids(c));
      return;
    case 'reparent': {
      const sid = id(c);
      shapeExists(sid);
      const parent = c.parentId === undefined || c.parentId === null ? null : id(c, 'parentId');
      if (parent) shapeExists(parent);
      docOps.reparent(sid, parent);
      return sid;
    }
    case 'makeComponent':
      shapeExists(id(c));
      docOps.toggleMainComponent(id(c));
      return id(c);
    case 'createInstance': {
      const main = id(c, 'mainId');
      shapeExists(main);
      const at = c.x !== undefined && c.y !== undefined ? { x: num(c, 'x'), y: num(c, 'y') } : undefined;
      return docOps.createInstance(main, at);
    }
    case 'syncInstance':
      shapeExists(id(c));
      docOps.syncFromMain(id(c));
      return id(c);
    case 'detachInstance':
      shapeExists(id(c));
      docOps.detachInstance(id(c));
      return id(c);
    case 'addVariable':
      return docOps.addVariable(str(c, 'name'), str(c, 'value'), str(c, 'varType', 'color'));
    case 'setVariableValue':
      docOps.setVariableValue(known(c, 'variable'), known(c, 'mode', 'modeId'), str(c, 'value'));
      return;
    case 'addMode':
      return docOps.addMode(str(c, 'name'));
    case 'setActiveMode':
      docOps.setActiveMode(known(c, 'mode'));
      return;
    case 'addPage':
      return docOps.newPage(typeof c.name === 'string' ? c.name : undefined);
    case 'switchPage':
      docOps.switchPage(known(c, 'page'));
      return;
    case 'renamePage':
      docOps.renamePage(known(c, 'page'), str(c, 'name'));
      return;
    case 'deletePage':
      if (useCanvixDoc.getState().pages.length <= 1) throw 'the last page cannot be deleted';
      docOps.deletePage(known(c, 'page'));
      return;
    case 'bringToFront':
      docOps.bringToFront(ids(c));
      return;
    case 'sendToBack':
      docOps.sendToBack(ids(c));
      return;
    case 'duplicate':
      return docOps.duplicate(ids(c));
    default:
      throw `unknown action: ${c.action}`;
  }
}

const NEW_SHAPE = /^(add(Rect|Ellipse|Text|Frame|Star|Path)|group|createInstance|duplicate)$/;

/** Who hears of the commands that failed, beside the caller: the design partner during its turn. */
let failureSink: ((failed: CommandResult[]) => void) | null = null;
export function onCommandFailures(sink: ((failed: CommandResult[]) => void) | null): void {
  failureSink = sink;
}

/** Applies the commands in order; new shapes are selected, and the batch is one undo step. */
export function runCanvasCommands(commands: CanvasCommand[]): { applied: number; newIds: string[]; results: CommandResult[] } {
  const before = useCanvixDoc.getState();
  const results: CommandResult[] = [];
  const newIds: string[] = [];
  let applied = 0;
  for (const c of commands) {
    const action = isCommand(c) ? c.action : String((c as { action?: unknown })?.action ?? '');
    try {
      if (!isCommand(c)) throw `unknown action: ${action}`;
      const r = apply(c);
      const result: CommandResult = { action, ok: true };
      if (Array.isArray(r)) {
        if (NEW_SHAPE.test(action)) newIds.push(...r);
        result.ids = r;
        if (r.length) result.id = r[r.length - 1];
      } else if (typeof r === 'string') {
        if (NEW_SHAPE.test(action)) newIds.push(r);
        result.id = r;
      }
      results.push(result);
      applied++;
    } catch (e) {
      results.push({ action, ok: false, error: typeof e === 'string' ? e : e instanceof Error ? e.message : String(e) });
    }
  }
  const after = useCanvixDoc.getState();
  const live = newIds.filter((x) => after.shapes.some((s) => s.id === x));
  if (live.length) docOps.selectMany(live);
  if (after.activePageId !== before.activePageId) useCanvixDoc.setState({ future: [] });
  else if (after.shapes !== before.shapes) {
    const base = after.coalesce && after.coalesce.pageId === after.activePageId ? after.coalesce : before;
    const past = [...base.past, base.shapes].slice(-HISTORY_LIMIT);
    useCanvixDoc.setState({ past, future: [] });
  } else useCanvixDoc.setState({ past: before.past, future: before.future });
  const failed = results.filter((r) => !r.ok);
  if (failed.length) failureSink?.(failed);
  return { applied, newIds: live, results };
}
