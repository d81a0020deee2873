import { afterEach, describe, expect, it, vi } from 'vitest';

// A stand-in for the page's Worker: records what it is asked, answers when told to.
class FakeWorker {
  static all: FakeWorker[] = [];
  asked: { id: number; text: string }[] = [];
  terminated = false;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  constructor() {
    FakeWorker.all.push(this);
  }
  postMessage(m: { id: number; text: string }) {
    this.asked.push(m);
  }
  terminate() {
    this.terminated = true;
  }
  answer(tree: unknown = { type: 'root', children: [] }) {
    const m = this.asked.shift()!;
    this.onmessage?.({ data: { id: m.id, tree } });
  }
}

async function fresh() {
  vi.resetModules();
  FakeWorker.all = [];
  vi.stubGlobal('Worker', FakeWorker);
  return import('./parser');
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const big = (s: string) => `${s} `.repeat(800);

describe('the Markdown parse queue', () => {
  it('parses a small text at once, and a large one in a worker', async () => {
    const p = await fresh();
    expect(p.treeNow('**small**', 'model')?.children.length).toBe(1);
    expect(FakeWorker.all).toHaveLength(0);
    expect(p.treeNow(big('large'), 'model')).toBeUndefined();
    const done = vi.fn();
    p.requestTree(big('large'), 'model', {}, done);
    expect(FakeWorker.all[0].asked.map((m) => m.text)).toEqual([big('large')]);
    FakeWorker.all[0].answer();
    expect(done).toHaveBeenCalled();
    expect(p.treeNow(big('large'), 'model')).toEqual({ type: 'root', children: [] });
  });

  it('lets a newer text of the same view replace its waiting one (a streamed reply)', async () => {
    const p = await fresh();
    const views = [{}, {}, {}];
    // Both workers busy with the first two views' texts.
    p.requestTree(big('a'), 'model', views[0], () => {});
    p.requestTree(big('b'), 'model', views[1], () => {});
    const stale = vi.fn();
    p.requestTree(big('c1'), 'model', views[2], stale);
    p.requestTree(big('c2'), 'model', views[2], () => {});
    expect(FakeWorker.all).toHaveLength(2);
    FakeWorker.all[0].answer();
    expect(FakeWorker.all[0].asked.map((m) => m.text)).toEqual([big('c2')]);
    expect(stale).not.toHaveBeenCalled();
  });

  it('gives up a text a worker does not parse in time: drawn as text, the worker replaced', async () => {
    vi.useFakeTimers();
    const p = await fresh();
    const done = vi.fn();
    p.requestTree(big('stuck'), 'model', {}, done);
    const stuck = FakeWorker.all[0];
    vi.advanceTimersByTime(20_000);
    expect(done).toHaveBeenCalled();
    expect(stuck.terminated).toBe(true);
    expect(p.treeNow(big('stuck'), 'model')).toBeNull();
    p.requestTree(big('next'), 'model', {}, () => {});
    expect(FakeWorker.all.at(-1)).not.toBe(stuck);
    expect(FakeWorker.all.at(-1)!.asked.map((m) => m.text)).toEqual([big('next')]);
  });
});
