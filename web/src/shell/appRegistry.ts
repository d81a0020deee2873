// The apps that joined the desktop. Dock, windows and menus are built from this list.
import type { ComponentType } from 'react';
import { OwnedRegistry } from '../lib/ownedRegistry';
import { checkPluginId, checkContributionId } from '../lib/plugins';

export interface AppContribution {
  id: string;
  name: string;
  order: number;
  component: ComponentType;
  window: { title: string; subtitle: string; defaultSize: { w: number; h: number } };
  dock: { glyph: string; background: string; foreground: string };
  spotlight: { description: string };
  accent: string;
  menuNames: string[];
}


const registry = new OwnedRegistry<AppContribution>('app contribution');
let sorted: AppContribution[] = [];
registry.subscribe(() => {
  sorted = registry
    .list()
    .map((e) => e.value)
    .sort((a, b) => a.order - b.order || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
});

export const appRegistry = {
  register(owner: string, app: AppContribution): () => void {
    checkPluginId(owner);
    checkContributionId(app.id);
    return registry.register(owner, app.id, app);
  },
  removeOwner: (owner: string) => registry.removeOwner(owner),
  get: (id: string) => registry.get(id),
  has: (id: string) => registry.has(id),
  /** By order, then id; the same array until the registry changes. */
  list: (): AppContribution[] => sorted,
  subscribe: (cb: () => void) => registry.subscribe(cb),
};
