import { describe, it, expect } from 'vitest';
import { hydrate, hydrateDamaged, PREFERENCE_KEYS, type StartupSteps } from './startup';

function steps(log: string[], over: Partial<StartupSteps> = {}, stored: Record<string, unknown> = {}): StartupSteps {
  return {
    openDb: async () => void log.push('open'),
    seed: async () => void log.push('seed'),
    read: async (k) => (log.push(`read ${k}`), stored[k] ?? null),
    fillStores: async () => void log.push('fill'),
    appLoads: () => [
      async () => void log.push('load editor'),
      async () => {
        log.push('load folderra');
        throw new Error('broken');
      },
      async () => void log.push('load canvix'),
    ],
    setWindowSize: async (w, h) => void log.push(`size ${w}x${h}`),
    restoreWindows: async () => void log.push('restore'),
    ...over,
  };
}

describe('start-up loading', () => {
  it('runs its steps in order and survives a failing app load', async () => {
    const log: string[] = [];
    await hydrate(steps(log, {}, { window_size: { width: 1200, height: 800 } }));
    expect(log).toEqual([
      'open', 'seed', ...PREFERENCE_KEYS.map((k) => `read ${k}`), 'fill',
      'load editor', 'load folderra', 'load canvix', 'size 1200x800', 'restore',
    ]);
  });

  it('stops at a failed database open with its error', async () => {
    const log: string[] = [];
    const run = hydrate(steps(log, { openDb: async () => Promise.reject('unable to open database file') }));
    await expect(run).rejects.toBe('unable to open database file');
    expect(log).toEqual([]);
  });

  it('ignores an unusable stored size and a failing resize', async () => {
    for (const size of [null, { width: 0, height: 10 }, { width: '1', height: 2 }, [1, 2]]) {
      const log: string[] = [];
      await hydrate(steps(log, {}, { window_size: size }));
      expect(log.some((l) => l.startsWith('size'))).toBe(false);
    }
    const log: string[] = [];
    await hydrate(steps(log, { setWindowSize: async () => Promise.reject('not allowed') }, { window_size: { width: 9, height: 9 } }));
    expect(log[log.length - 1]).toBe('restore');
  });

  it('on a damaged database the user went on with, reads that fail start at their defaults and every app still loads', async () => {
    const log: string[] = [];
    const malformed = () => Promise.reject('database disk image is malformed');
    let filled: Record<string, unknown> | null = null;
    const unreadable = steps(log, {
      seed: malformed,
      read: (k) => (k === 'theme' ? Promise.resolve('neon') : malformed()),
      fillStores: async (prefs) => {
        filled = prefs;
        throw new Error('providers: database disk image is malformed');
      },
    });
    // The ordinary loading stops at the first failure; this one goes on and names what failed.
    await expect(hydrate(unreadable)).rejects.toBe('database disk image is malformed');
    log.length = 0;
    expect(await hydrateDamaged(unreadable)).toEqual(['database disk image is malformed', 'providers: database disk image is malformed']);
    expect(filled).toEqual({ ...Object.fromEntries(PREFERENCE_KEYS.map((k) => [k, null])), theme: 'neon' });
    expect(log).toEqual(['open', 'load editor', 'load folderra', 'load canvix', 'restore']);
    // Nor does a database that does not open at all stop it.
    log.length = 0;
    expect(await hydrateDamaged({ ...unreadable, openDb: malformed })).toHaveLength(2);
    expect(log).toEqual(['load editor', 'load folderra', 'load canvix', 'restore']);
  });
});
