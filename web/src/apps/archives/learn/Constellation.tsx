// The open topic as a constellation: hexagons placed on the figure's anchors (or by the force
// layout), prerequisite edges, zoom, pan, node drags and clicks.
import { useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { AREA_H, AREA_W, circleStart, prefersReducedMotion, runLayout, type LayoutNode, type LayoutRun } from '../../../lib/forceLayout';
import { toast } from '../../../shell/toasts';
import { anchorsFor, needsReview, type Figure } from './model';
import { openNode, shapeTopic, sortedNodes, useLearn, type LearnNode } from './store';

const PAD = 90;
const MIN_SCALE = 0.1;
const MAX_SCALE = 3.5;
const GOLD = '#facc15';
const ACCENT = '#4ade80';

interface View {
  x: number;
  y: number;
  k: number;
}

const clamp = (n: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, n));

function hexPath(r: number): string {
  const pts = Array.from({ length: 6 }, (_, i) => {
    const a = (Math.PI / 3) * i - Math.PI / 6;
    return `${(r * Math.cos(a)).toFixed(2)},${(r * Math.sin(a)).toFixed(2)}`;
  });
  return `M${pts.join('L')}Z`;
}

const shortTitle = (t: string) => (t.length > 18 ? `${t.slice(0, 16)}…` : t);

/** A figure's anchor in layout coordinates, inside the area's margins. */
const anchorPoint = (p: { x: number; y: number }) => ({ x: 80 + p.x * (AREA_W - 160), y: 60 + p.y * (AREA_H - 120) });

export function FigureOutline({ figure, size, dim = false }: { figure: Figure | null; size: number; dim?: boolean }) {
  const d = figure ? `M${figure.outline.map((p) => `${(p.x * 100).toFixed(1)},${(p.y * 100).toFixed(1)}`).join('L')}Z` : '';
  return (
    <svg width={size} height={size} viewBox="-10 -10 120 120" className={dim ? 'opacity-30' : ''} data-medallion>
      <circle cx={50} cy={50} r={58} fill="#1a1405" stroke={GOLD} strokeWidth={4} />
      {figure ? <path d={d} fill={GOLD} fillOpacity={0.85} /> : <circle cx={50} cy={50} r={20} fill={GOLD} />}
    </svg>
  );
}

function nodeFill(n: LearnNode): { fill: string; stroke: string; opacity: number } {
  if (n.status === 'mastered') return { fill: GOLD, stroke: GOLD, opacity: 1 };
  if (n.status === 'in_progress') return { fill: ACCENT, stroke: ACCENT, opacity: 0.25 + 0.6 * n.p };
  if (n.status === 'ready') return { fill: ACCENT, stroke: ACCENT, opacity: 0.15 };
  // Hollow, yet its inside still takes the pointer.
  return { fill: '#000000', stroke: '#4b5b58', opacity: 0 };
}

