// The five built-in apps. Each joins the desktop when its plug-in is enabled; its code is a chunk
// of its own, loaded when its window first renders.
import { lazyChunk } from '../lib/chunks';
import { appRegistry, type AppContribution } from '../shell/appRegistry';
import { registerBuiltin } from '../shell/plugins';

type Builtin = AppContribution & { pluginId: string };

const BUILTIN_APPS: Builtin[] = [
  {
    pluginId: '@vorne/archives', id: 'archives', name: 'Folderra', order: 10,
    component: lazyChunk(() => import('./archives/ArchivesApp')),
    window: { title: 'FOLDERRA', subtitle: 'today', defaultSize: { w: 1080, h: 720 } },
    dock: { glyph: 'F', background: '#0d2a1c', foreground: '#4ade80' },
    spotlight: { description: 'personal knowledge base' },
    accent: '#4ade80', menuNames: ['File', 'Edit', 'View', 'Insert', 'Format'],
  },
  {
    pluginId: '@vorne/editor', id: 'vorne', name: 'Vorne', order: 20,
    component: lazyChunk(() => import('./vorne/VorneApp')),
    window: { title: 'VORNE', subtitle: 'vornix', defaultSize: { w: 1280, h: 800 } },
    dock: { glyph: 'V', background: '#062a30', foreground: '#22d3ee' },
    spotlight: { description: 'code editor' },
    accent: '#22d3ee', menuNames: ['File', 'Edit', 'Selection', 'View', 'Run', 'Davaduru'],
  },
  {
    pluginId: '@vorne/canvix', id: 'canvix', name: 'Canvix', order: 30,
    component: lazyChunk(() => import('./canvix/CanvixApp')),
    window: { title: 'CANVIX', subtitle: 'untitled frame', defaultSize: { w: 1180, h: 760 } },
    dock: { glyph: 'C', background: '#2e0a2a', foreground: '#e879f9' },
    spotlight: { description: 'design studio' },
    accent: '#e879f9', menuNames: ['File', 'Edit', 'Object', 'Type', 'Effect', 'View'],
  },
  {
    pluginId: '@vorne/command-center', id: 'command', name: 'Command Center', order: 40,
    component: lazyChunk(() => import('./command-center/CommandCenterApp')),
    window: { title: 'COMMAND CENTER', subtitle: 'the org', defaultSize: { w: 1280, h: 820 } },
    dock: { glyph: 'CC', background: '#2c2406', foreground: '#facc15' },
    spotlight: { description: 'agent organization' },
    accent: '#facc15', menuNames: ['File', 'Edit', 'View', 'Window'],
  },
  {
    pluginId: '@vorne/tavrin', id: 'tavrin', name: 'Tavrin', order: 50,
    component: lazyChunk(() => import('./tavrin/TavrinApp')),
    window: { title: 'TAVRIN', subtitle: 'agent board', defaultSize: { w: 1760, h: 1080 } },
    dock: { glyph: 'T', background: '#1c1236', foreground: '#a78bfa' },
    spotlight: { description: 'agent orchestration board' },
    accent: '#a78bfa', menuNames: ['Board', 'Task', 'Agents', 'View'],
  },
];

export function registerBuiltinApps(): void {
  for (const { pluginId, ...app } of BUILTIN_APPS) {
    registerBuiltin({ id: pluginId, activate: () => appRegistry.register(pluginId, app) });
  }
}
