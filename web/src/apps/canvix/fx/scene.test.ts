import { describe, expect, it } from 'vitest';
import { BindingState, bindingValue, frameParams, keyframeValue, loopPosition } from './anim';
import { fnv1a36, hexToRgb, programKey } from './glsl';
import { PRESETS, filterEffects, filterPresets, presetScene } from './presets';
import { INVALID_DOC, MASK_REFUSAL, defaultScene, loadFxDoc, makeLayer, newFxDoc, sceneOps, type FxScene } from './scene';
import { executeFxTool, toolLabel, type FxToolHost } from './tools';

function host(scene: FxScene = defaultScene(), log = ''): FxToolHost & { scene: FxScene } {
  const h = {
    scene,
    getScene: () => h.scene,
    setScene: (s: FxScene) => void (h.scene = s),
    checkShader: () => log,
  };
  return h;
}
const inputs = { mouseX: 0, mouseY: 0, mouseSpeed: 0, hover: 0, appear: 0, audio: 0 };

describe('keyframes', () => {
  const loop = [{ t: 0, v: 0.2, ease: 'inOut' as const }, { t: 0.5, v: 0.8, ease: 'linear' as const }, { t: 1, v: 0.2, ease: 'inOut' as const }];
  it.each([
    [0, 0.2], [0.25, 0.5], [0.5, 0.8], [0.75, 0.5], [0.9999, 0.2],
  ])('at %s gives %s', (pos, v) => expect(keyframeValue(loop, pos)).toBeCloseTo(v, 3));
  it('loops without a jump when t 0 and t 1 hold equal values', () => {
    const keys = [{ t: 0, v: 0.4, ease: 'inOut' as const }, { t: 1, v: 0.4, ease: 'inOut' as const }];
    expect(keyframeValue(keys, loopPosition(5.999, 6))).toBeCloseTo(keyframeValue(keys, loopPosition(6, 6))!, 6);
  });
  it('"hold" keeps the earlier value and values outside the keys take the nearest key', () => {
    const keys = [{ t: 0.2, v: 1, ease: 'linear' as const }, { t: 0.8, v: 5, ease: 'hold' as const }];
    expect([keyframeValue(keys, 0.1), keyframeValue(keys, 0.7), keyframeValue(keys, 0.9)]).toEqual([1, 1, 5]);
  });
  it('clamps keyed values to the range and uses a duration of at least 0.1', () => {
    const layer = { ...makeLayer('gradient', []), keyframes: { warp: [{ t: 0, v: 7, ease: 'linear' as const }] } };
    expect(frameParams(layer, 0, inputs, new BindingState(), 0.016).warp).toBe(1);
    expect(loopPosition(0.15, 0)).toBeCloseTo(0.5);
  });
});

describe('bindings', () => {
  it('amount 1 on 0..1 with base 0.3 reaches 1 at full input and never exceeds it', () => {
    expect(bindingValue(0.3, 1, 1, 0, 1)).toBe(1);
    const layer = { ...makeLayer('gradient', [], { params: { warp: 0.3 } }), bindings: { warp: { source: 'mouseX' as const, amount: 1, smooth: 0 } } };
    const state = new BindingState();
    let v = 0;
    for (let i = 0; i < 60; i++) v = frameParams(layer, 0, { ...inputs, mouseX: 1 }, state, 0.1).warp as number;
    expect(v).toBe(1);
  });
  it('smooths the input toward its target', () => {
    const s = new BindingState();
    s.step('a', 0, 0.3, 0.016);
    const first = s.step('a', 1, 1, 0.016);
    expect(first).toBeGreaterThan(0);
    expect(first).toBeLessThan(0.1);
  });
});

