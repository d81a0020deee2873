// Community plug-ins in the interface: the installed records, safe mode, which packages run and
// their activation as desktop apps and commands. Their code runs only in sandboxed frames.
import { createElement, type ComponentType } from 'react';
import { create } from 'zustand';
import { BUILTIN_PLUGIN_IDS, DisposalGroup, usePluginState } from '../../lib/plugins';
import { invoke } from '../../lib/transport';
import { appRegistry } from '../appRegistry';
import { commandRegistry } from '../commands';
import { toast } from '../toasts';
import { useWindows } from '../windows';
import { fnv1a } from './hash';
import { stopPluginNotices } from './notices';
import { checkManifest, type Accent, type CommunityManifest } from './manifest';
import { resolveCommunity, type InstalledRecord } from './resolve';
import { PluginFrame } from './PluginFrame';

export interface SafeModeStatus {
  active: boolean;
  pluginIds: string[];
  reason: string | null;
}

export interface CommunityState {
  hydrated: boolean;
  installed: InstalledRecord[];
  safeMode: SafeModeStatus;
  activationIssues: Record<string, string>;
  busyIds: string[];
  error: string | null;
}

const INACTIVE: SafeModeStatus = { active: false, pluginIds: [], reason: null };

export const useCommunityPlugins = create<CommunityState>(() => ({
  hydrated: false,
  installed: [],
  safeMode: INACTIVE,
  activationIssues: {},
  busyIds: [],
  error: null,
}));

export interface CommunityDeps {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  enabledBuiltins(): string[];
  log(...args: unknown[]): void;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(t: unknown): void;
}

let deps: CommunityDeps = {
  invoke: (command, args) => invoke(command, args),
  enabledBuiltins: () => BUILTIN_PLUGIN_IDS.filter((id) => !usePluginState.getState().disabledIds.includes(id)),
  log: (...args) => console.error(...args),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
};

export function setCommunityDeps(partial: Partial<CommunityDeps>): () => void {
  const before = deps;
  deps = { ...deps, ...partial };
  return () => {
    deps = before;
  };
}

// Privileged requests in flight per plug-in.
const inFlight = new Map<string, number>();
export const privilegedRequests = {
  take(id: string) {
    inFlight.set(id, (inFlight.get(id) ?? 0) + 1);
  },
  give(id: string) {
    const n = (inFlight.get(id) ?? 0) - 1;
    if (n > 0) inFlight.set(id, n);
    else inFlight.delete(id);
  },
  count: (id: string) => inFlight.get(id) ?? 0,
};

export interface ActivePlugin {
  record: InstalledRecord;
  manifest: CommunityManifest;
  group: DisposalGroup;
}

const active = new Map<string, ActivePlugin>();
let activeList: ActivePlugin[] = [];
const activeListeners = new Set<() => void>();
const activeChanged = () => {
  activeList = [...active.values()];
  for (const l of [...activeListeners]) l();
};

export const activeCommunity = {
  list: () => activeList,
  get: (id: string) => active.get(id),
  subscribe(cb: () => void): () => void {
    activeListeners.add(cb);
    return () => activeListeners.delete(cb);
  },
};

const ACCENT_COLOURS: Record<Accent, { rgb: string; text: string }> = {
  cyan: { rgb: '0, 224, 255', text: '#011018' },
  green: { rgb: '57, 255, 136', text: '#001008' },
  magenta: { rgb: '255, 62, 165', text: '#1b0613' },
  yellow: { rgb: '230, 255, 58', text: '#171a02' },
  violet: { rgb: '177, 76, 255', text: '#10051a' },
};

/** A plug-in app's dock glyph: the initials of its first two words ("Tide Notes" → "TN"), so that
 * two plug-ins of one accent are told apart; a name without letters or digits gets a hexagon. */
export function pluginGlyph(name: string): string {
  const words = name.match(/[\p{L}\p{N}]+/gu) ?? [];
  const initials = words.length > 1 ? words.slice(0, 2).map((w) => [...w][0]).join('') : [...(words[0] ?? '')].slice(0, 2).join('');
  return initials ? initials.toLocaleUpperCase() : '⬡';
}

export const communityAppId = (pluginId: string, appId: string) => `community:${fnv1a(pluginId)}:${appId}`;

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

function appComponent(pluginId: string, appId: string): ComponentType {
  const Component = () => createElement(PluginFrame, { pluginId, appId });
  Component.displayName = `CommunityApp(${pluginId}:${appId})`;
  return Component;
}

