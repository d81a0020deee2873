// Sandboxed plug-in frames: the documents of the plug-in frame and of the relay that embeds it,
// and the host's side of the message channel with its checks, limits and strikes.
import frameScript from './frameScript.js?raw';
import relayScript from './relayScript.js?raw';
import { NOTICE_RATE_ERROR } from './notices';
// Emitted as script files of their own: the window's policy lists the digest of every script
// file of the interface, so the same text inlined in a frame runs under the policy it inherits.
import './frameScript.js?url&no-inline';
import './relayScript.js?url&no-inline';

export const CHANNEL = 'vorne-plugin-rpc';
export const PROTOCOL_VERSION = 1;
export const FRAME_SANDBOX = 'allow-scripts';
export const PERMISSIONS_POLICY =
  "camera 'none'; microphone 'none'; geolocation 'none'; clipboard-read 'none'; clipboard-write 'none'";
export const MAX_PARAMS = 65536;
export const PAYLOAD_TOO_LARGE = 'broker payload exceeds 64 KiB';
export const UNSUPPORTED_METHOD = 'broker method is not supported';
export const MAX_IN_FLIGHT = 8;
export const RATE_LIMIT = 120;
export const RATE_WINDOW_MS = 60_000;
export const GESTURE_WINDOW_MS = 1_500;
export const FRAME_SCRIPT = frameScript;
export const RELAY_SCRIPT = relayScript;

export const FRAME_METHODS = [
  'host.getInfo', 'storage.get', 'storage.set', 'storage.delete', 'workspace.requestAccess',
  'workspace.listHandles', 'workspace.listFiles', 'workspace.readText', 'workspace.writeText', 'workspace.revoke',
  'notifications.show',
] as const;

export type FrameKind = 'ui' | 'background';

export const FRAME_POLICY = [
  "default-src 'none'", "script-src 'unsafe-inline' blob:", "style-src 'unsafe-inline'", 'img-src data: blob:',
  'font-src data:', 'media-src data: blob:', "connect-src 'none'", 'worker-src blob:', 'child-src blob:',
  "frame-src 'none'", "object-src 'none'", "base-uri 'none'", "form-action 'none'", "navigate-to 'none'",
].join('; ');

// The relay may hold blob: frames only, so the plug-in frame cannot be navigated anywhere else.
// The plug-in frame's document comes from the relay's blob: URL and so keeps the relay's policy
// besides its own: the relay allows every kind of resource the plug-in frame may load.
export const RELAY_POLICY = [
  "default-src 'none'", "script-src 'unsafe-inline' blob:", "style-src 'unsafe-inline'", 'img-src data: blob:',
  'font-src data:', 'media-src data: blob:', 'worker-src blob:', 'frame-src blob:', 'child-src blob:',
  "connect-src 'none'", "object-src 'none'", "base-uri 'none'", "form-action 'none'",
].join('; ');

const STYLE: Record<FrameKind, string> = {
  background: 'html,body{display:none!important}',
  ui: 'html,body{width:100%;height:100%;margin:0;background:#03060a;color:#e6f4ec;color-scheme:dark}*{box-sizing:border-box}body:focus{outline:none}',
};

/** JSON that is inert inside a script element. */
export const scriptJson = (value: unknown) => JSON.stringify(value).replace(/</g, '\\u003c');

