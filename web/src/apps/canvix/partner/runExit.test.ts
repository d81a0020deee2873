import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { afterRunExit, noteRunExit, runSent, runStarted } from './runExit';

describe('follow-up turns wait for the previous run to exit', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const settled = (p: Promise<void>) => {
    let done = false;
    void p.then(() => (done = true));
    return () => done;
  };

  it('waits for the exit of its own chat, not another', async () => {
    runStarted('thread-1');
    const done = settled(afterRunExit('thread-1'));
    noteRunExit({ chatId: 'thread-2', code: 0 });
    noteRunExit({ chatId: 'thread-1x' });
    noteRunExit(null);
    await vi.advanceTimersByTimeAsync(500);
    expect(done()).toBe(false);
    noteRunExit({ chatId: 'thread-1', code: 0 });
    expect(done()).toBe(false); // the other listeners of that exit come first
    await vi.advanceTimersByTimeAsync(0);
    expect(done()).toBe(true);
  });

  it('goes on at once when the run has exited, and after the grace when no exit is reported', async () => {
    runStarted('thread-3');
    noteRunExit({ chatId: 'thread-3' });
    const now = settled(afterRunExit('thread-3'));
    await vi.advanceTimersByTimeAsync(0);
    expect(now()).toBe(true);

    runStarted('thread-4');
    const later = settled(afterRunExit('thread-4', 2000));
    await vi.advanceTimersByTimeAsync(1999);
    expect(later()).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(later()).toBe(true);
  });

  it('also waits for the send command to return, which the app answers after the exit, and a refused one counts', async () => {
    for (const outcome of ['returns', 'is refused'] as const) {
      const chat = `thread-5-${outcome}`;
      let answer = (): void => undefined;
      const sent = new Promise<void>((resolve, reject) => {
        answer = outcome === 'returns' ? resolve : () => reject(new Error('refused'));
      });
      runStarted(chat);
      runSent(chat, sent);
      const done = settled(afterRunExit(chat));
      noteRunExit({ chatId: chat });
      await vi.advanceTimersByTimeAsync(5000);
      expect(done()).toBe(false);
      answer();
      await vi.advanceTimersByTimeAsync(0);
      expect(done()).toBe(true);
      // Once returned, the next follow-up waits for nothing more.
      const next = settled(afterRunExit(chat));
      await vi.advanceTimersByTimeAsync(0);
      expect(next()).toBe(true);
    }
  });
});