/** Registers a plug-in's apps and commands; a failure takes back what was registered. */
export function activateCommunity(record: InstalledRecord): void {
  const raw = record.manifest as { id?: unknown };
  const id = typeof raw?.id === 'string' ? raw.id : '';
  if (active.has(id)) return;
  if (!record.enabled || record.quarantined) throw new Error(`plugin is not eligible for activation: ${id}`);
  const check = checkManifest(record.manifest);
  if (!check.ok) throw new Error(check.issues.join('\n'));
  const m = check.manifest;
  const hash = fnv1a(m.id);
  const group = new DisposalGroup();
  try {
    const apps = m.contributes?.apps ?? [];
    apps.forEach((app, i) => {
      const accent = ACCENT_COLOURS[app.accent ?? 'cyan'];
      const appId = communityAppId(m.id, app.id);
      group.add(appRegistry.register(m.id, {
        id: appId,
        name: app.name,
        order: 1000 + i,
        component: appComponent(m.id, app.id),
        window: {
          title: app.window?.title ?? app.name.toUpperCase(),
          subtitle: app.window?.subtitle ?? 'sandboxed plugin',
          defaultSize: { w: app.window?.width ?? 860, h: app.window?.height ?? 620 },
        },
        dock: {
          glyph: pluginGlyph(app.name),
          background: `linear-gradient(145deg, rgba(${accent.rgb}, 0.95), rgba(${accent.rgb}, 0.45))`,
          foreground: accent.text,
        },
        spotlight: { description: app.description || `Community plugin · ${m.publisher}` },
        accent: `rgb(${accent.rgb})`,
        menuNames: ['Plugin', 'View', 'Window'],
      }));
      const words = (app.description ?? '').split(/\s+/).filter(Boolean).slice(0, 8);
      group.add(commandRegistry.register({
        id: `plugin.open.${hash}.${app.id}`,
        label: `Open ${app.name}`,
        keywords: ['plugin', m.name, ...words],
        opens: appId,
        run: () => useWindows.getState().openApp(appId),
      }, m.id));
    });
    for (const cmd of m.contributes?.commands ?? []) {
      if (!apps.some((a) => a.id === cmd.app)) throw new Error(`command references missing app: ${cmd.app}`);
      const appId = communityAppId(m.id, cmd.app);
      group.add(commandRegistry.register({
        id: `plugin.command.${hash}.${cmd.id}`,
        label: cmd.title,
        group: 'View',
        keywords: ['plugin', m.name, ...(cmd.keywords ?? [])],
        opens: appId,
        run: () => useWindows.getState().openApp(appId),
      }, m.id));
    }
  } catch (e) {
    group.dispose();
    throw e;
  }
  active.set(m.id, { record, manifest: m, group });
  activeChanged();
}

export function deactivateCommunity(id: string): unknown[] {
  const entry = active.get(id);
  if (!entry) return [];
  active.delete(id);
  stopPluginNotices(id);
  const failures = entry.group.dispose();
  activeChanged();
  return failures;
}

function deactivateAll(): void {
  for (const id of [...active.keys()]) deactivateCommunity(id);
}

const idOf = (r: InstalledRecord) => {
  const raw = r.manifest as { id?: unknown } | null;
  return raw && typeof raw.id === 'string' ? raw.id : '';
};

let readyTimer: unknown = null;

/** Brings the running plug-ins in line with the records and the enabled built-ins. */
export async function resolveAndActivate(): Promise<void> {
  const state = useCommunityPlugins.getState();
  let records = state.installed;
  const { order, issues } = resolveCommunity(records, deps.enabledBuiltins());
  for (const id of [...active.keys()]) if (!order.includes(id)) deactivateCommunity(id);
  await deps.invoke('plugin_runtime_begin', { pluginIds: order });
  for (const id of order) {
    const record = records.find((r) => idOf(r) === id);
    if (!record) continue;
    try {
      activateCommunity(record);
    } catch (e) {
      const reason = messageOf(e);
      issues[id] = reason;
      deactivateCommunity(id);
      await deps.invoke('plugin_quarantine', { pluginId: id, reason }).catch((err) =>
        deps.log('community plugin quarantine failed', err));
      records = records.map((r) => (idOf(r) === id ? { ...r, enabled: false, quarantined: true, quarantineReason: reason } : r));
    }
  }
  if (readyTimer !== null) deps.clearTimer(readyTimer);
  readyTimer = deps.setTimer(() => {
    readyTimer = null;
    deps.invoke('plugin_runtime_ready').catch((err) => deps.log('community plugin startup marker clear failed', err));
  }, 5000);
  useCommunityPlugins.setState({ installed: records, activationIssues: issues });
}

