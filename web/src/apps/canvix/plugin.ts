// Canvix as a plug-in: its project list and design systems load with it, and while it is enabled it autosaves,
// offers its commands and answers the agents' canvas actions.
import type { PluginContext } from '../../lib/plugins';
import { commandRegistry } from '../../shell/commands';
import { isPluginEnabled } from '../../shell/plugins';
import { toast } from '../../shell/toasts';
import { uiActions } from '../../shell/uiActions';
import { useWindows } from '../../shell/windows';
import { CANVIX_UI_ACTIONS } from './actions';
import { FX_UI_ACTIONS } from './fx/actions';
import { MODEL_UI_ACTIONS } from './model3d/uiActions';
import { NO_FRAMES, screensOf, useCanvasUi } from './editing';
import { cancelAutosave, canvixRefusal, projectKind, projectOps, useCanvixProjects, watchDesignEdits } from './projects';
import { designSystems } from './partner/systemsStore';
import { docOps, useCanvixDoc } from './store';

export const PLUGIN_ID = '@vorne/canvix';

export { canvixRefusal };

// The project list and the design systems load together, so the shipped systems and an active
// one exist before any panel asks for them.
export const loadCanvix = () => Promise.all([projectOps.init(), designSystems.load()]).then(() => undefined);

/** Opens the prototype player on the active design page. */
export function present(): void {
  const s = useCanvixProjects.getState();
  const active = s.registry.find((e) => e.id === s.activeId);
  if (!active || projectKind(active) !== 'design' || screensOf(useCanvixDoc.getState().shapes).length === 0) {
    toast.info(NO_FRAMES);
    return;
  }
  useWindows.getState().openApp('canvix');
  useCanvasUi.setState({ presenting: true });
}

export function activateCanvix({ subscriptions }: PluginContext): void {
  subscriptions.add(() => {
    cancelAutosave();
    docOps.endHistoryCoalesce();
    useCanvasUi.setState({ presenting: false, contextMenu: null });
    projectOps.reset();
  });
  subscriptions.add(watchDesignEdits());
  subscriptions.add(
    commandRegistry.register({ id: 'canvix.present', label: 'Canvix: Present Prototype', group: 'Canvix', run: present }, PLUGIN_ID),
  );
  subscriptions.add(
    commandRegistry.register(
      {
        id: 'canvix.exportToCode',
        label: 'Canvix: Export Selection to React',
        group: 'Canvix',
        when: () => isPluginEnabled('@vorne/editor'),
        run: () => import('./exporting').then((m) => m.exportSelectionToCode()),
      },
      PLUGIN_ID,
    ),
  );
  for (const [kind, handler] of [...CANVIX_UI_ACTIONS, ...FX_UI_ACTIONS, ...MODEL_UI_ACTIONS]) subscriptions.add(uiActions.register(PLUGIN_ID, kind, handler));
}
