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
  // The keys come here from wherever they were, a plug-in's frame included (a press on the menu's
  // button leaves them there), and go back when the menu closes, unless its item put them elsewhere.
  useLayoutEffect(() => (keepFocus ? undefined : rememberFocus()), [keepFocus]);
  // Once placed: hidden until then, it could not take them.
  const placed = pos !== null;
  useLayoutEffect(() => {
    if (!placed) return;
    const el = ref.current!;
    const first = focusFirst ? el.querySelector<HTMLElement>('[role="menuitem"]:not(:disabled)') : null;
    (first ?? el).focus({ preventScroll: true });
    // Only once: a menu drawn again keeps the item the keys are on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [placed]);
  const onKeyDown = (e: React.KeyboardEvent) => {
    const el = ref.current!;
    const buttons = [...el.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')];
    const enabled = buttons.flatMap((b, i) => (b.disabled ? [] : [i]));
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const to = menuStep(enabled, at, e.key);
    if (to !== null) {
      e.preventDefault();
      buttons[to].focus({ preventScroll: true });
    } else if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && onSide) {
      e.preventDefault();
      onSide(e.key === 'ArrowRight' ? 1 : -1);
    } else if (e.key === ' ' && document.activeElement === el) {
      e.preventDefault();
    } else if (isTab(e)) {
      e.preventDefault();
      onClose();
    } else if (e.key.length === 1 && e.key !== ' ' && !e.ctrlKey && !e.metaKey && !e.altKey) {
      // A letter goes to the next item whose label starts with it.
      const ch = e.key.toLowerCase();
      const order = [...enabled.filter((i) => i > at), ...enabled.filter((i) => i <= at)];
      const hit = order.find((i) => (buttons[i].dataset.label ?? '').toLowerCase().startsWith(ch));
      if (hit !== undefined) buttons[hit].focus({ preventScroll: true });
      e.preventDefault();
    }
    // Nothing of a key typed in a menu reaches what lies behind it.
    e.stopPropagation();
  };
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
    <div ref={ref} role="menu" tabIndex={-1} onKeyDown={onKeyDown} onMouseDown={(e) => e.preventDefault()}
      style={{ position: 'fixed', left: pos?.left ?? 0, top: pos?.top ?? 0, visibility: pos ? 'visible' : 'hidden' }}
      className="z-[1800] outline-none min-w-52 max-w-[calc(100vw-16px)] rounded-lg border border-line bg-panel/95 p-1 text-xs text-fg shadow-2xl backdrop-blur-xl">
      {items.map((item, i) =>
        'separator' in item ? (
          <div key={i} role="separator" className="my-1 h-px bg-line/60" />
        ) : (
          <button key={i} type="button" role="menuitem" disabled={item.disabled} tabIndex={-1} data-label={item.label}
            onPointerEnter={(e) => !item.disabled && e.currentTarget.focus({ preventScroll: true })}
            aria-checked={item.checked === undefined ? undefined : item.checked}
            onClick={() => {
              onClose();
              item.run();
            }}
            className={`flex w-full items-center gap-2 whitespace-nowrap rounded px-2 py-1 text-left outline-none hover:bg-white/10 focus:bg-white/10 disabled:opacity-40 disabled:hover:bg-transparent ${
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
