// The desktop's wallpaper: the custom or stock image, with the Matrix rain or the reactor core
// over it at the overlay's intensity.
import { useEffect, useRef } from 'react';
import { useTheme, useWallpaper } from '../../lib/state/stores';
import { useWindows } from '../windows';
import { assetUrl } from '../../lib/assetUrl';
import { EnergyCore } from './Core';
import { spark } from './energy';
import { STOCK_WALLPAPER } from './wallpaper';
import { sinceLastKey } from '../keyPace';
import { pageComposites } from '../../lib/compositing';

const reducedMotion = () => window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;

// Half-width katakana, katakana, digits, A to F and a few symbols.
const GLYPHS = 'ｱｲｳｴｵｶｷｸｹｺｻｼｽｾｿﾀﾁﾂﾃﾄﾅﾆﾇﾈﾉﾊﾋﾌﾍﾎﾏﾐﾑﾒﾓﾔﾕﾖﾗﾘﾙﾚﾛﾜｦﾝアイウエオカキクケコサシスセソタチツテト0123456789ABCDEF:.=*+-<>¦';
export const COLUMN_PX = 16;
export const ROW_PX = 18;
export const RESTART_CHANCE = 0.025;
/** Steps of the rain per second. */
export const RAIN_FPS = 22;
// Katakana come from Droid Sans Fallback (Debian's fonts-droid-fallback, which scripts/bootstrap
// installs): the monospace fonts have none, and a glyph no font has is drawn as a box.
const RAIN_FONT = '16px "DejaVu Sans Mono", "Droid Sans Fallback", monospace';
/**
 * Where the page draws in software, without a compositor, every step repaints the whole open
 * part of the page: the pace is set so that the open pixels repainted per second stay about
 * here (about a fifth of a core), between RAIN_MIN_FPS and RAIN_FPS.
 */
export const SOFTWARE_RAIN_PX_PER_S = 1_400_000;
export const RAIN_MIN_FPS = 3;
/** How long after a key press the rain stays still: a pause to think between two runs of typing. */
export const RAIN_KEY_HOLD_MS = 2000;

/** Steps per second for `openPx` pixels of rain on show. */
export function rainPace(openPx: number, composited: boolean, reduced: boolean): number {
  const full = reduced ? 5 : RAIN_FPS;
  if (composited || openPx <= 0) return full;
  return Math.min(full, Math.max(RAIN_MIN_FPS, SOFTWARE_RAIN_PX_PER_S / openPx));
}

/** One frame's move of every column: past the bottom a column restarts at the top by chance. */
export function stepColumns(drops: number[], rows: number, random: () => number = Math.random): number[] {
  return drops.map((r) => (r * ROW_PX > rows * ROW_PX && random() < RESTART_CHANCE ? 0 : r + 1));
}

/** A maximized or full-screen window hides the wallpaper. */
const useWallpaperHidden = () => useWindows((s) => s.windows.some((w) => !w.minimized && (w.maximized || w.fullscreen)));

// The rain is drawn only where no window covers it, on one canvas per open part of the page. A
// canvas is repainted with everything over it, and each frame's paint fills a fresh bitmap as
// large as the bounding box of that frame's changes: rain drawn under a window, or on the strips
// around one in the same frame, repainted the whole window too, a core's work drawn in software.

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

/**
 * The parts of a `width` x `height` page that none of `windows` covers, in few rectangles: the page
 * is cut into bands at the windows' top and bottom edges, each band's open spans are found, and a
 * span that continues the one above it at the same place lengthens that rectangle.
 */
