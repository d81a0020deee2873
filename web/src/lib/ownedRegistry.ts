// A registry whose entries belong to a plug-in, so that everything a plug-in added leaves with it.

export interface OwnedEntry<T> {
  owner: string;
  id: string;
  value: T;
}

export class OwnedRegistry<T> {
  private entries = new Map<string, OwnedEntry<T>>();
  private listeners = new Set<() => void>();
  private snapshot: OwnedEntry<T>[] = [];

  constructor(readonly kind: string) {}

  register(owner: string, id: string, value: T): () => void {
    const existing = this.entries.get(id);
    if (existing) {
      throw new Error(`${this.kind} already registered: ${id} (owned by ${existing.owner})`);
    }
    const entry = { owner, id, value };
    this.entries.set(id, entry);
    this.changed();
    return () => {
      if (this.entries.get(id) === entry) {
        this.entries.delete(id);
        this.changed();
      }
    };
  }

  removeOwner(owner: string): void {
    let removed = false;
    for (const [id, e] of this.entries) {
      if (e.owner === owner) {
        this.entries.delete(id);
        removed = true;
      }
    }
    if (removed) this.changed();
  }

  get(id: string): T | undefined {
    return this.entries.get(id)?.value;
  }

  has(id: string): boolean {
    return this.entries.has(id);
  }

  /** Entries in registration order; the same array until something changes. */
  list(): OwnedEntry<T>[] {
    return this.snapshot;
  }

  subscribe(cb: () => void): () => void {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  }

  private changed(): void {
    this.snapshot = [...this.entries.values()];
    for (const cb of this.listeners) cb();
  }
}
