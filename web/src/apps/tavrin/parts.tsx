// Small pieces the board's views share: status tags and dots, and the in-window modal.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { statusColor, statusLabel, wasInterrupted } from './model';

export function StatusDot({ status }: { status: string }) {
  return (
    <span className={`inline-block h-2 w-2 shrink-0 rounded-full ${status === 'running' ? 'animate-pulse' : ''}`}
      style={{ background: statusColor(status) }} />
  );
}

export function StatusTag({ status }: { status: string }) {
  const c = statusColor(status);
  return (
    <span data-status-tag={status} className="shrink-0 rounded border px-1.5 py-px font-mono text-[10px] font-semibold tracking-wider"
      style={{ color: c, borderColor: `${c}66`, background: `${c}14` }}>
      {statusLabel(status)}
    </span>
  );
}

/** Marks a task (or agent) whose run the app's restart cut short; nothing otherwise. */
export function InterruptedMark({ agents }: { agents: { status: string; output: string }[] }) {
  if (!agents.some(wasInterrupted)) return null;
  return (
    <span data-interrupted title="The app was closed while this ran; its feed up to then is kept"
      className="shrink-0 self-start rounded bg-red-400/10 px-1.5 py-px font-mono text-[10px] text-red-300">interrupted by restart</span>
  );
}

const open: object[] = [];

/** A modal over the Tavrin window; Escape or a press on the backdrop closes it. */
export function Modal({ label, onClose, children, data, wide }: {
  label: string; onClose: () => void; children: ReactNode; data: string; wide?: boolean;
}) {
  useEffect(() => {
    const me = {};
    open.push(me);
    const onKey = (e: KeyboardEvent) => {
      // Only the topmost modal closes: the report viewer over the task window goes first.
      if (e.key !== 'Escape' || open[open.length - 1] !== me) return;
      e.preventDefault();
      e.stopPropagation();
      onClose();
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      open.splice(open.indexOf(me), 1);
    };
  }, [onClose]);
  // Centred as it opens, then its top stays put: rows added later grow it downward (and it
  // scrolls inside once it reaches the bottom) instead of sliding the fields under the pointer.
  const box = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState<number | null>(null);
  useLayoutEffect(() => {
    const el = box.current;
    const page = el?.parentElement;
    if (!el || !page) return;
    const pad = parseFloat(getComputedStyle(page).paddingTop) || 0;
    setTop(Math.max(0, Math.floor((page.clientHeight - 2 * pad - el.offsetHeight) / 2)));
  }, []);
  return (
    <div data-tavrin-backdrop className={`absolute inset-0 z-30 flex justify-center bg-black/60 p-6 backdrop-blur-sm ${top === null ? 'items-center' : 'items-start'}`}
      onPointerDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={box} role="dialog" aria-modal="true" aria-label={label} {...{ [data]: '' }}
        style={top === null ? undefined : { marginTop: top, maxHeight: `calc(100% - ${top}px)` }}
        className={`flex max-h-full w-full ${wide ? 'max-w-[1100px]' : 'max-w-[760px]'} flex-col overflow-hidden rounded-xl border border-line bg-[#0c0b14] shadow-2xl`}>
        {children}
      </div>
    </div>
  );
}
