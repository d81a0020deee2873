// The Control Panel's plug-in manager: the built-in apps and the installed community packages,
// their switches, grants and removal, installing from a package folder and leaving safe mode.
import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { nativeCommands } from '../../lib/commands.generated';
import { appRegistry } from '../appRegistry';
import { errorText } from '../errors';
import { confirmDialog } from '../dialogs';
import { capabilityLabel } from '../community/manifest';
import type { InstalledRecord, WorkspaceHandle } from '../community/resolve';
import { communityActions, useCommunityPlugins } from '../community/store';
import { BUILTIN_PLUGINS, setEnabled, usePluginState, type BuiltinInfo } from '../plugins';
import {
  CHANGE_RUNNING, changeRunning, formatPackageSize, installFromFolder, meterText, packageChanged, packageIssue, packageState, recordFacts, SAFE_MODE_FALLBACK,
  type PackageState,
} from './pluginManager';
import { Badge, buttonClass, dangerButtonClass, primaryButtonClass, Switch } from './ui';
import './pluginsPage.css';

const EXAMPLE_PACKAGE = 'examples/plugins/hello-vorne.vorne-plugin';

const useApps = () => useSyncExternalStore(appRegistry.subscribe, appRegistry.list);

/** Refuses a change while another one runs in either store, saying so in `setError`. */
function refusedWhileChanging(setError: (error: string) => void): boolean {
  if (!changeRunning()) return false;
  setError(CHANGE_RUNNING);
  return true;
}
const builtinError = (error: string) => usePluginState.setState({ error });
const communityError = (error: string) => useCommunityPlugins.setState({ error });

async function switchBuiltin(p: BuiltinInfo, on: boolean) {
  if (refusedWhileChanging(builtinError)) return;
  if (!on) {
    const ok = await confirmDialog({
      title: `Disable ${p.name}?`,
      body: 'Its window and owned commands will close immediately. Plugin data stays on disk and is restored when you enable it again.',
      confirmLabel: 'Disable plugin',
      danger: true,
    });
    if (!ok) return;
  }
  await setEnabled(p.id, on);
}

async function switchPackage(id: string, name: string, on: boolean) {
  if (refusedWhileChanging(communityError)) return;
  if (!on) {
    const ok = await confirmDialog({
      title: `Disable ${name}?`,
      body: 'Its sandbox, windows, commands, and background runtime will stop immediately. Private plugin storage stays on disk.',
      confirmLabel: 'Disable plugin',
      danger: true,
    });
    if (!ok) return;
  }
  await communityActions.setEnabled(id, on);
}

async function removePackage(id: string, name: string) {
  if (refusedWhileChanging(communityError)) return;
  const ok = await confirmDialog({
    title: `Remove ${name}?`,
    body: 'The installed package will be removed. Namespaced plugin data is deliberately retained so reinstalling can restore it.',
    confirmLabel: 'Remove package',
    danger: true,
  });
  if (ok) await communityActions.remove(id);
}

async function revokeHandle(id: string, name: string, handle: WorkspaceHandle) {
  const ok = await confirmDialog({
    title: `Revoke ${handle.label}?`,
    body: `${name} will immediately lose access to this workspace. The folder and its files will not be changed. Access can only be restored through another folder-picker gesture.`,
    confirmLabel: 'Revoke access',
    danger: true,
  });
  if (ok) await communityActions.revokeWorkspace(id, handle.id);
}

async function leaveSafeMode() {
  const ok = await confirmDialog({
    title: 'Try community plugins again?',
    body: 'Safe mode will end and enabled community plugins will activate. If startup fails again, Vorne will return to safe mode on the next launch.',
    confirmLabel: 'Exit safe mode',
  });
  if (ok) await communityActions.clearSafeMode();
}

