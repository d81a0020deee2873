// Exports of the canvas: an SVG copy of the live drawing with its images inlined, a PNG rendered
// from it, and a React component of a frame staged for review in the code editor.
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { canvixBusy, editorBusy } from '../../lib/busy';
import { nativeCommands } from '../../lib/commands.generated';
import { transportKind, invoke } from '../../lib/transport';
import { buildSnapshot } from '../../shell/contextSnapshot';
import { errorText } from '../../shell/errors';
import { isPluginEnabled } from '../../shell/plugins';
import { toast } from '../../shell/toasts';
import { dispatch } from '../../shell/uiActions';
import { boundsOf, effectBox, THEME_COLOURS, withThemeFallback } from './doc';
import { applyAutoLayout, isAutoLayout } from './layout';
import { DrawShapes } from './render';
import { useCanvixDoc } from './store';
import type { Box, Shape, Variable } from './types';

export const EXPORT_REASON = 'Wait for canvas export before switching projects.';
export const EXPORT_MARGIN = 8;
export const MAX_IMAGE_BYTES = 20 * 1024 * 1024;
export const MAX_TOTAL_IMAGE_BYTES = 64 * 1024 * 1024;
export const MAX_PNG_PIXELS = 16_777_216;
export const EXPORT_TIMEOUT_MS = 15_000;
export const PNG_SCALE = 2;

export const E = {
  remote: 'Import remote images locally before exporting. Unsupported image reference.',
  read: 'Could not read an image for export.',
  tooBig: 'Export image exceeds 20MB.',
  type: 'Raster export supports PNG, JPEG, GIF and WebP images. Convert other image assets first.',
  total: 'Export image resources exceed 64MB.',
  invalid: 'Invalid export SVG.',
  noSource: 'An image has no source for export.',
  megapixels: 'Export exceeds 16 megapixels. Export a smaller selection.',
  timeout: 'Export rendering timed out.',
  render: 'Could not render the export image.',
  encode: 'Could not encode the canvas as PNG.',
};

let svgRef: SVGSVGElement | null = null;
/** The canvas registers its drawing here; exports copy it. */
export function setExportSvgRef(el: SVGSVGElement | null): void {
  svgRef = el;
}

/** What a shape draws on the page: its box grown by its effects, then flipped and turned about its centre. */
export function drawnExtent(s: Shape): Box {
  const b = effectBox({ x: Math.min(s.x, s.x + s.w), y: Math.min(s.y, s.y + s.h), w: Math.abs(s.w), h: Math.abs(s.h) }, s.effects);
  const cx = s.x + s.w / 2;
  const cy = s.y + s.h / 2;
  const r = ((s.rotation ?? 0) * Math.PI) / 180;
  const [cos, sin] = [Math.cos(r), Math.sin(r)];
  const corners = [[b.x, b.y], [b.x + b.w, b.y], [b.x, b.y + b.h], [b.x + b.w, b.y + b.h]].map(([x, y]) => {
    const dx = (s.flipX ? -1 : 1) * (x - cx);
    const dy = (s.flipY ? -1 : 1) * (y - cy);
    return { x: cx + dx * cos - dy * sin, y: cy + dx * sin + dy * cos, w: 0, h: 0 };
  });
  return boundsOf(corners)!;
}

/**
 * The selected shapes' drawing (else every visible shape's), shadows and blurs included, plus the
 * margin; null when empty. A selected frame brings the children it does not clip.
 */
export function computeExportBounds(shapes: Shape[], selection: Set<string>): Box | null {
  const laid = applyAutoLayout(shapes);
  let chosen = laid.filter((s) => !s.hidden);
  if (selection.size) {
    const kids = new Map<string, Shape[]>();
    for (const s of chosen) if (s.parentId) kids.set(s.parentId, [...(kids.get(s.parentId) ?? []), s]);
    const drawn = new Set<Shape>();
    const walk = (s: Shape) => {
      if (drawn.has(s)) return;
      drawn.add(s);
      if (!(s.kind === 'frame' && s.clipContent)) for (const k of kids.get(s.id) ?? []) walk(k);
    };
    for (const s of laid) if (selection.has(s.id)) walk(s);
    chosen = [...drawn];
  }
  const b = boundsOf(chosen.map(drawnExtent));
  if (!b) return null;
  return { x: b.x - EXPORT_MARGIN, y: b.y - EXPORT_MARGIN, w: b.w + 2 * EXPORT_MARGIN, h: b.h + 2 * EXPORT_MARGIN };
}

