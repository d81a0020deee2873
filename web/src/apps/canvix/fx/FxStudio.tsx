// The FX project's screen: layers, the stage with toolbar and timeline, the inspector and the
// effect browser.
import { useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { registerDropZone } from '../../../shell/dropZones';
import { toast } from '../../../shell/toasts';
import { NumberField } from '../../../shell/NumberField';
import { useFrameLoop } from '../../../shell/windowShown';
import { downloadFile } from '../exporting';
import { useCanvixOtherDocs } from '../projects';
import { allFrameParams, appearEase, audioLevel, BindingState } from './anim';
import { EFFECT_BY_ID, isSource, type ParamDef } from './catalog';
import { BLENDS } from './glsl';
import { fxEmbedHtml } from './embed';
import { exportVideo, placeInDesign } from './exports';
import { filterEffects, filterPresets, type Rail } from './presets';
import { FxRenderer } from './renderer';
import { BINDING_SOURCES, hydrateScene, isValidScene, type FxLayer, type FxScene } from './scene';
import { useFxAssist } from './assist';
import { AssistPanel } from './AssistPanel';
import { importDroppedImages, mediaName, pickMedia, useMediaNames, VideoSources } from './media';
import { ShaderEditor } from './ShaderEditor';
import { ensureEffectThumbs, ensurePresetThumbs, ICON_EFFECTS, useFxThumbs } from './thumbnails';
import { SourceHandles } from './SourceHandles';
import { drawSource, drawingKey, drawVideoFrame } from './sources';
import { fxOps, fxStage, useFxStore } from './store';

const btn = 'rounded border border-line px-2 py-0.5 text-xs text-fg hover:bg-white/10 disabled:opacity-40';
const enc = new TextEncoder();

export function FxStudio({ projectId }: { projectId: string }) {
  const raw = useStore(useCanvixOtherDocs, (s) => s.docs[projectId]);
  const { scene, loadError, browserOpen, shaderLayerId } = useStore(useFxStore);
  const shaderLayer = scene?.layers.find((l) => l.id === shaderLayerId && l.effectId === 'custom');
  useEffect(() => {
    if (useFxStore.getState().projectId !== projectId) useFxStore.setState({ projectId: null, scene: null });
    fxOps.hydrateFx(projectId, raw);
  }, [projectId, raw]);
  if (loadError) return <div className="flex h-full items-center justify-center p-8 text-sm text-red-300" data-fx-error>{loadError}</div>;
  if (!scene) return <div className="p-8 text-sm text-fg-dim">Loading scene…</div>;
  return (
    <div className="relative flex h-full min-h-0 text-fg" data-fx-studio>
      <LayersPanel scene={scene} />
      <div className="flex min-w-0 flex-1 flex-col">
        <Toolbar scene={scene} />
        <Stage scene={scene} />
        <Timeline scene={scene} />
      </div>
      <Inspector scene={scene} />
      {browserOpen && <EffectBrowser />}
      {shaderLayer && (
        <ShaderEditor key={shaderLayer.id} layerId={shaderLayer.id} code={String(shaderLayer.params.code ?? '')} onClose={() => fxOps.editShader(null)} />
      )}
    </div>
  );
}

// ---------------------------------------------------------------- toolbar and exports

function SizeField({ value, onTake, label }: { value: number; onTake: (v: number) => void; label: string }) {
  const [text, setText] = useState(String(value));
  useEffect(() => setText(String(value)), [value]);
  const take = () => {
    const v = Number(text);
    if (Number.isFinite(v) && Math.round(v) >= 16 && Math.round(v) <= 4096) onTake(Math.round(v));
    else setText(String(value));
  };
  return (
    <input aria-label={label} value={text} onChange={(e) => setText(e.target.value)} onBlur={take} onKeyDown={(e) => e.key === 'Enter' && take()}
      className="w-14 rounded border border-line bg-black/30 px-1 text-xs" />
  );
}

function Toolbar({ scene }: { scene: FxScene }) {
  const { playing, showPerf, audioOn } = useStore(useFxStore);
  const assistOpen = useStore(useFxAssist, (s) => s.open);
  const toggleAssist = useStore(useFxAssist, (s) => s.toggle);
  const [menu, setMenu] = useState(false);
  const fileRef = useRef<HTMLInputElement>(null);
  const exportPng = async () => {
    const blob = await fxStage.capturePng?.();
    if (!blob) return toast.error('PNG export failed', { body: "Couldn't render the scene offscreen." });
    const path = await downloadFile('fx-scene.png', new Uint8Array(await blob.arrayBuffer()), 'image/png');
    if (path) toast.success('Exported', { body: path });
  };
  const exportHtml = async () => {
    const sources: Record<string, string> = {};
    for (const l of scene.layers) {
      if (!isSource(l.effectId) || l.effectId === 'srcVideo') continue;
      try {
        sources[l.id] = (await drawSource(l, scene.width, scene.height)).toDataURL('image/png');
      } catch {
        // a source that cannot be drawn is left out of the page
      }
    }
    const path = await downloadFile('fx-scene.html', enc.encode(fxEmbedHtml(scene, sources)), 'text/html');
    if (path) toast.success('Exported', { body: path });
  };
  const exportJson = async () => {
    const path = await downloadFile('fx-scene.json', enc.encode(JSON.stringify(scene, null, 2)), 'application/json');
    if (path) toast.success('Exported', { body: path });
  };
  const importJson = async (file: File) => {
    try {
      const parsed = JSON.parse(await file.text());
      const s = parsed && typeof parsed === 'object' && 'scene' in parsed ? parsed.scene : parsed;
      if (!isValidScene(s)) throw new Error();
      fxOps.setScene(hydrateScene(s));
      toast.success('Scene imported');
    } catch {
      toast.error('Not a valid FX scene file');
    }
  };
  return (
    <div className="flex flex-wrap items-center gap-1.5 border-b border-line px-2 py-1.5" data-fx-toolbar>
      <button className={btn} onClick={() => fxOps.setPlaying(!playing)}>{playing ? 'Pause' : 'Play'}</button>
      <button className={btn} title="Restart (re-fires Appear bindings)" onClick={fxOps.restart}>Restart</button>
      <SizeField label="Width" value={scene.width} onTake={(width) => fxOps.patchScene({ width })} />
      <span className="text-xs text-fg-dim">×</span>
      <SizeField label="Height" value={scene.height} onTake={(height) => fxOps.patchScene({ height })} />
      <select aria-label="DPI" className="rounded border border-line bg-black/30 text-xs" value={String(scene.dpi)}
        onChange={(e) => fxOps.patchScene({ dpi: e.target.value === 'auto' ? 'auto' : Number(e.target.value) })}>
        <option value="auto">DPI auto</option><option value="0.5">DPI 0.5×</option><option value="1">DPI 1×</option><option value="2">DPI 2×</option>
      </select>
      <select aria-label="FPS" className="rounded border border-line bg-black/30 text-xs" value={String(scene.fps)}
        onChange={(e) => fxOps.patchScene({ fps: Number(e.target.value) })}>
        <option value="0">FPS native</option><option value="60">FPS 60</option><option value="30">FPS 30</option>
      </select>
      <button className={btn} title="React to sound (mic)" aria-pressed={audioOn} onClick={() => fxOps.setAudioOn(!audioOn)}>
        {audioOn ? 'Mic reactivity on' : 'Mic'}
      </button>
      <button className={btn} title="FX Assist — describe an effect, it builds it" aria-pressed={assistOpen} onClick={toggleAssist}>✦ Assist</button>
      <button className={btn} aria-pressed={showPerf} onClick={() => fxOps.setShowPerf(!showPerf)}>Performance HUD</button>
      <div className="relative ml-auto">
        <button className={btn} onClick={() => setMenu(!menu)}>Export / import</button>
        {menu && (
          <div className="absolute right-0 z-20 mt-1 flex w-52 flex-col rounded border border-line bg-[#111821] p-1 text-xs shadow-xl" onClick={() => setMenu(false)}>
            <button className="px-2 py-1 text-left hover:bg-white/10" onClick={() => void exportPng()}>PNG image</button>
            <button className="px-2 py-1 text-left hover:bg-white/10" onClick={() => void exportVideo()}>Video (one loop)</button>
            <button className="px-2 py-1 text-left hover:bg-white/10" onClick={() => void exportHtml()}>HTML embed (standalone)</button>
            <button className="px-2 py-1 text-left hover:bg-white/10" onClick={() => void exportJson()}>Scene JSON</button>
            <button className="px-2 py-1 text-left hover:bg-white/10" onClick={() => void placeInDesign()}>Place in design canvas</button>
            <div className="mt-1 border-t border-line px-2 pt-1 text-[10px] uppercase tracking-wider text-fg-dim">Import</div>
            <button className="px-2 py-1 text-left hover:bg-white/10" onClick={() => fileRef.current?.click()}>Scene JSON…</button>
          </div>
        )}
        <input ref={fileRef} type="file" accept=".json" hidden onChange={(e) => { const f = e.target.files?.[0]; if (f) void importJson(f); e.target.value = ''; }} />
      </div>
    </div>
  );
}

// ---------------------------------------------------------------- layers

function LayersPanel({ scene }: { scene: FxScene }) {
  const selectedId = useStore(useFxStore, (s) => s.selectedId);
  const [editing, setEditing] = useState<string | null>(null);
  const top = scene.layers.length - 1;
  return (
    <div className="flex w-56 shrink-0 flex-col border-r border-line" data-fx-layers>
      <div className="flex items-center justify-between px-2 py-2">
        <span className="text-xs font-semibold uppercase tracking-wider text-fg-dim">Layers</span>
        <button className={btn} onClick={() => fxOps.setBrowserOpen(true)}>Add layer</button>
      </div>
      {!scene.layers.length && <p className="px-3 text-xs text-fg-dim">No layers — add a generator to start.</p>}
      <div className="min-h-0 flex-1 overflow-auto">
        {[...scene.layers].reverse().map((l) => {
          const i = scene.layers.indexOf(l);
          return (
            <div key={l.id} data-fx-layer={l.name} onClick={() => fxOps.selectLayer(l.id)}
              className={`group flex items-center gap-1 px-2 py-1 text-xs ${l.id === selectedId ? 'bg-fuchsia-500/20' : 'hover:bg-white/5'}`}>
              <button title={l.hidden ? 'Show layer' : 'Hide layer'} onClick={(e) => { e.stopPropagation(); fxOps.patchLayer(l.id, { hidden: !l.hidden }); }}>
                {l.hidden ? '◌' : '◉'}
              </button>
              {editing === l.id ? (
                <input autoFocus defaultValue={l.name} className="min-w-0 flex-1 bg-black/40 px-1"
                  onKeyDown={(e) => {
                    if (e.key === 'Escape') setEditing(null);
                    if (e.key === 'Enter') e.currentTarget.blur();
                  }}
                  onBlur={(e) => {
                    const v = e.currentTarget.value.trim();
                    if (editing === l.id && v && v !== l.name) fxOps.patchLayer(l.id, { name: v });
                    setEditing(null);
                  }} />
              ) : (
                <span className="min-w-0 flex-1 truncate" onDoubleClick={() => setEditing(l.id)}>{l.name}</span>
              )}
              <span className="hidden gap-0.5 group-hover:flex">
                <button title="Duplicate" onClick={(e) => { e.stopPropagation(); fxOps.duplicateLayer(l.id); }}>
                  <svg aria-hidden width="11" height="11" viewBox="0 0 11 11" fill="none" stroke="currentColor" strokeWidth="1.1">
                    <rect x="3.5" y="3.5" width="6" height="6" rx="1" />
                    <path d="M7.5 1.5h-5a1 1 0 0 0-1 1v5" />
                  </svg>
                </button>
                <button title="Move layer up" disabled={i === top} onClick={(e) => { e.stopPropagation(); fxOps.moveLayer(l.id, 'up'); }}>↑</button>
                <button title="Move layer down" disabled={i === 0} onClick={(e) => { e.stopPropagation(); fxOps.moveLayer(l.id, 'down'); }}>↓</button>
                <button title="Delete layer" onClick={(e) => { e.stopPropagation(); fxOps.removeLayer(l.id); }}>✕</button>
              </span>
            </div>
          );
        })}
      </div>
    </div>
  );
}

// ---------------------------------------------------------------- stage

function Stage({ scene }: { scene: FxScene }) {
  const loop = useFrameLoop();
  const wrap = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const sceneRef = useRef(scene);
  sceneRef.current = scene;
  const [lost, setLost] = useState(false);
  const [box, setBox] = useState({ w: 0, h: 0 });
  const showPerf = useStore(useFxStore, (s) => s.showPerf);

  useEffect(() => {
    const el = wrap.current;
    if (!el) return;
    const fit = () => {
      const s = sceneRef.current;
      const aw = Math.max(1, el.clientWidth - 56);
      const ah = Math.max(1, el.clientHeight - 56);
      const k = Math.min(aw / s.width, ah / s.height, 1);
      setBox({ w: Math.round(s.width * k), h: Math.round(s.height * k) });
    };
    fit();
    const ro = new ResizeObserver(fit);
    ro.observe(el);
    return () => ro.disconnect();
  }, [scene.width, scene.height]);

  useEffect(() => {
    const cv = canvas.current;
    if (!cv) return;
    let renderer: FxRenderer | null = null;
    const make = () => {
      try {
        renderer = new FxRenderer(cv);
        fxStage.checkShader = (code) => renderer!.checkCustom(code);
        setLost(false);
      } catch {
        renderer = null;
        setLost(true);
      }
    };
    make();
    const onLost = (e: Event) => { e.preventDefault(); renderer = null; setLost(true); };
    const onRestored = () => make();
    cv.addEventListener('webglcontextlost', onLost);
    cv.addEventListener('webglcontextrestored', onRestored);

    fxStage.canvas = cv;
    const bindings = new BindingState();
    const videos = new VideoSources();
    const videoCanvases = new Map<string, HTMLCanvasElement>();
    const drawn = new Map<string, string>();
    const pending = new Set<string>();
    const failedAt = new Map<string, number>();
    const warned = new Set<string>();
    let clock = 0;
    let appearT = 0;
    let last = performance.now();
    let acc = 0;
    let restart = useFxStore.getState().restartToken;
    let mouse: [number, number] = [0.5, 0.5];
    let target: [number, number] = [0.5, 0.5];
    let speed = 0;
    let hover = 0;
    let audio = 0;
    let analyser: AnalyserNode | null = null;
    let bins: Uint8Array | null = null;
    let micStream: MediaStream | null = null;
    let visible = true;
    const frames: number[] = [];
    const times: number[] = [];
    const io = new IntersectionObserver((es) => (visible = es[0]?.isIntersecting ?? true));
    io.observe(cv);
    const onMove = (e: PointerEvent) => {
      const r = cv.getBoundingClientRect();
      target = [(e.clientX - r.left) / r.width, 1 - (e.clientY - r.top) / r.height];
    };
    const onEnter = () => (hover = 1);
    const onLeave = () => (hover = 0);
    // The frame around the canvas also holds the layer handles; the pointer counts over both.
    const pointerArea = cv.parentElement ?? cv;
    pointerArea.addEventListener('pointermove', onMove);
    pointerArea.addEventListener('pointerenter', onEnter);
    pointerArea.addEventListener('pointerleave', onLeave);

    const syncMic = async (on: boolean) => {
      if (!on) {
        micStream?.getTracks().forEach((t) => t.stop());
        micStream = null;
        analyser = null;
        return;
      }
      if (analyser) return;
      try {
        micStream = await navigator.mediaDevices.getUserMedia({ audio: true });
        const ac = new AudioContext();
        analyser = ac.createAnalyser();
        analyser.fftSize = 256;
        analyser.smoothingTimeConstant = 0.6;
        bins = new Uint8Array(analyser.frequencyBinCount);
        ac.createMediaStreamSource(micStream).connect(analyser);
      } catch {
        fxOps.setAudioOn(false);
        toast.error('Microphone unavailable', { body: 'Grant mic access to drive effects with sound.' });
      }
    };
    const offMic = useFxStore.subscribe((s, p) => s.audioOn !== p.audioOn && void syncMic(s.audioOn));
    if (useFxStore.getState().audioOn) void syncMic(true);

    const dpiOf = (s: FxScene) => (s.dpi === 'auto' ? Math.min(2, Math.max(0.5, window.devicePixelRatio || 1)) : s.dpi);
    const syncSources = (s: FxScene) => {
      if (!renderer) return;
      const now = performance.now();
      for (const l of s.layers) {
        if (!isSource(l.effectId) || l.effectId === 'srcVideo') continue;
        const key = drawingKey(l, s.width, s.height);
        if (drawn.get(l.id) === key || pending.has(l.id)) continue;
        if (now - (failedAt.get(key) ?? -Infinity) < 2000) continue;
        pending.add(l.id);
        const r = renderer;
        drawSource(l, s.width, s.height)
          .then((c) => {
            r.setSource(l.id, c);
            drawn.set(l.id, key);
          })
          .catch((e) => {
            failedAt.set(key, performance.now());
            if (!warned.has(key)) {
              warned.add(key);
              toast.error("Image couldn't be displayed", { body: String((e as Error)?.message ?? e) });
            }
          })
          .finally(() => pending.delete(l.id));
      }
      const ids = new Set(s.layers.map((l) => l.id));
      const playing = new Set<string>();
      for (const l of s.layers) {
        if (l.effectId !== 'srcVideo' || l.hidden || typeof l.params.file !== 'string' || !l.params.file) continue;
        playing.add(l.id);
        const el = videos.frame(l.id, l.params.file);
        if (!el) continue;
        let c = videoCanvases.get(l.id);
        if (!c) videoCanvases.set(l.id, (c = document.createElement('canvas')));
        renderer.setSource(l.id, drawVideoFrame(c, l, el, s.width, s.height));
      }
      videos.keepOnly(playing);
      for (const id of videoCanvases.keys()) if (!playing.has(id)) videoCanvases.delete(id);
      renderer.keepSources(ids);
      for (const id of drawn.keys()) if (!ids.has(id)) drawn.delete(id);
      bindings.keepOnly(ids);
    };

    const frame = (now: number) => {
      loop.request(frame);
      const dt = Math.min(0.1, (now - last) / 1000);
      last = now;
      const st = useFxStore.getState();
      const s = sceneRef.current;
      if (!visible || document.hidden || !renderer) return;
      if (st.restartToken !== restart) {
        restart = st.restartToken;
        clock = 0;
        appearT = 0;
        bindings.reset();
      }
      if (s.fps > 0) {
        acc += dt;
        if (acc < 1 / s.fps) return;
        acc -= 1 / s.fps;
      }
      if (st.scrub !== null) clock = st.scrub;
      else if (st.playing) clock += dt;
      appearT += dt;
      const k = 1 - Math.exp(-8 * dt);
      const prev = mouse;
      mouse = [mouse[0] + (target[0] - mouse[0]) * k, mouse[1] + (target[1] - mouse[1]) * k];
      const dist = Math.hypot(mouse[0] - prev[0], mouse[1] - prev[1]);
      speed = Math.max(Math.min(1, dt > 0 ? dist / dt / 2 : 0), speed * Math.exp(-4 * dt));
      if (analyser && bins) {
        analyser.getByteFrequencyData(bins as Uint8Array<ArrayBuffer>);
        audio = audioLevel(audio, bins);
      } else audio = 0;
      syncSources(s);
      const overrides = allFrameParams(s, clock, { mouseX: mouse[0], mouseY: mouse[1], mouseSpeed: speed, hover, appear: appearEase(appearT / 1.2), audio }, bindings, dt);
      const stats = renderer.render(s, dpiOf(s), { time: clock, mouse, mouseSpeed: speed, audio, overrides });
      fxStage.clock = clock;
      fxStage.onFrame?.();
      frames.push(now);
      while (frames.length && frames[0] < now - 1000) frames.shift();
      times.push(stats.ms);
      if (times.length > 60) times.shift();
      fxStage.stats = {
        fps: frames.length,
        avg: times.reduce((a, b) => a + b, 0) / times.length,
        worst: Math.max(...times),
        passes: stats.passes,
        layers: s.layers.filter((l) => !l.hidden).length,
        width: stats.width,
        height: stats.height,
      };
    };
    loop.request(frame);
    fxStage.capturePng = () => new Promise((resolve) => (renderer ? cv.toBlob((b) => resolve(b), 'image/png') : resolve(null)));
    return () => {
      loop.cancel();
      io.disconnect();
      offMic();
      void syncMic(false);
      cv.removeEventListener('webglcontextlost', onLost);
      cv.removeEventListener('webglcontextrestored', onRestored);
      pointerArea.removeEventListener('pointermove', onMove);
      pointerArea.removeEventListener('pointerenter', onEnter);
      pointerArea.removeEventListener('pointerleave', onLeave);
      fxStage.capturePng = null;
      fxStage.checkShader = null;
      if (fxStage.canvas === cv) fxStage.canvas = null;
      videos.dispose();
      renderer?.dispose();
    };
  }, []);

  const [dropping, setDropping] = useState(false);
  useEffect(
    () =>
      registerDropZone('canvix-fx-artboard', (e) => {
        if (e.type === 'enter') setDropping(true);
        else if (e.type === 'leave') setDropping(false);
        else {
          setDropping(false);
          void importDroppedImages(e.paths);
        }
      }),
    [],
  );

  return (
    <div ref={wrap} className="relative flex min-h-0 flex-1 items-center justify-center bg-[#06070d]" data-drop-zone="canvix-fx-artboard">
      <div className="relative" style={{ width: box.w, height: box.h }}>
        <canvas ref={canvas} data-fx-canvas style={{ width: box.w, height: box.h }} className="shadow-2xl" />
        <SourceHandles scene={scene} box={box} />
      </div>
      {lost && <div className="absolute inset-0 flex items-center justify-center text-sm text-red-300">WebGL2 unavailable</div>}
      {showPerf && <PerfOverlay />}
      {dropping && (
        <div className="pointer-events-none absolute inset-3 flex flex-col items-center justify-center gap-1 rounded-xl border-2 border-dashed border-fuchsia-400/70 bg-black/50 text-sm" data-fx-drop-hint>
          <span className="font-medium">Drop image into FX</span>
          <span className="text-xs text-fg-dim">A new image layer will be added to this artboard</span>
        </div>
      )}
      <AssistPanel />
    </div>
  );
}

function PerfOverlay() {
  const [, tick] = useState(0);
  useEffect(() => {
    const t = setInterval(() => tick((n) => n + 1), 500);
    return () => clearInterval(t);
  }, []);
  const s = fxStage.stats;
  const tone = s.fps >= 55 ? 'text-emerald-300' : s.fps >= 30 ? 'text-amber-300' : 'text-red-300';
  return (
    <div className="absolute left-3 top-3 rounded bg-black/70 px-2 py-1 font-mono text-[11px] leading-4" data-fx-perf>
      <div className={tone}>{s.fps} fps</div>
      <div>{s.avg.toFixed(2)} ms avg · {s.worst.toFixed(1)} worst</div>
      <div>{s.passes} passes · {s.layers} layers</div>
      <div>{s.width}×{s.height}</div>
    </div>
  );
}

// ---------------------------------------------------------------- timeline

function Timeline({ scene }: { scene: FxScene }) {
  const scrub = useStore(useFxStore, (s) => s.scrub);
  const [, tick] = useState(0);
  useEffect(() => {
    const t = setInterval(() => tick((n) => n + 1), 100);
    return () => clearInterval(t);
  }, []);
  const d = Math.max(0.1, scene.duration);
  const now = (scrub ?? fxStage.clock) % d;
  return (
    <div className="flex items-center gap-2 border-t border-line px-3 py-1.5 text-xs" data-fx-timeline>
      <span className="w-24 font-mono">{now.toFixed(1)}s / {scene.duration.toFixed(1)}s</span>
      <input type="range" min={0} max={scene.duration} step={0.01} value={now} className="flex-1 accent-[var(--color-accent)]"
        onPointerDown={() => fxOps.setScrub(now)} onChange={(e) => fxOps.setScrub(Number(e.target.value))} onPointerUp={() => fxOps.setScrub(null)} />
      <NumberField min={0.5} max={120} step={0.5} value={scene.duration} title="Loop duration (seconds)" aria-label="Loop duration" className="w-14 rounded border border-line bg-black/30 px-1"
        onCommit={(v) => fxOps.patchScene({ duration: v })} />
      <span className="text-fg-dim">s loop</span>
    </div>
  );
}

// ---------------------------------------------------------------- inspector

function Inspector({ scene }: { scene: FxScene }) {
  const selectedId = useStore(useFxStore, (s) => s.selectedId);
  const layer = scene.layers.find((l) => l.id === selectedId);
  if (!layer) {
    return (
      <div className="w-72 shrink-0 border-l border-line p-3 text-xs" data-fx-inspector>
        <h3 className="mb-2 font-semibold">Scene</h3>
        <label className="flex items-center justify-between">Background
          <input type="color" value={/^#[0-9a-f]{6}$/i.test(scene.background) ? scene.background : '#000000'} onChange={(e) => fxOps.patchScene({ background: e.target.value })} />
        </label>
        <p className="mt-4 text-fg-dim">Select a layer to edit its parameters.</p>
      </div>
    );
  }
  const effect = EFFECT_BY_ID[layer.effectId];
  const sources = scene.layers.filter((l) => l.id !== layer.id && isSource(l.effectId) && l.effectId !== 'srcVideo');
  return (
    <div className="w-72 shrink-0 overflow-auto border-l border-line p-3 text-xs" data-fx-inspector>
      <div className="mb-2 flex items-center justify-between">
        <h3 className="font-semibold">{effect.label}</h3>
        <button className={btn} title="Randomize parameters" onClick={() => fxOps.randomizeLayer(layer.id)}>Randomize parameters</button>
      </div>
      <label className="mb-1 flex items-center justify-between">Blend
        <select className="rounded border border-line bg-black/30" value={layer.blend ?? 'normal'} onChange={(e) => fxOps.patchLayer(layer.id, { blend: e.target.value as never })}>
          {BLENDS.map((b) => <option key={b} value={b}>{b[0].toUpperCase() + b.slice(1)}</option>)}
        </select>
      </label>
      <label className="mb-1 flex items-center gap-2">Opacity
        <input type="range" min={0} max={1} step={0.01} value={layer.opacity} className="flex-1 accent-[var(--color-accent)]" onChange={(e) => fxOps.patchLayer(layer.id, { opacity: Number(e.target.value) })} />
        <span className="w-9 text-right">{Math.round(layer.opacity * 100)}%</span>
      </label>
      {layer.effectId === 'custom' && (
        <button className={`${btn} mb-1 w-full`} onClick={() => fxOps.editShader(layer.id)}>Edit shader… (GLSL / Claude)</button>
      )}
      {sources.length > 0 && (
        <label className="mb-1 flex items-center justify-between">Mask (by source layer alpha)
          <select className="rounded border border-line bg-black/30" value={layer.maskLayerId ?? ''} onChange={(e) => fxOps.setMask(layer.id, e.target.value || null)}>
            <option value="">None</option>
            {sources.map((s) => <option key={s.id} value={s.id}>{s.name}</option>)}
          </select>
        </label>
      )}
      <div className="mt-2 flex flex-col gap-2">
        {effect.params.filter((p) => !p.hidden).map((p) => <ParamControl key={p.key} layer={layer} p={p} duration={scene.duration} />)}
      </div>
    </div>
  );
}

function ParamControl({ layer, p, duration }: { layer: FxLayer; p: ParamDef; duration: number }) {
  const v = layer.params[p.key] ?? p.default;
  const names = useStore(useMediaNames);
  if (p.type === 'color')
    return (
      <label className="flex items-center justify-between">{p.label}
        <input type="color" value={/^#[0-9a-f]{6}$/i.test(String(v)) ? String(v) : '#000000'} onChange={(e) => fxOps.setParam(layer.id, p.key, e.target.value)} />
      </label>
    );
  if (p.type === 'text')
    return (
      <label className="flex flex-col gap-0.5">{p.label}
        <input className="rounded border border-line bg-black/30 px-1" value={String(v)} onChange={(e) => fxOps.setParam(layer.id, p.key, e.target.value)} />
      </label>
    );
  if (p.type === 'select')
    return (
      <label className="flex items-center justify-between">{p.label}
        <select className="rounded border border-line bg-black/30" value={String(v)} onChange={(e) => fxOps.setParam(layer.id, p.key, Number(e.target.value))}>
          {p.options!.map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
        </select>
      </label>
    );
  if (p.type === 'image' || p.type === 'video') {
    const kind = p.type;
    const chosen = String(v).startsWith('data:') ? 'dropped image' : v ? names[String(v)] ?? mediaName(String(v)) ?? String(v).split('/').pop() : '';
    return (
      <div className="flex items-center justify-between gap-2">{p.label}
        <button className={`${btn} min-w-0 truncate`} data-fx-pick={kind} onClick={() => void pickMedia(kind).then((path) => path && fxOps.setParam(layer.id, p.key, path))}>
          {chosen || (kind === 'image' ? 'Choose image…' : 'Choose video…')}
        </button>
      </div>
    );
  }
  const binding = layer.bindings?.[p.key];
  const keys = layer.keyframes?.[p.key] ?? [];
  const n = Number(v);
  return (
    <div data-fx-param={p.key}>
      <div className="flex items-center gap-1">
        <span className="w-20 truncate" title="Double-click to reset" onDoubleClick={() => fxOps.resetParam(layer.id, p.key)}>{p.label}</span>
        <input type="range" min={p.min} max={p.max} step={p.step} value={n} className="min-w-0 flex-1 accent-[var(--color-accent)]" onChange={(e) => fxOps.setParam(layer.id, p.key, Number(e.target.value))} />
        <NumberField min={p.min} max={p.max} step={p.step} value={n} digits={3} aria-label={p.label} className="w-12 rounded border border-line bg-black/30 px-0.5"
          onCommit={(v) => fxOps.setParam(layer.id, p.key, v)} />
        <button title={binding ? 'Edit interaction binding' : 'Bind to mouse / hover / appear'} className={binding ? 'text-fuchsia-300' : ''}
          onClick={() => fxOps.setBinding(layer.id, p.key, binding ? null : { source: 'mouseX', amount: 0.5, smooth: 0.3 })}>↔</button>
        <button title="Add keyframe at the current time"
          onClick={() => { const d = Math.max(0.1, duration); fxOps.addKeyframe(layer.id, p.key, (fxStage.clock % d) / d, n); }}>◆</button>
      </div>
      {binding && (
        <div className="ml-4 mt-1 grid grid-cols-[auto_1fr] items-center gap-x-2 gap-y-0.5 rounded bg-fuchsia-500/10 px-1.5 py-1" data-fx-binding={p.key}>
          <span className="text-fg-dim">Source</span>
          <span className="flex items-center gap-1">
            <select className="min-w-0 flex-1 rounded border border-line bg-black/30" value={binding.source} onChange={(e) => fxOps.setBinding(layer.id, p.key, { ...binding, source: e.target.value as never })}>
              {BINDING_SOURCES.map(([k, label]) => <option key={k} value={k}>{label}</option>)}
            </select>
            <button title="Remove binding" className="px-1" onClick={() => fxOps.setBinding(layer.id, p.key, null)}>✕</button>
          </span>
          <span className="text-fg-dim">Amount</span>
          <input type="range" min={-1} max={1} step={0.01} value={binding.amount} className="accent-[var(--color-accent)]" title={`Amount ${Math.round(binding.amount * 100)}%`}
            onChange={(e) => fxOps.setBinding(layer.id, p.key, { ...binding, amount: Number(e.target.value) })} />
          <span className="text-fg-dim">Smoothing</span>
          <input type="range" min={0} max={1} step={0.01} value={binding.smooth ?? 0.3} className="accent-[var(--color-accent)]" title={`Smoothing ${Math.round((binding.smooth ?? 0.3) * 100)}%`}
            onChange={(e) => fxOps.setBinding(layer.id, p.key, { ...binding, smooth: Number(e.target.value) })} />
        </div>
      )}
      {keys.length > 0 && (
        <div className="ml-4 mt-1 flex flex-wrap gap-1">
          {keys.map((k, i) => (
            <button key={i} data-fx-key={i} className="rounded bg-fuchsia-500/20 px-1" title={`t ${Math.round(k.t * 100)}% · ${k.v} — click to remove`}
              onClick={() => fxOps.removeKeyframe(layer.id, p.key, i)}>◆ {Math.round(k.t * 100)}%</button>
          ))}
        </div>
      )}
    </div>
  );
}

// ---------------------------------------------------------------- effect browser

const RAILS: [Rail, string][] = [['presets', '✦ Presets'], ['all', 'All'], ['source', 'Sources'], ['generator', 'Generators'], ['effect', 'Effects']];

function EffectBrowser() {
  const [rail, setRail] = useState<Rail>('all');
  const [query, setQuery] = useState('');
  const close = () => fxOps.setBrowserOpen(false);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  const effects = filterEffects(rail, query);
  const presets = rail === 'presets' ? filterPresets(query) : [];
  const thumbs = useStore(useFxThumbs);
  useEffect(() => (rail === 'presets' ? ensurePresetThumbs() : ensureEffectThumbs()), [rail]);
  return (
    <div className="absolute inset-0 z-30 flex items-center justify-center bg-black/60" onClick={close} data-fx-browser>
      <div className="flex h-[80%] w-[80%] max-w-4xl rounded-xl border border-line bg-[#0d131a]" onClick={(e) => e.stopPropagation()}>
        <div className="flex w-40 flex-col gap-1 border-r border-line p-2 text-xs">
          {RAILS.map(([id, label]) => (
            <button key={id} className={`rounded px-2 py-1 text-left ${rail === id ? 'bg-fuchsia-500/25' : 'hover:bg-white/5'}`} onClick={() => setRail(id)}>{label}</button>
          ))}
        </div>
        <div className="flex min-w-0 flex-1 flex-col p-3">
          <input autoFocus placeholder="Search effects" value={query} onChange={(e) => setQuery(e.target.value)} className="mb-3 rounded border border-line bg-black/30 px-2 py-1 text-sm" />
          <div className="grid min-h-0 grid-cols-[repeat(auto-fill,minmax(160px,1fr))] gap-2 overflow-auto">
            {rail === 'presets'
              ? presets.map((p) => (
                  <button key={p.id} data-fx-preset={p.name} title={`${p.description} — replaces the current scene`} className="flex flex-col justify-start rounded-lg border border-line p-2 text-left hover:border-fuchsia-400/60"
                    onClick={() => { fxOps.applyPreset(p); close(); }}>
                    <Thumb url={thumbs.presets[p.id]} />
                    <div className="text-sm font-medium">{p.name}</div>
                    <div className="text-[11px] text-fg-dim">{p.description}</div>
                  </button>
                ))
              : effects.map((e) => (
                  <button key={e.id} data-fx-effect={e.id} title={e.description} className="flex flex-col justify-start rounded-lg border border-line p-2 text-left hover:border-fuchsia-400/60"
                    onClick={() => { fxOps.addLayer(e.id); close(); }}>
                    <Thumb url={thumbs.effects[e.id]} icon={ICON_EFFECTS[e.id]} />
                    <div className="text-sm font-medium">{e.label}</div>
                    <div className="text-[11px] text-fg-dim">{e.description}</div>
                  </button>
                ))}
            {rail !== 'presets' && !effects.length && <p className="text-xs text-fg-dim">Nothing matches “{query}”.</p>}
          </div>
        </div>
      </div>
    </div>
  );
}


function Thumb({ url, icon }: { url?: string; icon?: string }) {
  return (
    <div className="mb-1.5 flex aspect-[432/280] items-center justify-center overflow-hidden rounded bg-[#06070d] text-3xl" data-fx-thumb={url ? 'ready' : icon ? 'icon' : 'pending'}>
      {url ? <img src={url} alt="" className="h-full w-full object-cover" /> : icon ?? <span className="h-3 w-3 animate-pulse rounded-full bg-white/10" />}
    </div>
  );
}
