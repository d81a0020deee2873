// The Brain: the archive as a slowly turning point cloud to search, filter, inspect and open.
import { useEffect, useMemo, useRef, useState } from 'react';
import { listAllChats, type ChatRow } from '../../../lib/db/chats';
import { listEmbeddings } from '../../../lib/db/embeddings';
import { resumeChat } from '../../../shell/connectorRouter';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { useFrameLoop } from '../../../shell/windowShown';
import { useWindows } from '../../../shell/windows';
import { sendToArchivesAssistant } from '../AssistantPane';
import { useCollections } from '../database';
import { useAssets, useMoodBoards } from '../media';
import { useNotes } from '../notes';
import { openNoteInView } from '../plugin';
import { floatsOf } from '../search/text';
import { useArchivesView } from '../view';
import { askPromptFor, buildGraph, LEGEND, statusLine, TYPE_COLOR, TYPE_LABEL, visibleGraph, type Graph, type GraphNode, type NodeType } from './graph';
import { newCamera, project, Simulation, unproject, zoomBy, DRAG_HEAT } from './sim';

const cut = (s: string) => (s.length > 28 ? `${s.slice(0, 27)}…` : s);

export function openNode(n: GraphNode): void {
  if (n.type === 'note' || n.type === 'journal' || n.type === 'project') openNoteInView(n.refId, n.type);
  else if (n.type === 'chat') {
    void listAllChats(500)
      .then((rows) => rows.find((c) => c.id === n.refId))
      .then((c) => (c ? resumeChat(c) : Promise.reject(new Error('This conversation no longer exists.'))))
      .catch((e) => toast.error('Conversation could not be resumed', { body: errorText(e) }));
  } else {
    useWindows.getState().openApp('archives');
    if (n.type === 'asset') useArchivesView.setState({ view: 'media', previewingAssetId: n.refId });
    else if (n.type === 'board') useArchivesView.setState({ view: 'mood', openBoardId: n.refId });
    else if (n.type === 'tag') useArchivesView.setState({ view: 'notes', selectedTag: n.refId, openNoteId: null });
    else if (n.type === 'collection') useArchivesView.setState({ view: 'notes', selectedCollectionId: n.refId, openNoteId: null });
  }
}

interface Extra {
  chats: ChatRow[];
  vectors: { kind: string; id: string; vector: Float32Array }[];
}

function useGraph(): { graph: Graph; indexing: boolean; loaded: boolean; rebuild: () => void } {
  const notes = useNotes((s) => s.notes);
  const notesLoaded = useNotes((s) => s.loaded);
  const assets = useAssets((s) => s.assets);
  const boards = useMoodBoards((s) => s.boards);
  const members = useMoodBoards((s) => s.members);
  const collections = useCollections((s) => s.collections);
  const [extra, setExtra] = useState<Extra>({ chats: [], vectors: [] });
  const [indexing, setIndexing] = useState(true);
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    setIndexing(true);
    Promise.all([
      listAllChats(500).catch(() => [] as ChatRow[]),
      listEmbeddings()
        .then((rows) => rows.map((r) => ({ kind: r.kind, id: r.id, vector: floatsOf(r.vector) })))
        .catch(() => []),
    ]).then(([chats, vectors]) => {
      if (!live) return;
      setExtra({ chats, vectors });
      setIndexing(false);
    });
    return () => {
      live = false;
    };
  }, [round]);
  const graph = useMemo(
    () =>
      buildGraph({
        notes: Object.values(notes),
        chats: extra.chats,
        assets: Object.values(assets),
        boards: Object.values(boards),
        members,
        collections: Object.values(collections),
        vectors: extra.vectors,
      }),
    [notes, assets, boards, members, collections, extra],
  );
  return { graph, indexing, loaded: notesLoaded && !indexing, rebuild: () => setRound((r) => r + 1) };
}

