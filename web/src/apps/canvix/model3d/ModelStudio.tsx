// The 3D model project's screen: the live viewport with turntable and reference overlay, the
// pass progress, export and placing a snapshot in a design, and the Model Assist panel.
import { useEffect, useRef, useState } from 'react';
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import { useStore } from 'zustand';
import { ModelSelector } from '../../../shell/ModelSelector';
import { toast } from '../../../shell/toasts';
import { useFrameLoop } from '../../../shell/windowShown';
import { downloadFile } from '../exporting';
import { useCanvixOtherDocs } from '../projects';
import { importReference, placeInDesign, prepareReview, referenceImage } from './actions';
import {
  clearAssist, PASS_FLOW, sendAssist, stopAssist, useModelAssist, watchAssistModel,
} from './assist';
import { buildModel, disposeModel, modelBounds, type Node3D } from './build';
import { ENVIRONMENT_INTENSITY, studioEnvironment } from './capture';
import { factoryFileName, factorySource, specFileName, specJson } from './exportTs';
import { pipelineState, type ModelSpec } from './pipeline';
import { modelOps, modelStage, useModelStore, type LogEntry, type ModelDoc } from './store';

const btn = 'rounded border border-line px-2 py-0.5 text-xs text-fg hover:bg-white/10 disabled:opacity-40';
const enc = new TextEncoder();

export const PASS_LABELS: Record<string, string> = {
  blockout: 'Blockout',
  'proportion-lock': 'Proportion lock',
  'feature-placement': 'Feature placement',
  'structural-pass': 'Structure',
  'form-refinement': 'Form refinement',
  'material-pass': 'Materials',
  'surface-pass': 'Surface detail',
  'lighting-pass': 'Lighting',
  'interaction-pass': 'Interaction',
  'optimization-pass': 'Optimization',
  complete: 'Complete',
};

export function ModelStudio({ projectId }: { projectId: string }) {
  const raw = useStore(useCanvixOtherDocs, (s) => s.docs[projectId]);
  const { doc, loadError, assistOpen } = useStore(useModelStore);
  useEffect(() => {
    if (useModelStore.getState().projectId !== projectId) useModelStore.setState({ projectId: null, doc: null });
    modelOps.hydrate(projectId, raw);
  }, [projectId, raw]);
  useEffect(() => {
    watchAssistModel();
  }, []);
  if (loadError) return <div className="flex h-full items-center justify-center p-8 text-sm text-red-300" data-model-error>{loadError}</div>;
  if (!doc) return <div className="p-8 text-sm text-fg-dim">Loading model…</div>;
  return (
    <div className="flex h-full min-h-0 text-fg" data-model-studio>
      <div className="flex min-w-0 flex-1 flex-col">
        <Toolbar doc={doc} />
        <div className="relative min-h-0 flex-1">
          <Viewport spec={doc.spec} />
          <Overlay doc={doc} />
        </div>
        <PassStrip spec={doc.spec} />
      </div>
      {assistOpen && <AssistPanel doc={doc} />}
    </div>
  );
}

// ---------------------------------------------------------------- toolbar

