// Thumbnails of the effect browser: every effect and preset rendered once per page in a small
// offscreen scene, a few per tick so the page stays responsive, kept as PNG data URLs.
import { create } from 'zustand';
import { EFFECTS, type EffectDef } from './catalog';
import { PRESETS, presetScene } from './presets';
import { FxRenderer } from './renderer';
import { defaultScene, makeLayer, type FxLayer, type FxScene } from './scene';
import { drawSource } from './sources';

export const THUMB_W = 432;
export const THUMB_H = 280;
const THUMB_TIME = 2.3;
const THUMB_MOUSE: [number, number] = [0.62, 0.58];

/** Params that show an effect better at thumbnail size than its defaults. */
const THUMB_PARAMS: Record<string, Record<string, number | string>> = {
  srcText: { content: 'Aa', size: 0.42 },
  srcShape: { width: 0.34 },
  ascii: { columns: 48 },
  pixelate: { cells: 24 },
  blur: { radius: 0.6 },
  ripple: { amplitude: 0.8 },
};

/** Sources that show an icon instead of a rendering. */
export const ICON_EFFECTS: Record<string, string> = { srcImage: '▣', srcVideo: '▶' };

/** The scene a thumbnail of one effect is rendered from. */
export function effectThumbScene(effect: EffectDef): FxScene {
  const layers: FxLayer[] = [];
  if (effect.category !== 'generator' && effect.id !== 'srcText') {
    layers.push(makeLayer('gradient', layers, { params: { colorA: '#131a3a', colorB: '#00b3cc', warp: 0.5 } }));
  }
  layers.push(makeLayer(effect.id, layers, { params: { ...THUMB_PARAMS[effect.id] } }));
  return { ...defaultScene(layers), width: THUMB_W, height: THUMB_H, background: '#06070d' };
}

interface ThumbState { effects: Record<string, string>; presets: Record<string, string> }
export const useFxThumbs = create<ThumbState>(() => ({ effects: {}, presets: {} }));

let started: { effects: boolean; presets: boolean } = { effects: false, presets: false };

async function renderAll(jobs: [string, FxScene][], put: (id: string, url: string) => void): Promise<void> {
  const canvas = document.createElement('canvas');
  let renderer: FxRenderer;
  try {
    renderer = new FxRenderer(canvas);
  } catch {
    return;
  }
  renderer.log = () => {};
  try {
    for (const [id, scene] of jobs) {
      // One thumbnail per task: the stage and the browser keep their frames in between.
      await new Promise((r) => setTimeout(r, 0));
      try {
        for (const l of scene.layers) {
          if (l.effectId === 'srcShape' || l.effectId === 'srcText') renderer.setSource(l.id, await drawSource(l, scene.width, scene.height));
        }
        renderer.render(scene, 1, { time: THUMB_TIME, mouse: THUMB_MOUSE, mouseSpeed: 0, audio: 0 });
        put(id, canvas.toDataURL('image/png'));
      } catch (e) {
        console.warn('[fx] thumbnail failed', id, e);
      }
    }
  } finally {
    renderer.dispose();
  }
}

/** Starts rendering the effects' thumbnails once per page. */
export function ensureEffectThumbs(): void {
  if (started.effects) return;
  started.effects = true;
  const jobs = EFFECTS.filter((e) => !ICON_EFFECTS[e.id]).map((e): [string, FxScene] => [e.id, effectThumbScene(e)]);
  void renderAll(jobs, (id, url) => useFxThumbs.setState((s) => ({ effects: { ...s.effects, [id]: url } })));
}

/** Starts rendering the presets' thumbnails once per page. */
export function ensurePresetThumbs(): void {
  if (started.presets) return;
  started.presets = true;
  const jobs = PRESETS.map((p): [string, FxScene] => [p.id, { ...presetScene(p), width: THUMB_W, height: THUMB_H }]);
  void renderAll(jobs, (id, url) => useFxThumbs.setState((s) => ({ presets: { ...s.presets, [id]: url } })));
}

/** For tests: forget what was rendered. */
export function resetThumbsForTests(): void {
  started = { effects: false, presets: false };
  useFxThumbs.setState({ effects: {}, presets: {} });
}
