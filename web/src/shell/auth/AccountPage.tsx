// The Control Panel's Account page: turn the sign-in on, change the password, lock, turn it off.
import { useState } from 'react';
import { toast } from '../toasts';
import { useControlPanel } from '../control-panel/store';
import { Badge, buttonClass, Card, dangerButtonClass, inputClass, PageTitle, primaryButtonClass } from '../control-panel/ui';
import { CHANGE_FAILED, useAuth } from './auth';
import { changeFormErrors, enableFormErrors, errorAfterEdit } from './password';

function Secret({ label, value, onChange, reveal, autoFocus }: {
  label: string; value: string; onChange: (v: string) => void; reveal?: boolean; autoFocus?: boolean;
}) {
  const [shown, setShown] = useState(false);
  return (
    <label className="block">
      <span className="mb-1 block text-xs text-fg-dim">{label}</span>
      <span className="relative block">
        <input className={inputClass} aria-label={label} type={shown ? 'text' : 'password'} value={value} autoFocus={autoFocus}
          onChange={(e) => onChange(e.target.value)} />
        {reveal && (
          <button type="button" onClick={() => setShown((s) => !s)} title={shown ? 'Hide password' : 'Show password'}
            className="absolute right-2 top-1/2 -translate-y-1/2 text-[11px] text-fg-dim">{shown ? 'hide' : 'show'}</button>
        )}
      </span>
    </label>
  );
}

function EnableForm() {
  const busy = useAuth((s) => s.busy);
  const [f, setF] = useState({ display: '', username: '', password: '', confirm: '' });
  const [error, setError] = useState<string | null>(null);
  const set = (k: keyof typeof f) => (v: string) => {
    const next = { ...f, [k]: v };
    setF(next);
    setError((e) => errorAfterEdit(e, enableFormErrors(next)));
  };
  const enable = async () => {
    const wrong = enableFormErrors(f);
    if (wrong.length) return setError(wrong[0]);
    setError(null);
    try {
      await useAuth.getState().createAccount(f.username, f.password, f.display);
      toast.success('Sign-in enabled');
    } catch {
      setError("Couldn't enable sign-in.");
    }
  };
  return (
    <Card title="Sign-in" aside={<Badge>sign-in disabled</Badge>}>
      <p className="mb-3 text-xs text-fg-dim">
        Optional. Add a username and password to lock Vorne Davaduru behind a sign-in screen on launch. This is a privacy gate, not disk encryption — and forgetting it never costs you data (there's a reset on the lock screen that keeps everything).
      </p>
      {/* A form, so that Enter in any field (the last one, Confirm, above all) enables too. */}
      <form onSubmit={(e) => { e.preventDefault(); if (!busy && f.username && f.password) void enable(); }}>
        <div className="grid grid-cols-2 gap-3">
          <label className="col-span-2 block">
            <span className="mb-1 block text-xs text-fg-dim">Display name</span>
            <input className={inputClass} aria-label="Display name" placeholder="What should I call you?" value={f.display} onChange={(e) => set('display')(e.target.value)} />
          </label>
          <label className="col-span-2 block">
            <span className="mb-1 block text-xs text-fg-dim">Username</span>
            <input className={inputClass} aria-label="Username" value={f.username} onChange={(e) => set('username')(e.target.value)} />
          </label>
          <Secret label="Password" value={f.password} onChange={set('password')} reveal />
          <Secret label="Confirm" value={f.confirm} onChange={set('confirm')} />
        </div>
        {error && <p role="alert" className="mt-2 text-xs text-danger">{error}</p>}
        <button type="submit" className={`${primaryButtonClass} mt-3`} disabled={busy || !f.username || !f.password}>
          Enable sign-in
        </button>
      </form>
    </Card>
  );
}

function AccountCard() {
  const { username, displayName, busy } = useAuth();
  const [changing, setChanging] = useState(false);
  const [askDisable, setAskDisable] = useState(false);
  const [f, setF] = useState({ current: '', next: '', confirm: '' });
  const [error, setError] = useState<string | null>(null);
  const set = (k: keyof typeof f) => (v: string) => {
    const next = { ...f, [k]: v };
    setF(next);
    // A wrong current password is only known after saving; editing any field answers it.
    setError((e) => errorAfterEdit(e, changeFormErrors(next)));
  };
  const save = async () => {
    const wrong = changeFormErrors(f);
    if (wrong.length) return setError(wrong[0]);
    setError(null);
    if (await useAuth.getState().changePassword(f.current, f.next)) {
      toast.success('Password changed');
      setChanging(false);
      setF({ current: '', next: '', confirm: '' });
    } else setError(useAuth.getState().error ?? CHANGE_FAILED);
  };
  return (
    <Card title="Account" aside={<Badge tone="ok">signed in as {displayName || username} · {username}</Badge>}>
      <p className="mb-3 text-xs text-fg-dim">Sign-in is enabled. Vorne Davaduru locks on launch (a valid session lasts 7 days).</p>
      <div className="flex gap-2">
        <button type="button" className={buttonClass} onClick={() => {
          useControlPanel.getState().hide();
          void useAuth.getState().lock();
        }}>Lock now</button>
        {!changing && <button type="button" className={buttonClass} onClick={() => setChanging(true)}>Change password</button>}
      </div>
      {changing && (
        <form className="mt-3 grid gap-2" onSubmit={(e) => { e.preventDefault(); if (!busy && f.current && f.next) void save(); }}>
          {/* The button that opened the form is gone: its first field takes the keys. Enter in any
              field saves, as the button does. */}
          <Secret label="Current password" value={f.current} onChange={set('current')} reveal autoFocus />
          <Secret label="New password" value={f.next} onChange={set('next')} />
          <Secret label="Confirm" value={f.confirm} onChange={set('confirm')} />
          {error && <p role="alert" className="text-xs text-danger">{error}</p>}
          <div className="flex gap-2">
            <button type="submit" className={primaryButtonClass} disabled={busy || !f.current || !f.next}>Save password</button>
            <button type="button" className={buttonClass} onClick={() => { setChanging(false); setError(null); }}>Cancel</button>
          </div>
        </form>
      )}
      <div className="mt-5 border-t border-line/60 pt-3">
        {!askDisable ? (
          <button type="button" className={dangerButtonClass} onClick={() => setAskDisable(true)}>Disable sign-in</button>
        ) : (
          <div className="grid gap-2 text-xs text-fg">
            <span>Turn sign-in off and remove the password? Your notes, files and designs are kept — only the credential is deleted.</span>
            <span className="flex gap-2">
              <button type="button" className={dangerButtonClass} onClick={async () => {
                await useAuth.getState().resetAuth();
                toast.success('Sign-in disabled');
              }}>Disable sign-in</button>
              <button type="button" className={buttonClass} onClick={() => setAskDisable(false)}>Cancel</button>
            </span>
          </div>
        )}
      </div>
    </Card>
  );
}

export function AccountPage() {
  const hasAccount = useAuth((s) => s.hasAccount);
  return (
    <div className="grid gap-4" data-account-page>
      <PageTitle>{hasAccount ? 'Account' : 'Sign-in'}</PageTitle>
      {hasAccount ? <AccountCard /> : <EnableForm />}
    </div>
  );
}