describe('loading a stored scene', () => {
  const stored = (layers: unknown[], extra: Record<string, unknown> = {}) => ({ scene: { ...defaultScene(), layers, ...extra } });
  it.each([
    ['an unknown effect', stored([{ id: 'a', effectId: 'nope', params: {} }])],
    ['a missing layer list', { scene: { width: 10, height: 10, duration: 6, background: '#000' } }],
    ['a zero duration', stored([], { duration: 0 })],
    ['a numeric background', stored([], { background: 3 })],
    ['a layer without an id', stored([{ effectId: 'gradient' }])],
  ])('refuses %s', (_, raw) => expect(() => loadFxDoc(raw)).toThrow(INVALID_DOC));
  it('drops a mask on a non-source layer, fills params and clamps the size and DPI', () => {
    const doc = loadFxDoc(stored([
      { id: 'g', effectId: 'gradient', params: { warp: 9, bogus: 1 }, keyframes: { warp: [{ t: 1, v: 0.5 }, { t: 0, v: 0.1 }], colorA: [{ t: 0, v: 1 }] } },
      { id: 'b', effectId: 'blur', params: {}, maskLayerId: 'g' },
      { id: 's', effectId: 'srcShape', params: {} },
      { id: 'v', effectId: 'vignette', params: {}, maskLayerId: 's', bindings: { amount: { source: 'hover', amount: 2 }, color: { source: 'hover' } } },
    ], { width: 99999, height: 3, dpi: 9 }));
    const [g, b, , v] = doc.scene.layers;
    expect(g.params).toMatchObject({ warp: 1, colorA: '#1b1b3a' });
    expect(g.params).not.toHaveProperty('bogus');
    expect(g.keyframes).toEqual({ warp: [{ t: 0, v: 0.1, ease: 'inOut' }, { t: 1, v: 0.5, ease: 'inOut' }] });
    expect(b.maskLayerId).toBeUndefined();
    expect(v.maskLayerId).toBe('s');
    expect(v.bindings).toEqual({ amount: { source: 'hover', amount: 1, smooth: 0.3 } });
    expect([doc.scene.width, doc.scene.height, doc.scene.dpi]).toEqual([4096, 16, 2]);
  });
  it('starts a new project with one Gradient layer', () => {
    expect(newFxDoc().scene.layers.map((l) => [l.effectId, l.name])).toEqual([['gradient', 'Gradient']]);
  });
});

