// The preset recipes of the effect browser and its filtering.
import { EFFECTS, EFFECT_BY_ID, type Category, type EffectDef } from './catalog';
import type { Blend } from './glsl';
import { defaultScene, makeLayer, type Binding, type BindingSource, type FxLayer, type FxScene } from './scene';

interface RecipeLayer {
  effectId: string;
  name?: string;
  blend?: Blend;
  opacity?: number;
  params?: Record<string, number | string>;
  bindings?: Record<string, [BindingSource, number, number]>;
}
export interface Preset { id: string; name: string; description: string; background: string; layers: RecipeLayer[] }

export const PRESETS: Preset[] = [
  { id: 'synthwave', name: 'Synthwave sunset', description: 'Striped sun, laser grid, tape grain', background: '#0b0220', layers: [
    { effectId: 'sunGrid' }, { effectId: 'bloom', params: { threshold: 0.45, intensity: 0.9 } }, { effectId: 'grain', params: { amount: 0.08 } },
    { effectId: 'vignette', params: { amount: 0.5 } }] },
  { id: 'deepspace', name: 'Deep space', description: 'Nebula, parallax stars, quiet vignette', background: '#02010a', layers: [
    { effectId: 'nebula' }, { effectId: 'starfield', blend: 'screen', params: { density: 1.4, twinkle: 1 } },
    { effectId: 'depthParallax', params: { amount: 0.5 } }, { effectId: 'vignette', params: { amount: 0.55, radius: 0.85 } }] },
  { id: 'rainwindow', name: 'Rain window', description: 'City-glow blur behind wet glass', background: '#050810', layers: [
    { effectId: 'nebula', name: 'City glow', params: { colorA: '#050a18', colorB: '#274a7a', colorC: '#e0a050', scale: 3, speed: 0.15 } },
    { effectId: 'bokeh', blend: 'screen', params: { density: 1.4, size: 1.3, speed: 0.15 } }, { effectId: 'blur', params: { radius: 0.45 } },
    { effectId: 'rainGlass', params: { amount: 0.65 } }, { effectId: 'vignette', params: { amount: 0.5 } }] },
  { id: 'cyberterminal', name: 'Cyber terminal', description: 'Glyph rain, scanlines, a cursor that burns', background: '#020604', layers: [
    { effectId: 'caustics', name: 'Data flow', params: { colorA: '#0c3a24', colorB: '#020604', speed: 0.7 } },
    { effectId: 'mouseGlow', blend: 'screen', params: { color: '#39ff88', size: 0.5, reactive: 0.9 } },
    { effectId: 'ascii', params: { ink: '#39ff88', paper: '#020604', columns: 120 } }, { effectId: 'scanlines', params: { strength: 0.3 } },
    { effectId: 'vignette', params: { amount: 0.6 } }] },
  { id: 'liquidchrome', name: 'Liquid chrome', description: 'Molten metal that flees your cursor', background: '#0a0a0f', layers: [
    { effectId: 'gradient', name: 'Steel', params: { colorA: '#1a1d26', colorB: '#c9d4e8', angle: 60, warp: 0.8, warpScale: 4, speed: 0.35 } },
    { effectId: 'noiseDistort', params: { scale: 6, strength: 0.2, speed: 0.5 } }, { effectId: 'mouseLiquid', params: { strength: 0.8, reactive: 1 } },
    { effectId: 'adjust', params: { contrast: 1.5, saturation: 0.4 } }, { effectId: 'bloom', params: { threshold: 0.7, intensity: 0.8 } }] },
  { id: 'storm', name: 'Electric storm', description: 'Bolts over a boiling sky — strikes chase the mouse', background: '#05060d', layers: [
    { effectId: 'nebula', name: 'Storm clouds', params: { colorA: '#05060d', colorB: '#2a3350', colorC: '#4a5a8a', scale: 3.2, warp: 2.4, speed: 0.5 } },
    { effectId: 'lightning', blend: 'screen', bindings: { x: ['mouseX', 0.9, 0.5], intensity: ['mouseSpeed', 0.8, 0.2] } },
    { effectId: 'grain', params: { amount: 0.1 } }, { effectId: 'vignette', params: { amount: 0.6 } }] },
  { id: 'hypno', name: 'Hypno tunnel', description: 'Warp tube + kaleidoscope + chroma split', background: '#02020a', layers: [
    { effectId: 'tunnel' }, { effectId: 'kaleido', params: { segments: 8, speed: 0.2 } }, { effectId: 'chromab', params: { amount: 0.5, mouse: 0.5 } },
    { effectId: 'vignette', params: { amount: 0.45 } }] },
  { id: 'soundbloom', name: 'Sound bloom', description: 'Turn on the mic — nebula & glow breathe with the music', background: '#03010a', layers: [
    { effectId: 'nebula', name: 'Reactive gas', params: { colorA: '#03010a', colorB: '#7a2fbf', colorC: '#00e0ff', scale: 2.6, speed: 0.3 },
      bindings: { density: ['audio', 0.7, 0.15], warp: ['audio', 0.5, 0.2] } },
    { effectId: 'mouseGlow', blend: 'screen', params: { color: '#00e0ff', size: 0.3 }, bindings: { size: ['audio', 0.8, 0.1], intensity: ['audio', 0.9, 0.1] } },
    { effectId: 'bloom', params: { threshold: 0.5, intensity: 1 } }, { effectId: 'vignette', params: { amount: 0.55 } }] },
  { id: 'hearth', name: 'Hearth', description: 'Fire, embers, warm CRT glass', background: '#0a0402', layers: [
    { effectId: 'fire' }, { effectId: 'bokeh', name: 'Embers', blend: 'screen', params: { color: '#ff9a3e', size: 0.5, density: 2, speed: 0.8 } },
    { effectId: 'crt', params: { curve: 0.5, grille: 0.2 } }, { effectId: 'vignette', params: { amount: 0.55 } }] },
];

/** A new default scene with the recipe's background and layers (unknown effects skipped). */
export function presetScene(preset: Preset): FxScene {
  const layers: FxLayer[] = [];
  for (const r of preset.layers) {
    if (!EFFECT_BY_ID[r.effectId]) continue;
    const bindings = r.bindings
      ? Object.fromEntries(Object.entries(r.bindings).map(([k, [source, amount, smooth]]) => [k, { source, amount, smooth } as Binding]))
      : undefined;
    layers.push(makeLayer(r.effectId, layers, { name: r.name, opacity: r.opacity, blend: r.blend, params: r.params, bindings }));
  }
  return { ...defaultScene(layers), background: preset.background };
}

export type Rail = 'presets' | 'all' | Category;

/** Every whitespace-separated word of the query occurs in the label, description and id. */
export function filterEffects(rail: Rail, query: string): EffectDef[] {
  if (rail === 'presets') return [];
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  return EFFECTS.filter((e) => {
    if (rail !== 'all' && e.category !== rail) return false;
    const hay = `${e.label} ${e.description} ${e.id}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

export function filterPresets(query: string): Preset[] {
  const q = query.toLowerCase();
  return PRESETS.filter((p) => `${p.name} ${p.description}`.toLowerCase().includes(q));
}
