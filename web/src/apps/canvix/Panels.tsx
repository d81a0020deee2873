// The side panels of the design canvas: pages, layers, variables, properties and alignment.
import { useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { NumberField } from '../../shell/NumberField';
import { align, distribute, selectionBounds, setSelectionBox } from './editing';
import { colorInput, resolveColor } from './doc';
import { isAutoLayout } from './layout';
import { laidOutById } from './render';
import { docOps, useCanvixDoc } from './store';
import { useAllTakeFill } from './svgTint';
import type { Effect, Shape } from './types';

export const LAYER_DRAG_TYPE = 'application/x-canvix-layer';

const input = 'w-full min-w-0 rounded border border-line bg-black/30 px-1.5 py-0.5 text-xs text-fg outline-none focus:border-sky-500';
// A line padlock, in the style of the panel's other glyphs; the shackle opens when unlocked.
const LockGlyph = ({ locked }: { locked: boolean }) => (
  <svg aria-hidden width="10" height="11" viewBox="0 0 10 11" fill="none" stroke="currentColor" strokeWidth="1.1" className="inline-block align-[-1px]">
    <rect x="1.5" y="5" width="7" height="5.5" rx="1" />
    <path d={locked ? 'M3 5V3.3a2 2 0 0 1 4 0V5' : 'M3 5V3.3a2 2 0 0 1 4 0V3.6'} />
  </svg>
);
// Keys of a text field that commits on blur: Enter commits, Escape puts the stored text back.
const textKeys = (e: React.KeyboardEvent<HTMLInputElement>) => {
  if (e.key === 'Enter') e.currentTarget.blur();
  else if (e.key === 'Escape') {
    e.stopPropagation();
    e.currentTarget.value = e.currentTarget.defaultValue;
    e.currentTarget.blur();
  }
};
const unchanged = (e: React.FocusEvent<HTMLInputElement>) => e.currentTarget.value === e.currentTarget.defaultValue;
const btn = 'rounded border border-line px-1.5 py-0.5 text-[11px] text-fg-dim hover:bg-white/10 hover:text-fg disabled:opacity-40';

export function Section({ title, children, actions }: { title: string; children: ReactNode; actions?: ReactNode }) {
  return (
    <section className="border-b border-line px-3 py-2" data-canvix-section={title}>
      <div className="mb-1.5 flex items-center justify-between">
        <h3 className="text-[10px] font-semibold uppercase tracking-wider text-fg-dim">{title}</h3>
        <div className="flex gap-1">{actions}</div>
      </div>
      {children}
    </section>
  );
}

// ---------------------------------------------------------------- pages

export function PagesPanel() {
  const pages = useStore(useCanvixDoc, (s) => s.pages);
  const active = useStore(useCanvixDoc, (s) => s.activePageId);
  const [renaming, setRenaming] = useState<string | null>(null);
  return (
    <Section
      title="Pages"
      actions={
        <>
          <button type="button" className={btn} title="New page" aria-label="New page" onClick={() => docOps.switchPage(docOps.newPage())}>+</button>
          <button type="button" className={btn} title="Delete page" aria-label="Delete page" disabled={pages.length <= 1} onClick={() => docOps.deletePage(active)}>−</button>
        </>
      }
    >
      <ul className="space-y-0.5">
        {pages.map((p) => (
          <li key={p.id}>
            {renaming === p.id ? (
              <input
                autoFocus
                className={input}
                defaultValue={p.name}
                onBlur={(e) => {
                  docOps.renamePage(p.id, e.currentTarget.value);
                  setRenaming(null);
                }}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') e.currentTarget.blur();
                  if (e.key === 'Escape') setRenaming(null);
                }}
              />
            ) : (
              <button
                type="button"
                data-canvix-page={p.id}
                className={`w-full truncate rounded px-1.5 py-0.5 text-left text-xs ${p.id === active ? 'bg-white/10 text-fg' : 'text-fg-dim hover:bg-white/5'}`}
                onClick={() => docOps.switchPage(p.id)}
                onDoubleClick={() => setRenaming(p.id)}
              >
                {p.name}
              </button>
            )}
          </li>
        ))}
      </ul>
    </Section>
  );
}

// ---------------------------------------------------------------- layers

/** The box fields of a layer that its auto-layout sets, each with the reason shown on the field. */
export function layoutSetFields(s: Shape, parent: Shape | undefined): Partial<Record<'x' | 'y' | 'w' | 'h', string>> {
  const out: Partial<Record<'x' | 'y' | 'w' | 'h', string>> = {};
  if (parent && isAutoLayout(parent) && s.layoutPositioning !== 'absolute') {
    const why = `Set by the auto-layout of “${parent.name}”`;
    out.x = why;
    out.y = why;
    if (s.layoutSizingH === 'fill') out.w = why;
    if (s.layoutSizingV === 'fill') out.h = why;
  }
  if (isAutoLayout(s)) {
    if (s.layoutSizingH === 'hug') out.w = 'Hugs its contents (auto-layout)';
    if (s.layoutSizingV === 'hug') out.h = 'Hugs its contents (auto-layout)';
  }
  return out;
}

/** Height of one row of the layers panel; rows are drawn only where the list is scrolled to. */
export const LAYER_ROW_H = 22;
const ROW_OVERSCAN = 8;

export type LayerDrop = 'above' | 'below' | 'inside';

