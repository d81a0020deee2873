// The FX studio's store: the active FX project's scene (kept in the projects' document map and
// saved by their autosave), the selection and the playback state.
import { create } from 'zustand';
import { EFFECT_BY_ID } from './catalog';
import { noteEdit, useCanvixOtherDocs } from '../projects';
import { presetScene, type Preset } from './presets';
import {
  loadFxDoc, randomizeParams, sceneOps, type Binding, type Ease, type FxLayer, type FxScene,
} from './scene';

export interface FxState {
  projectId: string | null;
  scene: FxScene | null;
  loadError: string | null;
  selectedId: string | null;
  playing: boolean;
  scrub: number | null;
  showPerf: boolean;
  audioOn: boolean;
  restartToken: number;
  browserOpen: boolean;
  /** The custom layer whose shader is open in the editor. */
  shaderLayerId: string | null;
}

export const useFxStore = create<FxState>(() => ({
  projectId: null,
  scene: null,
  loadError: null,
  selectedId: null,
  playing: true,
  scrub: null,
  showPerf: false,
  audioOn: false,
  restartToken: 0,
  browserOpen: false,
  shaderLayerId: null,
}));

const get = () => useFxStore.getState();

/** Writes a changed scene for the active FX project and schedules its save. */
function commit(scene: FxScene): void {
  const id = get().projectId;
  if (!id || get().loadError) return;
  useFxStore.setState({ scene });
  useCanvixOtherDocs.setState({ docs: { ...useCanvixOtherDocs.getState().docs, [id]: { scene } } });
  noteEdit('fx');
}

function withScene(f: (s: FxScene) => FxScene): void {
  const s = get().scene;
  if (s) commit(f(s));
}

export const fxOps = {
  /** Takes the stored document of a project; a document it refuses is shown and never written. */
  hydrateFx(projectId: string, raw: unknown): void {
    if (get().projectId === projectId && get().scene) return;
    try {
      const doc = loadFxDoc(raw);
      useFxStore.setState({ projectId, scene: doc.scene, loadError: null, selectedId: doc.scene.layers.at(-1)?.id ?? null, scrub: null });
    } catch (e) {
      useFxStore.setState({ projectId, scene: null, loadError: (e as Error).message, selectedId: null });
    }
  },
  setScene: commit,
  addLayer(effectId: string): string | null {
    const s = get().scene;
    if (!s || !EFFECT_BY_ID[effectId]) return null;
    const [next, layer] = sceneOps.addLayer(s, effectId);
    commit(next);
    useFxStore.setState({ selectedId: layer.id });
    return layer.id;
  },
  addImageLayer(file: string, name?: string): string | null {
    const s = get().scene;
    if (!s) return null;
    const [next, layer] = sceneOps.addLayer(s, 'srcImage', { name, params: { file } });
    commit(next);
    useFxStore.setState({ selectedId: layer.id });
    return layer.id;
  },
  /** Many image layers in one change of the scene, the last one selected. */
  addImageLayers(images: { file: string; name?: string }[]): number {
    let scene = get().scene;
    if (!scene || images.length === 0) return 0;
    let last: string | null = null;
    for (const { file, name } of images) {
      const [next, layer] = sceneOps.addLayer(scene, 'srcImage', { name, params: { file } });
      scene = next;
      last = layer.id;
    }
    commit(scene);
    useFxStore.setState({ selectedId: last });
    return images.length;
  },
  duplicateLayer: (id: string) => withScene((s) => sceneOps.duplicateLayer(s, id)),
  randomizeLayer(id: string): void {
    withScene((s) => ({
      ...s,
      layers: s.layers.map((l) => (l.id === id ? { ...l, params: randomizeParams(EFFECT_BY_ID[l.effectId], l.params) } : l)),
    }));
  },
  resetParam: (id: string, key: string) => withScene((s) => sceneOps.resetParam(s, id, key)),
  removeLayer(id: string): void {
    withScene((s) => sceneOps.removeLayer(s, id));
    if (get().selectedId === id) useFxStore.setState({ selectedId: null });
  },
  patchLayer: (id: string, patch: Partial<Pick<FxLayer, 'name' | 'opacity' | 'blend' | 'hidden'>>) => withScene((s) => sceneOps.patchLayer(s, id, patch)),
  setParam: (id: string, key: string, value: unknown) => withScene((s) => sceneOps.setParams(s, id, { [key]: value })),
  setParams: (id: string, params: Record<string, unknown>) => withScene((s) => sceneOps.setParams(s, id, params)),
  setBinding: (id: string, key: string, b: Binding | null) => withScene((s) => sceneOps.setBinding(s, id, key, b)),
  addKeyframe: (id: string, key: string, t: number, v: number, ease?: Ease) => withScene((s) => sceneOps.addKeyframe(s, id, key, t, v, ease)),
  removeKeyframe: (id: string, key: string, index: number) => withScene((s) => sceneOps.removeKeyframe(s, id, key, index)),
  setMask: (id: string, maskId: string | null) => withScene((s) => sceneOps.setMask(s, id, maskId)),
  moveLayer: (id: string, dir: 'up' | 'down') => withScene((s) => sceneOps.moveLayer(s, id, dir)),
  patchScene: (patch: Partial<Omit<FxScene, 'layers'>>) => withScene((s) => sceneOps.patchScene(s, patch)),
  applyPreset(preset: Preset): void {
    const scene = presetScene(preset);
    commit(scene);
    useFxStore.setState({ selectedId: scene.layers.at(-1)?.id ?? null });
  },
  selectLayer: (id: string | null) => useFxStore.setState({ selectedId: id }),
  setPlaying: (playing: boolean) => useFxStore.setState({ playing }),
  restart: () => useFxStore.setState({ restartToken: get().restartToken + 1 }),
  setScrub: (scrub: number | null) => useFxStore.setState({ scrub }),
  setShowPerf: (showPerf: boolean) => useFxStore.setState({ showPerf }),
  setAudioOn: (audioOn: boolean) => useFxStore.setState({ audioOn }),
  setBrowserOpen: (browserOpen: boolean) => useFxStore.setState({ browserOpen }),
  editShader: (shaderLayerId: string | null) => useFxStore.setState({ shaderLayerId }),
};

/** The live stage publishes its clock, statistics and a frame grabber here. */
export const fxStage = {
  clock: 0,
  stats: { fps: 0, avg: 0, worst: 0, passes: 0, layers: 0, width: 0, height: 0 },
  canvas: null as HTMLCanvasElement | null,
  /** Called after every frame the stage draws (the video recorder takes each one). */
  onFrame: null as null | (() => void),
  checkShader: null as null | ((code: string) => string),
  capturePng: null as null | (() => Promise<Blob | null>),
};