export function openRegions(width: number, height: number, windows: readonly Box[]): Box[] {
  const cover = windows
    .map((w) => {
      const x = Math.max(0, Math.round(w.x)), y = Math.max(0, Math.round(w.y));
      return { x, y, r: Math.min(width, Math.round(w.x + w.w)), b: Math.min(height, Math.round(w.y + w.h)) };
    })
    .filter((w) => w.r > w.x && w.b > w.y);
  const cuts = [...new Set([0, height, ...cover.flatMap((w) => [w.y, w.b])])].sort((a, b) => a - b);
  const out: Box[] = [];
  let above: Box[] = [];
  for (let i = 0; i + 1 < cuts.length; i++) {
    const top = cuts[i], bottom = cuts[i + 1];
    const spans = cover.filter((w) => w.y <= top && w.b >= bottom).sort((a, b) => a.x - b.x);
    const open: [number, number][] = [];
    let from = 0;
    for (const w of spans) {
      if (w.x > from) open.push([from, w.x]);
      from = Math.max(from, w.r);
    }
    if (from < width) open.push([from, width]);
    above = open.map(([x, r]) => {
      const prev = above.find((b) => b.x === x && b.w === r - x && b.y + b.h === top);
      if (prev) {
        prev.h += bottom - top;
        return prev;
      }
      const box = { x, y: top, w: r - x, h: bottom - top };
      out.push(box);
      return box;
    });
  }
  return out;
}

const area = (b: Box) => b.w * b.h;

/**
 * The regions drawn in one animation frame each: regions share a frame only where together they
 * fill at least half of their bounding box, so that no frame paints much beside the rain.
 */
export function paintBatches(regions: readonly Box[]): Box[][] {
  const batches: Box[][] = [];
  for (const r of [...regions].sort((a, b) => area(b) - area(a))) {
    const fits = batches.find((batch) => {
      const all = [...batch, r];
      const x = Math.min(...all.map((b) => b.x)), y = Math.min(...all.map((b) => b.y));
      const right = Math.max(...all.map((b) => b.x + b.w)), bottom = Math.max(...all.map((b) => b.y + b.h));
      return all.reduce((sum, b) => sum + area(b), 0) * 2 >= (right - x) * (bottom - y);
    });
    if (fits) fits.push(r);
    else batches.push([r]);
  }
  return batches;
}

// A glyph's cell in the atlas: room for its glow around it, the baseline at GLYPH_PAD + 16.
const GLYPH_PAD = 12;
const CELL_W = COLUMN_PX + 2 * GLYPH_PAD;
const CELL_H = 20 + 2 * GLYPH_PAD;

/**
 * Every glyph drawn once, lit with its glow in the first row and dim in the second: a blur per
 * glyph and frame, or text drawn glyph by glyph, costs far more than copying it.
 */
function glyphAtlas(hue: number, dpr: number): HTMLCanvasElement {
  const atlas = document.createElement('canvas');
  atlas.width = Math.ceil(GLYPHS.length * CELL_W * dpr);
  atlas.height = Math.ceil(2 * CELL_H * dpr);
  const ctx = atlas.getContext('2d');
  if (!ctx) return atlas;
  ctx.scale(dpr, dpr);
  ctx.font = RAIN_FONT;
  ctx.shadowColor = `hsla(${hue}, 100%, 60%, 0.85)`;
  ctx.shadowBlur = 8;
  ctx.fillStyle = `hsla(${hue}, 100%, 92%, 0.95)`;
  [...GLYPHS].forEach((g, i) => ctx.fillText(g, i * CELL_W + GLYPH_PAD, GLYPH_PAD + 16));
  ctx.shadowColor = 'transparent';
  ctx.shadowBlur = 0;
  ctx.fillStyle = `hsla(${hue}, 100%, 60%, 0.55)`;
  [...GLYPHS].forEach((g, i) => ctx.fillText(g, i * CELL_W + GLYPH_PAD, CELL_H + GLYPH_PAD + 16));
  return atlas;
}

interface Region extends Box {
  ctx: CanvasRenderingContext2D;
}

const meets = (b: Box, left: number, top: number, right: number, bottom: number) =>
  b.x < right && b.x + b.w > left && b.y < bottom && b.y + b.h > top;

