import { describe, expect, it } from 'vitest';
import { nextStep } from './clock';

describe('nextStep', () => {
  const at = (hms: string) => Date.parse(`2026-12-17T${hms}Z`);
  it.each([
    // A clock of minutes first drawn at 05:03:50 changes at 05:04:00, not at 05:04:50.
    ['05:03:50.000', '05:04:00.010', 60_000, true],
    ['05:03:50.000', '05:03:59.990', 60_000, false],
    ['05:03:00.000', '05:03:59.000', 60_000, false],
    ['05:03:59.990', '05:04:00.990', 1_000, true],
    ['05:03:10.000', '05:03:29.000', 30_000, false],
    ['05:03:10.000', '05:03:30.500', 30_000, true],
  ])('from %s to %s in steps of %i ms: %s', (from, to, step, expected) => {
    expect(nextStep(at(from), at(to), step)).toBe(expected);
  });
});