describe('FX tools', () => {
  it('fx_add_layer clamps params and names the second gradient "Gradient 2"', async () => {
    const h = host(newFxDoc().scene);
    const r = await executeFxTool(h, 'fx_add_layer', { effectId: 'gradient', params: { warp: 5, angle: -20, speed: 'x', colorA: '#fff' }, opacity: 4, blend: 'nope' });
    expect(r.ok).toBe(true);
    const layer = h.scene.layers[1];
    expect(layer).toMatchObject({ name: 'Gradient 2', opacity: 1, params: { warp: 1, angle: 0, speed: 0.25, colorA: '#fff' } });
    expect(layer.blend).toBeUndefined();
  });
  it.each([
    ['fx_add_layer', { effectId: 'zzz' }, 'unknown effectId "zzz" — see the catalog'],
    ['fx_add_layer', { effectId: 'custom' }, 'use fx_add_custom_shader for custom layers'],
    ['fx_set_params', { layerId: 'G', params: { nope: 1 } }, 'no valid params for this effect'],
    ['fx_set_params', { layerId: 'missing', params: {} }, 'unknown layerId'],
    ['fx_patch_layer', { layerId: 'G', maskLayerId: 'B' }, MASK_REFUSAL],
    ['fx_set_binding', { layerId: 'G', param: 'colorA', source: 'hover' }, '"colorA" is not a numeric param of gradient'],
    ['fx_set_binding', { layerId: 'G', param: 'warp', source: 'wind' }, 'source must be one of mouseX, mouseY, mouseSpeed, hover, appear, audio'],
    ['fx_explode', {}, 'unknown tool fx_explode'],
  ])('%s %j fails with its text', async (name, input, error) => {
    const h = host({ ...defaultScene(), layers: [{ ...makeLayer('gradient', []), id: 'G' }, { ...makeLayer('blur', []), id: 'B' }] });
    const before = h.scene;
    expect(await executeFxTool(h, name, input)).toEqual({ ok: false, error });
    expect(h.scene).toBe(before);
  });
  it('binds, keys, masks, moves and removes', async () => {
    const h = host({ ...defaultScene(), layers: [{ ...makeLayer('srcText', []), id: 'T' }, { ...makeLayer('gradient', []), id: 'G' }] });
    expect(await executeFxTool(h, 'fx_set_binding', { layerId: 'G', param: 'warp', source: 'hover' })).toMatchObject({ ok: true });
    expect(h.scene.layers[1].bindings).toEqual({ warp: { source: 'hover', amount: 0.5, smooth: 0.3 } });
    expect(await executeFxTool(h, 'fx_set_binding', { layerId: 'G', param: 'warp', source: null })).toEqual({ ok: true, removed: true });
    await executeFxTool(h, 'fx_add_keyframe', { layerId: 'G', param: 'warp', t: 2, v: 3 });
    await executeFxTool(h, 'fx_add_keyframe', { layerId: 'G', param: 'warp', t: 0.995, v: 0.2, ease: 'hold' });
    expect(h.scene.layers[1].keyframes).toEqual({ warp: [{ t: 0.995, v: 0.2, ease: 'hold' }] });
    expect(await executeFxTool(h, 'fx_patch_layer', { layerId: 'G', maskLayerId: 'T', opacity: -1 })).toEqual({ ok: true });
    expect(h.scene.layers[1]).toMatchObject({ maskLayerId: 'T', opacity: 0 });
    await executeFxTool(h, 'fx_move_layer', { layerId: 'G', direction: 'down' });
    expect(h.scene.layers.map((l) => l.id)).toEqual(['G', 'T']);
    await executeFxTool(h, 'fx_remove_layer', { layerId: 'T' });
    expect(h.scene.layers.map((l) => [l.id, l.maskLayerId])).toEqual([['G', undefined]]);
    const got = await executeFxTool(h, 'fx_get_scene');
    expect(got).toMatchObject({ ok: true, layers: [{ id: 'G', blend: 'normal', hidden: false, bindings: {}, maskLayerId: null }] });
  });
  it('fx_set_scene rounds and clamps', async () => {
    const h = host();
    expect(await executeFxTool(h, 'fx_set_scene', { width: 10.4, height: 5000, duration: 500, background: '#123' }))
      .toEqual({ ok: true, width: 16, height: 4096, duration: 120, background: '#123' });
  });
  it('fx_add_custom_shader compiles first', async () => {
    const bad = host(defaultScene(), "ERROR: 'foo' undeclared");
    expect(await executeFxTool(bad, 'fx_add_custom_shader', { name: 'Melt', glsl: 'vec4 fxMain(vec2 uv){return foo;}' }))
      .toEqual({ ok: false, error: "GLSL compile error — fix and retry:\nERROR: 'foo' undeclared" });
    const good = host();
    const r = await executeFxTool(good, 'fx_add_custom_shader', { name: 'Melt', glsl: 'vec4 fxMain(vec2 uv){return vec4(1.0);}', params: { a: 3 } });
    expect(r.ok).toBe(true);
    expect(good.scene.layers[0]).toMatchObject({ effectId: 'custom', name: 'Melt', params: { a: 1, code: 'vec4 fxMain(vec2 uv){return vec4(1.0);}' } });
  });
  it.each([
    ['fx_add_layer', { effectId: 'blur' }, 'Add Blur'],
    ['fx_add_custom_shader', {}, 'Write shader “Custom”'],
    ['fx_set_binding', { param: 'warp', source: 'hover' }, 'Bind warp ← hover'],
    ['fx_set_binding', { param: 'warp', source: null }, 'Bind warp ← off'],
    ['fx_add_keyframe', { param: 'x' }, 'Key x'],
  ])('labels %s', (name, input, label) => expect(toolLabel(name, input)).toBe(label));
});