export function BrainView() {
  const { graph, indexing, loaded, rebuild } = useGraph();
  const [hidden, setHidden] = useState<Set<NodeType>>(new Set());
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState<string | null>(null);
  const shown = useMemo(() => visibleGraph(graph, hidden), [graph, hidden]);
  const counts = useMemo(() => {
    const c = new Map<NodeType, number>();
    for (const n of graph.nodes) c.set(n.type, (c.get(n.type) ?? 0) + 1);
    return c;
  }, [graph]);
  const byId = useMemo(() => new Map(shown.nodes.map((n) => [n.id, n])), [shown]);
  const neighbours = useMemo(() => {
    const m = new Map<string, Set<string>>();
    for (const e of shown.edges) {
      (m.get(e.a) ?? m.set(e.a, new Set()).get(e.a)!).add(e.b);
      (m.get(e.b) ?? m.set(e.b, new Set()).get(e.b)!).add(e.a);
    }
    return m;
  }, [shown]);
  const sel = selected ? byId.get(selected) : undefined;
  const connections = sel
    ? [...(neighbours.get(sel.id) ?? [])].map((id) => byId.get(id)!).filter(Boolean).sort((a, b) => b.degree - a.degree).slice(0, 24)
    : [];

  if (loaded && graph.nodes.length === 0) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center" data-brain-empty>
        <div className="text-base font-semibold text-fg">Your brain is empty</div>
        <div className="max-w-md text-xs text-fg-dim">
          Everything you create in Vorne Davaduru — notes, journal entries, projects, chats, media — appears here and links itself automatically.
        </div>
      </div>
    );
  }
  return (
    <div className="relative flex h-full flex-col" data-brain>
      <div className="flex flex-wrap items-center gap-1.5 border-b border-line/60 px-3 py-1.5 text-xs">
        <div className="flex items-center gap-1 rounded-md border border-line/70 bg-black/30 px-2">
          <input value={query} onChange={(e) => setQuery(e.target.value)} placeholder="Find in brain…" aria-label="Find in brain…"
            className="w-40 bg-transparent py-0.5 text-xs text-fg outline-none placeholder:text-fg-dim" />
          {query && <button type="button" title="Clear" aria-label="Clear" onClick={() => setQuery('')} className="text-fg-dim hover:text-fg">×</button>}
        </div>
        {LEGEND.filter((l) => counts.get(l.type)).map((l) => {
          const off = hidden.has(l.type);
          return (
            <button key={l.type} type="button" data-brain-chip={l.type} aria-pressed={!off}
              title={`${off ? 'Show' : 'Hide'} ${l.label.toLowerCase()}`}
              onClick={() => {
                const next = new Set(hidden);
                if (off) next.delete(l.type);
                else next.add(l.type);
                setHidden(next);
              }}
              className={`flex items-center gap-1 rounded-full border px-2 py-0.5 ${off ? 'border-line/40 text-fg-dim opacity-50' : 'border-line/80 text-fg'}`}>
              <span className="h-2 w-2 rounded-full" style={{ background: l.color }} />
              {l.label} <span className="font-mono text-[10px] text-fg-dim">{counts.get(l.type)}</span>
            </button>
          );
        })}
        <span className="flex-1" />
        <button type="button" onClick={rebuild} className="rounded px-2 py-0.5 text-fg-dim hover:bg-white/10 hover:text-fg">Rebuild graph</button>
      </div>
      <BrainCanvas graph={shown} query={query} selected={selected} onSelect={setSelected} onOpen={(id) => {
        const n = byId.get(id);
        if (n) openNode(n);
      }} />
      <div className="pointer-events-none absolute bottom-2 left-3 font-mono text-[10px] text-fg-dim" data-brain-status>
        {statusLine(shown, graph, indexing)}
      </div>
      {sel && (
        <aside className="absolute right-3 top-12 w-64 rounded-lg border border-line/70 bg-panel/95 p-3 text-xs shadow-xl" data-brain-detail>
          <div className="flex items-center gap-2">
            <span className="h-2.5 w-2.5 shrink-0 rounded-full" style={{ background: TYPE_COLOR[sel.type] }} />
            <span className="flex-1 truncate font-semibold text-fg">{sel.label}</span>
          </div>
          <div className="mt-0.5 text-fg-dim">
            {TYPE_LABEL[sel.type]} · {sel.degree} {sel.degree === 1 ? 'link' : 'links'}
          </div>
          <div className="mt-2 flex gap-1">
            <button type="button" className="rounded border border-line/70 px-2 py-0.5 hover:bg-white/10" onClick={() => setSelected(null)}>Close</button>
            <button type="button" className="rounded border border-line/70 px-2 py-0.5 hover:bg-white/10" onClick={() => openNode(sel)}>Open</button>
            <button type="button" className="rounded border border-ok/60 px-2 py-0.5 text-ok hover:bg-ok/10"
              onClick={() => void sendToArchivesAssistant(askPromptFor(sel, connections))}>Ask Claude</button>
          </div>
          {connections.length > 0 && (
            <>
              <div className="mt-3 font-mono text-[10px] uppercase tracking-wider text-fg-dim">Connections</div>
              <div className="mt-1 max-h-56 overflow-y-auto">
                {connections.map((c) => (
                  <button key={c.id} type="button" onClick={() => setSelected(c.id)} onDoubleClick={() => openNode(c)}
                    className="flex w-full items-center gap-2 rounded px-1 py-0.5 text-left hover:bg-white/10">
                    <span className="h-2 w-2 shrink-0 rounded-full" style={{ background: TYPE_COLOR[c.type] }} />
                    <span className="truncate">{c.label}</span>
                  </button>
                ))}
              </div>
            </>
          )}
        </aside>
      )}
    </div>
  );
}

