// The WebGL 2 renderer: ping-pong framebuffers, one full-screen pass per visible layer, source
// and mask textures, and the program cache.
import { EFFECT_BY_ID, uniformParams } from './catalog';
import { BLENDS, VERTEX_SHADER, customBody, fragmentSource, hexToRgb, programKey } from './glsl';
import type { FxScene, ParamValue } from './scene';

export const PROGRAM_CACHE_LIMIT = 96;

export interface FrameInputs {
  time: number;
  mouse: [number, number];
  mouseSpeed: number;
  audio: number;
  /** Per layer id: params overriding the stored ones (keyframes and bindings). */
  overrides?: Record<string, Record<string, ParamValue>>;
}

export interface RenderStats { passes: number; width: number; height: number; ms: number }

interface Program { program: WebGLProgram; uniforms: Map<string, WebGLUniformLocation | null> }

export type SourceCanvas = HTMLCanvasElement | OffscreenCanvas | ImageBitmap;

export class FxRenderer {
  readonly gl: WebGL2RenderingContext;
  private programs = new Map<string, Program | null>();
  private buffers: { fb: WebGLFramebuffer; tex: WebGLTexture }[] = [];
  private size = [0, 0];
  private blank: WebGLTexture;
  private vao: WebGLVertexArrayObject;
  private sources = new Map<string, WebGLTexture>();
  private vertex: WebGLShader;
  log: (message: string) => void = (m) => console.warn('[fx]', m);