function Header() {
  const disabled = usePluginState((s) => s.disabledIds);
  const hydrated = usePluginState((s) => s.hydrated);
  const installed = useCommunityPlugins((s) => s.installed);
  const safeMode = useCommunityPlugins((s) => s.safeMode.active);
  const meter = meterText(hydrated ? disabled : BUILTIN_PLUGINS.map((p) => p.id), installed, safeMode);
  return (
    <header className="vorne-rack-header relative overflow-hidden rounded-2xl border border-line/70 p-5" data-plugin-rack>
      <div className="flex flex-wrap items-start gap-4">
        <div className="min-w-0 flex-1">
          <div className="font-mono text-[10px] uppercase tracking-[0.3em] text-accent">Capability rack</div>
          <h2 className="mt-1 text-2xl font-semibold text-fg">One terminal. Your loadout.</h2>
          <p className="mt-2 max-w-xl text-xs leading-relaxed text-fg-dim">
            Built-ins and local packages share one lifecycle. Community code stays outside shell authority and reaches the host only through explicit grants.
          </p>
        </div>
        <div className="vorne-rack-meter rounded-xl border border-accent/40 px-4 py-2 text-right" data-plugin-meter>
          <span className="font-mono text-2xl font-semibold tabular-nums text-accent">{meter}</span>
        </div>
      </div>
      <div className="mt-4 flex flex-wrap gap-2">
        {['Native capability broker', 'Opaque-origin UI', 'API v1', 'Data preserved on disable'].map((b) => (
          <Badge key={b} tone="accent">{b}</Badge>
        ))}
      </div>
    </header>
  );
}

function ErrorBanner({ error, onDismiss, which }: { error: string; onDismiss: () => void; which: string }) {
  // The action that failed may sit far below; its text stands above the cards.
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.scrollIntoView?.({ block: 'nearest' });
  }, [error]);
  return (
    <div ref={ref} role="alert" className="flex items-start gap-3 rounded-lg border border-danger/50 bg-danger/10 px-3 py-2" data-plugin-error={which}>
      <p className="min-w-0 flex-1 whitespace-pre-wrap break-words text-xs text-danger">{error}</p>
      <button type="button" className={buttonClass} onClick={onDismiss}>Dismiss</button>
    </div>
  );
}

function Notices() {
  const safeMode = useCommunityPlugins((s) => s.safeMode);
  const builtinErr = usePluginState((s) => s.error);
  const communityErr = useCommunityPlugins((s) => s.error);
  return (
    <>
      {safeMode.active && (
        <div role="alert" className="flex items-start gap-3 rounded-lg border border-warn/50 bg-warn/10 px-3 py-2.5" data-plugin-safe-mode>
          <div className="min-w-0 flex-1">
            <div className="text-sm font-semibold text-warn">Community safe mode</div>
            <p className="mt-0.5 text-xs text-fg-dim">{safeMode.reason || SAFE_MODE_FALLBACK}</p>
          </div>
          <button type="button" className={buttonClass} onClick={() => void leaveSafeMode()}>Try again</button>
        </div>
      )}
      {builtinErr && <ErrorBanner which="builtin" error={builtinErr} onDismiss={() => usePluginState.setState({ error: null })} />}
      {communityErr && <ErrorBanner which="community" error={communityErr} onDismiss={() => useCommunityPlugins.setState({ error: null })} />}
    </>
  );
}

function SectionTitle({ title, count, children }: { title: string; count: number; children?: ReactNode }) {
  return (
    <div className="flex flex-wrap items-center gap-2">
      <h3 className="font-mono text-[11px] uppercase tracking-[0.18em] text-fg-dim">{title}</h3>
      <span className="rounded-full bg-white/5 px-1.5 font-mono text-[10px] text-fg-dim" data-plugin-count>{count}</span>
      <div className="ml-auto flex items-center gap-2">{children}</div>
    </div>
  );
}

const stateTone = (s: PackageState) => (s === 'Active' ? 'ok' : s === 'Held' ? 'warn' : 'dim');

function CardHead({ name, id, state }: { name: string; id: string; state: PackageState }) {
  return (
    <div className="flex items-start gap-2">
      <div className="min-w-0 flex-1">
        <div className="text-sm font-semibold text-fg">{name}</div>
        <div className="truncate font-mono text-[10px] text-fg-dim">{id}</div>
      </div>
      <Badge tone={stateTone(state)}>{state}</Badge>
    </div>
  );
}