export function Constellation() {
  const topic = useLearn((s) => (s.openTopicId ? s.topics[s.openTopicId] : null));
  const nodeMap = useLearn((s) => s.nodes);
  const edges = useLearn((s) => s.edges);
  const shaping = useLearn((s) => s.shapingTopicId !== null && s.shapingTopicId === s.openTopicId);
  const nodes = useMemo(() => sortedNodes(nodeMap), [nodeMap]);
  const ids = nodes.map((n) => n.id).join();
  const figure = topic?.figure ?? null;

  const svg = useRef<SVGSVGElement>(null);
  const layout = useRef<LayoutNode[]>([]);
  const run = useRef<LayoutRun | null>(null);
  const [, redraw] = useState(0);
  const [size, setSize] = useState({ w: 800, h: 600 });
  const [own, setOwn] = useState<View | null>(null);
  const [hover, setHover] = useState<string | null>(null);
  const reduced = prefersReducedMotion();
  const index = useMemo(() => new Map(nodes.map((n, i) => [n.id, i])), [ids]);
  const edgePairs = useMemo(
    () => edges.map((e) => [index.get(e.from), index.get(e.to)] as const).filter((p): p is [number, number] => p[0] !== undefined && p[1] !== undefined),
    [edges, index],
  );

  const restart = () => {
    run.current?.cancel();
    if (document.visibilityState === 'hidden') return;
    run.current = runLayout(layout.current, edgePairs, {
      reducedMotion: reduced, onFrame: () => redraw((n) => n + 1), settleSpeed: 0.25, instantSteps: 300, maxFrames: Infinity,
    });
  };

  // Positions: the figure's anchors where it has them, else the layout's circle.
  useEffect(() => {
    const anchors = anchorsFor(nodes, figure);
    const start = circleStart(nodes.length);
    layout.current = nodes.map((_, i) => {
      const a = anchors[i] ? anchorPoint(anchors[i]!) : null;
      return a ? { x: a.x, y: a.y, vx: 0, vy: 0, anchor: a } : start[i];
    });
    restart();
    return () => run.current?.cancel();
  }, [ids, figure, edgePairs]);

  useEffect(() => {
    const el = svg.current;
    if (!el) return;
    const observer = new ResizeObserver(([entry]) => {
      setSize({ w: entry.contentRect.width || 800, h: entry.contentRect.height || 600 });
      restart();
    });
    observer.observe(el);
    const onVisibility = () => (document.visibilityState === 'hidden' ? run.current?.cancel() : restart());
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      observer.disconnect();
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [edgePairs]);

  const pos = layout.current.length === nodes.length ? layout.current : [];
  const fitted = ((): View => {
    if (pos.length === 0) return { x: 0, y: 0, k: 1 };
    const xs = pos.map((p) => p.x);
    const ys = pos.map((p) => p.y);
    // Each node's extent counts: its hexagon and the labels under it.
    const [x0, x1, y0, y1] = [Math.min(...xs) - 60, Math.max(...xs) + 60, Math.min(...ys) - 40, Math.max(...ys) + 70];
    const k = clamp(Math.min((size.w - 2 * PAD) / Math.max(1, x1 - x0), (size.h - 2 * PAD) / Math.max(1, y1 - y0)), MIN_SCALE, MAX_SCALE);
    return { k, x: size.w / 2 - ((x0 + x1) / 2) * k, y: size.h / 2 - ((y0 + y1) / 2) * k };
  })();
  const view = own ?? fitted;

  // Pointer: dragging a node pins it, dragging the background pans, a click opens.
  const drag = useRef<{ kind: 'node' | 'pan'; id?: number; sx: number; sy: number; moved: boolean; view: View } | null>(null);
  const toLayout = (e: { clientX: number; clientY: number }) => {
    const r = svg.current!.getBoundingClientRect();
    return { x: (e.clientX - r.left - view.x) / view.k, y: (e.clientY - r.top - view.y) / view.k };
  };
  const onDown = (e: ReactPointerEvent, nodeIndex?: number) => {
    e.stopPropagation();
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    drag.current = { kind: nodeIndex === undefined ? 'pan' : 'node', id: nodeIndex, sx: e.clientX, sy: e.clientY, moved: false, view };
  };
  const onMove = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (!d) return;
    if (Math.hypot(e.clientX - d.sx, e.clientY - d.sy) > 3) d.moved = true;
    if (d.kind === 'pan') {
      if (d.moved) setOwn({ ...d.view, x: d.view.x + e.clientX - d.sx, y: d.view.y + e.clientY - d.sy });
    } else if (d.moved && d.id !== undefined) {
      const p = toLayout(e);
      Object.assign(layout.current[d.id], { x: p.x, y: p.y, vx: 0, vy: 0, fixed: true });
      redraw((n) => n + 1);
    }
  };
  const onUp = () => {
    const d = drag.current;
    drag.current = null;
    if (!d || d.kind !== 'node' || d.id === undefined) return;
    if (d.moved) {
      restart();
      return;
    }
    const n = nodes[d.id];
    if (n.status === 'locked') toast.info('Master its prerequisites first.');
    else void openNode(n.id);
  };
  const onWheel = (e: React.WheelEvent) => {
    const r = svg.current!.getBoundingClientRect();
    const px = e.clientX - r.left;
    const py = e.clientY - r.top;
    const k = clamp(view.k * (e.deltaY < 0 ? 1.12 : 0.89), MIN_SCALE, MAX_SCALE);
    setOwn({ k, x: px - ((px - view.x) / view.k) * k, y: py - ((py - view.y) / view.k) * k });
  };

  if (!topic) return null;
  const now = Date.now();
  return (
    <div className="flex h-full min-h-0 flex-col" data-constellation>
      <div className="flex items-center gap-3 border-b border-line px-4 py-2">
        <div className="text-sm font-semibold text-fg">{topic.title}</div>
        <div className="text-xs text-fg-dim">{nodes.length} {nodes.length === 1 ? 'node' : 'nodes'}</div>
        {!figure && nodes.length > 0 && (
          <button type="button" disabled={shaping} onClick={() => void shapeTopic(topic.id)}
            className="ml-auto rounded border border-warn/50 px-2 py-0.5 text-xs text-warn disabled:opacity-50">
            {shaping ? 'Shaping…' : '✦ Shape this'}
          </button>
        )}
      </div>
      {nodes.length === 0 ? (
        <div className="flex flex-1 items-center justify-center text-sm text-fg-dim">Generating constellation…</div>
      ) : (
        <svg ref={svg} className="min-h-0 flex-1 cursor-grab touch-none select-none" onPointerDown={(e) => onDown(e)} onPointerMove={onMove}
          onPointerUp={onUp} onWheel={onWheel}>
          <defs>
            <style>{'@keyframes learn-signal { to { stroke-dashoffset: -24; } }'}</style>
          </defs>
          <g transform={`translate(${view.x} ${view.y}) scale(${view.k})`}>
            {figure && (
              <path d={`M${figure.outline.map((p) => { const a = anchorPoint(p); return `${a.x},${a.y}`; }).join('L')}Z`}
                fill={GOLD} fillOpacity={0.04} stroke={GOLD} strokeOpacity={0.25} strokeWidth={1.5 / view.k} data-figure />
            )}
            {pos.length > 0 && edges.map((e, i) => {
              const a = index.get(e.from);
              const b = index.get(e.to);
              if (a === undefined || b === undefined) return null;
              const na = nodes[a];
              const nb = nodes[b];
              const lit = hover === na.id || hover === nb.id;
              const signal = !reduced && (na.status === 'mastered' || nb.status === 'mastered') && na.status !== 'locked' && nb.status !== 'locked';
              return (
                <g key={i}>
                  <line x1={pos[a].x} y1={pos[a].y} x2={pos[b].x} y2={pos[b].y} stroke={lit ? ACCENT : '#2b3b3d'} strokeWidth={lit ? 2 : 1.2} />
                  {signal && (
                    <line x1={pos[a].x} y1={pos[a].y} x2={pos[b].x} y2={pos[b].y} stroke={GOLD} strokeWidth={2} strokeDasharray="3 21"
                      style={{ animation: 'learn-signal 1.2s linear infinite' }} />
                  )}
                </g>
              );
            })}
            {pos.length > 0 && nodes.map((n, i) => {
              const r = 22 + 8 * n.p;
              const { fill, stroke, opacity } = nodeFill(n);
              return (
                <g key={n.id} transform={`translate(${pos[i].x} ${pos[i].y})`} className="cursor-pointer" data-learn-node={n.title}
                  data-status={n.status} onPointerDown={(e) => onDown(e, i)} onMouseEnter={() => setHover(n.id)}
                  onMouseLeave={() => setHover((h) => (h === n.id ? null : h))}>
                  {needsReview({ p_mastery: n.p, last_seen: n.lastSeen }, now) && (
                    <circle r={r + 7} fill="none" stroke="#f97316" strokeWidth={2} strokeDasharray="4 3" data-review />
                  )}
                  <path d={hexPath(r)} fill={fill} fillOpacity={opacity} stroke={stroke} strokeWidth={1.5} />
                  {n.status === 'in_progress' && n.p > 0 && (
                    <circle r={r + 3} fill="none" stroke={ACCENT} strokeWidth={2} pathLength={100} strokeDasharray={`${n.p * 100} 100`}
                      transform="rotate(-90)" />
                  )}
                  <text y={r + 14} textAnchor="middle" fontSize={11} fill={n.status === 'locked' ? '#6b7b78' : '#d7e3df'}>{shortTitle(n.title)}</text>
                  <text y={r + 26} textAnchor="middle" fontSize={9} fill="#6b7b78">{n.level}</text>
                </g>
              );
            })}
          </g>
        </svg>
      )}
    </div>
  );
}
