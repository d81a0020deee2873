// Pure helpers over the design document: the empty document, strict validation of stored
// documents, hydration, shape trees and colour references.
import { ulid } from '../../lib/ulid';
import type { Box, DesignDoc, Effect, Mode, Page, Shape, ShapeKind, Variable, Webpage } from './types';
import { SHAPE_KINDS } from './types';
import { isWebpageArtifact } from './webpage/artifact';

export const DOC_INVALID = 'Design project data is invalid or unsupported. Restore a backup; it has not been overwritten.';

export const DEFAULT_PAGE_ID = 'page-default';
export const DEFAULT_MODE: Mode = { id: 'mode-default', name: 'Default' };

export function emptyDoc(): DesignDoc {
  return {
    pages: [{ id: DEFAULT_PAGE_ID, name: 'Page 1', shapes: [], past: [], future: [] }],
    activePageId: DEFAULT_PAGE_ID,
    variables: [],
    modes: [{ ...DEFAULT_MODE }],
    activeModeId: DEFAULT_MODE.id,
    htmlArtifact: null,
  };
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export const isWebpage = (v: unknown): v is Webpage => isWebpageArtifact(v);

function validShape(s: unknown): boolean {
  return (
    isObj(s) &&
    typeof s.id === 'string' &&
    SHAPE_KINDS.includes(s.kind as ShapeKind) &&
    finite(s.x) &&
    finite(s.y) &&
    finite(s.w) &&
    finite(s.h)
  );
}

/** A stored design document as it is, or the invalid-document error; nothing is repaired here. */
export function validateDesignDoc(v: unknown): DesignDoc & { htmlArtifact: Webpage | null | undefined } {
  if (!isObj(v) || !Array.isArray(v.pages) || v.pages.length === 0) throw DOC_INVALID;
  const ids = new Set<string>();
  for (const p of v.pages) {
    if (!isObj(p) || typeof p.id !== 'string' || typeof p.name !== 'string' || !Array.isArray(p.shapes)) throw DOC_INVALID;
    if (ids.has(p.id)) throw DOC_INVALID;
    ids.add(p.id);
    if (!p.shapes.every(validShape)) throw DOC_INVALID;
  }
  if (typeof v.activePageId !== 'string' || !ids.has(v.activePageId)) throw DOC_INVALID;
  if (v.variables !== undefined && !Array.isArray(v.variables)) throw DOC_INVALID;
  if (v.modes !== undefined && !Array.isArray(v.modes)) throw DOC_INVALID;
  if (v.htmlArtifact !== undefined && v.htmlArtifact !== null && !isWebpage(v.htmlArtifact)) throw DOC_INVALID;
  return v as unknown as DesignDoc & { htmlArtifact: Webpage | null | undefined };
}

/** A stored document (or a bare shape list of older versions) made ready for editing. */
export function hydrateDoc(input: DesignDoc | Shape[] | unknown): DesignDoc {
  if (Array.isArray(input)) {
    const doc = emptyDoc();
    doc.pages[0].shapes = input as Shape[];
    return doc;
  }
  const d = (isObj(input) ? input : {}) as Partial<DesignDoc>;
  let pages: Page[] = (Array.isArray(d.pages) ? d.pages : []).map((p) => ({
    id: p.id,
    name: p.name,
    shapes: Array.isArray(p.shapes) ? p.shapes : [],
    past: [],
    future: [],
  }));
  if (pages.length === 0) pages = emptyDoc().pages;
  const modes: Mode[] = Array.isArray(d.modes) && d.modes.length > 0 ? d.modes : [{ ...DEFAULT_MODE }];
  return {
    pages,
    activePageId: pages.some((p) => p.id === d.activePageId) ? (d.activePageId as string) : pages[0].id,
    variables: Array.isArray(d.variables) ? (d.variables as Variable[]) : [],
    modes,
    activeModeId: modes.some((m) => m.id === d.activeModeId) ? (d.activeModeId as string) : modes[0].id,
    htmlArtifact: isWebpage(d.htmlArtifact) ? d.htmlArtifact : null,
  };
}

const KIND_NAMES: Record<ShapeKind, string> = {
  rect: 'Rectangle',
  ellipse: 'Ellipse',
  image: 'Image',
  frame: 'Frame',
  path: 'Path',
  text: 'Text',
};

export const defaultShapeName = (kind: ShapeKind, count: number) => `${KIND_NAMES[kind]} ${count + 1}`;

/** The ids of each shape's children, by parent id. */
export function childIndex(shapes: Shape[]): Map<string, string[]> {
  const children = new Map<string, string[]>();
  for (const s of shapes) {
    if (!s.parentId) continue;
    const list = children.get(s.parentId);
    if (list) list.push(s.id);
    else children.set(s.parentId, [s.id]);
  }
  return children;
}

/**
 * Every descendant id of the given shapes (not the shapes themselves). Callers that ask for many
 * subtrees of one page pass the page's child index once.
 */
export function descendantIds(shapes: Shape[], ids: Iterable<string>, children: Map<string, string[]> = childIndex(shapes)): Set<string> {
  const out = new Set<string>();
  const stack = [...ids];
  while (stack.length) {
    for (const c of children.get(stack.pop()!) ?? []) {
      if (!out.has(c)) {
        out.add(c);
        stack.push(c);
      }
    }
  }
  return out;
}

/** The ids with all their descendants. */
export function withDescendants(shapes: Shape[], ids: Iterable<string>, children?: Map<string, string[]>): Set<string> {
  const set = new Set(ids);
  for (const d of descendantIds(shapes, set, children)) set.add(d);
  return set;
}

/**
 * Copies of the given shapes with their whole subtrees, in list order, with new ids and parents
 * remapped inside the copy; a copied root whose parent is not copied keeps that parent.
 */
export function copySubtrees(shapes: Shape[], ids: Iterable<string>, dx: number, dy: number): Shape[] {
  const take = withDescendants(shapes, ids);
  const map = new Map<string, string>();
  for (const s of shapes) if (take.has(s.id)) map.set(s.id, ulid());
  return shapes
    .filter((s) => take.has(s.id))
    .map((s) => ({
      ...structuredClone(s),
      id: map.get(s.id)!,
      parentId: s.parentId && map.has(s.parentId) ? map.get(s.parentId)! : (s.parentId ?? null),
      x: s.x + dx,
      y: s.y + dy,
    }));
}

/** Top-level ids among a set: those whose ancestors are not in the set too. */
export function rootsOf(shapes: Shape[], ids: Iterable<string>): string[] {
  const set = new Set(ids);
  const byId = new Map(shapes.map((s) => [s.id, s]));
  return [...set].filter((id) => {
    for (let p = byId.get(id)?.parentId; p; p = byId.get(p)?.parentId) if (set.has(p)) return false;
    return true;
  });
}

export function boundsOf(boxes: Box[]): Box | null {
  if (boxes.length === 0) return null;
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const b of boxes) {
    x0 = Math.min(x0, b.x);
    y0 = Math.min(y0, b.y);
    x1 = Math.max(x1, b.x + b.w);
    y1 = Math.max(y1, b.y + b.h);
  }
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}