function BuiltinCard({ p }: { p: BuiltinInfo }) {
  const apps = useApps();
  const hydrated = usePluginState((s) => s.hydrated);
  const enabled = usePluginState((s) => s.hydrated && !s.disabledIds.includes(p.id));
  const busy = usePluginState((s) => s.busyIds.includes(p.id));
  const accent = apps.find((a) => a.id === p.appId)?.accent;
  const state = enabled ? 'Active' : 'Disabled';
  return (
    <article className="vorne-plugin-card flex flex-col gap-2 rounded-xl border border-line/70 bg-black/25 p-3.5"
      style={accent ? { ['--plugin-accent' as string]: accent } : undefined} data-builtin-card={p.id} data-state={state}>
      <CardHead name={p.name} id={p.id} state={state} />
      <p className="text-xs leading-relaxed text-fg-dim">{p.description}</p>
      <div className="flex flex-wrap gap-1">
        {p.capabilities.map((c) => <span key={c} className="rounded bg-white/5 px-1.5 py-px text-[10px] text-fg-dim">{c}</span>)}
      </div>
      <div className="mt-auto flex items-center gap-2 pt-1 font-mono text-[10px] text-fg-dim">
        <span>Built in</span>
        <span>v{p.version}</span>
        <span className="ml-auto">
          <Switch on={enabled} disabled={!hydrated || busy} onChange={(on) => void switchBuiltin(p, on)}
            title={enabled ? `Disable ${p.name}` : `Enable ${p.name}`} />
        </span>
      </div>
    </article>
  );
}

function PackageCard({ record }: { record: InstalledRecord }) {
  const issues = useCommunityPlugins((s) => s.activationIssues);
  const safeMode = useCommunityPlugins((s) => s.safeMode);
  const facts = recordFacts(record);
  const busy = useCommunityPlugins((s) => s.busyIds.includes(facts.id));
  const issue = packageIssue(record, issues);
  const state = packageState(record, issue, safeMode);
  const on = record.enabled && !record.quarantined;
  const grants = record.grantedPermissions.slice(0, 5);
  const handles = record.workspaceHandles ?? [];
  return (
    <article className="flex flex-col gap-2.5 rounded-xl border border-line/70 bg-black/25 p-3.5" data-community-card={facts.id} data-state={state}>
      <CardHead name={facts.name} id={facts.id} state={state} />
      <div className="text-xs text-fg-dim">{`${facts.publisher} · API ${facts.apiVersion} · opaque sandbox`}</div>
      <div className="flex flex-wrap gap-1" data-plugin-grants>
        {grants.length
          ? grants.map((g) => <span key={g} className="rounded bg-accent/10 px-1.5 py-px text-[10px] text-accent">{capabilityLabel(g)}</span>)
          : <span className="text-[10px] text-fg-dim">No grants</span>}
      </div>
      {handles.length > 0 && (
        <div className="rounded-lg border border-line/50 bg-black/20 px-2.5 py-2" data-plugin-workspaces>
          <div className="mb-1 font-mono text-[10px] uppercase tracking-[0.14em] text-fg-dim">Approved workspaces</div>
          <ul className="grid gap-1">
            {handles.map((h) => (
              <li key={h.id} className="flex items-center gap-2 text-xs" data-plugin-handle={h.label}>
                <span className="min-w-0 flex-1 truncate font-mono text-fg">{h.label}</span>
                <span className="text-[10px] text-fg-dim">{h.write ? 'Read + write' : 'Read only'}</span>
                <button type="button" className={dangerButtonClass} aria-label={`Revoke ${h.label}`}
                  onClick={() => void revokeHandle(facts.id, facts.name, h)}>Revoke</button>
              </li>
            ))}
          </ul>
        </div>
      )}
      {issue && <p className="whitespace-pre-wrap break-words rounded-md bg-warn/10 px-2 py-1 text-[11px] text-warn" data-plugin-issue>{issue}</p>}
      {packageChanged(issue) && (
        <div className="flex flex-wrap items-center gap-2 text-[11px] text-fg-dim" data-plugin-changed>
          <span className="min-w-0 flex-1">Choose the package folder again to review and approve its files, or remove it.</span>
          <button type="button" className={primaryButtonClass} disabled={busy} onClick={() => void installFromFolder()}>Reinstall…</button>
        </div>
      )}
      <div className="mt-auto flex items-center gap-2 pt-1 font-mono text-[10px] text-fg-dim">
        <span>Local</span>
        <span>v{facts.version}</span>
        <span className="min-w-0 truncate">{facts.publisher}</span>
        <button type="button" className={`${dangerButtonClass} ml-auto`} disabled={busy}
          onClick={() => void removePackage(facts.id, facts.name)}>Remove</button>
        <Switch on={on} disabled={(safeMode.active && !on) || busy} onChange={(next) => void switchPackage(facts.id, facts.name, next)}
          title={on ? `Disable ${facts.name}` : `Enable ${facts.name}`} />
      </div>
    </article>
  );
}

