// Drawing of a design page as SVG: frames hold their children, auto-layout boxes replace the
// stored ones, and colour variables resolve for the active mode. The canvas, the prototype player
// and the SVG export draw through this.
import { Fragment, memo, type CSSProperties, type ReactNode } from 'react';
import { assetUrl } from '../../lib/assetUrl';
import { blurReach, boundsOf, effectBox, resolveColor, rotatedBounds, withThemeFallback } from './doc';
import { applyAutoLayout } from './layout';
import { useTintedHref } from './svgTint';
import { textLines } from './textWrap';
import type { Box, Effect, PathPoint, Shape, Variable } from './types';

export interface DrawContext {
  variables: Variable[];
  modeId: string;
  /** Prefix of ids inside definitions, so that two drawings on one page never share one. */
  idPrefix: string;
}

export function pathData(points: PathPoint[], closed: boolean, b: Box): string {
  if (points.length === 0) return '';
  const X = (u: number) => b.x + u * b.w;
  const Y = (v: number) => b.y + v * b.h;
  let d = `M${X(points[0].x)} ${Y(points[0].y)}`;
  const n = points.length;
  const segs = closed ? n : n - 1;
  for (let i = 0; i < segs; i++) {
    const a = points[i];
    const c = points[(i + 1) % n];
    if (a.cpOutX !== undefined || c.cpInX !== undefined) {
      d += ` C${X(a.cpOutX ?? a.x)} ${Y(a.cpOutY ?? a.y)} ${X(c.cpInX ?? c.x)} ${Y(c.cpInY ?? c.y)} ${X(c.x)} ${Y(c.y)}`;
    } else d += ` L${X(c.x)} ${Y(c.y)}`;
  }
  return closed ? `${d} Z` : d;
}

function roundedRectPath(b: Box, r: [number, number, number, number]): string {
  const max = Math.min(b.w, b.h) / 2;
  const [tl, tr, br, bl] = r.map((v) => Math.max(0, Math.min(max, v)));
  const { x, y, w, h } = b;
  return (
    `M${x + tl} ${y} H${x + w - tr} A${tr} ${tr} 0 0 1 ${x + w} ${y + tr} V${y + h - br} ` +
    `A${br} ${br} 0 0 1 ${x + w - br} ${y + h} H${x + bl} A${bl} ${bl} 0 0 1 ${x} ${y + h - bl} V${y + tl} A${tl} ${tl} 0 0 1 ${x + tl} ${y} Z`
  );
}

/** The image a shape shows: a data URL as it is, a local file through the asset protocol. */
export function imageHref(path: string | undefined): string | undefined {
  if (!path) return undefined;
  return path.startsWith('/') ? assetUrl(path) : path;
}

/**
 * The effects as one filter over an explicit region in user units: the box plus room for each
 * blur and offset. Drop shadows are built from plain primitives, which every SVG viewer draws
 * (librsvg, for one, draws nothing of a shape whose filter uses feDropShadow).
 */
function effectFilter(id: string, effects: Effect[], region: Box, color: (c: string) => string): ReactNode {
  const pad = 2;
  // An inner shadow is the outside of the shape moved in: the region holds as much of the outside
  // as its offset and blur carry in, or the part moved in from beyond the region would be empty.
  const inner = Math.max(0, ...effects.map((e) =>
    e.kind === 'shadow' && e.type === 'inner' ? Math.max(Math.abs(e.offsetX), Math.abs(e.offsetY)) + blurReach(e.blur) : 0));
  const reach = boundsOf([effectBox(region, effects), { x: region.x - inner, y: region.y - inner, w: region.w + 2 * inner, h: region.h + 2 * inner }])!;
  return (
    <filter id={id} filterUnits="userSpaceOnUse" x={reach.x - pad} y={reach.y - pad} width={reach.w + 2 * pad} height={reach.h + 2 * pad}>
      {effects.map((e, i) => {
        // Each effect works on what the ones before it made.
        const prev = i === 0 ? 'SourceGraphic' : `e${i - 1}`;
        if (e.kind === 'blur') return <feGaussianBlur key={i} in={prev} stdDeviation={e.radius / 2} result={`e${i}`} />;
        // Moved first, then blurred: a blur made in place would be cut at the region's edge
        // before the offset carries that edge into view.
        if (e.type === 'drop')
          return (
            <Fragment key={i}>
              <feOffset in="SourceAlpha" dx={e.offsetX} dy={e.offsetY} result={`off${i}`} />
              <feGaussianBlur in={`off${i}`} stdDeviation={e.blur / 2} result={`blur${i}`} />
              <feFlood floodColor={color(e.color)} result={`col${i}`} />
              <feComposite in={`col${i}`} in2={`blur${i}`} operator="in" result={`sh${i}`} />
              <feMerge result={`e${i}`}>
                <feMergeNode in={`sh${i}`} />
                <feMergeNode in={prev} />
              </feMerge>
            </Fragment>
          );
        return (
          <Fragment key={i}>
            <feComponentTransfer in="SourceAlpha" result={`inv${i}`}>
              <feFuncA type="table" tableValues="1 0" />
            </feComponentTransfer>
            <feGaussianBlur in={`inv${i}`} stdDeviation={e.blur / 2} result={`blur${i}`} />
            <feOffset in={`blur${i}`} dx={e.offsetX} dy={e.offsetY} result={`off${i}`} />
            <feFlood floodColor={color(e.color)} result={`col${i}`} />
            <feComposite in={`col${i}`} in2={`off${i}`} operator="in" result={`sh${i}`} />
            <feComposite in={`sh${i}`} in2="SourceAlpha" operator="in" result={`in${i}`} />
            <feMerge result={`e${i}`}>
              <feMergeNode in={prev} />
              <feMergeNode in={`in${i}`} />
            </feMerge>
          </Fragment>
        );
      })}
    </filter>
  );
}

