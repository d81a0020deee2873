// The FX tools an agent edits a scene with; each answers {ok: true, …} or {ok: false, error}.
import { EFFECTS, EFFECT_BY_ID } from './catalog';
import { BLENDS } from './glsl';
import {
  BINDING_SOURCES, MASK_REFUSAL, SOURCE_KEYS, clamp, filterParams, isNumberParam, layerOf, paramDef, sceneOps,
  type Binding, type BindingSource, type Ease, type FxScene,
} from './scene';

export const FX_TOOLS = [
  'fx_get_scene', 'fx_add_layer', 'fx_add_custom_shader', 'fx_set_params', 'fx_patch_layer',
  'fx_set_binding', 'fx_add_keyframe', 'fx_remove_layer', 'fx_move_layer', 'fx_set_scene',
] as const;
export type FxToolName = (typeof FX_TOOLS)[number];
export type ToolResult = { ok: true; [k: string]: unknown } | { ok: false; error: string };

export interface FxToolHost {
  getScene(): FxScene;
  setScene(scene: FxScene): void;
  /** Compiles a custom fxMain body; answers the compile log, empty when clean. */
  checkShader(code: string): Promise<string> | string;
}

type Args = Record<string, unknown>;
const str = (v: unknown) => (typeof v === 'string' ? v : undefined);
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const fail = (error: string): ToolResult => ({ ok: false, error });

export function toolLabel(name: string, input: Args = {}): string {
  switch (name) {
    case 'fx_get_scene': return 'Read scene';
    case 'fx_add_layer': return 'Add ' + (EFFECT_BY_ID[str(input.effectId) ?? '']?.label ?? str(input.effectId) ?? 'layer');
    case 'fx_add_custom_shader': return 'Write shader “' + (str(input.name) || 'Custom') + '”';
    case 'fx_set_params': return 'Tune params';
    case 'fx_patch_layer': return 'Adjust layer';
    case 'fx_set_binding': return 'Bind ' + (str(input.param) ?? '') + ' ← ' + (str(input.source) || 'off');
    case 'fx_add_keyframe': return 'Key ' + (str(input.param) ?? '');
    case 'fx_remove_layer': return 'Remove layer';
    case 'fx_move_layer': return 'Reorder layer';
    case 'fx_set_scene': return 'Scene settings';
    default: return name;
  }
}

export function describeScene(scene: FxScene) {
  return {
    width: scene.width,
    height: scene.height,
    background: scene.background,
    duration: scene.duration,
    layers: scene.layers.map((l) => ({
      id: l.id,
      effectId: l.effectId,
      name: l.name,
      opacity: l.opacity,
      blend: l.blend ?? 'normal',
      hidden: l.hidden ?? false,
      params: l.params,
      bindings: l.bindings ?? {},
      keyframes: l.keyframes ?? {},
      maskLayerId: l.maskLayerId ?? null,
    })),
  };
}

export async function executeFxTool(host: FxToolHost, name: string, input: Args = {}): Promise<ToolResult> {
  try {
    return await run(host, name, input ?? {});
  } catch (e) {
    return fail(e instanceof Error ? e.message : String(e));
  }
}

