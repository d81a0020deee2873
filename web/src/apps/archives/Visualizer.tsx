// The blueprint visualizer drawn behind a note, and its on/off preference ("note_visualizer").
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { loadKey, saveKey } from '../../lib/state/values';
import { noteVisualizerKey } from '../../lib/state/folderra';
import { conceptLabel, extractConcepts, layoutConcepts, pictogramOf, type ConceptGraph } from './concepts';
import type { NoteRecord } from './notes';

// Read once per page; every editor shares the answer.
let pref = false;
let reading: Promise<void> | null = null;
const listeners = new Set<() => void>();
const emit = () => listeners.forEach((l) => l());

function readPref(): void {
  reading ??= loadKey(noteVisualizerKey).then(
    (v) => {
      pref = v.enabled;
      emit();
    },
    (e) => console.error('[vorne] visualizer preference not read', e),
  );
}

export function useVisualizerPref(): [boolean, (on: boolean) => void] {
  useEffect(readPref, []);
  const value = useSyncExternalStore(
    (cb) => {
      listeners.add(cb);
      return () => void listeners.delete(cb);
    },
    () => pref,
  );
  const set = (on: boolean) => {
    pref = on;
    emit();
    // Only a look: a failed write is not worth more than a line in the log.
    saveKey(noteVisualizerKey, { enabled: on }).catch((e) => console.warn('[vorne] visualizer preference not saved', e));
  };
  return [value, set];
}

const KIND_COLOUR = { note: '#4ade80', journal: '#facc15', project: '#22d3ee' } as const;
const KIND_CODE = { note: 'N', journal: 'J', project: 'P' } as const;

function usePageVisible(): boolean {
  return useSyncExternalStore(
    (cb) => {
      document.addEventListener('visibilitychange', cb);
      return () => document.removeEventListener('visibilitychange', cb);
    },
    () => !document.hidden,
  );
}

export function BlueprintVisualizer({ note }: { note: NoteRecord }) {
  const box = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ w: 800, h: 600 });
  const [graph, setGraph] = useState<ConceptGraph>({ concepts: [], links: [] });
  const visible = usePageVisible();
  const text = `${note.title}\n${note.plaintext}`;
  useEffect(() => {
    const t = setTimeout(() => setGraph(extractConcepts(text)), 350);
    return () => clearTimeout(t);
  }, [text]);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setSize({ w: el.clientWidth, h: el.clientHeight }));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const placed = useMemo(() => layoutConcepts(graph, size.w, size.h), [graph, size]);
  const colour = KIND_COLOUR[note.kind];
  const at = new Map(placed.map((p) => [p.term, p]));
  return (
    <div ref={box} className="pointer-events-none absolute inset-0 overflow-hidden opacity-40" aria-hidden data-visualizer>
      {visible && (
        <svg width={size.w} height={size.h}>
          {graph.links.map((l) => {
            const a = at.get(l.a);
            const b = at.get(l.b);
            return a && b ? (
              <line key={`${l.a}|${l.b}`} x1={a.x} y1={a.y} x2={b.x} y2={b.y} stroke={colour} strokeOpacity={0.2 + 0.5 * l.strength} strokeWidth={1} />
            ) : null;
          })}
          {placed.map((p, i) => (
            <g key={p.term} transform={`translate(${p.x} ${p.y})`} className="vorne-concept">
              <circle r={p.size / 2} fill="none" stroke={colour} strokeOpacity={0.6} strokeDasharray={p.recent ? '4 3' : undefined} />
              {p.recent && <circle r={p.size / 2 + 6} fill="none" stroke={colour} strokeOpacity={0.35} strokeDasharray="2 4" />}
              <text textAnchor="middle" dominantBaseline="central" fontSize={p.size * 0.45} fill={colour}>{pictogramOf(p.term)}</text>
              <text y={p.size / 2 + 12} textAnchor="middle" fontSize={9} fill={colour} fontFamily="monospace">
                {`${conceptLabel(p.term)} ${KIND_CODE[note.kind]}${String(i + 1).padStart(2, '0')}`}
              </text>
            </g>
          ))}
        </svg>
      )}
    </div>
  );
}
