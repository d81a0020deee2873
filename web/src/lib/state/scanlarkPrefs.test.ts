import { describe, expect, it, vi } from 'vitest';

const stored = vi.hoisted(() => ({ resolve: null as null | ((v: unknown) => void), saved: [] as unknown[] }));
vi.mock('./values', async (real) => ({
  ...(await real<typeof import('./values')>()),
  loadKey: () => new Promise((resolve) => { stored.resolve = resolve; }),
  saveKey: async (_key: unknown, value: unknown) => void stored.saved.push(value),
}));

import { useScanlarkPrefs } from './scanlarkPrefs';

describe('scanlark preferences', () => {
  it('a read that started before a change does not undo it', async () => {
    const reading = useScanlarkPrefs.getState().hydrate();
    await useScanlarkPrefs.getState().setTone('nurturer');
    stored.resolve!({ model: { default_model: 'provider:p/old', per_part: {} }, tone: 'guide' });
    await reading;
    expect(useScanlarkPrefs.getState().tone).toBe('nurturer');
    expect(stored.saved.at(-1)).toMatchObject({ tone: 'nurturer' });
    // With no change in between, the stored value is taken.
    const again = useScanlarkPrefs.getState().hydrate();
    stored.resolve!({ model: { default_model: 'provider:p/old', per_part: {} }, tone: 'guide' });
    await again;
    expect(useScanlarkPrefs.getState().tone).toBe('guide');
  });
});
