// The FX document: scene defaults, strict loading, hydration, parameter filtering and the
// scene operations the studio and the FX tools share. Everything here is pure.
import { ulid } from '../../../lib/ulid';
import { EFFECT_BY_ID, isSource, type EffectDef, type ParamDef } from './catalog';
import { BLENDS, type Blend } from './glsl';

export const BINDING_SOURCES = [
  ['mouseX', 'Mouse X'],
  ['mouseY', 'Mouse Y'],
  ['mouseSpeed', 'Mouse speed'],
  ['hover', 'Hover'],
  ['appear', 'Appear'],
  ['audio', 'Audio (mic)'],
] as const;
export type BindingSource = (typeof BINDING_SOURCES)[number][0];
export const SOURCE_KEYS = BINDING_SOURCES.map(([k]) => k) as readonly string[];

export type Ease = 'linear' | 'inOut' | 'hold';
export interface Keyframe { t: number; v: number; ease: Ease }
export interface Binding { source: BindingSource; amount: number; smooth: number }
export type ParamValue = number | string;

export interface FxLayer {
  id: string;
  effectId: string;
  name: string;
  opacity: number;
  blend?: Blend;
  hidden?: boolean;
  params: Record<string, ParamValue>;
  bindings?: Record<string, Binding>;
  keyframes?: Record<string, Keyframe[]>;
  maskLayerId?: string;
}

export interface FxScene {
  width: number;
  height: number;
  background: string;
  dpi: 'auto' | number;
  fps: number;
  duration: number;
  layers: FxLayer[];
}
export interface FxDoc { scene: FxScene }

export const INVALID_DOC = 'FX project data is invalid or needs an unavailable effect. It has not been overwritten.';
export const MASK_REFUSAL = 'maskLayerId must be a source layer (srcShape/srcText/srcImage)';

export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export const clampSize = (v: number) => clamp(Math.round(v), 16, 4096);
export const clampDpi = (v: 'auto' | number): 'auto' | number => (v === 'auto' ? 'auto' : clamp(v, 0.5, 2));

export function defaultScene(layers: FxLayer[] = []): FxScene {
  return { width: 1280, height: 720, background: '#0a0a12', dpi: 'auto', fps: 0, duration: 6, layers };
}

export function defaultParams(effect: EffectDef): Record<string, ParamValue> {
  return Object.fromEntries(effect.params.map((p) => [p.key, p.default]));
}

/** The effect's label, else the label followed by " 2", " 3", … */
export function uniqueLayerName(label: string, layers: FxLayer[]): string {
  const taken = new Set(layers.map((l) => l.name));
  if (!taken.has(label)) return label;
  for (let i = 2; ; i++) if (!taken.has(`${label} ${i}`)) return `${label} ${i}`;
}

export function makeLayer(effectId: string, layers: FxLayer[], init: Partial<FxLayer> = {}): FxLayer {
  const effect = EFFECT_BY_ID[effectId];
  if (!effect) throw new Error(`unknown effect ${effectId}`);
  return {
    id: ulid(),
    effectId,
    name: init.name?.trim() || uniqueLayerName(effect.label, layers),
    opacity: init.opacity !== undefined ? clamp(init.opacity, 0, 1) : 1,
    ...(init.blend && BLENDS.includes(init.blend) ? { blend: init.blend } : {}),
    params: { ...defaultParams(effect), ...filterParams(effect, init.params ?? {}) },
    ...(init.bindings ? { bindings: init.bindings } : {}),
  };
}

export function newFxDoc(): FxDoc {
  return { scene: defaultScene([makeLayer('gradient', [])]) };
}

/** One value for a param, or undefined when it does not fit: numbers clamped, selects as numbers. */
export function filterParam(p: ParamDef, v: unknown): ParamValue | undefined {
  switch (p.type) {
    case 'number': {
      const x = typeof v === 'string' && v.trim() !== '' ? Number(v) : v;
      return finite(x) ? clamp(x, p.min ?? -Infinity, p.max ?? Infinity) : undefined;
    }
    case 'select': {
      const x = typeof v === 'string' && v.trim() !== '' ? Number(v) : v;
      return finite(x) && p.options?.some((o) => o.value === x) ? x : undefined;
    }
    default:
      return typeof v === 'string' ? v : undefined;
  }
}

