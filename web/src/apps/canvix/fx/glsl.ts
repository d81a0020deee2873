// The pieces every layer's fragment program is assembled from: the shared noise library, the
// blend function and the uniforms; plus colour and hash helpers used by the renderers.
import { EFFECT_BY_ID, uniformParams, type EffectDef } from './catalog';

export const BLENDS = ['normal', 'add', 'screen', 'multiply', 'overlay', 'softlight', 'difference', 'lighten', 'darken'] as const;
export type Blend = (typeof BLENDS)[number];

export const VERTEX_SHADER = `#version 300 es
out vec2 vUv;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  vUv = p;
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}`;

export const NOISE_LIBRARY = `float hash(vec2 p) {
  p = fract(p * vec2(123.34, 456.21));
  p += dot(p, p + 45.32);
  return fract(p.x * p.y);
}
float vnoise(vec2 p) {
  vec2 i = floor(p); vec2 f = fract(p);
  vec2 u = f * f * (3.0 - 2.0 * f);
  return mix(mix(hash(i), hash(i + vec2(1.0, 0.0)), u.x), mix(hash(i + vec2(0.0, 1.0)), hash(i + vec2(1.0, 1.0)), u.x), u.y);
}
float fbm(vec2 p) {
  float v = 0.0; float a = 0.5;
  for (int i = 0; i < 5; i++) { v += a * vnoise(p); p = p * 2.02 + 17.0; a *= 0.5; }
  return v;
}
mat2 rot2(float a) { float c = cos(a); float s = sin(a); return mat2(c, -s, s, c); }
//
// 2D simplex noise, after "webgl-noise" by Ian McEwan and Stefan Gustavson (Ashima Arts).
// Copyright (C) 2011 Ashima Arts. Copyright (C) 2011-2016 Stefan Gustavson.
// MIT License: Permission is hereby granted, free of charge, to any person obtaining a copy of
// this software and associated documentation files (the "Software"), to deal in the Software
// without restriction, including without limitation the rights to use, copy, modify, merge,
// publish, distribute, sublicense, and/or sell copies of the Software, and to permit persons to
// whom the Software is furnished to do so, subject to the following conditions: The above
// copyright notice and this permission notice shall be included in all copies or substantial
// portions of the Software. THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND,
// EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS
// FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT
// HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF
// CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE
// USE OR OTHER DEALINGS IN THE SOFTWARE.
//
vec3 permute3(vec3 x) { return mod(((x * 34.0) + 1.0) * x, 289.0); }
float snoise(vec2 v) {
  const vec4 C = vec4(0.211324865405187, 0.366025403784439, -0.577350269189626, 0.024390243902439);
  vec2 i = floor(v + dot(v, C.yy));
  vec2 x0 = v - i + dot(i, C.xx);
  vec2 i1 = (x0.x > x0.y) ? vec2(1.0, 0.0) : vec2(0.0, 1.0);
  vec4 x12 = x0.xyxy + C.xxzz;
  x12.xy -= i1;
  i = mod(i, 289.0);
  vec3 p = permute3(permute3(i.y + vec3(0.0, i1.y, 1.0)) + i.x + vec3(0.0, i1.x, 1.0));
  vec3 m = max(0.5 - vec3(dot(x0, x0), dot(x12.xy, x12.xy), dot(x12.zw, x12.zw)), 0.0);
  m = m * m; m = m * m;
  vec3 x = 2.0 * fract(p * C.www) - 1.0;
  vec3 h = abs(x) - 0.5;
  vec3 ox = floor(x + 0.5);
  vec3 a0 = x - ox;
  m *= 1.79284291400159 - 0.85373472095314 * (a0 * a0 + h * h);
  vec3 g;
  g.x = a0.x * x0.x + h.x * x0.y;
  g.yz = a0.yz * x12.xz + h.yz * x12.yw;
  return 130.0 * dot(m, g);
}
float sfbm(vec2 p) {
  float v = 0.0; float a = 0.5;
  mat2 r = rot2(0.5);
  for (int i = 0; i < 5; i++) { v += a * snoise(p); p = r * p * 2.0 + 3.7; a *= 0.5; }
  return v;
}
float ridged(vec2 p) {
  float v = 0.0; float a = 0.5;
  for (int i = 0; i < 5; i++) { v += a * (1.0 - abs(snoise(p))); p = p * 2.0 + 1.3; a *= 0.5; }
  return v;
}
`;