function Toolbar({ doc }: { doc: ModelDoc }) {
  const { turntable, overlay, assistOpen } = useStore(useModelStore);
  const fileRef = useRef<HTMLInputElement>(null);
  const state = pipelineState(doc.spec);
  const exportModel = async () => {
    const ts = await downloadFile(factoryFileName(doc.spec.name), enc.encode(factorySource(doc.spec)), 'text/typescript');
    if (!ts) return;
    const json = await downloadFile(specFileName(doc.spec.name), enc.encode(specJson(doc.spec)), 'application/json');
    toast.success('Exported', { body: json ? `${ts}\n${json}` : ts });
  };
  return (
    <div className="flex flex-wrap items-center gap-1.5 border-b border-line px-2 py-1.5" data-model-toolbar>
      <button className={btn} onClick={() => fileRef.current?.click()} data-model-attach>
        {doc.reference ? 'Replace reference' : 'Attach reference image'}
      </button>
      <input ref={fileRef} type="file" accept="image/*" hidden data-model-reference-input
        onChange={(e) => {
          const f = e.target.files?.[0];
          if (f) void importReference(f, f.name);
          e.target.value = '';
        }} />
      <button className={btn} title="Toggle reference overlay" aria-pressed={overlay} disabled={!doc.reference} onClick={() => modelOps.setOverlay(!overlay)}>
        ◐ Overlay
      </button>
      <button className={btn} title="Toggle turntable auto-spin" aria-pressed={turntable} onClick={() => modelOps.setTurntable(!turntable)}>
        ⟳ Turntable
      </button>
      <span className="ml-2 font-mono text-[11px] text-fg-dim" data-model-progress>
        {state.completedPasses.length}/{state.passOrder.length} passes · {state.currentPass}
      </span>
      <div className="ml-auto flex items-center gap-1.5">
        <button className={btn} title="Export TypeScript factory + spec JSON" onClick={() => void exportModel()}>⇩ Export</button>
        <button className={btn} title="Snapshot the current pass into a design canvas" onClick={() => void placeInDesign()}>▣ Place in design</button>
        <button className={btn} aria-pressed={assistOpen} onClick={() => modelOps.setAssistOpen(!assistOpen)}>✦ Model Assist</button>
      </div>
    </div>
  );
}

function PassStrip({ spec }: { spec: ModelSpec }) {
  const state = pipelineState(spec);
  return (
    <div className="flex shrink-0 flex-wrap items-center gap-1 border-t border-line bg-black/30 px-2 py-1 text-[10px]" data-model-passes>
      {state.passOrder.map((p) => {
        const done = state.completedPasses.includes(p);
        const now = state.currentPass === p;
        return (
          <span key={p} className={`whitespace-nowrap rounded px-1.5 py-0.5 ${done ? 'bg-emerald-500/15 text-emerald-200' : now ? 'bg-fuchsia-500/20 text-fuchsia-100' : 'text-fg-dim'}`}>
            {done ? '✓ ' : now ? '● ' : ''}{PASS_LABELS[p] ?? p}
          </span>
        );
      })}
      <span className="ml-auto min-w-0 truncate whitespace-nowrap pl-3 text-fg-dim" data-model-status
        title={`${spec.components.length} components · ${spec.materials.length} materials · ${spec.repetitionSystems.length} repetitions · ${spec.reviewHistory.length} reviews`}>
        {spec.components.length} components · {spec.materials.length} materials · {spec.repetitionSystems.length} repetitions · {spec.reviewHistory.length} reviews
      </span>
    </div>
  );
}

function Overlay({ doc }: { doc: ModelDoc }) {
  const overlay = useStore(useModelStore, (s) => s.overlay);
  return (
    <>
      {overlay && doc.spec.sourceImage && (
        <img src={doc.spec.sourceImage} alt="Reference overlay" className="pointer-events-none absolute inset-0 h-full w-full object-contain opacity-35" data-model-overlay />
      )}
      {doc.reference && !overlay && (
        <img src={doc.spec.sourceImage} alt="Reference" title={`Reference ${doc.reference.w} × ${doc.reference.h}`}
          className="pointer-events-none absolute left-3 top-3 max-h-32 max-w-40 rounded border border-line object-contain shadow-lg" data-model-reference />
      )}
      {!doc.spec.components.length && (
        <div className="pointer-events-none absolute inset-x-0 bottom-6 text-center text-xs text-fg-dim">
          {doc.reference ? 'The build sheet has no components yet — Model Assist fills it in pass by pass.' : 'Attach a reference image, then let Model Assist rebuild it.'}
        </div>
      )}
    </>
  );
}

// ---------------------------------------------------------------- viewport

