// Files dropped on the native window go to the view's drop zone under the point: an element
// carrying data-drop-zone="<name>" whose name a view registered.
import { listen } from '../lib/transport';

export type DropEvent = { type: 'enter' } | { type: 'leave' } | { type: 'drop'; paths: string[] };
type Handler = (e: DropEvent) => void;

const handlers = new Map<string, Handler>();
let entered: string | null = null;

export function registerDropZone(name: string, handler: Handler): () => void {
  handlers.set(name, handler);
  return () => {
    if (handlers.get(name) !== handler) return;
    handlers.delete(name);
    if (entered === name) entered = null;
  };
}

function zoneAt(el: Element | null): string | null {
  for (let n = el; n; n = n.parentElement) {
    const name = n.getAttribute('data-drop-zone');
    if (name && handlers.has(name)) return name;
  }
  return null;
}

function zoneAtPoint(x: number, y: number): string | null {
  const dpr = window.devicePixelRatio || 1;
  return zoneAt(document.elementFromPoint(x / dpr, y / dpr));
}

// The native window reports no position with a drop; then the focused window's zone takes it.
function focusedWindowZone(): string | null {
  const focused = document.querySelector('section[data-window][data-focused] [data-drop-zone]');
  return focused ? zoneAt(focused) : null;
}

export function dragOver(x: number, y: number): void {
  const zone = zoneAtPoint(x, y);
  if (zone === entered) return;
  if (entered) handlers.get(entered)?.({ type: 'leave' });
  entered = zone;
  if (zone) handlers.get(zone)?.({ type: 'enter' });
}

export function dragLeave(): void {
  if (entered) handlers.get(entered)?.({ type: 'leave' });
  entered = null;
}

export function routeDrop(paths: string[], position?: { x: number; y: number }): boolean {
  const last = entered;
  dragLeave();
  const target = (position ? zoneAtPoint(position.x, position.y) : null) ?? last ?? focusedWindowZone();
  const handler = target ? handlers.get(target) : undefined;
  if (!handler) return false;
  handler({ type: 'drop', paths });
  return true;
}

let installed = false;
export function installDropRouting(): void {
  if (installed) return;
  installed = true;
  listen<{ paths?: unknown; position?: { x: number; y: number } }>('vorne://file-drop', (p) => {
    const paths = Array.isArray(p?.paths) ? p.paths.filter((x): x is string => typeof x === 'string') : [];
    if (paths.length) routeDrop(paths, p?.position);
  }).catch(() => {});
}