export const BLEND_FUNCTION = `vec3 fxBlend(vec3 b, vec3 s, int m) {
  if (m == 1) return min(b + s, 1.0);
  if (m == 2) return 1.0 - (1.0 - b) * (1.0 - s);
  if (m == 3) return b * s;
  if (m == 4) return mix(2.0 * b * s, 1.0 - 2.0 * (1.0 - b) * (1.0 - s), step(0.5, b));
  if (m == 5) return mix(b - (1.0 - 2.0 * s) * b * (1.0 - b), b + (2.0 * s - 1.0) * (sqrt(b) - b), step(0.5, s));
  if (m == 6) return abs(b - s);
  if (m == 7) return max(b, s);
  if (m == 8) return min(b, s);
  return s;
}
`;

const HEADER = `#version 300 es
precision highp float;
precision highp int;
in vec2 vUv;
out vec4 outColor;
uniform sampler2D uTex;
uniform sampler2D uSrc;
uniform sampler2D uMask;
uniform float uHasMask;
uniform vec2 uResolution;
uniform float uTime;
uniform vec2 uMouse;
uniform float uMouseSpeed;
uniform float uAudio;
uniform float uOpacity;
uniform float uBlend;
`;

const MAIN = `
void main() {
  vec4 below = texture(uTex, vUv);
  vec4 r = clamp(fxMain(vUv), 0.0, 1.0);
  float m = uHasMask > 0.5 ? texture(uMask, vUv).a : 1.0;
  vec3 c = mix(below.rgb, fxBlend(below.rgb, r.rgb, int(uBlend + 0.5)), r.a * uOpacity * m);
  outColor = vec4(c, 1.0);
}
`;

export function paramUniforms(effect: EffectDef): string {
  return uniformParams(effect)
    .map((p) => (p.type === 'color' ? `uniform vec3 u_${p.key};\n` : `uniform float u_${p.key};\n`))
    .join('');
}

/** The complete fragment program of an effect; `body` replaces the registry's (custom code). */
export function fragmentSource(effect: EffectDef, body: string = effect.body): string {
  return HEADER + paramUniforms(effect) + NOISE_LIBRARY + BLEND_FUNCTION + body + MAIN;
}

/** The body a custom layer runs: its code when that defines fxMain, else the default body. */
export function customBody(code: unknown): string {
  return typeof code === 'string' && code.includes('fxMain') ? code : EFFECT_BY_ID.custom.body;
}

/** FNV-1a, 32 bits, in base 36: the cache key of custom code. */
export function fnv1a36(text: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(36);
}

export function programKey(effectId: string, code?: unknown): string {
  return effectId === 'custom' ? 'custom:' + fnv1a36(customBody(code)) : effectId;
}

/** "#abc" or "#aabbcc" as three floats 0..1; anything else is black. */
export function hexToRgb(value: unknown): [number, number, number] {
  if (typeof value !== 'string') return [0, 0, 0];
  let m = /^#([0-9a-f]{3})$/i.exec(value);
  if (m) return [0, 1, 2].map((i) => parseInt(m![1][i] + m![1][i], 16) / 255) as [number, number, number];
  m = /^#([0-9a-f]{6})$/i.exec(value);
  if (m) return [0, 2, 4].map((i) => parseInt(m![1].slice(i, i + 2), 16) / 255) as [number, number, number];
  return [0, 0, 0];
}
