// The dialog that offers the copies of unsaved notes and files kept from earlier sessions.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useRecovery, type RecoveryCopy, type RecoverySession } from './drafts';
import {
  choiceRunner, defaultChoiceDeps, discardSession, exportCopy, readCopy, restoreNote, type ChoiceOutcome,
} from './recoveryChoices';

const PREVIEW_CHARS = 4000;
const button =
  'rounded-md border border-line px-2.5 py-1 text-xs hover:bg-white/10 disabled:cursor-not-allowed disabled:opacity-50';

interface Selected {
  session: RecoverySession;
  index: number;
  copy: RecoveryCopy;
}

function heading(s: RecoverySession): string {
  return s.updated ? new Date(s.updated).toLocaleString() : 'Unreadable recovery session';
}

function RecoveryView() {
  const { sessions, pending, error, listError, retry, refresh } = useRecovery();
  const [busy, setBusy] = useState(false);
  const [feedback, setFeedback] = useState<string | null>(null);
  const [alert, setAlert] = useState<string | null>(null);
  const [selected, setSelected] = useState<Selected | null>(null);
  const runner = useMemo(() => choiceRunner(setBusy), []);
  const ref = useRef<HTMLDialogElement>(null);

  const close = () => {
    if (!runner.busy) useRecovery.setState({ open: false });
  };

  useEffect(() => {
    const back = document.activeElement as HTMLElement | null;
    const d = ref.current!;
    if (!d.open) d.showModal?.();
    void refresh();
    return () => back?.focus?.();
  }, [refresh]);

  const act = async (choice: () => Promise<string | null>, after?: (o: ChoiceOutcome) => void) => {
    const outcome = await runner.run(choice);
    if (!outcome) return;
    setFeedback(outcome.feedback);
    setAlert(outcome.alert);
    after?.(outcome);
  };

  const deps = defaultChoiceDeps;
  const status = error ?? (pending
    ? 'Writing the latest note/file recovery copy…'
    : 'Note/file recovery writer is idle. This is not a backup of every app.');

  return (
    <dialog
      ref={ref}
      aria-modal="true"
      aria-label="Local draft recovery"
      data-recovery-dialog
      onCancel={(e) => {
        e.preventDefault();
        close();
      }}
      className="m-auto max-h-[85vh] w-[640px] overflow-auto rounded-xl border border-line bg-panel p-0 text-fg shadow-2xl backdrop:bg-black/50"
    >
      <div className="flex flex-col gap-3 p-5 text-sm">
        <h2 className="text-base font-semibold">Local draft recovery</h2>
        <p className="text-fg-dim">
          Copies can be incomplete or already saved. Restore creates a new note or file—never an automatic
          overwrite. Copies stay here until you discard them.
        </p>
        <p role="status" data-recovery-status className={error ? 'text-danger' : 'text-fg-dim'}>{status}</p>
        {error && retry && (
          <div>
            <button type="button" className={button} disabled={busy} onClick={() => retry()}>
              Retry recovery write
            </button>
          </div>
        )}
        {listError && <p role="alert" className="text-danger">{listError}</p>}
        {alert && <p role="alert" className="text-danger">{alert}</p>}
        {feedback && <p role="status" data-recovery-feedback>{feedback}</p>}
        <div className="flex gap-2">
          <button type="button" className={button} disabled={busy}
            onClick={() => void act(async () => (setSelected(null), await refresh(), null))}>
            Reload list
          </button>
        </div>
        {sessions.length === 0 && !listError && <p className="text-fg-dim">No retained drafts from previous sessions.</p>}
        {sessions.map((s) => (
          <section key={s.session} data-recovery-session={s.session} className="rounded-md border border-line p-3">
            <h3 className="mb-2 font-semibold">{heading(s)}</h3>
            {s.error ? (
              <>
                <p role="alert" className="text-danger">{s.error}</p>
                {/* A damaged copy cannot be read back; the user may clear it away. */}
                {s.error.startsWith('Unreadable') && (
                  <button type="button" className={`${button} mt-2 text-danger`} disabled={busy} data-discard-unreadable
                    onClick={() => void act(async () => {
                      const done = await discardSession(deps, s);
                      if (done) await refresh();
                      return done;
                    })}>
                    Discard this unreadable session
                  </button>
                )}
              </>
            ) : (
              <div className="flex flex-wrap gap-2">
                {s.items.map((label, index) => (
                  <button key={index} type="button" className={button} disabled={busy}
                    aria-pressed={selected?.session.session === s.session && selected.index === index}
                    onClick={() => void act(async () => {
                      const copy = await readCopy(deps, s, index);
                      setSelected({ session: s, index, copy });
                      return null;
                    })}>
                    {label}
                  </button>
                ))}
                <button type="button" className={`${button} text-danger`} disabled={busy}
                  onClick={() => void act(async () => {
                    const done = await discardSession(deps, s);
                    if (done) {
                      setSelected(null);
                      await refresh();
                    }
                    return done;
                  })}>
                  Discard this session’s copies
                </button>
              </div>
            )}
          </section>
        ))}
        {selected && (
          <section data-recovery-selected className="rounded-md border border-accent/50 p-3">
            <h3 className="mb-2 break-all font-semibold">
              {selected.copy.kind === 'file' ? selected.copy.path : selected.copy.title}
            </h3>
            <pre className="max-h-60 overflow-auto whitespace-pre-wrap rounded bg-black/30 p-2 text-xs">
              {(selected.copy.kind === 'file' ? selected.copy.contents : selected.copy.plaintext).slice(0, PREVIEW_CHARS)}
            </pre>
            <div className="mt-2 flex gap-2">
              <button type="button" className={button} disabled={busy}
                onClick={() => void act(() => exportCopy(deps, selected.session, selected.index, selected.copy))}>
                Save a new file copy
              </button>
              {selected.copy.kind === 'note' && (
                <button type="button" className={button} disabled={busy}
                  onClick={() => void act(() => restoreNote(deps, selected.session, selected.index))}>
                  Restore as new note
                </button>
              )}
            </div>
          </section>
        )}
        <div className="flex justify-end">
          <button type="button" className={button} disabled={busy} onClick={close}>Close</button>
        </div>
      </div>
    </dialog>
  );
}

/** Shown while the recovery store says so; its selection is gone once it closes. */
export function RecoveryDialog() {
  const open = useRecovery((s) => s.open);
  return open ? <RecoveryView /> : null;
}