export function filterParams(effect: EffectDef, params: Record<string, unknown>): Record<string, ParamValue> {
  const out: Record<string, ParamValue> = {};
  if (!isObj(params)) return out;
  for (const p of effect.params) {
    if (!(p.key in params)) continue;
    const v = filterParam(p, params[p.key]);
    if (v !== undefined) out[p.key] = v;
  }
  return out;
}

export const paramDef = (effectId: string, key: string) => EFFECT_BY_ID[effectId]?.params.find((p) => p.key === key);
export const isNumberParam = (effectId: string, key: string) => paramDef(effectId, key)?.type === 'number';

function hydrateKeys(list: unknown, p: ParamDef): Keyframe[] {
  if (!Array.isArray(list)) return [];
  const keys: Keyframe[] = [];
  for (const k of list) {
    if (!isObj(k) || !finite(k.t) || !finite(k.v)) continue;
    const ease: Ease = k.ease === 'linear' || k.ease === 'hold' ? k.ease : 'inOut';
    keys.push({ t: clamp(k.t, 0, 1), v: clamp(k.v, p.min!, p.max!), ease });
  }
  return keys.sort((a, b) => a.t - b.t);
}

function hydrateBinding(b: unknown): Binding | null {
  if (!isObj(b) || typeof b.source !== 'string' || !SOURCE_KEYS.includes(b.source)) return null;
  return {
    source: b.source as BindingSource,
    amount: finite(b.amount) ? clamp(b.amount, -1, 1) : 0.5,
    smooth: finite(b.smooth) ? clamp(b.smooth, 0, 1) : 0.3,
  };
}

/** Keeps the known, well-formed parts of a scene and fills the rest with defaults. */
export function hydrateScene(raw: unknown): FxScene {
  const s = isObj(raw) ? raw : {};
  const base = defaultScene();
  const layers: FxLayer[] = [];
  for (const l of Array.isArray(s.layers) ? s.layers : []) {
    if (!isObj(l) || typeof l.id !== 'string' || typeof l.effectId !== 'string') continue;
    const effect = EFFECT_BY_ID[l.effectId];
    if (!effect) continue;
    const layer: FxLayer = {
      id: l.id,
      effectId: l.effectId,
      name: typeof l.name === 'string' && l.name.trim() ? l.name : uniqueLayerName(effect.label, layers),
      opacity: finite(l.opacity) ? clamp(l.opacity, 0, 1) : 1,
      params: { ...defaultParams(effect), ...filterParams(effect, isObj(l.params) ? l.params : {}) },
    };
    if (typeof l.blend === 'string' && (BLENDS as readonly string[]).includes(l.blend)) layer.blend = l.blend as Blend;
    if (l.hidden === true) layer.hidden = true;
    if (isObj(l.bindings)) {
      const b: Record<string, Binding> = {};
      for (const [k, v] of Object.entries(l.bindings)) {
        const hb = isNumberParam(effect.id, k) ? hydrateBinding(v) : null;
        if (hb) b[k] = hb;
      }
      if (Object.keys(b).length) layer.bindings = b;
    }
    if (isObj(l.keyframes)) {
      const kf: Record<string, Keyframe[]> = {};
      for (const [k, v] of Object.entries(l.keyframes)) {
        const p = paramDef(effect.id, k);
        if (p?.type !== 'number') continue;
        const keys = hydrateKeys(v, p);
        if (keys.length) kf[k] = keys;
      }
      if (Object.keys(kf).length) layer.keyframes = kf;
    }
    if (typeof l.maskLayerId === 'string') layer.maskLayerId = l.maskLayerId;
    layers.push(layer);
  }
  // Masks must point to another existing source layer.
  for (const l of layers) {
    if (l.maskLayerId === undefined) continue;
    const m = layers.find((x) => x.id === l.maskLayerId);
    if (!m || m.id === l.id || !isSource(m.effectId)) delete l.maskLayerId;
  }
  return {
    width: finite(s.width) ? clampSize(s.width) : base.width,
    height: finite(s.height) ? clampSize(s.height) : base.height,
    background: typeof s.background === 'string' ? s.background : base.background,
    dpi: s.dpi === 'auto' ? 'auto' : finite(s.dpi) ? clampDpi(s.dpi) : base.dpi,
    fps: finite(s.fps) && s.fps >= 0 ? Math.round(s.fps) : base.fps,
    duration: finite(s.duration) && s.duration > 0 ? clamp(s.duration, 0.5, 120) : base.duration,
    layers,
  };
}

