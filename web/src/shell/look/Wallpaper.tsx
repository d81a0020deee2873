// The desktop's wallpaper: the custom or stock image, with the Matrix rain or the reactor core
// over it at the overlay's intensity.
import { useEffect, useRef } from 'react';
import { useTheme, useWallpaper } from '../../lib/state/stores';
import { useWindows } from '../windows';
import { assetUrl } from '../../lib/assetUrl';
import { EnergyCore } from './Core';
import { spark } from './energy';
import { STOCK_WALLPAPER } from './wallpaper';

const reducedMotion = () => window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;

// Half-width katakana, katakana, digits, A to F and a few symbols.
const GLYPHS = 'ｱｲｳｴｵｶｷｸｹｺｻｼｽｾｿﾀﾁﾂﾃﾄﾅﾆﾇﾈﾉﾊﾋﾌﾍﾎﾏﾐﾑﾒﾓﾔﾕﾖﾗﾘﾙﾚﾛﾜｦﾝアイウエオカキクケコサシスセソタチツテト0123456789ABCDEF:.=*+-<>¦';
export const COLUMN_PX = 16;
export const ROW_PX = 18;
export const RESTART_CHANCE = 0.025;

/** One frame's move of every column: past the bottom a column restarts at the top by chance. */
export function stepColumns(drops: number[], rows: number, random: () => number = Math.random): number[] {
  return drops.map((r) => (r * ROW_PX > rows * ROW_PX && random() < RESTART_CHANCE ? 0 : r + 1));
}

/** A maximized or full-screen window hides the wallpaper. */
const useWallpaperHidden = () => useWindows((s) => s.windows.some((w) => !w.minimized && (w.maximized || w.fullscreen)));

function MatrixRain({ hue }: { hue: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const paused = useWallpaperHidden();
  useEffect(() => {
    const c = canvas.current;
    const ctx = c?.getContext('2d');
    if (!c || !ctx || paused) return;
    const fps = reducedMotion() ? 5 : 22;
    let drops: number[] = [];
    let rows = 0;
    let frames = Number(c.dataset.frames ?? 0);
    const size = () => {
      const dpr = window.devicePixelRatio || 1;
      c.width = Math.floor(window.innerWidth * dpr);
      c.height = Math.floor(window.innerHeight * dpr);
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.fillStyle = '#03060a';
      ctx.fillRect(0, 0, window.innerWidth, window.innerHeight);
      rows = Math.ceil(window.innerHeight / ROW_PX);
      drops = Array.from({ length: Math.ceil(window.innerWidth / COLUMN_PX) }, () => -Math.floor(Math.random() * rows));
    };
    size();
    window.addEventListener('resize', size);
    let last = 0;
    let raf = 0;
    const draw = (now: number) => {
      raf = requestAnimationFrame(draw);
      if (document.visibilityState === 'hidden' || now - last < 1000 / fps) return;
      last = now;
      ctx.fillStyle = 'rgba(3, 6, 10, 0.085)';
      ctx.fillRect(0, 0, window.innerWidth, window.innerHeight);
      ctx.font = '16px monospace';
      drops.forEach((row, i) => {
        if (row < 0) return;
        const glyph = () => GLYPHS[Math.floor(Math.random() * GLYPHS.length)];
        ctx.shadowColor = `hsla(${hue}, 100%, 60%, 0.85)`;
        ctx.shadowBlur = 8;
        ctx.fillStyle = `hsla(${hue}, 100%, 92%, 0.95)`;
        ctx.fillText(glyph(), i * COLUMN_PX, row * ROW_PX);
        if (row >= 2) {
          ctx.shadowBlur = 0;
          ctx.fillStyle = `hsla(${hue}, 100%, 60%, 0.55)`;
          ctx.fillText(glyph(), i * COLUMN_PX, (row - 1) * ROW_PX);
        }
      });
      drops = stepColumns(drops, rows);
      c.dataset.frames = String(++frames);
    };
    raf = requestAnimationFrame(draw);
    return () => {
      cancelAnimationFrame(raf);
      window.removeEventListener('resize', size);
    };
  }, [hue, paused]);
  return <canvas ref={canvas} className="absolute inset-0 h-full w-full" data-matrix-rain={paused ? 'paused' : 'running'} />;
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
