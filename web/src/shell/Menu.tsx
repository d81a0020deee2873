// A dropdown or context menu: items with an optional hint, icon or check mark, separators, danger
// style. It stays 8 px inside the page, opens above its anchor when it would overflow the bottom,
// and closes on a press outside, Escape, loss of window focus, a resize or any scroll. While open
// it has the keys, however it was opened: the arrows move among its items, Enter or Space chooses,
// Tab or Escape closes, and the keys go back to what had them.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { keyHint } from './hotkeys';
import { isTab, rememberFocus } from './focusManager';
import { holdPressedTooltip, watchPresses } from './tooltips';

if (typeof document !== 'undefined') watchPresses();

export type MenuItem =
  | { separator: true }
  | { label: string; hint?: string; icon?: ReactNode; checked?: boolean; danger?: boolean; disabled?: boolean; run: () => void };

/** Where a menu opens: at a point, or under an element (left- or right-aligned to it). */
export type MenuAnchor = { x: number; y: number } | { rect: DOMRect; align?: 'left' | 'right' };

const MARGIN = 8;

/** A region of the page in page coordinates, such as the window a menu belongs to. */
export interface MenuArea { left: number; top: number; right: number; bottom: number }

/** The menu's top-left corner for its size, kept inside the page (and inside `area` when given). */
export function placeMenu(anchor: MenuAnchor, w: number, h: number, pw: number, ph: number, area?: MenuArea): { left: number; top: number } {
  const minX = Math.max(0, area?.left ?? 0);
  const minY = Math.max(0, area?.top ?? 0);
  const maxX = Math.min(pw, area?.right ?? pw);
  const maxY = Math.min(ph, area?.bottom ?? ph);
  let left: number;
  let top: number;
  let above: number;
  if ('rect' in anchor) {
    left = anchor.align === 'right' ? anchor.rect.right - w : anchor.rect.left;
    top = anchor.rect.bottom + 2;
    above = anchor.rect.top - 2 - h;
  } else {
    left = anchor.x;
    top = anchor.y;
    above = anchor.y - h;
  }
  if (top + h > maxY - MARGIN) top = above;
  left = Math.max(minX + MARGIN, Math.min(left, maxX - w - MARGIN));
  top = Math.max(minY + MARGIN, Math.min(top, maxY - h - MARGIN));
  return { left, top };
}

/** The item a key moves to from `at` (-1: none yet) among `enabled` item indices, or null. */
export function menuStep(enabled: number[], at: number, key: string): number | null {
  if (enabled.length === 0) return null;
  const pos = enabled.indexOf(at);
  switch (key) {
    case 'ArrowDown':
      return enabled[pos < 0 ? 0 : (pos + 1) % enabled.length];
    case 'ArrowUp':
      return enabled[pos < 0 ? enabled.length - 1 : (pos - 1 + enabled.length) % enabled.length];
    case 'Home':
    case 'PageUp':
      return enabled[0];
    case 'End':
    case 'PageDown':
      return enabled[enabled.length - 1];
    default:
      return null;
  }
}