/** What the start-up notice says: why, and which plug-ins are held. */
export function safeModeNotice(s: SafeModeStatus): string {
  const held = s.pluginIds.length ? `Held: ${s.pluginIds.join(', ')}.` : '';
  const why = s.reason ?? 'Community plugins were not started.';
  // The reason may already name them.
  return held && !s.pluginIds.every((id) => why.includes(id)) ? `${why} ${held}` : why;
}

/** Start-up: safe mode and the installed records, then the plug-ins that may run. */
export async function hydrateCommunity(): Promise<boolean> {
  try {
    const [safeMode, installed] = await Promise.all([
      deps.invoke<SafeModeStatus>('plugin_boot_status'),
      deps.invoke<InstalledRecord[]>('plugin_list_installed'),
    ]);
    useCommunityPlugins.setState({ safeMode: safeMode ?? INACTIVE, installed: installed ?? [], error: null });
    if (safeMode?.active) {
      deactivateAll();
      // Start-up can take longer than a timed toast lasts, so the notice stays until it is closed.
      toast.warning('Community safe mode', { body: safeModeNotice(safeMode), dedupeKey: 'plugin-safe-mode', durationMs: 0 });
      const issues: Record<string, string> = {};
      for (const r of installed ?? []) {
        const check = checkManifest(r.manifest);
        if (!check.ok) issues[idOf(r) || 'unknown'] = check.issues.join(' ');
      }
      useCommunityPlugins.setState({ activationIssues: issues });
    } else {
      await resolveAndActivate();
    }
    return true;
  } catch (e) {
    deactivateAll();
    useCommunityPlugins.setState({ safeMode: INACTIVE, error: messageOf(e) });
    return false;
  } finally {
    useCommunityPlugins.setState({ hydrated: true });
  }
}

/** A running plug-in misbehaved: it stops and is quarantined with the reason. */
export async function reportRuntimeFailure(id: string, reason: string): Promise<void> {
  const name = active.get(id)?.manifest.name ?? id;
  const wasActive = active.has(id);
  deactivateCommunity(id);
  // Its windows close with it, so the reason is told here.
  if (wasActive) toast.warning('Plugin quarantined', { body: `${name}: ${reason}`, dedupeKey: `quarantine:${id}` });
  useCommunityPlugins.setState((s) => ({
    installed: s.installed.map((r) => (idOf(r) === id ? { ...r, enabled: false, quarantined: true, quarantineReason: reason } : r)),
    activationIssues: { ...s.activationIssues, [id]: reason },
  }));
  await deps.invoke('plugin_quarantine', { pluginId: id, reason }).catch((err) =>
    deps.log('community plugin runtime quarantine failed', err));
}

/** After a built-in was switched: dependents of it may start or stop. */
export async function syncCommunityDependencies(): Promise<void> {
  const s = useCommunityPlugins.getState();
  if (!s.hydrated || s.safeMode.active) return;
  await resolveAndActivate();
}

// One change at a time; each action answers whether it succeeded and leaves `error` otherwise.
async function change(id: string, work: () => Promise<void>): Promise<boolean> {
  if (useCommunityPlugins.getState().busyIds.length > 0) {
    useCommunityPlugins.setState({ error: 'Wait for the current plugin change to finish.' });
    return false;
  }
  useCommunityPlugins.setState((s) => ({ busyIds: [...s.busyIds, id], error: null }));
  try {
    await work();
    return true;
  } catch (e) {
    useCommunityPlugins.setState({ error: messageOf(e) });
    return false;
  } finally {
    useCommunityPlugins.setState((s) => ({ busyIds: s.busyIds.filter((b) => b !== id) }));
  }
}

const resolveUnlessSafe = async () => {
  if (!useCommunityPlugins.getState().safeMode.active) await resolveAndActivate();
};

const recordOf = (id: string) => useCommunityPlugins.getState().installed.find((r) => idOf(r) === id);

const inFlightRefusal = (id: string) => {
  const n = privilegedRequests.count(id);
  return n > 0 ? `Wait for ${n} privileged plugin request${n === 1 ? '' : 's'} to finish before disabling it.` : null;
};

export interface Inspection {
  manifest: { id: string; permissions: string[] };
  fingerprint: string;
}