/**
 * Where a line's baseline sits below the top of its line box, placed as CSS places it (the
 * half-leading above an ascent of about 0.95 em in a 1.2 em content box), so the canvas, its
 * exports and the inline editor agree. Each line carries its own y: WebKit and librsvg do not
 * apply a baseline attribute of <text> to the <tspan>s that hold the words.
 */
export const firstBaseline = (size: number, lineHeight: number) => (lineHeight - 1.2 * size) / 2 + 0.95 * size;

function ShapeBody({ s, ctx }: { s: Shape; ctx: DrawContext }) {
  const color = (c: string | undefined) => withThemeFallback(resolveColor(c, ctx.variables, ctx.modeId));
  const defs: ReactNode[] = [];
  let fill = color(s.fill) ?? 'transparent';
  // An image layer's picture: its file, else the data it was made with (an illustration); an SVG
  // drawn in currentColor takes the layer's fill as that colour.
  const source = s.kind === 'image' ? s.filePath || s.fillImage || undefined : undefined;
  const tintedSource = useTintedHref(source, fill);
  const gid = `${ctx.idPrefix}g-${s.id}`;
  if (s.fillGradient && s.fillGradient.stops.length) {
    const stops = s.fillGradient.stops.map((st, i) => <stop key={i} offset={st.offset} stopColor={color(st.color)} />);
    if (s.fillGradient.kind === 'radial') defs.push(<radialGradient key="g" id={gid}>{stops}</radialGradient>);
    else {
      const a = (((s.fillGradient.angle ?? 90) - 90) * Math.PI) / 180;
      const dx = Math.cos(a) / 2;
      const dy = Math.sin(a) / 2;
      defs.push(
        <linearGradient key="g" id={gid} x1={0.5 - dx} y1={0.5 - dy} x2={0.5 + dx} y2={0.5 + dy}>
          {stops}
        </linearGradient>,
      );
    }
    fill = `url(#${gid})`;
  }
  if (s.fillImage && s.kind !== 'image') {
    const pid = `${ctx.idPrefix}p-${s.id}`;
    defs.push(
      <pattern key="p" id={pid} patternUnits="objectBoundingBox" width="1" height="1">
        <image href={imageHref(s.fillImage)} x="0" y="0" width={s.w} height={s.h} preserveAspectRatio="xMidYMid slice" />
      </pattern>,
    );
    fill = `url(#${pid})`;
  }
  if (s.kind === 'text') fill = fill === 'transparent' ? 'currentColor' : fill;
  const stroke = color(s.stroke);
  const style: CSSProperties = {
    fill: s.kind === 'path' && !s.closed ? 'none' : fill,
    fillRule: s.fillRule,
    stroke: stroke && stroke !== 'transparent' && (s.strokeWidth ?? 1) > 0 ? stroke : 'none',
    strokeWidth: s.strokeWidth ?? 1,
    strokeDasharray: s.strokeDash?.length ? s.strokeDash.join(' ') : undefined,
    strokeLinecap: s.strokeCap,
    strokeLinejoin: s.strokeJoin,
  };
  if (s.kind === 'path' && !s.closed && fill !== 'transparent' && fill !== 'none') style.fill = fill;
  const b = { x: s.x, y: s.y, w: s.w, h: s.h };
  let body: ReactNode;
  switch (s.kind) {
    case 'ellipse':
      body = <ellipse cx={s.x + s.w / 2} cy={s.y + s.h / 2} rx={Math.abs(s.w) / 2} ry={Math.abs(s.h) / 2} style={style} />;
      break;
    case 'path': {
      const d = [pathData(s.points ?? [], !!s.closed, b), ...(s.subpaths ?? []).map((p) => pathData(p, true, b))].join(' ');
      body = <path d={d} style={style} />;
      break;
    }
    case 'text': {
      const size = s.fontSize ?? 16;
      const lh = (s.lineHeight ?? 1.25) * size;
      const anchor = s.textAlign === 'center' ? 'middle' : s.textAlign === 'right' ? 'end' : 'start';
      const tx = s.textAlign === 'center' ? s.x + s.w / 2 : s.textAlign === 'right' ? s.x + s.w : s.x;
      const family = s.fontFamily ?? 'Inter, system-ui, sans-serif';
      const weight = s.fontWeight ?? 400;
      const lines = textLines(s);
      body = (
        <text
          x={tx}
          y={s.y}
          textAnchor={anchor}
          style={{
            fill,
            fontSize: size,
            fontFamily: family,
            fontWeight: weight,
            letterSpacing: s.letterSpacing,
            textDecoration: s.textDecoration === 'strikethrough' ? 'line-through' : (s.textDecoration ?? undefined),
            stroke: style.stroke,
            strokeWidth: style.strokeWidth,
          }}
        >
          {lines.map((l, i) => (
            <tspan key={i} x={tx} y={s.y + i * lh + firstBaseline(size, lh)}>
              {l || ' '}
            </tspan>
          ))}
        </text>
      );
      break;
    }
    case 'image': {
      // A rounded image is clipped to the same outline its stroke follows.
      const rid = `${ctx.idPrefix}r-${s.id}`;
      const rounded = radiiOf(s) !== null;
      if (rounded) defs.push(<clipPath key="r" id={rid}>{boxOutline(s, {})}</clipPath>);
      body = (
        <g>
          <image
            href={tintedSource ?? imageHref(source)}
            x={s.x}
            y={s.y}
            width={Math.abs(s.w)}
            height={Math.abs(s.h)}
            preserveAspectRatio="xMidYMid slice"
            clipPath={rounded ? `url(#${rid})` : undefined}
          />
          {style.stroke !== 'none' && boxOutline(s, { ...style, fill: 'none' })}
        </g>
      );
      break;
    }
    default:
      body = boxOutline(s, style);
  }
  return (
    <g data-canvix-body="">
      {defs.length > 0 && <defs>{defs}</defs>}
      {body}
    </g>
  );
}

