// The studio's work with the outside: the agents' model_* UI actions (open Canvix on a model
// project, creating one when the active project is of another kind, then run the tool), the
// render review, the reference import and the snapshot placed in a design.
import { nativeCommands } from '../../../lib/commands.generated';
import { insertAsset } from '../../../lib/db/assets';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import type { FreshnessCheck } from '../../../shell/uiActions';
import { readyOnKind } from '../actions';
import { useCanvixOtherDocs } from '../projects';
import { placeSnapshot, pngSize } from '../snapshots';
import {
  captureModel, comparisonSheet, fitted, loadImage, ORBIT_ANGLES, overBackdrop, pixelsOf, pngBytes, REVIEW_ANGLE, CAPTURE_SIZE,
} from './capture';
import { compareImages, degenerateViews, foregroundMask, silhouetteOverlap, type Pixels } from './compare';
import { pipelineState } from './pipeline';
import { modelOps, modelStage, useModelStore } from './store';
import { executeModelTool, toolLabel, type ModelToolResult } from './tools';

export const MAX_REFERENCE = 2048;

async function ready(check: FreshnessCheck): Promise<void> {
  const id = await readyOnKind('model', check);
  modelOps.hydrate(id, useCanvixOtherDocs.getState().docs[id]);
  const err = useModelStore.getState().loadError;
  if (err) throw new Error(err);
}

// ---------------------------------------------------------------- the reference

let refCache: { src: string; img: Promise<HTMLImageElement>; pixels?: Pixels } | null = null;

/** The reference as an image element, decoded once per source. */
export function referenceImage(): Promise<HTMLImageElement | null> {
  const src = useModelStore.getState().doc?.spec.sourceImage;
  if (!src) return Promise.resolve(null);
  if (refCache?.src !== src) {
    const img = loadImage(src);
    refCache = { src, img };
    img.catch(() => {
      if (refCache?.img === img) refCache = null;
    });
  }
  return refCache.img;
}

/** The reference at review size, as the comparisons read it. */
async function referencePixels(): Promise<Pixels | null> {
  const img = await referenceImage().catch(() => null);
  if (!img || !refCache) return null;
  refCache.pixels ??= pixelsOf(fitted(img, CAPTURE_SIZE));
  return refCache.pixels;
}

// The review shot of each built model, taken while the studio is idle so a review finds it ready.
const reviewShots = new WeakMap<object, HTMLCanvasElement>();

function reviewShot(model: object): HTMLCanvasElement {
  let shot = reviewShots.get(model);
  if (!shot) {
    shot = captureModel(model, REVIEW_ANGLE);
    reviewShots.set(model, shot);
  }
  return shot;
}

/** Prepares what a review of this model will need: the capture renderer, the shot and the reference. */
export function prepareReview(model: object): void {
  void referencePixels();
  try {
    reviewShot(model);
  } catch {
    // the review itself reports a capture that fails
  }
}

/** Scales the image to at most 2,048 px on its longer side, stores it as PNG and keeps it as the reference. */
export async function importReference(file: Blob, fileName = ''): Promise<boolean> {
  const doc = useModelStore.getState().doc;
  if (!doc) return false;
  const url = URL.createObjectURL(file);
  try {
    const img = await loadImage(url);
    const canvas = fitted(img, MAX_REFERENCE);
    const path = await nativeCommands.canvixSnapshotWrite(await pngBytes(canvas));
    const dataUrl = canvas.toDataURL('image/png');
    const stem = fileName.replace(/\.[^.]*$/, '').trim();
    const current = useModelStore.getState().doc ?? doc;
    modelOps.commit({
      reference: { assetId: path.split('/').pop()!.replace(/\.png$/i, ''), filePath: path, w: canvas.width, h: canvas.height },
      spec: { ...current.spec, sourceImage: dataUrl, name: current.spec.name || stem },
    });
    toast.success('Reference attached');
    return true;
  } catch (e) {
    console.error('[vorne] reference import failed', errorText(e));
    toast.error("Couldn't load that image");
    return false;
  } finally {
    URL.revokeObjectURL(url);
  }
}

// ---------------------------------------------------------------- render review

const viewModel = () => (modelStage.model ? modelStage.model() : null);

/** The viewport's model; a studio that is just opening gets a moment to mount and build it. */
async function mountedModel(): Promise<object | null> {
  for (let waited = 0; waited < 2000; waited += 100) {
    const model = viewModel();
    if (model) return model;
    await new Promise((r) => setTimeout(r, 100));
  }
  return null;
}

async function requestRender(a: Record<string, unknown>): Promise<ModelToolResult> {
  modelStage.paused++;
  try {
    return await renderReview(a);
  } finally {
    modelStage.paused--;
  }
}

