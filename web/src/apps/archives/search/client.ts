// The page's side of the embedding worker: numbered requests, one timer each, and a new worker
// after any failure so that one bad run never leaves search without a model.
export const EMBED_TIMEOUT_MS = 180_000;
export const TIMED_OUT = 'Local inference timed out. Please retry.';
export const CRASHED = 'Inference worker crashed';
export const UNREADABLE = 'Could not decode inference response';

export interface WorkerLike {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  terminate(): void;
  onmessage: ((e: { data: unknown }) => void) | null;
  onerror: ((e: unknown) => void) | null;
}

interface Pending {
  resolve(value: unknown): void;
  reject(e: Error): void;
  timer: ReturnType<typeof setTimeout>;
}

export class EmbeddingClient {
  private worker: WorkerLike | null = null;
  private pending = new Map<number, Pending>();
  private next = 1;

  constructor(
    private readonly spawn: () => WorkerLike,
    /** Extra fields for every request (the tests' stand-in hub address). */
    private readonly extra: () => Record<string, unknown> = () => ({}),
  ) {}

  request(body: { op: 'warm' } | { op: 'embed'; texts: string[] }): Promise<unknown> {
    const w = this.ensure();
    const id = this.next++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => this.reset(TIMED_OUT), EMBED_TIMEOUT_MS);
      this.pending.set(id, { resolve, reject, timer });
      w.postMessage({ id, ...this.extra(), ...body });
    });
  }

  private ensure(): WorkerLike {
    if (this.worker) return this.worker;
    const w = this.spawn();
    w.onmessage = (e) => this.onMessage(e.data);
    w.onerror = (e) => {
      const msg = (e as { message?: unknown } | null)?.message;
      this.reset(typeof msg === 'string' && msg ? msg : CRASHED);
    };
    this.worker = w;
    return w;
  }

  private onMessage(data: unknown): void {
    const m = data as { id?: unknown; ok?: unknown; value?: unknown; error?: unknown } | null;
    if (!m || typeof m !== 'object' || typeof m.id !== 'number' || typeof m.ok !== 'boolean') return this.reset(UNREADABLE);
    if (!m.ok) return this.reset(typeof m.error === 'string' && m.error ? m.error : CRASHED);
    const p = this.pending.get(m.id);
    if (!p) return;
    clearTimeout(p.timer);
    this.pending.delete(m.id);
    p.resolve(m.value);
  }

  /** Ends the worker and fails every request it held; the next request starts a new one. */
  reset(error: string): void {
    this.worker?.terminate();
    this.worker = null;
    const all = [...this.pending.values()];
    this.pending.clear();
    for (const p of all) {
      clearTimeout(p.timer);
      p.reject(new Error(error));
    }
  }

  /** A vector for the text, or null for a blank text or any failure. */
  async embed(text: string): Promise<Float32Array | null> {
    const t = text.trim();
    if (!t) return null;
    return (await this.embedMany([t]))[0] ?? null;
  }

  /** Why the last embedding failed; null once one succeeds. */
  lastFailure: string | null = null;

  async embedMany(texts: string[]): Promise<(Float32Array | null)[]> {
    try {
      const value = await this.request({ op: 'embed', texts });
      if (!Array.isArray(value)) {
        this.lastFailure = 'the model gave no vectors';
        return texts.map(() => null);
      }
      this.lastFailure = null;
      return texts.map((_, i) => {
        const v = value[i];
        if (v instanceof Float32Array) return v;
        if (v instanceof ArrayBuffer) return new Float32Array(v);
        return null;
      });
    } catch (e) {
      this.lastFailure = e instanceof Error ? e.message : String(e);
      return texts.map(() => null);
    }
  }

  async warm(): Promise<void> {
    try {
      await this.request({ op: 'warm' });
    } catch {
      // a failed warm-up is retried by the next request
    }
  }
}

/** The hub address the tests set on the page; the public hub otherwise. */
const hubOverride = (): Record<string, unknown> => {
  const hub = (globalThis as { __vorneEmbeddingHub?: unknown }).__vorneEmbeddingHub;
  return typeof hub === 'string' && hub ? { hub } : {};
};

export const embeddingClient = new EmbeddingClient(
  () => new Worker(new URL('./embed.worker.ts', import.meta.url), { type: 'module' }) as unknown as WorkerLike,
  hubOverride,
);
