// In-page confirm and prompt dialogs. Without a mounted host, or while one of the same kind is
// open, a request answers false or null at once instead of throwing.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { create } from 'zustand';
import { isTab, rememberFocus } from './focusManager';

export interface ConfirmRequest {
  title: string;
  body?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  resolve(ok: boolean): void;
}
export interface PromptRequest {
  title: string;
  label?: string;
  initialValue?: string;
  /** The part of the initial value selected at first (start and end offsets); all of it by default. */
  selection?: [number, number];
  placeholder?: string;
  confirmLabel?: string;
  resolve(text: string | null): void;
}

/** A question with several answers besides Cancel; the answer is the chosen value, or null. */
export interface ChoiceRequest {
  title: string;
  body?: string;
  choices: { value: string; label: string; primary?: boolean; danger?: boolean }[];
  resolve(value: string | null): void;
}

interface DialogState {
  hosts: number;
  confirm: ConfirmRequest | null;
  prompt: PromptRequest | null;
  choice: ChoiceRequest | null;
}
export const useDialogs = create<DialogState>(() => ({ hosts: 0, confirm: null, prompt: null, choice: null }));

export function chooseDialog<T extends string>(
  opts: Omit<ChoiceRequest, 'resolve' | 'choices'> & { choices: { value: T; label: string; primary?: boolean; danger?: boolean }[] },
): Promise<T | null> {
  const s = useDialogs.getState();
  if (s.hosts === 0 || s.choice) return Promise.resolve(null);
  return new Promise((resolve) =>
    useDialogs.setState({
      choice: { ...opts, resolve: (v) => (useDialogs.setState({ choice: null }), resolve(v as T | null)) },
    }),
  );
}

export function confirmDialog(opts: Omit<ConfirmRequest, 'resolve'>): Promise<boolean> {
  const s = useDialogs.getState();
  if (s.hosts === 0 || s.confirm) return Promise.resolve(false);
  return new Promise((resolve) =>
    useDialogs.setState({ confirm: { ...opts, resolve: (ok) => (useDialogs.setState({ confirm: null }), resolve(ok)) } }),
  );
}

export function promptDialog(opts: Omit<PromptRequest, 'resolve'>): Promise<string | null> {
  const s = useDialogs.getState();
  if (s.hosts === 0 || s.prompt) return Promise.resolve(null);
  return new Promise((resolve) =>
    useDialogs.setState({
      prompt: {
        ...opts,
        resolve: (text) => {
          useDialogs.setState({ prompt: null });
          const t = text?.trim() ?? '';
          resolve(t === '' ? null : t);
        },
      },
    }),
  );
}

// Tab and Shift+Tab stay among the dialog's enabled buttons and inputs.
function trapTab(e: ReactKeyboardEvent<HTMLDialogElement>) {
  if (!isTab(e)) return;
  const items = [...e.currentTarget.querySelectorAll<HTMLElement>('button:not(:disabled), input:not(:disabled)')];
  if (items.length === 0) return;
  const i = items.indexOf(document.activeElement as HTMLElement);
  const next = items[(i + (e.shiftKey ? -1 : 1) + items.length) % items.length];
  e.preventDefault();
  next.focus();
}

function Modal({ onCancel, children, label }: { onCancel: () => void; children: React.ReactNode; label: string }) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const restore = rememberFocus();
    const d = ref.current!;
    if (!d.open) d.showModal?.();
    return restore;
  }, []);
  return (
    <dialog
      ref={ref}
      aria-modal="true"
      aria-label={label}
      onCancel={(e) => {
        e.preventDefault();
        onCancel();
      }}
      onKeyDown={trapTab}
      onPointerDown={(e) => e.target === e.currentTarget && onCancel()}
      className="m-auto w-[400px] rounded-xl border border-line bg-panel p-0 text-fg shadow-2xl backdrop:bg-black/50"
    >
      <div className="p-5">{children}</div>
    </dialog>
  );
}

