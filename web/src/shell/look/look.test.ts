import { afterEach, describe, expect, it } from 'vitest';
import { parseTheme, parseWallpaper } from '../../lib/state/shell';
import { useWallpaper } from '../../lib/state/stores';
import { addSpark, corePalette, particleCount, sparkEnergy } from './energy';
import { clearCustom, setCustomFromPath, setOverlay, setWallpaperDeps } from './wallpaper';
import { stepColumns, tileCovered, tilesOf } from './Wallpaper';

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

  it('tiles the page, cutting the last tile of a row and a column to fit', () => {
    const tiles = tilesOf(300, 140);
    expect(tiles.map((t) => [t.x, t.y, t.w, t.h])).toEqual([
      [0, 0, 128, 128], [128, 0, 128, 128], [256, 0, 44, 128],
      [0, 128, 128, 12], [128, 128, 128, 12], [256, 128, 44, 12],
    ]);
  });

  it.each([
    ['wholly inside a window', [{ x: 100, y: 100, w: 300, h: 300 }], true],
    ['edge to edge with a window', [{ x: 128, y: 128, w: 128, h: 128 }], true],
    ['partly out of a window', [{ x: 130, y: 100, w: 300, h: 300 }], false],
    ['split between two windows', [{ x: 0, y: 0, w: 200, h: 200 }, { x: 200, y: 0, w: 200, h: 300 }], false],
    ['with no window', [], false],
  ])('a tile %s is covered: %s', (_, windows, covered) => {
    expect(tileCovered({ x: 128, y: 128, w: 128, h: 128 }, windows)).toBe(covered);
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
