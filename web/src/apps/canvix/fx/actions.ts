// The agents' fx_* UI actions: open Canvix on an FX project (creating one when the active project
// is of another kind) and run the FX tool of the same name.
import type { FreshnessCheck } from '../../../shell/uiActions';
import { useWindows } from '../../../shell/windows';
import { SWITCHING } from '../actions';
import { initialDocs, projectKind, projectOps, useCanvixOtherDocs, useCanvixProjects } from '../projects';
import { FxRenderer } from './renderer';
import { newFxDoc } from './scene';
import { fxOps, fxStage, useFxStore } from './store';
import { FX_TOOLS, executeFxTool, type FxToolHost } from './tools';

initialDocs.fx = newFxDoc;

let ensuring: Promise<string> | null = null;

async function ensureFxProject(): Promise<string> {
  const { registry, activeId } = useCanvixProjects.getState();
  const entry = registry.find((e) => e.id === activeId);
  if (entry && projectKind(entry) === 'fx') return entry.id;
  ensuring ??= projectOps.newProject(undefined, 'fx').finally(() => (ensuring = null));
  return ensuring;
}

async function ready(check: FreshnessCheck): Promise<void> {
  check();
  useWindows.getState().openApp('canvix');
  await projectOps.init();
  check();
  if (useCanvixProjects.getState().transitioning) throw new Error(SWITCHING);
  const id = await ensureFxProject();
  check();
  fxOps.hydrateFx(id, useCanvixOtherDocs.getState().docs[id]);
  const err = useFxStore.getState().loadError;
  if (err) throw new Error(err);
}

export const fxToolHost: FxToolHost = {
  getScene: () => {
    const s = useFxStore.getState().scene;
    if (!s) throw new Error('FX scene is not loaded');
    return s;
  },
  setScene: (scene) => fxOps.setScene(scene),
  checkShader: (code) => {
    if (!code.includes('fxMain')) return 'shader must define: vec4 fxMain(vec2 uv)';
    return fxStage.checkShader ? fxStage.checkShader(code) : checkInScratch(code);
  },
};

/** Compiles custom code in a scratch context when no stage is showing. */
function checkInScratch(code: string): string {
  const r = new FxRenderer(document.createElement('canvas'));
  try {
    return r.checkCustom(code);
  } finally {
    r.dispose();
  }
}

export const FX_UI_ACTIONS: [string, (payload: unknown, check: FreshnessCheck) => unknown][] = FX_TOOLS.map((name) => [
  name,
  async (payload: unknown, check: FreshnessCheck) => {
    await ready(check);
    return executeFxTool(fxToolHost, name, (payload ?? {}) as Record<string, unknown>);
  },
]);