// ---------------------------------------------------------------- images

const DATA_TYPES = /^data:image\/(png|jpeg|jpg|gif|webp|svg\+xml)[;,]/i;

/** Whether an image reference may be read for the export. */
export function allowedImageRef(href: string, origin: string): boolean {
  if (href.startsWith('data:')) return DATA_TYPES.test(href);
  if (href.startsWith('blob:')) return true;
  let u: URL;
  try {
    u = new URL(href, origin);
  } catch {
    return false;
  }
  if (u.protocol === 'asset:' && u.hostname === 'localhost') return true;
  return u.origin === origin;
}

/** The image type of the first bytes, or null for anything else. */
export function sniffImage(b: Uint8Array): string | null {
  const ascii = (from: number, to: number) => String.fromCharCode(...b.slice(from, to));
  // An SVG file starts with its root element, perhaps after a byte order mark, an XML
  // declaration, comments or a doctype.
  const head = new TextDecoder().decode(b.slice(0, 1024)).replace(/^\uFEFF/, '');
  if (/^\s*(<\?xml[^>]*>\s*)?(<!--[\s\S]*?-->\s*|<!DOCTYPE[^>]*>\s*)*<svg[\s/>]/i.test(head)) return 'image/svg+xml';
  if (b.length >= 8 && b[0] === 0x89 && ascii(1, 4) === 'PNG' && b[4] === 0x0d && b[5] === 0x0a && b[6] === 0x1a && b[7] === 0x0a) return 'image/png';
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return 'image/jpeg';
  if (b.length >= 6 && (ascii(0, 6) === 'GIF87a' || ascii(0, 6) === 'GIF89a')) return 'image/gif';
  if (b.length >= 12 && ascii(0, 4) === 'RIFF' && ascii(8, 12) === 'WEBP') return 'image/webp';
  return null;
}

/** A data URL of the bytes, encoded natively by the page (or by Node under test). */
async function dataUrl(bytes: Uint8Array, type: string): Promise<string> {
  if (typeof FileReader === 'undefined') {
    const B = (globalThis as unknown as { Buffer: { from(b: Uint8Array): { toString(enc: string): string } } }).Buffer;
    return `data:${type};base64,${B.from(bytes).toString('base64')}`;
  }
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(E.read);
    r.readAsDataURL(new Blob([bytes as BlobPart], { type }));
  });
}

/** The image as PNG where the page can decode it, else null. */
async function redrawnAsPng(bytes: Uint8Array): Promise<Uint8Array | null> {
  if (typeof createImageBitmap !== 'function' || typeof document === 'undefined') return null;
  try {
    const bitmap = await createImageBitmap(new Blob([bytes as BlobPart]));
    const canvas = document.createElement('canvas');
    [canvas.width, canvas.height] = [bitmap.width, bitmap.height];
    const g = canvas.getContext('2d');
    if (!g || !canvas.width || !canvas.height) return null;
    g.drawImage(bitmap, 0, 0);
    bitmap.close();
    const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'));
    return blob ? new Uint8Array(await blob.arrayBuffer()) : null;
  } catch {
    return null;
  }
}