const button = 'rounded-md px-3 py-1.5 text-sm';

function ConfirmView({ req }: { req: ConfirmRequest }) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  return (
    <Modal onCancel={() => req.resolve(false)} label={req.title}>
      <div data-confirm-dialog>
        <h2 className="text-base font-semibold">{req.title}</h2>
        {req.body && <p className="mt-2 whitespace-pre-wrap text-sm text-fg-dim">{req.body}</p>}
        <div className="mt-5 flex justify-end gap-2">
          <button ref={cancel} type="button" className={`${button} border border-line hover:bg-white/10`}
            onClick={() => req.resolve(false)}>{req.cancelLabel ?? 'Cancel'}</button>
          <button type="button" data-danger={req.danger ? '' : undefined}
            className={`${button} font-semibold ${req.danger ? 'bg-danger text-black' : 'bg-accent text-black'}`}
            onClick={() => req.resolve(true)}>{req.confirmLabel ?? 'Confirm'}</button>
        </div>
      </div>
    </Modal>
  );
}

function ChoiceView({ req }: { req: ChoiceRequest }) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  return (
    <Modal onCancel={() => req.resolve(null)} label={req.title}>
      <div data-choose-dialog>
        <h2 className="text-base font-semibold">{req.title}</h2>
        {req.body && <p className="mt-2 whitespace-pre-wrap text-sm text-fg-dim">{req.body}</p>}
        <div className="mt-5 flex flex-wrap justify-end gap-2">
          <button ref={cancel} type="button" className={`${button} border border-line hover:bg-white/10`}
            onClick={() => req.resolve(null)}>Cancel</button>
          {req.choices.map((c) => (
            <button key={c.value} type="button" data-choice={c.value}
              className={`${button} ${c.primary ? 'bg-accent font-semibold text-black' : c.danger ? 'border border-danger text-danger hover:bg-danger/10' : 'border border-line hover:bg-white/10'}`}
              onClick={() => req.resolve(c.value)}>{c.label}</button>
          ))}
        </div>
      </div>
    </Modal>
  );
}

function PromptView({ req }: { req: PromptRequest }) {
  const [value, setValue] = useState(req.initialValue ?? '');
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    if (req.selection) input.current?.setSelectionRange(...req.selection);
    else input.current?.select();
  }, []);
  return (
    <Modal onCancel={() => req.resolve(null)} label={req.title}>
      <div data-prompt-dialog>
        <h2 className="text-base font-semibold">{req.title}</h2>
        <label className="mt-3 block text-xs text-fg-dim">
          {req.label}
          <input ref={input} value={value} placeholder={req.placeholder} onChange={(e) => setValue(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
                e.preventDefault();
                req.resolve(value);
              }
            }}
            className="mt-1 block w-full rounded-md border border-line bg-black/30 px-2 py-1.5 text-sm text-fg outline-none focus:border-accent" />
        </label>
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" className={`${button} border border-line hover:bg-white/10`}
            onClick={() => req.resolve(null)}>Cancel</button>
          <button type="button" className={`${button} bg-accent font-semibold text-black`}
            onClick={() => req.resolve(value)}>{req.confirmLabel ?? 'OK'}</button>
        </div>
      </div>
    </Modal>
  );
}

export function DialogHost() {
  const confirm = useDialogs((s) => s.confirm);
  const prompt = useDialogs((s) => s.prompt);
  const choice = useDialogs((s) => s.choice);
  useEffect(() => {
    useDialogs.setState((s) => ({ hosts: s.hosts + 1 }));
    return () => useDialogs.setState((s) => ({ hosts: s.hosts - 1 }));
  }, []);
  return (
    <>
      {prompt && <PromptView key="prompt" req={prompt} />}
      {confirm && <ConfirmView key="confirm" req={confirm} />}
      {choice && <ChoiceView key="choice" req={choice} />}
    </>
  );
}