/** Checks a stored scene strictly; a scene it refuses is left unloaded and unwritten. */
export function isValidScene(raw: unknown): boolean {
  if (!isObj(raw) || !Array.isArray(raw.layers)) return false;
  for (const k of ['width', 'height', 'duration'] as const) if (!finite(raw[k]) || (raw[k] as number) <= 0) return false;
  if (typeof raw.background !== 'string') return false;
  return raw.layers.every((l) => isObj(l) && typeof l.id === 'string' && typeof l.effectId === 'string' && !!EFFECT_BY_ID[l.effectId]);
}

/** The stored FX document, hydrated; throws the refusal text when it cannot be loaded. */
export function loadFxDoc(raw: unknown): FxDoc {
  if (!isObj(raw) || !isValidScene(raw.scene)) throw new Error(INVALID_DOC);
  return { scene: hydrateScene(raw.scene) };
}

// ---------------------------------------------------------------- scene operations

export const layerOf = (scene: FxScene, id: string) => scene.layers.find((l) => l.id === id);

function mapLayer(scene: FxScene, id: string, f: (l: FxLayer) => FxLayer): FxScene {
  return { ...scene, layers: scene.layers.map((l) => (l.id === id ? f(l) : l)) };
}

export const sceneOps = {
  addLayer(scene: FxScene, effectId: string, init: Partial<FxLayer> = {}): [FxScene, FxLayer] {
    const layer = makeLayer(effectId, scene.layers, init);
    return [{ ...scene, layers: [...scene.layers, layer] }, layer];
  },
  duplicateLayer(scene: FxScene, id: string): FxScene {
    const i = scene.layers.findIndex((l) => l.id === id);
    if (i < 0) return scene;
    const copy: FxLayer = { ...structuredClone(scene.layers[i]), id: ulid() };
    copy.name = uniqueLayerName(scene.layers[i].name, scene.layers);
    const layers = [...scene.layers];
    layers.splice(i + 1, 0, copy);
    return { ...scene, layers };
  },
  removeLayer(scene: FxScene, id: string): FxScene {
    const layers = scene.layers
      .filter((l) => l.id !== id)
      .map((l) => {
        if (l.maskLayerId !== id) return l;
        const { maskLayerId: _drop, ...rest } = l;
        return rest;
      });
    return { ...scene, layers };
  },
  patchLayer(scene: FxScene, id: string, patch: Partial<Pick<FxLayer, 'name' | 'opacity' | 'blend' | 'hidden'>>): FxScene {
    return mapLayer(scene, id, (l) => {
      const next = { ...l };
      if (typeof patch.name === 'string' && patch.name.trim()) next.name = patch.name.trim();
      if (finite(patch.opacity)) next.opacity = clamp(patch.opacity, 0, 1);
      if (typeof patch.blend === 'string' && BLENDS.includes(patch.blend)) next.blend = patch.blend;
      if (typeof patch.hidden === 'boolean') next.hidden = patch.hidden;
      return next;
    });
  },
  setParams(scene: FxScene, id: string, params: Record<string, unknown>): FxScene {
    return mapLayer(scene, id, (l) => ({ ...l, params: { ...l.params, ...filterParams(EFFECT_BY_ID[l.effectId], params) } }));
  },
  resetParam(scene: FxScene, id: string, key: string): FxScene {
    return mapLayer(scene, id, (l) => {
      const p = paramDef(l.effectId, key);
      return p ? { ...l, params: { ...l.params, [key]: p.default } } : l;
    });
  },
  setBinding(scene: FxScene, id: string, key: string, binding: Binding | null): FxScene {
    return mapLayer(scene, id, (l) => {
      const bindings = { ...(l.bindings ?? {}) };
      if (binding) bindings[key] = { source: binding.source, amount: clamp(binding.amount, -1, 1), smooth: clamp(binding.smooth, 0, 1) };
      else delete bindings[key];
      const next: FxLayer = { ...l, bindings };
      if (!Object.keys(bindings).length) delete next.bindings;
      return next;
    });
  },
  addKeyframe(scene: FxScene, id: string, key: string, t: number, v: number, ease: Ease = 'inOut'): FxScene {
    return mapLayer(scene, id, (l) => {
      const p = paramDef(l.effectId, key);
      if (p?.type !== 'number') return l;
      const tt = clamp(t, 0, 1);
      const keys = (l.keyframes?.[key] ?? []).filter((k) => Math.abs(k.t - tt) > 0.01);
      keys.push({ t: tt, v: clamp(v, p.min!, p.max!), ease });
      keys.sort((a, b) => a.t - b.t);
      return { ...l, keyframes: { ...(l.keyframes ?? {}), [key]: keys } };
    });
  },
  removeKeyframe(scene: FxScene, id: string, key: string, index: number): FxScene {
    return mapLayer(scene, id, (l) => {
      const keyframes = { ...(l.keyframes ?? {}) };
      const keys = index < 0 ? [] : (keyframes[key] ?? []).filter((_, i) => i !== index);
      if (keys.length) keyframes[key] = keys;
      else delete keyframes[key];
      const next: FxLayer = { ...l, keyframes };
      if (!Object.keys(keyframes).length) delete next.keyframes;
      return next;
    });
  },
  /** Sets or clears a mask; throws the refusal text when the mask is not another source layer. */
  setMask(scene: FxScene, id: string, maskId: string | null): FxScene {
    if (maskId) {
      const m = layerOf(scene, maskId);
      if (!m || m.id === id || !isSource(m.effectId)) throw new Error(MASK_REFUSAL);
    }
    return mapLayer(scene, id, (l) => {
      const next = { ...l };
      if (maskId) next.maskLayerId = maskId;
      else delete next.maskLayerId;
      return next;
    });
  },
  /** Swaps with the neighbour above ("up", later in the stack) or below. */
  moveLayer(scene: FxScene, id: string, direction: 'up' | 'down'): FxScene {
    const i = scene.layers.findIndex((l) => l.id === id);
    const j = direction === 'up' ? i + 1 : i - 1;
    if (i < 0 || j < 0 || j >= scene.layers.length) return scene;
    const layers = [...scene.layers];
    [layers[i], layers[j]] = [layers[j], layers[i]];
    return { ...scene, layers };
  },
  patchScene(scene: FxScene, patch: Partial<Omit<FxScene, 'layers'>>): FxScene {
    const next = { ...scene };
    if (typeof patch.background === 'string') next.background = patch.background;
    if (finite(patch.duration)) next.duration = clamp(patch.duration, 0.5, 120);
    if (finite(patch.width)) next.width = clampSize(patch.width);
    if (finite(patch.height)) next.height = clampSize(patch.height);
    if (patch.dpi === 'auto' || finite(patch.dpi)) next.dpi = clampDpi(patch.dpi);
    if (finite(patch.fps) && patch.fps >= 0) next.fps = Math.round(patch.fps);
    return next;
  },
};

