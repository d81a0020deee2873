// A modal layer over the desktop: a dimmed backdrop whose press closes it, and Escape.
import { useEffect, type ReactNode } from 'react';

export function Overlay({ label, onClose, children, data, boxClass = '' }: {
  label: string; onClose: () => void; children: ReactNode; data?: string;
  /** Added to the box's classes, e.g. a fixed height. */
  boxClass?: string;
}) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || document.querySelector('dialog[open]')) return;
      e.preventDefault();
      e.stopPropagation();
      onClose();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [onClose]);
  return (
    <div className="fixed inset-0 z-[2100] flex items-center justify-center bg-black/55 backdrop-blur-sm"
      onPointerDown={(e) => e.target === e.currentTarget && onClose()}>
      <div role="dialog" aria-modal="true" aria-label={label} {...(data ? { [data]: '' } : {})}
        className={`flex max-h-[80vh] w-[720px] max-w-[calc(100vw-32px)] flex-col overflow-hidden rounded-xl border border-line bg-panel/95 text-fg shadow-2xl backdrop-blur-xl ${boxClass}`}>
        {children}
      </div>
    </div>
  );
}
