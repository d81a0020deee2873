// Work in progress that keeps a built-in plug-in from being disabled (and the page from quitting
// without a word). Each registry answers the reason of its oldest entry.

type Listener = () => void;

class Listeners {
  private set = new Set<Listener>();
  subscribe(cb: Listener): () => void {
    this.set.add(cb);
    return () => void this.set.delete(cb);
  }
  emit(): void {
    for (const cb of [...this.set]) cb();
  }
}

/** Counted holds per key: overlapping work under one key stays busy until the last one ends. */
export class BusyRegistry {
  private entries = new Map<string, { count: number; reason: string }>();
  private listeners = new Listeners();

  hold(key: string, reason: string): () => void {
    let e = this.entries.get(key);
    if (e) {
      e.count++;
      e.reason = reason;
    } else {
      e = { count: 1, reason };
      this.entries.set(key, e);
    }
    this.listeners.emit();
    const held = e;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      // A `set` in between replaced the entry; this hold no longer counts.
      if (this.entries.get(key) !== held) return;
      if (--held.count <= 0) this.entries.delete(key);
      this.listeners.emit();
    };
  }

  async run<T>(key: string, reason: string, work: () => T | Promise<T>): Promise<T> {
    const release = this.hold(key, reason);
    try {
      return await work();
    } finally {
      release();
    }
  }

  set(key: string, flag: boolean, reason: string): void {
    if (flag) this.entries.set(key, { count: 1, reason });
    else if (!this.entries.delete(key)) return;
    this.listeners.emit();
  }

  reason(): string | null {
    for (const e of this.entries.values()) return e.reason;
    return null;
  }

  isBusy(key?: string): boolean {
    return key === undefined ? this.entries.size > 0 : this.entries.has(key);
  }

  clear(): void {
    if (this.entries.size === 0) return;
    this.entries.clear();
    this.listeners.emit();
  }

  subscribe(cb: Listener): () => void {
    return this.listeners.subscribe(cb);
  }
}

/** Uncounted keys; each run takes a fresh key so that parallel runs never release each other. */
export class KeyedBusy {
  private entries = new Map<string, string>();
  private listeners = new Listeners();
  private next = 0;

  set(key: string, flag: boolean, reason: string): void {
    if (flag) this.entries.set(key, reason);
    else if (!this.entries.delete(key)) return;
    this.listeners.emit();
  }

  async run<T>(prefix: string, reason: string, work: () => T | Promise<T>): Promise<T> {
    const key = `${prefix}:${++this.next}`;
    this.set(key, true, reason);
    try {
      return await work();
    } finally {
      this.set(key, false, reason);
    }
  }

  reason(): string | null {
    for (const r of this.entries.values()) return r;
    return null;
  }

  isBusy(): boolean {
    return this.entries.size > 0;
  }

  clear(): void {
    if (this.entries.size === 0) return;
    this.entries.clear();
    this.listeners.emit();
  }

  subscribe(cb: Listener): () => void {
    return this.listeners.subscribe(cb);
  }
}

export const editorBusy = new BusyRegistry();
export const canvixBusy = new BusyRegistry();
export const archivesBusy = new KeyedBusy();
