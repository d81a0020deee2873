// The effect registry: every effect's label, category, parameters and the body of its
// `vec4 fxMain(vec2 uv)`. Param uniforms are "u_" + key (see glsl.ts).

export type ParamType = 'number' | 'color' | 'select' | 'text' | 'image' | 'video';
export type Category = 'source' | 'effect' | 'generator';

export interface ParamDef {
  key: string;
  label: string;
  type: ParamType;
  min?: number;
  max?: number;
  step?: number;
  default: number | string;
  options?: { value: number; label: string }[];
  hidden?: boolean;
}

export interface EffectDef {
  id: string;
  label: string;
  category: Category;
  description: string;
  params: ParamDef[];
  body: string;
}

const n = (key: string, label: string, min: number, max: number, def: number, step = 0.01): ParamDef => ({
  key, label, type: 'number', min, max, step, default: def,
});
const c = (key: string, label: string, def: string): ParamDef => ({ key, label, type: 'color', default: def });
const sel = (key: string, label: string, options: [number, string][], def: number): ParamDef => ({
  key, label, type: 'select', default: def, options: options.map(([value, l]) => ({ value, label: l })),
});
const txt = (key: string, label: string, def: string, hidden = false): ParamDef =>
  hidden ? { key, label, type: 'text', default: def, hidden } : { key, label, type: 'text', default: def };
const pos = [n('x', 'X', 0, 1, 0.5), n('y', 'Y', 0, 1, 0.5)];
const speed = (def: number, max = 2) => n('speed', 'Speed', 0, max, def);

/** Fonts of the text source: the display face, the monospace face and the system face. */
export const TEXT_FONTS = ['"Space Grotesk", "Inter", sans-serif', '"JetBrains Mono", ui-monospace, monospace', 'system-ui, sans-serif'];

const SRC_BODY = 'vec4 fxMain(vec2 uv) {\n  return texture(uSrc, uv);\n}';
const ASPECT = 'vec2 asp = vec2(uResolution.x / uResolution.y, 1.0);';

export const CUSTOM_DEFAULT_CODE = `vec4 fxMain(vec2 uv) {
  vec3 below = texture(uTex, uv).rgb;
  float n = fbm(uv * (2.0 + u_a * 8.0) + uTime * u_b);
  vec3 col = mix(u_colorA, u_colorB, smoothstep(0.2, 0.8, n + (uMouse.x - 0.5) * u_c));
  return vec4(mix(below, col, u_d), 1.0);
}`;

