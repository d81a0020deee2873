// A modal panel takes the keyboard: its first button gets the focus and closing gives the focus
// back to where it was. Tab and Shift+Tab wrap inside it through the desktop's focus manager, which
// keeps them in whatever modal is innermost (a prompt, the Spotlight above the panel).
import { useEffect, type RefObject } from 'react';
import { rememberFocus } from '../focusManager';

/** The element Tab (or Shift+Tab) moves to from `current`, wrapping at both ends. */
export function nextFocus<T>(list: T[], current: T | null, back: boolean): T | null {
  if (list.length === 0) return null;
  const i = current === null ? -1 : list.indexOf(current);
  if (i < 0) return back ? list[list.length - 1] : list[0];
  return list[(i + (back ? list.length - 1 : 1)) % list.length];
}

export function useFocusTrap(ref: RefObject<HTMLElement | null>, active: boolean): void {
  useEffect(() => {
    if (!active) return;
    const restore = rememberFocus();
    const root = ref.current;
    if (root) (root.querySelector<HTMLElement>('button:not([disabled])') ?? root).focus();
    return restore;
  }, [active, ref]);
}
