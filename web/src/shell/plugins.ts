// The plug-in host for the built-ins: which are enabled, switching them, and what keeps them on.
import { setAppStateGuarded, StateConflict } from '../lib/db';
import {
  BUILTIN_PLUGIN_IDS,
  checkPluginId,
  isBuiltinPluginId,
  pluginKernel,
  pluginsStateValue,
  readPluginsState,
  usePluginState,
  type PluginContext,
  type Disposer,
  type StoredPluginsState,
} from '../lib/plugins';
import { addQuitRisks, quittingReason, RISK_ORDER } from './quit';
import { syncCommunityDependencies } from './community';

export { isEnabled, isEnabled as isPluginEnabled, usePluginState, readPluginsState } from '../lib/plugins';

export interface BuiltinInfo {
  id: string;
  appId: string;
  /** The app's name, shown while its plug-in is disabled too. */
  name: string;
  version: string;
  description: string;
  capabilities: string[];
}

export const BUILTIN_PLUGINS: readonly BuiltinInfo[] = [
  { id: '@vorne/archives', name: 'Folderra', appId: 'archives', version: '1.0.0',
    description: 'Notes, journals, media, knowledge graph, databases, and research tools.',
    capabilities: ['Knowledge', 'Search', 'AI context'] },
  { id: '@vorne/editor', name: 'Vorne', appId: 'vorne', version: '1.0.0',
    description: 'Code editing, project navigation, terminal, Git, LSP, and AI-assisted changes.',
    capabilities: ['Workspace', 'Davaduru', 'AI editing'] },
  { id: '@vorne/canvix', name: 'Canvix', appId: 'canvix', version: '1.0.0',
    description: 'Design canvas, webpages, decks, motion FX, images, and procedural 3D models.',
    capabilities: ['Design', 'Media', 'Generation'] },
  { id: '@vorne/command-center', name: 'Command Center', appId: 'command', version: '1.0.0',
    description: 'Agent organization, reusable profiles, run history, and operational knowledge.',
    capabilities: ['Agents', 'Automation', 'Wiki'] },
  { id: '@vorne/tavrin', name: 'Tavrin', appId: 'tavrin', version: '1.0.0',
    description: 'Parallel agent orchestration with a live operations floor and task board.',
    capabilities: ['Orchestration', 'Task board', 'Reports'] },
];

export interface BuiltinPlugin {
  id: string;
  /** Registers everything the plug-in adds into `subscriptions`. */
  activate(ctx: PluginContext): void | Disposer;
  /** Why the plug-in may not be disabled now, or null. */
  refusalReason?(): string | null;
  /** Every reason that is true now, where there can be several (the quit check names them all). */
  refusalReasons?(): string[];
  /** The app's data load, at start-up and whenever the plug-in is enabled again. */
  load?(): Promise<unknown>;
}

const builtins = new Map<string, BuiltinPlugin>();

export function registerBuiltin(p: BuiltinPlugin): void {
  checkPluginId(p.id);
  if (!isBuiltinPluginId(p.id)) throw new Error(`Unknown plugin: ${p.id}`);
  builtins.set(p.id, p);
}

export interface HostDeps {
  /**
   * Writes the list if the stored text is still `base` (or what this window last read); throws
   * StateConflict when another window changed it meanwhile.
   */
  store(value: StoredPluginsState, base?: string | null): Promise<unknown>;
  /** Community plug-ins may depend on built-ins; they are resolved again after every switch. */
  resolveCommunity(): Promise<unknown> | unknown;
  log(...args: unknown[]): void;
}

const defaultHostDeps: HostDeps = {
  store: (value, base) => setAppStateGuarded('plugins.state', value, base),
  resolveCommunity: () => syncCommunityDependencies(),
  log: (...args) => console.error(...args),
};

let deps: HostDeps = defaultHostDeps;

