import { afterEach, describe, expect, it, vi } from 'vitest';
import { runInDavaduruAction } from '../plugin';
import { liveSessions, recentTerminalOutput } from './store';
import { InputQueue } from './inputQueue';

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

describe('terminal input', () => {
  it('sends a key at once and joins keys typed during a send into one ordered write', async () => {
    const sent: string[] = [];
    const settle: Array<() => void> = [];
    const q = new InputQueue((d) => {
      sent.push(d);
      return new Promise<void>((ok, fail) => settle.push(d === 'b' ? () => fail('gone') : ok));
    });
    q.push('a');
    expect(sent).toEqual(['a']);
    q.push('b');
    q.push('c');
    q.push('\r');
    expect(sent).toEqual(['a']);
    settle.shift()!();
    await vi.waitFor(() => expect(sent).toEqual(['a', 'bc\r']));
    settle.shift()!();
    await Promise.resolve();
    q.push('b');
    await vi.waitFor(() => expect(sent).toEqual(['a', 'bc\r', 'b']));
    // a failed write does not stop the keys after it
    q.push('x');
    settle.shift()!();
    await vi.waitFor(() => expect(sent).toEqual(['a', 'bc\r', 'b', 'x']));
  });
});