async function readLimited(res: Response): Promise<Uint8Array> {
  const declared = Number(res.headers.get('content-length') ?? '');
  if (Number.isFinite(declared) && declared > MAX_IMAGE_BYTES) throw E.tooBig;
  if (!res.body) {
    const buf = new Uint8Array(await res.arrayBuffer());
    if (buf.length > MAX_IMAGE_BYTES) throw E.tooBig;
    return buf;
  }
  const reader = res.body.getReader();
  const parts: Uint8Array[] = [];
  let n = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    n += value.length;
    if (n > MAX_IMAGE_BYTES) {
      void reader.cancel();
      throw E.tooBig;
    }
    parts.push(value);
  }
  const out = new Uint8Array(n);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/** The layer an image belongs to, named in an error about it. */
export type LayerOf = (img: Element) => string | undefined;

/**
 * Replaces every image source with a data URL of its sniffed type, within the limits. An SVG
 * image stays SVG; one of another kind the page can decode becomes PNG. An error about one image names its layer where `layerOf` knows it.
 */
export async function inlineImages(
  root: Element,
  origin: string,
  fetcher: typeof fetch = fetch,
  timeoutMs = EXPORT_TIMEOUT_MS,
  layerOf: LayerOf = () => undefined,
): Promise<void> {
  const images = [...root.querySelectorAll('image')];
  if (images.length === 0) return;
  const abort = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      abort.abort();
      reject(E.read);
    }, timeoutMs);
  });
  const cache = new Map<string, string>();
  let total = 0;
  const inlineOne = async (img: Element) => {
    const href = img.getAttribute('href') ?? img.getAttributeNS('http://www.w3.org/1999/xlink', 'href') ?? '';
    if (!href) throw E.noSource;
    if (!allowedImageRef(href, origin)) throw E.remote;
    let data = cache.get(href);
    if (data === undefined) {
      let res: Response;
      try {
        res = await fetcher(href, { redirect: 'error', signal: abort.signal });
      } catch {
        throw E.read;
      }
      if (!res.ok || res.redirected) throw E.read;
      let bytes = await readLimited(res);
      let type = sniffImage(bytes);
      if (!type) {
        // The canvas draws more kinds than an export may carry (a BMP, an icon): those go in as PNG.
        const png = await redrawnAsPng(bytes);
        if (!png) throw E.type;
        [bytes, type] = [png, 'image/png'];
      }
      total += bytes.length;
      if (total > MAX_TOTAL_IMAGE_BYTES) throw E.total;
      data = await dataUrl(bytes, type);
      cache.set(href, data);
    }
    img.removeAttributeNS('http://www.w3.org/1999/xlink', 'href');
    img.setAttribute('href', data);
  };
  const work = async () => {
    for (const img of images) {
      try {
        await inlineOne(img);
      } catch (e) {
        const layer = layerOf(img);
        throw layer && typeof e === 'string' ? `Layer “${layer}”: ${e}` : e;
      }
    }
  };
  try {
    await Promise.race([work(), timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// ---------------------------------------------------------------- SVG

const SVG_NS = 'http://www.w3.org/2000/svg';

function resolveCssVars(root: Element): void {
  const style = typeof getComputedStyle === 'function' ? getComputedStyle(document.documentElement) : null;
  for (const el of [root, ...root.querySelectorAll('[style]')]) {
    const s = el.getAttribute('style');
    if (!s || !s.includes('var(')) continue;
    const themed = withThemeFallback(s)!;
    el.setAttribute('style', themed.replace(/var\((--[\w-]+)(?:,\s*([^)]+))?\)/g, (_, name: string, fallback?: string) => style?.getPropertyValue(name).trim() || fallback?.trim() || '#e6f4ec'));
  }
}

/**
 * Leaves in the drawing only the chosen shapes with everything inside them. A frame that holds a
 * chosen shape keeps its place, clip and effects for it but not its own fill and stroke.
 */
function keepOnly(world: Element, chosen: Set<string>): void {
  const id = (el: Element) => el.getAttribute('data-shape-id') ?? '';
  const insideChosen = (el: Element) => {
    for (let up = el.parentElement; up && up !== world; up = up.parentElement) if (chosen.has(id(up))) return true;
    return false;
  };
  for (const g of [...world.querySelectorAll('[data-shape-id]')]) {
    if (!world.contains(g) || chosen.has(id(g)) || insideChosen(g)) continue;
    if ([...g.querySelectorAll('[data-shape-id]')].some((inner) => chosen.has(id(inner)))) {
      for (const part of [...g.children]) if (part.hasAttribute('data-canvix-body')) part.remove();
    } else g.remove();
  }
}

/**
 * The export copy of the canvas drawing cropped to the bounds, images inlined, as text. With
 * `chosen`, only those shapes are drawn (and only their images are read).
 */
export async function buildExportSVG(source: SVGSVGElement, bounds: Box, fetcher: typeof fetch = fetch, chosen?: Set<string>): Promise<string> {
  const copy = source.cloneNode(true) as SVGSVGElement;
  copy.setAttribute('xmlns', SVG_NS);
  copy.setAttribute('viewBox', `${bounds.x} ${bounds.y} ${bounds.w} ${bounds.h}`);
  copy.setAttribute('width', String(Math.max(1, Math.round(bounds.w))));
  copy.setAttribute('height', String(Math.max(1, Math.round(bounds.h))));
  copy.setAttribute('style', 'color: #e6f4ec');
  for (const child of [...copy.children]) {
    if (child.hasAttribute('data-canvix-world')) child.removeAttribute('transform');
    else if (child.tagName.toLowerCase() !== 'defs') child.remove();
  }
  for (const el of copy.querySelectorAll('[data-canvix-backdrop]')) el.remove();
  const world = copy.querySelector('[data-canvix-world]');
  // The canvas draws only what is near its view; the export draws the whole page.
  if (world && source === svgRef) world.innerHTML = wholeDrawing();
  if (world && chosen?.size) keepOnly(world, chosen);
  resolveCssVars(copy);
  const names = new Map(useCanvixDoc.getState().shapes.map((s) => [s.id, s.name]));
  const layerOf: LayerOf = (img) => names.get(img.closest('[data-shape-id]')?.getAttribute('data-shape-id') ?? '');
  await inlineImages(copy, location.origin, fetcher, EXPORT_TIMEOUT_MS, layerOf);
  const text = new XMLSerializer().serializeToString(copy);
  const parsed = new DOMParser().parseFromString(text, 'image/svg+xml');
  if (parsed.getElementsByTagName('parsererror').length || parsed.documentElement.localName !== 'svg') throw E.invalid;
  return text;
}

export const exportFileName = (ext: 'svg' | 'png', now = new Date()) => `canvix-${now.toISOString().replace(/[:.]/g, '-')}.${ext}`;

/** The SVG text rendered to PNG bytes at the given pixel size, on an optional background. */
export async function svgToPng(svgText: string, width: number, height: number, background?: string): Promise<Uint8Array> {
  if (width * height > MAX_PNG_PIXELS) throw E.megapixels;
  const url = URL.createObjectURL(new Blob([svgText], { type: 'image/svg+xml' }));
  try {
    const img = new Image();
    const loaded = new Promise<void>((resolve, reject) => {
      img.onload = () => resolve();
      img.onerror = () => reject(E.render);
    });
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(E.timeout), EXPORT_TIMEOUT_MS);
    });
    img.src = url;
    try {
      await Promise.race([loaded, timeout]);
    } finally {
      clearTimeout(timer);
    }
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const g = canvas.getContext('2d');
    if (!g) throw E.render;
    if (background) {
      g.fillStyle = background;
      g.fillRect(0, 0, width, height);
    }
    g.drawImage(img, 0, 0, width, height);
    const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'));
    if (!blob) throw E.encode;
    return new Uint8Array(await blob.arrayBuffer());
  } finally {
    URL.revokeObjectURL(url);
  }
}

