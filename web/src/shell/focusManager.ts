// The keyboard goes only where the user sees. Tab and Shift+Tab move among what is in front: the
// innermost open modal (dialog, panel, overlay) when there is one, else the menu bar, the dock and
// the front window, never the windows behind it, whose controls look unreachable but would take
// the keys (a covered terminal would read what is typed). Overlays remember what had the keys and
// give them back when they close.

const TABBABLE =
  'a[href], area[href], button, input, select, textarea, iframe, summary, [tabindex], [contenteditable="true"], [contenteditable=""]';

/** Whether `el` could take the keyboard now: enabled, drawn, visible and not inert. */
export function canTakeKeys(el: Element | null): el is HTMLElement {
  if (!(el instanceof HTMLElement) || !el.isConnected) return false;
  if ((el as HTMLButtonElement).disabled) return false;
  if (el.closest('[inert], [hidden], [aria-hidden="true"]')) return false;
  if (el.getClientRects().length === 0) return false;
  const style = getComputedStyle(el);
  return style.visibility !== 'hidden' && style.display !== 'none';
}

// A dialog opened with showModal(); an engine without `:modal` counts every open dialog.
function isModalDialog(d: Element): boolean {
  try {
    return d.matches(':modal');
  } catch {
    return true;
  }
}

/** Gives `el` the keyboard; the one way this page moves the keys to an element it names. A plug-in's
 * frame element takes them in its relay, which asks the plug-in's page to take them itself. */
export function giveKeys(el: HTMLElement, options: FocusOptions = { preventScroll: true }): void {
  el.focus(options);
}

// The innermost modal layer open now: a native modal dialog sits in the top layer above
// everything; among the page's own modals, the later one is drawn above the earlier.
export function innermostModal(doc: Document = document): HTMLElement | null {
  const native = [...doc.querySelectorAll<HTMLElement>('dialog[open]')].filter(isModalDialog);
  if (native.length) return native[native.length - 1];
  const modals = [...doc.querySelectorAll<HTMLElement>('[aria-modal="true"]')].filter(
    (m) => m.getClientRects().length > 0 && !m.closest('[inert]'),
  );
  return modals.length ? modals[modals.length - 1] : null;
}

// Which window is in front, from the window list itself: the page marks it only when it draws
// again, and what an overlay ran (a window brought forward) is not drawn yet when the overlay
// gives the keys back.
let frontWindow: (() => string | null) | null = null;

// A window behind the front one: its controls are out of Tab's reach.
const behind = (el: Element) => {
  const win = el.closest<HTMLElement>('section[data-window-id]');
  if (win === null) return false;
  return frontWindow ? win.dataset.windowId !== frontWindow() : !win.hasAttribute('data-focused');
};

/** The Tab stops of the scope, in page order. */
export function tabStops(root: Element, skip: (el: Element) => boolean = () => false): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (el) => el.tabIndex >= 0 && el.getAttribute('tabindex') !== '-1' && !skip(el) && canTakeKeys(el),
  );
}

/** Where Tab (or Shift+Tab, `back`) goes from `current` among `stops`, wrapping at both ends. A
 * current element that is no stop itself (a frame, a list's row) counts from its place in the page. */
export function nextStop(stops: HTMLElement[], current: Element | null, back: boolean): HTMLElement | null {
  if (stops.length === 0) return null;
  const at = current ? stops.indexOf(current as HTMLElement) : -1;
  if (at >= 0) return stops[(at + (back ? stops.length - 1 : 1)) % stops.length];
  if (current && current !== current.ownerDocument.body) {
    if (back) {
      for (let i = stops.length - 1; i >= 0; i--) {
        if (stops[i].compareDocumentPosition(current) & Node.DOCUMENT_POSITION_FOLLOWING && !stops[i].contains(current)) return stops[i];
      }
      return stops[stops.length - 1];
    }
    for (const s of stops) {
      if (current.compareDocumentPosition(s) & Node.DOCUMENT_POSITION_FOLLOWING && !current.contains(s)) return s;
    }
  }
  return back ? stops[stops.length - 1] : stops[0];
}

/** The scope Tab moves in now and what in it is out of reach. */
export function tabScope(doc: Document = document): { root: Element; skip: (el: Element) => boolean } {
  const modal = innermostModal(doc);
  if (modal) return { root: modal, skip: () => false };
  return { root: doc.body, skip: behind };
}

// The toolkit's Shift+Tab (ISO_Left_Tab) may reach the page without the key's name; its code and
// key code still say Tab.
export const isTab = (e: Pick<KeyboardEvent, 'key' | 'code' | 'keyCode'>) => e.key === 'Tab' || e.code === 'Tab' || e.keyCode === 9;

