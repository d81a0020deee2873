import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { delayedWriter } from './delayed';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function recorder() {
  const writes: [string, unknown][] = [];
  const write = vi.fn(async (key: string, value: unknown) => void writes.push([key, value]));
  return { writes, write };
}

describe('delayed writer', () => {
  it('writes only the last value, 400 ms after the last change of that key', async () => {
    const { writes, write } = recorder();
    const w = delayedWriter(write);
    w.schedule('panel_sizes', 1);
    await vi.advanceTimersByTimeAsync(300);
    w.schedule('panel_sizes', 2);
    w.schedule('window_size', 'a');
    await vi.advanceTimersByTimeAsync(300);
    w.schedule('panel_sizes', 3); // t = 600
    await vi.advanceTimersByTimeAsync(99);
    expect(writes).toEqual([]);
    await vi.advanceTimersByTimeAsync(1); // t = 700: 400 ms after the window's only change
    expect(writes).toEqual([['window_size', 'a']]);
    await vi.advanceTimersByTimeAsync(299);
    expect(writes).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1); // t = 1000
    expect(writes).toEqual([['window_size', 'a'], ['panel_sizes', 3]]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(write).toHaveBeenCalledTimes(2);
  });

  it('flushes waiting values at once and does not write them again later', async () => {
    const { writes, write } = recorder();
    const w = delayedWriter(write);
    w.schedule('a', 1);
    w.schedule('b', 2);
    expect(w.pending().sort()).toEqual(['a', 'b']);
    await w.flush();
    expect(writes).toEqual([['a', 1], ['b', 2]]);
    expect(w.pending()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(write).toHaveBeenCalledTimes(2);
  });

  it('keeps the writes of one key in order and reports a failed write from flush', async () => {
    const order: string[] = [];
    let release!: () => void;
    const first = new Promise<void>((r) => (release = r));
    const write = vi.fn(async (key: string, value: unknown) => {
      if (value === 'old') await first;
      if (value === 'bad') throw 'disk full';
      order.push(`${key}=${value}`);
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const w = delayedWriter(write);
    w.schedule('k', 'old');
    await vi.advanceTimersByTimeAsync(400); // the slow write is under way
    w.schedule('k', 'new');
    const flushed = w.flush();
    release();
    await flushed;
    expect(order).toEqual(['k=old', 'k=new']);

    w.schedule('k', 'bad');
    await expect(w.flush()).rejects.toBe('disk full');
    w.schedule('k', 'bad');
    await vi.advanceTimersByTimeAsync(400);
    expect(error).toHaveBeenCalledWith('[vorne] k not saved', 'disk full');
    error.mockRestore();
  });
});
