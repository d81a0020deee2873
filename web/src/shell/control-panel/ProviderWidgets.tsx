// The account widgets of the provider cards: subscription logins, the Cursor SDK, the Nous portal,
// API keys and the image model. Credentials are the native side's; a widget orders the commands and
// shows their answers, and a failure as text beside the control.
import { useCallback, useEffect, useRef, useState } from 'react';
import { nativeCommands } from '../../lib/commands.generated';
import { invoke } from '../../lib/transport';
import type { Provider } from '../../lib/db/controlPanel';
import { ulid } from '../../lib/ulid';
import { useProviders } from '../providers';
import { forgetConnectorSessions } from '../connectorRouter';
import { defaultImageModel, dropImageReadiness, imageModelFor, setImageModel } from '../imageProvider';
import { confirmDialog } from '../dialogs';
import { errorText } from '../errors';
import { accountLabel, isLocal } from './providerForm';
import { Badge, buttonClass, CommitText, inputClass, primaryButtonClass } from './ui';

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === 'object' && v !== null ? (v as Obj) : {});
const text = (v: unknown) => (typeof v === 'string' ? v : '');

export const LOGIN_POLL_MS = 2000;
export const LOGIN_POLL_TRIES = 150;

export const openUrl = (url: string) => invoke('plugin:opener|open_url', { url });

function Alert({ children }: { children: string | null }) {
  return children ? <p role="alert" className="mt-1 text-xs text-danger">{children}</p> : null;
}
function Note({ children }: { children: string | null }) {
  return children ? <p className="mt-1 text-xs text-fg-dim" data-widget-message>{children}</p> : null;
}

/** The status line: the detail and " · " with the version, when there are any. */
const detailLine = (s: Obj) => [text(s.detail), text(s.version)].filter(Boolean).join(' · ');

// ---- subscription logins ----------------------------------------------------------------------

/** Re-reads the status every 2000 ms, at most 150 times, until it is connected; stops (null)
 * once `alive` answers false or the tries run out. */
