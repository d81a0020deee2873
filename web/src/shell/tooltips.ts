// Tooltips are the toolkit's, drawn from the title of the element under the pointer. A button
// that opens a menu or a list below it would have its tooltip come back over that menu while the
// pointer rests on the button; so while such a popup is open, the title of the element pressed to
// open it is put away, and given back when the popup closes.

// A popup opened by a press opens while handling it; a press longer ago did not open it.
const PRESS_WINDOW_MS = 1000;

let pressed: { el: Element; at: number } | null = null;

function onPress(e: Event): void {
  const target = e.target instanceof Element ? e.target : null;
  const el = target?.closest('[title]') ?? null;
  pressed = el ? { el, at: performance.now() } : null;
}

let installed = false;
/** Notes which element each press lands on; once per page. */
export function watchPresses(doc: Document = document): void {
  if (installed) return;
  installed = true;
  doc.addEventListener('pointerdown', onPress, true);
}

/** Puts away the title of the element just pressed (if any); the returned function gives it back. */
export function holdPressedTooltip(now = performance.now()): () => void {
  const p = pressed;
  pressed = null;
  if (!p || now - p.at > PRESS_WINDOW_MS || !p.el.isConnected) return () => {};
  const { el } = p;
  const title = el.getAttribute('title');
  if (title === null) return () => {};
  el.removeAttribute('title');
  // A title the page set meanwhile is newer than the one put away.
  return () => void (el.hasAttribute('title') || el.setAttribute('title', title));
}
