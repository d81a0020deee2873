// Animation inputs: keyframes over the loop, smoothed bindings, the appear curve and the audio level.
import { EFFECT_BY_ID } from './catalog';
import { clamp, type FxLayer, type FxScene, type Keyframe, type ParamValue } from './scene';

/** The loop position 0..1 of a clock time. */
export function loopPosition(time: number, duration: number | undefined): number {
  const d = Math.max(0.1, Number.isFinite(duration) ? (duration as number) : 6);
  return (((time % d) + d) % d) / d;
}

/** The value of sorted keys at loop position `pos`, eased by the later key's ease. */
export function keyframeValue(keys: Keyframe[], pos: number): number | undefined {
  if (!keys.length) return undefined;
  if (pos <= keys[0].t) return keys[0].v;
  const last = keys[keys.length - 1];
  if (pos >= last.t) return last.v;
  for (let i = 0; i < keys.length - 1; i++) {
    const a = keys[i];
    const b = keys[i + 1];
    if (pos < a.t || pos > b.t) continue;
    if (b.ease === 'hold') return a.v;
    let u = b.t > a.t ? (pos - a.t) / (b.t - a.t) : 1;
    if (b.ease === 'inOut') u = u * u * (3 - 2 * u);
    return a.v + (b.v - a.v) * u;
  }
  return last.v;
}

export const appearEase = (x: number) => 1 - Math.pow(1 - clamp(x, 0, 1), 3);

export interface Inputs { mouseX: number; mouseY: number; mouseSpeed: number; hover: number; appear: number; audio: number }

/** Per layer and param smoothing of binding inputs; `reset` on restart. */
export class BindingState {
  private values = new Map<string, number>();
  reset(): void {
    this.values.clear();
  }
  step(key: string, input: number, smooth: number, dt: number): number {
    const s = this.values.get(key) ?? input;
    const k = 1 - Math.exp(-dt * (30 - 27 * clamp(smooth, 0, 1)));
    const next = s + (input - s) * k;
    this.values.set(key, next);
    return next;
  }
  /** Drops the state of layers that no longer exist. */
  keepOnly(layerIds: Set<string>): void {
    for (const k of this.values.keys()) if (!layerIds.has(k.split('\u0000')[0])) this.values.delete(k);
  }
}

export function bindingValue(base: number, amount: number, s: number, min: number, max: number): number {
  return clamp(base + amount * (max - min) * s, min, max);
}

/** The param overrides of a layer at this frame: keyframes first, then bindings over them. */
export function frameParams(layer: FxLayer, pos: number, inputs: Inputs, state: BindingState, dt: number): Record<string, ParamValue> {
  const effect = EFFECT_BY_ID[layer.effectId];
  const out: Record<string, ParamValue> = {};
  if (!effect) return out;
  for (const p of effect.params) {
    if (p.type !== 'number') continue;
    const keyed = layer.keyframes?.[p.key];
    let base: number | undefined;
    if (keyed?.length) {
      const v = keyframeValue(keyed, pos);
      if (v !== undefined) base = clamp(v, p.min!, p.max!);
    }
    const b = layer.bindings?.[p.key];
    if (b) {
      const stored = layer.params[p.key];
      const from = base ?? (typeof stored === 'number' ? stored : (p.default as number));
      const s = state.step(layer.id + '\u0000' + p.key, inputs[b.source] ?? 0, b.smooth, dt);
      base = bindingValue(from, b.amount, s, p.min!, p.max!);
    }
    if (base !== undefined) out[p.key] = base;
  }
  return out;
}

export function allFrameParams(scene: FxScene, time: number, inputs: Inputs, state: BindingState, dt: number): Record<string, Record<string, ParamValue>> {
  const pos = loopPosition(time, scene.duration);
  const out: Record<string, Record<string, ParamValue>> = {};
  for (const l of scene.layers) if (!l.hidden) out[l.id] = frameParams(l, pos, inputs, state, dt);
  return out;
}

/** The audio level of one analyser frame: min(1, mean / 255 × 1.9), moved 0.3 of the way per frame. */
export function audioLevel(previous: number, bins: ArrayLike<number>): number {
  let sum = 0;
  for (let i = 0; i < bins.length; i++) sum += bins[i];
  const target = bins.length ? Math.min(1, (sum / bins.length / 255) * 1.9) : 0;
  return previous + (target - previous) * 0.3;
}
