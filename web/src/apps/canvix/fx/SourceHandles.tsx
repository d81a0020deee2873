// The box of the selected source layer over the stage: drag it to move the layer, drag a corner
// to size it, drag the handle above it to rotate a shape.
import { useEffect, useState } from 'react';
import { useStore } from 'zustand';
import { assetUrl } from '../../../lib/assetUrl';
import { EFFECT_BY_ID, isSource, TEXT_FONTS } from './catalog';
import { clamp, paramDef, type FxLayer, type FxScene } from './scene';
import { imageSize } from './sources';
import { fxOps, useFxStore } from './store';

const MIN_SIDE = 0.02;
const num = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

/** A source layer's box in scene fractions: centre (y down), size and rotation in degrees. */
export interface SourceBox { cx: number; cy: number; w: number; h: number; rotation: number }

let measurer: CanvasRenderingContext2D | null = null;
function textWidth(line: string, font: string): number {
  if (!measurer && typeof document !== 'undefined') measurer = document.createElement('canvas').getContext('2d');
  // Without a canvas to measure with, an em-ish guess from the font size.
  if (!measurer) return line.length * 0.6 * (Number(/(\d+(?:\.\d+)?)px/.exec(font)?.[1]) || 10);
  measurer.font = font;
  return measurer.measureText(line).width;
}

/** The box a source layer draws into, from its params (media needs its natural size). */
export function sourceBox(layer: FxLayer, sw: number, sh: number, media: [number, number] | null): SourceBox | null {
  const p = layer.params;
  const cx = num(p.x, 0.5);
  const cy = 1 - num(p.y, 0.5);
  let w: number;
  let h: number;
  let rotation = 0;
  if (layer.effectId === 'srcShape') {
    w = num(p.width, 0.4);
    h = num(p.height, 0.4);
    rotation = num(p.rotation, 0);
  } else if (layer.effectId === 'srcText') {
    const lines = String(p.content ?? '').split('\n');
    const size = num(p.size, 0.14);
    const font = `${num(p.weight, 600)} ${size * sh}px ${TEXT_FONTS[num(p.font, 0)] ?? TEXT_FONTS[0]}`;
    h = lines.length * size * 1.2;
    w = Math.max(...lines.map((l) => textWidth(l, font))) / sw;
  } else if (layer.effectId === 'srcImage' || layer.effectId === 'srcVideo') {
    if (!media) return null;
    const fit = Math.min(sw / media[0], sh / media[1]) * num(p.scale, 1);
    w = (media[0] * fit) / sw;
    h = (media[1] * fit) / sh;
  } else return null;
  return { cx, cy, w: Math.max(MIN_SIDE, w), h: Math.max(MIN_SIDE, h), rotation };
}

/** The params a drag gives; `at` is the pointer in scene fractions (y down), `from` where it began. */
export function dragParams(
  kind: 'move' | 'rotate' | 'corner', layer: FxLayer, box: SourceBox, from: [number, number], at: [number, number],
  sw: number, sh: number, media: [number, number] | null,
): Record<string, number> {
  const fit = (key: string, v: number) => {
    const d = paramDef(layer.effectId, key);
    return d?.type === 'number' ? clamp(v, d.min!, d.max!) : v;
  };
  const p = layer.params;
  if (kind === 'move') {
    return { x: fit('x', num(p.x, 0.5) + at[0] - from[0]), y: fit('y', num(p.y, 0.5) - (at[1] - from[1])) };
  }
  // Offsets in scene pixels, so that angles are true whatever the aspect ratio.
  const dx = (at[0] - box.cx) * sw;
  const dy = (at[1] - box.cy) * sh;
  if (kind === 'rotate') {
    let deg = (Math.atan2(dy, dx) * 180) / Math.PI + 90;
    deg = ((((deg + 180) % 360) + 360) % 360) - 180;
    return { rotation: fit('rotation', Math.round(deg)) };
  }
  const r = (-box.rotation * Math.PI) / 180;
  const ox = Math.abs(dx * Math.cos(r) - dy * Math.sin(r));
  const oy = Math.abs(dx * Math.sin(r) + dy * Math.cos(r));
  if (layer.effectId === 'srcShape') return { width: fit('width', (2 * ox) / sw), height: fit('height', (2 * oy) / sh) };
  if (layer.effectId === 'srcText') {
    const lines = String(p.content ?? '').split('\n').length;
    return { size: fit('size', (2 * oy) / sh / (1.2 * lines)) };
  }
  if (!media) return {};
  const base = Math.min(sw / media[0], sh / media[1]);
  const sx = (2 * ox) / (media[0] * base);
  const sy = (2 * oy) / (media[1] * base);
  return { scale: fit('scale', (sx + sy) / 2) };
}