function MatrixRain({ hue }: { hue: number }) {
  const box = useRef<HTMLDivElement>(null);
  const paused = useWallpaperHidden();
  useEffect(() => {
    const root = box.current;
    if (!root || paused) return;
    let fps = RAIN_FPS;
    const glyphs = [...GLYPHS];
    let drops: number[] = [];
    let rows = 0;
    let regions: Region[] = [];
    let batches: Region[][] = [];
    let shape = '';
    let atlas = glyphAtlas(hue, window.devicePixelRatio || 1);
    let frames = Number(root.dataset.frames ?? 0);
    // One canvas per open region; a new one starts from what the old ones showed there.
    const place = (force: boolean) => {
      const dpr = window.devicePixelRatio || 1;
      const windows = useWindows.getState().windows.filter((w) => !w.minimized);
      const open = openRegions(window.innerWidth, window.innerHeight, windows);
      const key = `${dpr} ${open.map((b) => `${b.x},${b.y},${b.w},${b.h}`).join(' ')}`;
      if (!force && key === shape) return;
      shape = key;
      fps = rainPace(open.reduce((sum, b) => sum + b.w * b.h, 0), pageComposites(), reducedMotion());
      const old = force ? [] : regions;
      const kept = new Map(old.map((r) => [`${r.x},${r.y},${r.w},${r.h}`, r]));
      regions = [];
      for (const b of open) {
        const same = kept.get(`${b.x},${b.y},${b.w},${b.h}`);
        if (same) {
          regions.push(same);
          continue;
        }
        const c = document.createElement('canvas');
        c.width = Math.ceil(b.w * dpr);
        c.height = Math.ceil(b.h * dpr);
        Object.assign(c.style, { position: 'absolute', left: `${b.x}px`, top: `${b.y}px`, width: `${b.w}px`, height: `${b.h}px` });
        const ctx = c.getContext('2d');
        if (!ctx) continue;
        // Each canvas draws in page coordinates.
        ctx.setTransform(dpr, 0, 0, dpr, -b.x * dpr, -b.y * dpr);
        ctx.fillStyle = '#03060a';
        ctx.fillRect(b.x, b.y, b.w, b.h);
        for (const o of old) if (meets(o, b.x, b.y, b.x + b.w, b.y + b.h)) ctx.drawImage(o.ctx.canvas, o.x, o.y, o.w, o.h);
        regions.push({ ...b, ctx });
      }
      root.replaceChildren(...regions.map((r) => r.ctx.canvas));
      const byBox = new Map(regions.map((r) => [`${r.x},${r.y},${r.w},${r.h}`, r]));
      batches = paintBatches(regions).map((batch) => batch.map((b) => byBox.get(`${b.x},${b.y},${b.w},${b.h}`)!));
    };
    const size = () => {
      place(true);
      atlas = glyphAtlas(hue, window.devicePixelRatio || 1);
      rows = Math.ceil(window.innerHeight / ROW_PX);
      drops = Array.from({ length: Math.ceil(window.innerWidth / COLUMN_PX) }, () => -Math.floor(Math.random() * rows));
    };
    size();
    window.addEventListener('resize', size);
    let raf = 0;
    let timer = 0;
    let moved = 0;
    // A moved window changes the open regions at the next animation frame (one change per frame while dragging).
    const unwatch = useWindows.subscribe((s, before) => {
      if (s.windows !== before.windows && !moved) moved = requestAnimationFrame(() => ((moved = 0), place(false)));
    });
    // Draws the columns' glyphs on one batch of regions.
    const paint = (batch: Region[]) => {
      for (const t of batch) {
        t.ctx.fillStyle = 'rgba(3, 6, 10, 0.085)';
        t.ctx.fillRect(t.x, t.y, t.w, t.h);
      }
      const dpr = atlas.width / (glyphs.length * CELL_W);
      // The atlas's glyph `g`, lit (row 0) or dim (row 1), with its baseline at x, y, on the regions it reaches.
      const glyph = (g: number, dim: number, x: number, y: number) => {
        const left = x - GLYPH_PAD, top = y - 16 - GLYPH_PAD;
        for (const t of batch) {
          if (!meets(t, left, top, left + CELL_W, top + CELL_H)) continue;
          t.ctx.drawImage(atlas, g * CELL_W * dpr, dim * CELL_H * dpr, CELL_W * dpr, CELL_H * dpr, left, top, CELL_W, CELL_H);
        }
      };
      drops.forEach((row, i) => {
        if (row < 0) return;
        const x = i * COLUMN_PX, y = row * ROW_PX;
        glyph(Math.floor(Math.random() * glyphs.length), 0, x, y);
        if (row >= 2) glyph(Math.floor(Math.random() * glyphs.length), 1, x, y - ROW_PX);
      });
    };
    // The next step once `delay` ms have passed: between steps (and while keys hold the rain) the
    // page gets no animation callback at all, so a held rain costs nothing.
    const later = (delay: number) => {
      timer = window.setTimeout(() => (raf = requestAnimationFrame(() => step(0))), delay);
    };
    // A step draws its batches in as many animation frames, then moves the columns.
    let began = 0;
    const step = (n: number) => {
      if (n === 0) {
        // The rain holds still while keys come. Drawn in software, a frame of it takes the main
        // thread the key's own paint waits for: typed text showed seconds late.
        const held = RAIN_KEY_HOLD_MS - sinceLastKey();
        if (held > 0) return later(held);
        began = performance.now();
      }
      if (n < batches.length) paint(batches[n]);
      if (n + 1 < batches.length) {
        raf = requestAnimationFrame(() => step(n + 1));
        return;
      }
      drops = stepColumns(drops, rows);
      root.dataset.frames = String(++frames);
      later(Math.max(0, 1000 / fps - (performance.now() - began)));
    };
    raf = requestAnimationFrame(() => step(0));
    return () => {
      cancelAnimationFrame(raf);
      cancelAnimationFrame(moved);
      clearTimeout(timer);
      unwatch();
      window.removeEventListener('resize', size);
    };
  }, [hue, paused]);
  return <div ref={box} className="absolute inset-0 overflow-hidden" data-matrix-rain={paused ? 'paused' : 'running'} />;
}

