import { describe, it, expect, vi } from 'vitest';
import { internalEvents } from './internalEvents';

describe('internal events', () => {
  it('dispatches in registration order and one failing handler stops no other', async () => {
    const seen: string[] = [];
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const offs = [
      internalEvents.register('@t/a', 'e1', 'x', (p) => void seen.push(`1:${p}`)),
      internalEvents.register('@t/a', 'e2', 'x', () => {
        throw new Error('bad');
      }),
      internalEvents.register('@t/b', 'e3', 'x', () => Promise.reject(new Error('late'))),
      internalEvents.register('@t/b', 'e4', 'y', (p) => void seen.push(`y:${p}`)),
      internalEvents.register('@t/b', 'e5', 'x', (p) => void seen.push(`5:${p}`)),
    ];
    internalEvents.dispatch('x', 'p');
    await Promise.resolve();
    expect(seen).toEqual(['1:p', '5:p']);
    expect(errors).toHaveBeenCalledTimes(2);
    errors.mockRestore();
    offs.forEach((off) => off());
  });

  it('refuses duplicates and empty names, and drops a plug-in’s entries with it', () => {
    internalEvents.register('@t/owner', 'dup', 'x', () => {});
    expect(() => internalEvents.register('@t/other', 'dup', 'x', () => {})).toThrow(
      'internal event already registered: dup (owned by @t/owner)',
    );
    expect(() => internalEvents.register('@t/owner', 'empty', '', () => {})).toThrow(
      'internal event name must not be empty',
    );
    internalEvents.removeOwner('@t/owner');
    expect(internalEvents.has('dup')).toBe(false);
  });
});
