// The lock screen and the first-run set-up in front of the desktop.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { EnergyCore } from '../look/Core';
import { spark } from '../look/energy';
import { useTheme } from '../../lib/state/stores';
import { useAuth, WRONG_PASSWORD } from './auth';
import { attachKeys } from './heldKeys';
import { MAX_USERNAME, MIN_PASSWORD } from './password';

const reducedMotion = () => window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;

const glass = 'rounded-2xl border border-white/10 bg-black/45 shadow-2xl backdrop-blur-xl';
const field = 'w-full rounded-lg border border-white/15 bg-black/40 px-3 py-2 text-sm text-fg outline-none focus:border-accent/70';

function Reveal({ shown, onToggle, hideLabel, showLabel }: { shown: boolean; onToggle: () => void; showLabel: string; hideLabel: string }) {
  return (
    <button type="button" onClick={onToggle} title={shown ? hideLabel : showLabel} aria-label={shown ? hideLabel : showLabel}
      className="absolute right-2 top-1/2 -translate-y-1/2 rounded px-1.5 text-xs text-fg-dim hover:text-fg">
      {shown ? 'hide' : 'show'}
    </button>
  );
}

export function LockScreen() {
  const { username: stored, displayName, busy, error } = useAuth();
  const [username, setUsername] = useState(stored);
  const [password, setPassword] = useState('');
  const [reveal, setReveal] = useState(false);
  const [remember, setRemember] = useState(true);
  const [resetAsk, setResetAsk] = useState(false);
  const pw = useRef<HTMLInputElement>(null);
  const reduceGlass = useTheme((s) => s.reduceGlass);

  // What the form holds now, for keys replayed before React has rendered their effect.
  const form = useRef({ username, password, remember });
  form.current = { username, password, remember };

  const unlock = () => {
    const { username: name, password: secret, remember: keep } = form.current;
    if (!secret || useAuth.getState().busy) return;
    void useAuth.getState().unlock(name, secret, keep);
  };
  // The password field has the keyboard from the first frame; keys typed since the lock began, or
  // typed while something else on the page has the focus, are put into it.
  useLayoutEffect(() => {
    pw.current?.focus();
    return attachKeys((key) => {
      if (key === 'Enter') return unlock();
      const next = key === 'Backspace' ? form.current.password.slice(0, -1) : form.current.password + key;
      form.current = { ...form.current, password: next };
      setPassword(next);
      spark();
      pw.current?.focus();
    });
  }, []);
  // A wrong password goes with its error, so that the next try is typed afresh and not after it;
  // after any other failure the password stays, selected, for Enter to try again.
  useEffect(() => {
    if (!error) return;
    if (error === WRONG_PASSWORD) {
      form.current = { ...form.current, password: '' };
      setPassword('');
    }
    pw.current?.focus();
    pw.current?.select();
  }, [error]);
  const typed = (set: (v: string) => void) => (e: React.ChangeEvent<HTMLInputElement>) => {
    set(e.target.value);
    spark();
    if (useAuth.getState().error) useAuth.getState().clearError();
  };
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    unlock();
  };

  return (
    <div className="fixed inset-0 flex items-center justify-center overflow-hidden bg-bg" data-lock-screen>
      <EnergyCore mode="idle" reducedMotion={reducedMotion()} particles={reduceGlass || reducedMotion() ? 220 : 520} className="absolute inset-0" tilt />
      <form onSubmit={submit} className={`relative w-[360px] p-7 ${glass}`}>
        <div className="text-lg font-semibold text-fg">{displayName ? `Welcome back, ${displayName}.` : 'Welcome back.'}</div>
        <div className="mt-1 text-xs text-fg-dim">Vorne Davaduru is locked.</div>
        <label className="mt-5 block text-xs text-fg-dim">
          Username
          <input className={`${field} mt-1`} value={username} onChange={typed(setUsername)} autoComplete="username" aria-label="Username" />
        </label>
        <label className="mt-3 block text-xs text-fg-dim">
          Password
          <span className="relative mt-1 block">
            <input ref={pw} className={field} type={reveal ? 'text' : 'password'} value={password} onChange={typed(setPassword)}
              autoComplete="current-password" aria-label="Password" />
            <Reveal shown={reveal} onToggle={() => setReveal((r) => !r)} showLabel="Show password" hideLabel="Hide password" />
          </span>
        </label>
        <label className="mt-3 flex items-center gap-2 text-xs text-fg-dim">
          <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
          Keep me signed in for 7 days
        </label>
        {error && <div role="alert" className="mt-3 text-xs text-danger">{error}</div>}
        <button type="submit" disabled={!password || busy}
          className="mt-4 w-full rounded-lg border border-accent/60 bg-accent/15 py-2 text-sm text-accent hover:bg-accent/25 disabled:opacity-50">
          {busy ? 'Unlocking…' : 'Unlock'}
        </button>
        <div className="mt-4 text-center text-[11px] text-fg-dim">
          {!resetAsk ? (
            <button type="button" onClick={() => setResetAsk(true)} className="hover:text-fg">Forgot password? Reset (keeps your data)</button>
          ) : (
            <div className="grid gap-2" data-reset-ask>
              <span>Reset removes the password only — your notes, files and designs are kept. Continue?</span>
              <span className="flex justify-center gap-2">
                <button type="button" onClick={() => void useAuth.getState().resetAuth()} className="rounded-md border border-danger/60 px-2 py-1 text-danger">Reset &amp; open</button>
                <button type="button" onClick={() => setResetAsk(false)} className="rounded-md border border-line px-2 py-1">Cancel</button>
              </span>
            </div>
          )}
        </div>
      </form>
    </div>
  );
}

