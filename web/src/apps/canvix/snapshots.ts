// Snapshots of an FX scene or a 3D model placed as an image in a design project: in the design
// worked in last, at the snapshot's own aspect, with the view brought to it.
import { bringIntoView } from './editing';
import { projectOps, lastDesignProject, useCanvixProjects } from './projects';
import { docOps } from './store';
import type { Box } from './types';

/** The size a PNG's header gives, or null for bytes that are not a PNG. */
export function pngSize(bytes: Uint8Array): { w: number; h: number } | null {
  const sig = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (bytes.length < 24 || sig.some((b, i) => bytes[i] !== b)) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const w = view.getUint32(16);
  const h = view.getUint32(20);
  return w > 0 && h > 0 ? { w, h } : null;
}

/** A snapshot's box: its longer side 512, centred on (500, 350); square when its size is unknown. */
export function snapshotBox(size: { w: number; h: number } | null, longest = 512): Box {
  const k = size ? longest / Math.max(size.w, size.h) : 1;
  const w = size ? Math.round(size.w * k) : longest;
  const h = size ? Math.round(size.h * k) : longest;
  return { x: Math.round(500 - w / 2), y: Math.round(350 - h / 2), w, h };
}

/** Opens the design worked in last (a new one when there is none) and places the stored snapshot there. */
export async function placeSnapshot(stored: { id: string; filePath: string }, name: string, size: { w: number; h: number } | null): Promise<void> {
  const target = lastDesignProject() ?? (await projectOps.newProject());
  await projectOps.openProject(target);
  if (useCanvixProjects.getState().activeId !== target) throw new Error('the design project did not open');
  const id = docOps.addShape({ kind: 'image', name, ...snapshotBox(size), filePath: stored.filePath, assetId: stored.id, fill: 'transparent' });
  bringIntoView([id]);
}
