import { afterEach, describe, expect, it, vi } from 'vitest';
import { runInDavaduruAction } from '../plugin';
import { liveSessions, recentTerminalOutput } from './store';

describe('terminals', () => {
  afterEach(() => {
    liveSessions.clear();
    vi.useRealTimers();
  });

  it('gives the newest session\'s last lines without trailing blank ones', () => {
    expect(recentTerminalOutput()).toBe('');
    liveSessions.set('a', { lines: () => ['old'] });
    liveSessions.set('b', { lines: () => ['1', '2', '3', '', '  '] });
    expect(recentTerminalOutput(2)).toBe('2\n3');
  });

  it('refuses an empty command and gives up when no terminal starts within 3 seconds', async () => {
    await expect(runInDavaduruAction({ command: '   ' })).rejects.toThrow('command must be a non-empty string of at most 20000 characters');
    await expect(runInDavaduruAction({ command: 'x'.repeat(20_001) })).rejects.toThrow('at most 20000 characters');
    vi.useFakeTimers();
    const run = runInDavaduruAction({ command: 'ls' });
    const failed = expect(run).rejects.toThrow('davaduru did not start within 3 seconds');
    await vi.advanceTimersByTimeAsync(3100);
    await failed;
  });
});