// Tab that no element took for itself (an editor indents, a terminal sends it to the shell) moves
// the focus here, inside the scope; the page's own order would walk into hidden windows.
function onTab(e: KeyboardEvent): void {
  if (!isTab(e) || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
  const { root, skip } = tabScope();
  const next = nextStop(tabStops(root, skip), document.activeElement, e.shiftKey);
  e.preventDefault();
  // A move by Tab shows its ring even when the keys came to the page by a click before.
  if (next) giveKeys(next, { focusVisible: true } as FocusOptions);
  else if (root instanceof HTMLElement && root !== document.body) {
    if (root.tabIndex < 0 && !root.hasAttribute('tabindex')) root.tabIndex = -1;
    root.focus();
  }
}

// Brings the window with this id to the front (the desktop's window list).
let bringForward: (windowId: string) => void = () => {};

// The focus that arrives inside a window behind the front one, by any way but a pointer (the
// pointer brings the window forward itself), is handed back: keys never go where nobody sees.
// A frame is the exception: a press inside it never reaches this page, only the focus it gives
// the frame does, so that focus brings its window forward, with the keys typed next.
function onFocusIn(e: FocusEvent): void {
  const el = e.target;
  if (!(el instanceof Element) || !behind(el)) return;
  const modal = innermostModal();
  if (modal && !modal.contains(el)) return;
  const win = el.closest<HTMLElement>('section[data-window-id]');
  if (el instanceof HTMLIFrameElement && win && !win.closest('[inert]')) {
    bringForward(win.dataset.windowId!);
    return;
  }
  const from = e.relatedTarget instanceof HTMLElement && !behind(e.relatedTarget) ? e.relatedTarget : null;
  (el as HTMLElement).blur();
  if (from && canTakeKeys(from)) giveKeys(from);
  else giveKeysToFront();
}

// A frame takes the keys a moment after it is given them: when the desktop moved on meanwhile
// (an overlay's command brought another window forward), a frame of a window now behind has them,
// and each key typed there would bring its window forward again. They go to the front window.
function onFrameTook(e: FocusEvent): void {
  const active = document.activeElement;
  if (e.target !== window || !(active instanceof HTMLIFrameElement) || !behind(active)) return;
  const modal = innermostModal();
  if (modal && !modal.contains(active)) {
    if (!modal.hasAttribute('tabindex')) modal.tabIndex = -1;
    return modal.focus({ preventScroll: true });
  }
  giveKeysToFront();
}

let pointerDown = false;

// What had the keys last, and how to know its like again: a control that is drawn anew when it
// changes (a toggle whose page re-renders) takes the focus back on its new element.
let last: { el: Element; tag: string; label: string } | null = null;

const labelOf = (el: Element) =>
  el.getAttribute('aria-label') ?? el.getAttribute('title') ?? el.getAttribute('data-tree-item') ?? (el.textContent ?? '').trim().slice(0, 80);

function noteFocus(e: FocusEvent): void {
  const el = e.target;
  if (el instanceof HTMLElement && el !== document.body) last = { el, tag: el.tagName, label: labelOf(el) };
}

// After a click or a key: when what had the keys went from the page and nothing took them, they
// go to its like in the same place, else to the innermost modal, else to the front window; never
// to nothing, where typed keys are lost.
function recoverFocus(): void {
  requestAnimationFrame(() => {
    const active = document.activeElement;
    if ((active && active !== document.body) || !last || last.el.isConnected) return;
    const gone = last;
    last = null;
    const { root, skip } = tabScope();
    const like = tabStops(root, skip).find((el) => el.tagName === gone.tag && labelOf(el) === gone.label);
    if (like) return giveKeys(like);
    const modal = innermostModal();
    if (modal) {
      if (!modal.hasAttribute('tabindex')) modal.tabIndex = -1;
      return modal.focus({ preventScroll: true });
    }
    giveKeysToFront();
  });
}

export function installFocusManager(
  forward: (windowId: string) => void = () => {},
  front: (() => string | null) | null = null,
): () => void {
  bringForward = forward;
  frontWindow = front;
  const down = () => {
    pointerDown = true;
  };
  const up = () => {
    pointerDown = false;
  };
  const focusIn = (e: FocusEvent) => {
    if (!pointerDown) onFocusIn(e);
  };
  window.addEventListener('keydown', onTab);
  window.addEventListener('pointerdown', down, true);
  window.addEventListener('pointerup', up, true);
  window.addEventListener('focusin', focusIn, true);
  window.addEventListener('focusin', noteFocus);
  window.addEventListener('blur', onFrameTook);
  window.addEventListener('click', recoverFocus);
  window.addEventListener('keyup', recoverFocus);
  return () => {
    window.removeEventListener('keydown', onTab);
    window.removeEventListener('pointerdown', down, true);
    window.removeEventListener('pointerup', up, true);
    window.removeEventListener('focusin', focusIn, true);
    window.removeEventListener('focusin', noteFocus);
    window.removeEventListener('blur', onFrameTook);
    window.removeEventListener('click', recoverFocus);
    window.removeEventListener('keyup', recoverFocus);
    frontWindow = null;
  };
}

// The front window puts the keyboard back where it last was in it (WindowFrame listens).
export const KEYS_BACK_EVENT = 'vorne:keys-back';

export function giveKeysToFront(): void {
  window.dispatchEvent(new Event(KEYS_BACK_EVENT));
}

/**
 * Notes what has the keyboard now, for an overlay that is opening; the answer, called when it has
 * closed, gives the keys back, unless what the overlay did put them somewhere else already (a file
 * it opened, a window it brought forward).
 */
export function rememberFocus(): () => void {
  const before = document.activeElement;
  // Read once the overlay's elements have left the page (a cleanup may run while they are still in
  // it, one of them holding the focus).
  return () =>
    queueMicrotask(() => {
      const now = document.activeElement;
      if (now && now !== document.body && now.isConnected && now !== before && canTakeKeys(now)) return;
      if (canTakeKeys(before) && !behind(before)) return giveKeys(before);
      // What had them is gone or disabled (a switch busy with what the overlay confirmed): inside
      // a modal still open they go to its like there, else to the modal itself, never behind it.
      const modal = innermostModal();
      if (!modal) return giveKeysToFront();
      const like = before instanceof Element
        ? tabStops(modal).find((el) => el.tagName === before.tagName && labelOf(el) === labelOf(before))
        : undefined;
      if (like) return giveKeys(like);
      if (!modal.hasAttribute('tabindex')) modal.tabIndex = -1;
      modal.focus({ preventScroll: true });
    });
}