/** The axis-aligned box of a shape after its rotation. */
export function rotatedBounds(s: Box & { rotation?: number }): Box {
  const r = ((s.rotation ?? 0) * Math.PI) / 180;
  if (!r) return { x: s.x, y: s.y, w: s.w, h: s.h };
  const c = Math.abs(Math.cos(r));
  const n = Math.abs(Math.sin(r));
  const w = s.w * c + s.h * n;
  const h = s.w * n + s.h * c;
  return { x: s.x + s.w / 2 - w / 2, y: s.y + s.h / 2 - h / 2, w, h };
}

/** How far a Gaussian blur of this size reaches past what it blurs (three standard deviations). */
export const blurReach = (size: number) => 1.5 * Math.max(0, size);

/**
 * The box a drawing covers once its effects apply, in its own units. Effects apply in order: a
 * drop shadow adds the drawing's own shape moved by the offset and grown by its blur, a layer blur
 * grows everything made so far, an inner shadow stays inside.
 */
export function effectBox(b: Box, effects: Effect[] | undefined): Box {
  let out = b;
  for (const e of effects ?? []) {
    if (e.kind === 'blur') {
      const r = blurReach(e.radius);
      out = { x: out.x - r, y: out.y - r, w: out.w + 2 * r, h: out.h + 2 * r };
    } else if (e.type === 'drop') {
      const r = blurReach(e.blur);
      out = boundsOf([out, { x: b.x + e.offsetX - r, y: b.y + e.offsetY - r, w: b.w + 2 * r, h: b.h + 2 * r }])!;
    }
  }
  return out;
}

/** A "var:" colour resolved for the mode: its value there, else its first value, else as written. */
export function resolveColor(color: string | undefined, variables: Variable[], modeId: string): string | undefined {
  if (!color || !color.startsWith('var:')) return color;
  const v = variables.find((x) => x.id === color.slice(4));
  if (!v) return color;
  return v.values[modeId] ?? Object.values(v.values)[0] ?? color;
}

/** Rotation folded into -180..180. */
export function normalizeAngle(deg: number): number {
  let a = deg % 360;
  if (a > 180) a -= 360;
  if (a <= -180) a += 360;
  return a;
}

