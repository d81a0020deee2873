import { useToasts, type ToastKind } from './toasts';

const ACCENT: Record<ToastKind, string> = {
  info: 'border-l-accent',
  success: 'border-l-ok',
  warning: 'border-l-warn',
  error: 'border-l-danger',
};

export function ToastStack() {
  const visible = useToasts((s) => s.visible);
  const { dismiss, pause, resume } = useToasts.getState();
  return (
    <div className="pointer-events-none fixed right-4 top-12 z-[2000] flex w-80 flex-col gap-2">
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
              <div className="text-sm font-semibold">{t.title}</div>
              {t.body && <div className="mt-1 break-words text-xs text-fg-dim">{t.body}</div>}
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