let lastExportFolder: string | null = null;

/** Where the save dialog of an export opens: the last export's folder, else Pictures, else home. */
export async function exportFolder(): Promise<string | null> {
  if (lastExportFolder) return lastExportFolder;
  for (const directory of ['Picture', 'Home']) {
    try {
      const dir = await invoke<string>('plugin:path|resolve_directory', { directory, path: '' });
      if (dir) return dir;
    } catch {
      // not set up for this user: the next one
    }
  }
  return null;
}

/** Offers the bytes as a file: the save dialog inside the application, a download in a browser. */
export async function downloadFile(name: string, bytes: Uint8Array, mime: string): Promise<string | null> {
  const ext = name.split('.').pop()!;
  if (transportKind() === 'native') {
    const folder = await exportFolder();
    const path = await invoke<string | null>('plugin:dialog|save', {
      title: 'Export',
      defaultPath: folder ? `${folder.replace(/\/+$/, '')}/${name}` : name,
      filters: [{ name: ext.toUpperCase(), extensions: [ext] }],
    });
    if (!path) return null;
    await nativeCommands.canvixSaveBytes(path, bytes);
    const at = path.lastIndexOf('/');
    if (at > 0) lastExportFolder = path.slice(0, at);
    return path;
  }
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: mime }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
  return name;
}