export const communityActions = {
  install(folder: string, inspection: Inspection): Promise<boolean> {
    const id = inspection.manifest.id;
    return change(id, async () => {
      const record = await deps.invoke<InstalledRecord>('plugin_install_directory', {
        sourcePath: folder, expectedFingerprint: inspection.fingerprint, approvedPermissions: inspection.manifest.permissions,
      });
      deactivateCommunity(id);
      useCommunityPlugins.setState((s) => ({ installed: [...s.installed.filter((r) => idOf(r) !== id), record] }));
      try {
        await resolveUnlessSafe();
      } catch (e) {
        useCommunityPlugins.setState({ error: `Package installed, but activation failed: ${messageOf(e)}` });
      }
    });
  },
  setEnabled(id: string, enabled: boolean): Promise<boolean> {
    return change(id, async () => {
      const before = recordOf(id);
      if (!before) throw new Error(`Unknown community plugin: ${id}`);
      if (!enabled) {
        const refusal = inFlightRefusal(id);
        if (refusal) throw new Error(refusal);
      }
      const wasActive = active.has(id);
      try {
        if (!enabled && deactivateCommunity(id).length > 0) throw new Error('Plugin cleanup reported an error.');
        await deps.invoke('plugin_set_enabled', { pluginId: id, enabled });
        useCommunityPlugins.setState((s) => ({
          installed: s.installed.map((r) => (idOf(r) === id ? { ...r, enabled, quarantined: false, quarantineReason: null } : r)),
        }));
        await resolveUnlessSafe();
      } catch (e) {
        try {
          await deps.invoke('plugin_set_enabled', { pluginId: id, enabled: before.enabled });
          useCommunityPlugins.setState((s) => ({ installed: s.installed.map((r) => (idOf(r) === id ? before : r)) }));
          if (wasActive && !active.has(id)) activateCommunity(before);
        } catch (err) {
          deps.log('community plugin enablement rollback failed', err);
        }
        throw e;
      }
    });
  },
  remove(id: string): Promise<boolean> {
    return change(id, async () => {
      const before = recordOf(id);
      if (!before) throw new Error(`Unknown community plugin: ${id}`);
      const refusal = inFlightRefusal(id);
      if (refusal) throw new Error(refusal);
      const wasActive = active.has(id);
      deactivateCommunity(id);
      try {
        await deps.invoke('plugin_remove', { pluginId: id });
      } catch (e) {
        if (wasActive) {
          try {
            activateCommunity(before);
          } catch (err) {
            deps.log('community plugin removal rollback failed', err);
          }
        }
        throw e;
      }
      useCommunityPlugins.setState((s) => ({ installed: s.installed.filter((r) => idOf(r) !== id) }));
      // The package is gone either way: the removal answers true and says what went wrong after.
      try {
        await resolveUnlessSafe();
      } catch (e) {
        useCommunityPlugins.setState({ error: `Package removed, but runtime refresh failed: ${messageOf(e)}` });
      }
    });
  },
  async refreshResources(): Promise<boolean> {
    try {
      const fresh = await deps.invoke<InstalledRecord[]>('plugin_list_installed');
      useCommunityPlugins.setState((s) => ({
        installed: s.installed.map((r) => {
          const f = fresh.find((x) => idOf(x) === idOf(r));
          return f ? { ...r, workspaceHandles: f.workspaceHandles ?? [] } : r;
        }),
      }));
      return true;
    } catch (e) {
      useCommunityPlugins.setState({ error: messageOf(e) });
      return false;
    }
  },
  async revokeWorkspace(id: string, handleId: string): Promise<boolean> {
    if (!recordOf(id)) {
      useCommunityPlugins.setState({ error: `Unknown community plugin: ${id}` });
      return false;
    }
    try {
      const handles = await deps.invoke<InstalledRecord['workspaceHandles']>('plugin_workspace_revoke', { pluginId: id, handle: handleId });
      useCommunityPlugins.setState((s) => ({
        installed: s.installed.map((r) => (idOf(r) === id ? { ...r, workspaceHandles: handles ?? [] } : r)),
      }));
      return true;
    } catch (e) {
      useCommunityPlugins.setState({ error: messageOf(e) });
      return false;
    }
  },
  async clearSafeMode(): Promise<boolean> {
    try {
      await deps.invoke('plugin_safe_mode_clear');
      useCommunityPlugins.setState({ safeMode: INACTIVE });
      await resolveAndActivate();
      return true;
    } catch (e) {
      useCommunityPlugins.setState({ error: messageOf(e) });
      return false;
    }
  },
};