export async function waitForLogin(
  read: () => Promise<Obj>,
  isConnected: (s: Obj) => boolean,
  alive: () => boolean,
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<Obj | null> {
  for (let i = 0; i < LOGIN_POLL_TRIES; i++) {
    await sleep(LOGIN_POLL_MS);
    if (!alive()) return null;
    const s = await read().catch(() => null);
    if (!alive()) return null;
    if (s && isConnected(s)) return s;
  }
  return null;
}

export function SubscriptionWidget({ engine }: { engine: 'claude' | 'codex_cli' | 'gemini_cli' }) {
  const label = accountLabel(engine);
  const [status, setStatus] = useState<Obj | null>(null);
  const [profile, setProfile] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const readStatus = useCallback(
    () => (engine === 'claude' ? nativeCommands.claudeStatus() : nativeCommands.cliStatus(engine)).then(obj),
    [engine],
  );
  const connected = (s: Obj | null) => !!s && (engine === 'codex_cli' ? s.subscriptionReady === true : s.loggedIn === true);
  const kind = engine === 'claude' ? 'anthropic' : engine;

  const check = useCallback(async () => {
    dropImageReadiness();
    setStatus(null);
    try {
      const [s, scope] = await Promise.all([readStatus(), nativeCommands.cliAuthScope(engine).then(obj)]);
      if (!alive.current) return null;
      setStatus(s);
      setProfile(text(scope.directory) || null);
      return s;
    } catch (e) {
      if (alive.current) {
        setStatus({});
        setError(errorText(e));
      }
      return null;
    }
  }, [engine, readStatus]);
  useEffect(() => void check(), [check]);

  const run = async (work: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      if (alive.current) {
        setMessage(null);
        setError(errorText(e));
      }
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const connect = () =>
    run(async () => {
      setMessage('Opening login in Davaduru…');
      await forgetConnectorSessions(kind);
      await nativeCommands.cliLogin(engine);
      setMessage('Login window opened · finish signing in, then return here.');
      const s = await waitForLogin(readStatus, connected, () => alive.current);
      if (!alive.current) return;
      if (s) {
        setStatus(s);
        setMessage(engine === 'codex_cli'
          ? 'Connected · ChatGPT session detected. Model and image access still need a live test.'
          : 'Connected · live model access still needs testing.');
      } else setMessage('Login is still pending. Finish in Davaduru, then choose Re-check.');
    });

  const signOut = () =>
    run(async () => {
      const ok = await confirmDialog({
        title: `Sign out of ${label}?`,
        body: `Runs the official CLI sign-out command for ${profile ?? 'this profile'}. Other tools using that same profile will also be signed out. Chats and provider settings are kept. Stop all AI tasks first.`,
        confirmLabel: 'Sign out',
        danger: true,
      });
      if (!ok) return;
      await nativeCommands.cliLogout(engine);
      const s = await readStatus();
      await forgetConnectorSessions(kind);
      setStatus(s);
      if (s.loggedIn === true) throw new Error('The CLI finished sign-out but still reports a session. Close other clients and Re-check before switching accounts.');
      setMessage('Signed out. Connect again to use a different account.');
    });

  const isOn = connected(status);
  const badge = status === null ? 'checking' : isOn ? 'session connected' : status.installed === true ? 'login needed' : 'not found';
  return (
    <div className="mt-3 grid gap-1.5 text-xs" data-subscription={engine}>
      <div className="flex flex-wrap items-center gap-2">
        <Badge tone={isOn ? 'ok' : status === null ? 'dim' : 'warn'}>{badge}</Badge>
        {engine === 'codex_cli' && status?.imageReady === true && (
          <span title="ChatGPT subscription image capability; live access still needs testing"><Badge tone="accent">image · gpt-image-2</Badge></span>
        )}
        {status && <span className="text-fg-dim">{detailLine(status)}</span>}
      </div>
      {profile && <span className="font-mono text-[11px] text-fg-dim">CLI credential profile: {profile}</span>}
      <div className="flex flex-wrap gap-2">
        {status?.installed === true && !isOn && (
          <button type="button" className={primaryButtonClass} disabled={busy} onClick={() => void connect()}>Connect with {label}</button>
        )}
        {status?.loggedIn === true && engine !== 'gemini_cli' && (
          <button type="button" className={buttonClass} disabled={busy} onClick={() => void signOut()}>Sign out of {label}</button>
        )}
        <button type="button" className={buttonClass} disabled={busy} onClick={() => void check()}>Re-check</button>
      </div>
      {engine === 'gemini_cli' && (
        <p className="text-[11px] text-fg-dim">
          To sign the Google account out, run “/auth signout” inside the Gemini CLI, then choose Re-check. Disconnecting the provider from Vorne keeps that session.
        </p>
      )}
      <Note>{message}</Note>
      <Alert>{error}</Alert>
    </div>
  );
}

// ---- secret input -----------------------------------------------------------------------------

function SecretInput({ value, onChange, placeholder, onEnter, label }: {
  value: string; onChange: (v: string) => void; placeholder: string; onEnter: () => void; label: string;
}) {
  return (
    <input type="password" className={`${inputClass} font-mono text-xs`} value={value} placeholder={placeholder} aria-label={label}
      onChange={(e) => onChange(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && !e.nativeEvent.isComposing && onEnter()} />
  );
}

// ---- Cursor -------------------------------------------------------------------------------------

export function CursorWidget() {
  const [status, setStatus] = useState<Obj | null>(null);
  const [saved, setSaved] = useState(false);
  const [key, setKey] = useState('');
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const check = useCallback(async () => {
    setStatus(null);
    try {
      const [s, k] = await Promise.all([nativeCommands.cursorStatus().then(obj), nativeCommands.cursorApiKeyStatus()]);
      setStatus(s);
      setSaved(k === true);
    } catch (e) {
      setStatus({});
      setError(errorText(e));
    }
  }, []);
  useEffect(() => void check(), [check]);
  const act = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    setMessage(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const save = () =>
    act(async () => {
      if (!key.trim()) {
        if (!saved) setMessage('Paste your Cursor API key first.');
        return;
      }
      await nativeCommands.cursorApiKeySet(key.trim());
      setKey('');
      setMessage('Key saved to keychain.');
      await check();
    });
  const clear = () => act(async () => {
    await nativeCommands.cursorApiKeyClear();
    await check();
  });
  const install = () =>
    act(async () => {
      const ok = await confirmDialog({
        title: 'Install optional Cursor SDK?',
        body: 'The pinned Cursor SDK and its dependencies are downloaded from the public npm registry into the application’s data directory. The SDK is proprietary software under its vendor’s terms. Installing needs no key and makes no paid request. It may take several minutes.',
        confirmLabel: 'Install SDK',
      });
      if (!ok) return;
      await nativeCommands.cursorInstallSdk();
      await check();
    });
  const badge = status === null ? 'checking' : status.ready === true ? 'ready' : saved ? 'key saved' : 'key needed';
  return (
    <div className="mt-3 grid gap-1.5 text-xs" data-cursor-widget>
      <div className="flex items-center gap-2">
        <Badge tone={badge === 'ready' ? 'ok' : badge === 'checking' ? 'dim' : 'warn'}>{badge}</Badge>
        {status && <span className="text-fg-dim">{detailLine(status)}</span>}
      </div>
      <SecretInput label="Cursor API key" value={key} onChange={setKey} onEnter={() => void save()}
        placeholder={saved ? 'API key saved — paste to replace' : 'Create a key at cursor.com → Dashboard → Integrations'} />
      <div className="flex gap-2">
        {status !== null && status.sdkReady !== true && <button type="button" className={buttonClass} disabled={busy} onClick={() => void install()}>Install SDK</button>}
        <button type="button" className={buttonClass} disabled={busy} onClick={() => void check()}>Re-check</button>
        {!key && saved ? (
          <button type="button" className={buttonClass} disabled={busy} onClick={() => void clear()}>Clear key</button>
        ) : (
          <button type="button" className={primaryButtonClass} disabled={busy} onClick={() => void save()}>Save key</button>
        )}
      </div>
      <Note>{message}</Note>
      <Alert>{error}</Alert>
    </div>
  );
}

// ---- Nous portal --------------------------------------------------------------------------------

/** The device flow: start, show the code and open the page, wait for the approval. */
export async function portalLogin(keyRef: string, show: (code: string) => void): Promise<void> {
  const start = obj(await nativeCommands.nousDeviceStart());
  show(text(start.userCode));
  await openUrl(text(start.verificationUriComplete)).catch(() => {});
  await nativeCommands.nousDevicePoll(keyRef, text(start.deviceCode), Number(start.interval) || 5, Number(start.expiresIn) || 900);
}

export function PortalWidget({ provider }: { provider: Provider }) {
  const [connected, setConnected] = useState<boolean | null>(null);
  const [waiting, setWaiting] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const check = useCallback(async () => {
    setConnected(null);
    if (!provider.keyRef) return setConnected(false);
    try {
      setConnected((await nativeCommands.nousOauthStatus(provider.keyRef)) === true);
    } catch (e) {
      setConnected(false);
      setError(errorText(e));
    }
  }, [provider.keyRef]);
  useEffect(() => void check(), [check]);
  const reconnect = async () => {
    setWaiting(true);
    setError(null);
    try {
      await portalLogin(provider.keyRef, (code) => setMessage(`Approve code ${code} in your browser`));
      setMessage(null);
      await check();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setWaiting(false);
    }
  };
  return (
    <div className="mt-3 grid gap-1.5 text-xs" data-portal-widget>
      <div className="flex items-center gap-2">
        <Badge tone={connected ? 'ok' : connected === null ? 'dim' : 'warn'}>{connected === null ? 'checking' : connected ? 'connected' : 'not connected'}</Badge>
        <span className="font-mono text-fg-dim">keyRef {provider.keyRef ? provider.keyRef.slice(0, 8) : '(none)'}</span>
      </div>
      {connected === false && (
        <div><button type="button" className={primaryButtonClass} disabled={waiting} onClick={() => void reconnect()}>{waiting ? 'Waiting for approval…' : 'Reconnect'}</button></div>
      )}
      <Note>{message}</Note>
      <Alert>{error}</Alert>
    </div>
  );
}

// ---- API keys of HTTP providers ----------------------------------------------------------------

export function KeyWidget({ provider }: { provider: Provider }) {
  const local = isLocal(provider.kind, provider.baseUrl);
  const [saved, setSaved] = useState<boolean | null>(null);
  const [key, setKey] = useState('');
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // A local server needs no key, but one typed for it is kept and sent: it can be seen and cleared.
  const optional = local && !!provider.keyRef.trim();
  const check = useCallback(async () => {
    if (local && !provider.keyRef.trim()) return;
    setSaved(null);
    if (!provider.keyRef.trim()) return setSaved(false);
    try {
      setSaved((await nativeCommands.providerKeyStatus(provider.keyRef)) === true);
    } catch (e) {
      setSaved(false);
      setError(errorText(e));
    }
  }, [local, provider.keyRef]);
  useEffect(() => void check(), [check]);

  if (local && !optional) {
    return <div className="mt-3 flex items-center gap-2 text-xs" data-key-widget><Badge tone="ok">local</Badge><span className="text-fg-dim">No key needed for a server on this machine.</span></div>;
  }
  const act = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    setMessage(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const save = () =>
    act(async () => {
      if (!key.trim()) {
        if (!saved) setMessage('Paste an API key first.');
        return;
      }
      const ref = provider.keyRef.trim() || provider.id;
      await nativeCommands.providerKeySet(ref, key.trim());
      await useProviders.getState().save({ ...provider, keyRef: ref });
      setKey('');
      setMessage('Key saved to keychain.');
      setSaved(true);
    });
  const clear = () =>
    act(async () => {
      await nativeCommands.providerKeyClear(provider.keyRef);
      await useProviders.getState().save({ ...provider, keyRef: '' });
      setSaved(false);
    });
  const n = provider.models.length;
  const badge = n === 0 ? 'models needed' : saved === null ? 'checking' : saved ? 'key saved' : optional ? 'local' : 'key needed';
  const line = n === 0 ? 'Add at least one model id.'
    : optional ? (saved ? 'This key is sent to the local server. Clear it if the server needs none.' : 'No key needed for a server on this machine.')
    : saved ? `${n} ${n === 1 ? 'model' : 'models'} configured` : 'Paste and save an API key for this provider.';
  return (
    <div className="mt-3 grid gap-1.5 text-xs" data-key-widget>
      <div className="flex items-center gap-2"><Badge tone={badge === 'key saved' || badge === 'local' ? 'ok' : badge === 'checking' ? 'dim' : 'warn'}>{badge}</Badge><span className="text-fg-dim">{line}</span></div>
      <SecretInput label="API key" value={key} onChange={setKey} onEnter={() => void save()} placeholder={saved ? 'API key saved - paste to replace' : 'API key'} />
      <div className="flex gap-2">
        <button type="button" className={buttonClass} disabled={busy} onClick={() => void check()}>Re-check</button>
        {!key && saved ? (
          <button type="button" className={buttonClass} disabled={busy} onClick={() => void clear()}>Clear key</button>
        ) : (
          <button type="button" className={primaryButtonClass} disabled={busy} onClick={() => void save()}>Save key</button>
        )}
      </div>
      <Note>{message}</Note>
      <Alert>{error}</Alert>
    </div>
  );
}

export function ImageModelInput({ provider }: { provider: Provider }) {
  const [value, setValue] = useState(() => {
    const own = imageModelFor(provider);
    return own === defaultImageModel(provider) ? '' : own;
  });
  return (
    <label className="mt-3 block text-xs">
      <span className="mb-1 block text-fg-dim">Image model</span>
      <CommitText className="font-mono text-xs" value={value} placeholder={defaultImageModel(provider)} label="Image model"
        onCommit={(v) => { setValue(v); setImageModel(provider, v); }} />
    </label>
  );
}

export const newKeyRef = () => ulid();