async function renderReview(a: Record<string, unknown>): Promise<ModelToolResult> {
  const model = await mountedModel();
  const doc = useModelStore.getState().doc;
  if (!model || !doc) return { ok: false, error: 'viewport is not mounted yet' };
  const pass = pipelineState(doc.spec).currentPass;
  let shot: HTMLCanvasElement;
  let orbit: { angle: number; image: HTMLCanvasElement }[] | undefined;
  try {
    shot = reviewShot(model);
    if (a.multiAngle === true) orbit = ORBIT_ANGLES.map((angle) => ({ angle, image: captureModel(model, angle) }));
  } catch {
    return { ok: false, error: 'render capture failed' };
  }
  const refPixels = await referencePixels();
  const ref = refPixels ? await referenceImage().catch(() => null) : null;
  const scores = refPixels ? compareImages(refPixels, pixelsOf(shot)) : null;
  let multiAngle: unknown = null;
  if (orbit) {
    const views = orbit.map((o) => {
      const pixels = pixelsOf(o.image);
      return { angle: o.angle, pixels, mask: foregroundMask(pixels), width: CAPTURE_SIZE, height: CAPTURE_SIZE };
    });
    const refMask = refPixels ? foregroundMask(refPixels) : null;
    const degenerate = degenerateViews(views);
    multiAngle = {
      angles: views.map((v) => ({ angle: v.angle, ...(refPixels && refMask ? { silhouetteIoU: silhouetteOverlap(refPixels, refMask, v.pixels, v.mask) } : {}) })),
      degenerateAngles: degenerate,
      degenerate: degenerate.length > 0,
    };
  }
  const sheet = comparisonSheet({ reference: ref, render: shot, pass, scores, orbit });
  let renderPath: string;
  let sheetPath: string;
  try {
    [renderPath, sheetPath] = await Promise.all([
      pngBytes(overBackdrop(shot)).then((b) => nativeCommands.canvixSnapshotWrite(b)),
      pngBytes(sheet).then((b) => nativeCommands.canvixSnapshotWrite(b)),
    ]);
  } catch (e) {
    return { ok: false, error: `render capture failed: ${errorText(e)}` };
  }
  if (scores) {
    modelOps.setLastRender({
      pass, renderScreenshot: renderPath, comparisonImage: sheetPath, referenceScreenshot: doc.reference?.filePath ?? null, divineEye: scores,
    });
  }
  modelOps.log({ kind: 'sheet', path: sheetPath, dataUrl: sheet.toDataURL('image/png'), pass });
  return {
    ok: true,
    pass,
    divineEye: scores,
    multiAngle,
    comparisonSheetPath: sheetPath,
    renderScreenshotPath: renderPath,
    instruction: scores
      ? `Read the comparison sheet at comparisonSheetPath to see the reference and this render side by side, then record your own judgement with model_submit_review for pass "${pass}".`
      : 'No reference image is attached, so nothing was compared; attach a reference before reviewing passes.',
  };
}

// ---------------------------------------------------------------- running a tool

/** Runs one model tool on the active model project; records its label in the log. */
export async function runModelTool(name: string, args: Record<string, unknown>): Promise<ModelToolResult> {
  let result: ModelToolResult;
  if (name === 'model_request_render') result = await requestRender(args);
  else {
    const doc = useModelStore.getState().doc;
    if (!doc) return { ok: false, error: 'the model project is not loaded' };
    const needsReference = name === 'model_project_texture' || name === 'model_extract_pbr' || name === 'model_solve_camera';
    const reference = needsReference ? await referencePixels() : null;
    const now = useModelStore.getState().doc ?? doc;
    const r = executeModelTool(now.spec, name, args, { reference, lastRender: useModelStore.getState().lastRender });
    if (r.result.ok && r.spec !== now.spec) modelOps.setSpec(r.spec);
    result = r.result;
  }
  modelOps.log({ kind: 'tool', name, label: toolLabel(name), ok: result.ok, ...(result.ok ? {} : { error: result.error }) });
  return result;
}

/** A model_* UI action: Canvix opens on a model project, then the tool runs. */
export async function runModelAction(name: string, payload: unknown, check: FreshnessCheck): Promise<ModelToolResult> {
  await ready(check);
  const args = typeof payload === 'object' && payload !== null && !Array.isArray(payload) ? (payload as Record<string, unknown>) : {};
  return runModelTool(name, args);
}

// ---------------------------------------------------------------- place in design

interface StoredAsset { id: string; kind: string; filePath: string; mimeType: string; sizeBytes: number; originalName: string }

/** Snapshots the current pass and places it, at its own aspect, in the design worked in last. */
export async function placeInDesign(): Promise<void> {
  const model = viewModel();
  if (!model) {
    toast.error('Viewport not ready');
    return;
  }
  let bytes: Uint8Array;
  modelStage.paused++;
  try {
    bytes = await pngBytes(overBackdrop(reviewShot(model)));
  } catch {
    toast.error('Capture failed');
    return;
  } finally {
    modelStage.paused--;
  }
  let stored: StoredAsset;
  try {
    stored = (await nativeCommands.assetStoreBytes(bytes, `model-snapshot-${Date.now()}.png`, 'image/png')) as StoredAsset;
    await insertAsset({
      id: stored.id, kind: stored.kind, title: stored.originalName, file_path: stored.filePath, url: null, metadata_json: null,
      mime_type: stored.mimeType, size_bytes: stored.sizeBytes, original_name: stored.originalName, created_at: Date.now(),
    });
  } catch (e) {
    console.error('[vorne] model snapshot not stored', errorText(e));
    toast.error("Couldn't ingest the snapshot as an asset");
    return;
  }
  try {
    await placeSnapshot(stored, 'Model snapshot', pngSize(bytes));
    toast.success('Placed in design canvas');
  } catch (e) {
    toast.error('Snapshot was not placed', { body: errorText(e) });
  }
}