interface CanvasProps {
  graph: Graph;
  query: string;
  selected: string | null;
  onSelect(id: string | null): void;
  onOpen(id: string): void;
}

function BrainCanvas(props: CanvasProps) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const sim = useRef(new Simulation());
  const cam = useRef(newCamera());
  const live = useRef(props);
  live.current = props;
  const hover = useRef<string | null>(null);
  const drag = useRef<{ mode: 'node' | 'orbit'; id?: string; x: number; y: number; moved: boolean; depth: number } | null>(null);
  const lastInteraction = useRef(0);
  const frames = useFrameLoop();

  useEffect(() => {
    sim.current.setGraph(props.graph);
  }, [props.graph]);

  useEffect(() => {
    const el = canvas.current!;
    const ctx = el.getContext('2d')!;
    let t = 0;
    const draw = () => {
      frames.request(draw);
      t++;
      const { graph, query, selected } = live.current;
      const dpr = window.devicePixelRatio || 1;
      const w = el.clientWidth;
      const h = el.clientHeight;
      if (el.width !== Math.round(w * dpr) || el.height !== Math.round(h * dpr)) {
        el.width = Math.round(w * dpr);
        el.height = Math.round(h * dpr);
      }
      sim.current.tick();
      if (!hover.current && !drag.current && performance.now() - lastInteraction.current > 2000) cam.current.yaw += 0.0016;
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.clearRect(0, 0, w, h);
      const cx = w / 2;
      const cy = h / 2;
      const pos = new Map<string, { x: number; y: number; z: number; s: number; r: number }>();
      for (const n of sim.current.nodes) {
        const p = project(cam.current, n.x, n.y, n.z);
        pos.set(n.id, { x: cx + p.sx, y: cy + p.sy, z: p.z, s: p.s, r: n.r * p.s });
      }
      const focus = hover.current ?? selected;
      const focusSet = new Set<string>();
      if (focus) {
        focusSet.add(focus);
        for (const e of graph.edges) {
          if (e.a === focus) focusSet.add(e.b);
          if (e.b === focus) focusSet.add(e.a);
        }
      }
      const q = query.trim().toLowerCase();
      const searchSet = q ? new Set(graph.nodes.filter((n) => n.label.toLowerCase().includes(q)).map((n) => n.id)) : null;
      const inSets = (id: string) => (!focus || focusSet.has(id)) && (!searchSet || searchSet.has(id));
      for (const e of graph.edges) {
        const a = pos.get(e.a);
        const b = pos.get(e.b);
        if (!a || !b) continue;
        const inside = inSets(e.a) && inSets(e.b);
        const near = Math.min(1, Math.max(0.25, 1 - (a.z + b.z) / 1400));
        let alpha = inside ? (focus ? 0.75 : 0.28) * near : 0.04;
        ctx.beginPath();
        ctx.moveTo(a.x, a.y);
        ctx.lineTo(b.x, b.y);
        if (e.kind === 'semantic') {
          ctx.setLineDash([4, 4]);
          ctx.strokeStyle = `rgba(177,76,255,${alpha})`;
        } else {
          ctx.setLineDash([]);
          if (e.kind !== 'wikilink' && e.kind !== 'parent') alpha *= 0.8;
          ctx.strokeStyle = e.kind === 'wikilink' || e.kind === 'parent' ? `rgba(57,255,136,${alpha})` : `rgba(140,170,155,${alpha})`;
        }
        ctx.lineWidth = inside && focus ? 1.4 : 0.8;
        ctx.stroke();
      }
      ctx.setLineDash([]);
      const order = [...graph.nodes].sort((a, b) => (pos.get(b.id)?.z ?? 0) - (pos.get(a.id)?.z ?? 0));
      for (const n of order) {
        const p = pos.get(n.id);
        if (!p) continue;
        const dim = !inSets(n.id);
        const glow = n.id === focus || (searchSet?.has(n.id) ?? false);
        ctx.globalAlpha = dim ? 0.15 : 1;
        ctx.fillStyle = TYPE_COLOR[n.type];
        if (glow) {
          ctx.shadowColor = TYPE_COLOR[n.type];
          ctx.shadowBlur = 14;
        }
        ctx.beginPath();
        ctx.arc(p.x, p.y, Math.max(1.5, p.r), 0, Math.PI * 2);
        ctx.fill();
        ctx.shadowBlur = 0;
        if (n.id === selected) {
          ctx.strokeStyle = TYPE_COLOR[n.type];
          ctx.lineWidth = 1.5;
          ctx.beginPath();
          ctx.arc(p.x, p.y, p.r + 4 + 2 * Math.sin(t / 10), 0, Math.PI * 2);
          ctx.stroke();
        }
        if (n.id === focus || n.id === selected || searchSet?.has(n.id) || (!dim && p.r >= 8.5)) {
          const size = Math.round(Math.min(12, Math.max(9, 9 + 3 * (p.s - 0.8))));
          ctx.font = `${size}px system-ui, sans-serif`;
          ctx.textAlign = 'center';
          ctx.fillStyle = '#d8f5e6';
          ctx.fillText(cut(n.label), p.x, p.y + p.r + size + 2);
        }
        ctx.globalAlpha = 1;
      }
    };
    frames.request(draw);

    const hit = (e: { clientX: number; clientY: number }): string | null => {
      const rect = el.getBoundingClientRect();
      const x = e.clientX - rect.left;
      const y = e.clientY - rect.top;
      let best: string | null = null;
      let bestD = Infinity;
      const w = el.clientWidth;
      const h = el.clientHeight;
      for (const n of sim.current.nodes) {
        const p = project(cam.current, n.x, n.y, n.z);
        const d = Math.hypot(w / 2 + p.sx - x, h / 2 + p.sy - y);
        if (d <= n.r * p.s + 3 && d < bestD) {
          best = n.id;
          bestD = d;
        }
      }
      return best;
    };
    const down = (e: PointerEvent) => {
      lastInteraction.current = performance.now();
      const id = hit(e);
      el.setPointerCapture(e.pointerId);
      if (id) {
        const n = sim.current.get(id)!;
        const depth = project(cam.current, n.x, n.y, n.z).z;
        n.pin = { x: n.x, y: n.y, z: n.z };
        drag.current = { mode: 'node', id, x: e.clientX, y: e.clientY, moved: false, depth };
      } else drag.current = { mode: 'orbit', x: e.clientX, y: e.clientY, moved: false, depth: 0 };
    };
    const move = (e: PointerEvent) => {
      const d = drag.current;
      if (!d) {
        const id = hit(e);
        hover.current = id;
        el.style.cursor = id ? 'pointer' : 'grab';
        return;
      }
      lastInteraction.current = performance.now();
      const dx = e.clientX - d.x;
      const dy = e.clientY - d.y;
      if (!d.moved && Math.hypot(dx, dy) > 3) d.moved = true;
      if (!d.moved) return;
      if (d.mode === 'orbit') {
        cam.current.yaw += dx * 0.005;
        cam.current.pitch = Math.max(-1.3, Math.min(1.3, cam.current.pitch + dy * 0.005));
        d.x = e.clientX;
        d.y = e.clientY;
      } else {
        const rect = el.getBoundingClientRect();
        const [x, y, z] = unproject(cam.current, e.clientX - rect.left - el.clientWidth / 2, e.clientY - rect.top - el.clientHeight / 2, d.depth);
        const n = sim.current.get(d.id!);
        if (n) n.pin = { x, y, z };
        sim.current.heat = Math.max(sim.current.heat, DRAG_HEAT);
      }
    };
    const up = (e: PointerEvent) => {
      const d = drag.current;
      drag.current = null;
      if (!d) return;
      el.releasePointerCapture?.(e.pointerId);
      if (d.mode === 'node') {
        const n = sim.current.get(d.id!);
        if (n) n.pin = null;
        if (!d.moved) live.current.onSelect(d.id!);
      } else if (!d.moved) live.current.onSelect(null);
    };
    const dbl = (e: MouseEvent) => {
      const id = hit(e);
      if (id) live.current.onOpen(id);
    };
    const wheel = (e: WheelEvent) => {
      e.preventDefault();
      lastInteraction.current = performance.now();
      cam.current.zoom = zoomBy(cam.current.zoom, e.deltaY);
    };
    const leave = () => (hover.current = null);
    el.addEventListener('pointerdown', down);
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerup', up);
    el.addEventListener('pointerleave', leave);
    el.addEventListener('dblclick', dbl);
    el.addEventListener('wheel', wheel, { passive: false });
    return () => {
      frames.cancel();
      el.removeEventListener('pointerdown', down);
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerup', up);
      el.removeEventListener('pointerleave', leave);
      el.removeEventListener('dblclick', dbl);
      el.removeEventListener('wheel', wheel);
    };
  }, []);
  return <canvas ref={canvas} className="min-h-0 w-full flex-1 cursor-grab" data-brain-canvas />;
}
