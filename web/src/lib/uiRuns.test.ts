import { describe, it, expect } from 'vitest';
import { registerUiRun, uiRunIdFor, endUiRun, isUiRunLive } from './uiRuns';

describe('UI run registry', () => {
  it('a new run ends the previous one; a stale clean-up leaves the current run alone', () => {
    const endFirst = registerUiRun('c1');
    const first = uiRunIdFor('c1')!;
    registerUiRun('c1');
    const second = uiRunIdFor('c1')!;
    expect(second).not.toBe(first);
    expect(isUiRunLive(first)).toBe(false);
    endFirst();
    expect(uiRunIdFor('c1')).toBe(second);
    expect(isUiRunLive(second)).toBe(true);
    endUiRun('c1');
    endUiRun('c1');
    expect(uiRunIdFor('c1')).toBeNull();
    expect(isUiRunLive(second)).toBe(false);
  });
});
