// Escape for an open picker over a view: the picker takes it first and it goes no further, so the
// view's own Escape (clearing its selection) waits until no picker is open. The listener stays
// the same while the picker is open: one added or removed while the key is being handled (a
// re-render of the view) would miss that key.
import { useEffect, useRef } from 'react';

export function usePickerEscape(onEscape: () => void): void {
  const latest = useRef(onEscape);
  latest.current = onEscape;
  useEffect(() => {
    const esc = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || document.querySelector('dialog[open]')) return;
      e.preventDefault();
      e.stopPropagation();
      latest.current();
    };
    window.addEventListener('keydown', esc, true);
    return () => window.removeEventListener('keydown', esc, true);
  }, []);
}
