// The five built-in apps. Each joins the desktop when its plug-in is enabled; its code is a chunk
// of its own, loaded when its window first renders.
import { lazyChunk } from '../lib/chunks';
import { editorBusy } from '../lib/busy';
import type { PluginContext } from '../lib/plugins';
import { activateArchives, archivesRefusal, archivesRefusals, loadArchives } from './archives/plugin';
import { activateEditor, editorRefusal, editorQuitRefusals, loadEditor } from './vorne/plugin';
import { activateCanvix, canvixRefusal, loadCanvix } from './canvix/plugin';
import { activateCommandCenter, commandCenterRefusal, loadCommandCenter } from './command-center/plugin';
import { activateTavrin, loadTavrin, tavrinRefusal } from './tavrin/plugin';
import { appRegistry, type AppContribution } from '../shell/appRegistry';
import { commandRegistry } from '../shell/commands';
import { registerBuiltin } from '../shell/plugins';
import { useWindows } from '../shell/windows';

interface OpenCommand {
  id: string;
  label: string;
  hotkey?: string;
  keywords?: string[];
}

type Builtin = AppContribution & {
  pluginId: string;
  openCommand: OpenCommand;
  refusalReason?: () => string | null;
  refusalReasons?: () => string[];
  /** What the app adds beyond its window and open command while its plug-in is active. */
  activate?: (ctx: PluginContext) => void;
  load?: () => Promise<unknown>;
};

const BUILTIN_APPS: Builtin[] = [
  {
    pluginId: '@vorne/archives', id: 'archives', name: 'Folderra', order: 10,
    component: lazyChunk(() => import('./archives/ArchivesApp')),
    window: { title: 'FOLDERRA', subtitle: 'today', defaultSize: { w: 1080, h: 720 } },
    dock: { glyph: 'F', background: '#0d2a1c', foreground: '#4ade80' },
    spotlight: { description: 'personal knowledge base' },
    accent: '#4ade80', menuNames: ['File', 'Edit', 'View', 'Insert', 'Format'],
    openCommand: { id: 'app.openArchives', label: 'Open Folderra', hotkey: 'mod+1', keywords: ['archive', 'notes', 'journal'] },
    refusalReason: archivesRefusal,
    refusalReasons: archivesRefusals,
    activate: activateArchives,
    load: loadArchives,
  },
  {
    pluginId: '@vorne/editor', id: 'vorne', name: 'Vorne', order: 20,
    component: lazyChunk(() => import('./vorne/VorneApp')),
    window: { title: 'VORNE', subtitle: 'vornix', defaultSize: { w: 1280, h: 800 } },
    dock: { glyph: 'V', background: '#062a30', foreground: '#22d3ee' },
    spotlight: { description: 'code editor' },
    accent: '#22d3ee', menuNames: ['File', 'Edit', 'Selection', 'View', 'Run', 'Davaduru'],
    openCommand: { id: 'app.openVorne', label: 'Open Vorne (code editor)', hotkey: 'mod+2' },
    refusalReason: editorRefusal,
    refusalReasons: editorQuitRefusals,
    activate: activateEditor,
    load: loadEditor,
  },
  {
    pluginId: '@vorne/canvix', id: 'canvix', name: 'Canvix', order: 30,
    component: lazyChunk(() => import('./canvix/CanvixApp')),
    window: { title: 'CANVIX', subtitle: 'untitled frame', defaultSize: { w: 1180, h: 760 } },
    dock: { glyph: 'C', background: '#2e0a2a', foreground: '#e879f9' },
    spotlight: { description: 'design studio' },
    accent: '#e879f9', menuNames: ['File', 'Edit', 'Object', 'Type', 'Effect', 'View'],
    openCommand: { id: 'app.openCanvix', label: 'Open Canvix', hotkey: 'mod+3' },
    refusalReason: canvixRefusal,
    activate: activateCanvix,
    load: loadCanvix,
  },
  {
    pluginId: '@vorne/command-center', id: 'command', name: 'Command Center', order: 40,
    component: lazyChunk(() => import('./command-center/CommandCenterApp')),
    window: { title: 'COMMAND CENTER', subtitle: 'the org', defaultSize: { w: 1280, h: 820 } },
    dock: { glyph: 'CC', background: '#2c2406', foreground: '#facc15' },
    spotlight: { description: 'agent organization' },
    accent: '#facc15', menuNames: ['File', 'Edit', 'View', 'Window'],
    openCommand: { id: 'app.openCommandCenter', label: 'Open Command Center', keywords: ['command', 'organization', 'agents', 'wiki'] },
    refusalReason: commandCenterRefusal,
    activate: activateCommandCenter,
    load: loadCommandCenter,
  },
  {
    pluginId: '@vorne/tavrin', id: 'tavrin', name: 'Tavrin', order: 50,
    component: lazyChunk(() => import('./tavrin/TavrinApp')),
    window: { title: 'TAVRIN', subtitle: 'agent board', defaultSize: { w: 1760, h: 1080 } },
    dock: { glyph: 'T', background: '#1c1236', foreground: '#a78bfa' },
    spotlight: { description: 'agent orchestration board' },
    accent: '#a78bfa', menuNames: ['Board', 'Task', 'Agents', 'View'],
    openCommand: { id: 'app.openTavrin', label: 'Open Tavrin', keywords: ['tavrin', 'agents', 'orchestration', 'board'] },
    refusalReason: tavrinRefusal,
    activate: activateTavrin,
    load: loadTavrin,
  },
];

export function registerBuiltinApps(): void {
  for (const { pluginId, openCommand, refusalReason, refusalReasons, activate, load, ...app } of BUILTIN_APPS) {
    registerBuiltin({
      id: pluginId,
      refusalReason,
      refusalReasons,
      load,
      activate: (ctx) => {
        const { subscriptions } = ctx;
        subscriptions.add(appRegistry.register(pluginId, app));
        subscriptions.add(
          commandRegistry.register(
            { ...openCommand, group: 'View', opens: app.id, run: () => void useWindows.getState().openApp(app.id) },
            pluginId,
          ),
        );
        // The editor's busy work ends with it; nothing of it can still be running once it is gone.
        if (pluginId === '@vorne/editor') subscriptions.add(() => editorBusy.clear());
        activate?.(ctx);
      },
    });
  }
}