/** The active page drawn whole, as the canvas would draw it with nothing left out. */
function wholeDrawing(): string {
  const s = useCanvixDoc.getState();
  return renderToStaticMarkup(createElement(DrawShapes, { shapes: s.shapes, options: { ctx: { variables: s.variables, modeId: s.activeModeId, idPrefix: 'cv-' } } }));
}

function currentExport(): { svg: SVGSVGElement; bounds: Box; chosen: Set<string> } | null {
  const s = useCanvixDoc.getState();
  const bounds = computeExportBounds(s.shapes, s.selection);
  if (!bounds || !svgRef) return null;
  return { svg: svgRef, bounds, chosen: new Set(s.selection) };
}

export async function exportSVG(): Promise<void> {
  const cur = currentExport();
  if (!cur) return;
  const text = await buildExportSVG(cur.svg, cur.bounds, fetch, cur.chosen);
  const saved = await downloadFile(exportFileName('svg'), new TextEncoder().encode(text), 'image/svg+xml');
  if (saved) toast.success('Exported SVG', { body: saved });
}

export async function exportPNG(): Promise<void> {
  const cur = currentExport();
  if (!cur) return;
  const w = Math.max(1, Math.round(cur.bounds.w * PNG_SCALE));
  const h = Math.max(1, Math.round(cur.bounds.h * PNG_SCALE));
  if (w * h > MAX_PNG_PIXELS) throw E.megapixels;
  const text = await buildExportSVG(cur.svg, cur.bounds, fetch, cur.chosen);
  const bytes = await svgToPng(text, w, h);
  const saved = await downloadFile(exportFileName('png'), bytes, 'image/png');
  if (saved) toast.success('Exported PNG', { body: saved });
}

/** A PNG of the bounds whose longer side is at most `longest` pixels, on the studio's background. */
export async function renderPngBytes(bounds: Box, longest = 1600): Promise<Uint8Array> {
  if (!svgRef) throw E.render;
  const scale = Math.min(1, longest / Math.max(bounds.w, bounds.h, 1));
  const text = await buildExportSVG(svgRef, bounds);
  return svgToPng(text, Math.max(1, Math.round(bounds.w * scale)), Math.max(1, Math.round(bounds.h * scale)), '#0a1015');
}

// ---------------------------------------------------------------- React


export const kebab = (name: string) =>
  name
    .replace(/([a-z0-9])([A-Z])/g, '$1-$2')
    .split(/[^A-Za-z0-9]+/)
    .filter(Boolean)
    .join('-')
    .toLowerCase();

/** "hero card" -> HeroCard; a name that does not start with a letter gets the prefix Component. */
export function componentName(name: string | undefined): string {
  const joined = (name || 'ExportedComponent')
    .split(/[^A-Za-z0-9]+/)
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join('');
  const base = joined || 'ExportedComponent';
  return /^[A-Za-z]/.test(base) ? base : `Component${base}`;
}

