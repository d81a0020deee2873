// A modal layer over the desktop: a dimmed backdrop whose press closes it, and Escape. It takes the
// keyboard while open and gives it back when it closes.
import { useEffect, useRef, type ReactNode } from 'react';
import { innermostModal, rememberFocus } from './focusManager';

export function Overlay({ label, onClose, children, data, boxClass = '' }: {
  label: string; onClose: () => void; children: ReactNode; data?: string;
  /** Added to the box's classes, e.g. a fixed height. */
  boxClass?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const restore = rememberFocus();
    if (box.current && !box.current.contains(document.activeElement)) box.current.focus({ preventScroll: true });
    return restore;
  }, []);
  useEffect(() => {
    // Escape closes the overlay only when nothing inside it (a menu, a list) took it first and no
    // other modal lies above it.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || innermostModal() !== box.current) return;
      e.preventDefault();
      onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <div className="fixed inset-0 z-[2100] flex items-center justify-center bg-black/55 backdrop-blur-sm"
      onPointerDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={box} tabIndex={-1} role="dialog" aria-modal="true" aria-label={label} {...(data ? { [data]: '' } : {})}
        className={`flex max-h-[80vh] w-[720px] outline-none max-w-[calc(100vw-32px)] flex-col overflow-hidden rounded-xl border border-line bg-panel/95 text-fg shadow-2xl backdrop-blur-xl ${boxClass}`}>
        {children}
      </div>
    </div>
  );
}
