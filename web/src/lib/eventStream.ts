// A server-sent event stream read through fetch, for the page in a plain browser. Chromium's own
// EventSource takes several times longer than a fetch body to take in a fast stream (a terminal
// flooding its output sends events of up to 256 KiB), so the page reads and splits the stream
// itself. It behaves as EventSource does: "open" once connected, named events with their data,
// "error" and a new connection after a lost one, and no retry after a refused one.
import type { EventSourceLike } from './transport';

type Listener = (e: { data?: unknown }) => void;

// Text read ahead of the listeners; beyond it reading pauses, so a page that falls behind a
// flood holds it back at the server as EventSource's own reading does.
const MAX_AHEAD = 4 * 1024 * 1024;

/** Splits event-stream text, fed in pieces of any size, into events. */
export class EventStreamParser {
  private pending: string[] = [];
  private afterCR = false;
  private type = '';
  private data: string[] | null = null;

  constructor(
    private onEvent: (type: string, data: string) => void,
    private onRetry: (ms: number) => void = () => {},
  ) {}

  feed(chunk: string): void {
    let pos = 0;
    if (this.afterCR) {
      this.afterCR = false;
      if (chunk.charCodeAt(0) === 10) pos = 1;
    }
    // Each break is searched for once per piece, not once per line.
    let lf = chunk.indexOf('\n', pos);
    let cr = chunk.indexOf('\r', pos);
    while (lf !== -1 || cr !== -1) {
      const end = lf === -1 ? cr : cr === -1 ? lf : Math.min(lf, cr);
      let line = chunk.slice(pos, end);
      if (this.pending.length) {
        this.pending.push(line);
        line = this.pending.join('');
        this.pending = [];
      }
      if (end === cr) {
        if (end + 1 === chunk.length) this.afterCR = true;
        pos = end + (lf === end + 1 ? 2 : 1);
      } else {
        pos = end + 1;
      }
      if (lf !== -1 && lf < pos) lf = chunk.indexOf('\n', pos);
      if (cr !== -1 && cr < pos) cr = chunk.indexOf('\r', pos);
      this.line(line);
    }
    if (pos < chunk.length) this.pending.push(pos === 0 ? chunk : chunk.slice(pos));
  }

  /** Forgets a partial event, as at the end of a connection. */
  reset(): void {
    this.pending = [];
    this.afterCR = false;
    this.type = '';
    this.data = null;
  }

  private line(line: string): void {
    if (line === '') {
      const data = this.data;
      const type = this.type || 'message';
      this.data = null;
      this.type = '';
      if (data) this.onEvent(type, data.length === 1 ? data[0] : data.join('\n'));
      return;
    }
    const colon = line.indexOf(':');
    if (colon === 0) return; // a comment
    const field = colon === -1 ? line : line.slice(0, colon);
    let value = colon === -1 ? '' : line.slice(colon + 1);
    if (value.charCodeAt(0) === 32) value = value.slice(1);
    if (field === 'data') (this.data ??= []).push(value);
    else if (field === 'event') this.type = value;
    else if (field === 'retry' && /^[0-9]+$/.test(value)) this.onRetry(Number(value));
  }
}

export interface FetchEventSourceDeps {
  fetch: typeof fetch;
  /** Wait before connecting again after a lost connection (EventSource's default). */
  retryMs?: number;
}

export class FetchEventSource implements EventSourceLike {
  /** As listeners see it: it changes with the event that reports the change. */
  readyState = 0;
  private state = 0;
  private listeners = new Map<string, Set<Listener>>();
  private controller: AbortController | null = null;
  private retryMs: number;

  constructor(private url: string, private deps: FetchEventSourceDeps) {
    this.retryMs = deps.retryMs ?? 3000;
    void this.run();
  }

  addEventListener(type: string, cb: Listener): void {
    let set = this.listeners.get(type);
    if (!set) this.listeners.set(type, (set = new Set()));
    set.add(cb);
  }

  removeEventListener(type: string, cb: Listener): void {
    this.listeners.get(type)?.delete(cb);
  }

  close(): void {
    this.state = this.readyState = 2;
    this.queue = [];
    this.ahead = 0;
    this.resume();
    this.controller?.abort();
  }

  // Each event is dispatched in a task of its own, as EventSource does, so that what a listener
  // starts (a promise's continuation, a listener it adds) settles before the next event.
  private queue: [string, string | undefined, number][] = [];
  private queued = 0;
  private pump: MessagePort | null = null;
  private ahead = 0;
  private resume: () => void = () => {};

  private dispatch(type: string, data?: string): void {
    this.queue.push([type, data, this.state]);
    this.ahead += data?.length ?? 0;
    if (!this.pump) {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => this.next();
      (channel.port1 as unknown as { unref?: () => void }).unref?.();
      this.pump = channel.port2;
    }
    if (this.queued < this.queue.length) {
      this.queued++;
      this.pump.postMessage(null);
    }
  }

  private next(): void {
    this.queued--;
    const event = this.queue.shift();
    if (!event || this.readyState === 2) return;
    this.ahead -= event[1]?.length ?? 0;
    if (this.ahead <= MAX_AHEAD / 2) this.resume();
    this.readyState = event[2];
    this.deliver(event[0], event[1]);
  }

  // One message object for every listener, as EventSource dispatches it.
  private deliver(type: string, data?: string): void {
    const set = this.listeners.get(type);
    if (!set?.size) return;
    const message = { data };
    for (const cb of [...set]) {
      try {
        cb(message);
      } catch (e) {
        queueMicrotask(() => {
          throw e;
        });
      }
    }
  }

  private async run(): Promise<void> {
    const parser = new EventStreamParser(
      (type, data) => {
        if (this.state === 1) this.dispatch(type, data);
      },
      (ms) => (this.retryMs = ms),
    );
    while (this.state !== 2) {
      const controller = (this.controller = new AbortController());
      let response: Response;
      try {
        response = await this.deps.fetch(this.url, {
          headers: { Accept: 'text/event-stream' },
          cache: 'no-store',
          signal: controller.signal,
        });
      } catch {
        if (!(await this.lost())) return;
        continue;
      }
      const type = response.headers.get('content-type') ?? '';
      if (!response.ok || !response.body || !/^text\/event-stream\b/i.test(type)) {
        // Refused, not lost: EventSource gives up for good.
        controller.abort();
        if (this.state === 2) return;
        this.state = 2;
        this.dispatch('error');
        return;
      }
      if (this.state === 2) return controller.abort();
      this.state = 1;
      this.dispatch('open');
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          parser.feed(decoder.decode(value, { stream: true }));
          if (this.ahead > MAX_AHEAD) {
            await new Promise<void>((r) => (this.resume = r));
            this.resume = () => {};
          }
        }
      } catch {
        // the connection broke
      }
      parser.reset();
      if (!(await this.lost())) return;
    }
  }

  // Reports a lost connection and waits to try again; false once closed.
  private async lost(): Promise<boolean> {
    if (this.state === 2) return false;
    this.state = 0;
    this.dispatch('error');
    await new Promise((r) => setTimeout(r, this.retryMs));
    return this.state !== 2;
  }
}
