// Plug-in identifiers, disposal groups, the activation kernel and the enablement of the built-ins.
// Everything a plug-in adds joins its disposal group, so that deactivating it takes all of it away.
import { create } from 'zustand';

export const KERNEL_PLUGIN_ID = '@vorne/kernel';

const PLUGIN_ID = /^(?:@[a-z0-9][a-z0-9._-]*\/[a-z0-9][a-z0-9._-]*|[a-z0-9](?:[a-z0-9._-]{0,126}[a-z0-9])?)$/;
const CONTRIBUTION_ID = /^[A-Za-z0-9](?:[A-Za-z0-9._:-]{0,126}[A-Za-z0-9])?$/;

export const isPluginId = (id: unknown): id is string => typeof id === 'string' && PLUGIN_ID.test(id);
export const isContributionId = (id: unknown): id is string =>
  typeof id === 'string' && CONTRIBUTION_ID.test(id);

export function checkPluginId(id: string): string {
  if (!isPluginId(id)) throw new Error(`invalid plugin id: ${id}`);
  return id;
}

export function checkContributionId(id: string): string {
  if (!isContributionId(id)) throw new Error(`invalid contribution id: ${id}`);
  return id;
}

export type Disposer = () => unknown;

/** Disposers run newest first; a failing one is recorded and the rest still run. */
export class DisposalGroup {
  private items: Disposer[] = [];
  private failures: unknown[] = [];
  private done = false;

  get disposed(): boolean {
    return this.done;
  }

  get errors(): unknown[] {
    return [...this.failures];
  }

  /** Adding to a group that was already disposed disposes the item at once. */
  add(d: Disposer): void {
    if (this.done) this.run(d);
    else this.items.push(d);
  }

  dispose(): unknown[] {
    if (!this.done) {
      this.done = true;
      for (const d of this.items.splice(0).reverse()) this.run(d);
    }
    return this.errors;
  }

  private run(d: Disposer): void {
    try {
      d();
    } catch (e) {
      this.failures.push(e);
    }
  }
}

export interface PluginContext {
  pluginId: string;
  subscriptions: DisposalGroup;
}

export interface Plugin {
  id: string;
  activate(ctx: PluginContext): void | Disposer;
}

export function createPluginKernel() {
  const active = new Map<string, DisposalGroup>();
  const kernel = {
    activate(plugin: Plugin): void {
      checkPluginId(plugin.id);
      if (active.has(plugin.id)) throw new Error(`plugin already active: ${plugin.id}`);
      const group = new DisposalGroup();
      active.set(plugin.id, group);
      try {
        const d = plugin.activate({ pluginId: plugin.id, subscriptions: group });
        if (typeof d === 'function') group.add(d);
      } catch (e) {
        group.dispose();
        if (active.get(plugin.id) === group) active.delete(plugin.id);
        throw e;
      }
    },
    /** The failures of the plug-in's disposers; none when it was not active. */
    deactivate(pluginId: string): unknown[] {
      const group = active.get(pluginId);
      if (!group) return [];
      active.delete(pluginId);
      return group.dispose();
    },
    isActive: (pluginId: string) => active.has(pluginId),
    activePluginIds: () => [...active.keys()],
    reset(): unknown[] {
      return [...active.keys()].reverse().flatMap((id) => kernel.deactivate(id));
    },
  };
  return kernel;
}

export type PluginKernel = ReturnType<typeof createPluginKernel>;

export const pluginKernel = createPluginKernel();

/** The built-in plug-ins, in the order they are listed and brought in line everywhere. */
export const BUILTIN_PLUGIN_IDS = [
  '@vorne/archives',
  '@vorne/editor',
  '@vorne/canvix',
  '@vorne/command-center',
  '@vorne/tavrin',
] as const;

export type BuiltinPluginId = (typeof BUILTIN_PLUGIN_IDS)[number];

export const isBuiltinPluginId = (id: unknown): id is BuiltinPluginId =>
  (BUILTIN_PLUGIN_IDS as readonly unknown[]).includes(id);

export interface StoredPluginsState {
  version: 1;
  disabled: string[];
}

/** The disabled built-ins of a stored "plugins.state"; a malformed value counts as nothing disabled. */
export function readPluginsState(value: unknown): string[] {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return [];
  const v = value as { version?: unknown; disabled?: unknown };
  if (v.version !== 1 || !Array.isArray(v.disabled)) return [];
  return [...new Set(v.disabled.filter(isBuiltinPluginId))].sort();
}

export const pluginsStateValue = (disabled: string[]): StoredPluginsState => ({ version: 1, disabled });

export interface PluginState {
  /** False until "plugins.state" was applied. */
  hydrated: boolean;
  /** Sorted ids of the disabled built-ins. */
  disabledIds: string[];
  /** Plug-ins whose enablement is being changed. */
  busyIds: string[];
  error: string | null;
}

export const usePluginState = create<PluginState>(() => ({
  hydrated: false,
  disabledIds: [],
  busyIds: [],
  error: null,
}));

/** Whether a built-in plug-in is enabled; nothing is before the stored state was applied. */
export function isEnabled(pluginId: string): boolean {
  const s = usePluginState.getState();
  return s.hydrated && isBuiltinPluginId(pluginId) && !s.disabledIds.includes(pluginId);
}
