// The page's side of the speech worker: numbered requests, a time-out each, and a fresh worker
// after any failure, so one bad run never leaves voice stuck.

export const INFERENCE_TIMEOUT_MS = 180_000;
export const TIMED_OUT = 'Local inference timed out. Please retry.';
export const CRASHED = 'Inference worker crashed';
export const UNREADABLE = 'Could not decode inference response';

/** A hub address set on the page (the browser tests' stand-in); the worker's own otherwise. */
const hubOverride = (): { hub?: string } => {
  const hub = (globalThis as { __vorneSpeechHub?: unknown }).__vorneSpeechHub;
  return typeof hub === 'string' && hub ? { hub } : {};
};

export interface WorkerLike {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  terminate(): void;
  onmessage: ((e: { data: unknown }) => void) | null;
  onerror: ((e: unknown) => void) | null;
}

interface Pending {
  resolve(text: string): void;
  reject(e: Error): void;
  timer: ReturnType<typeof setTimeout>;
}

export class SpeechClient {
  private worker: WorkerLike | null = null;
  private pending = new Map<number, Pending>();
  private next = 1;
  /** True after the first successful answer of the current worker. */
  ready = false;

  constructor(private readonly spawn: () => WorkerLike) {}

  transcribe(samples: Float32Array): Promise<string> {
    return this.request({ type: 'transcribe', samples }, [samples.buffer as ArrayBuffer]);
  }

  warm(): Promise<string> {
    return this.request({ type: 'warm' }, []);
  }

  private request(body: Record<string, unknown>, transfer: Transferable[]): Promise<string> {
    const w = this.ensure();
    const id = this.next++;
    return new Promise<string>((resolve, reject) => {
      const timer = setTimeout(() => this.failAll(TIMED_OUT), INFERENCE_TIMEOUT_MS);
      this.pending.set(id, { resolve, reject, timer });
      w.postMessage({ id, ...body, ...hubOverride() }, transfer);
    });
  }

  private ensure(): WorkerLike {
    if (this.worker) return this.worker;
    const w = this.spawn();
    w.onmessage = (e) => this.onMessage(e.data);
    w.onerror = () => this.failAll(CRASHED);
    this.worker = w;
    this.ready = false;
    return w;
  }

  private onMessage(data: unknown): void {
    const m = data as { id?: unknown; ok?: unknown; value?: unknown; error?: unknown } | null;
    if (!m || typeof m !== 'object' || typeof m.id !== 'number' || typeof m.ok !== 'boolean') return this.failAll(UNREADABLE);
    const p = this.pending.get(m.id);
    if (!m.ok) return this.failAll(typeof m.error === 'string' && m.error ? m.error : CRASHED);
    if (!p) return;
    clearTimeout(p.timer);
    this.pending.delete(m.id);
    this.ready = true;
    p.resolve(typeof m.value === 'string' ? m.value : '');
  }

  /** Ends the worker and every request it held; the next request starts a new one. */
  private failAll(error: string): void {
    this.worker?.terminate();
    this.worker = null;
    this.ready = false;
    const all = [...this.pending.values()];
    this.pending.clear();
    for (const p of all) {
      clearTimeout(p.timer);
      p.reject(new Error(error));
    }
  }
}