export function Menu({ items, onClose, anchor, owner, area, focusFirst, onSide, keepFocus }: {
  items: MenuItem[];
  onClose: () => void;
  anchor: MenuAnchor;
  /** Presses inside this element (the menu's button) do not count as outside. */
  owner?: Element | null;
  /** Where the menu must stay besides the page, for a menu drawn on the page's layer. */
  area?: MenuArea;
  /** Opened by the keyboard: the first item takes the focus, not the menu itself. */
  focusFirst?: boolean;
  /** Left and Right arrows, for a menu of a bar: the neighbouring menu opens. */
  onSide?: (step: 1 | -1) => void;
  /** The owner gives the keys back itself (a bar whose menus open one after another). */
  keepFocus?: boolean;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  // The tooltip of the button that opened the menu would lie over it.
  useEffect(() => holdPressedTooltip(), []);
  // The item the keys are on (highlighted), as an index into `items`; none at first unless the
  // keyboard opened the menu.
  const [active, setActive] = useState<number | null>(null);
  // Keys typed while the menu is open are its own, taken at the window before anything behind it.
  // Where they would not reach this page at all (a plug-in's frame has them) or would go nowhere,
  // the menu takes the focus and gives it back when it closes; elsewhere the focus stays (a rich
  // text editor keeps its selection and the toolbar the menu belongs to).
  const [takesFocus] = useState(() => {
    const at = document.activeElement;
    return !at || at === document.body || at instanceof HTMLIFrameElement;
  });
  useLayoutEffect(() => (keepFocus || !takesFocus ? undefined : rememberFocus()), [keepFocus, takesFocus]);
  const enabled = items.flatMap((item, i) => ('separator' in item || item.disabled ? [] : [i]));
  // Once placed: hidden until then, it could not take the focus.
  const placed = pos !== null;
  useLayoutEffect(() => {
    if (!placed) return;
    if (focusFirst && enabled.length) setActive(enabled[0]);
    if (takesFocus) ref.current!.focus({ preventScroll: true });
    // Only once: a menu drawn again keeps the item the keys are on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [placed]);
  useEffect(() => {
    if (!takesFocus || active === null) return;
    ref.current?.querySelector<HTMLElement>(`[data-index="${active}"]`)?.focus({ preventScroll: true });
  }, [takesFocus, active]);
  const keys = useRef<(e: KeyboardEvent) => void>(() => {});
  keys.current = (e: KeyboardEvent) => {
    if (e.key === 'Escape' || e.defaultPrevented) return;
    // Shortcuts with Ctrl, Alt or Cmd stay the workstation's.
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const to = menuStep(enabled, active ?? -1, e.key);
    if (to !== null) {
      setActive(to);
    } else if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && onSide) {
      onSide(e.key === 'ArrowRight' ? 1 : -1);
    } else if (e.key === 'Enter' || e.key === ' ') {
      const item = active === null ? undefined : items[active];
      if (item && !('separator' in item) && !item.disabled) {
        onClose();
        item.run();
      }
    } else if (isTab(e)) {
      onClose();
    } else if (e.key.length === 1) {
      // A letter goes to the next item whose label starts with it.
      const ch = e.key.toLowerCase();
      const at = active ?? -1;
      const order = [...enabled.filter((i) => i > at), ...enabled.filter((i) => i <= at)];
      const hit = order.find((i) => {
        const item = items[i];
        return !('separator' in item) && item.label.toLowerCase().startsWith(ch);
      });
      if (hit !== undefined) setActive(hit);
    } else if (!['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Backspace', 'Delete'].includes(e.key)) {
      return;
    }
    // Nothing of a key typed in a menu reaches what lies behind it.
    e.preventDefault();
    e.stopPropagation();
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);
  useLayoutEffect(() => {
    const el = ref.current!;
    setPos(placeMenu(anchor, el.offsetWidth, el.offsetHeight, window.innerWidth, window.innerHeight, area));
  }, [anchor, area]);
  useEffect(() => {
    const away = (e: PointerEvent) => {
      const t = e.target as Node;
      if (ref.current?.contains(t) || owner?.contains(t)) return;
      onClose();
    };
    const esc = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      onClose();
    };
    const close = () => onClose();
    const scrolled = (e: Event) => !ref.current?.contains(e.target as Node) && onClose();
    window.addEventListener('pointerdown', away, true);
    window.addEventListener('keydown', esc, true);
    window.addEventListener('blur', close);
    window.addEventListener('resize', close);
    window.addEventListener('scroll', scrolled, true);
    return () => {
      window.removeEventListener('pointerdown', away, true);
      window.removeEventListener('keydown', esc, true);
      window.removeEventListener('blur', close);
      window.removeEventListener('resize', close);
      window.removeEventListener('scroll', scrolled, true);
    };
  }, [onClose, owner]);
  return (
    <div ref={ref} role="menu" tabIndex={-1} onMouseDown={(e) => e.preventDefault()}
      style={{ position: 'fixed', left: pos?.left ?? 0, top: pos?.top ?? 0, visibility: pos ? 'visible' : 'hidden' }}
      className="z-[1800] outline-none min-w-52 max-w-[calc(100vw-16px)] rounded-lg border border-line bg-panel/95 p-1 text-xs text-fg shadow-2xl backdrop-blur-xl">
      {items.map((item, i) =>
        'separator' in item ? (
          <div key={i} role="separator" className="my-1 h-px bg-line/60" />
        ) : (
          <button key={i} type="button" role="menuitem" disabled={item.disabled} tabIndex={-1} data-label={item.label} data-index={i}
            data-active={active === i ? '' : undefined}
            onPointerEnter={() => !item.disabled && setActive(i)}
            aria-checked={item.checked === undefined ? undefined : item.checked}
            onClick={() => {
              onClose();
              item.run();
            }}
            className={`flex w-full items-center gap-2 whitespace-nowrap rounded px-2 py-1 text-left outline-none hover:bg-white/10 data-[active]:bg-white/10 disabled:opacity-40 disabled:hover:bg-transparent ${
              item.danger ? 'text-danger' : ''
            }`}>
            <span className="flex w-3 justify-center">{item.checked ? '✓' : item.icon ?? ''}</span>
            <span className="flex-1">{item.label}</span>
            {item.hint && <span className="pl-4 font-mono text-fg-dim">{keyHint(item.hint)}</span>}
          </button>
        ),
      )}
    </div>
  );
}
