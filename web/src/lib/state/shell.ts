// Keys of the shell and its look: theme, glass, wallpaper, companion characters, window size and
// the monitor widget.
import { DEFAULT_WALLPAPER as SEEDED_WALLPAPER } from '../db';
import { delayedState } from './delayed';
import type { StateKey } from './values';
import { clamp, isFiniteNumber, isObject, point } from './values';

/** Known themes, in cycle order; the first is the default. */
export const THEME_IDS = ['neon', 'liquid', 'minimal', 'modern'] as const;
export type ThemeId = (typeof THEME_IDS)[number];
export const DEFAULT_THEME: ThemeId = 'neon';

/** A theme that no longer exists reads as the default. */
export function parseTheme(v: unknown, known: readonly string[] = THEME_IDS): string {
  return typeof v === 'string' && known.includes(v) ? v : DEFAULT_THEME;
}

export const themeKey: StateKey<string> = { key: 'theme', parse: (v) => parseTheme(v) };

/** Only a stored true turns the glass off. */
export const reduceGlassKey: StateKey<boolean> = { key: 'reduce_glass', parse: (v) => v === true };

export type Overlay = 'none' | 'matrix' | 'core';
export const OVERLAYS: readonly Overlay[] = ['none', 'matrix', 'core'];

export interface Wallpaper {
  mode: 'default' | 'custom';
  customPath: string | null;
  originalName: string | null;
  overlay: Overlay;
  overlayIntensity: number;
  matrixHue: number;
  coreHue: number;
}

// The first-run seed stores the same value.
export const DEFAULT_WALLPAPER: Wallpaper = SEEDED_WALLPAPER as Wallpaper;

export const clampIntensity = (v: unknown, fallback = DEFAULT_WALLPAPER.overlayIntensity): number =>
  isFiniteNumber(v) ? clamp(v, 0, 1) : fallback;

// A number that is not finite falls back to that hue's own default.
export const clampHue = (v: unknown, fallback: number): number =>
  isFiniteNumber(v) ? clamp(Math.round(v), 0, 360) : fallback;

/** Out-of-range numbers are clamped; an unknown overlay or mode keeps the default. */
export function parseWallpaper(v: unknown): Wallpaper {
  const d = DEFAULT_WALLPAPER;
  if (!isObject(v)) return { ...d };
  const text = (x: unknown) => (typeof x === 'string' ? x : null);
  return {
    mode: v.mode === 'custom' || v.mode === 'default' ? v.mode : d.mode,
    customPath: text(v.customPath),
    originalName: text(v.originalName),
    overlay: OVERLAYS.includes(v.overlay as Overlay) ? (v.overlay as Overlay) : d.overlay,
    overlayIntensity: clampIntensity(v.overlayIntensity),
    matrixHue: clampHue(v.matrixHue, d.matrixHue),
    coreHue: clampHue(v.coreHue, d.coreHue),
  };
}

export const wallpaperKey: StateKey<Wallpaper> = { key: 'wallpaper', parse: parseWallpaper };

export interface CustomCharacter {
  id: string;
  name: string;
  filePath: string;
  custom: true;
}

export interface Characters {
  selectedId: string;
  custom: CustomCharacter[];
}

export const DEFAULT_CHARACTERS: Characters = { selectedId: 'lumis', custom: [] };

/** `selectedId` is taken only when it is text, `custom` only when it is a list of usable entries. */
export function parseCharacters(v: unknown): Characters {
  if (!isObject(v)) return { ...DEFAULT_CHARACTERS, custom: [] };
  const custom = Array.isArray(v.custom)
    ? v.custom.flatMap((c): CustomCharacter[] =>
        isObject(c) && typeof c.id === 'string' && typeof c.name === 'string' && typeof c.filePath === 'string'
          ? [{ id: c.id, name: c.name, filePath: c.filePath, custom: true }]
          : [],
      )
    : [];
  return { selectedId: typeof v.selectedId === 'string' ? v.selectedId : DEFAULT_CHARACTERS.selectedId, custom };
}

export const charactersKey: StateKey<Characters> = { key: 'characters', parse: parseCharacters };

export interface WindowSize {
  width: number;
  height: number;
}

/** No stored size (or an unusable one) leaves the window as the shell opened it. */
export function parseWindowSize(v: unknown): WindowSize | null {
  if (!isObject(v) || !isFiniteNumber(v.width) || !isFiniteNumber(v.height)) return null;
  if (!(v.width > 0 && v.height > 0)) return null;
  return { width: v.width, height: v.height };
}

/** The size to store: device pixels turned into CSS pixels, rounded. */
export function cssWindowSize(width: number, height: number, devicePixelRatio: number): WindowSize {
  const dpr = devicePixelRatio > 0 && Number.isFinite(devicePixelRatio) ? devicePixelRatio : 1;
  return { width: Math.round(width / dpr), height: Math.round(height / dpr) };
}

export const windowSizeKey: StateKey<WindowSize | null> = { key: 'window_size', parse: parseWindowSize, delayed: true };

export interface MonitorWidget {
  pos: { x: number; y: number };
  collapsed: boolean;
}

/** Without a stored position the widget sits 280 px left of the right edge, 52 px down. */
export function parseMonitorWidget(v: unknown, windowWidth: number): MonitorWidget {
  const stored = isObject(v) ? v : {};
  return {
    pos: point(stored.pos) ?? { x: windowWidth - 280, y: 52 },
    collapsed: stored.collapsed === true,
  };
}

export const monitorWidgetKey = (windowWidth: number): StateKey<MonitorWidget> => ({
  key: 'widget.monitor',
  parse: (v) => parseMonitorWidget(v, windowWidth),
});

/** The resize listener's write: CSS pixels, 400 ms after the last resize. */
export function saveWindowSize(width: number, height: number, devicePixelRatio: number): void {
  delayedState.schedule(windowSizeKey.key, cssWindowSize(width, height, devicePixelRatio));
}