/** A random colour: hue 0..360, saturation 60..100 %, lightness 35..75 %. */
export function randomColor(rand: () => number = Math.random): string {
  const h = rand() * 360;
  const s = 0.6 + rand() * 0.4;
  const l = 0.35 + rand() * 0.4;
  const k = (n: number) => (n + h / 30) % 12;
  const a = s * Math.min(l, 1 - l);
  const f = (n: number) => l - a * Math.max(-1, Math.min(k(n) - 3, 9 - k(n), 1));
  return '#' + [f(0), f(8), f(4)].map((x) => Math.round(x * 255).toString(16).padStart(2, '0')).join('');
}

export function randomizeParams(effect: EffectDef, params: Record<string, ParamValue>, rand: () => number = Math.random): Record<string, ParamValue> {
  const out = { ...params };
  for (const p of effect.params) {
    if (p.hidden) continue;
    if (p.type === 'number') {
      const step = p.step || 0.01;
      const v = p.min! + Math.round((rand() * (p.max! - p.min!)) / step) * step;
      out[p.key] = Number(clamp(v, p.min!, p.max!).toFixed(4));
    } else if (p.type === 'color') out[p.key] = randomColor(rand);
    else if (p.type === 'select' && p.options?.length) out[p.key] = p.options[Math.floor(rand() * p.options.length)].value;
  }
  return out;
}
