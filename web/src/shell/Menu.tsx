// A dropdown or context menu: items with an optional hint, icon or check mark, separators, danger
// style. It stays 8 px inside the page, opens above its anchor when it would overflow the bottom,
// and closes on a press outside, Escape, loss of window focus, a resize or any scroll.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { keyHint } from './hotkeys';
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

export function Menu({ items, onClose, anchor, owner, area }: {
  items: MenuItem[];
  onClose: () => void;
  anchor: MenuAnchor;
  /** Presses inside this element (the menu's button) do not count as outside. */
  owner?: Element | null;
  /** Where the menu must stay besides the page, for a menu drawn on the page's layer. */
  area?: MenuArea;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  // The tooltip of the button that opened the menu would lie over it.
  useEffect(() => holdPressedTooltip(), []);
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
    <div ref={ref} role="menu" onMouseDown={(e) => e.preventDefault()}
      style={{ position: 'fixed', left: pos?.left ?? 0, top: pos?.top ?? 0, visibility: pos ? 'visible' : 'hidden' }}
      className="z-[1800] min-w-52 max-w-[calc(100vw-16px)] rounded-lg border border-line bg-panel/95 p-1 text-xs text-fg shadow-2xl backdrop-blur-xl">
      {items.map((item, i) =>
        'separator' in item ? (
          <div key={i} role="separator" className="my-1 h-px bg-line/60" />
        ) : (
          <button key={i} type="button" role="menuitem" disabled={item.disabled}
            aria-checked={item.checked === undefined ? undefined : item.checked}
            onClick={() => {
              onClose();
              item.run();
            }}
            className={`flex w-full items-center gap-2 whitespace-nowrap rounded px-2 py-1 text-left hover:bg-white/10 disabled:opacity-40 disabled:hover:bg-transparent ${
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