/** Storage kept from removed packages, so that a reinstall finds it; deleted only when asked. */
function RetainedData() {
  const installed = useCommunityPlugins((s) => s.installed);
  const [kept, setKept] = useState<{ files: number; bytes: number } | null>(null);
  const [busy, setBusy] = useState(false);
  const read = () =>
    nativeCommands.pluginRetainedData().then(
      (r) => setKept(r as { files: number; bytes: number }),
      (e) => communityError(`Kept plugin data could not be listed: ${errorText(e)}`),
    );
  useEffect(() => void read(), [installed]);
  if (!kept || kept.files === 0) return null;
  const what = `${kept.files} removed package${kept.files === 1 ? '' : 's'}`;
  const remove = async () => {
    const ok = await confirmDialog({
      title: 'Delete data of removed plugins?',
      body: `The private storage kept from ${what} (${formatPackageSize(kept.bytes)}) will be deleted. Reinstalling them starts with empty storage. Installed plugins keep theirs.`,
      confirmLabel: 'Delete data',
      danger: true,
    });
    if (!ok) return;
    setBusy(true);
    try {
      await nativeCommands.pluginDeleteRetainedData();
    } catch (e) {
      communityError(`Kept plugin data could not be deleted: ${errorText(e)}`);
    } finally {
      setBusy(false);
      await read();
    }
  };
  return (
    <div className="flex items-center gap-3 rounded-lg border border-line/60 bg-black/20 px-3 py-2 text-xs" data-plugin-retained={kept.files}>
      <span className="min-w-0 flex-1 text-fg-dim">{`Storage kept from ${what} · ${formatPackageSize(kept.bytes)}`}</span>
      <button type="button" className={dangerButtonClass} disabled={busy} onClick={() => void remove()}>Delete data</button>
    </div>
  );
}

function Community() {
  const installed = useCommunityPlugins((s) => s.installed);
  const [inspecting, setInspecting] = useState(false);
  const install = async () => {
    setInspecting(true);
    await installFromFolder(() => setInspecting(false));
  };
  return (
    <section className="grid gap-3" data-plugin-section="community">
      <SectionTitle title="Community sandbox" count={installed.length}>
        <button type="button" className={primaryButtonClass} disabled={inspecting} onClick={() => void install()} data-plugin-install>
          {inspecting ? 'Inspecting…' : 'Install package'}
        </button>
      </SectionTitle>
      <p className="text-xs text-fg-dim">
        Packages run in opaque sandboxes. No plugin receives access to the shell's own commands, the database, secrets, or the desktop page; every request goes through the native broker.
      </p>
      <RetainedData />
      {installed.length === 0 ? (
        <div className="rounded-xl border border-dashed border-line/70 px-4 py-6 text-center" data-plugin-empty>
          <div className="text-sm text-fg">No community packages installed</div>
          <p className="mt-1 text-xs text-fg-dim">Start with <code className="font-mono text-accent">{EXAMPLE_PACKAGE}</code>.</p>
        </div>
      ) : (
        <div className="grid gap-3 md:grid-cols-2">
          {installed.map((r) => <PackageCard key={recordFacts(r).id} record={r} />)}
        </div>
      )}
    </section>
  );
}

export function PluginsPage() {
  useEffect(() => {
    if (useCommunityPlugins.getState().installed.length > 0) void communityActions.refreshResources();
  }, []);
  return (
    <div className="grid gap-5" data-plugins-page>
      <Header />
      <Notices />
      <section className="grid gap-3" data-plugin-section="builtin">
        <SectionTitle title="Built-in app plugins" count={BUILTIN_PLUGINS.length} />
        <div className="grid gap-3 md:grid-cols-2 xl:grid-cols-3">
          {BUILTIN_PLUGINS.map((p) => <BuiltinCard key={p.id} p={p} />)}
        </div>
      </section>
      <Community />
      <p className="border-t border-line/50 pt-3 text-[11px] text-fg-dim">
        Package code and namespaced data are removed separately. Archive signing, publisher identity, and marketplace updates remain locked for distribution hardening.
      </p>
    </div>
  );
}
