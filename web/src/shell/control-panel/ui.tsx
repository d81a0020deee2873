// Small pieces the Control Panel's pages share: cards, switches and badges.
import { useEffect, useRef, useState, type ReactNode } from 'react';

export function Card({ title, children, aside, testId }: { title: string; children: ReactNode; aside?: ReactNode; testId?: string }) {
  return (
    <section className="rounded-xl border border-line/70 bg-black/25 p-4" data-card={testId ?? title}>
      <div className="mb-3 flex items-center gap-2">
        <h3 className="font-mono text-[11px] uppercase tracking-[0.18em] text-fg-dim">{title}</h3>
        <div className="ml-auto flex items-center gap-2">{aside}</div>
      </div>
      {children}
    </section>
  );
}

export function Switch({ on, onChange, label, title, disabled }: {
  on: boolean; onChange: (on: boolean) => void; label?: string; title?: string; disabled?: boolean;
}) {
  return (
    <button type="button" role="switch" aria-checked={on} title={title} aria-label={label ?? title} disabled={disabled}
      onClick={() => onChange(!on)} className="flex items-center gap-2 text-xs text-fg-dim disabled:opacity-50">
      <span className={`relative h-4 w-7 rounded-full transition-colors ${on ? 'bg-accent/70' : 'bg-white/15'}`}>
        <span className={`absolute top-0.5 h-3 w-3 rounded-full bg-fg transition-all ${on ? 'left-3.5' : 'left-0.5'}`} />
      </span>
      {label && <span>{label}</span>}
    </button>
  );
}

export function Badge({ children, tone = 'dim' }: { children: ReactNode; tone?: 'dim' | 'ok' | 'warn' | 'accent' }) {
  const colour = { dim: 'border-line text-fg-dim', ok: 'border-ok/50 text-ok', warn: 'border-warn/50 text-warn', accent: 'border-accent/50 text-accent' }[tone];
  return <span className={`rounded border px-1.5 py-px font-mono text-[10px] uppercase tracking-wider ${colour}`} data-badge>{children}</span>;
}

export const inputClass =
  'w-full rounded-md border border-line bg-black/40 [color-scheme:dark] px-2 py-1.5 text-sm text-fg outline-none placeholder:text-fg-dim/70 focus:border-accent/60 disabled:opacity-50';

export const buttonClass =
  'rounded-md border border-line px-2.5 py-1 text-xs text-fg hover:bg-white/10 disabled:cursor-not-allowed disabled:opacity-50';

export const primaryButtonClass =
  'rounded-md border border-accent/60 bg-accent/15 px-3 py-1 text-xs text-accent hover:bg-accent/25 disabled:cursor-not-allowed disabled:opacity-50';

export const dangerButtonClass =
  'rounded-md border border-danger/50 px-2.5 py-1 text-xs text-danger hover:bg-danger/10 disabled:cursor-not-allowed disabled:opacity-50';

export function PageTitle({ children, sub }: { children: ReactNode; sub?: ReactNode }) {
  return (
    <div className="mb-4">
      <h2 className="text-lg font-semibold text-fg">{children}</h2>
      {sub && <p className="mt-1 text-xs text-fg-dim">{sub}</p>}
    </div>
  );
}

/** A pause in typing after which the field's text is kept, as if it had lost focus. */
export const COMMIT_DELAY_MS = 700;

/** A text setting that keeps what is typed and commits it on Enter (single line), Tab, leaving the
 *  field, the page closing while it is being edited, or a short pause in typing; Escape puts the
 *  stored value back. */

export function CommitText({ value, onCommit, label, multiline, disabled, placeholder, rows = 4, className }: {
  value: string; onCommit: (text: string) => void; label: string; multiline?: boolean; disabled?: boolean;
  placeholder?: string; rows?: number; className?: string;
}) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  // The latest draft and callback, so an edit still open when the panel closes is not lost:
  // an unmounting input gets no blur event.
  const pending = useRef<{ text: string; value: string; onCommit: (t: string) => void }>({ text, value, onCommit });
  pending.current = { text, value, onCommit };
  // What is typed is kept shortly after typing pauses, so a crash or a kill loses at most that pause.
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const flushPending = () => {
    clearTimeout(timer.current);
    timer.current = undefined;
    const p = pending.current;
    if (p.text !== p.value) p.onCommit(p.text);
  };
  useEffect(() => flushPending, []);
  const commit = () => {
    clearTimeout(timer.current);
    timer.current = undefined;
    if (text !== value) onCommit(text);
  };
  const common = {
    value: text, disabled, placeholder, 'aria-label': label,
    onChange: (e: { target: { value: string } }) => {
      setText(e.target.value);
      clearTimeout(timer.current);
      timer.current = setTimeout(flushPending, COMMIT_DELAY_MS);
    },
    onBlur: commit,
    onKeyDown: (e: React.KeyboardEvent) => {
      if (e.nativeEvent.isComposing) return;
      if (e.key === 'Enter' && !multiline) {
        e.preventDefault();
        commit();
      } else if (e.key === 'Escape' && text !== value) {
        // Undo the draft; the panel closes only on an Escape in an unchanged field.
        e.preventDefault();
        e.nativeEvent.preventDefault();
        clearTimeout(timer.current);
        timer.current = undefined;
        setText(value);
      }
    },
    className: `${inputClass} ${className ?? ''}`,
  };
  return multiline ? <textarea rows={rows} {...common} /> : <input {...common} />;
}