/** Key presses and fast pointer moves (above 1.4 px/ms, at most one per 90 ms) spark the core. */
function useSparks(): void {
  useEffect(() => {
    let prev: { x: number; y: number; t: number } | null = null;
    let lastSpark = 0;
    const onKey = () => spark();
    const onMove = (e: PointerEvent) => {
      const t = e.timeStamp;
      if (prev && t > prev.t) {
        const speed = Math.hypot(e.clientX - prev.x, e.clientY - prev.y) / (t - prev.t);
        if (speed > 1.4 && t - lastSpark >= 90) {
          lastSpark = t;
          spark();
        }
      }
      prev = { x: e.clientX, y: e.clientY, t };
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('pointermove', onMove);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('pointermove', onMove);
    };
  }, []);
}

function CoreOverlay({ hue }: { hue: number }) {
  useSparks();
  const reduced = reducedMotion();
  const paused = useWallpaperHidden();
  return <EnergyCore mode="idle" hue={hue} reducedMotion={reduced} particles={reduced ? 220 : 520} tilt paused={paused} className="absolute inset-0" />;
}

export function Wallpaper() {
  const w = useWallpaper((s) => s.wallpaper);
  useTheme((s) => s.theme);
  const image = w.mode === 'custom' && w.customPath ? assetUrl(w.customPath) : STOCK_WALLPAPER;
  return (
    <div className="absolute inset-0" data-wallpaper={w.mode} data-overlay={w.overlay}>
      <div className="vorne-wallpaper absolute inset-0" />
      <div className="absolute inset-0 bg-cover bg-center" data-wallpaper-stock={image === STOCK_WALLPAPER ? '' : undefined}
        style={{ backgroundImage: `url("${image}")` }} />
      {w.overlay !== 'none' && (
        <div className="pointer-events-none absolute inset-0" style={{ opacity: w.overlayIntensity }}>
          {w.overlay === 'matrix' ? <MatrixRain hue={w.matrixHue} /> : <CoreOverlay hue={w.coreHue} />}
        </div>
      )}
    </div>
  );
}
