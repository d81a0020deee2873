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

const reducedMotion = () => window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;

// Half-width katakana, katakana, digits, A to F and a few symbols.
const GLYPHS = 'ｱｲｳｴｵｶｷｸｹｺｻｼｽｾｿﾀﾁﾂﾃﾄﾅﾆﾇﾈﾉﾊﾋﾌﾍﾎﾏﾐﾑﾒﾓﾔﾕﾖﾗﾘﾙﾚﾛﾜｦﾝアイウエオカキクケコサシスセソタチツテト0123456789ABCDEF:.=*+-<>¦';
export const COLUMN_PX = 16;
export const ROW_PX = 18;
export const RESTART_CHANCE = 0.025;
/** How long after a key press the rain stays still: a pause to think between two runs of typing. */
export const RAIN_KEY_HOLD_MS = 2000;

/** One frame's move of every column: past the bottom a column restarts at the top by chance. */
export function stepColumns(drops: number[], rows: number, random: () => number = Math.random): number[] {
  return drops.map((r) => (r * ROW_PX > rows * ROW_PX && random() < RESTART_CHANCE ? 0 : r + 1));
}

/** A maximized or full-screen window hides the wallpaper. */
const useWallpaperHidden = () => useWindows((s) => s.windows.some((w) => !w.minimized && (w.maximized || w.fullscreen)));

// The rain is drawn on tiles of its own, and a tile that lies wholly under a window is not drawn:
// a canvas is repainted as a whole with everything over it, so one canvas of the whole page made
// every frame of the rain repaint every window too, which a window drawn in software cannot afford
// beside the keys typed into it.
export const TILE_PX = 128;

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The tiles of a page of `width` x `height`, row by row; the last of a row or column is cut to fit. */
export function tilesOf(width: number, height: number): Box[] {
  const tiles: Box[] = [];
  for (let y = 0; y < height; y += TILE_PX) {
    for (let x = 0; x < width; x += TILE_PX) tiles.push({ x, y, w: Math.min(TILE_PX, width - x), h: Math.min(TILE_PX, height - y) });
  }
  return tiles;
}

/** Whether `tile` lies wholly inside one of `windows`. */
export function tileCovered(tile: Box, windows: readonly Box[]): boolean {
  return windows.some((w) => w.x <= tile.x && w.y <= tile.y && w.x + w.w >= tile.x + tile.w && w.y + w.h >= tile.y + tile.h);
}

// A glyph's cell in the atlas: room for its glow around it, the baseline at GLYPH_PAD + 16.
const GLYPH_PAD = 12;
const CELL_W = COLUMN_PX + 2 * GLYPH_PAD;
const CELL_H = 20 + 2 * GLYPH_PAD;

/** Every glyph drawn once with its glow (a blur per glyph and frame is the costliest part of a frame). */
function glyphAtlas(hue: number, dpr: number): HTMLCanvasElement {
  const atlas = document.createElement('canvas');
  atlas.width = Math.ceil(GLYPHS.length * CELL_W * dpr);
  atlas.height = Math.ceil(CELL_H * dpr);
  const ctx = atlas.getContext('2d');
  if (!ctx) return atlas;
  ctx.scale(dpr, dpr);
  ctx.font = '16px monospace';
  ctx.shadowColor = `hsla(${hue}, 100%, 60%, 0.85)`;
  ctx.shadowBlur = 8;
  ctx.fillStyle = `hsla(${hue}, 100%, 92%, 0.95)`;
  [...GLYPHS].forEach((g, i) => ctx.fillText(g, i * CELL_W + GLYPH_PAD, GLYPH_PAD + 16));
  return atlas;
}

interface Tile extends Box {
  ctx: CanvasRenderingContext2D;
}