/** The interface's theme colours and the variable names they go by. */
export const THEME_COLOURS: Record<string, string> = {
  '#39ff88': '--neon-green', '#00e0ff': '--neon-cyan', '#e6ff3a': '--neon-yellow', '#ff3ea5': '--neon-magenta',
  '#b14cff': '--neon-violet', '#03060a': '--bg-0', '#060a0f': '--bg-1', '#0a1015': '--bg-2', '#10171d': '--bg-3',
  '#e6f4ec': '--t-primary', '#9ab0a8': '--t-secondary', '#5a706a': '--t-tertiary', '#324036': '--t-faint',
};

const THEME_BY_VAR = Object.fromEntries(Object.entries(THEME_COLOURS).map(([hex, name]) => [name, hex]));

/** A CSS variable reference given its theme colour as fallback, so that it draws where the variable is not defined. */
export const withThemeFallback = (c: string | undefined): string | undefined =>
  c?.replace(/var\((--[\w-]+)\)/g, (m, name: string) => (THEME_BY_VAR[name] ? `var(${name}, ${THEME_BY_VAR[name]})` : m));

// The colour names CSS knows, which the canvas and every export draw alike.
const COLOUR_NAMES = new Set(
  ('aliceblue antiquewhite aqua aquamarine azure beige bisque black blanchedalmond blue blueviolet brown burlywood cadetblue ' +
    'chartreuse chocolate coral cornflowerblue cornsilk crimson cyan darkblue darkcyan darkgoldenrod darkgray darkgreen darkgrey ' +
    'darkkhaki darkmagenta darkolivegreen darkorange darkorchid darkred darksalmon darkseagreen darkslateblue darkslategray ' +
    'darkslategrey darkturquoise darkviolet deeppink deepskyblue dimgray dimgrey dodgerblue firebrick floralwhite forestgreen ' +
    'fuchsia gainsboro ghostwhite gold goldenrod gray green greenyellow grey honeydew hotpink indianred indigo ivory khaki ' +
    'lavender lavenderblush lawngreen lemonchiffon lightblue lightcoral lightcyan lightgoldenrodyellow lightgray lightgreen ' +
    'lightgrey lightpink lightsalmon lightseagreen lightskyblue lightslategray lightslategrey lightsteelblue lightyellow lime ' +
    'limegreen linen magenta maroon mediumaquamarine mediumblue mediumorchid mediumpurple mediumseagreen mediumslateblue ' +
    'mediumspringgreen mediumturquoise mediumvioletred midnightblue mintcream mistyrose moccasin navajowhite navy oldlace olive ' +
    'olivedrab orange orangered orchid palegoldenrod palegreen paleturquoise palevioletred papayawhip peachpuff peru pink plum ' +
    'powderblue purple rebeccapurple red rosybrown royalblue saddlebrown salmon sandybrown seagreen seashell sienna silver skyblue ' +
    'slateblue slategray slategrey snow springgreen steelblue tan teal thistle tomato turquoise violet wheat white whitesmoke ' +
    'yellow yellowgreen transparent currentcolor none').split(' '),
);
const HEX_COLOUR = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const NUM = String.raw`[+-]?(?:\d+\.?\d*|\.\d+)(?:%|deg|turn|rad|grad)?`;
const FUNC_COLOUR = new RegExp(
  String.raw`^(?:rgba?|hsla?)\(\s*(?:${NUM}\s*,\s*${NUM}\s*,\s*${NUM}(?:\s*,\s*${NUM})?|${NUM}\s+${NUM}\s+${NUM}(?:\s*\/\s*${NUM})?)\s*\)$`,
  'i',
);
const CSS_VAR = /^var\(\s*--[\w-]+\s*(?:,\s*(.+?)\s*)?\)$/;

export const COLOUR_HINT = 'Use #rgb, #rrggbb, rgb(), hsl(), a colour name or a variable.';

/**
 * A colour typed into the inspector as it is stored: hex, rgb()/hsl(), a colour name, a theme
 * variable, a document variable by its name (or "var:" id), and nothing for transparent. Anything
 * else is refused with the reason, so that a typo never replaces a colour that draws.
 */
export function colorInput(text: string, variables: Variable[]): { value: string } | { error: string } {
  const t = text.trim();
  if (!t) return { value: 'transparent' };
  if (t.startsWith('var:')) {
    return variables.some((v) => v.id === t.slice(4)) ? { value: t } : { error: `No colour variable “${t.slice(4)}”.` };
  }
  const named = variables.find((v) => v.name === t);
  if (named) return { value: `var:${named.id}` };
  const fallback = CSS_VAR.exec(t);
  if (HEX_COLOUR.test(t) || FUNC_COLOUR.test(t) || COLOUR_NAMES.has(t.toLowerCase()) || (fallback && (!fallback[1] || 'value' in colorInput(fallback[1], [])))) return { value: t };
  return { error: `“${t}” is not a colour. ${COLOUR_HINT}` };
}