function cssColor(c: string, variables: Variable[]): string {
  if (c.startsWith('var:')) {
    const v = variables.find((x) => x.id === c.slice(4));
    return v ? `var(--${kebab(v.name)})` : 'transparent';
  }
  const theme = THEME_COLOURS[c.trim().toLowerCase()];
  return theme ? `var(${theme})` : c;
}

const ALIGN: Record<string, string> = { min: 'flex-start', center: 'center', max: 'flex-end', 'space-between': 'space-between' };

/** Every value is written as a number or a JSON string literal, so no text can leave its literal. */
function styleLiteral(style: Record<string, string | number>): string {
  const body = Object.entries(style)
    .map(([k, v]) => `${k}: ${typeof v === 'number' ? (Number.isFinite(v) ? String(v) : '0') : JSON.stringify(v)}`)
    .join(', ');
  return `{{ ${body} }}`;
}

const escapeText = (t: string) => t.replace(/[{}<>&]/g, (c) => `{${JSON.stringify(c)}}`);

/** The React component of a shape and its subtree. */
export function reactSource(rootId: string, shapes: Shape[], variables: Variable[], name: string): string {
  const laid = new Map(applyAutoLayout(shapes).map((s) => [s.id, s]));
  const color = (c: string) => cssColor(c, variables);
  const lines: string[] = [];
  const node = (s: Shape, parent: Shape | undefined, depth: number) => {
    if (s.hidden) return;
    const st: Record<string, string | number> = {};
    const flowParent = parent && isAutoLayout(parent) && s.layoutPositioning !== 'absolute' ? parent : undefined;
    const horiz = flowParent?.layoutMode === 'horizontal';
    let skipW = false;
    let skipH = false;
    if (flowParent) {
      for (const [axis, sizing] of [['w', s.layoutSizingH], ['h', s.layoutSizingV]] as const) {
        if (sizing !== 'fill') continue;
        const main = (axis === 'w') === horiz;
        if (main) st.flex = '1 1 0%';
        else st.alignSelf = 'stretch';
        if (axis === 'w') skipW = true;
        else skipH = true;
      }
    } else if (parent) {
      st.position = 'absolute';
      st.left = Math.round(s.x - parent.x);
      st.top = Math.round(s.y - parent.y);
    } else st.position = 'relative';
    if (isAutoLayout(s) && s.layoutSizingH === 'hug') skipW = true;
    if (isAutoLayout(s) && s.layoutSizingV === 'hug') skipH = true;
    if (!skipW) st.width = Math.round(s.w);
    if (!skipH) st.height = Math.round(s.h);
    if (s.fillGradient && s.fillGradient.stops.length) {
      const stops = s.fillGradient.stops.map((x) => `${color(x.color)} ${Math.round(x.offset * 100)}%`).join(', ');
      st.background = s.fillGradient.kind === 'radial' ? `radial-gradient(${stops})` : `linear-gradient(${s.fillGradient.angle ?? 90}deg, ${stops})`;
    } else if (s.kind !== 'text' && s.fill && s.fill !== 'transparent') st.background = color(s.fill);
    if (s.stroke && s.stroke !== 'transparent' && (s.strokeWidth ?? 0) > 0) st.border = `${s.strokeWidth}px solid ${color(s.stroke)}`;
    if (s.kind === 'ellipse') st.borderRadius = '50%';
    else if (s.radii) st.borderRadius = s.radii.map((r) => `${r}px`).join(' ');
    else if (s.radius) st.borderRadius = s.radius;
    if (s.opacity !== undefined && s.opacity < 1) st.opacity = s.opacity;
    if (s.rotation) st.transform = `rotate(${s.rotation}deg)`;
    if (s.kind === 'frame' && s.clipContent) st.overflow = 'hidden';
    if (isAutoLayout(s)) {
      st.display = 'flex';
      st.flexDirection = s.layoutMode === 'horizontal' ? 'row' : 'column';
      st.gap = s.itemSpacing ?? 0;
      st.padding = `${s.paddingTop ?? 0}px ${s.paddingRight ?? 0}px ${s.paddingBottom ?? 0}px ${s.paddingLeft ?? 0}px`;
      st.justifyContent = ALIGN[s.primaryAxisAlign ?? 'min'];
      st.alignItems = ALIGN[s.counterAxisAlign ?? 'min'];
    }
    if (s.kind === 'text') {
      if (s.fill && s.fill !== 'transparent') st.color = color(s.fill);
      if (s.fontSize) st.fontSize = s.fontSize;
      if (s.fontFamily) st.fontFamily = s.fontFamily;
      if (s.fontWeight !== undefined) st.fontWeight = s.fontWeight;
      if (s.lineHeight !== undefined) st.lineHeight = s.lineHeight;
      if (s.letterSpacing) st.letterSpacing = `${s.letterSpacing}px`;
      if (s.textAlign) st.textAlign = s.textAlign;
      if (s.textCase) st.textTransform = s.textCase === 'upper' ? 'uppercase' : s.textCase === 'lower' ? 'lowercase' : 'capitalize';
      if (s.textDecoration) st.textDecoration = s.textDecoration === 'strikethrough' ? 'line-through' : 'underline';
    }
    const pad = '  '.repeat(depth + 2);
    const open = `${pad}<div style=${styleLiteral(st)}>`;
    const kids = shapes.filter((c) => c.parentId === s.id).map((c) => laid.get(c.id)!);
    if (s.kind === 'text') lines.push(`${open}${escapeText(s.text ?? '')}</div>`);
    else if (kids.length === 0 || s.kind === 'image') lines.push(`${pad}<div style=${styleLiteral(st)} />`);
    else {
      lines.push(open);
      for (const k of kids) node(k, s, depth + 1);
      lines.push(`${pad}</div>`);
    }
  };
  const root = laid.get(rootId);
  if (root) node(root, undefined, 0);
  return `export function ${name}() {\n  return (\n${lines.join('\n')}\n  );\n}\n`;
}