export function randomHex(bytes = 24): string {
  const a = new Uint8Array(bytes);
  crypto.getRandomValues(a);
  return [...a].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export const frameTitle = (pluginId: string, kind: FrameKind) =>
  `${pluginId} ${kind === 'ui' ? 'plugin' : 'background runtime'}`;

/** A ui page without base, refresh, frames, objects, external scripts or targets; its inline scripts apart. */
export function cleanUiPage(html: string): { head: string; body: string; scripts: string[] } {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  doc.querySelectorAll('base, meta[http-equiv], iframe, object, embed, script[src], link[target]').forEach((e) => e.remove());
  doc.querySelectorAll('a[target]').forEach((a) => a.removeAttribute('target'));
  const scripts: string[] = [];
  doc.querySelectorAll('script').forEach((s) => {
    const type = (s.getAttribute('type') ?? '').trim().toLowerCase();
    if (type === '' || type === 'text/javascript' || type === 'application/javascript') scripts.push(s.textContent ?? '');
    s.remove();
  });
  return { head: doc.head.innerHTML, body: doc.body.innerHTML, scripts };
}

export interface FrameDocumentInput {
  kind: FrameKind;
  content: string;
  sessionId: string;
  gestureToken: string;
}

/** The plug-in frame's document: policy, style, the host script with its payload, the page. */
export function composeFrameDocument({ kind, content, sessionId, gestureToken }: FrameDocumentInput): string {
  const page = kind === 'ui' ? cleanUiPage(content) : { head: '', body: '', scripts: [content] };
  const payload = { channel: CHANNEL, sessionId, gestureToken, scripts: page.scripts };
  return '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${FRAME_POLICY}">` +
    '<meta name="referrer" content="no-referrer">' +
    `<style>${STYLE[kind]}</style>` +
    `<script type="application/json" id="vorne-frame-payload">${scriptJson(payload)}</script>` +
    `<script>${FRAME_SCRIPT}</script>` +
    `${page.head}</head><body>${page.body}</body></html>`;
}


/** The relay's document: it embeds `document` in a sandboxed blob: frame of its own. */
export function composeRelayDocument(document: string, title: string): string {
  const payload = { channel: CHANNEL, document, title, allow: PERMISSIONS_POLICY };
  return '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${RELAY_POLICY}">` +
    '<meta name="referrer" content="no-referrer">' +
    '<style>html,body{width:100%;height:100%;margin:0;overflow:hidden;background:#03060a}</style>' +
    `<script type="application/json" id="vorne-relay-payload">${scriptJson(payload)}</script>` +
    `</head><body><script>${RELAY_SCRIPT}</script></body></html>`;
}

export interface FrameHostDeps {
  pluginId: string;
  kind: FrameKind;
  /** The plug-in's granted capabilities and display name, read when a folder is asked for. */
  plugin(): { name: string; grantedPermissions: string[] };
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  pickFolder(title: string): Promise<string | null>;
  /** Shows a notice of the plug-in; false when it was refused (too many, or the plug-in stopped). */
  notify(title: string, body?: string): boolean;
  reportFailure(reason: string): void;
  /** The privileged-request counter of the plug-in. */
  take(): void;
  give(): void;
  post(message: Record<string, unknown>): void;
  now(): number;
  /** A shortcut pressed in the frame, for the desktop's keys that pass any element. */
  desktopKey?(key: FrameKey): void;
}

export interface FrameKey {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

function frameKey(v: unknown): FrameKey | null {
  if (typeof v !== 'object' || v === null) return null;
  const k = v as Record<string, unknown>;
  if (typeof k.key !== 'string' || typeof k.code !== 'string' || k.key.length > 40 || k.code.length > 40) return null;
  const flag = (name: string) => k[name] === true;
  return { key: k.key, code: k.code, ctrlKey: flag('ctrlKey'), metaKey: flag('metaKey'), altKey: flag('altKey'), shiftKey: flag('shiftKey') };
}

const cut = (s: string) => s.slice(0, 300);
const errorMessage = (e: unknown) => cut(e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));

/** The host's end of one frame's channel. Only messages from the frame's own window reach it. */
export class FrameHost {
  readonly sessionId = randomHex();
  readonly gestureToken = randomHex();
  private lastGesture = -Infinity;
  private inFlight = new Set<string>();
  private accepted: number[] = [];
  private strikes = 0;
  removing = false;

  constructor(private deps: FrameHostDeps) {}

  private valid(d: Record<string, unknown>): boolean {
    return d.channel === CHANNEL && d.version === PROTOCOL_VERSION && d.sessionId === this.sessionId;
  }

  private strike(reason: string): void {
    this.strikes += 1;
    if (this.strikes >= 5) this.deps.reportFailure(reason);
  }

  private answer(requestId: string, ok: boolean, result: unknown, error: string | null): void {
    this.deps.post({
      channel: CHANNEL, version: PROTOCOL_VERSION, sessionId: this.sessionId, type: 'response', requestId, ok,
      result: result === undefined ? null : result, error,
    });
  }

  /** One message from the frame; answers come through `post`. */
  handle(data: unknown): Promise<void> | void {
    if (typeof data !== 'object' || data === null || Array.isArray(data)) return;
    const d = data as Record<string, unknown>;
    if (d.type === 'runtime-error' && this.valid(d) && typeof d.message === 'string' && d.message.length <= 300) {
      if (!this.removing) this.deps.reportFailure(`Runtime error: ${d.message}`);
      return;
    }
    if (d.type === 'gesture' && this.valid(d) && d.gestureToken === this.gestureToken) {
      this.lastGesture = this.deps.now();
      const key = frameKey(d.key);
      if (key) this.deps.desktopKey?.(key);
      return;
    }
    if (d.type === 'ready' && this.valid(d)) return;
    let paramsText: string | undefined;
    try {
      paramsText = JSON.stringify(d.params ?? null);
    } catch {
      paramsText = undefined;
    }
    const wellFormed = d.type === 'request' && this.valid(d) && typeof d.requestId === 'string' &&
      /^[A-Za-z0-9-]{1,80}$/.test(d.requestId) && typeof d.method === 'string' && d.method.length >= 1 &&
      d.method.length <= 80 && paramsText !== undefined;
    if (!wellFormed) {
      if (d.channel === CHANNEL) this.strike('Plugin sent repeated malformed RPC messages.');
      return;
    }
    const requestId = d.requestId as string;
    // A call outside the list settles the plug-in's promise; one that keeps asking is held by name.
    if (!(FRAME_METHODS as readonly string[]).includes(d.method as string)) {
      this.answer(requestId, false, null, UNSUPPORTED_METHOD);
      this.strike(`Plugin kept calling a method it may not use: ${cut(d.method as string)}.`);
      return;
    }
    // A documented call that is only too large is refused with an answer, not counted against the plug-in.
    if ((paramsText ?? '').length > MAX_PARAMS) {
      this.answer(requestId, false, null, PAYLOAD_TOO_LARGE);
      return;
    }
    const now = this.deps.now();
    this.accepted = this.accepted.filter((t) => now - t < RATE_WINDOW_MS);
    if (this.accepted.length >= RATE_LIMIT) {
      this.answer(requestId, false, null, 'plugin request rate limit exceeded');
      this.strike('Plugin exceeded its RPC rate limit.');
      return;
    }
    if (this.inFlight.has(requestId)) {
      // The first request under this id settles with its own answer.
      this.strike('Plugin exceeded its concurrent RPC limit.');
      return;
    }
    if (this.inFlight.size >= MAX_IN_FLIGHT) {
      this.answer(requestId, false, null, 'too many in-flight plugin requests');
      this.strike('Plugin exceeded its concurrent RPC limit.');
      return;
    }
    this.accepted.push(now);
    this.inFlight.add(requestId);
    this.deps.take();
    const params = (d.params ?? {}) as Record<string, unknown>;
    return this.run(d.method as string, params).then(
      (result) => this.answer(requestId, true, result, null),
      (e) => this.answer(requestId, false, null, errorMessage(e)),
    ).finally(() => {
      this.inFlight.delete(requestId);
      this.deps.give();
    });
  }

  private async run(method: string, params: Record<string, unknown>): Promise<unknown> {
    if (method === 'workspace.requestAccess') return this.requestAccess(params);
    const result = await this.deps.invoke('plugin_broker_call', { pluginId: this.deps.pluginId, method, params });
    if (method === 'notifications.show' && typeof result === 'object' && result !== null) {
      const r = result as { title?: unknown; body?: unknown };
      if (typeof r.title === 'string' && !this.deps.notify(r.title, typeof r.body === 'string' ? r.body : undefined))
        throw new Error(NOTICE_RATE_ERROR);
    }
    return result;
  }

  private async requestAccess(params: Record<string, unknown>): Promise<unknown> {
    if (this.deps.kind !== 'ui') throw new Error('workspace access requires a visible plugin window');
    const recent = this.deps.now() - this.lastGesture <= GESTURE_WINDOW_MS;
    this.lastGesture = -Infinity;  // one folder per gesture
    if (!recent) throw new Error('workspace access requires a recent trusted click or key press');
    const mode = params.mode ?? 'read';
    if (mode !== 'read' && mode !== 'readwrite') throw new Error('workspace access mode must be read or readwrite');
    const { name, grantedPermissions } = this.deps.plugin();
    if (!grantedPermissions.includes('workspace.read') || (mode === 'readwrite' && !grantedPermissions.includes('workspace.write')))
      throw new Error('plugin did not receive the requested workspace permission');
    const folder = await this.deps.pickFolder(`${name || this.deps.pluginId} · choose workspace`);
    if (folder === null) return null;
    return this.deps.invoke('plugin_workspace_grant', { pluginId: this.deps.pluginId, selectedPath: folder, mode });
  }
}
