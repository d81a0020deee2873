// The standalone HTML export: the scene, its complete fragment programs and the source layers'
// drawings as `window.__FX_DATA__`, played by a small WebGL 2 player with the studio's rendering.
import { EFFECT_BY_ID } from './catalog';
import { VERTEX_SHADER, customBody, fragmentSource } from './glsl';
import type { FxScene } from './scene';

export interface FxData {
  scene: FxScene;
  shaders: Record<string, string>;
  specs: Record<string, { source: boolean; params: { key: string; type: string; min?: number; max?: number; default: unknown }[] }>;
  sources: Record<string, string>;
}

export function buildFxData(scene: FxScene, sources: Record<string, string> = {}): FxData {
  const shaders: Record<string, string> = {};
  const specs: FxData['specs'] = {};
  for (const l of scene.layers) {
    const e = EFFECT_BY_ID[l.effectId];
    if (!e) continue;
    if (e.id === 'custom') shaders['custom:' + l.id] = fragmentSource(e, customBody(l.params.code));
    else shaders[e.id] ??= fragmentSource(e);
    specs[e.id] ??= {
      source: e.category === 'source',
      params: e.params
        .filter((p) => p.type === 'number' || p.type === 'color' || p.type === 'select')
        .map((p) => (p.type === 'number' ? { key: p.key, type: p.type, min: p.min, max: p.max, default: p.default } : { key: p.key, type: p.type, default: p.default })),
    };
  }
  return { scene, shaders, specs, sources };
}

/** JSON that is safe inside a script element: every "<" is written as \u003c. */
export const scriptJson = (value: unknown) => JSON.stringify(value).replace(/</g, '\\u003c');

