// Files dropped on the native window go to the view's drop zone under the point: an element
// carrying data-drop-zone="<name>" whose name a view registered. The native window's drop event
// brings the paths; the page's own drag events (the web view keeps handling the drag for the page)
// tell which zone the pointer is over.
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

// The zone under the page's last drop event: undefined when no drop was seen since the last drag
// movement, null when it fell outside every zone.
let droppedOn: string | null | undefined;

export function dragOver(x: number, y: number): void {
  enterZone(zoneAtPoint(x, y));
}

function enterZone(zone: string | null): void {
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
  const seen = droppedOn;
  droppedOn = undefined;
  const fallback = seen !== undefined ? seen : (last ?? focusedWindowZone());
  const target = (position ? zoneAtPoint(position.x, position.y) : null) ?? fallback;
  const handler = target ? handlers.get(target) : undefined;
  if (!handler) return false;
  handler({ type: 'drop', paths });
  return true;
}

const carriesFiles = (e: DragEvent) => !!e.dataTransfer && Array.from(e.dataTransfer.types).includes('Files');

/** Follows the page's drag events: enter and leave of zones, and the zone a drop fell on. */
export function trackPageDrags(target: Window = window): () => void {
  let depth = 0;
  const over = (e: DragEvent) => {
    if (!carriesFiles(e)) return;
    // Accepting the drag keeps the web view from opening the file in place of the page.
    e.preventDefault();
    droppedOn = undefined;
    enterZone(zoneAt(document.elementFromPoint(e.clientX, e.clientY)));
  };
  const enter = (e: DragEvent) => {
    if (!carriesFiles(e)) return;
    depth++;
    over(e);
  };
  const leave = (e: DragEvent) => {
    if (!carriesFiles(e)) return;
    depth = Math.max(0, depth - 1);
    if (depth === 0) dragLeave();
  };
  const drop = (e: DragEvent) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    depth = 0;
    const zone = zoneAt(document.elementFromPoint(e.clientX, e.clientY));
    dragLeave();
    droppedOn = zone;
  };
  target.addEventListener('dragenter', enter);
  target.addEventListener('dragover', over);
  target.addEventListener('dragleave', leave);
  target.addEventListener('drop', drop);
  return () => {
    target.removeEventListener('dragenter', enter);
    target.removeEventListener('dragover', over);
    target.removeEventListener('dragleave', leave);
    target.removeEventListener('drop', drop);
  };
}

let installed = false;
export function installDropRouting(): void {
  if (installed) return;
  installed = true;
  trackPageDrags();
  listen<{ paths?: unknown; position?: { x: number; y: number } }>('vorne://file-drop', (p) => {
    const paths = Array.isArray(p?.paths) ? p.paths.filter((x): x is string => typeof x === 'string') : [];
    if (paths.length) routeDrop(paths, p?.position);
  }).catch(() => {});
}
