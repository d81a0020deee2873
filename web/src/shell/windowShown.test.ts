import { afterEach, describe, expect, it, vi } from 'vitest';
import { frameLoop } from './windowShown';

describe('frame loop of a window', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('asks for no frame while its window is hidden and goes on where it stopped once shown', () => {
    const queued = new Map<number, FrameRequestCallback>();
    let next = 0;
    vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => (queued.set(++next, f), next));
    vi.stubGlobal('cancelAnimationFrame', (id: number) => queued.delete(id));
    const runFrames = () => {
      const now = [...queued.values()];
      queued.clear();
      now.forEach((f) => f(0));
    };
    let shown = true;
    let drawn = 0;
    const loop = frameLoop(() => shown);
    const draw = () => {
      loop.request(draw);
      drawn++;
    };
    loop.request(draw);
    runFrames();
    runFrames();
    expect(drawn).toBe(2);

    shown = false;
    runFrames(); // the frame asked for before it was hidden
    runFrames();
    runFrames();
    expect(drawn).toBe(3);
    expect(queued.size).toBe(0);
    loop.wake(); // still hidden
    expect(queued.size).toBe(0);

    shown = true;
    loop.wake();
    runFrames();
    runFrames();
    expect(drawn).toBe(5);

    loop.cancel();
    runFrames();
    loop.wake();
    runFrames();
    expect(drawn).toBe(5);
  });
});
