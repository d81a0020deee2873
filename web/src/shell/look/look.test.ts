import { afterEach, describe, expect, it } from 'vitest';
import { parseTheme, parseWallpaper } from '../../lib/state/shell';
import { useWallpaper } from '../../lib/state/stores';
import { addSpark, corePalette, particleCount, sparkEnergy } from './energy';
import { clearCustom, setCustomFromPath, setOverlay, setWallpaperDeps } from './wallpaper';
import { RAIN_FPS, RAIN_MIN_FPS, SOFTWARE_RAIN_PX_PER_S, openRegions, paintBatches, rainPace, stepColumns, type Box } from './Wallpaper';

describe('energy core', () => {
  it('takes its palette from the hue, red without one', () => {
    expect(corePalette(200)).toEqual({
      low: 'hsl(200, 100%, 16%)', mid: 'hsl(200, 100%, 55%)', hot: 'hsl(200, 100%, 96%)', rim: 'hsl(176, 100%, 62%)', particles: 'hsl(200, 100%, 58%)',
    });
    expect(corePalette(10).rim).toBe('hsl(346, 100%, 62%)');
    expect(corePalette(null).mid).toBe('#ff1a3c');
  });

  it.each([
    ['launch', false, false, 1600],
    ['launch', false, true, 850],
    ['launch', true, true, 140],
    ['idle', false, false, 520],
    ['idle', true, false, 220],
    ['idle', false, true, 220],
  ] as const)('%s with reduced motion %s and glass %s draws %i particles', (mode, m, g, n) => expect(particleCount(mode, m, g)).toBe(n));

  it('sums decaying sparks, caps them at 2.4 and forgets old ones', () => {
    expect(sparkEnergy([0], 0)).toBe(1);
    expect(sparkEnergy([0], 300)).toBeCloseTo(Math.exp(-1));
    expect(sparkEnergy([0], 1500)).toBe(0);
    expect(sparkEnergy([0, 0, 0, 0], 0)).toBe(2.4);
    expect(addSpark([0, 500, 1000], 1450)).toEqual([500, 1000, 1450]);
  });
});

describe('Matrix rain', () => {
  it('moves every column down and restarts one past the bottom only by chance', () => {
    expect(stepColumns([-3, 0, 10], 10, () => 0)).toEqual([-2, 1, 11]);
    expect(stepColumns([11, 11], 10, () => 0.01)).toEqual([0, 0]);
    expect(stepColumns([11], 10, () => 0.5)).toEqual([12]);
  });

  // Every point of the page lies in exactly one open region or under a window, never both.
  const cases: [string, Box[], number][] = [
    ['no window', [], 1],
    ['one window in the middle', [{ x: 10, y: 8, w: 40, h: 20 }], 4],
    ['a window over the whole page', [{ x: -5, y: -5, w: 90, h: 60 }], 0],
    ['a window past the right edge', [{ x: 50, y: 10, w: 40, h: 10 }], 3],
    ['two overlapping windows', [{ x: 5, y: 5, w: 30, h: 20 }, { x: 20, y: 15, w: 30, h: 20 }], 6],
    ['windows side by side', [{ x: 0, y: 10, w: 30, h: 20 }, { x: 30, y: 10, w: 50, h: 20 }], 2],
    ['fractional edges', [{ x: 9.6, y: 8.2, w: 40.1, h: 19.9 }], 4],
  ];
  it.each(cases)('cuts the page around %s', (_, windows, count) => {
    const W = 80, H = 50;
    const regions = openRegions(W, H, windows);
    expect(regions).toHaveLength(count);
    const inside = (b: Box, x: number, y: number) => x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h;
    const round = (b: Box) => ({ x: Math.round(b.x), y: Math.round(b.y), w: Math.round(b.x + b.w) - Math.round(b.x), h: Math.round(b.y + b.h) - Math.round(b.y) });
    for (let y = 0; y < H; y++) {
      for (let x = 0; x < W; x++) {
        const open = regions.filter((b) => inside(b, x, y)).length;
        const covered = windows.some((w) => inside(round(w), x, y));
        expect([x, y, open]).toEqual([x, y, covered ? 0 : 1]);
      }
    }
  });

  it('paints regions in one frame only where together they fill half their bounding box', () => {
    // A window over most of a 1400 x 900 page: strips above, below and on each side, each apart.
    const regions = openRegions(1400, 900, [{ x: 100, y: 40, w: 1200, h: 780 }]);
    const sorted = (list: Box[]) => [...list].sort((a, b) => a.y - b.y || a.x - b.x);
    expect(sorted(paintBatches(regions).flat())).toEqual(sorted(regions));
    expect(paintBatches(regions)).toHaveLength(regions.length);
    // Two pieces side by side share a frame.
    const pair = [{ x: 0, y: 0, w: 100, h: 50 }, { x: 100, y: 0, w: 60, h: 50 }];
    expect(paintBatches(pair)).toHaveLength(1);
  });

  // Pixels on show, composited, reduced motion: steps per second.
  it.each([
    [1400 * 900, true, false, RAIN_FPS],
    [1400 * 900, true, true, 5],
    [350_000, false, false, SOFTWARE_RAIN_PX_PER_S / 350_000],
    [40_000, false, false, RAIN_FPS],
    [1400 * 900, false, false, RAIN_MIN_FPS],
    [40_000, false, true, 5],
    [0, false, false, RAIN_FPS],
  ])('paces %i open pixels (composited %s, reduced %s) at %d steps a second', (px, composited, reduced, fps) => {
    expect(rainPace(px, composited, reduced)).toBeCloseTo(fps);
  });

});

describe('stored look', () => {
  it('reads an unknown theme as neon and clamps wallpaper numbers', () => {
    expect(parseTheme('vaporwave')).toBe('neon');
    expect(parseWallpaper({ overlay: 'lava', overlayIntensity: 7, matrixHue: -20, coreHue: 400.6 })).toMatchObject({
      overlay: 'none', overlayIntensity: 1, matrixHue: 0, coreHue: 360,
    });
  });
});

describe('wallpaper operations', () => {
  afterEach(() => setWallpaperDeps(null));
  const start = () => useWallpaper.setState({ wallpaper: parseWallpaper({ mode: 'custom', customPath: '/w/old.png', originalName: 'old.png' }) });

  it('deletes the previous file only after the new settings were stored', async () => {
    start();
    const log: string[] = [];
    setWallpaperDeps({
      store: async () => ({ filePath: '/w/new.png', originalName: 'new.png' }),
      write: async (w) => void log.push(`write ${w.customPath}`),
      clear: async (p) => void log.push(`clear ${p}`),
    });
    await setCustomFromPath('/home/me/new.png');
    expect(log).toEqual(['write /w/new.png', 'clear /w/old.png']);
  });

  it('keeps the previous file and the new look when the write fails', async () => {
    start();
    const cleared: string[] = [];
    setWallpaperDeps({
      store: async () => ({ filePath: '/w/new.png', originalName: 'new.png' }),
      write: () => Promise.reject(new Error('disk full')),
      clear: async (p) => void cleared.push(p),
    });
    await setCustomFromPath('/home/me/new.png');
    await clearCustom();
    expect(cleared).toEqual([]);
    expect(useWallpaper.getState().wallpaper.mode).toBe('default');
  });

  it('ignores an unknown overlay', () => {
    start();
    setWallpaperDeps({ write: async () => {} });
    setOverlay('lava');
    expect(useWallpaper.getState().wallpaper.overlay).toBe('none');
    setOverlay('matrix');
    expect(useWallpaper.getState().wallpaper.overlay).toBe('matrix');
  });
});