const GRID_VERTEX = `
varying vec3 vWorld;
void main() {
  vec4 w = modelMatrix * vec4(position, 1.0);
  vWorld = w.xyz;
  gl_Position = projectionMatrix * viewMatrix * w;
}`;
const GRID_FRAGMENT = `
uniform vec3 cellColor;
uniform vec3 sectionColor;
uniform float fadeDistance;
varying vec3 vWorld;
float gridLine(vec2 p, float size) {
  vec2 q = p / size;
  vec2 g = abs(fract(q - 0.5) - 0.5) / fwidth(q);
  return 1.0 - min(min(g.x, g.y), 1.0);
}
void main() {
  float cell = gridLine(vWorld.xz, 0.5);
  float section = gridLine(vWorld.xz, 1.5);
  float fade = 1.0 - min(1.0, distance(cameraPosition.xz, vWorld.xz) / fadeDistance);
  float a = max(cell, section) * fade;
  if (a <= 0.01) discard;
  gl_FragColor = vec4(section > 0.0 ? sectionColor : cellColor, a);
}`;

function groundGrid(): Node3D {
  const mat = new THREE.ShaderMaterial({
    vertexShader: GRID_VERTEX,
    fragmentShader: GRID_FRAGMENT,
    uniforms: { cellColor: { value: new THREE.Color('#1a2530') }, sectionColor: { value: new THREE.Color('#243543') }, fadeDistance: { value: 6 } },
    transparent: true,
    depthWrite: false,
  });
  const grid = new THREE.Mesh(new THREE.PlaneGeometry(6, 6), mat);
  grid.rotation.x = -Math.PI / 2;
  grid.position.y = -0.6;
  return grid;
}

interface Live { renderer: Node3D; scene: Node3D; camera: Node3D; controls: Node3D; holder: Node3D; model: Node3D | null }

