// A dropdown or context menu: items with an optional hint or check mark, separators, danger style.
import { useEffect, useRef } from 'react';

export type MenuItem =
  | { separator: true }
  | { label: string; hint?: string; checked?: boolean; danger?: boolean; disabled?: boolean; run: () => void };

export function Menu({ items, onClose, style }: { items: MenuItem[]; onClose: () => void; style?: React.CSSProperties }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const away = (e: PointerEvent) => {
      if (ref.current && !ref.current.parentElement?.contains(e.target as Node)) onClose();
    };
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('pointerdown', away, true);
    window.addEventListener('keydown', esc);
    return () => {
      window.removeEventListener('pointerdown', away, true);
      window.removeEventListener('keydown', esc);
    };
  }, [onClose]);
  return (
    <div ref={ref} role="menu" style={style}
      className="absolute left-0 top-7 z-[1800] min-w-52 rounded-lg border border-line bg-panel/95 p-1 text-xs shadow-2xl backdrop-blur-xl">
      {items.map((item, i) =>
        'separator' in item ? (
          <div key={i} className="my-1 h-px bg-line/60" />
        ) : (
          <button key={i} type="button" role="menuitem" disabled={item.disabled}
            onClick={() => {
              onClose();
              item.run();
            }}
            className={`flex w-full items-center gap-2 rounded px-2 py-1 text-left hover:bg-white/10 disabled:opacity-40 disabled:hover:bg-transparent ${
              item.danger ? 'text-danger' : ''
            }`}>
            <span className="w-3">{item.checked ? '✓' : ''}</span>
            <span className="flex-1">{item.label}</span>
            {item.hint && <span className="font-mono text-fg-dim">{item.hint}</span>}
          </button>
        ),
      )}
    </div>
  );
}
