// Shows the editor's questions of choice.ts, the oldest first, as a modal dialog.
import { useEffect, useRef } from 'react';
import { useChoices } from '../choice';
import { rememberFocus } from '../../../shell/focusManager';

export function ChoiceHost() {
  const head = useChoices((s) => s.queue[0]);
  useEffect(() => {
    useChoices.setState({ hosts: useChoices.getState().hosts + 1 });
    return () => {
      const s = useChoices.getState();
      // The last host going away cancels what nobody can answer any more.
      if (s.hosts === 1) s.queue.forEach((p) => p.answer(null));
      useChoices.setState({ hosts: useChoices.getState().hosts - 1 });
    };
  }, []);
  return head ? <ChoiceDialog key={head.title + head.body} /> : null;
}

function ChoiceDialog() {
  const req = useChoices((s) => s.queue[0]);
  const ref = useRef<HTMLDialogElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    const restore = rememberFocus();
    if (!ref.current!.open) ref.current!.showModal?.();
    // Enter takes the safe answer: these questions overwrite, discard or end something.
    cancel.current?.focus();
    return restore;
  }, []);
  if (!req) return null;
  return (
    <dialog
      ref={ref}
      aria-modal="true"
      aria-label={req.title}
      data-choice-dialog
      onCancel={(e) => {
        e.preventDefault();
        req.answer(null);
      }}
      className="m-auto w-[440px] rounded-xl border border-line bg-panel p-0 text-fg shadow-2xl backdrop:bg-black/50"
    >
      <div className="p-5">
        <h2 className="text-base font-semibold">{req.title}</h2>
        <p className="mt-2 whitespace-pre-wrap text-sm text-fg-dim">{req.body}</p>
        <div className="mt-5 flex justify-end gap-2">
          {req.choices.map((c) => (
            <button
              key={c.value}
              type="button"
              data-choice={c.value}
              className={`rounded-md px-3 py-1.5 text-sm ${
                c.primary ? 'bg-accent font-semibold text-black' : c.danger ? 'border border-danger/60 text-danger hover:bg-danger/10' : 'border border-line hover:bg-white/10'
              }`}
              onClick={() => req.answer(c.value)}
            >
              {c.label}
            </button>
          ))}
          <button ref={cancel} type="button" data-choice="cancel" className="rounded-md border border-line px-3 py-1.5 text-sm hover:bg-white/10" onClick={() => req.answer(null)}>
            Cancel
          </button>
        </div>
      </div>
    </dialog>
  );
}