export const EFFECTS: EffectDef[] = [
  // ---- sources
  {
    id: 'srcShape', label: 'Shape', category: 'source', description: 'A rectangle or ellipse — effects above shape it',
    params: [sel('shape', 'Shape', [[0, 'Rectangle'], [1, 'Ellipse']], 0), ...pos, n('width', 'Width', 0.02, 1, 0.4),
      n('height', 'Height', 0.02, 1, 0.4), n('radius', 'Corner radius', 0, 0.5, 0.08), n('rotation', 'Rotation', -180, 180, 0, 1), c('color', 'Color', '#ffffff')],
    body: SRC_BODY,
  },
  {
    id: 'srcText', label: 'Text', category: 'source', description: 'A line of type — effects above distort it',
    params: [txt('content', 'Text', 'VORNE'), c('color', 'Color', '#ffffff'), n('size', 'Size', 0.02, 0.6, 0.14),
      sel('weight', 'Weight', [[400, 'Regular'], [600, 'Semibold'], [800, 'Bold']], 600),
      sel('font', 'Font', [[0, 'Display'], [1, 'Mono'], [2, 'System']], 0), ...pos],
    body: SRC_BODY,
  },
  {
    id: 'srcImage', label: 'Image', category: 'source', description: 'A picture from your media library',
    params: [{ key: 'file', label: 'Image', type: 'image', default: '' }, ...pos, n('scale', 'Scale', 0.05, 2, 1)],
    body: SRC_BODY,
  },
  {
    id: 'srcVideo', label: 'Video', category: 'source', description: 'A looping muted video clip',
    params: [{ key: 'file', label: 'Video', type: 'video', default: '' }, ...pos, n('scale', 'Scale', 0.05, 2, 1)],
    body: SRC_BODY,
  },
  // ---- generators
  {
    id: 'gradient', label: 'Gradient', category: 'generator', description: 'Flowing two-color gradient with optional noise warp',
    params: [c('colorA', 'Color A', '#1b1b3a'), c('colorB', 'Color B', '#00e0ff'), n('angle', 'Angle', 0, 360, 45, 1),
      n('warp', 'Warp', 0, 1, 0.35), n('warpScale', 'Warp scale', 0.5, 10, 2.5), speed(0.25)],
    body: `vec4 fxMain(vec2 uv) {
  float a = radians(u_angle);
  vec2 d = vec2(cos(a), sin(a));
  vec2 p = uv - 0.5;
  float w = (fbm(uv * u_warpScale + uTime * u_speed) - 0.5) * u_warp;
  float t = clamp(dot(p, d) + 0.5 + w, 0.0, 1.0);
  return vec4(mix(u_colorA, u_colorB, t), 1.0);
}`,
  },
  {
    id: 'aurora', label: 'Aurora', category: 'generator', description: 'Curtains of northern light drifting across the sky',
    params: [c('colorA', 'Color A', '#00ff9c'), c('colorB', 'Color B', '#7a3cff'), n('intensity', 'Intensity', 0, 2, 1), n('scale', 'Scale', 0.5, 6, 2), speed(0.3)],
    body: `vec4 fxMain(vec2 uv) {
  float t = uTime * u_speed;
  float band = 0.0;
  for (int i = 0; i < 3; i++) {
    float fi = float(i);
    float y = 0.55 + 0.15 * sin(uv.x * u_scale * (1.0 + fi) + t + fi * 1.7) + 0.1 * snoise(vec2(uv.x * u_scale, t + fi));
    band += exp(-pow((uv.y - y) * 9.0, 2.0)) * (0.6 + 0.4 * fbm(vec2(uv.x * 8.0 + fi, t)));
  }
  vec3 col = mix(u_colorA, u_colorB, uv.y) * band * u_intensity;
  return vec4(col, clamp(band * u_intensity, 0.0, 1.0));
}`,
  },
  {
    id: 'nebula', label: 'Nebula', category: 'generator', description: 'Billowing cosmic gas with three-tone color',
    params: [c('colorA', 'Color A', '#050214'), c('colorB', 'Color B', '#5b2a9e'), c('colorC', 'Color C', '#ff6ac1'),
      n('scale', 'Scale', 0.5, 8, 2.5), n('warp', 'Warp', 0, 4, 1.5), n('density', 'Density', 0, 2, 1), speed(0.2)],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  vec2 p = uv * asp * u_scale;
  float t = uTime * u_speed;
  vec2 q = vec2(sfbm(p + t), sfbm(p - t + 3.1));
  float f = fbm(p + q * u_warp + t * 0.5);
  f = clamp(f * u_density, 0.0, 1.0);
  vec3 col = mix(u_colorA, u_colorB, smoothstep(0.1, 0.6, f));
  col = mix(col, u_colorC, smoothstep(0.55, 0.95, f));
  return vec4(col, 1.0);
}`,
  },
  {
    id: 'plasma', label: 'Plasma', category: 'generator', description: 'Classic sine plasma with shifting hues',
    params: [n('scale', 'Scale', 0.5, 10, 3), n('saturation', 'Saturation', 0, 1, 0.8), speed(0.5)],
    body: `vec4 fxMain(vec2 uv) {
  vec2 p = uv * u_scale;
  float t = uTime * u_speed * 2.0;
  float v = sin(p.x + t) + sin(p.y + t * 0.7) + sin(p.x + p.y + t * 1.3) + sin(length(p - u_scale * 0.5) * 2.0 - t);
  vec3 col = 0.5 + 0.5 * cos(v + vec3(0.0, 2.1, 4.2));
  col = mix(vec3(dot(col, vec3(0.333))), col, u_saturation);
  return vec4(col, 1.0);
}`,
  },
  {
    id: 'beam', label: 'Beam', category: 'generator', description: 'A soft light beam sweeping through haze',
    params: [c('color', 'Color', '#8fd7ff'), n('angle', 'Angle', -90, 90, 20, 1), n('width', 'Width', 0.01, 0.5, 0.12), n('intensity', 'Intensity', 0, 2, 1), speed(0.3)],
    body: `vec4 fxMain(vec2 uv) {
  float a = radians(u_angle + sin(uTime * u_speed) * 10.0);
  vec2 p = rot2(a) * (uv - 0.5);
  float haze = 0.6 + 0.4 * fbm(uv * 4.0 + uTime * u_speed * 0.3);
  float b = exp(-pow(p.x / max(u_width, 0.001), 2.0)) * haze * u_intensity;
  return vec4(u_color * b, clamp(b, 0.0, 1.0));
}`,
  },
  {
    id: 'wisps', label: 'Wisps', category: 'generator', description: 'Thin smoky threads curling upward',
    params: [c('color', 'Color', '#c9b8ff'), n('scale', 'Scale', 0.5, 8, 3), n('intensity', 'Intensity', 0, 2, 1), speed(0.3)],
    body: `vec4 fxMain(vec2 uv) {
  vec2 p = uv * u_scale + vec2(0.0, -uTime * u_speed);
  float r = ridged(p + sfbm(p * 0.5 + uTime * u_speed * 0.2));
  float w = pow(r, 4.0) * u_intensity;
  return vec4(u_color * w, clamp(w, 0.0, 1.0));
}`,
  },
  {
    id: 'starfield', label: 'Starfield', category: 'generator', description: 'Parallax stars drifting past with a twinkle',
    params: [c('color', 'Color', '#ffffff'), n('density', 'Density', 0.2, 3, 1), n('twinkle', 'Twinkle', 0, 1, 0.5), speed(0.2)],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  float s = 0.0;
  for (int l = 0; l < 3; l++) {
    float fl = float(l) + 1.0;
    vec2 p = uv * asp * 30.0 * u_density * fl + vec2(uTime * u_speed * fl * 2.0, 0.0) + (uMouse - 0.5) * fl;
    vec2 id = floor(p);
    vec2 f = fract(p) - 0.5;
    float h = hash(id + fl);
    vec2 o = vec2(hash(id + 7.0), hash(id + 13.0)) - 0.5;
    float d = length(f - o * 0.6);
    float tw = 1.0 - u_twinkle * 0.5 * (1.0 + sin(uTime * 4.0 + h * 40.0));
    s += step(0.9, h) * smoothstep(0.06, 0.0, d) * tw / fl;
  }
  return vec4(u_color * s, clamp(s, 0.0, 1.0));
}`,
  },
  {
    id: 'recursiveGrid', label: 'Recursive grid', category: 'generator', description: 'Nested grid lines zooming forever',
    params: [c('color', 'Color', '#00e0ff'), n('zoom', 'Zoom speed', 0, 2, 0.3), n('thickness', 'Thickness', 0.005, 0.1, 0.02)],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  vec2 p = (uv - 0.5) * asp;
  float z = fract(uTime * u_zoom);
  float g = 0.0;
  for (int i = 0; i < 4; i++) {
    float s = pow(2.0, float(i) - z) * 2.0;
    vec2 q = abs(fract(p * s) - 0.5);
    float line = smoothstep(u_thickness * s * 0.5, 0.0, 0.5 - max(q.x, q.y));
    float fade = float(i) == 0.0 ? 1.0 - z : (float(i) == 3.0 ? z : 1.0);
    g += line * fade * 0.6;
  }
  return vec4(u_color * g, clamp(g, 0.0, 1.0));
}`,
  },
  {
    id: 'metaballs', label: 'Metaballs', category: 'generator', description: 'Gooey blobs that merge and split, one follows the mouse',
    params: [c('colorA', 'Color A', '#ff3ea5'), c('colorB', 'Color B', '#00e0ff'), n('size', 'Size', 0.02, 0.3, 0.1), speed(0.5)],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  vec2 p = uv * asp;
  float f = 0.0;
  for (int i = 0; i < 5; i++) {
    float fi = float(i);
    vec2 c = vec2(0.5 + 0.3 * sin(uTime * u_speed * (1.0 + fi * 0.3) + fi * 2.0), 0.5 + 0.3 * cos(uTime * u_speed * (0.8 + fi * 0.2) + fi)) * asp;
    f += u_size * u_size / max(dot(p - c, p - c), 1e-4);
  }
  vec2 m = uMouse * asp;
  f += u_size * u_size / max(dot(p - m, p - m), 1e-4);
  float a = smoothstep(0.9, 1.1, f);
  return vec4(mix(u_colorA, u_colorB, uv.y), a);
}`,
  },
  {
    id: 'sdfShape', label: '3D shape', category: 'generator', description: 'A ray-marched rounded solid that turns toward the mouse',
    params: [c('color', 'Color', '#9fb4ff'), sel('shape', 'Shape', [[0, 'Box'], [1, 'Torus'], [2, 'Sphere']], 0), n('size', 'Size', 0.2, 1, 0.5), speed(0.4)],
    body: `float sdScene(vec3 p) {
  if (u_shape > 1.5) return length(p) - u_size;
  if (u_shape > 0.5) { vec2 q = vec2(length(p.xz) - u_size, p.y); return length(q) - u_size * 0.35; }
  vec3 d = abs(p) - vec3(u_size * 0.7);
  return length(max(d, 0.0)) + min(max(d.x, max(d.y, d.z)), 0.0) - 0.06;
}
vec4 fxMain(vec2 uv) {
  ${ASPECT}
  vec2 p = (uv - 0.5) * asp;
  vec3 ro = vec3(0.0, 0.0, 2.5);
  vec3 rd = normalize(vec3(p, -1.6));
  float ay = uTime * u_speed + (uMouse.x - 0.5) * 3.0;
  float ax = (uMouse.y - 0.5) * 2.0;
  float t = 0.0; float hit = 0.0;
  vec3 q;
  for (int i = 0; i < 64; i++) {
    q = ro + rd * t;
    q.xz = rot2(ay) * q.xz; q.yz = rot2(ax) * q.yz;
    float d = sdScene(q);
    if (d < 0.001) { hit = 1.0; break; }
    t += d;
    if (t > 6.0) break;
  }
  if (hit < 0.5) return vec4(0.0);
  vec2 e = vec2(0.002, 0.0);
  vec3 nrm = normalize(vec3(sdScene(q + e.xyy) - sdScene(q - e.xyy), sdScene(q + e.yxy) - sdScene(q - e.yxy), sdScene(q + e.yyx) - sdScene(q - e.yyx)));
  float l = max(dot(nrm, normalize(vec3(0.6, 0.8, 0.5))), 0.0);
  float rim = pow(1.0 - abs(nrm.z), 3.0);
  return vec4(u_color * (0.2 + 0.8 * l) + rim * 0.4, 1.0);
}`,
  },
  {
    id: 'caustics', label: 'Caustics', category: 'generator', description: 'Rippling pool-floor light',
    params: [c('colorA', 'Color A', '#0a4a6a'), c('colorB', 'Color B', '#bff6ff'), n('scale', 'Scale', 1, 12, 5), speed(0.4)],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  vec2 p = uv * asp * u_scale;
  float t = uTime * u_speed;
  float c = 0.0;
  for (int i = 0; i < 3; i++) {
    p += vec2(sin(p.y + t), cos(p.x - t)) * 0.4;
    c += abs(snoise(p + float(i) * 1.3 + t));
  }
  c = pow(1.0 - clamp(c / 3.0, 0.0, 1.0), 5.0);
  return vec4(mix(u_colorA, u_colorB, clamp(c * 2.0, 0.0, 1.0)), 1.0);
}`,
  },
  {
    id: 'mouseGlow', label: 'Cursor glow', category: 'generator', description: 'A soft light that follows the cursor',
    params: [c('color', 'Color', '#00e0ff'), n('size', 'Size', 0.05, 1, 0.35), n('intensity', 'Intensity', 0, 2, 1), n('reactive', 'Speed boost', 0, 1, 0.5)],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  float d = length((uv - uMouse) * asp);
  float s = u_size * (1.0 + uMouseSpeed * u_reactive);
  float g = exp(-pow(d / max(s, 0.001), 2.0) * 3.0) * u_intensity;
  return vec4(u_color * g, clamp(g, 0.0, 1.0));
}`,
  },
  {
    id: 'lightning', label: 'Lightning', category: 'generator', description: 'Forked bolts striking from the top',
    params: [c('color', 'Color', '#cfe0ff'), n('x', 'Strike X', 0, 1, 0.5), n('intensity', 'Intensity', 0, 2, 1), n('rate', 'Strike rate', 0.1, 4, 1)],
    body: `vec4 fxMain(vec2 uv) {
  float k = floor(uTime * u_rate);
  float flash = pow(1.0 - fract(uTime * u_rate), 6.0);
  float x = u_x + (hash(vec2(k, 1.0)) - 0.5) * 0.2;
  float path = x + fbm(vec2(uv.y * 6.0, k)) * 0.25 - 0.12 + (snoise(vec2(uv.y * 30.0, k)) * 0.015);
  float d = abs(uv.x - path);
  float bolt = smoothstep(0.006, 0.0, d) + exp(-d * 40.0) * 0.4;
  float b = bolt * flash * u_intensity * smoothstep(0.0, 0.3, uv.y);
  return vec4(u_color * b, clamp(b, 0.0, 1.0));
}`,
  },
  {
    id: 'tunnel', label: 'Warp tunnel', category: 'generator', description: 'Flying down an endless striped tube',
    params: [c('colorA', 'Color A', '#ff3ea5'), c('colorB', 'Color B', '#1a0a40'), n('stripes', 'Stripes', 2, 24, 8, 1), speed(0.6, 3)],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  vec2 p = (uv - 0.5) * asp - (uMouse - 0.5) * 0.3;
  float r = max(length(p), 1e-3);
  float a = atan(p.y, p.x) / 6.2831853;
  float z = 0.3 / r + uTime * u_speed;
  float s = 0.5 + 0.5 * sin(z * 6.2831853 + a * 6.2831853 * floor(u_stripes));
  vec3 col = mix(u_colorB, u_colorA, s) * smoothstep(0.0, 0.35, r);
  return vec4(col, 1.0);
}`,
  },
  {
    id: 'voronoi', label: 'Voronoi cells', category: 'generator', description: 'Living cellular pattern with glowing edges',
    params: [c('colorA', 'Cell color', '#101830'), c('colorB', 'Edge color', '#00e0ff'), n('scale', 'Scale', 2, 30, 8), speed(0.3)],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  vec2 p = uv * asp * u_scale;
  vec2 ip = floor(p); vec2 fp = fract(p);
  float d1 = 8.0; float d2 = 8.0;
  for (int y = -1; y <= 1; y++) for (int x = -1; x <= 1; x++) {
    vec2 g = vec2(float(x), float(y));
    vec2 o = 0.5 + 0.5 * sin(uTime * u_speed + 6.2831 * vec2(hash(ip + g), hash(ip + g + 5.3)));
    float d = length(g + o - fp);
    if (d < d1) { d2 = d1; d1 = d; } else if (d < d2) { d2 = d; }
  }
  float edge = smoothstep(0.08, 0.0, d2 - d1);
  return vec4(mix(u_colorA * (0.6 + d1), u_colorB, edge), 1.0);
}`,
  },
  {
    id: 'sunGrid', label: 'Synthwave sun', category: 'generator', description: 'Striped sun over a scrolling laser grid',
    params: [c('sunTop', 'Sun top', '#ffd319'), c('sunBottom', 'Sun bottom', '#ff2975'), c('gridColor', 'Grid', '#ff00c8'), c('sky', 'Sky', '#1a0536'), speed(0.5)],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  vec2 p = (uv - vec2(0.5, 0.4)) * asp;
  vec3 col = mix(u_sky * 0.3, u_sky, uv.y);
  if (uv.y > 0.4) {
    float r = length(p - vec2(0.0, 0.18));
    float stripe = step(0.0, sin((uv.y - 0.4) * 90.0 + uTime * 2.0) + (uv.y - 0.55) * 12.0);
    float sun = smoothstep(0.22, 0.215, r) * stripe;
    col = mix(col, mix(u_sunBottom, u_sunTop, smoothstep(0.4, 0.62, uv.y)), sun);
    col += u_sunBottom * exp(-r * 5.0) * 0.25;
  } else {
    float d = 0.4 - uv.y;
    vec2 g = vec2(p.x / d, 1.0 / d + uTime * u_speed * 4.0);
    vec2 l = abs(fract(g * 0.5) - 0.5);
    float line = smoothstep(0.06, 0.0, min(l.x, l.y) * d * 4.0);
    col = mix(vec3(0.02, 0.0, 0.05), u_gridColor, line * smoothstep(0.0, 0.15, d));
    col += u_gridColor * exp(-d * 30.0) * 0.5;
  }
  return vec4(col, 1.0);
}`,
  },
  {
    id: 'fire', label: 'Fire', category: 'generator', description: 'Licking flames rising from the bottom',
    params: [c('colorA', 'Core', '#fff1a0'), c('colorB', 'Flame', '#ff4a00'), n('height', 'Height', 0.2, 1.5, 0.8), speed(1, 3)],
    body: `vec4 fxMain(vec2 uv) {
  vec2 p = vec2(uv.x * 3.0, uv.y * 2.0 - uTime * u_speed);
  float n = fbm(p + fbm(p * 1.5));
  float f = clamp(n * 1.6 - uv.y / u_height, 0.0, 1.0);
  vec3 col = mix(u_colorB * f, u_colorA, smoothstep(0.5, 1.0, f));
  return vec4(col, smoothstep(0.05, 0.4, f));
}`,
  },
  {
    id: 'bokeh', label: 'Bokeh', category: 'generator', description: 'Drifting out-of-focus light discs',
    params: [c('color', 'Color', '#ffd9a0'), n('density', 'Density', 0.2, 3, 1), n('size', 'Size', 0.2, 3, 1), speed(0.3)],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  vec2 p = uv * asp;
  float b = 0.0;
  int count = int(12.0 * u_density);
  for (int i = 0; i < 36; i++) {
    if (i >= count) break;
    float fi = float(i);
    vec2 c = vec2(hash(vec2(fi, 1.0)) * asp.x, fract(hash(vec2(fi, 2.0)) + uTime * u_speed * (0.05 + 0.1 * hash(vec2(fi, 3.0)))));
    float r = (0.02 + 0.05 * hash(vec2(fi, 4.0))) * u_size;
    float d = length(p - c);
    b += smoothstep(r, r * 0.85, d) * (0.3 + 0.4 * hash(vec2(fi, 5.0)));
  }
  return vec4(u_color * b, clamp(b, 0.0, 1.0));
}`,
  },
  {
    id: 'interference', label: 'Interference', category: 'generator', description: 'Moiré rings from two wave sources',
    params: [c('colorA', 'Color A', '#000000'), c('colorB', 'Color B', '#e0f0ff'), n('frequency', 'Frequency', 10, 200, 60, 1), speed(0.5)],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  vec2 p = uv * asp;
  vec2 a = vec2(0.35, 0.5) * asp + 0.1 * vec2(sin(uTime * u_speed), cos(uTime * u_speed));
  vec2 b = uMouse * asp;
  float w = sin(length(p - a) * u_frequency - uTime * 3.0) + sin(length(p - b) * u_frequency - uTime * 3.0);
  return vec4(mix(u_colorA, u_colorB, 0.5 + 0.25 * w), 1.0);
}`,
  },
  // ---- effects over the stack below
  {
    id: 'noiseDistort', label: 'Noise distortion', category: 'effect', description: 'Warps everything below with flowing noise',
    params: [n('scale', 'Scale', 0.5, 12, 3), n('strength', 'Strength', 0, 0.5, 0.05), speed(0.3)],
    body: `vec4 fxMain(vec2 uv) {
  vec2 o = vec2(sfbm(uv * u_scale + uTime * u_speed), sfbm(uv * u_scale - uTime * u_speed + 4.2));
  return texture(uTex, uv + o * u_strength);
}`,
  },
  {
    id: 'ripple', label: 'Ripple', category: 'effect', description: 'Circular waves spreading from the cursor',
    params: [n('amplitude', 'Amplitude', 0, 1, 0.3), n('frequency', 'Frequency', 5, 80, 30, 1), speed(1, 4)],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  vec2 d = (uv - uMouse) * asp;
  float r = length(d);
  float w = sin(r * u_frequency - uTime * u_speed * 6.0) * exp(-r * 3.0);
  return texture(uTex, uv + normalize(d + 1e-5) / asp * w * u_amplitude * 0.03);
}`,
  },
  {
    id: 'wave', label: 'Wave', category: 'effect', description: 'Sine-wave displacement along both axes',
    params: [n('amplitude', 'Amplitude', 0, 0.2, 0.02), n('frequency', 'Frequency', 1, 40, 10), speed(1, 4)],
    body: `vec4 fxMain(vec2 uv) {
  vec2 o = vec2(sin(uv.y * u_frequency + uTime * u_speed), cos(uv.x * u_frequency + uTime * u_speed)) * u_amplitude;
  return texture(uTex, uv + o);
}`,
  },
  {
    id: 'chromab', label: 'Dispersion', category: 'effect', description: 'Splits color channels like cheap glass',
    params: [n('amount', 'Amount', 0, 1, 0.3), n('mouse', 'Mouse pull', 0, 1, 0)],
    body: `vec4 fxMain(vec2 uv) {
  vec2 dir = (uv - mix(vec2(0.5), uMouse, u_mouse)) * u_amount * 0.04;
  float r = texture(uTex, uv + dir).r;
  float g = texture(uTex, uv).g;
  float b = texture(uTex, uv - dir).b;
  return vec4(r, g, b, 1.0);
}`,
  },
  {
    id: 'blur', label: 'Blur', category: 'effect', description: 'Soft gaussian-style blur',
    params: [n('radius', 'Radius', 0, 1, 0.3)],
    body: `vec4 fxMain(vec2 uv) {
  vec2 px = u_radius * 12.0 / uResolution;
  vec3 acc = vec3(0.0); float wsum = 0.0;
  for (int y = -3; y <= 3; y++) for (int x = -3; x <= 3; x++) {
    vec2 o = vec2(float(x), float(y));
    float w = exp(-dot(o, o) / 8.0);
    acc += texture(uTex, uv + o * px).rgb * w; wsum += w;
  }
  return vec4(acc / wsum, 1.0);
}`,
  },
  {
    id: 'bloom', label: 'Bloom', category: 'effect', description: 'Bright areas bleed a warm glow',
    params: [n('threshold', 'Threshold', 0, 1, 0.6), n('intensity', 'Intensity', 0, 2, 0.7), n('radius', 'Radius', 0.1, 1, 0.5)],
    body: `vec4 fxMain(vec2 uv) {
  vec3 base = texture(uTex, uv).rgb;
  vec3 glow = vec3(0.0); float wsum = 0.0;
  vec2 px = u_radius * 24.0 / uResolution;
  for (int y = -3; y <= 3; y++) for (int x = -3; x <= 3; x++) {
    vec2 o = vec2(float(x), float(y));
    float w = exp(-dot(o, o) / 6.0);
    vec3 s = texture(uTex, uv + o * px).rgb;
    glow += max(s - u_threshold, 0.0) * w; wsum += w;
  }
  return vec4(base + glow / wsum * u_intensity * 3.0, 1.0);
}`,
  },
  {
    id: 'vignette', label: 'Vignette', category: 'effect', description: 'Darkens the edges of the frame',
    params: [n('amount', 'Amount', 0, 1, 0.4), n('radius', 'Radius', 0.2, 1.5, 0.75), c('color', 'Color', '#000000')],
    body: `vec4 fxMain(vec2 uv) {
  vec3 base = texture(uTex, uv).rgb;
  float d = length(uv - 0.5) * 1.414;
  float v = smoothstep(u_radius * 0.5, u_radius * 1.2, d) * u_amount;
  return vec4(mix(base, u_color, v), 1.0);
}`,
  },
  {
    id: 'grain', label: 'Film grain', category: 'effect', description: 'Animated photographic noise',
    params: [n('amount', 'Amount', 0, 0.5, 0.06), n('size', 'Size', 1, 4, 1.5)],
    body: `vec4 fxMain(vec2 uv) {
  vec3 base = texture(uTex, uv).rgb;
  float g = hash(floor(uv * uResolution / u_size) + fract(uTime * 24.0) * 91.7) - 0.5;
  return vec4(base + g * u_amount * 2.0, 1.0);
}`,
  },
  {
    id: 'pixelate', label: 'Pixelate', category: 'effect', description: 'Chunky square pixels',
    params: [n('cells', 'Cells', 4, 400, 80, 1)],
    body: `vec4 fxMain(vec2 uv) {
  vec2 cells = vec2(u_cells * uResolution.x / uResolution.y, u_cells);
  return texture(uTex, (floor(uv * cells) + 0.5) / cells);
}`,
  },
  {
    id: 'ascii', label: 'Glyph dither', category: 'effect', description: 'Real monospace glyphs quantised by luminance',
    params: [n('columns', 'Columns', 20, 240, 110, 1), txt('ramp', 'Ramp', ' .:-=+*?#@'), c('ink', 'Ink', '#39ff88'), c('paper', 'Paper', '#03060a'), n('contrast', 'Contrast', 0.5, 2.5, 1.15)],
    body: `float glyph(float level, vec2 f) {
  // Ten glyph shapes of rising ink coverage, drawn from simple strokes.
  vec2 c = f - 0.5;
  float ink = 0.0;
  if (level < 0.5) return 0.0;
  if (level < 1.5) return step(length(c - vec2(0.0, -0.3)), 0.08);
  if (level < 2.5) return step(length(vec2(c.x, abs(c.y) - 0.18)), 0.08);
  if (level < 3.5) return step(abs(c.y), 0.05) * step(abs(c.x), 0.3);
  if (level < 4.5) return step(abs(abs(c.y) - 0.1), 0.05) * step(abs(c.x), 0.3);
  if (level < 5.5) return max(step(abs(c.y), 0.05) * step(abs(c.x), 0.3), step(abs(c.x), 0.05) * step(abs(c.y), 0.3));
  if (level < 6.5) { ink = max(step(abs(c.y), 0.05), step(abs(c.x), 0.05)); ink = max(ink, step(abs(abs(c.x) - abs(c.y)), 0.06)); return ink * step(length(c), 0.35); }
  if (level < 7.5) return step(abs(length(c) - 0.25), 0.06) * step(c.y, 0.1) + step(length(c - vec2(0.0, -0.35)), 0.06);
  if (level < 8.5) return max(step(abs(abs(c.x) - 0.15), 0.05), step(abs(abs(c.y) - 0.12), 0.05)) * step(abs(c.x), 0.32) * step(abs(c.y), 0.4);
  return step(abs(length(c) - 0.25), 0.07) + step(length(c), 0.1);
}
vec4 fxMain(vec2 uv) {
  vec2 cells = vec2(u_columns, floor(u_columns * uResolution.y / uResolution.x * 1.8));
  vec2 cell = floor(uv * cells);
  vec3 s = texture(uTex, (cell + 0.5) / cells).rgb;
  float l = clamp((dot(s, vec3(0.299, 0.587, 0.114)) - 0.5) * u_contrast + 0.5, 0.0, 1.0);
  float g = glyph(floor(l * 9.99), fract(uv * cells));
  return vec4(mix(u_paper, u_ink * (0.5 + 0.5 * l), clamp(g, 0.0, 1.0)), 1.0);
}`,
  },
  {
    id: 'halftone', label: 'Halftone', category: 'effect', description: 'Printed dots sized by brightness',
    params: [n('cells', 'Cells', 10, 200, 70, 1), n('angle', 'Angle', 0, 90, 45, 1), c('ink', 'Ink', '#101010'), c('paper', 'Paper', '#f4efe4')],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  vec2 p = rot2(radians(u_angle)) * (uv * asp) * u_cells;
  vec2 cell = floor(p) + 0.5;
  vec2 back = (rot2(-radians(u_angle)) * (cell / u_cells)) / asp;
  float l = dot(texture(uTex, back).rgb, vec3(0.299, 0.587, 0.114));
  float d = length(fract(p) - 0.5);
  float dot1 = smoothstep(0.05, 0.0, d - (1.0 - l) * 0.6);
  return vec4(mix(u_paper, u_ink, dot1), 1.0);
}`,
  },
  {
    id: 'scanlines', label: 'Scanlines', category: 'effect', description: 'Horizontal CRT lines rolling slowly',
    params: [n('strength', 'Strength', 0, 1, 0.25), n('density', 'Density', 50, 800, 300, 1), speed(0.2)],
    body: `vec4 fxMain(vec2 uv) {
  vec3 base = texture(uTex, uv).rgb;
  float s = 0.5 + 0.5 * sin((uv.y + uTime * u_speed * 0.05) * u_density * 3.14159);
  return vec4(base * (1.0 - u_strength * s), 1.0);
}`,
  },
  {
    id: 'adjust', label: 'Adjust', category: 'effect', description: 'Brightness, contrast, saturation and hue',
    params: [n('brightness', 'Brightness', -1, 1, 0), n('contrast', 'Contrast', 0, 3, 1), n('saturation', 'Saturation', 0, 3, 1), n('hue', 'Hue shift', -180, 180, 0, 1)],
    body: `vec4 fxMain(vec2 uv) {
  vec3 c = texture(uTex, uv).rgb + u_brightness;
  c = (c - 0.5) * u_contrast + 0.5;
  float l = dot(c, vec3(0.299, 0.587, 0.114));
  c = mix(vec3(l), c, u_saturation);
  float h = radians(u_hue);
  vec3 k = vec3(0.57735);
  c = c * cos(h) + cross(k, c) * sin(h) + k * dot(k, c) * (1.0 - cos(h));
  return vec4(c, 1.0);
}`,
  },
  {
    id: 'kaleido', label: 'Kaleidoscope', category: 'effect', description: 'Mirrored wedges turning around the centre',
    params: [n('segments', 'Segments', 2, 24, 6, 1), speed(0.1)],
    body: `vec4 fxMain(vec2 uv) {
  vec2 p = uv - 0.5;
  float r = length(p);
  float seg = 6.2831853 / floor(u_segments);
  float a = mod(atan(p.y, p.x) + uTime * u_speed, seg);
  a = abs(a - seg * 0.5);
  return texture(uTex, 0.5 + r * vec2(cos(a), sin(a)));
}`,
  },
  {
    id: 'gradientMap', label: 'Gradient map', category: 'effect', description: 'Recolours brightness through a three-stop ramp',
    params: [c('shadows', 'Shadows', '#0b0630'), c('mids', 'Midtones', '#d6336c'), c('highlights', 'Highlights', '#ffe9a8'), n('mix', 'Mix', 0, 1, 1)],
    body: `vec4 fxMain(vec2 uv) {
  vec3 base = texture(uTex, uv).rgb;
  float l = dot(base, vec3(0.299, 0.587, 0.114));
  vec3 m = l < 0.5 ? mix(u_shadows, u_mids, l * 2.0) : mix(u_mids, u_highlights, l * 2.0 - 1.0);
  return vec4(mix(base, m, u_mix), 1.0);
}`,
  },
  {
    id: 'mirror', label: 'Mirror', category: 'effect', description: 'Reflects one half onto the other',
    params: [sel('axis', 'Axis', [[0, 'Horizontal'], [1, 'Vertical'], [2, 'Both']], 0)],
    body: `vec4 fxMain(vec2 uv) {
  vec2 p = uv;
  if (u_axis < 0.5 || u_axis > 1.5) p.x = 0.5 - abs(p.x - 0.5);
  if (u_axis > 0.5) p.y = 0.5 - abs(p.y - 0.5);
  return texture(uTex, p);
}`,
  },
  {
    id: 'posterize', label: 'Posterize', category: 'effect', description: 'Reduces colours to a few flat bands',
    params: [n('levels', 'Levels', 2, 16, 5, 1)],
    body: `vec4 fxMain(vec2 uv) {
  vec3 c = texture(uTex, uv).rgb;
  float l = floor(u_levels);
  return vec4(floor(c * l + 0.5) / l, 1.0);
}`,
  },
  {
    id: 'spotlight', label: 'Spotlight', category: 'effect', description: 'Only the area around the cursor is lit',
    params: [n('size', 'Size', 0.05, 1, 0.3), n('darkness', 'Darkness', 0, 1, 0.85), n('softness', 'Softness', 0.01, 1, 0.3)],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  vec3 base = texture(uTex, uv).rgb;
  float d = length((uv - uMouse) * asp);
  float lit = 1.0 - smoothstep(u_size, u_size + u_softness, d);
  return vec4(base * mix(1.0 - u_darkness, 1.0, lit), 1.0);
}`,
  },
  {
    id: 'lens', label: 'Lens', category: 'effect', description: 'A magnifying bubble under the cursor',
    params: [n('size', 'Size', 0.05, 0.6, 0.2), n('strength', 'Strength', 0, 1, 0.5)],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  vec2 d = (uv - uMouse) * asp;
  float r = length(d) / u_size;
  if (r >= 1.0) return texture(uTex, uv);
  float k = 1.0 - u_strength * (1.0 - r * r);
  vec4 c = texture(uTex, uMouse + d * k / asp);
  c.rgb += smoothstep(0.85, 1.0, r) * 0.15;
  return c;
}`,
  },
  {
    id: 'repel', label: 'Repel', category: 'effect', description: 'Pushes the picture away from the cursor',
    params: [n('radius', 'Radius', 0.05, 1, 0.25), n('strength', 'Strength', 0, 1, 0.4)],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  vec2 d = (uv - uMouse) * asp;
  float r = length(d);
  float f = exp(-pow(r / u_radius, 2.0)) * u_strength * 0.15;
  return texture(uTex, uv - normalize(d + 1e-5) / asp * f);
}`,
  },
  {
    id: 'mouseLiquid', label: 'Liquid cursor', category: 'effect', description: 'Smears the picture like liquid as the cursor moves',
    params: [n('strength', 'Strength', 0, 1, 0.5), n('radius', 'Radius', 0.05, 1, 0.3), n('reactive', 'Speed boost', 0, 1, 0.7)],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  vec2 d = (uv - uMouse) * asp;
  float fall = exp(-dot(d, d) / (u_radius * u_radius));
  float amt = u_strength * fall * (0.3 + uMouseSpeed * u_reactive * 2.0);
  vec2 swirl = vec2(sfbm(uv * 4.0 + uTime * 0.3), sfbm(uv * 4.0 - uTime * 0.3 + 2.0));
  return texture(uTex, uv + swirl * amt * 0.12);
}`,
  },
  {
    id: 'vhs', label: 'VHS glitch', category: 'effect', description: 'Tracking errors, colour bleed and tape noise',
    params: [n('amount', 'Amount', 0, 1, 0.5), n('tracking', 'Tracking', 0, 1, 0.3)],
    body: `vec4 fxMain(vec2 uv) {
  float line = floor(uv.y * 240.0);
  float jitter = (hash(vec2(line, floor(uTime * 12.0))) - 0.5) * 0.01 * u_amount;
  float band = smoothstep(0.02, 0.0, abs(uv.y - fract(uTime * 0.2 * u_tracking + 0.3))) * u_tracking * 0.05;
  vec2 p = uv + vec2(jitter + band, 0.0);
  float r = texture(uTex, p + vec2(0.004 * u_amount, 0.0)).r;
  float g = texture(uTex, p).g;
  float b = texture(uTex, p - vec2(0.004 * u_amount, 0.0)).b;
  float noise = (hash(uv * uResolution + uTime) - 0.5) * 0.15 * u_amount;
  return vec4(vec3(r, g, b) + noise, 1.0);
}`,
  },
  {
    id: 'shimmer', label: 'Heat shimmer', category: 'effect', description: 'Wavering air like heat over asphalt',
    params: [n('strength', 'Strength', 0, 1, 0.3), n('scale', 'Scale', 1, 30, 12), speed(1, 4)],
    body: `vec4 fxMain(vec2 uv) {
  vec2 o = vec2(snoise(vec2(uv.x * u_scale, uv.y * u_scale - uTime * u_speed)), snoise(vec2(uv.y * u_scale + 3.0, uTime * u_speed))) * 0.006 * u_strength;
  return texture(uTex, uv + o);
}`,
  },
  {
    id: 'edgeGlow', label: 'Neon edges', category: 'effect', description: 'Traces edges in glowing neon',
    params: [c('color', 'Color', '#00ffd5'), n('strength', 'Strength', 0, 4, 1.5), n('keep', 'Keep image', 0, 1, 0.2)],
    body: `vec4 fxMain(vec2 uv) {
  vec2 px = 1.0 / uResolution;
  float tl = dot(texture(uTex, uv + px * vec2(-1.0, 1.0)).rgb, vec3(0.333));
  float tr = dot(texture(uTex, uv + px * vec2(1.0, 1.0)).rgb, vec3(0.333));
  float bl = dot(texture(uTex, uv + px * vec2(-1.0, -1.0)).rgb, vec3(0.333));
  float br = dot(texture(uTex, uv + px * vec2(1.0, -1.0)).rgb, vec3(0.333));
  float e = length(vec2(tr + br - tl - bl, tl + tr - bl - br)) * u_strength * 2.0;
  vec3 base = texture(uTex, uv).rgb * u_keep;
  return vec4(base + u_color * e, 1.0);
}`,
  },
  {
    id: 'rainGlass', label: 'Rain on glass', category: 'effect', description: 'Droplets and trails refracting the scene',
    params: [n('amount', 'Amount', 0, 1, 0.5), n('size', 'Drop size', 0.2, 2, 1), speed(0.5)],
    body: `vec4 fxMain(vec2 uv) {
  ${ASPECT}
  vec2 p = uv * asp * vec2(12.0, 4.0) / u_size;
  vec2 id = floor(p);
  float h = hash(id);
  vec2 f = fract(p) - 0.5;
  float y = fract(-uTime * u_speed * (0.2 + h * 0.5) + h) - 0.5;
  vec2 d = f - vec2((h - 0.5) * 0.6, y * 0.9);
  d.y *= 0.45;
  float drop = smoothstep(0.12, 0.06, length(d)) * step(0.35, h);
  float trail = smoothstep(0.05, 0.0, abs(f.x - (h - 0.5) * 0.6)) * step(y, f.y) * 0.3 * step(0.35, h);
  vec2 off = d * drop * 0.6 + vec2(0.0, trail * 0.02);
  vec3 c = texture(uTex, uv + off * u_amount).rgb;
  return vec4(c + (drop + trail) * 0.08 * u_amount, 1.0);
}`,
  },
  {
    id: 'crt', label: 'CRT monitor', category: 'effect', description: 'Curved glass, shadow mask and glow',
    params: [n('curve', 'Curvature', 0, 1, 0.3), n('grille', 'Grille', 0, 1, 0.3), n('glow', 'Glow', 0, 1, 0.3)],
    body: `vec4 fxMain(vec2 uv) {
  vec2 p = uv * 2.0 - 1.0;
  p *= 1.0 + u_curve * 0.2 * dot(p.yx, p.yx);
  vec2 q = p * 0.5 + 0.5;
  if (q.x < 0.0 || q.x > 1.0 || q.y < 0.0 || q.y > 1.0) return vec4(0.0, 0.0, 0.0, 1.0);
  vec3 c = texture(uTex, q).rgb;
  float m = mod(floor(q.x * uResolution.x), 3.0);
  vec3 mask = vec3(m == 0.0 ? 1.0 : 0.6, m == 1.0 ? 1.0 : 0.6, m == 2.0 ? 1.0 : 0.6);
  c *= mix(vec3(1.0), mask, u_grille);
  c += c * c * u_glow;
  return vec4(c, 1.0);
}`,
  },
  {
    id: 'sharpen', label: 'Sharpen', category: 'effect', description: 'Crisps up edges',
    params: [n('amount', 'Amount', 0, 3, 0.8)],
    body: `vec4 fxMain(vec2 uv) {
  vec2 px = 1.0 / uResolution;
  vec3 c = texture(uTex, uv).rgb;
  vec3 s = texture(uTex, uv + vec2(px.x, 0.0)).rgb + texture(uTex, uv - vec2(px.x, 0.0)).rgb + texture(uTex, uv + vec2(0.0, px.y)).rgb + texture(uTex, uv - vec2(0.0, px.y)).rgb;
  return vec4(c + (c * 4.0 - s) * u_amount, 1.0);
}`,
  },
  {
    id: 'depthParallax', label: 'Depth parallax', category: 'effect', description: 'Fakes depth from brightness and shifts it with the mouse',
    params: [n('amount', 'Amount', 0, 1, 0.3)],
    body: `vec4 fxMain(vec2 uv) {
  float depth = dot(texture(uTex, uv).rgb, vec3(0.299, 0.587, 0.114));
  vec2 o = (uMouse - 0.5) * depth * u_amount * 0.06;
  return texture(uTex, uv - o);
}`,
  },
  {
    id: 'custom', label: 'Custom shader', category: 'effect', description: 'Write your own GLSL — or ask Claude to',
    params: [txt('code', 'Code', CUSTOM_DEFAULT_CODE, true), n('a', 'A', 0, 1, 0.5), n('b', 'B', 0, 1, 0.5), n('c', 'C', 0, 1, 0.5), n('d', 'D', 0, 1, 0.5),
      c('colorA', 'Color A', '#00e0ff'), c('colorB', 'Color B', '#ff3ea5')],
    body: CUSTOM_DEFAULT_CODE,
  },
];

export const EFFECT_BY_ID: Record<string, EffectDef> = Object.fromEntries(EFFECTS.map((e) => [e.id, e]));
export const SOURCE_IDS = ['srcShape', 'srcText', 'srcImage', 'srcVideo'];
export const isSource = (id: string) => EFFECT_BY_ID[id]?.category === 'source';
export const numberParams = (e: EffectDef) => e.params.filter((p) => p.type === 'number');
export const uniformParams = (e: EffectDef) => e.params.filter((p) => p.type === 'number' || p.type === 'color' || p.type === 'select');
