// The agents' model_* UI actions, registered with the plug-in. The studio's code (and the 3D
// library with it) loads only when the first action arrives.
import type { FreshnessCheck } from '../../../shell/uiActions';
import { initialDocs } from '../projects';
import { newModelDoc } from './store';
import { MODEL_TOOLS } from './tools';

initialDocs.model = newModelDoc;

export const MODEL_UI_ACTIONS: [string, (payload: unknown, check: FreshnessCheck) => unknown][] = MODEL_TOOLS.map((name) => [
  name,
  async (payload: unknown, check: FreshnessCheck) => (await import('./actions')).runModelAction(name, payload, check),
]);
