// The custom shader editor: the fxMain body in a code editor, its compile check, and "Generate",
// which asks the FX model to write the body for a described effect.
import { useEffect, useRef, useState } from 'react';
import { canvixBusy } from '../../../lib/busy';
import { analyzeWithSelection } from '../../../shell/connectorRouter';
import { errorText } from '../../../shell/errors';
import { useModelPrefs } from '../../../shell/providers';
import { toast } from '../../../shell/toasts';
import { fxToolHost } from './actions';
import { fxOps } from './store';

export const GENERATION_REASON = 'Wait for Canvix shader generation to finish before disabling the plugin.';
export const NO_BODY = 'The selected model\u2019s reply contained no fxMain body';

const GENERATION_SYSTEM = [
  'You write fragment shader code for a WebGL 2 (GLSL ES 3.00) effect layer.',
  'Answer with exactly one ```glsl code block that defines `vec4 fxMain(vec2 uv)`; helper functions above it are allowed.',
  'Already declared for you (do not declare them again): sampler2D uTex (the result of the layers below; sample it with texture(uTex, uv)),',
  'vec2 uResolution (pixels), float uTime (seconds), vec2 uMouse (0..1, y up), float u_a, u_b, u_c, u_d (sliders 0..1),',
  'vec3 u_colorA, u_colorB (colours), and the noise helpers float hash(vec2), float vnoise(vec2), float fbm(vec2), float snoise(vec2).',
  'uv runs 0..1 with y up. Return straight (not premultiplied) colour with alpha.',
  'Do not write #version, precision statements, main(), uniforms, ins or outs.',
].join('\n');

/** The prompt of one generation: the system text, the request and the code it replaces. */
export function generationPrompt(request: string, code: string): string {
  return `${GENERATION_SYSTEM}\n\nWrite an fxMain body for this request:\n${request}\n\nCurrent code (replace it entirely):\n\`\`\`glsl\n${code}\n\`\`\``;
}

/** The body in a reply: its last fenced block (glsl, c, cpp or untagged), else the whole reply. */
export function extractShaderBody(reply: string): string {
  const blocks = [...reply.matchAll(/```(glsl|c|cpp)?[ \t]*\n([\s\S]*?)```/g)];
  const body = (blocks.length ? blocks[blocks.length - 1][2] : reply).trim();
  if (!body.includes('fxMain')) throw new Error(NO_BODY);
  return body;
}

type Monaco = typeof import('monaco-editor');

export function ShaderEditor({ layerId, code, onClose }: { layerId: string; code: string; onClose: () => void }) {
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<ReturnType<Monaco['editor']['create']> | null>(null);
  const [ready, setReady] = useState(false);
  const [log, setLog] = useState<string | null>(null);
  const [request, setRequest] = useState('');
  const [generating, setGenerating] = useState(false);
  const [fallback, setFallback] = useState(code);

  useEffect(() => {
    let disposed = false;
    void import('../../vorne/views/monaco')
      .then(({ setupMonaco }) => {
        if (disposed || !host.current) return;
        const monaco = setupMonaco();
        editor.current = monaco.editor.create(host.current, {
          value: code, language: 'cpp', theme: 'vorne-neon', automaticLayout: true, minimap: { enabled: false },
          fontSize: 12, lineNumbers: 'on', wordWrap: 'on', scrollBeyondLastLine: false,
        });
        setReady(true);
      })
      .catch((e) => console.warn('[fx] the code editor did not load', errorText(e)));
    return () => {
      disposed = true;
      editor.current?.dispose();
      editor.current = null;
    };
    // The editor is made once; later code comes in through setValue.
  }, []);

  const current = () => editor.current?.getValue() ?? fallback;
  const setCurrent = (v: string) => {
    if (editor.current) editor.current.setValue(v);
    setFallback(v);
  };
  const check = async (body: string) => {
    const result = await fxToolHost.checkShader(body);
    setLog(result);
    return result;
  };
  const apply = async () => {
    const body = current();
    if ((await check(body)) === '') {
      fxOps.setParam(layerId, 'code', body);
      onClose();
    }
  };
  const generate = async () => {
    if (!request.trim() || generating) return;
    setGenerating(true);
    try {
      const reply = await canvixBusy.run('shader-generation', GENERATION_REASON, () =>
        analyzeWithSelection(generationPrompt(request.trim(), current()), useModelPrefs.getState().modelFor('fx')),
      );
      const body = extractShaderBody(reply);
      setCurrent(body);
      await check(body);
    } catch (e) {
      toast.error('Shader generation failed', { body: errorText(e) });
    } finally {
      setGenerating(false);
    }
  };

  return (
    <div className="absolute inset-0 z-30 flex items-center justify-center bg-black/60" onClick={onClose} data-fx-shader-editor>
      <div className="flex h-[85%] w-[80%] max-w-4xl flex-col gap-2 rounded-xl border border-line bg-[#0d131a] p-3 text-xs" onClick={(e) => e.stopPropagation()}>
        <div className="flex items-center justify-between">
          <h3 className="font-mono text-sm font-semibold">Custom shader — vec4 fxMain(vec2 uv)</h3>
          <button className="rounded px-1.5 text-fg-dim hover:bg-white/10" title="Close" aria-label="Close" onClick={onClose}>✕</button>
        </div>
        <div className="flex gap-1">
          <input className="min-w-0 flex-1 rounded border border-line bg-black/30 px-2 py-1" value={request} onChange={(e) => setRequest(e.target.value)}
            onKeyDown={(e) => e.key === 'Enter' && void generate()}
            placeholder="Describe an effect — e.g. “melting VHS glitch with magenta ghosting”" />
          <button className="rounded border border-line px-2 disabled:opacity-40" disabled={generating || !request.trim()} onClick={() => void generate()}>
            {generating ? 'Generating…' : 'Generate'}
          </button>
        </div>
        <div className="relative min-h-0 flex-1 overflow-hidden rounded border border-line bg-[#05080c]">
          <div ref={host} className="absolute inset-0" data-fx-code />
          {!ready && <div className="absolute inset-0 flex items-center justify-center text-fg-dim">Loading editor…</div>}
        </div>
        <pre className={`max-h-28 min-h-[1.5rem] overflow-auto whitespace-pre-wrap rounded bg-black/40 px-2 py-1 font-mono ${log ? 'text-red-300' : 'text-emerald-300'}`} data-fx-compile-log>
          {log === null ? '' : log || '✓ compiles clean'}
        </pre>
        <div className="flex justify-end gap-1">
          <button className="rounded border border-line px-3 py-1" onClick={() => void check(current())}>Validate</button>
          <button className="rounded border border-fuchsia-400/60 bg-fuchsia-500/20 px-3 py-1" onClick={() => void apply()}>Apply</button>
        </div>
      </div>
    </div>
  );
}
