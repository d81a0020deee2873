// The preference stores filled at start-up: theme and glass, wallpaper, companion characters,
// model choices and per-app assistant settings. Each keeps its value in memory and writes its
// key on every change; a failed write keeps the change for the session and is logged.
import { create } from 'zustand';
import type { StateKey } from './values';
import { guardedKey, saveKey } from './values';
import {
  charactersKey, OVERLAYS, parseCharacters, parseTheme, parseWallpaper, reduceGlassKey, themeKey, THEME_IDS, wallpaperKey,
  type Characters, type Wallpaper,
} from './shell';
import {
  appConfigKey, parseAppConfig, parseAssistantConfig, parseModels, modelsKey,
  type AppConfig, type AssistantApp, type AssistantConfig, type ModelSurface, type Models,
} from './assistants';

function persist<T>(k: StateKey<T>, value: T): void {
  saveKey(k, value).catch((e) => console.error(`[vorne] ${k.key} not saved`, e));
}

interface ThemeState {
  theme: string;
  reduceGlass: boolean;
  hydrate(stored: unknown): void;
  hydrateGlass(stored: unknown): void;
  set(id: string): void;
  setReduceGlass(on: boolean): void;
  /** The next theme in the cycle, wrapping. */
  toggle(): void;
}

export const useTheme = create<ThemeState>((set, get) => ({
  theme: themeKey.parse(null),
  reduceGlass: false,
  hydrate: (stored) => set({ theme: parseTheme(stored) }),
  hydrateGlass: (stored) => set({ reduceGlass: reduceGlassKey.parse(stored) }),
  set(id) {
    const theme = parseTheme(id);
    set({ theme });
    persist(themeKey, theme);
  },
  setReduceGlass(on) {
    set({ reduceGlass: on });
    persist(reduceGlassKey, on);
  },
  toggle() {
    const i = THEME_IDS.indexOf(get().theme as (typeof THEME_IDS)[number]);
    get().set(THEME_IDS[(i + 1) % THEME_IDS.length]);
  },
}));

interface WallpaperState {
  wallpaper: Wallpaper;
  hydrate(stored: unknown): void;
  /** Applies a change at once and stores the whole settings; values are clamped like stored ones. */
  update(patch: Partial<Wallpaper>): void;
}

export const useWallpaper = create<WallpaperState>((set, get) => ({
  wallpaper: parseWallpaper(null),
  hydrate: (stored) => set({ wallpaper: parseWallpaper(stored) }),
  update(patch) {
    const cur = get().wallpaper;
    const next = { ...cur, ...patch };
    // an unknown overlay or a number that is not finite leaves the current setting
    if (!OVERLAYS.includes(next.overlay)) next.overlay = cur.overlay;
    for (const f of ['overlayIntensity', 'matrixHue', 'coreHue'] as const) {
      if (!Number.isFinite(next[f])) next[f] = cur[f];
    }
    const wallpaper = parseWallpaper(next);
    set({ wallpaper });
    persist(storedWallpaperKey, wallpaper);
  },
}));

/** The wallpaper as every writer stores it: another window's change is not dropped unasked. */
export const storedWallpaperKey: StateKey<Wallpaper> = guardedKey(wallpaperKey, 'Wallpaper', (wallpaper) =>
  useWallpaper.setState({ wallpaper }),
);

interface CharactersState extends Characters {
  hydrate(stored: unknown): void;
  select(id: string): void;
  setCustom(custom: Characters['custom']): void;
}

export const useCharacters = create<CharactersState>((set, get) => {
  // Custom characters are the user's own: one added in another window is not dropped unasked.
  const key = guardedKey(charactersKey, 'Companion characters', (c) => set(c));
  const save = () => persist(key, { selectedId: get().selectedId, custom: get().custom });
  return {
    ...parseCharacters(null),
    hydrate: (stored) => set(parseCharacters(stored)),
    select(selectedId) {
      set({ selectedId });
      save();
    },
    setCustom(custom) {
      set({ custom });
      save();
    },
  };
});

interface ModelsState {
  models: Models;
  hydrate(stored: unknown): void;
  setModel(surface: ModelSurface, value: string): void;
}

export const useModels = create<ModelsState>((set, get) => {
  const key = guardedKey(modelsKey, 'AI model choices', (models) => set({ models }));
  return {
    models: parseModels(null),
    hydrate: (stored) => set({ models: parseModels(stored) }),
    setModel(surface, value) {
      const models = { ...get().models, [surface]: value };
      set({ models });
      persist(key, models);
    },
  };
});

interface AppConfigState {
  config: AppConfig;
  hydrate(stored: unknown): void;
  update(app: AssistantApp, patch: Partial<AssistantConfig>): void;
  /** Back to the defaults, that is the app's shipped persona. */
  reset(app: AssistantApp): void;
}

export const useAppConfig = create<AppConfigState>((set, get) => {
  // Every app's assistant settings are one stored object: another window's change to any of them
  // is never dropped by this window's save without asking.
  const key = guardedKey(appConfigKey, 'Assistant settings', (config) => set({ config }));
  const save = (config: AppConfig) => {
    set({ config });
    persist(key, config);
  };
  return {
    config: parseAppConfig(null),
    hydrate: (stored) => set({ config: parseAppConfig(stored) }),
    update: (app, patch) => save({ ...get().config, [app]: { ...get().config[app], ...patch } }),
    reset: (app) => save({ ...get().config, [app]: parseAssistantConfig(null) }),
  };
});

/** What start-up reads before the plug-ins start: the look and the companion. */
export function applyLookPreferences(prefs: Record<string, unknown>): void {
  useTheme.getState().hydrate(prefs.theme ?? null);
  useTheme.getState().hydrateGlass(prefs.reduce_glass ?? null);
  if (prefs.wallpaper != null) useWallpaper.getState().hydrate(prefs.wallpaper);
  if (prefs.characters != null) useCharacters.getState().hydrate(prefs.characters);
}

/** What start-up reads after the plug-ins: model choices and assistant settings. */
export function applyAssistantPreferences(prefs: Record<string, unknown>): void {
  useModels.getState().hydrate(prefs.models ?? null);
  useAppConfig.getState().hydrate(prefs.appconfig ?? null);
}
