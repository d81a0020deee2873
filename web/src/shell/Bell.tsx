// The menu bar's notification bell: unread badge and the toast history.
import { useEffect, useRef, useState } from 'react';
import { useToasts, unreadCount, type ToastKind } from './toasts';
import { useClock } from './clock';
import { keyHint } from './hotkeys';

export function bellTitle(count: number): string {
  if (count === 0) return 'Notifications';
  return `${count} new notification${count > 1 ? 's' : ''}`;
}

export function age(ms: number): string {
  const s = Math.floor(ms / 1000);
  if (s < 5) return 'now';
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

const DOT: Record<ToastKind, string> = { info: 'bg-accent', success: 'bg-ok', warning: 'bg-warn', error: 'bg-danger' };

function Panel({ onClose }: { onClose: () => void }) {
  const history = useToasts((s) => s.history);
  const now = useClock(30_000);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const away = (e: PointerEvent) => {
      if (ref.current && !ref.current.parentElement?.contains(e.target as Node)) onClose();
    };
    const esc = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.preventDefault();
      onClose();
    };
    window.addEventListener('pointerdown', away, true);
    window.addEventListener('keydown', esc);
    return () => {
      window.removeEventListener('pointerdown', away, true);
      window.removeEventListener('keydown', esc);
    };
  }, [onClose]);
  return (
    <div ref={ref} data-bell-panel
      className="absolute right-0 top-7 w-80 rounded-lg border border-line bg-panel/95 p-2 text-xs shadow-2xl backdrop-blur-xl">
      <div className="flex items-center justify-between px-1 pb-2">
        <span className="font-semibold">Notifications</span>
        <button type="button" className="text-fg-dim hover:text-fg" onClick={() => useToasts.getState().clearHistory()}>
          Clear all
        </button>
      </div>
      {history.length === 0 ? (
        <div className="px-1 py-4 text-center text-fg-dim">You’re all caught up.</div>
      ) : (
        <ul className="max-h-96 space-y-1 overflow-y-auto">
          {history.map((t) => (
            <li key={`${t.id}-${t.createdAt}`} className="flex gap-2 rounded px-1 py-1.5 hover:bg-white/5">
              <span className={`mt-1 h-2 w-2 shrink-0 rounded-full ${DOT[t.kind]}`} title={t.kind} />
              <div className="min-w-0 flex-1">
                <div className="truncate font-semibold">{keyHint(t.title)}</div>
                {t.body && <div className="whitespace-pre-line break-words text-fg-dim">{keyHint(t.body)}</div>}
              </div>
              <span className="shrink-0 font-mono text-fg-dim">{age(now.getTime() - t.createdAt)}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function Bell() {
  const count = useToasts(unreadCount);
  const [open, setOpen] = useState(false);
  const toggle = () => {
    if (!open) useToasts.getState().markAllRead();
    setOpen(!open);
  };
  return (
    <div className="relative">
      <button type="button" data-bell title={bellTitle(count)} aria-label={bellTitle(count)} onClick={toggle}
        className="relative flex items-center rounded px-1.5 py-1 hover:bg-white/10">
        <svg aria-hidden viewBox="0 0 16 16" className="h-3.5 w-3.5" fill="none" stroke="currentColor" strokeWidth="1.4">
          <path d="M4 11V7a4 4 0 0 1 8 0v4l1.2 1.5H2.8L4 11Z" strokeLinejoin="round" />
          <path d="M6.5 14a1.6 1.6 0 0 0 3 0" strokeLinecap="round" />
        </svg>
        {count > 0 && (
          <span data-bell-badge
            className="absolute -right-1 -top-0.5 min-w-[14px] rounded-full bg-danger px-1 text-center text-[9px] font-bold leading-[14px] text-white">
            {count > 9 ? '9+' : count}
          </span>
        )}
      </button>
      {open && <Panel onClose={() => setOpen(false)} />}
    </div>
  );
}