/** Replaces some of the host's outside effects; the result puts the previous ones back. */
export function setHostDeps(partial: Partial<HostDeps>): () => void {
  const before = deps;
  deps = { ...deps, ...partial };
  return () => {
    deps = before;
  };
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

/**
 * Activates the enabled built-ins that are not active and deactivates the disabled ones that are.
 * Answers the deactivations' failures; an activation that throws is passed on after the others
 * were brought in line, so that one broken app does not keep the rest away.
 */
function bringInLine(disabled: readonly string[]): unknown[] {
  const failures: unknown[] = [];
  let activationError: { e: unknown } | null = null;
  for (const id of BUILTIN_PLUGIN_IDS) {
    const plugin = builtins.get(id);
    if (!plugin) continue;
    const on = pluginKernel.isActive(id);
    if (disabled.includes(id)) {
      if (on) failures.push(...pluginKernel.deactivate(id));
    } else if (!on) {
      try {
        pluginKernel.activate(plugin);
      } catch (e) {
        activationError ??= { e };
      }
    }
  }
  if (activationError) throw activationError.e;
  return failures;
}

// The disabled list as this window last read or wrote it. A switch is stored as a change of that
// list, so another window's switches made meanwhile on the same profile are kept.
let storedDisabled: string[] = [];

const switched = (list: readonly string[], pluginId: string, enabled: boolean): string[] =>
  enabled ? list.filter((id) => id !== pluginId) : [...new Set([...list, pluginId])].sort();

async function storeSwitch(pluginId: string, enabled: boolean): Promise<void> {
  let list = switched(storedDisabled, pluginId, enabled);
  let base: string | null | undefined;
  for (let tries = 0; ; tries++) {
    try {
      await deps.store(pluginsStateValue(list), base);
      storedDisabled = list;
      return;
    } catch (e) {
      if (!(e instanceof StateConflict) || tries >= 3) throw e;
      list = switched(readPluginsState(e.theirs), pluginId, enabled);
      base = e.theirsText;
    }
  }
}

/** Applies a stored "plugins.state": the activations follow it and the state counts as loaded. */
export function hydratePlugins(stored: unknown): void {
  const disabled = readPluginsState(stored);
  storedDisabled = disabled;
  usePluginState.setState({ disabledIds: disabled });
  let error: string | null = null;
  try {
    const failures = bringInLine(disabled);
    if (failures.length) {
      deps.log('[plugins] deactivation failed', ...failures);
      error = 'One or more plugins did not deactivate cleanly.';
    }
  } catch (e) {
    deps.log('[plugins] activation failed', e);
    error = messageOf(e);
  }
  usePluginState.setState({ hydrated: true, error });
}

export const applyPluginsState = hydratePlugins;

export function refusalReason(pluginId: string): string | null {
  const p = builtins.get(pluginId);
  if (!isBuiltinPluginId(pluginId) || !p) return 'Unknown plugin.';
  return p.refusalReason?.() ?? null;
}

async function loadApp(pluginId: string): Promise<void> {
  await builtins.get(pluginId)?.load?.();
}

/** Switches a built-in on or off; a refused or failed switch leaves `error` saying why. */
export async function setEnabled(pluginId: string, enabled: boolean): Promise<boolean> {
  const state = usePluginState.getState();
  const refuse = (error: string) => {
    usePluginState.setState({ error });
    return false;
  };
  if (!state.hydrated) return refuse('Plugin state is still loading.');
  if (!isBuiltinPluginId(pluginId) || !builtins.has(pluginId)) return refuse(`Unknown plugin: ${pluginId}`);
  const wasEnabled = !state.disabledIds.includes(pluginId);
  if (wasEnabled === enabled) return true;
  if (state.busyIds.length > 0) return refuse('Wait for the current plugin change to finish.');
  if (!enabled) {
    const reason = refusalReason(pluginId);
    if (reason) return refuse(reason);
  }

  const previous = state.disabledIds;
  const next = enabled ? previous.filter((id) => id !== pluginId) : [...previous, pluginId].sort();
  usePluginState.setState({ disabledIds: next, busyIds: [...state.busyIds, pluginId], error: null });
  try {
    if (bringInLine(next).length > 0) throw new Error('Plugin cleanup reported an error.');
    await storeSwitch(pluginId, enabled);
    if (enabled) await loadApp(pluginId);
    await deps.resolveCommunity();
    return true;
  } catch (e) {
    let recovered = true;
    const attempt = async (what: string, fn: () => unknown) => {
      try {
        await fn();
      } catch (err) {
        recovered = false;
        deps.log(`[plugins] ${what} failed during rollback`, err);
      }
    };
    usePluginState.setState({ disabledIds: previous });
    await attempt('restoring activations', () => {
      if (bringInLine(previous).length > 0) throw new Error('Plugin cleanup reported an error.');
    });
    if (wasEnabled) await attempt('reloading the app', () => loadApp(pluginId));
    await attempt('resolving community plugins', () => deps.resolveCommunity());
    await attempt('storing the previous list', () => storeSwitch(pluginId, wasEnabled));
    const suffix = recovered ? '' : ' Runtime recovery failed; restart Vorne Davaduru.';
    usePluginState.setState({ error: messageOf(e) + suffix });
    deps.log('plugin enablement update failed', e);
    return false;
  } finally {
    usePluginState.setState((s) => ({ busyIds: s.busyIds.filter((id) => id !== pluginId) }));
  }
}

// Start-up loads and the quit question take the apps in this order.
const APP_ORDER = ['@vorne/editor', '@vorne/archives', '@vorne/canvix', '@vorne/tavrin', '@vorne/command-center'];

/** The data loads of the enabled built-ins, in start-up order. */
export function enabledAppLoads(): (() => Promise<unknown>)[] {
  const { hydrated, disabledIds } = usePluginState.getState();
  if (!hydrated) return [];
  return APP_ORDER
    .filter((id) => !disabledIds.includes(id))
    .map((id) => builtins.get(id)?.load)
    .filter((load): load is () => Promise<unknown> => load !== undefined);
}

/** Why quitting now may cut a plug-in change short. */
export function pluginChangeRisks(): string[] {
  return usePluginState.getState().busyIds.length > 0 ? ['A plugin change is still in progress.'] : [];
}

/** What the enabled plug-ins still have running, worded for the quit question. */
export function pluginBusyRisks(): string[] {
  const { hydrated, disabledIds } = usePluginState.getState();
  if (!hydrated) return [];
  const risks: string[] = [];
  for (const id of APP_ORDER) {
    if (disabledIds.includes(id) || !builtins.has(id)) continue;
    const p = builtins.get(id);
    const reasons = p?.refusalReasons ? p.refusalReasons() : [refusalReason(id)];
    for (const reason of reasons) if (reason) risks.push(quittingReason(reason));
  }
  return risks;
}

addQuitRisks(pluginChangeRisks, RISK_ORDER.pluginChange);
addQuitRisks(pluginBusyRisks, RISK_ORDER.pluginBusy);
