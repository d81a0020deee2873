import { beforeEach, describe, expect, it } from 'vitest';
import { autoStartWalkthrough, resetAutoStart, setCompletionStore, STEPS, useWalkthrough } from './walkthrough';

let stored: unknown;
let userData: boolean;
let writes: number;
let failWrite: boolean;
beforeEach(() => {
  stored = null;
  userData = false;
  writes = 0;
  failWrite = false;
  resetAutoStart();
  useWalkthrough.setState({ active: false, step: 1 });
  setCompletionStore({
    read: async () => stored,
    write: async () => {
      writes++;
      if (failWrite) throw new Error('database is locked');
      stored = true;
    },
    hasUserData: async () => userData,
  });
});

describe('walkthrough', () => {
  it('starts once per run when never completed, and is stored as completed when skipped', async () => {
    expect(await autoStartWalkthrough()).toBe(true);
    expect(useWalkthrough.getState()).toMatchObject({ active: true, step: 1 });
    useWalkthrough.getState().dismiss();
    await Promise.resolve();
    expect([useWalkthrough.getState().active, stored]).toEqual([false, true]);
    expect(await autoStartWalkthrough()).toBe(false);
    resetAutoStart();
    expect(await autoStartWalkthrough()).toBe(false);
  });

  it('does not start on a database with user data, and marks it completed instead', async () => {
    userData = true;
    expect(await autoStartWalkthrough()).toBe(false);
    await Promise.resolve();
    expect([useWalkthrough.getState().active, stored]).toEqual([false, true]);
  });

  it('steps forward and back, and finishing stores completion; a failed write still closes it', async () => {
    failWrite = true;
    const s = useWalkthrough.getState();
    s.start();
    s.back();
    expect(useWalkthrough.getState().step).toBe(1);
    for (let i = 1; i < STEPS.length; i++) s.next();
    expect(useWalkthrough.getState().step).toBe(5);
    s.back();
    s.next();
    s.next();
    await Promise.resolve();
    expect([useWalkthrough.getState().active, writes, stored]).toEqual([false, 1, null]);
  });
});