export const EXPORT_TO_VORNE_REASON = 'Wait for Canvix to finish exporting code before disabling the plugin.';
export const EDITOR_EXPORT_REASON = "Wait for Canvix's Vorne export to finish before disabling the editor plugin.";

/** Writes the selected frame as a component into the editor's project and stages it for review. */
export async function exportSelectionToCode(): Promise<void> {
  if (!isPluginEnabled('@vorne/editor')) {
    toast.error('Enable the Vorne editor plugin first', { body: 'Design→code uses Vorne’s project and review workflow.' });
    return;
  }
  const root = buildSnapshot().active_project?.root_path;
  if (!root) {
    toast.error('Open a project in Vorne first', { body: 'Design→code writes the component into the project’s file tree.' });
    return;
  }
  const s = useCanvixDoc.getState();
  const sel = s.shapes.filter((x) => s.selection.has(x.id));
  const shape = sel.find((x) => x.kind === 'frame') ?? sel[0];
  if (!shape) {
    toast.error('Select a frame to export to React');
    return;
  }
  const name = componentName(shape.name);
  const source = reactSource(shape.id, s.shapes, s.variables, name);
  const rel = `src/components/${name}.tsx`;
  const path = `${root.replace(/\/+$/, '')}/${rel}`;
  try {
    await canvixBusy.run('export-to-vorne', EXPORT_TO_VORNE_REASON, () =>
      editorBusy.run('canvix-export', EDITOR_EXPORT_REASON, async () => {
        const previous = (await nativeCommands.pathExists(path)) ? await nativeCommands.readFile(path) : null;
        await nativeCommands.saveFileAtomic(path, source);
        const done = await dispatch('staged_edit', { path, original: previous ?? '', updated: source, is_new: previous === null }, () => {});
        if (!done.handled) throw new Error('Vorne editor plugin is disabled');
      }),
    );
    toast.success(`Exported <${name} /> — review in Vorne`, { body: rel });
  } catch (e) {
    toast.error('Export to code failed', { body: errorText(e) });
  }
}
