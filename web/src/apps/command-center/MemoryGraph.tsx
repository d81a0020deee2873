// A profile's memory vault as a graph: pages coloured by kind, links as lines, laid out by the
// shared force layout.
import { useEffect, useRef, useState } from 'react';
import { nativeCommands } from '../../lib/commands.generated';
import { AREA_H, AREA_W, circleStart, fitViewBox, prefersReducedMotion, runLayout, type LayoutNode } from '../../lib/forceLayout';
import { openPath } from './MessageBody';
import type { Profile } from './store';

const KIND_COLOURS: Record<string, string> = {
  sources: '#ffc24b',
  concepts: '#00e0ff',
  entities: '#39ff88',
  analyses: '#b14cff',
  syntheses: '#ff3ea5',
  requirements: '#e6ff3a',
};
export const kindColour = (kind: string) => KIND_COLOURS[kind] ?? '#5a706a';

interface GraphNode {
  id: string;
  title: string;
  kind: string;
  path: string;
}

interface Graph {
  nodes: GraphNode[];
  edges: [number, number][];
}

export function readGraph(v: unknown): Graph {
  const raw = v as { nodes?: unknown; edges?: unknown } | null;
  const nodes: GraphNode[] = (Array.isArray(raw?.nodes) ? raw.nodes : [])
    .filter((n): n is GraphNode => !!n && typeof n.id === 'string' && typeof n.path === 'string')
    .map((n) => ({ id: n.id, title: typeof n.title === 'string' ? n.title : n.id, kind: typeof n.kind === 'string' ? n.kind : '', path: n.path }));
  const index = new Map(nodes.map((n, i) => [n.id, i]));
  const edges: [number, number][] = [];
  for (const e of Array.isArray(raw?.edges) ? raw.edges : []) {
    const a = index.get(e?.from);
    const b = index.get(e?.to);
    if (a !== undefined && b !== undefined && a !== b) edges.push([a, b]);
  }
  return { nodes, edges };
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

export function MemoryGraph({ profile, onClose }: { profile: Profile; onClose: () => void }) {
  const [graph, setGraph] = useState<Graph | null>(null);
  const [, redraw] = useState(0);
  const [hover, setHover] = useState<number | null>(null);
  const positions = useRef<LayoutNode[]>([]);

  useEffect(() => {
    let live = true;
    nativeCommands.ccVaultGraph(profile.wikiRoot).then(
      (v) => live && setGraph(readGraph(v)),
      () => live && setGraph({ nodes: [], edges: [] }),
    );
    return () => {
      live = false;
    };
  }, [profile.wikiRoot]);

  useEffect(() => {
    if (!graph) return;
    positions.current = circleStart(graph.nodes.length);
    const run = runLayout(positions.current, graph.edges, {
      reducedMotion: prefersReducedMotion(),
      onFrame: () => redraw((n) => n + 1),
    });
    return () => run.cancel();
  }, [graph]);

  const pos = positions.current;
  const box = fitViewBox(pos, 80);
  // Marks keep their size on screen however closely the view box fits the nodes.
  const [, , bw, bh] = box.split(' ').map(Number);
  const unit = Math.max(bw / AREA_W, bh / AREA_H);
  const showAll = (graph?.nodes.length ?? 0) <= 30;
  return (
    <div className="absolute inset-0 z-20 flex flex-col bg-bg/95 backdrop-blur" data-cc-graph>
      <div className="flex items-center gap-3 border-b border-line px-4 py-2">
        <div className="text-sm font-semibold" style={{ color: profile.accent }}>{profile.name} · memory graph</div>
        {graph && (
          <div className="text-xs text-fg-dim" data-cc-graph-counts>
            {plural(graph.nodes.length, 'page')} · {plural(graph.edges.length, 'link')}
          </div>
        )}
        <button type="button" onClick={onClose} className="ml-auto rounded border border-line px-2 py-0.5 text-xs hover:bg-white/5">
          Close
        </button>
      </div>
      <div className="relative min-h-0 flex-1 overflow-hidden">
        {graph === null ? (
          <div className="flex h-full items-center justify-center text-sm text-fg-dim">Loading memory…</div>
        ) : graph.nodes.length === 0 ? (
          <div className="flex h-full items-center justify-center text-sm text-fg-dim">No memory yet — this division's brain grows as it works.</div>
        ) : pos.length === graph.nodes.length ? (
          <svg className="absolute inset-0 h-full w-full" viewBox={box} preserveAspectRatio="xMidYMid meet">
            {graph.edges.map(([a, b], i) => (
              <line key={i} x1={pos[a].x} y1={pos[a].y} x2={pos[b].x} y2={pos[b].y} stroke="#2b4043" strokeWidth={1.5 * unit} data-cc-edge />
            ))}
            {graph.nodes.map((n, i) => (
              <g key={n.path} transform={`translate(${pos[i].x} ${pos[i].y})`} className="cursor-pointer" data-cc-node={n.id}
                onMouseEnter={() => setHover(i)} onMouseLeave={() => setHover((h) => (h === i ? null : h))}
                onClick={() => openPath(n.path, false)}>
                <circle r={(hover === i ? 11 : 8) * unit} fill={kindColour(n.kind)} stroke="#03060a" strokeWidth={2 * unit} />
                {(showAll || hover === i) && (
                  <text y={-14 * unit} textAnchor="middle" fontSize={13 * unit} fill="#d7e3df" className="pointer-events-none select-none">
                    {n.title.slice(0, 42)}
                  </text>
                )}
              </g>
            ))}
          </svg>
        ) : null}
      </div>
    </div>
  );
}
