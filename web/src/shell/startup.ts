// The interface's start-up loading, run once per page load before the desktop shows.
import { getDb, getAppState, seedFirstRun } from '../lib/db';
import { invoke } from '../lib/transport';
import { hydratePlugins, enabledAppLoads } from './plugins';
import { applyAssistantPreferences, applyLookPreferences } from '../lib/state/stores';
import { parseWindowSize } from '../lib/state/shell';
import { loadAssistantRegistries, useModelPrefs } from './providers';
import { wireAssistantListeners } from './assistantThreads';
import { hydrateCommunity, mountBackgroundHost } from './community';
import { errorText } from './errors';

export const PREFERENCE_KEYS = [
  'theme', 'window_size', 'wallpaper', 'characters', 'models', 'reduce_glass', 'appconfig', 'plugins.state',
] as const;

export type Preferences = Record<(typeof PREFERENCE_KEYS)[number], unknown>;

export interface StartupSteps {
  openDb(): Promise<unknown>;
  seed(): Promise<unknown>;
  read(key: string): Promise<unknown>;
  fillStores(prefs: Preferences): Promise<void>;
  /** Each app's own data load; a failure leaves that app's view in its empty or error state. */
  appLoads(): (() => Promise<unknown>)[];
  setWindowSize(width: number, height: number): Promise<unknown>;
  restoreWindows(): Promise<unknown>;
}

export const defaultSteps: StartupSteps = {
  openDb: getDb,
  seed: seedFirstRun,
  read: (key) => getAppState(key),
  async fillStores(prefs) {
    applyLookPreferences(prefs);
    hydratePlugins(prefs['plugins.state']);
    await hydrateCommunity();
    mountBackgroundHost();
    applyAssistantPreferences(prefs);
    useModelPrefs.getState().hydrate(prefs.models ?? null);
    wireAssistantListeners();
    await loadAssistantRegistries();
  },
  appLoads: enabledAppLoads,
  setWindowSize: (width, height) => invoke('plugin:window|set_size', { width, height }),
  restoreWindows: async () => {},
};


/** Failures of the database, seed, preferences or stores end the loading and reach the caller. */
export async function hydrate(steps: StartupSteps = defaultSteps): Promise<void> {
  await steps.openDb();
  await steps.seed();
  const values = await Promise.all(PREFERENCE_KEYS.map((k) => steps.read(k)));
  const prefs = Object.fromEntries(PREFERENCE_KEYS.map((k, i) => [k, values[i]])) as Preferences;
  await steps.fillStores(prefs);
  for (const load of steps.appLoads()) {
    try {
      await load();
    } catch {
      // the app shows its own empty or error state
    }
  }
  const size = parseWindowSize(prefs.window_size);
  if (size) await steps.setWindowSize(size.width, size.height).catch(() => {});
  await steps.restoreWindows().catch(() => {});
}

/**
 * The loading on a damaged database the user chose to go on with: what cannot be read starts at
 * its default and the loading goes on, so every app shows with what it could read (none is taken
 * for disabled), even when the database does not open at all. Returns the distinct failures.
 */
export async function hydrateDamaged(steps: StartupSteps = defaultSteps): Promise<string[]> {
  const failures = new Set<string>();
  const noted = <T>(fallback: T) => (e: unknown): T => {
    failures.add(errorText(e));
    return fallback;
  };
  await hydrate({
    ...steps,
    openDb: () => steps.openDb().catch(noted(null)),
    seed: () => steps.seed().catch(noted(false)),
    read: (key) => steps.read(key).catch(noted(null)),
    fillStores: (prefs) => steps.fillStores(prefs).catch(noted(undefined)),
  });
  return [...failures];
}