/** The natural size of an image or video layer's file. */
function useMediaSize(layer: FxLayer | undefined): [number, number] | null {
  const file = layer && (layer.effectId === 'srcImage' || layer.effectId === 'srcVideo') ? String(layer.params.file ?? '') : '';
  const video = layer?.effectId === 'srcVideo';
  const [size, setSize] = useState<{ file: string; size: [number, number] | null }>({ file: '', size: null });
  useEffect(() => {
    if (!file) return;
    let live = true;
    if (!video) {
      void imageSize(file).then((s) => live && setSize({ file, size: s }));
    } else {
      const el = document.createElement('video');
      el.preload = 'metadata';
      el.onloadedmetadata = () => live && setSize({ file, size: [el.videoWidth, el.videoHeight] });
      el.src = /^(data:|https?:|blob:)/.test(file) ? file : assetUrl(file);
    }
    return () => {
      live = false;
    };
  }, [file, video]);
  return size.file === file ? size.size : null;
}

export function SourceHandles({ scene, box }: { scene: FxScene; box: { w: number; h: number } }) {
  const selectedId = useStore(useFxStore, (s) => s.selectedId);
  const layer = scene.layers.find((l) => l.id === selectedId && isSource(l.effectId) && !l.hidden);
  const media = useMediaSize(layer);
  if (!layer || !box.w || !box.h) return null;
  const b = sourceBox(layer, scene.width, scene.height, media);
  if (!b) return null;
  const rotates = !!EFFECT_BY_ID[layer.effectId].params.find((p) => p.key === 'rotation');

  const start = (kind: 'move' | 'rotate' | 'corner') => (e: React.PointerEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const frame = (e.currentTarget as HTMLElement).closest('[data-fx-handles]')!.parentElement!.getBoundingClientRect();
    const toScene = (ev: { clientX: number; clientY: number }): [number, number] => [
      (ev.clientX - frame.left) / frame.width,
      (ev.clientY - frame.top) / frame.height,
    ];
    const from = toScene(e);
    const first = layer;
    const onMove = (ev: PointerEvent) => {
      const patch = dragParams(kind, first, b, from, toScene(ev), scene.width, scene.height, media);
      if (Object.keys(patch).length) fxOps.setParams(first.id, patch);
    };
    const onUp = () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
  };

  const w = b.w * box.w;
  const h = b.h * box.h;
  const corner = 'absolute h-2.5 w-2.5 rounded-sm border border-fuchsia-300 bg-[#0d131a]';
  return (
    <div className="pointer-events-none absolute inset-0" data-fx-handles={layer.name}>
      <div
        className="pointer-events-auto absolute cursor-move border border-dashed border-fuchsia-300/80"
        style={{ left: b.cx * box.w - w / 2, top: b.cy * box.h - h / 2, width: w, height: h, transform: `rotate(${b.rotation}deg)` }}
        onPointerDown={start('move')}
        data-fx-handle="move"
      >
        {(['-left-1.5 -top-1.5', '-right-1.5 -top-1.5', '-left-1.5 -bottom-1.5', '-right-1.5 -bottom-1.5'] as const).map((pos) => (
          <div key={pos} className={`${corner} ${pos} cursor-nwse-resize`} onPointerDown={start('corner')} data-fx-handle="corner" />
        ))}
        {rotates && (
          <div className="absolute -top-6 left-1/2 h-3 w-3 -translate-x-1/2 cursor-grab rounded-full border border-fuchsia-300 bg-[#0d131a]"
            title="Rotate" onPointerDown={start('rotate')} data-fx-handle="rotate" />
        )}
      </div>
    </div>
  );
}
