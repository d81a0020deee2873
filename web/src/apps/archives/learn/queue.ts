// A queue of model calls: one at a time, each started at least a fixed gap after the previous
// start, so that a burst of lessons and grades does not hammer the provider.
export const MIN_GAP_MS = 1200;

export class CallQueue {
  private tail: Promise<unknown> = Promise.resolve();
  private lastStart = -Infinity;

  constructor(
    private readonly gapMs = MIN_GAP_MS,
    private readonly now: () => number = () => Date.now(),
    private readonly sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
  ) {}

  run<T>(work: () => Promise<T>): Promise<T> {
    const result = this.tail.then(async () => {
      const wait = this.lastStart + this.gapMs - this.now();
      if (wait > 0) await this.sleep(wait);
      this.lastStart = this.now();
      return work();
    });
    // A failed call does not stop the ones queued behind it.
    this.tail = result.catch(() => {});
    return result;
  }
}
