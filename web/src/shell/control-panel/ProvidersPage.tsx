// The Providers page: the default AI, one card per provider with its account widget, background
// AI consent and the add form; and the API Keys page.
import { useEffect, useRef, useState } from 'react';
import { nativeCommands } from '../../lib/commands.generated';
import type { Provider } from '../../lib/db/controlPanel';
import { BACKGROUND_KINDS, type BackgroundKind } from '../../lib/state/assistants';
import { ulid } from '../../lib/ulid';
import { ModelSelector } from '../ModelSelector';
import { useProviders } from '../providers';
import { setConsent, useBackgroundAi } from '../connectorRouter';
import { canGenerateImages, dropImageReadiness } from '../imageProvider';
import { confirmDialog } from '../dialogs';
import { toast } from '../toasts';
import { errorText } from '../errors';
import {
  addFormProblem, engineOf, FORM_KINDS, keyStillUsed, PORTAL_KIND_LABEL, PRESETS, providerOfForm, widgetOf, type AddForm,
} from './providerForm';
import { CursorWidget, ImageModelInput, KeyWidget, openUrl, portalLogin, PortalWidget, SubscriptionWidget } from './ProviderWidgets';
import { Badge, buttonClass, Card, dangerButtonClass, inputClass, PageTitle, primaryButtonClass } from './ui';
import { keyHint } from '../hotkeys';

// One removal at a time across the page.
let removing = false;

async function removeProvider(p: Provider): Promise<void> {
  if (removing) return;
  const ok = await confirmDialog({
    title: `Remove ${p.name}?`,
    body: 'Chats are kept. Selections using this provider will need a new model. Its unshared saved credential will be removed.',
    confirmLabel: 'Remove',
    danger: true,
  });
  if (!ok || removing) return;
  removing = true;
  try {
    const shared = keyStillUsed(useProviders.getState().providers, p);
    await useProviders.getState().remove(p.id);
    if (!shared && p.keyRef.trim()) {
      if (p.kind === 'nous_oauth') await nativeCommands.nousOauthClear(p.keyRef);
      else await nativeCommands.providerKeyClear(p.keyRef);
    }
  } catch (e) {
    toast.error('Provider removal failed', { body: errorText(e) });
  } finally {
    removing = false;
  }
}