export function FirstRunSetup() {
  const busy = useAuth((s) => s.busy);
  const storeError = useAuth((s) => s.error);
  const [step, setStep] = useState<'name' | 'password'>('name');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [reveal, setReveal] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), [step]);

  const value = step === 'name' ? username : password;
  const submit = () => {
    if (busy || !value.trim()) return;
    if (step === 'name') {
      if (!username.trim()) return setError('Pick a username.');
      setError(null);
      return setStep('password');
    }
    if (password.length < MIN_PASSWORD) return setError(`Password needs at least ${MIN_PASSWORD} characters.`);
    setError(null);
    useAuth.getState().createAccount(username, password, username).catch(() => {});
  };
  const shown = error ?? storeError;

  return (
    <div className="fixed inset-0 flex items-center justify-center bg-bg" data-first-run>
      <div className="absolute inset-0 bg-cover bg-center opacity-40" style={{ backgroundImage: 'url(/wallpapers/stock.png)' }} />
      <div className="absolute inset-0 bg-black/50" />
      <form className={`relative w-[400px] max-w-[calc(100vw-32px)] p-7 ${glass}`} onSubmit={(e) => { e.preventDefault(); submit(); }}>
        <div className="font-mono text-sm tracking-[0.4em] text-accent">VORNE DAVADURU</div>
        <div className="mt-2 text-xs text-fg-dim">{step === 'name' ? 'Choose a username to sign in with.' : `Choose a password for ${username.trim()}.`}</div>
        <div className="relative mt-4">
          <input ref={input} key={step} className={field} aria-label={step === 'name' ? 'Username' : 'Password'}
            placeholder={step === 'name' ? 'Username' : 'Password'} maxLength={step === 'name' ? MAX_USERNAME : undefined}
            type={step === 'password' && !reveal ? 'password' : 'text'} value={value}
            onChange={(e) => {
              if (step === 'name') setUsername(e.target.value);
              else setPassword(e.target.value);
              // An error about the text goes once the text is changed; a new Enter checks again.
              setError(null);
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && e.nativeEvent.isComposing) e.preventDefault();
            }} />
          {step === 'password' && <Reveal shown={reveal} onToggle={() => setReveal((r) => !r)} showLabel="Show password" hideLabel="Hide password" />}
        </div>
        {shown && <div role="alert" className="mt-3 text-xs text-danger">{shown}</div>}
        <div className="mt-4 flex items-center gap-2">
          {step === 'password' && (
            <button type="button" className="rounded-lg border border-line px-3 py-2 text-xs text-fg-dim hover:text-fg"
              onClick={() => { setStep('name'); setPassword(''); setError(null); }}>Back</button>
          )}
          <button type="button" onClick={() => void useAuth.getState().skipSetup()} className="whitespace-nowrap text-xs text-fg-dim hover:text-fg">Skip sign-in</button>
          <button type="submit" disabled={!value.trim() || busy} title={step === 'name' ? 'Next' : 'Enter Vorne Davaduru'}
            className="ml-auto whitespace-nowrap rounded-lg border border-accent/60 bg-accent/15 px-3 py-2 text-sm text-accent disabled:opacity-50">
            {busy ? 'Setting up' : step === 'name' ? 'Next' : 'Enter Vorne Davaduru'}
          </button>
        </div>
      </form>
    </div>
  );
}
