// Puts one plug-in frame, behind its relay, into a container and connects it to its FrameHost.
import { invoke } from '../../lib/transport';
import { passesTerminal } from '../hotkeys';
import { useWindows } from '../windows';
import {
  composeFrameDocument, composeRelayDocument, FrameHost, FRAME_SANDBOX, frameTitle, PERMISSIONS_POLICY, type FrameKind,
} from './frame';
import { showPluginNotice } from './notices';
import { activeCommunity, privilegedRequests, reportRuntimeFailure } from './store';

export interface MountedFrame {
  dispose(): void;
}

export interface MountOptions {
  pluginId: string;
  kind: FrameKind;
  container: HTMLElement;
  onReady?(): void;
  onLoadFailed?(message: string): void;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

// While the page itself unloads, its frames report their own unloading: that is no navigation
// attempt of the plug-in. A cancelled unload clears the mark again.
let pageLeaving = false;
if (typeof window !== 'undefined') {
  window.addEventListener('beforeunload', () => {
    pageLeaving = true;
    setTimeout(() => {
      pageLeaving = false;
    }, 2000);
  });
  window.addEventListener('pagehide', () => {
    pageLeaving = true;
  });
}

// A press or a key inside the frame never reaches this page, only the frame's word of it: its
// window comes forward, as for a press anywhere else in a window, so that the keys go where the
// user looks and the window behind does not keep them.
function bringForward(iframe: HTMLIFrameElement): void {
  const win = iframe.closest<HTMLElement>('section[data-window-id]');
  if (!win || win.hasAttribute('data-focused') || win.closest('[inert]')) return;
  useWindows.getState().focusWindow(win.dataset.windowId!);
}

export function mountFrame({ pluginId, kind, container, onReady, onLoadFailed }: MountOptions): MountedFrame {
  let disposed = false;
  let cleanup = () => {};
  void (async () => {
    let content: string;
    try {
      const entry = await invoke<{ content: string }>('plugin_read_entrypoint', { pluginId, kind });
      content = entry.content;
    } catch (e) {
      if (disposed) return;
      onLoadFailed?.(messageOf(e));
      void reportRuntimeFailure(pluginId, `Entrypoint load failed: ${messageOf(e)}`);
      return;
    }
    if (disposed) return;
    const iframe = document.createElement('iframe');
    const host = new FrameHost({
      pluginId,
      kind,
      plugin: () => {
        const a = activeCommunity.get(pluginId);
        return { name: a?.manifest.name ?? '', grantedPermissions: a?.record.grantedPermissions ?? [] };
      },
      invoke: (command, args) => invoke(command, args),
      pickFolder: async (title) => {
        const path = await invoke<string | null>('plugin:dialog|open', { directory: true, multiple: false, title });
        return typeof path === 'string' && path ? path : null;
      },
      notify: (title, body) => {
        const a = activeCommunity.get(pluginId);
        return !!a && showPluginNotice(pluginId, a.manifest.name, title, body, Date.now());
      },
      reportFailure: (reason) => void reportRuntimeFailure(pluginId, reason),
      take: () => privilegedRequests.take(pluginId),
      give: () => privilegedRequests.give(pluginId),
      post: (message) => iframe.contentWindow?.postMessage(message, '*'),
      now: () => Date.now(),
      // Replayed on the frame, so that the desktop's key handler sees it as the frame's own key.
      desktopKey: (k) => {
        if (passesTerminal(k)) iframe.dispatchEvent(new KeyboardEvent('keydown', { ...k, bubbles: true, cancelable: true }));
      },
    });
    const title = frameTitle(pluginId, kind);
    const doc = composeFrameDocument({ kind, content, sessionId: host.sessionId, gestureToken: host.gestureToken });
    const url = URL.createObjectURL(new Blob([composeRelayDocument(doc, title)], { type: 'text/html' }));
    iframe.setAttribute('sandbox', FRAME_SANDBOX);
    iframe.setAttribute('allow', PERMISSIONS_POLICY);
    iframe.setAttribute('referrerpolicy', 'no-referrer');
    iframe.title = title;
    iframe.dataset.pluginFrame = kind;
    iframe.style.cssText = 'border:0;width:100%;height:100%;display:block';
    // Only the relay's window is listened to; which plug-in asked follows from the frame, not the message.
    const listener = (ev: MessageEvent) => {
      if (ev.source !== iframe.contentWindow) return;
      host.removing = pageLeaving;
      const d = ev.data as { type?: unknown; sessionId?: unknown } | null;
      if (d && d.type === 'ready' && d.sessionId === host.sessionId) onReady?.();
      if (d && d.type === 'gesture' && d.sessionId === host.sessionId && (d as { gestureToken?: unknown }).gestureToken === host.gestureToken) {
        bringForward(iframe);
      }
      void host.handle(ev.data);
    };
    window.addEventListener('message', listener);
    iframe.src = url;
    container.appendChild(iframe);
    cleanup = () => {
      host.removing = true;
      window.removeEventListener('message', listener);
      iframe.remove();
      URL.revokeObjectURL(url);
    };
  })();
  return {
    dispose() {
      disposed = true;
      cleanup();
    },
  };
}