function Viewport({ spec }: { spec: ModelSpec }) {
  const host = useRef<HTMLDivElement>(null);
  const live = useRef<Live | null>(null);
  const turntable = useStore(useModelStore, (s) => s.turntable);
  const [failed, setFailed] = useState<string | null>(null);
  const loop = useFrameLoop();

  useEffect(() => {
    const el = host.current!;
    let renderer: Node3D;
    try {
      renderer = new THREE.WebGLRenderer({ antialias: true });
    } catch {
      setFailed('The 3D view could not start: WebGL is not available.');
      return;
    }
    renderer.setPixelRatio(Math.min(2, window.devicePixelRatio || 1));
    renderer.setClearColor('#0a1015');
    renderer.outputColorSpace = THREE.SRGBColorSpace;
    renderer.domElement.setAttribute('data-model-canvas', '');
    renderer.domElement.style.display = 'block';
    el.appendChild(renderer.domElement);
    const scene = new THREE.Scene();
    scene.environment = studioEnvironment();
    scene.environmentIntensity = ENVIRONMENT_INTENSITY;
    const camera = new THREE.PerspectiveCamera(45, 1, 0.01, 100);
    camera.position.set(1.6, 1.1, 1.8);
    scene.add(new THREE.AmbientLight(0xffffff, 0.5));
    const sun = new THREE.DirectionalLight(0xffffff, 0.9);
    sun.position.set(2, 3, 2.5);
    scene.add(sun, groundGrid());
    const holder = new THREE.Group();
    scene.add(holder);
    const controls = new OrbitControls(camera, renderer.domElement);
    controls.enableDamping = true;
    controls.dampingFactor = 0.1;
    controls.autoRotateSpeed = 1.4;
    controls.autoRotate = useModelStore.getState().turntable;
    live.current = { renderer, scene, camera, controls, holder, model: null };
    const getModel = () => live.current?.model ?? null;
    modelStage.model = getModel;
    const size = () => {
      const w = Math.max(1, el.clientWidth);
      const h = Math.max(1, el.clientHeight);
      renderer.setSize(w, h, false);
      renderer.domElement.style.width = '100%';
      renderer.domElement.style.height = '100%';
      camera.aspect = w / h;
      camera.updateProjectionMatrix();
    };
    size();
    const ro = new ResizeObserver(size);
    ro.observe(el);
    const frame = () => {
      loop.request(frame);
      if (modelStage.paused > 0) return;
      controls.update();
      renderer.render(scene, camera);
    };
    frame();
    return () => {
      loop.cancel();
      ro.disconnect();
      controls.dispose();
      if (live.current?.model) disposeModel(live.current.model);
      renderer.dispose();
      renderer.domElement.remove();
      if (modelStage.model === getModel) modelStage.model = null;
      live.current = null;
    };
  }, []);

  useEffect(() => {
    if (live.current) live.current.controls.autoRotate = turntable;
  }, [turntable]);

  // The model is rebuilt whenever the sheet changes; projected textures wait for the reference.
  useEffect(() => {
    let cancelled = false;
    let prepare: ReturnType<typeof setTimeout> | undefined;
    const projected = spec.materials.some((m) => m.projectedTexture);
    (projected ? referenceImage().catch(() => null) : Promise.resolve(null)).then((img) => {
      const l = live.current;
      if (cancelled || !l) return;
      const { group } = buildModel(spec, img);
      // measured before it joins the scene, so the holder's own scale does not count
      const { center, diagonal, min } = modelBounds(group);
      if (l.model) {
        l.holder.remove(l.model);
        disposeModel(l.model);
      }
      l.model = group;
      l.holder.add(group);
      // shown at about unit size, standing on the grid
      const k = 1.3 / diagonal;
      l.holder.scale.setScalar(k);
      l.holder.position.set(-center.x * k, -0.6 - min.y * k, -center.z * k);
      clearTimeout(prepare);
      // after a quiet moment: an agent adding parts one by one is not held up by captures
      prepare = setTimeout(() => {
        if (!cancelled && live.current?.model === group) prepareReview(group);
      }, 1500);
    });
    return () => {
      cancelled = true;
      clearTimeout(prepare);
    };
  }, [spec]);

  return (
    <div ref={host} className="absolute inset-0" data-model-viewport>
      {failed && <div className="flex h-full items-center justify-center text-sm text-red-300">{failed}</div>}
    </div>
  );
}

// ---------------------------------------------------------------- Model Assist

function Elapsed({ since, hasText }: { since: number; hasText: boolean }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  const s = Math.max(0, Math.floor((now - since) / 1000));
  return (
    <div className="px-3 py-1 text-[11px] text-fg-dim" data-model-assist-busy>
      {hasText ? 'streaming' : 'working'} · {s}s {s > 60 ? '— real passes can take a few minutes, this is normal' : ''}
    </div>
  );
}

function Entry({ e }: { e: LogEntry }) {
  switch (e.kind) {
    case 'tool':
      return (
        <span title={e.error} data-model-chip={e.name}
          className={`mr-1 inline-block rounded-full border px-2 py-0.5 text-[10px] ${e.ok ? 'border-sky-400/30 bg-sky-400/10 text-sky-100' : 'border-red-400/40 bg-red-500/10 text-red-200'}`}>
          {e.ok ? '⚙ ' : '✕ '}{e.label}{e.ok ? '' : ' · failed'}
        </span>
      );
    case 'sheet':
      return (
        <figure className="my-2 overflow-hidden rounded border border-line" data-model-sheet>
          <img src={e.dataUrl} alt={`Comparison sheet · ${e.pass}`} className="w-full" />
          <figcaption className="px-2 py-1 text-[10px] text-fg-dim">Reference vs render · {PASS_LABELS[e.pass] ?? e.pass}</figcaption>
        </figure>
      );
    case 'stop':
      return (
        <div className={`my-2 rounded border px-2 py-1.5 text-xs ${e.success ? 'border-emerald-400/40 bg-emerald-500/10 text-emerald-100' : 'border-amber-400/40 bg-amber-500/10 text-amber-100'}`} data-model-stop>
          {e.success ? '✓ Stopped: ' : '■ Stopped: '}{e.reason}
        </div>
      );
    case 'message':
      if (e.role === 'note') return <div className="my-1 text-[11px] text-fg-dim" data-model-note>{e.text}</div>;
      return (
        <div className={`my-2 whitespace-pre-wrap rounded-lg px-2.5 py-1.5 text-xs ${e.role === 'user' ? 'ml-6 bg-fuchsia-500/15 text-fg' : 'mr-6 bg-white/5 text-fg'}`} data-model-message={e.role}>
          {e.text}
        </div>
      );
  }
}

