import { useEffect, useRef, useState } from 'react';
import { keyHint } from './hotkeys';
import { useToasts, type ToastKind } from './toasts';

// The stack's place under the menu bar at the right, and its width.
const TOP = 48;
const RIGHT = 16;
const WIDTH = 320;

type Box = { left: number; right: number; bottom: number };

/** The stack's top: under the menu bar, and below any close button of an open dialog that would
 * lie under the stack's column, so that no toast covers the way out of the dialog. */
export function stackTop(closeButtons: readonly Box[], pageWidth: number): number {
  const left = pageWidth - RIGHT - WIDTH;
  const right = pageWidth - RIGHT;
  let top = TOP;
  for (const b of closeButtons) if (b.right > left && b.left < right && b.bottom > TOP) top = Math.max(top, b.bottom + 8);
  return top;
}

const dialogCloseButtons = (): Box[] =>
  [...document.querySelectorAll('[aria-modal="true"] [aria-label="Close"]')].map((el) => el.getBoundingClientRect());

/** Follows the dialogs while toasts show: dialogs come and go with the page's content. */
function useStackTop(active: boolean): number {
  const [top, setTop] = useState(TOP);
  const frame = useRef(0);
  useEffect(() => {
    if (!active) return;
    const measure = () => {
      cancelAnimationFrame(frame.current);
      frame.current = requestAnimationFrame(() => setTop(stackTop(dialogCloseButtons(), window.innerWidth)));
    };
    measure();
    const watch = new MutationObserver(measure);
    watch.observe(document.body, { childList: true, subtree: true });
    window.addEventListener('resize', measure);
    return () => {
      cancelAnimationFrame(frame.current);
      watch.disconnect();
      window.removeEventListener('resize', measure);
    };
  }, [active]);
  return top;
}

const ACCENT: Record<ToastKind, string> = {
  info: 'border-l-accent',
  success: 'border-l-ok',
  warning: 'border-l-warn',
  error: 'border-l-danger',
};

export function ToastStack() {
  const visible = useToasts((s) => s.visible);
  const { dismiss, pause, resume } = useToasts.getState();
  const top = useStackTop(visible.length > 0);
  return (
    <div className="pointer-events-none fixed z-[2000] flex flex-col gap-2" style={{ top, right: RIGHT, width: WIDTH }} data-toast-stack>
      {visible.map((t) => (
        <div
          key={t.id}
          role={t.kind === 'error' ? 'alert' : 'status'}
          data-toast={t.kind}
          onMouseEnter={() => pause(t.id)}
          onMouseLeave={() => resume(t.id)}
          className={`pointer-events-auto rounded-md border border-line border-l-4 ${ACCENT[t.kind]} bg-panel/95 p-3 shadow-xl backdrop-blur`}
        >
          <div className="flex items-start gap-2">
            <div className="min-w-0 flex-1">
              <div className="text-sm font-semibold">
                {keyHint(t.title)}
                {t.count && <span className="ml-1.5 rounded bg-white/10 px-1 text-xs font-normal text-fg-dim" data-toast-count>×{t.count}</span>}
              </div>
              {t.body && <div className="mt-1 whitespace-pre-line break-words text-xs text-fg-dim">{keyHint(t.body)}</div>}
              {t.action && (
                <button
                  type="button"
                  className="mt-2 rounded border border-line px-2 py-0.5 text-xs hover:bg-white/10"
                  onClick={() => {
                    dismiss(t.id);
                    t.action!.run();
                  }}
                >
                  {t.action.label}
                </button>
              )}
            </div>
            <button
              type="button"
              title="Dismiss"
              aria-label="Dismiss"
              className="text-fg-dim hover:text-fg"
              onClick={() => dismiss(t.id)}
            >
              ×
            </button>
          </div>
        </div>
      ))}
    </div>
  );
}