describe('scene operations', () => {
  it('keyframes within 0.01 of t replace each other; a negative index removes all', () => {
    let s: FxScene = { ...defaultScene(), layers: [{ ...makeLayer('gradient', []), id: 'G' }] };
    s = sceneOps.addKeyframe(s, 'G', 'warp', 0.5, 0.1);
    s = sceneOps.addKeyframe(s, 'G', 'warp', 0.2, 0.2);
    s = sceneOps.addKeyframe(s, 'G', 'warp', 0.505, 0.3);
    expect(s.layers[0].keyframes!.warp.map((k) => [k.t, k.v])).toEqual([[0.2, 0.2], [0.505, 0.3]]);
    expect(sceneOps.removeKeyframe(s, 'G', 'warp', -1).layers[0].keyframes).toBeUndefined();
  });
  it('duplicates right after the original with a deep copy', () => {
    const s: FxScene = { ...defaultScene(), layers: [makeLayer('gradient', []), makeLayer('blur', [])] };
    const d = sceneOps.duplicateLayer(s, s.layers[0].id);
    expect(d.layers.map((l) => l.name)).toEqual(['Gradient', 'Gradient 2', 'Blur']);
    expect(d.layers[1].params).not.toBe(s.layers[0].params);
  });
});

describe('presets and browser filtering', () => {
  it('"Synthwave sunset" loads four layers over its background', () => {
    const s = presetScene(PRESETS.find((p) => p.name === 'Synthwave sunset')!);
    expect(s.background).toBe('#0b0220');
    expect(s.layers.map((l) => l.effectId)).toEqual(['sunGrid', 'bloom', 'grain', 'vignette']);
    expect(s.layers[1].params).toMatchObject({ threshold: 0.45, intensity: 0.9 });
  });
  it('every preset layer names a known effect and param', () => {
    for (const p of PRESETS) {
      const s = presetScene(p);
      expect(s.layers).toHaveLength(p.layers.length);
      p.layers.forEach((r, i) => {
        for (const [k, v] of Object.entries(r.params ?? {})) expect([p.id, k, s.layers[i].params[k]]).toEqual([p.id, k, v]);
      });
    }
  });
  it.each([
    ['all', 'mouse glow', ['mouseGlow']],
    ['source', '', ['srcShape', 'srcText', 'srcImage', 'srcVideo']],
    ['generator', 'zzz', []],
  ] as const)('%s / "%s"', (rail, q, ids) => expect(filterEffects(rail, q).map((e) => e.id)).toEqual(ids));
  it('presets match the whole query', () => {
    expect(filterPresets('MIC').map((p) => p.id)).toEqual(['soundbloom']);
    expect(filterPresets('rain glass')).toEqual([]);
  });
});

describe('shader helpers', () => {
  it.each([
    ['#fff', [1, 1, 1]], ['#00ff00', [0, 1, 0]], ['red', [0, 0, 0]], ['#12345', [0, 0, 0]], [7, [0, 0, 0]],
  ])('hexToRgb(%j)', (v, rgb) => expect(hexToRgb(v)).toEqual(rgb));
  it('keys custom programs by FNV-1a of their code in base 36', () => {
    expect(fnv1a36('')).toBe((0x811c9dc5).toString(36));
    expect(fnv1a36('a')).toBe((0xe40c292c).toString(36));
    expect(programKey('blur')).toBe('blur');
    expect(programKey('custom', 'vec4 fxMain(vec2 uv){return vec4(0);}')).toMatch(/^custom:[0-9a-z]+$/);
  });
});

describe('HTML embed', () => {
  it('round-trips a layer named "</SCRIPT><!--" without breaking the page', async () => {
    const { fxEmbedHtml, readEmbedData } = await import('./embed');
    const scene: FxScene = { ...defaultScene(), layers: [{ ...makeLayer('gradient', []), name: '</SCRIPT><!--' }, { ...makeLayer('custom', []), params: { code: '// </script> <!--\nvec4 fxMain(vec2 uv){return vec4(1.0);}' } }] };
    const html = fxEmbedHtml(scene);
    expect(html.toLowerCase().match(/<\/script>/g)).toHaveLength(2);
    expect(html).not.toContain('<!--');
    const data = readEmbedData(html)!;
    expect(data.scene.layers[0].name).toBe('</SCRIPT><!--');
    expect(Object.keys(data.shaders).sort()).toEqual(['custom:' + scene.layers[1].id, 'gradient']);
    expect(data.shaders['custom:' + scene.layers[1].id]).toContain('// </script> <!--');
    expect(data.specs.gradient.params.find((p) => p.key === 'warp')).toEqual({ key: 'warp', type: 'number', min: 0, max: 1, default: 0.35 });
  });
});