const PLAYER = `(function () {
  var D = window.__FX_DATA__, S = D.scene, BL = ['normal','add','screen','multiply','overlay','softlight','difference','lighten','darken'];
  var cv = document.getElementById('fx');
  var gl = cv.getContext('webgl2', { antialias: false, alpha: false, preserveDrawingBuffer: true });
  if (!gl) { cv.replaceWith(document.createTextNode('WebGL2 required')); return; }
  var dpr = Math.min(window.devicePixelRatio || 1, 2);
  var W = Math.max(1, Math.round(S.width * dpr)), H = Math.max(1, Math.round(S.height * dpr));
  cv.width = W; cv.height = H;
  function hex(v) { var m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(v || ''); if (!m) return [0,0,0]; var h = m[1]; if (h.length === 3) h = h[0]+h[0]+h[1]+h[1]+h[2]+h[2]; return [0,2,4].map(function (i) { return parseInt(h.substr(i,2),16)/255; }); }
  function tex() { var t = gl.createTexture(); gl.bindTexture(gl.TEXTURE_2D, t); gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR); gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR); gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE); gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE); return t; }
  function sh(type, src) { var s = gl.createShader(type); gl.shaderSource(s, src); gl.compileShader(s); if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) { console.warn(gl.getShaderInfoLog(s)); return null; } return s; }
  var vs = sh(gl.VERTEX_SHADER, ${JSON.stringify(VERTEX_SHADER)});
  var progs = {};
  function prog(key) { if (key in progs) return progs[key]; var fs = D.shaders[key] && sh(gl.FRAGMENT_SHADER, D.shaders[key]); var p = null; if (fs) { p = gl.createProgram(); gl.attachShader(p, vs); gl.attachShader(p, fs); gl.linkProgram(p); if (!gl.getProgramParameter(p, gl.LINK_STATUS)) p = null; } progs[key] = p; return p; }
  var blank = tex(); gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 1, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4));
  var bufs = [0,1].map(function () { var t = tex(); gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, W, H, 0, gl.RGBA, gl.UNSIGNED_BYTE, null); var f = gl.createFramebuffer(); gl.bindFramebuffer(gl.FRAMEBUFFER, f); gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, t, 0); return { f: f, t: t }; });
  var srcTex = {};
  Object.keys(D.sources || {}).forEach(function (id) { var img = new Image(); img.onload = function () { var t = tex(); gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, true); gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, img); gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false); srcTex[id] = t; }; img.src = D.sources[id]; });
  var vao = gl.createVertexArray();
  var mouse = [0.5,0.5], target = [0.5,0.5], speed = 0, hover = 0, audio = 0, analyser = null, bins = null, smooth = {};
  cv.addEventListener('pointermove', function (e) { var r = cv.getBoundingClientRect(); target = [(e.clientX - r.left) / r.width, 1 - (e.clientY - r.top) / r.height]; });
  cv.addEventListener('pointerenter', function () { hover = 1; });
  cv.addEventListener('pointerleave', function () { hover = 0; });
  cv.addEventListener('click', function () { if (analyser || !navigator.mediaDevices) return; navigator.mediaDevices.getUserMedia({ audio: true }).then(function (st) { var ac = new AudioContext(); analyser = ac.createAnalyser(); analyser.fftSize = 256; bins = new Uint8Array(analyser.frequencyBinCount); ac.createMediaStreamSource(st).connect(analyser); }).catch(function () {}); });
  var visible = true;
  if (window.IntersectionObserver) new IntersectionObserver(function (es) { visible = es[0].isIntersecting; }).observe(cv);
  function keyed(keys, pos) { if (pos <= keys[0].t) return keys[0].v; var l = keys[keys.length-1]; if (pos >= l.t) return l.v; for (var i = 0; i < keys.length - 1; i++) { var a = keys[i], b = keys[i+1]; if (pos < a.t || pos > b.t) continue; if (b.ease === 'hold') return a.v; var u = b.t > a.t ? (pos - a.t) / (b.t - a.t) : 1; if (b.ease !== 'linear') u = u*u*(3-2*u); return a.v + (b.v - a.v) * u; } return l.v; }
  var T = 0, last = performance.now();
  function frame(now) {
    requestAnimationFrame(frame);
    var dt = Math.min(0.1, (now - last) / 1000); last = now;
    if (!visible || document.hidden) return;
    T += dt;
    var k = 1 - Math.exp(-8 * dt), px = mouse[0], py = mouse[1];
    mouse = [mouse[0] + (target[0] - mouse[0]) * k, mouse[1] + (target[1] - mouse[1]) * k];
    var dist = Math.hypot(mouse[0] - px, mouse[1] - py);
    speed = Math.max(Math.min(1, dt > 0 ? dist / dt / 2 : 0), speed * Math.exp(-4 * dt));
    if (analyser) { analyser.getByteFrequencyData(bins); var s = 0; for (var i = 0; i < bins.length; i++) s += bins[i]; audio += (Math.min(1, s / bins.length / 255 * 1.9) - audio) * 0.3; }
    var x = Math.min(1, T / 1.2), appear = 1 - Math.pow(1 - x, 3);
    var inputs = { mouseX: mouse[0], mouseY: mouse[1], mouseSpeed: speed, hover: hover, appear: appear, audio: audio };
    var dur = Math.max(0.1, S.duration || 6), pos = (T % dur) / dur;
    gl.viewport(0, 0, W, H);
    var bg = hex(S.background); gl.bindFramebuffer(gl.FRAMEBUFFER, bufs[0].f); gl.clearColor(bg[0], bg[1], bg[2], 1); gl.clear(gl.COLOR_BUFFER_BIT);
    gl.bindVertexArray(vao);
    var cur = 0;
    S.layers.forEach(function (L) {
      if (L.hidden || !(L.opacity > 0)) return;
      var spec = D.specs[L.effectId]; if (!spec) return;
      var p = prog(L.effectId === 'custom' ? 'custom:' + L.id : L.effectId); if (!p) return;
      gl.useProgram(p);
      gl.bindFramebuffer(gl.FRAMEBUFFER, bufs[1 - cur].f);
      gl.activeTexture(gl.TEXTURE0); gl.bindTexture(gl.TEXTURE_2D, bufs[cur].t);
      gl.activeTexture(gl.TEXTURE1); gl.bindTexture(gl.TEXTURE_2D, (spec.source && srcTex[L.id]) || blank);
      var m = L.maskLayerId && srcTex[L.maskLayerId];
      gl.activeTexture(gl.TEXTURE2); gl.bindTexture(gl.TEXTURE_2D, m || blank);
      var u = function (n) { return gl.getUniformLocation(p, n); };
      gl.uniform1i(u('uTex'), 0); gl.uniform1i(u('uSrc'), 1); gl.uniform1i(u('uMask'), 2); gl.uniform1f(u('uHasMask'), m ? 1 : 0);
      gl.uniform2f(u('uResolution'), W, H); gl.uniform1f(u('uTime'), T); gl.uniform2f(u('uMouse'), mouse[0], mouse[1]);
      gl.uniform1f(u('uMouseSpeed'), speed); gl.uniform1f(u('uAudio'), audio); gl.uniform1f(u('uOpacity'), L.opacity);
      gl.uniform1f(u('uBlend'), Math.max(0, BL.indexOf(L.blend || 'normal')));
      spec.params.forEach(function (P) {
        var v = L.params[P.key]; if (v === undefined) v = P.default;
        if (P.type === 'color') { var c = hex(v); gl.uniform3f(u('u_' + P.key), c[0], c[1], c[2]); return; }
        v = Number(v) || 0;
        if (P.type === 'number') {
          var keys = L.keyframes && L.keyframes[P.key];
          if (keys && keys.length) v = Math.min(P.max, Math.max(P.min, keyed(keys, pos)));
          var b = L.bindings && L.bindings[P.key];
          if (b) { var id = L.id + ':' + P.key, inp = inputs[b.source] || 0, s0 = id in smooth ? smooth[id] : inp; var sm = Math.min(1, Math.max(0, b.smooth)); s0 += (inp - s0) * (1 - Math.exp(-dt * (30 - 27 * sm))); smooth[id] = s0; v = Math.min(P.max, Math.max(P.min, v + b.amount * (P.max - P.min) * s0)); }
        }
        gl.uniform1f(u('u_' + P.key), v);
      });
      gl.drawArrays(gl.TRIANGLES, 0, 3);
      cur = 1 - cur;
    });
    gl.bindFramebuffer(gl.READ_FRAMEBUFFER, bufs[cur].f); gl.bindFramebuffer(gl.DRAW_FRAMEBUFFER, null);
    gl.blitFramebuffer(0, 0, W, H, 0, 0, W, H, gl.COLOR_BUFFER_BIT, gl.NEAREST);
  }
  requestAnimationFrame(frame);
})();`;

export function fxEmbedHtml(scene: FxScene, sources: Record<string, string> = {}): string {
  const data = buildFxData(scene, sources);
  const bg = /^#[0-9a-f]{3,8}$/i.test(scene.background) ? scene.background : '#000000';
  const title = 'Vorne FX'.replace(/[<>&]/g, '');
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${title}</title>
<style>
html, body { margin: 0; height: 100%; background: ${bg}; }
body { display: grid; place-items: center; }
#fx { display: block; width: min(100vw, calc(100vh * ${scene.width} / ${scene.height})); aspect-ratio: ${scene.width} / ${scene.height}; max-height: 100vh; }
</style>
</head>
<body>
<canvas id="fx"></canvas>
<script>window.__FX_DATA__ = ${scriptJson(data)};</script>
<script>${PLAYER}</script>
</body>
</html>
`;
}

/** Reads window.__FX_DATA__ back out of an exported page. */
export function readEmbedData(html: string): FxData | null {
  const m = /window\.__FX_DATA__ = (.*);<\/script>/.exec(html);
  return m ? (JSON.parse(m[1]) as FxData) : null;
}
