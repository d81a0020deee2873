// The studio's end of one preview: messages only from the guard frame it created, within the
// channel's limits; commands to it; recordings waited for under their request ids.
import { command, parsePreviewEvent, recordDuration, type COMMANDS, type PreviewEvent } from './messages';

export const RECORD_MS = 6000;
export const RECORD_GRACE_MS = 15_000;
export const E = {
  loading: 'preview is still loading',
  timedOut: 'preview recording timed out',
  closed: 'preview closed before recording completed',
};

interface Pending {
  resolve(r: { bytes: Uint8Array; extension: 'mp4' | 'webm' }): void;
  reject(e: Error): void;
  timer: ReturnType<typeof setTimeout>;
}

let counter = 0;

/** A page the preview reports is kept this long after leaving edit mode. */
export const PERSIST_GRACE_MS = 1000;

/** Whether a page the preview reported may become the project's page. */
export function keepsPersisted(s: { editing: boolean; leftEditAt: number; now: number; switching: boolean; pageProject: string | null; activeProject: string | null }): boolean {
  const inWindow = s.editing || s.now - s.leftEditAt <= PERSIST_GRACE_MS;
  return inWindow && !s.switching && s.pageProject !== null && s.pageProject === s.activeProject;
}

export class PreviewChannel {
  private target: Window | null = null;
  private ready = false;
  private pending = new Map<string, Pending>();

  constructor(private onEvent: (e: PreviewEvent) => void) {}

  /** A new guard frame (or none): whatever the old one was doing is over. */
  attach(target: Window | null): void {
    this.close();
    this.target = target;
  }

  isReady(): boolean {
    return this.ready;
  }

  /** A message that arrived at the window; anything not from the guard or not well-formed is dropped. */
  receive(source: MessageEventSource | null, data: unknown): void {
    if (!this.target || source !== this.target) return;
    const e = parsePreviewEvent(data);
    if (!e) return;
    if (e.type === 'ready') this.ready = true;
    if (e.type === 'record-result' || e.type === 'record-error') {
      const p = this.pending.get(e.requestId);
      if (!p) return;
      this.pending.delete(e.requestId);
      clearTimeout(p.timer);
      if (e.type === 'record-result') p.resolve({ bytes: e.bytes, extension: e.extension });
      else p.reject(new Error(e.message));
      return;
    }
    this.onEvent(e);
  }

  send(type: (typeof COMMANDS)[number], body: Record<string, unknown> = {}): void {
    this.target?.postMessage(command(type, body), '*');
  }

  /** The canvas of the page recorded for `ms`; the bytes and their extension. */
  record(ms = RECORD_MS): Promise<{ bytes: Uint8Array; extension: 'mp4' | 'webm' }> {
    if (!this.target || !this.ready) return Promise.reject(new Error(E.loading));
    const durationMs = recordDuration(ms);
    const requestId = `record-${Date.now()}-${++counter}`;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(requestId);
        reject(new Error(E.timedOut));
      }, durationMs + RECORD_GRACE_MS);
      this.pending.set(requestId, { resolve, reject, timer });
      this.send('record-canvas', { requestId, durationMs });
    });
  }

  /** The preview went away: recordings still waited for fail. */
  close(): void {
    this.ready = false;
    this.target = null;
    for (const p of this.pending.values()) {
      clearTimeout(p.timer);
      p.reject(new Error(E.closed));
    }
    this.pending.clear();
  }
}