function MatrixRain({ hue }: { hue: number }) {
  const box = useRef<HTMLDivElement>(null);
  const paused = useWallpaperHidden();
  useEffect(() => {
    const root = box.current;
    if (!root || paused) return;
    const fps = reducedMotion() ? 5 : 22;
    const glyphs = [...GLYPHS];
    let drops: number[] = [];
    let rows = 0;
    // Row by row, as tilesOf gives them (null where a tile has no context), so a tile is found by its row and column.
    let tiles: (Tile | null)[] = [];
    let across = 0;
    let atlas = glyphAtlas(hue, window.devicePixelRatio || 1);
    let frames = Number(root.dataset.frames ?? 0);
    const size = () => {
      const dpr = window.devicePixelRatio || 1;
      const width = window.innerWidth, height = window.innerHeight;
      root.replaceChildren();
      tiles = [];
      across = Math.ceil(width / TILE_PX);
      for (const t of tilesOf(width, height)) {
        const c = document.createElement('canvas');
        c.width = Math.ceil(t.w * dpr);
        c.height = Math.ceil(t.h * dpr);
        Object.assign(c.style, { position: 'absolute', left: `${t.x}px`, top: `${t.y}px`, width: `${t.w}px`, height: `${t.h}px` });
        const ctx = c.getContext('2d');
        if (!ctx) {
          tiles.push(null);
          continue;
        }
        // Each tile draws in page coordinates.
        ctx.setTransform(dpr, 0, 0, dpr, -t.x * dpr, -t.y * dpr);
        ctx.fillStyle = '#03060a';
        ctx.fillRect(t.x, t.y, t.w, t.h);
        ctx.font = '16px monospace';
        root.append(c);
        tiles.push({ ...t, ctx });
      }
      atlas = glyphAtlas(hue, dpr);
      rows = Math.ceil(height / ROW_PX);
      drops = Array.from({ length: Math.ceil(width / COLUMN_PX) }, () => -Math.floor(Math.random() * rows));
    };
    size();
    window.addEventListener('resize', size);
    // The shown tiles that a glyph's box (with its glow) reaches.
    const reached = (shown: (Tile | null)[], left: number, top: number, right: number, bottom: number): Tile[] => {
      const out: Tile[] = [];
      for (let r = Math.max(0, Math.floor(top / TILE_PX)); r <= Math.floor(bottom / TILE_PX); r++) {
        for (let c = Math.max(0, Math.floor(left / TILE_PX)); c <= Math.min(across - 1, Math.floor(right / TILE_PX)); c++) {
          const t = shown[r * across + c];
          if (t) out.push(t);
        }
      }
      return out;
    };
    let raf = 0;
    let timer = 0;
    // The next frame once `delay` ms have passed: between frames (and while keys hold the rain) the
    // page gets no animation callback at all, so a held rain costs nothing.
    const later = (delay: number) => {
      timer = window.setTimeout(() => (raf = requestAnimationFrame(draw)), delay);
    };
    const hideCovered = () => {
      const windows = useWindows.getState().windows.filter((w) => !w.minimized);
      const shown = tiles.map((t) => (t && !tileCovered(t, windows) ? t : null));
      // A tile under a window is not painted either, so a change inside the window (a key) does not
      // paint the rain beneath it too.
      tiles.forEach((t, i) => {
        const hidden = t !== null && shown[i] === null;
        if (t && (t.ctx.canvas.style.visibility === 'hidden') !== hidden) t.ctx.canvas.style.visibility = hidden ? 'hidden' : '';
      });
      return shown;
    };
    const unwatch = useWindows.subscribe((s, before) => {
      if (s.windows !== before.windows) hideCovered();
    });
    const draw = () => {
      // The rain holds still while keys come. A frame of it repaints the page's whole box, the windows
      // around which it falls included, and drawn in software that takes longer than the gap between
      // two keys: typed text showed seconds late.
      const held = RAIN_KEY_HOLD_MS - sinceLastKey();
      if (held > 0) return later(held);
      later(1000 / fps);
      const shown = hideCovered();
      for (const t of shown) {
        if (!t) continue;
        t.ctx.fillStyle = 'rgba(3, 6, 10, 0.085)';
        t.ctx.fillRect(t.x, t.y, t.w, t.h);
      }
      const dpr = atlas.width / (glyphs.length * CELL_W);
      const trail = `hsla(${hue}, 100%, 60%, 0.55)`;
      drops.forEach((row, i) => {
        if (row < 0) return;
        const x = i * COLUMN_PX, y = row * ROW_PX;
        const g = Math.floor(Math.random() * glyphs.length);
        for (const t of reached(shown, x - GLYPH_PAD, y - 16 - GLYPH_PAD, x + COLUMN_PX + GLYPH_PAD, y + 4 + GLYPH_PAD)) {
          t.ctx.drawImage(atlas, g * CELL_W * dpr, 0, CELL_W * dpr, CELL_H * dpr, x - GLYPH_PAD, y - 16 - GLYPH_PAD, CELL_W, CELL_H);
        }
        if (row >= 2) {
          const glyph = glyphs[Math.floor(Math.random() * glyphs.length)];
          for (const t of reached(shown, x, y - ROW_PX - 16, x + COLUMN_PX, y - ROW_PX + 4)) {
            t.ctx.fillStyle = trail;
            t.ctx.fillText(glyph, x, y - ROW_PX);
          }
        }
      });
      drops = stepColumns(drops, rows);
      root.dataset.frames = String(++frames);
    };
    hideCovered();
    raf = requestAnimationFrame(draw);
    return () => {
      cancelAnimationFrame(raf);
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
      <div className="absolute inset-0 bg-cover bg-center" style={{ backgroundImage: `url("${image}")` }} />
      {w.overlay !== 'none' && (
        <div className="pointer-events-none absolute inset-0" style={{ opacity: w.overlayIntensity }}>
          {w.overlay === 'matrix' ? <MatrixRain hue={w.matrixHue} /> : <CoreOverlay hue={w.coreHue} />}
        </div>
      )}
    </div>
  );
}
