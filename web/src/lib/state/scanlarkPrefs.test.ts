import { describe, expect, it, vi } from 'vitest';

const stored = vi.hoisted(() => ({ resolve: null as null | ((v: unknown) => void), saved: [] as unknown[] }));
vi.mock('./values', async (real) => ({
  ...(await real<typeof import('./values')>()),
  loadKey: () => new Promise((resolve) => { stored.resolve = resolve; }),
  saveKey: async (_key: unknown, value: unknown) => void stored.saved.push(value),
}));

import { useScanlarkPrefs } from './scanlarkPrefs';

describe('scanlark preferences', () => {
  it('a change made while the stored values are read lands on them, and the read does not undo it', async () => {
    const reading = useScanlarkPrefs.getState().hydrate();
    const changing = useScanlarkPrefs.getState().setTone('nurturer');
    stored.resolve!({ model: { default_model: 'provider:p/old', per_part: {} }, tone: 'guide' });
    await reading;
    await changing;
    expect(useScanlarkPrefs.getState().tone).toBe('nurturer');
    // The stored model survives the write; the default must not replace it.
    expect(stored.saved.at(-1)).toEqual({ model: { default_model: 'provider:p/old', per_part: {} }, tone: 'nurturer' });
    // With no change in between, the stored value is taken.
    const again = useScanlarkPrefs.getState().hydrate();
    stored.resolve!({ model: { default_model: 'provider:p/old', per_part: {} }, tone: 'guide' });
    await again;
    expect(useScanlarkPrefs.getState().tone).toBe('guide');
  });
});