function ProviderCard({ p }: { p: Provider }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const widget = widgetOf(p);
  const image = canGenerateImages(p, false);
  const toggle = async () => {
    setError(null);
    if (p.enabled) {
      const ok = await confirmDialog({
        title: `Disconnect ${p.name} from Vorne?`,
        body: 'Disables this provider in Vorne model selection and automatic image-provider selection. Chats, settings and credentials are kept. Existing requests may finish. This does not sign out other apps or separate specialist CLI tools; use the account sign-out control to remove a shared CLI session.',
        confirmLabel: 'Disconnect',
        danger: true,
      });
      if (!ok) return;
    }
    setBusy(true);
    try {
      await useProviders.getState().setEnabled(p.id, !p.enabled);
      dropImageReadiness();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="rounded-xl border border-line/70 bg-black/25 p-4" data-provider={p.name}>
      <div className="flex flex-wrap items-center gap-2">
        <span className="text-sm font-semibold text-fg">{p.name}</span>
        <span className="font-mono text-[11px] text-fg-dim">{p.kind}{p.models.length ? ` · ${p.models.length} ${p.models.length === 1 ? 'model' : 'models'}` : ''}</span>
        {p.enabled && image && <span title="Usable by Canvix → Generate image"><Badge tone="accent">image</Badge></span>}
        {p.builtin && p.kind === 'anthropic' && <Badge>built-in</Badge>}
        {!p.enabled && <Badge tone="warn">Disconnected from Vorne</Badge>}
        <span className="ml-auto flex gap-2">
          <button type="button" className={buttonClass} disabled={busy} onClick={() => void toggle()}>
            {busy ? 'Updating…' : p.enabled ? 'Disconnect from Vorne' : 'Enable provider'}
          </button>
          {!p.builtin && <button type="button" className={dangerButtonClass} onClick={() => void removeProvider(p)}>Remove</button>}
        </span>
      </div>
      {error && <p role="alert" className="mt-1 text-right text-xs text-danger">{error}</p>}
      {!p.enabled ? (
        <p className="mt-2 text-xs text-fg-dim">Credentials retained. Enable to manage or reuse the account.</p>
      ) : (
        <>
          {widget === 'subscription' && <SubscriptionWidget engine={engineOf(p.kind) as 'claude' | 'codex_cli' | 'gemini_cli'} />}
          {widget === 'cursor' && <CursorWidget />}
          {widget === 'portal' && <PortalWidget provider={p} />}
          {widget === 'key' && <KeyWidget provider={p} />}
          {image && <ImageModelInput provider={p} />}
        </>
      )}
    </section>
  );
}

const BACKGROUND: Record<BackgroundKind, [string, string]> = {
  notes: ['Automatic note tags', 'Sends note titles and excerpts to the AI selected for Folderra after editing settles.'],
  assets: ['Automatic media tags', 'Sends imported or generated images, or file metadata, to the AI selected for Folderra.'],
  companion: ['Personalized companion check-ins', 'Sends recent note titles, open file names and recent chat context to the AI selected for Lumis; generic local check-ins remain available when off.'],
};

function BackgroundAi() {
  const { permissions, loaded } = useBackgroundAi();
  const [loadFailed, setLoadFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saveFailed, setSaveFailed] = useState(false);
  const last = useRef<[BackgroundKind, boolean] | null>(null);
  const load = () => {
    setLoadFailed(false);
    useBackgroundAi.getState().load().catch(() => setLoadFailed(true));
  };
  useEffect(load, []);
  const change = async (kind: BackgroundKind, on: boolean) => {
    last.current = [kind, on];
    setSaving(true);
    setSaveFailed(false);
    try {
      await setConsent(kind, on);
    } catch {
      setSaveFailed(true);
    } finally {
      setSaving(false);
    }
  };
  return (
    <Card title="Background AI · opt-in" testId="background-ai">
      <p className="mb-3 text-xs text-fg-dim">
        Off by default. Enabling sends the listed data automatically to the selected provider, using its subscription limits or API billing. Changing your AI selection changes the recipient. Turning off cancels pending work; data already sent cannot be recalled.
      </p>
      <div className="grid gap-2">
        {BACKGROUND_KINDS.map((k) => (
          <label key={k} className="flex items-start gap-2 text-sm text-fg">
            <input type="checkbox" className="mt-1" checked={permissions[k]} disabled={!loaded || saving} onChange={(e) => void change(k, e.target.checked)} />
            <span><span className="block">{BACKGROUND[k][0]}</span><span className="block text-[11px] text-fg-dim">{BACKGROUND[k][1]}</span></span>
          </label>
        ))}
      </div>
      {loadFailed && (
        <p role="alert" className="mt-2 text-xs text-danger">
          Could not load background AI consent. Automatic uploads remain off. Retry loading.{' '}
          <button type="button" className="underline" onClick={load}>Retry</button>
        </p>
      )}
      {saveFailed && (
        <p role="alert" className="mt-2 text-xs text-danger">
          Could not save consent. A failed enable stays off; a failed disable stays off until restart. Retry saving before restarting.{' '}
          <button type="button" className="underline" onClick={() => last.current && void change(...last.current)}>Retry saving</button>
        </p>
      )}
    </Card>
  );
}

const emptyAdd = (): AddForm => ({ name: '', kind: 'openai', baseUrl: '', models: '', key: '' });

function AddProvider({ onClose }: { onClose: () => void }) {
  const [id] = useState(() => ulid());
  const [f, setF] = useState<AddForm>(emptyAdd);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [portal, setPortal] = useState<{ keyRef: string | null; waiting: boolean; message: string | null }>({ keyRef: null, waiting: false, message: null });
  const set = (patch: Partial<AddForm>) => setF((x) => ({ ...x, ...patch }));
  const connectPortal = async () => {
    const keyRef = ulid();
    setPortal({ keyRef: null, waiting: true, message: null });
    setError(null);
    try {
      await portalLogin(keyRef, (code) => setPortal((p) => ({ ...p, message: `Approve code ${code} in your browser` })));
      setPortal({ keyRef, waiting: false, message: 'connected to Nous Portal' });
    } catch (e) {
      setPortal({ keyRef: null, waiting: false, message: null });
      setError(errorText(e));
    }
  };
  const save = async () => {
    const problem = addFormProblem(f, portal.keyRef);
    if (problem) return setError(problem);
    setSaving(true);
    setError(null);
    try {
      let keyRef = '';
      if (f.kind === 'nous_oauth') keyRef = portal.keyRef ?? '';
      else if (f.key.trim()) {
        await nativeCommands.providerKeySet(id, f.key.trim());
        keyRef = id;
      }
      await useProviders.getState().save(providerOfForm(f, id, keyRef));
      onClose();
    } catch (e) {
      setError(errorText(e));
      setSaving(false);
    }
  };
  const portalKind = f.kind === 'nous_oauth';
  return (
    // A form, so that Enter in any field, the last one above all, saves as the button does.
    <form onSubmit={(e) => { e.preventDefault(); if (!saving) void save(); }}>
      <fieldset disabled={saving} className="grid gap-3 rounded-xl border border-accent/40 bg-black/30 p-4" data-add-provider>
        <div className="flex flex-wrap gap-1.5">
          {PRESETS.map((p) => (
            <button key={p.label} type="button" className={buttonClass}
              onClick={() => {
                setF((x) => ({ ...x, kind: p.kind, baseUrl: p.baseUrl, name: p.label, models: p.models.join(', '), key: '' }));
                setError(null);
              }}>
              {p.label}
            </button>
          ))}
        </div>
        <input className={inputClass} aria-label="Name" placeholder="Name (e.g. OpenAI)" value={f.name} onChange={(e) => set({ name: e.target.value })} />
        <select className={inputClass} aria-label="Kind" value={f.kind} onChange={(e) => set({ kind: e.target.value })}>
          {FORM_KINDS.map((k) => <option key={k} value={k}>{k}</option>)}
          {portalKind && <option value="nous_oauth">{PORTAL_KIND_LABEL}</option>}
        </select>
        <input className={`${inputClass} font-mono text-xs`} aria-label="Base URL" value={f.baseUrl}
          placeholder={f.kind === 'openai' ? 'Base URL (optional — the default endpoint)' : 'Base URL'} onChange={(e) => set({ baseUrl: e.target.value })} />
        <input className={`${inputClass} font-mono text-xs`} aria-label="Models" placeholder="Models, comma-separated (e.g. gpt-5, gpt-5-mini)" value={f.models}
          onChange={(e) => set({ models: e.target.value })} />
        {portalKind ? (
          <div className="flex items-center gap-2 text-xs">
            <button type="button" className={primaryButtonClass} disabled={portal.waiting || !!portal.keyRef} onClick={() => void connectPortal()}>
              {portal.waiting ? 'Waiting for approval…' : 'Connect with Nous Portal'}
            </button>
            {portal.message && <span className="text-fg-dim">{portal.message}</span>}
          </div>
        ) : (
          <input type="password" className={`${inputClass} font-mono text-xs`} aria-label="API key" placeholder="API key (stored in keychain)" value={f.key}
            onChange={(e) => set({ key: e.target.value })} />
        )}
        {error && <p role="alert" className="text-xs text-danger">{error}</p>}
        <div className="flex gap-2">
          <button type="submit" className={primaryButtonClass}>{saving ? 'Saving…' : 'Save provider'}</button>
          <button type="button" className={buttonClass} onClick={onClose}>Cancel</button>
        </div>
      </fieldset>
    </form>
  );
}

export function ProvidersPage() {
  const providers = useProviders((s) => s.providers);
  const [adding, setAdding] = useState(false);
  return (
    <div className="grid gap-4" data-providers-page>
      <PageTitle>Providers</PageTitle>
      <Card title="Default AI">
        <p className="mb-2 text-xs text-fg-dim">Used by assistants without their own model choice. Connection status is not a live model-access test.</p>
        <ModelSelector surface="default" />
        <p className="mt-2 text-[11px] text-fg-dim">
          Claude, ChatGPT/Codex and Gemini CLI use their subscription/login accounts. Cursor SDK and API providers use separate credentials/billing; a chat subscription does not automatically cover them.
        </p>
      </Card>
      {providers.map((p) => <ProviderCard key={p.id} p={p} />)}
      <BackgroundAi />
      {adding ? <AddProvider onClose={() => setAdding(false)} /> : (
        <div><button type="button" className={primaryButtonClass} onClick={() => setAdding(true)}>+ Add provider</button></div>
      )}
    </div>
  );
}

// ---- API Keys --------------------------------------------------------------------------------------

export const KEYRING_LOCKED = 'Keyring locked: unlock it in your password manager';
export const keyringLocked = (error: string) => /keyring\b.*\bis locked/i.test(error);

function KeyCard({ title, intro, status, set, clear, stored, missing, example, help, helpUrl, helpTail }: {
  title: string; intro: string; status: () => Promise<boolean>; set: (k: string) => Promise<unknown>; clear: () => Promise<unknown>;
  stored: string; missing: string; example: string; help: string; helpUrl: string; helpTail?: string;
}) {
  const [has, setHas] = useState<boolean | null>(null);
  const [value, setValue] = useState('');
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [locked, setLocked] = useState(false);
  const read = () =>
    status().then(
      (v) => {
        setHas(v === true);
        setLocked(false);
      },
      (e) => {
        // A locked keyring may well hold a key: it is said to be locked, not that no key is set.
        const text = errorText(e);
        const isLocked = keyringLocked(text);
        setHas(false);
        setLocked(isLocked);
        if (!isLocked) setError(text);
      },
    );
  useEffect(() => void read(), []);
  const act = async (work: () => Promise<unknown>, done: string) => {
    setBusy(true);
    setError(null);
    setMessage(null);
    try {
      await work();
      setValue('');
      setMessage(done);
      await read();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const save = () => value.trim() && !busy && void act(() => set(value.trim()), 'Saved to keychain.');
  return (
    <Card title={title} aside={<Badge tone={has ? 'ok' : locked ? 'warn' : 'dim'}>
      {locked ? 'keyring locked' : has === null ? 'checking…' : has ? stored : missing}</Badge>} testId={title}>
      <p className="mb-3 text-xs text-fg-dim">{intro}</p>
      <div className="flex gap-2">
        <span className="relative flex-1">
          <input type={shown ? 'text' : 'password'} className={`${inputClass} font-mono text-xs`} aria-label={title} value={value}
            placeholder={has ? '•••••••• (key set)' : example} onChange={(e) => setValue(e.target.value)}
            onKeyDown={(e) => e.key === 'Enter' && !e.nativeEvent.isComposing && save()} />
          <button type="button" title={shown ? 'Hide' : 'Show'} onClick={() => setShown((s) => !s)}
            className="absolute right-2 top-1/2 -translate-y-1/2 text-[11px] text-fg-dim">{shown ? 'hide' : 'show'}</button>
        </span>
        <button type="button" className={primaryButtonClass} disabled={!value.trim() || busy} onClick={save}>Save</button>
        {has && <button type="button" className={buttonClass} disabled={busy} onClick={() => void act(clear, 'Cleared.')}>Clear</button>}
      </div>
      {message && <p className="mt-1 text-xs text-ok">{message}</p>}
      {locked && <p role="status" className="mt-1 text-xs text-warn" data-keyring-locked>{KEYRING_LOCKED}</p>}
      {error && <p role="alert" className="mt-1 text-xs text-danger">{error}</p>}
      <p className="mt-2 text-[11px] text-fg-dim">
        <button type="button" className="text-accent hover:underline" onClick={() => void openUrl(helpUrl).catch((e) => setError(errorText(e)))}>{help}</button>
        {helpTail ? ` ${helpTail}` : ''}
      </p>
    </Card>
  );
}

export function ApiKeysPage() {
  return (
    <div className="grid gap-4" data-api-keys-page>
      <PageTitle>API Keys</PageTitle>
      <KeyCard
        title="Anthropic API key"
        intro={keyHint("Stored in the system keychain. Used by inline edit (⌘K with a selection), Tab completion and the direct Messages-API flows. Chats, Learn and effects use the AI selected under Providers; subscription connectors do not use this key.")}
        status={() => nativeCommands.apiKeyStatus()} set={(k) => nativeCommands.apiKeySet(k)} clear={() => nativeCommands.apiKeyClear()}
        stored="key configured" missing="no key set" example="sk-ant-…"
        help="Get a key from the Anthropic Console" helpUrl="https://console.anthropic.com/settings/keys" />
      <KeyCard
        title="GitHub token (Scanlark)"
        intro="Optional. Scanlark scans GitHub's public API unauthenticated (60 requests/hour). A token raises that to 5000/hour — useful when scanning many repos. Read-only / no-scope is enough."
        status={() => nativeCommands.githubTokenStatus()} set={(k) => nativeCommands.githubTokenSet(k)} clear={() => nativeCommands.githubTokenClear()}
        stored="token configured" missing="no token set" example="ghp_…"
        help="Create a token in GitHub settings" helpUrl="https://github.com/settings/tokens" helpTail="Stored in the same OS keychain as the API key above." />
    </div>
  );
}
