// A number input that takes what is typed and settles the value only when the edit is committed
// (Enter, Tab or leaving the field). Clamping per keystroke would turn "0.4" into the minimum at
// its first digit, so values whose first digits fall below the range could never be typed.
import { useRef, useState, type InputHTMLAttributes } from 'react';

/** The committed value of a typed text: a finite number clamped to [min, max], or null to keep the old one. */
export function settleNumber(text: string, min?: number, max?: number): number | null {
  const t = text.trim();
  if (t === '') return null;
  let n = Number(t);
  if (!Number.isFinite(n)) return null;
  if (min !== undefined) n = Math.max(min, n);
  if (max !== undefined) n = Math.min(max, n);
  return n;
}

const shown = (v: number | undefined, digits: number) =>
  v === undefined || !Number.isFinite(v) ? '' : String(Math.round(v * 10 ** digits) / 10 ** digits);

type Props = Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'min' | 'max' | 'type' | 'defaultValue'> & {
  value: number | undefined;
  onCommit: (v: number) => void;
  min?: number;
  max?: number;
  /** Decimal places shown while the field is not being edited. */
  digits?: number;
  /** Shown instead of a value (e.g. "Mixed" for a selection whose values differ). */
  placeholder?: string;
};

export function NumberField({ value, onCommit, min, max, digits = 2, onKeyDown, onBlur, onFocus, ...rest }: Props) {
  // The text being typed; while null the field shows the current value, so a change made elsewhere
  // (undo, a slider, another selection) shows in an idle field.
  const [draft, setDraft] = useState<string | null>(null);
  const escaped = useRef(false);
  const commit = (text: string) => {
    const n = settleNumber(text, min, max);
    setDraft(null);
    if (n !== null && n !== value) onCommit(n);
  };
  return (
    <input
      {...rest}
      type="text"
      inputMode="decimal"
      value={draft ?? shown(value, digits)}
      onFocus={(e) => {
        escaped.current = false;
        onFocus?.(e);
      }}
      onChange={(e) => setDraft(e.target.value)}
      onKeyDown={(e) => {
        onKeyDown?.(e);
        if (e.defaultPrevented) return;
        if (e.key === 'Enter') {
          e.preventDefault();
          commit(e.currentTarget.value);
        } else if (e.key === 'Escape' && draft !== null) {
          e.preventDefault();
          e.stopPropagation();
          escaped.current = true;
          setDraft(null);
        } else if ((e.key === 'ArrowUp' || e.key === 'ArrowDown') && !e.altKey) {
          // Stepping commits at once, as a spinner would.
          e.preventDefault();
          const base = settleNumber(e.currentTarget.value) ?? value ?? 0;
          const step = Number(rest.step ?? 1) * (e.shiftKey ? 10 : 1);
          commit(String(Math.round((base + (e.key === 'ArrowUp' ? step : -step)) * 1e6) / 1e6));
        }
      }}
      onBlur={(e) => {
        if (draft !== null && !escaped.current) commit(e.currentTarget.value);
        else setDraft(null);
        onBlur?.(e);
      }}
    />
  );
}
