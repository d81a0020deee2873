// Keeps keyboard focus inside a modal panel: the first button takes focus, Tab and Shift+Tab wrap
// around the panel's focusable elements, and closing gives focus back to where it was. The trap
// stands aside while something above the panel (a native dialog, a prompt, the Spotlight) is open.
import { useEffect, type RefObject } from 'react';
import { useWindows } from '../windows';

const FOCUSABLE = 'button, input, textarea, select, a[href], [tabindex]';

export function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => {
    if ((el as HTMLButtonElement).disabled) return false;
    if (el.getAttribute('tabindex') === '-1') return false;
    if (el.closest('[inert], [hidden]')) return false;
    return el.getClientRects().length > 0;
  });
}

/** The element Tab (or Shift+Tab) moves to from `current`, wrapping at both ends. */
export function nextFocus<T>(list: T[], current: T | null, back: boolean): T | null {
  if (list.length === 0) return null;
  const i = current === null ? -1 : list.indexOf(current);
  if (i < 0) return back ? list[list.length - 1] : list[0];
  return list[(i + (back ? list.length - 1 : 1)) % list.length];
}

const somethingAbove = () =>
  useWindows.getState().spotlightOpen || document.querySelector('dialog[open], [data-prompt-overlay]') !== null;

export function useFocusTrap(ref: RefObject<HTMLElement | null>, active: boolean): void {
  useEffect(() => {
    if (!active) return;
    const before = document.activeElement as HTMLElement | null;
    const root = ref.current;
    if (root) (root.querySelector<HTMLElement>('button:not([disabled])') ?? root).focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || !ref.current || somethingAbove()) return;
      e.preventDefault();
      const list = focusables(ref.current);
      const next = nextFocus(list, document.activeElement as HTMLElement | null, e.shiftKey);
      (next ?? ref.current).focus();
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      if (before && before.isConnected) before.focus();
    };
  }, [active, ref]);
}
