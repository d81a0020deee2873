// Tavrin as a plug-in: the board events and the refresh after board tools reach the store while
// it is enabled, and it stays on while anything of it runs.
import type { PluginContext } from '../../lib/plugins';
import { setBoardHooks } from '../../lib/pageListeners';
import { buildSnapshot } from '../../shell/contextSnapshot';
import { anythingRunning, useTavrinBoard } from './board';

export const DISABLE_REFUSAL = 'Stop every running Tavrin task before disabling the plugin.';

export function tavrinRefusal(): string | null {
  return anythingRunning(useTavrinBoard.getState()) ? DISABLE_REFUSAL : null;
}

export const loadTavrin = () => useTavrinBoard.getState().load();

/** The code editor's open project, where the agents work; null while the editor has none. */
export function activeProjectRoot(): string | null {
  return buildSnapshot().active_project?.root_path ?? null;
}

export function activateTavrin({ subscriptions }: PluginContext): void {
  const board = () => useTavrinBoard.getState();
  subscriptions.add(
    setBoardHooks({
      refreshBoard: () => void board().refresh(),
      applyTavrinAgent: (p) => board().applyAgentText(p),
      applyTavrinAgentStatus: (p) => board().applyAgentStatus(p),
      applyTavrinTask: (p) => board().applyTask(p),
    }),
  );
}
