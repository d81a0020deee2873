// The page's only way to the native side: `invoke` a command by name and `listen` to named events.
// Inside the app window the shell injects `__VORNE_IPC__`; in a plain browser (the test host) the
// same calls go over loopback HTTP and a server-sent event stream.
import { FetchEventSource } from './eventStream';

export type Unlisten = () => void;
export type EventHandler<T = unknown> = (payload: T, event: string) => void;

export interface NativeIpc {
  invoke(cmd: string, args: object): Promise<unknown>;
  on(event: string, cb: (payload: unknown) => void): Unlisten;
}

export interface EventSourceLike {
  addEventListener(type: string, cb: (e: { data?: unknown }) => void): void;
  removeEventListener(type: string, cb: (e: { data?: unknown }) => void): void;
  readyState: number;
}

export interface Transport {
  kind: 'native' | 'http';
  invoke<T = unknown>(cmd: string, args?: object): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
}

// A rejection is always the command's error text, never an Error object, so callers can show it
// unchanged whichever transport carried it.
function asText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

export function nativeTransport(ipc: NativeIpc): Transport {
  return {
    kind: 'native',
    invoke<T>(cmd: string, args?: object) {
      let pending: Promise<unknown>;
      try {
        pending = ipc.invoke(cmd, args ?? {});
      } catch (e) {
        return Promise.reject(asText(e));
      }
      return pending.then((v) => v as T, (e) => Promise.reject(asText(e)));
    },
    listen<T>(event: string, handler: EventHandler<T>) {
      const off = ipc.on(event, (payload) => handler(payload as T, event));
      return Promise.resolve(off);
    },
  };
}

export interface HttpDeps {
  fetch: typeof fetch;
  openEvents: () => EventSourceLike;
}

export function httpTransport(deps: HttpDeps): Transport {
  let source: EventSourceLike | null = null;
  let opened: Promise<void> | null = null;
  let decoded: { message: object; payload: unknown } | null = null;

  // One stream for the whole page; listen resolves once it is connected so that an event emitted
  // after the subscription is in place is not missed.
  function stream(): Promise<EventSourceLike> {
    if (!source) {
      const s = deps.openEvents();
      source = s;
      opened = s.readyState === 1
        ? Promise.resolve()
        : new Promise<void>((resolve) => {
            const done = () => {
              s.removeEventListener('open', done);
              s.removeEventListener('error', done);
              resolve();
            };
            s.addEventListener('open', done);
            s.addEventListener('error', done);
          });
    }
    return opened!.then(() => source!);
  }

  return {
    kind: 'http',
    async invoke<T>(cmd: string, args?: object) {
      let res: Response;
      try {
        res = await deps.fetch(`/ipc/${encodeURIComponent(cmd)}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(args ?? {}),
        });
      } catch (e) {
        throw asText(e);
      }
      const text = await res.text();
      if (!res.ok) throw text;
      try {
        return (text === '' ? null : JSON.parse(text)) as T;
      } catch {
        throw `invalid reply to ${cmd}: ${text.slice(0, 200)}`;
      }
    },
    async listen<T>(event: string, handler: EventHandler<T>) {
      const s = await stream();
      const cb = (e: { data?: unknown }) => {
        // Every listener of an event gets the same message: decode it once, not once per listener
        // (terminal output comes in events of up to 256 KiB).
        let payload: unknown = null;
        if (decoded?.message === e) payload = decoded.payload;
        else {
          try {
            payload = typeof e.data === 'string' && e.data !== '' ? JSON.parse(e.data) : null;
          } catch {
            console.error('[vorne] undecodable event', event);
            return;
          }
          decoded = { message: e, payload };
        }
        handler(payload as T, event);
      };
      s.addEventListener(event, cb);
      return () => s.removeEventListener(event, cb);
    },
  };
}

declare global {
  interface Window {
    __VORNE_IPC__?: NativeIpc;
  }
}

function pick(): Transport {
  const w = typeof window === 'undefined' ? undefined : window;
  if (w?.__VORNE_IPC__) return nativeTransport(w.__VORNE_IPC__);
  return httpTransport({
    fetch: (...a) => fetch(...a),
    openEvents: () => new FetchEventSource('/events', { fetch: (...a) => fetch(...a) }),
  });
}

let current: Transport | null = null;
function transport(): Transport {
  return (current ??= pick());
}

/** Replaces the transport (tests only). */
export function setTransport(t: Transport | null): void {
  current = t;
}

/** "native" inside the app window, "http" in a plain browser. */
export function transportKind(): Transport['kind'] {
  return transport().kind;
}

export function invoke<T = unknown>(cmd: string, args?: object): Promise<T> {
  return transport().invoke<T>(cmd, args);
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  return transport().listen<T>(event, handler);
}