/** The corner radii of a box shape, or null when every corner is square. */
function radiiOf(s: Shape): [number, number, number, number] | null {
  const radii = s.radii ?? (s.radius ? [s.radius, s.radius, s.radius, s.radius] : null);
  return radii && radii.some((r) => r > 0) ? (radii as [number, number, number, number]) : null;
}

/** The box of a shape with its corners: a rect, or a path where the corners differ. */
function boxOutline(s: Shape, style: CSSProperties): ReactNode {
  const radii = radiiOf(s);
  if (radii && !radii.every((r) => r === radii[0])) return <path d={roundedRectPath(s, radii)} style={style} />;
  return <rect x={s.x} y={s.y} width={Math.max(0, s.w)} height={Math.max(0, s.h)} rx={radii?.[0] || undefined} style={style} />;
}

function shapeTransform(s: Shape): string | undefined {
  const cx = s.x + s.w / 2;
  const cy = s.y + s.h / 2;
  const parts: string[] = [];
  if (s.rotation) parts.push(`rotate(${s.rotation} ${cx} ${cy})`);
  if (s.flipX || s.flipY) parts.push(`translate(${cx} ${cy}) scale(${s.flipX ? -1 : 1} ${s.flipY ? -1 : 1}) translate(${-cx} ${-cy})`);
  return parts.length ? parts.join(' ') : undefined;
}

export interface DrawOptions {
  ctx: DrawContext;
  /** Top-level trees to draw, or all when absent. */
  only?: Set<string>;
  onShapeAttrs?: (s: Shape) => Record<string, unknown> | undefined;
}

/** The box a shape's own drawing covers in its own units, its stroke included. */
function ownBox(s: Shape): Box {
  const half = (s.strokeWidth ?? 1) / 2;
  return { x: Math.min(s.x, s.x + s.w) - half, y: Math.min(s.y, s.y + s.h) - half, w: Math.abs(s.w) + 2 * half, h: Math.abs(s.h) + 2 * half };
}