function AssistPanel({ doc }: { doc: ModelDoc }) {
  const log = useStore(useModelStore, (s) => s.log);
  const { busy, startedAt, streaming, hasText } = useStore(useModelAssist);
  const [text, setText] = useState('');
  const end = useRef<HTMLDivElement>(null);
  const state = pipelineState(doc.spec);
  const hasRef = !!doc.reference;
  useEffect(() => {
    end.current?.scrollIntoView({ block: 'end' });
  }, [log.length, streaming]);
  const canSend = !busy && (text.trim() !== '' || hasRef);
  const send = () => {
    if (!canSend) return;
    const t = text;
    setText('');
    void sendAssist(t);
  };
  return (
    <aside className="flex w-96 shrink-0 flex-col border-l border-line bg-black/25" data-model-assist>
      <div className="flex items-center gap-2 border-b border-line px-3 py-2">
        <div className="min-w-0 flex-1">
          <div className="text-sm font-semibold">Model Assist</div>
          <div className="truncate text-[11px] text-fg-dim" data-model-assist-pass>{PASS_LABELS[state.currentPass] ?? state.currentPass}</div>
        </div>
        {busy && <button className={btn} onClick={() => void stopAssist()}>Stop</button>}
        <button className={btn} disabled={busy} onClick={clearAssist}>Clear conversation</button>
        <button className={btn} onClick={() => modelOps.setAssistOpen(false)}>Close</button>
      </div>
      <div className="border-b border-line px-3 py-2">
        <ModelSelector surface="model3d" disabled={busy} />
        <p className="mt-1 text-[10px] text-fg-dim">Vision + MCP reconstruction: Claude or Codex.</p>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-3 py-2" data-model-assist-log>
        {!log.length && !streaming && (
          hasRef ? (
            <p className="text-xs text-fg-dim">Reference loaded. Say what to preserve or approximate, or just send to start the staged reconstruction.</p>
          ) : (
            <div className="text-xs text-fg-dim">
              <p>Attach a reference image first — Model Assist rebuilds it as a procedural model, pass by pass:</p>
              <p className="mt-2 font-mono text-[10px]">{PASS_FLOW}</p>
            </div>
          )
        )}
        {log.map((e) => <Entry key={e.id} e={e} />)}
        {streaming && <div className="my-2 mr-6 whitespace-pre-wrap rounded-lg bg-white/5 px-2.5 py-1.5 text-xs text-fg opacity-80">{streaming}</div>}
        <div ref={end} />
      </div>
      {busy && startedAt && <Elapsed since={startedAt} hasText={hasText} />}
      <div className="flex gap-1.5 border-t border-line p-2">
        <textarea
          rows={2}
          value={text}
          disabled={!hasRef && !log.length}
          placeholder={hasRef ? 'e.g. keep the gold trim on the lid, stylize the wood grain' : 'Attach a reference image first'}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
          className="min-w-0 flex-1 resize-none rounded border border-line bg-black/30 px-2 py-1 text-xs text-fg outline-none disabled:opacity-50"
          data-model-assist-input
        />
        <button className={btn} disabled={!canSend} onClick={send}>Send</button>
      </div>
    </aside>
  );
}