async function run(host: FxToolHost, name: string, a: Args): Promise<ToolResult> {
  let scene = host.getScene();
  const needLayer = () => {
    const layer = layerOf(scene, str(a.layerId) ?? '');
    if (!layer) throw new Error('unknown layerId');
    return layer;
  };
  switch (name) {
    case 'fx_get_scene':
      return { ok: true, ...describeScene(scene) };
    case 'fx_add_layer': {
      const effectId = str(a.effectId) ?? '';
      if (effectId === 'custom') return fail('use fx_add_custom_shader for custom layers');
      const effect = EFFECT_BY_ID[effectId];
      if (!effect) return fail(`unknown effectId "${effectId}" — see the catalog`);
      const [next, layer] = sceneOps.addLayer(scene, effectId, {
        name: str(a.name),
        opacity: num(a.opacity),
        blend: str(a.blend) as never,
        params: filterParams(effect, (a.params as Args) ?? {}),
      });
      host.setScene(next);
      if (!layerOf(host.getScene(), layer.id)) return fail('layer was not created');
      return { ok: true, layerId: layer.id };
    }
    case 'fx_add_custom_shader': {
      const glsl = str(a.glsl);
      const label = str(a.name)?.trim();
      if (!label || glsl === undefined) return fail('name and glsl are required');
      const log = await host.checkShader(glsl);
      if (log) return fail('GLSL compile error — fix and retry:\n' + log);
      scene = host.getScene();
      const params = { ...filterParams(EFFECT_BY_ID.custom, (a.params as Args) ?? {}), code: glsl };
      const [next, layer] = sceneOps.addLayer(scene, 'custom', { name: label || 'Custom', params });
      host.setScene(next);
      if (!layerOf(host.getScene(), layer.id)) return fail('layer was not created');
      return { ok: true, layerId: layer.id };
    }
    case 'fx_set_params': {
      const layer = needLayer();
      const params = filterParams(EFFECT_BY_ID[layer.effectId], (a.params as Args) ?? {});
      if (layer.effectId !== 'custom') delete params.code;
      const keys = Object.keys(params);
      if (!keys.length) return fail('no valid params for this effect');
      host.setScene(sceneOps.setParams(scene, layer.id, params));
      return { ok: true, set: keys };
    }
    case 'fx_patch_layer': {
      const layer = needLayer();
      if ('maskLayerId' in a) {
        const m = a.maskLayerId;
        if (m === null || m === '') scene = sceneOps.setMask(scene, layer.id, null);
        else if (typeof m === 'string') scene = sceneOps.setMask(scene, layer.id, m);
        else return fail(MASK_REFUSAL);
      }
      scene = sceneOps.patchLayer(scene, layer.id, {
        name: str(a.name),
        opacity: num(a.opacity),
        blend: (BLENDS as readonly string[]).includes(str(a.blend) ?? '') ? (a.blend as never) : undefined,
        hidden: typeof a.hidden === 'boolean' ? a.hidden : undefined,
      });
      host.setScene(scene);
      return { ok: true };
    }
    case 'fx_set_binding': {
      const layer = needLayer();
      const param = str(a.param) ?? '';
      if (a.source === null || a.source === undefined || a.source === '') {
        host.setScene(sceneOps.setBinding(scene, layer.id, param, null));
        return { ok: true, removed: true };
      }
      if (!isNumberParam(layer.effectId, param)) return fail(`"${param}" is not a numeric param of ${layer.effectId}`);
      const source = str(a.source) ?? '';
      if (!SOURCE_KEYS.includes(source)) return fail('source must be one of ' + BINDING_SOURCES.map(([k]) => k).join(', '));
      const binding: Binding = {
        source: source as BindingSource,
        amount: clamp(num(a.amount) ?? 0.5, -1, 1),
        smooth: clamp(num(a.smooth) ?? 0.3, 0, 1),
      };
      host.setScene(sceneOps.setBinding(scene, layer.id, param, binding));
      return { ok: true, binding };
    }
    case 'fx_add_keyframe': {
      const layer = needLayer();
      const param = str(a.param) ?? '';
      const p = paramDef(layer.effectId, param);
      if (p?.type !== 'number') return fail(`"${param}" is not a numeric param of ${layer.effectId}`);
      const t = num(a.t);
      const v = num(a.v);
      if (t === undefined || v === undefined) return fail('t and v must be numbers');
      const ease: Ease = a.ease === 'linear' || a.ease === 'hold' ? a.ease : 'inOut';
      host.setScene(sceneOps.addKeyframe(scene, layer.id, param, t, v, ease));
      return { ok: true, t: clamp(t, 0, 1), v: clamp(v, p.min!, p.max!), ease };
    }
    case 'fx_remove_layer': {
      const layer = needLayer();
      host.setScene(sceneOps.removeLayer(scene, layer.id));
      return { ok: true };
    }
    case 'fx_move_layer': {
      const layer = needLayer();
      host.setScene(sceneOps.moveLayer(scene, layer.id, a.direction === 'down' ? 'down' : 'up'));
      return { ok: true };
    }
    case 'fx_set_scene': {
      host.setScene(sceneOps.patchScene(scene, {
        background: str(a.background),
        duration: num(a.duration),
        width: num(a.width),
        height: num(a.height),
      }));
      const s = host.getScene();
      return { ok: true, width: s.width, height: s.height, background: s.background, duration: s.duration };
    }
    default:
      return fail('unknown tool ' + name);
  }
}

function paramSummary(id: string): string {
  return EFFECT_BY_ID[id].params
    .filter((p) => !p.hidden)
    .map((p) =>
      p.type === 'number' ? `${p.key}(${p.min}..${p.max})` : p.type === 'select' ? `${p.key}[${p.options!.map((o) => o.value).join('|')}]` : `${p.key}:${p.type}`,
    )
    .join(', ');
}

/** The system text of FX Assist: its role, the catalogue, the rules of craft and the tools. */
export function fxAssistSystem(): string {
  const catalogue = EFFECTS.filter((e) => e.id !== 'custom')
    .map((e) => `- ${e.id} (${e.category}) — ${e.description}. Params: ${paramSummary(e.id)}`)
    .join('\n');
  return [
    'You are FX Assist, a motion designer who builds interactive WebGL effects in the Canvix FX studio.',
    'A scene is a stack of shader layers rendered bottom to top; every layer is one full-screen pass that sees the result below it.',
    '',
    'Effect catalogue:',
    catalogue,
    '',
    'Craft:',
    '- Start from a generator or source at the bottom, then stack effects; finish with subtle grain or a vignette.',
    '- Use blends (screen or add for light, multiply for shade) and opacity rather than piling up layers.',
    '- Make it feel alive: bind params to mouseX, mouseY, mouseSpeed, hover, appear or audio, and add keyframes for loops (keys at t 0 and 1 with equal values loop seamlessly).',
    '- Write a custom shader only when nothing in the catalogue fits; it must define vec4 fxMain(vec2 uv) and may use uTex, uResolution, uTime, uMouse, u_a..u_d, u_colorA, u_colorB and the noise helpers hash, vnoise, fbm, snoise.',
    '- Read the scene first when editing existing work, and keep your reply short: say what you built.',
    '',
    'Tools: ' + FX_TOOLS.map((t) => 'vorne_' + t).join(', '),
  ].join('\n');
}

export const fxAllowedTools = () => FX_TOOLS.map((t) => 'mcp__vorne__vorne_' + t);