function ShapeGroup({ s, ctx, attrs, region, children }: { s: Shape; ctx: DrawContext; attrs?: Record<string, unknown>; region: Box; children?: ReactNode }) {
  const effects = s.effects ?? [];
  const fid = `${ctx.idPrefix}f-${s.id}`;
  const cid = `${ctx.idPrefix}c-${s.id}`;
  const filterDef = effects.length > 0 ? effectFilter(fid, effects, region, (c) => resolveColor(c, ctx.variables, ctx.modeId) ?? c) : null;
  const clip = s.kind === 'frame' && s.clipContent;
  return (
    <g
      data-shape-id={s.id}
      data-shape-kind={s.kind}
      transform={shapeTransform(s)}
      opacity={s.opacity !== undefined && s.opacity < 1 ? s.opacity : undefined}
      filter={filterDef ? `url(#${fid})` : undefined}
      {...attrs}
    >
      {(filterDef || clip) && (
        <defs>
          {filterDef}
          {clip && (
            <clipPath id={cid}>
              <rect x={s.x} y={s.y} width={Math.max(0, s.w)} height={Math.max(0, s.h)} rx={s.radius || undefined} />
            </clipPath>
          )}
        </defs>
      )}
      <ShapeBody s={s} ctx={ctx} />
      {children !== undefined && <g clipPath={clip ? `url(#${cid})` : undefined}>{children}</g>}
    </g>
  );
}

// A shape without children draws again only when it, the colours or its attributes change, so
// that an edit of a few layers among thousands redraws those few.
const Leaf = memo(
  function Leaf({ s, ctx, attrs }: { s: Shape; ctx: DrawContext; attrs?: Record<string, unknown> }) {
    return <ShapeGroup s={s} ctx={ctx} attrs={attrs} region={ownBox(s)} />;
  },
  (a, b) => a.s === b.s && a.ctx === b.ctx && sameAttrs(a.attrs, b.attrs),
);

function sameAttrs(a: Record<string, unknown> | undefined, b: Record<string, unknown> | undefined): boolean {
  if (a === b) return true;
  const ka = Object.keys(a ?? {});
  const kb = Object.keys(b ?? {});
  if (ka.length !== kb.length) return false;
  return ka.every((k) => JSON.stringify(a![k]) === JSON.stringify(b?.[k]));
}

/** The drawn page: top-level trees in list order, each frame's children after its own fill. */
export function DrawShapes({ shapes, options }: { shapes: Shape[]; options: DrawOptions }) {
  const laid = applyAutoLayout(shapes);
  const byParent = new Map<string | null, Shape[]>();
  const ids = new Set(laid.map((s) => s.id));
  for (const s of laid) {
    const p = s.parentId && ids.has(s.parentId) ? s.parentId : null;
    const list = byParent.get(p) ?? [];
    list.push(s);
    byParent.set(p, list);
  }
  const { ctx } = options;
  // The box a shape's drawing covers in its own units: its stroke, and the children a frame
  // does not clip.
  const drawnBox = (s: Shape): Box => {
    let box = ownBox(s);
    if (s.kind === 'frame' && !s.clipContent)
      for (const k of byParent.get(s.id) ?? []) if (!k.hidden) box = boundsOf([box, rotatedBounds({ ...drawnBox(k), rotation: k.rotation })]) ?? box;
    return box;
  };
  const seen = new Set<string>();
  const draw = (s: Shape): ReactNode => {
    if (s.hidden || seen.has(s.id)) return null;
    seen.add(s.id);
    const kids = s.kind === 'frame' ? (byParent.get(s.id) ?? []) : [];
    const attrs = options.onShapeAttrs?.(s);
    if (kids.length === 0) return <Leaf key={s.id} s={s} ctx={ctx} attrs={attrs} />;
    return (
      <ShapeGroup key={s.id} s={s} ctx={ctx} attrs={attrs} region={drawnBox(s)}>
        {kids.map(draw)}
      </ShapeGroup>
    );
  };
  const roots = byParent.get(null) ?? [];
  return <>{roots.filter((s) => !options.only || options.only.has(s.id)).map(draw)}</>;
}

/** Laid-out boxes by id, for hit boxes and overlays. */
export function laidOutById(shapes: Shape[]): Map<string, Shape> {
  return new Map(applyAutoLayout(shapes).map((s) => [s.id, s]));
}

export const visualBounds = (s: Shape): Box => rotatedBounds(s);