  constructor(readonly canvas: HTMLCanvasElement | OffscreenCanvas) {
    const gl = canvas.getContext('webgl2', { antialias: false, alpha: false, preserveDrawingBuffer: true }) as WebGL2RenderingContext | null;
    if (!gl) throw new Error('WebGL2 unavailable');
    this.gl = gl;
    this.vao = gl.createVertexArray()!;
    this.blank = this.makeTexture();
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 1, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4));
    this.vertex = this.compile(gl.VERTEX_SHADER, VERTEX_SHADER)!;
  }

  private makeTexture(): WebGLTexture {
    const gl = this.gl;
    const tex = gl.createTexture()!;
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    return tex;
  }

  private compile(type: number, source: string): WebGLShader | null {
    const gl = this.gl;
    const sh = gl.createShader(type)!;
    gl.shaderSource(sh, source);
    gl.compileShader(sh);
    if (!gl.getShaderParameter(sh, gl.COMPILE_STATUS)) {
      this.lastLog = gl.getShaderInfoLog(sh) || 'unknown compile error';
      gl.deleteShader(sh);
      return null;
    }
    return sh;
  }
  lastLog = '';

  /** Compiles a custom body alone and answers its log ("" when clean). */
  checkCustom(body: string): string {
    if (!body.includes('fxMain')) return 'shader must define: vec4 fxMain(vec2 uv)';
    const sh = this.compile(this.gl.FRAGMENT_SHADER, fragmentSource(EFFECT_BY_ID.custom, body));
    if (!sh) return this.lastLog || 'unknown compile error';
    this.gl.deleteShader(sh);
    return '';
  }

  private program(effectId: string, code?: unknown): Program | null {
    const key = programKey(effectId, code);
    if (this.programs.has(key)) return this.programs.get(key)!;
    const effect = EFFECT_BY_ID[effectId];
    const gl = this.gl;
    let result: Program | null = null;
    const fs = this.compile(gl.FRAGMENT_SHADER, fragmentSource(effect, effectId === 'custom' ? customBody(code) : effect.body));
    if (fs) {
      const program = gl.createProgram()!;
      gl.attachShader(program, this.vertex);
      gl.attachShader(program, fs);
      gl.linkProgram(program);
      gl.deleteShader(fs);
      if (gl.getProgramParameter(program, gl.LINK_STATUS)) {
        const names = ['uTex', 'uSrc', 'uMask', 'uHasMask', 'uResolution', 'uTime', 'uMouse', 'uMouseSpeed', 'uAudio', 'uOpacity', 'uBlend',
          ...uniformParams(effect).map((p) => 'u_' + p.key)];
        result = { program, uniforms: new Map(names.map((n) => [n, gl.getUniformLocation(program, n)])) };
      } else {
        this.log(`link failed for ${effectId}: ${gl.getProgramInfoLog(program)}`);
        gl.deleteProgram(program);
      }
    } else this.log(`compile failed for ${effectId}: ${this.lastLog}`);
    this.programs.set(key, result);
    if (this.programs.size > PROGRAM_CACHE_LIMIT) {
      for (const [k, p] of this.programs) {
        if (!k.startsWith('custom:')) continue;
        if (p) gl.deleteProgram(p.program);
        this.programs.delete(k);
      }
    }
    return result;
  }

  get programCount(): number {
    return this.programs.size;
  }

  private ensureBuffers(w: number, h: number): void {
    if (this.size[0] === w && this.size[1] === h && this.buffers.length) return;
    const gl = this.gl;
    for (const b of this.buffers) {
      gl.deleteFramebuffer(b.fb);
      gl.deleteTexture(b.tex);
    }
    this.buffers = [0, 1].map(() => {
      const tex = this.makeTexture();
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, w, h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
      const fb = gl.createFramebuffer()!;
      gl.bindFramebuffer(gl.FRAMEBUFFER, fb);
      gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, tex, 0);
      return { fb, tex };
    });
    this.size = [w, h];
  }

  /** Uploads a source layer's drawing (flipped so that y points up like the shaders'). */
  setSource(layerId: string, image: TexImageSource): void {
    const gl = this.gl;
    let tex = this.sources.get(layerId);
    if (!tex) {
      tex = this.makeTexture();
      this.sources.set(layerId, tex);
    }
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, true);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, image);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
  }

  hasSource(layerId: string): boolean {
    return this.sources.has(layerId);
  }

  /** Drops the textures of layers no longer in the scene. */
  keepSources(ids: Set<string>): void {
    for (const [id, tex] of this.sources) {
      if (ids.has(id)) continue;
      this.gl.deleteTexture(tex);
      this.sources.delete(id);
    }
  }

  render(scene: FxScene, dpi: number, inputs: FrameInputs): RenderStats {
    const start = performance.now();
    const gl = this.gl;
    const w = Math.max(1, Math.round(scene.width * dpi));
    const h = Math.max(1, Math.round(scene.height * dpi));
    if (this.canvas.width !== w) this.canvas.width = w;
    if (this.canvas.height !== h) this.canvas.height = h;
    this.ensureBuffers(w, h);
    gl.viewport(0, 0, w, h);
    const [r, g, b] = hexToRgb(scene.background);
    gl.bindFramebuffer(gl.FRAMEBUFFER, this.buffers[0].fb);
    gl.clearColor(r, g, b, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.bindVertexArray(this.vao);
    let cur = 0;
    let passes = 0;
    for (const layer of scene.layers) {
      if (layer.hidden || !(layer.opacity > 0)) continue;
      const effect = EFFECT_BY_ID[layer.effectId];
      if (!effect) continue;
      const prog = this.program(layer.effectId, layer.params.code);
      if (!prog) continue;
      const u = (n: string) => prog.uniforms.get(n) ?? null;
      gl.useProgram(prog.program);
      gl.bindFramebuffer(gl.FRAMEBUFFER, this.buffers[1 - cur].fb);
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_2D, this.buffers[cur].tex);
      gl.activeTexture(gl.TEXTURE1);
      gl.bindTexture(gl.TEXTURE_2D, (effect.category === 'source' && this.sources.get(layer.id)) || this.blank);
      const mask = layer.maskLayerId ? this.sources.get(layer.maskLayerId) : undefined;
      gl.activeTexture(gl.TEXTURE2);
      gl.bindTexture(gl.TEXTURE_2D, mask ?? this.blank);
      gl.uniform1i(u('uTex'), 0);
      gl.uniform1i(u('uSrc'), 1);
      gl.uniform1i(u('uMask'), 2);
      gl.uniform1f(u('uHasMask'), mask ? 1 : 0);
      gl.uniform2f(u('uResolution'), w, h);
      gl.uniform1f(u('uTime'), inputs.time);
      gl.uniform2f(u('uMouse'), inputs.mouse[0], inputs.mouse[1]);
      gl.uniform1f(u('uMouseSpeed'), inputs.mouseSpeed);
      gl.uniform1f(u('uAudio'), inputs.audio);
      gl.uniform1f(u('uOpacity'), layer.opacity);
      gl.uniform1f(u('uBlend'), Math.max(0, BLENDS.indexOf(layer.blend ?? 'normal')));
      const over = inputs.overrides?.[layer.id];
      for (const p of uniformParams(effect)) {
        const v = over?.[p.key] ?? layer.params[p.key] ?? p.default;
        if (p.type === 'color') gl.uniform3f(u('u_' + p.key), ...hexToRgb(v));
        else gl.uniform1f(u('u_' + p.key), Number(v) || 0);
      }
      gl.drawArrays(gl.TRIANGLES, 0, 3);
      cur = 1 - cur;
      passes++;
    }
    gl.bindFramebuffer(gl.READ_FRAMEBUFFER, this.buffers[cur].fb);
    gl.bindFramebuffer(gl.DRAW_FRAMEBUFFER, null);
    gl.blitFramebuffer(0, 0, w, h, 0, 0, w, h, gl.COLOR_BUFFER_BIT, gl.NEAREST);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    return { passes, width: w, height: h, ms: performance.now() - start };
  }

  dispose(): void {
    const gl = this.gl;
    for (const p of this.programs.values()) if (p) gl.deleteProgram(p.program);
    this.programs.clear();
    this.keepSources(new Set());
    for (const b of this.buffers) {
      gl.deleteFramebuffer(b.fb);
      gl.deleteTexture(b.tex);
    }
    this.buffers = [];
  }
}