/** The tree of the page as rows, front-most first, each with its depth. */
export function layerRows(shapes: Shape[]): { s: Shape; depth: number }[] {
  const ids = new Set(shapes.map((s) => s.id));
  const kids = new Map<string | null, Shape[]>();
  for (const s of shapes) {
    const p = s.parentId && ids.has(s.parentId) ? s.parentId : null;
    const list = kids.get(p);
    if (list) list.push(s);
    else kids.set(p, [s]);
  }
  const out: { s: Shape; depth: number }[] = [];
  const seen = new Set<string>();
  const walk = (parent: string | null, depth: number) => {
    const list = kids.get(parent) ?? [];
    for (let i = list.length - 1; i >= 0; i--) {
      const s = list[i];
      if (seen.has(s.id)) continue;
      seen.add(s.id);
      out.push({ s, depth });
      if (s.kind === 'frame') walk(s.id, depth + 1);
    }
  };
  walk(null, 0);
  return out;
}

/** Where a drop at `y` pixels into a row lands: its upper or lower third beside it, the middle of a frame inside it. */
export function dropPlace(target: Shape, y: number, height = LAYER_ROW_H): LayerDrop {
  if (target.kind === 'frame') return y < height / 3 ? 'above' : y > (2 * height) / 3 ? 'below' : 'inside';
  return y < height / 2 ? 'above' : 'below';
}

export function LayersPanel() {
  const shapes = useStore(useCanvixDoc, (s) => s.shapes);
  const selection = useStore(useCanvixDoc, (s) => s.selection);
  const rows = useMemo(() => layerRows(shapes), [shapes]);
  const scroller = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 600 });
  const [dropAt, setDropAt] = useState<{ id: string; where: LayerDrop } | null>(null);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [rows.length === 0]);
  const place = (e: React.DragEvent, onto: Shape) => dropPlace(onto, e.clientY - e.currentTarget.getBoundingClientRect().top, e.currentTarget.getBoundingClientRect().height);
  const drop = (e: React.DragEvent, onto: Shape) => {
    setDropAt(null);
    const id = e.dataTransfer.getData(LAYER_DRAG_TYPE);
    if (!id || id === onto.id) return;
    e.preventDefault();
    docOps.moveLayerTo(id, onto.id, place(e, onto));
  };
  const first = Math.max(0, Math.floor(view.top / LAYER_ROW_H) - ROW_OVERSCAN);
  const last = Math.min(rows.length, Math.ceil((view.top + view.height) / LAYER_ROW_H) + ROW_OVERSCAN);
  const row = ({ s, depth }: { s: Shape; depth: number }, i: number): ReactNode => {
    const mark = dropAt?.id === s.id ? dropAt.where : null;
    return (
      <div
        key={s.id}
        draggable
        data-canvix-layer={s.id}
        data-depth={depth}
        onDragStart={(e) => e.dataTransfer.setData(LAYER_DRAG_TYPE, s.id)}
        onDragOver={(e) => {
          if (!e.dataTransfer.types.includes(LAYER_DRAG_TYPE)) return;
          e.preventDefault();
          const where = place(e, s);
          if (mark !== where) setDropAt({ id: s.id, where });
        }}
        onDragLeave={() => setDropAt((d) => (d?.id === s.id ? null : d))}
        onDrop={(e) => drop(e, s)}
        onClick={(e) => (e.shiftKey ? docOps.toggleInSelection(s.id) : docOps.select(s.id))}
        className={`group absolute inset-x-0 flex cursor-default items-center gap-1 rounded pr-1 text-xs ${selection.has(s.id) ? 'bg-sky-500/20 text-fg' : 'text-fg-dim hover:bg-white/5'} ${mark === 'inside' ? 'outline outline-1 outline-sky-400' : ''}`}
        style={{
          top: i * LAYER_ROW_H,
          height: LAYER_ROW_H,
          paddingLeft: 6 + depth * 12,
          boxShadow: mark === 'above' ? 'inset 0 2px 0 #38bdf8' : mark === 'below' ? 'inset 0 -2px 0 #38bdf8' : undefined,
        }}
      >
        <span className="w-3 text-center text-[10px] opacity-70">{KIND_GLYPH[s.kind]}</span>
        <span className={`flex-1 truncate ${s.hidden ? 'opacity-40' : ''}`}>{s.name}</span>
        {s.isMain && <span title="Main component" className="text-fuchsia-300">◆</span>}
        {s.linkedMainId && s.linkedNodeId === s.linkedMainId && <span title="Instance" className="text-fuchsia-300">◇</span>}
        <button type="button" title={s.hidden ? 'Show' : 'Hide'} className="opacity-60 hover:opacity-100" onClick={(e) => (e.stopPropagation(), docOps.pushHistory(), docOps.updateShape(s.id, { hidden: !s.hidden }))}>
          {s.hidden ? '◌' : '●'}
        </button>
        <button type="button" title={s.locked ? 'Unlock' : 'Lock'} className="opacity-60 hover:opacity-100" onClick={(e) => (e.stopPropagation(), docOps.pushHistory(), docOps.patchMany([s.id], () => ({ locked: !s.locked })))}>
          <LockGlyph locked={s.locked === true} />
        </button>
      </div>
    );
  };
  return (
    <section className="flex min-h-0 flex-1 flex-col border-b border-line px-3 py-2" data-canvix-section="Layers">
      <div className="mb-1.5 flex items-center justify-between">
        <h3 className="text-[10px] font-semibold uppercase tracking-wider text-fg-dim">Layers</h3>
      </div>
      {shapes.length === 0 ? (
        <p className="text-xs text-fg-dim">No layers yet. Pick a tool and drag on the canvas.</p>
      ) : (
        <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto" data-canvix-layers onScroll={(e) => setView({ top: e.currentTarget.scrollTop, height: e.currentTarget.clientHeight })}>
          <div className="relative" style={{ height: rows.length * LAYER_ROW_H }}>
            {rows.slice(first, last).map((r, k) => row(r, first + k))}
          </div>
        </div>
      )}
    </section>
  );
}

