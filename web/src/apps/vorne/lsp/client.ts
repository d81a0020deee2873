// A JSON-RPC client over the native relay of one language server: numbered requests with a time-out,
// notifications, answers to the server's own requests, and disposal that fails what is pending.
import { nativeCommands } from '../../../lib/commands.generated';
import { listen, type Unlisten } from '../../../lib/transport';

export const LSP_TIMEOUT_MS = 8000;

export class LspTimeout extends Error {}

export interface ClientHandlers {
  onNotification(method: string, params: unknown): void;
  onRequest(method: string, params: unknown): unknown | Promise<unknown>;
  /** The server ended; `reason` says why when the native side knows ("exit status: 1", its error line). */
  onExit(reason: string): void;
}

export interface Transport {
  send(serverId: string, message: string): Promise<unknown>;
  listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
}

export const nativeLsp: Transport = {
  send: (id, message) => nativeCommands.lspSend(id, message),
  listen: (event, handler) => listen(event, handler),
};

interface Pending {
  resolve(v: unknown): void;
  reject(e: Error): void;
  timer: ReturnType<typeof setTimeout>;
}

export class LspClient {
  alive = true;
  private nextId = 1;
  private pending = new Map<number, Pending>();
  private offs: Unlisten[] = [];

  constructor(readonly serverId: string, private handlers: ClientHandlers, private io: Transport = nativeLsp) {}

  async attach(): Promise<void> {
    this.offs.push(
      await this.io.listen<{ serverId?: string; message?: string }>('lsp:message', (p) => {
        if (p?.serverId === this.serverId && typeof p.message === 'string') this.receive(p.message);
      }),
      await this.io.listen<{ serverId?: string; reason?: string }>('lsp:exit', (p) => {
        if (p?.serverId !== this.serverId) return;
        this.dispose();
        this.handlers.onExit(typeof p.reason === 'string' ? p.reason : '');
      }),
    );
    if (!this.alive) this.unlisten();
  }

  receive(text: string): void {
    let msg: { id?: unknown; method?: unknown; params?: unknown; result?: unknown; error?: { message?: unknown } };
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    const hasId = msg.id !== undefined && msg.id !== null;
    if (hasId && typeof msg.method !== 'string') {
      const id = Number(msg.id);
      const p = this.pending.get(id);
      if (!p) return;
      this.pending.delete(id);
      clearTimeout(p.timer);
      if (msg.error) p.reject(new Error(typeof msg.error.message === 'string' ? msg.error.message : 'LSP error'));
      else p.resolve(msg.result);
      return;
    }
    if (hasId && typeof msg.method === 'string') {
      const id = msg.id;
      Promise.resolve()
        .then(() => this.handlers.onRequest(msg.method as string, msg.params))
        .then(
          (r) => this.respond(id, r ?? null),
          () => this.respond(id, null),
        );
      return;
    }
    if (typeof msg.method === 'string') this.handlers.onNotification(msg.method, msg.params);
  }

  request<T = unknown>(method: string, params: unknown, timeoutMs = LSP_TIMEOUT_MS): Promise<T> {
    if (!this.alive) return Promise.reject(new Error('LSP client disposed'));
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new LspTimeout(`LSP ${method} timed out`));
      }, timeoutMs);
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject, timer });
      this.io.send(this.serverId, JSON.stringify({ jsonrpc: '2.0', id, method, params })).catch((e) => {
        const p = this.pending.get(id);
        if (!p) return;
        this.pending.delete(id);
        clearTimeout(p.timer);
        reject(e instanceof Error ? e : new Error(String(e)));
      });
    });
  }

  notify(method: string, params: unknown): void {
    if (!this.alive) return;
    this.io.send(this.serverId, JSON.stringify({ jsonrpc: '2.0', method, params })).catch((e) =>
      console.error(`[vorne] lsp notify ${method} failed`, String(e)),
    );
  }

  respond(id: unknown, result: unknown): void {
    this.io.send(this.serverId, JSON.stringify({ jsonrpc: '2.0', id, result })).catch(() => {});
  }

  private unlisten() {
    this.offs.forEach((off) => off());
    this.offs = [];
  }

  dispose(): void {
    if (!this.alive) return;
    this.alive = false;
    for (const p of this.pending.values()) {
      clearTimeout(p.timer);
      p.reject(new Error('LSP client disposed'));
    }
    this.pending.clear();
    this.unlisten();
  }
}