const KIND_GLYPH: Record<Shape['kind'], string> = { rect: '▭', ellipse: '◯', frame: '#', text: 'T', image: '▣', path: '✎' };

// ---------------------------------------------------------------- variables

export function VariablesPanel() {
  const variables = useStore(useCanvixDoc, (s) => s.variables);
  const modes = useStore(useCanvixDoc, (s) => s.modes);
  const activeMode = useStore(useCanvixDoc, (s) => s.activeModeId);
  return (
    <Section
      title="Variables"
      actions={
        <>
          <button type="button" className={btn} title="New variable" aria-label="New variable" onClick={() => docOps.addVariable(`color-${variables.length + 1}`, '#00e0ff')}>+</button>
          <button type="button" className={btn} title="New mode" onClick={() => docOps.addMode(`Mode ${modes.length + 1}`)}>New mode</button>
        </>
      }
    >
      <div className="mb-1.5 flex flex-wrap gap-1">
        {modes.map((m) => (
          <span key={m.id} className="flex items-center">
            <button type="button" data-canvix-mode={m.id} className={`${btn} ${m.id === activeMode ? 'border-sky-500 text-fg' : ''}`} onClick={() => docOps.setActiveMode(m.id)}>{m.name}</button>
            {modes.length > 1 && (
              <button type="button" className="px-0.5 text-[10px] text-fg-dim hover:text-red-300" title="Delete mode" onClick={() => docOps.removeMode(m.id)}>×</button>
            )}
          </span>
        ))}
      </div>
      {variables.length === 0 ? (
        <p className="text-xs text-fg-dim">No variables yet. Press + to create one.</p>
      ) : (
        <ul className="space-y-1">
          {variables.map((v) => (
            <li key={v.id} className="flex items-center gap-1" data-canvix-variable={v.id}>
              <input className={input} defaultValue={v.name} onKeyDown={textKeys} onBlur={(e) => !unchanged(e) && e.currentTarget.value.trim() && docOps.renameVariable(v.id, e.currentTarget.value.trim())} />
              <input type="color" data-canvix-variable-swatch className={`h-5 w-6 shrink-0 cursor-pointer rounded-sm p-0 ${SWATCH_BORDER}`} value={toHex(v.values[activeMode] ?? Object.values(v.values)[0] ?? '#000000')} onChange={(e) => docOps.setVariableValue(v.id, activeMode, e.target.value)} />
              <button type="button" className="text-[10px] text-fg-dim hover:text-red-300" title="Delete variable" onClick={() => docOps.removeVariable(v.id)}>×</button>
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}

// A light edge with a dark ring inside it: a swatch reads against the panel whether its colour is dark or light.
const SWATCH_BORDER = 'border border-white/40 shadow-[inset_0_0_0_1px_rgba(0,0,0,0.6)]';

const toHex = (c: string) => (/^#[0-9a-f]{6}$/i.test(c) ? c : /^#[0-9a-f]{3}$/i.test(c) ? `#${[...c.slice(1)].map((x) => x + x).join('')}` : '#000000');

// ---------------------------------------------------------------- properties

function Num({ label, value, onChange, step = 1, min, max, placeholder, byLayout }: {
  label: string; value: number | undefined; onChange: (v: number) => void; step?: number; min?: number; max?: number; placeholder?: string;
  /** Why the layout sets this value; the field then shows it and cannot be typed in. */
  byLayout?: string;
}) {
  return (
    <label className="flex min-w-0 items-center gap-1 text-[10px] text-fg-dim" title={byLayout}>
      <span className="w-auto shrink-0">{label}</span>
      <NumberField step={step} min={min} max={max} aria-label={label} className={`${input} ${byLayout ? 'italic text-fg-dim' : ''}`} value={value} placeholder={placeholder} onCommit={onChange}
        readOnly={!!byLayout} data-by-layout={byLayout ? '' : undefined} />
    </label>
  );
}

/** A text field whose every keystroke shows on the canvas; one history step per visit. */
function LiveText({ value, onStart, onChange }: { value: string; onStart: () => void; onChange: (text: string) => void }) {
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <textarea
      aria-label="Text"
      className={`${input} h-14 resize-none`}
      value={draft ?? value}
      onFocus={() => {
        setDraft(value);
        onStart();
      }}
      onChange={(e) => {
        setDraft(e.target.value);
        onChange(e.target.value);
      }}
      onBlur={() => setDraft(null)}
    />
  );
}

function Pick<T extends string>({ label, value, options, onChange }: { label: string; value: T | undefined; options: [T, string][]; onChange: (v: T) => void }) {
  return (
    <label className="flex min-w-0 items-center gap-1 text-[10px] text-fg-dim">
      <span className="shrink-0">{label}</span>
      <select aria-label={label} className={input} value={value ?? options[0][0]} onChange={(e) => onChange(e.target.value as T)}>
        {options.map(([v, l]) => (
          <option key={v} value={v}>{l}</option>
        ))}
      </select>
    </label>
  );
}

// A checkerboard under the swatch, so a translucent colour reads as translucent instead of black.
const CHECKER = 'repeating-conic-gradient(#8a8f94 0% 25%, #d7dadd 0% 50%) 0 0 / 8px 8px';

/** A colour field; `mixed` shows that the selected layers differ, until a colour is chosen. */
function ColorField({ label, value, mixed, onChange }: { label: string; value: string | undefined; mixed?: boolean; onChange: (v: string) => void }) {
  const variables = useStore(useCanvixDoc, (s) => s.variables);
  const modeId = useStore(useCanvixDoc, (s) => s.activeModeId);
  // A colour bound to a variable shows the variable's name and its current colour.
  const bound = value?.startsWith('var:') ? variables.find((v) => v.id === value.slice(4)) : undefined;
  const shown = resolveColor(value, variables, modeId) ?? '';
  const text = mixed ? '' : bound ? bound.name : (value ?? '');
  // A colour that does not parse stays in the field, marked, with the reason below; nothing is stored.
  const [failed, setFailed] = useState<{ over: string; error: string } | null>(null);
  // A failure belongs to the colour it would have replaced; another layer's colour starts clean.
  const error = failed?.over === text ? failed.error : null;
  const setError = (e: string | null) => setFailed(e ? { over: text, error: e } : null);
  const commit = (typed: string) => {
    if (typed === text) return setError(null);
    const r = colorInput(typed, variables);
    if ('error' in r) return setError(r.error);
    setError(null);
    if (mixed || r.value !== value) onChange(r.value);
  };
  return (
    <div className="min-w-0">
      <label className="flex min-w-0 items-center gap-1 text-[10px] text-fg-dim">
        <span className="shrink-0">{label}</span>
        <span className={`relative h-5 w-6 shrink-0 overflow-hidden rounded-sm ${SWATCH_BORDER}`} style={{ background: CHECKER }} data-canvix-swatch>
          {!mixed && <span className="absolute inset-0" style={{ background: shown.startsWith('var:') ? 'transparent' : shown }} />}
          <input type="color" aria-label={`${label} colour`} className="absolute inset-0 h-full w-full cursor-pointer opacity-0" value={toHex(shown)} onChange={(e) => { setError(null); onChange(e.target.value); }} />
        </span>
        <input aria-label={label} className={`${input}${error ? ' !border-danger' : ''}`} key={`${mixed}:${text}`} defaultValue={text} placeholder={mixed ? 'Mixed' : undefined} title={mixed ? 'Mixed' : bound ? `Variable ${bound.name}: ${shown}` : text}
          aria-invalid={error ? true : undefined}
          onKeyDown={(e) => {
            if (e.key === 'Escape') setError(null);
            textKeys(e);
          }}
          onBlur={(e) => commit(e.currentTarget.value)} />
      </label>
      {error && <p role="alert" className="mt-0.5 text-[10px] leading-tight text-danger" data-canvix-field-error>{error}</p>}
    </div>
  );
}

const grid2 = 'grid grid-cols-2 gap-1.5';

export function PropertiesPanel() {
  const shapes = useStore(useCanvixDoc, (s) => s.shapes);
  const selection = useStore(useCanvixDoc, (s) => s.selection);
  const variables = useStore(useCanvixDoc, (s) => s.variables);
  const sel = shapes.filter((s) => selection.has(s.id));
  // An image layer takes a fill only when it is an SVG drawn in currentColor: the fill is that colour.
  const images = sel.filter((x) => x.kind === 'image');
  const imagesTakeFill = useAllTakeFill(images.map((x) => x.filePath || x.fillImage));
  if (sel.length === 0) {
    return (
      <Section title="Properties">
        <p className="text-xs text-fg-dim">Select a layer to edit its properties.</p>
      </Section>
    );
  }
  const s = sel[0];
  const ids = sel.map((x) => x.id);
  const edit = (patch: Partial<Shape>) => {
    docOps.pushHistory();
    docOps.updateShapes(ids, patch);
  };
  // Several layers: the geometry fields are the selection's box, and a value they do not share reads "Mixed".
  const box = sel.length > 1 ? selectionBounds(shapes, selection) : null;
  const same = (f: (x: Shape) => number) => (sel.every((x) => f(x) === f(s)) ? f(s) : undefined);
  const differ = (f: (x: Shape) => unknown) => sel.some((x) => JSON.stringify(f(x) ?? null) !== JSON.stringify(f(s) ?? null));
  const parent = s.parentId ? shapes.find((x) => x.id === s.parentId) : undefined;
  // One layer shows where it is drawn: an auto-layout places its children and may size them and itself.
  const laid = box ? s : (laidOutById(shapes).get(s.id) ?? s);
  const layoutNote = box ? {} : layoutSetFields(s, parent);
  const kindOf = (x: Shape) => (x.fillImage ? 'image' : x.fillGradient ? x.fillGradient.kind : 'solid');
  const fillKind = differ(kindOf) ? 'mixed' : kindOf(s);
  const setFillKind = (k: string) => {
    if (k === 'solid') edit({ fillGradient: null, fillImage: null });
    else if (k === 'image') edit({ fillImage: s.fillImage || s.filePath || '', fillGradient: null });
    else edit({ fillImage: null, fillGradient: { kind: k as 'linear' | 'radial', angle: 90, stops: [{ color: s.fill?.startsWith('#') ? s.fill : '#00e0ff', offset: 0 }, { color: '#b14cff', offset: 1 }] } });
  };
  const radii = s.radii;
  const addEffect = (e: Effect) => edit({ effects: [...(s.effects ?? []), e] });
  const frames = shapes.filter((x) => x.kind === 'frame' && !x.parentId && x.id !== s.id);
  return (
    <>
      <Section title="Properties">
        <div className="mb-1.5 truncate text-xs text-fg" data-canvix-props-name>{sel.length > 1 ? `${sel.length} layers` : s.name}</div>
        <div className={grid2}>
          {box ? (
            <>
              <Num label="X" value={box.x} onChange={(v) => setSelectionBox({ x: v })} />
              <Num label="Y" value={box.y} onChange={(v) => setSelectionBox({ y: v })} />
              <Num label="W" value={box.w} min={1} onChange={(v) => setSelectionBox({ w: v })} />
              <Num label="H" value={box.h} min={1} onChange={(v) => setSelectionBox({ h: v })} />
            </>
          ) : (
            <>
              <Num label="X" value={laid.x} byLayout={layoutNote.x} onChange={(v) => edit({ x: v })} />
              <Num label="Y" value={laid.y} byLayout={layoutNote.y} onChange={(v) => edit({ y: v })} />
              <Num label="W" value={laid.w} byLayout={layoutNote.w} min={1} onChange={(v) => edit({ w: v })} />
              <Num label="H" value={laid.h} byLayout={layoutNote.h} min={1} onChange={(v) => edit({ h: v })} />
            </>
          )}
          <Num label="Rotation" value={same((x) => x.rotation ?? 0)} placeholder="Mixed" onChange={(v) => edit({ rotation: v })} />
          <Num label="Opacity %" value={same((x) => Math.round((x.opacity ?? 1) * 100))} placeholder="Mixed" min={0} max={100} onChange={(v) => edit({ opacity: v / 100 })} />
        </div>
      </Section>
      {images.length > 0 && images.length === sel.length && imagesTakeFill && (
        <Section title="Fill">
          <div className="space-y-1.5" data-canvix-image-fill>
            <ColorField label="Fill" value={s.fill} mixed={differ((x) => x.fill)} onChange={(v) => edit({ fill: v })} />
            <p className="text-[10px] text-fg-dim">Colours what the SVG draws in currentColor; transparent keeps its own colours.</p>
          </div>
        </Section>
      )}
      {images.length === 0 && <Section title="Fill">
        <div className="space-y-1.5">
          <Pick
            label="Type"
            value={fillKind}
            options={[...(fillKind === 'mixed' ? [['mixed', 'Mixed'] as [string, string]] : []), ['solid', 'Solid'], ['linear', 'Linear'], ['radial', 'Radial'], ['image', 'Image']]}
            onChange={(k) => k !== 'mixed' && setFillKind(k)}
          />
          {fillKind === 'solid' && (
            <>
              <ColorField label="Fill" value={s.fill} mixed={differ((x) => x.fill)} onChange={(v) => edit({ fill: v })} />
              {variables.length > 0 && (
                <Pick label="Variable" value={!differ((x) => x.fill) && s.fill?.startsWith('var:') ? s.fill : ''} options={[['', '—'], ...variables.map((v) => [`var:${v.id}`, v.name] as [string, string])]} onChange={(v) => v && edit({ fill: v })} />
              )}
            </>
          )}
          {s.fillGradient && (
            <>
              {s.fillGradient.kind === 'linear' && <Num label="Angle" value={s.fillGradient.angle ?? 90} onChange={(v) => edit({ fillGradient: { ...s.fillGradient!, angle: v } })} />}
              {s.fillGradient.stops.map((st, i) => (
                <div key={i} className="grid grid-cols-[1fr_5.5rem] gap-1.5">
                  <ColorField label={`Stop ${i + 1}`} value={st.color} onChange={(v) => edit({ fillGradient: { ...s.fillGradient!, stops: s.fillGradient!.stops.map((x, j) => (j === i ? { ...x, color: v } : x)) } })} />
                  <Num label="At %" value={Math.round(st.offset * 100)} min={0} max={100} onChange={(v) => edit({ fillGradient: { ...s.fillGradient!, stops: s.fillGradient!.stops.map((x, j) => (j === i ? { ...x, offset: v / 100 } : x)) } })} />
                </div>
              ))}
            </>
          )}
          {fillKind === 'image' && (
            <label className="flex items-center gap-1 text-[10px] text-fg-dim">
              Image
              <input className={input} defaultValue={s.fillImage ?? ''} onKeyDown={textKeys} onBlur={(e) => !unchanged(e) && edit({ fillImage: e.currentTarget.value || null })} />
            </label>
          )}
        </div>
      </Section>}
      <Section title="Stroke">
        <div className="space-y-1.5">
          <ColorField label="Stroke" value={s.stroke} mixed={differ((x) => x.stroke)} onChange={(v) => edit({ stroke: v })} />
          <div className={grid2}>
            <Num label="Width" value={same((x) => x.strokeWidth ?? 0)} placeholder="Mixed" step={0.5} min={0} onChange={(v) => edit({ strokeWidth: v })} />
            <Pick label="Align" value={s.strokeAlign} options={[['center', 'Center'], ['inside', 'Inside'], ['outside', 'Outside']]} onChange={(v) => edit({ strokeAlign: v })} />
            <Pick label="Cap" value={s.strokeCap} options={[['butt', 'Butt'], ['round', 'Round'], ['square', 'Square']]} onChange={(v) => edit({ strokeCap: v })} />
            <Pick label="Join" value={s.strokeJoin} options={[['miter', 'Miter'], ['round', 'Round'], ['bevel', 'Bevel']]} onChange={(v) => edit({ strokeJoin: v })} />
          </div>
          <label className="flex items-center gap-1 text-[10px] text-fg-dim">
            Dash
            <input className={input} placeholder="e.g. 4 2" defaultValue={s.strokeDash?.join(' ') ?? ''} key={s.strokeDash?.join(' ')} onKeyDown={textKeys} onBlur={(e) => {
              if (unchanged(e)) return;
              const parts = e.currentTarget.value.split(/[\s,]+/).filter(Boolean).map(Number);
              edit({ strokeDash: parts.length && parts.every((n) => Number.isFinite(n) && n >= 0) ? parts : null });
            }} />
          </label>
        </div>
      </Section>
      {(s.kind === 'rect' || s.kind === 'frame' || s.kind === 'image') && (
        <Section title="Radius">
          {radii ? (
            <div className={grid2}>
              {(['TL', 'TR', 'BR', 'BL'] as const).map((l, i) => (
                <Num key={l} label={l} value={radii[i]} min={0} onChange={(v) => edit({ radii: radii.map((r, j) => (j === i ? v : r)) as [number, number, number, number] })} />
              ))}
              <button type="button" className={btn} onClick={() => edit({ radii: null })}>Single radius</button>
            </div>
          ) : (
            <div className="flex items-center gap-1.5">
              <Num label="Radius" value={same((x) => x.radius ?? 0)} placeholder="Mixed" min={0} onChange={(v) => edit({ radius: v })} />
              <button type="button" className={btn} title="Split into per-corner radii" onClick={() => edit({ radii: [s.radius ?? 0, s.radius ?? 0, s.radius ?? 0, s.radius ?? 0] })}>Corners</button>
            </div>
          )}
        </Section>
      )}
      <Section title="Effects">
        <div className="mb-1.5 flex flex-wrap gap-1">
          <button type="button" className={btn} onClick={() => addEffect({ kind: 'shadow', type: 'drop', offsetX: 0, offsetY: 4, blur: 12, color: 'rgba(0, 0, 0, 0.45)' })}>+ Drop shadow</button>
          <button type="button" className={btn} onClick={() => addEffect({ kind: 'shadow', type: 'inner', offsetX: 0, offsetY: 4, blur: 8, color: 'rgba(0, 0, 0, 0.4)' })}>+ Inner shadow</button>
          <button type="button" className={btn} onClick={() => addEffect({ kind: 'blur', radius: 6 })}>+ Layer blur</button>
        </div>
        <ul className="space-y-1">
          {(s.effects ?? []).map((ef, i) => {
            const setEffect = (patch: Partial<Effect>) => edit({ effects: (s.effects ?? []).map((x, j) => (j === i ? ({ ...x, ...patch } as Effect) : x)) });
            return (
              <li key={i} className="space-y-1 rounded border border-line/60 p-1 text-[11px] text-fg-dim" data-canvix-effect={i}>
                <div className="flex items-center gap-1">
                  <span className="flex-1">{ef.kind === 'blur' ? 'Layer blur' : `${ef.type === 'drop' ? 'Drop' : 'Inner'} shadow`}</span>
                  <button type="button" className="hover:text-red-300" title="Remove effect" onClick={() => edit({ effects: (s.effects ?? []).filter((_, j) => j !== i) })}>×</button>
                </div>
                {ef.kind === 'blur' ? (
                  <Num label="Radius" value={ef.radius} min={0} onChange={(v) => setEffect({ radius: v })} />
                ) : (
                  <>
                    <div className="grid grid-cols-3 gap-1">
                      <Num label="X" value={ef.offsetX} onChange={(v) => setEffect({ offsetX: v })} />
                      <Num label="Y" value={ef.offsetY} onChange={(v) => setEffect({ offsetY: v })} />
                      <Num label="Blur" value={ef.blur} min={0} onChange={(v) => setEffect({ blur: v })} />
                    </div>
                    <ColorField label="Colour" value={ef.color} onChange={(v) => setEffect({ color: v })} />
                  </>
                )}
              </li>
            );
          })}
        </ul>
      </Section>
      {sel.every((x) => x.kind === 'text') && (
        <Section title="Typography">
          <div className="space-y-1.5">
            <LiveText key={s.id} value={s.text ?? ''} onStart={() => docOps.pushHistory()} onChange={(text) => docOps.updateShapes(ids, { text })} />
            <label className="flex items-center gap-1 text-[10px] text-fg-dim">
              Font
              <input className={input} key={s.fontFamily} defaultValue={s.fontFamily ?? 'Inter'} onKeyDown={textKeys} onBlur={(e) => !unchanged(e) && edit({ fontFamily: e.currentTarget.value || undefined })} />
            </label>
            <div className={grid2}>
              <Num label="Size" value={s.fontSize ?? 16} min={1} onChange={(v) => edit({ fontSize: v })} />
              <Num label="Weight" value={Number(s.fontWeight ?? 400)} step={100} onChange={(v) => edit({ fontWeight: v })} />
              <Num label="Line" value={s.lineHeight ?? 1.25} step={0.05} onChange={(v) => edit({ lineHeight: v })} />
              <Num label="Letter" value={s.letterSpacing ?? 0} step={0.1} onChange={(v) => edit({ letterSpacing: v })} />
              <Pick label="Align" value={s.textAlign} options={[['left', 'Left'], ['center', 'Center'], ['right', 'Right']]} onChange={(v) => edit({ textAlign: v })} />
              <Pick label="Case" value={(s.textCase ?? '') as string} options={[['', 'As typed'], ['upper', 'Upper'], ['lower', 'Lower'], ['title', 'Title']]} onChange={(v) => edit({ textCase: (v || null) as Shape['textCase'] })} />
              <Pick label="Deco" value={(s.textDecoration ?? '') as string} options={[['', 'None'], ['underline', 'Underline'], ['strikethrough', 'Strikethrough']]} onChange={(v) => edit({ textDecoration: (v || null) as Shape['textDecoration'] })} />
            </div>
          </div>
        </Section>
      )}
      {s.kind === 'frame' && (
        <Section title="Auto layout">
          <div className="space-y-1.5">
            <Pick label="Direction" value={s.layoutMode ?? 'none'} options={[['none', 'None'], ['horizontal', 'Horizontal'], ['vertical', 'Vertical']]} onChange={(v) => edit({ layoutMode: v })} />
            {isAutoLayout(s) && (
              <>
                <div className={grid2}>
                  <Num label="Spacing" value={s.itemSpacing ?? 0} onChange={(v) => edit({ itemSpacing: v })} />
                  <Num label="Pad T" value={s.paddingTop ?? 0} onChange={(v) => edit({ paddingTop: v })} />
                  <Num label="Pad R" value={s.paddingRight ?? 0} onChange={(v) => edit({ paddingRight: v })} />
                  <Num label="Pad B" value={s.paddingBottom ?? 0} onChange={(v) => edit({ paddingBottom: v })} />
                  <Num label="Pad L" value={s.paddingLeft ?? 0} onChange={(v) => edit({ paddingLeft: v })} />
                </div>
                <Pick label="Primary" value={s.primaryAxisAlign} options={[['min', 'Start'], ['center', 'Center'], ['max', 'End'], ['space-between', 'Space between']]} onChange={(v) => edit({ primaryAxisAlign: v })} />
                <Pick label="Counter" value={s.counterAxisAlign} options={[['min', 'Start'], ['center', 'Center'], ['max', 'End']]} onChange={(v) => edit({ counterAxisAlign: v })} />
              </>
            )}
            <div className={grid2}>
              <Pick label="W sizing" value={s.layoutSizingH} options={[['fixed', 'Fixed'], ['hug', 'Hug'], ['fill', 'Fill']]} onChange={(v) => edit({ layoutSizingH: v })} />
              <Pick label="H sizing" value={s.layoutSizingV} options={[['fixed', 'Fixed'], ['hug', 'Hug'], ['fill', 'Fill']]} onChange={(v) => edit({ layoutSizingV: v })} />
            </div>
            <label className="flex items-center gap-1.5 text-[11px] text-fg-dim">
              <input type="checkbox" checked={!!s.clipContent} onChange={(e) => edit({ clipContent: e.target.checked })} /> Clip content
            </label>
          </div>
        </Section>
      )}
      {parent && (
        <Section title={isAutoLayout(parent) ? 'Layout child' : 'Constraints'}>
          <div className={grid2}>
            {isAutoLayout(parent) ? (
              <>
                <Pick label="W sizing" value={s.layoutSizingH} options={[['fixed', 'Fixed'], ['hug', 'Hug'], ['fill', 'Fill']]} onChange={(v) => edit({ layoutSizingH: v })} />
                <Pick label="H sizing" value={s.layoutSizingV} options={[['fixed', 'Fixed'], ['hug', 'Hug'], ['fill', 'Fill']]} onChange={(v) => edit({ layoutSizingV: v })} />
                <Pick label="Position" value={s.layoutPositioning ?? 'auto'} options={[['auto', 'Auto'], ['absolute', 'Absolute']]} onChange={(v) => edit({ layoutPositioning: v })} />
              </>
            ) : (
              <>
                <Pick label="H" value={s.constraintH} options={[['left', 'Left'], ['right', 'Right'], ['left-right', 'Left & right'], ['center', 'Center'], ['scale', 'Scale']]} onChange={(v) => edit({ constraintH: v })} />
                <Pick label="V" value={s.constraintV} options={[['top', 'Top'], ['bottom', 'Bottom'], ['top-bottom', 'Top & bottom'], ['center', 'Center'], ['scale', 'Scale']]} onChange={(v) => edit({ constraintV: v })} />
              </>
            )}
          </div>
        </Section>
      )}
      <ComponentSection s={s} shapes={shapes} />
      <Section title="Prototype">
        <div className="space-y-1.5">
          <Pick
            label="On click"
            value={!s.prototype ? '' : s.prototype.action === 'back' ? 'back' : (s.prototype.target ?? '')}
            options={[['', 'None'], ['back', 'Back'], ...frames.map((f) => [f.id, `Navigate to… ${f.name}`] as [string, string])]}
            onChange={(v) => docOps.setPrototype(s.id, v === '' ? null : v === 'back' ? { trigger: 'click', action: 'back', transition: s.prototype?.transition ?? 'instant' } : { trigger: 'click', action: 'navigate', target: v, transition: s.prototype?.transition ?? 'instant' })}
          />
          {s.prototype && (
            <Pick label="Transition" value={s.prototype.transition} options={[['instant', 'Instant'], ['dissolve', 'Dissolve'], ['slide', 'Slide']]} onChange={(v) => docOps.setPrototype(s.id, { ...s.prototype!, transition: v })} />
          )}
        </div>
      </Section>
    </>
  );
}

function ComponentSection({ s, shapes }: { s: Shape; shapes: Shape[] }) {
  const isInstanceRoot = !!s.linkedMainId && s.linkedNodeId === s.linkedMainId;
  const main = isInstanceRoot ? shapes.find((x) => x.id === s.linkedMainId) : undefined;
  const set = main?.parentId ? shapes.find((x) => x.id === main.parentId && x.isVariantSet) : undefined;
  const variantKeys = set ? [...new Set(shapes.filter((x) => x.parentId === set.id && x.isMain).flatMap((x) => Object.keys(x.variantProps ?? {})))] : [];
  const propsText = Object.entries(s.variantProps ?? {}).map(([k, v]) => `${k}=${v}`).join(', ');
  return (
    <Section title="Component">
      <div className="flex flex-wrap gap-1">
        {!s.linkedMainId && (
          <button type="button" className={btn} onClick={() => docOps.toggleMainComponent(s.id)}>{s.isMain ? '✓ Main' : 'Mark as main'}</button>
        )}
        {s.isMain && <button type="button" className={btn} onClick={() => docOps.createInstance(s.id)}>Create instance</button>}
        {s.linkedMainId && (
          <>
            <button type="button" className={btn} onClick={() => docOps.syncFromMain(s.id)}>Sync from main</button>
            <button type="button" className={btn} onClick={() => docOps.resetInstanceOverrides(s.id)}>Reset overrides</button>
            <button type="button" className={btn} onClick={() => docOps.detachInstance(s.id)}>Detach</button>
          </>
        )}
      </div>
      {s.kind === 'frame' && (
        <label className="mt-1.5 flex items-start gap-1.5 text-[11px] text-fg-dim">
          <input type="checkbox" checked={!!s.isVariantSet} onChange={() => docOps.toggleVariantSet(s.id)} />
          Treat this frame as a variant set (its main children are the variants)
        </label>
      )}
      {s.isMain && (
        <label className="mt-1.5 flex items-center gap-1 text-[10px] text-fg-dim">
          Variant props
          <input className={input} placeholder="size=L, tone=dark" key={propsText} defaultValue={propsText} onKeyDown={textKeys} onBlur={(e) => {
            if (unchanged(e)) return;
            const props: Record<string, string> = {};
            for (const part of e.currentTarget.value.split(',')) {
              const [k, v] = part.split('=').map((x) => x?.trim());
              if (k && v) props[k] = v;
            }
            docOps.setVariantProps(s.id, props);
          }} />
        </label>
      )}
      {variantKeys.map((k) => {
        const values = [...new Set(shapes.filter((x) => x.parentId === set!.id && x.isMain).map((x) => x.variantProps?.[k]).filter((v): v is string => !!v))];
        return (
          <div key={k} className="mt-1">
            <Pick label={k} value={s.variantSelection?.[k] ?? values[0]} options={values.map((v) => [v, v] as [string, string])} onChange={(v) => docOps.setVariantSelection(s.id, { ...(s.variantSelection ?? {}), [k]: v })} />
          </div>
        );
      })}
    </Section>
  );
}

// ---------------------------------------------------------------- alignment

export function AlignmentPanel() {
  const count = useStore(useCanvixDoc, (s) => s.selection.size);
  if (count < 2) return null;
  const b = (label: string, glyph: string, run: () => void, enabled = true) => (
    <button type="button" className={btn} title={label} aria-label={label} disabled={!enabled} onClick={run}>{glyph}</button>
  );
  return (
    <Section title="Alignment">
      <div className="flex flex-wrap gap-1">
        {b('Align left', '⇤', () => align('left'))}
        {b('Align center', '↔', () => align('center'))}
        {b('Align right', '⇥', () => align('right'))}
        {b('Align top', '⤒', () => align('top'))}
        {b('Align middle', '↕', () => align('middle'))}
        {b('Align bottom', '⤓', () => align('bottom'))}
        {b(count >= 3 ? 'Distribute horizontally (equal gap)' : 'Distribute horizontally — needs 3+ selected', '⋯', () => distribute('x'), count >= 3)}
        {b(count >= 3 ? 'Distribute vertically (equal gap)' : 'Distribute vertically — needs 3+ selected', '⋮', () => distribute('y'), count >= 3)}
      </div>
    </Section>
  );
}
