// The model tools that edit the build sheet; each answers JSON text and records a log label.
import { ulid } from '../../../lib/ulid';
import { foregroundMask, maskBox, type CompareScores, type Pixels } from './compare';
import {
  TIERS, featureReviewFailures, isVisualPass, pipelineState, submitRefusal, tierOf, validateSpec,
  type Component, type Domain, type Material, type ModelSpec, type Review, type Tier,
} from './pipeline';

type Args = Record<string, unknown>;
export type ModelToolResult = { ok: true; [k: string]: unknown } | { ok: false; error: string };

const LABELS: Record<string, string> = {
  model_get_spec: 'Read spec',
  model_set_object_class: 'Classify object',
  model_set_complexity: 'Set complexity',
  model_set_quality_contract: 'Quality contract',
  model_scan_zones: 'Scan zones',
  model_add_detail: 'Add detail',
  model_add_material: 'Add material',
  model_add_material_override: 'Add material override',
  model_add_component: 'Add component',
  model_add_local_feature: 'Add local feature',
  model_add_repetition_system: 'Add repetition',
  model_set_feature_targets: 'Feature targets',
  model_set_anatomy: 'Anatomy',
  model_project_texture: 'Project texture',
  model_extract_pbr: 'Extract PBR',
  model_solve_camera: 'Solve camera',
  model_validate: 'Validate spec',
  model_request_render: 'Render + compare',
  model_submit_review: 'Submit review',
};
export const MODEL_TOOLS = Object.keys(LABELS);
export const toolLabel = (name: string) => LABELS[name] ?? name;

const str = (v: unknown) => (typeof v === 'string' ? v : undefined);
const numOr = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const isObj = (v: unknown): v is Args => typeof v === 'object' && v !== null && !Array.isArray(v);
const defined = (o: Args) => Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined));
const clamp01 = (v: number) => Math.min(1, Math.max(0, v));
const round3 = (v: number) => Math.round(v * 1000) / 1000;

export interface Region { x: number; y: number; w: number; h: number }
/** A normalised region, clipped to the image; null when it is not four numbers or has no area. */
export function regionOf(v: unknown): Region | null {
  if (!isObj(v)) return null;
  const [x, y, w, h] = [v.x, v.y, v.w, v.h].map(numOr);
  if (x === undefined || y === undefined || w === undefined || h === undefined) return null;
  const x0 = clamp01(x);
  const y0 = clamp01(y);
  const r = { x: x0, y: y0, w: clamp01(x + w) - x0, h: clamp01(y + h) - y0 };
  return r.w > 0 && r.h > 0 ? r : null;
}

/** What the last render of a pass left for the review of that pass. */
export interface RenderEvidence {
  pass: string;
  renderScreenshot: string;
  comparisonImage: string;
  referenceScreenshot: string | null;
  divineEye: CompareScores;
}
export interface ToolContext { reference?: Pixels | null; lastRender?: RenderEvidence | null }

const NO_REFERENCE = 'no reference image — attach one first';

function crop(img: Pixels, r: Region): { pixels: number[][]; count: number } {
  const x0 = Math.floor(r.x * img.width);
  const y0 = Math.floor(r.y * img.height);
  const x1 = Math.max(x0 + 1, Math.ceil((r.x + r.w) * img.width));
  const y1 = Math.max(y0 + 1, Math.ceil((r.y + r.h) * img.height));
  const pixels: number[][] = [];
  for (let y = y0; y < Math.min(y1, img.height); y++) {
    for (let x = x0; x < Math.min(x1, img.width); x++) {
      const o = (y * img.width + x) * 4;
      if (img.data[o + 3] > 16) pixels.push([img.data[o], img.data[o + 1], img.data[o + 2]]);
    }
  }
  return { pixels, count: pixels.length };
}

const hex = (c: number[]) => '#' + c.map((v) => Math.round(Math.min(255, Math.max(0, v))).toString(16).padStart(2, '0')).join('');
const luma = (c: number[]) => 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];

/** Material evidence from a crop of the reference: palette, de-lit albedo, a roughness guess, confidence. */
export function extractPbr(img: Pixels, r: Region) {
  const { pixels, count } = crop(img, r);
  if (!count) return null;
  const bins = new Map<number, { n: number; sum: number[] }>();
  for (const p of pixels) {
    const key = (p[0] >> 5) * 64 + (p[1] >> 5) * 8 + (p[2] >> 5);
    const b = bins.get(key) ?? { n: 0, sum: [0, 0, 0] };
    b.n++;
    for (let i = 0; i < 3; i++) b.sum[i] += p[i];
    bins.set(key, b);
  }
  const palette = [...bins.values()].sort((a, b) => b.n - a.n).slice(0, 4).map((b) => ({ color: hex(b.sum.map((v) => v / b.n)), share: round3(b.n / count) }));
  const lum = pixels.map(luma);
  const mean = lum.reduce((a, b) => a + b, 0) / count;
  const sd = Math.sqrt(lum.reduce((a, b) => a + (b - mean) ** 2, 0) / count);
  // Highlights stand out from the body colour; the albedo is taken from the pixels between shadow and highlight.
  const mids = pixels.filter((_, i) => Math.abs(lum[i] - mean) <= sd);
  const body = (mids.length ? mids : pixels).reduce((a, p) => a.map((v, i) => v + p[i]), [0, 0, 0]).map((v) => v / (mids.length || count));
  const bodyLum = Math.max(1, luma(body));
  const albedo = hex(body.map((v) => (v * Math.min(2, Math.max(0.5, 128 / bodyLum)) + v) / 2));
  const highlights = lum.filter((l) => l > mean + 2 * sd && l > 200).length / count;
  const roughness = round3(clamp01(0.85 - highlights * 6 - (sd / 255) * 0.3));
  const confidence = round3(clamp01(Math.min(1, count / 900) * (1 - Math.min(1, sd / 110)) * (palette[0]?.share ?? 0) * 1.6));
  return { region: r, palette, albedo, roughness, confidence };
}

/** Share of the region that the reference shows as the subject (what a projection can cover). */
export function projectionCoverage(img: Pixels, r: Region): number {
  const mask = foregroundMask(img);
  const x0 = Math.floor(r.x * img.width);
  const y0 = Math.floor(r.y * img.height);
  const x1 = Math.max(x0 + 1, Math.ceil((r.x + r.w) * img.width));
  const y1 = Math.max(y0 + 1, Math.ceil((r.y + r.h) * img.height));
  let on = 0;
  let all = 0;
  for (let y = y0; y < Math.min(y1, img.height); y++) for (let x = x0; x < Math.min(x1, img.width); x++) {
    all++;
    on += mask[y * img.width + x];
  }
  return all ? round3(on / all) : 0;
}

/** A starting guess of the reference camera from where the subject sits in the frame. */
export function solveCamera(img: Pixels) {
  const mask = foregroundMask(img);
  const box = maskBox(mask, img.width, img.height);
  const fov = 40;
  if (!box) return { fov, distance: 1.6, position: [0.92, 0.25, 1.31], subjectBox: null, fill: 0, confidence: 0.1, note: 'no subject found in the reference — the default review view is assumed' };
  const fill = Math.max(box.w / img.width, box.h / img.height);
  // a subject of unit size filling `fill` of the frame at a 40° field of view
  const distance = round3(0.5 / Math.tan(((fov / 2) * Math.PI) / 180) / Math.max(0.05, fill));
  const cy = (box.y + box.h / 2) / img.height;
  const elevation = round3((0.5 - cy) * -fov + 12);
  const yaw = 35;
  const e = (elevation * Math.PI) / 180;
  const y = (yaw * Math.PI) / 180;
  return {
    fov,
    distance,
    elevation,
    yaw,
    position: [Math.sin(y) * Math.cos(e) * distance, Math.sin(e) * distance, Math.cos(y) * Math.cos(e) * distance].map(round3),
    subjectBox: { x: round3(box.x / img.width), y: round3(box.y / img.height), w: round3(box.w / img.width), h: round3(box.h / img.height) },
    fill: round3(fill),
    confidence: round3(clamp01(0.3 + fill * 0.4)),
    note: 'a heuristic starting point, not a measurement',
  };
}

export function specSummary(spec: ModelSpec) {
  const state = pipelineState(spec);
  const details = spec.preSpecAssessment.detailInventory.details ?? [];
  return {
    name: spec.name,
    hasSourceImage: !!spec.sourceImage,
    objectClass: spec.preSpecAssessment.objectClass,
    complexity: spec.preSpecAssessment.complexity,
    qualityContract: spec.qualityContract,
    components: spec.components.map((c) => ({ id: c.id, name: c.name, level: c.level, primitive: c.primitive, parent: c.parent ?? null, material: c.material })),
    materials: spec.materials.map((m) => ({ id: m.id, baseColor: m.baseColor, overrides: (m.localOverrides ?? []).length })),
    repetitionCount: spec.repetitionSystems.length,
    detailInventory: { details: details.length, target: spec.preSpecAssessment.detailInventory.targetMinDetails ?? tierOf(spec).details },
    featureTargets: spec.featureReviewTargets,
    pipeline: state,
    anatomy: spec.preSpecAssessment.anatomy ?? null,
  };
}

/** Runs a tool on a copy of the build sheet; the caller stores `spec` when the answer is ok. */
export function executeModelTool(spec: ModelSpec, name: string, a: Args = {}, ctx: ToolContext = {}): { result: ModelToolResult; spec: ModelSpec } {
  const next: ModelSpec = structuredClone(spec);
  const done = (extra: Args = {}) => ({ result: { ok: true as const, ...extra }, spec: next });
  const fail = (error: string) => ({ result: { ok: false as const, error }, spec });
  const ps = next.preSpecAssessment;
  switch (name) {
    case 'model_get_spec':
      return { result: { ok: true, ...specSummary(spec) }, spec };
    case 'model_set_object_class': {
      const domain = str(a.primaryDomain);
      if (domain && !['object', 'character', 'hybrid'].includes(domain)) return fail('primaryDomain must be one of object, character, hybrid');
      ps.objectClass = { ...ps.objectClass, ...a, ...(domain ? { primaryDomain: domain as Domain } : {}) };
      return done({ objectClass: ps.objectClass });
    }
    case 'model_set_complexity': {
      const tier = str(a.tier) as Tier | undefined;
      if (!tier || !TIERS[tier]) return fail('tier must be one of ' + Object.keys(TIERS).join(', '));
      const t = TIERS[tier];
      ps.complexity = { ...ps.complexity, ...a, tier };
      ps.detailInventory = { ...ps.detailInventory, targetMinDetails: t.details };
      next.qualityContract = {
        ...next.qualityContract,
        minimumSpecDepth: { macro: t.macro, meso: t.meso, micro: t.micro, materialLayers: t.materials, repetitionSystems: t.repetition, reviewViewpoints: t.viewpoints },
      };
      return done({ tier, targetMinDetails: t.details, minimumSpecDepth: next.qualityContract.minimumSpecDepth });
    }
    case 'model_set_quality_contract':
      next.qualityContract = { ...next.qualityContract, ...a };
      return done();
    case 'model_scan_zones': {
      const n = a.mode === 'grid-4x4' ? 4 : 3;
      const zones = [];
      for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) zones.push({ id: `zone-${r}-${c}`, x: c / n, y: r / n, w: 1 / n, h: 1 / n });
      ps.detailInventory = { ...ps.detailInventory, scanMethod: n === 4 ? 'grid-4x4' : 'grid-3x3', zones };
      return done({ zones });
    }
    case 'model_add_detail': {
      const detail = { ...a, id: 'detail-' + ulid() };
      ps.detailInventory = { ...ps.detailInventory, details: [...(ps.detailInventory.details ?? []), detail] };
      return done({ id: detail.id });
    }
    case 'model_add_material': {
      const id = str(a.id) || 'mat-' + ulid();
      if (next.materials.some((m) => m.id === id)) return fail(`material "${id}" already exists`);
      const { roughnessBase, roughnessVariation, opacity, ...rest } = a;
      const given = isObj(a.roughness) ? a.roughness : {};
      const m: Material = {
        baseColor: '#888888', ior: 1.5, envMapIntensity: 1, localOverrides: [], ...rest, id,
        roughness: { base: numOr(roughnessBase) ?? numOr(given.base) ?? 0.6, variation: numOr(roughnessVariation) ?? numOr(given.variation) ?? 0.1 },
        ...(opacity !== undefined ? { opacity: isObj(opacity) ? opacity : { base: numOr(opacity) ?? 1 } } : {}),
      };
      next.materials.push(m);
      return done({ id });
    }
    case 'model_add_material_override': {
      const m = next.materials.find((x) => x.id === str(a.materialId));
      if (!m) return fail('unknown materialId');
      const id = str(a.id) || 'ovr-' + ulid();
      const { materialId: _m, ...rest } = a;
      m.localOverrides = [...(m.localOverrides ?? []), { ...rest, id }];
      return done({ id });
    }
    case 'model_add_component': {
      const id = str(a.id) || 'comp-' + ulid();
      if (next.components.some((c) => c.id === id)) return fail(`component "${id}" already exists`);
      const {
        position, rotation, scale, width, height, depth, bevelType, bevelRadius, bevelSegments, geometryParams, materialId, ...rest
      } = a;
      const t = isObj(a.transform) ? a.transform : {};
      const dims = isObj(a.dimensions) ? a.dimensions : {};
      const gd = isObj(a.geometryDescriptor) ? a.geometryDescriptor : {};
      const edge = isObj(gd.edgeTreatment) ? gd.edgeTreatment : {};
      next.components.push({
        ...rest,
        id,
        primitive: str(a.primitive) ?? 'box',
        transform: defined({ position: position ?? t.position, rotation: rotation ?? t.rotation, scale: scale ?? t.scale }),
        dimensions: defined({ width: width ?? dims.width, height: height ?? dims.height, depth: depth ?? dims.depth }),
        geometryDescriptor: {
          params: isObj(geometryParams) ? geometryParams : isObj(gd.params) ? gd.params : {},
          edgeTreatment: defined({ type: bevelType ?? edge.type, bevelRadius: bevelRadius ?? edge.bevelRadius, segments: bevelSegments ?? edge.segments }),
        },
        ...(str(materialId) ?? str(a.material) ? { material: str(materialId) ?? str(a.material) } : {}),
        parent: str(a.parent) ?? null,
      } as Component);
      return done({ id });
    }
    case 'model_add_local_feature': {
      const c = next.components.find((x) => x.id === str(a.componentId));
      if (!c) return fail('unknown componentId');
      const id = str(a.id) || 'feat-' + ulid();
      const { componentId: _c, ...rest } = a;
      c.localFeatures = [...(c.localFeatures ?? []), { ...rest, id }];
      return done({ id });
    }
    case 'model_add_repetition_system': {
      if (!next.components.some((c) => c.id === str(a.componentRef))) return fail('unknown componentRef');
      const id = str(a.id) || 'rep-' + ulid();
      const { distribution, positionJitter, rotationVariance, scaleVariance, ...rest } = a;
      const jitter = isObj(a.jitter) ? a.jitter : {};
      next.repetitionSystems.push({
        count: 1,
        seed: next.repetitionSystems.length + 1,
        ...rest,
        id,
        componentRef: str(a.componentRef)!,
        layout: str(distribution) ?? str(a.layout) ?? 'linear',
        jitter: { positionJitter: numOr(positionJitter) ?? numOr(jitter.positionJitter) ?? 0, rotation: numOr(rotationVariance) ?? numOr(jitter.rotation) ?? 0, scale: numOr(scaleVariance) ?? numOr(jitter.scale) ?? 0 },
      });
      return done({ id });
    }
    case 'model_set_feature_targets': {
      if (!Array.isArray(a.targets)) return fail('targets must be a list');
      next.featureReviewTargets = a.targets.filter(isObj).map((t) => ({
        id: str(t.id) ?? '',
        name: str(t.name) ?? '',
        tier: t.tier === 'critical' ? 'critical' : 'important',
        passIds: Array.isArray(t.passIds) ? t.passIds.filter((p): p is string => typeof p === 'string') : [],
        ...(typeof t.minimumScore === 'number' ? { minimumScore: t.minimumScore } : {}),
      }));
      return done({ count: next.featureReviewTargets.length });
    }
    case 'model_set_anatomy':
      ps.anatomy = { ...(ps.anatomy ?? {}), ...a };
      return done();
    case 'model_project_texture': {
      const c = next.components.find((x) => x.id === str(a.componentId));
      if (!c) return fail('unknown componentId');
      const m = next.materials.find((x) => x.id === str(a.materialId));
      if (!m) return fail('unknown materialId');
      const r = regionOf(a.region);
      if (!r) return fail('region must be {x, y, w, h} fractions with an area inside the image');
      if (!ctx.reference) return fail(NO_REFERENCE);
      const coverage = projectionCoverage(ctx.reference, r);
      m.projectedTexture = { componentId: c.id, region: r, coverage, source: 'reference' };
      if (c.material !== m.id) c.material = m.id;
      return done({
        materialId: m.id, componentId: c.id, coverage,
        ...(coverage < 0.5 ? { note: 'low coverage — the reference does not show most of this region; what this view cannot see gets stretched colour' } : {}),
      });
    }
    case 'model_extract_pbr': {
      const m = next.materials.find((x) => x.id === str(a.materialId));
      if (!m) return fail('unknown materialId');
      const r = regionOf(a.region);
      if (!r) return fail('region must be {x, y, w, h} fractions with an area inside the image');
      if (!ctx.reference) return fail(NO_REFERENCE);
      const pbr = extractPbr(ctx.reference, r);
      if (!pbr) return fail('the region holds no visible pixels of the reference');
      m.referencePbr = pbr;
      return done({
        materialId: m.id, referencePbr: pbr,
        ...(pbr.confidence < 0.7 ? { note: 'confidence below 0.7 — ask for input rather than treating this as settled' } : {}),
      });
    }
    case 'model_solve_camera': {
      if (!ctx.reference) return fail(NO_REFERENCE);
      const camera = solveCamera(ctx.reference);
      next.cameraSolve = camera;
      return done({ camera });
    }
    case 'model_validate': {
      const v = validateSpec(spec, a.strict === true);
      return { result: { ok: true, valid: v.ok, errors: v.errors, warnings: v.warnings }, spec };
    }
    case 'model_submit_review': {
      const pass = str(a.passId) ?? pipelineState(spec).currentPass;
      const refusal = submitRefusal(spec, pass);
      if (refusal) return fail(refusal);
      const action = str(a.action);
      if (!action || !['continue', 'refine-spec', 'refine-code', 'request-input', 'stop'].includes(action))
        return fail('action must be one of continue, refine-spec, refine-code, request-input, stop');
      const { fidelity, featureScores, ...rest } = a;
      const evidence = ctx.lastRender?.pass === pass ? ctx.lastRender : null;
      const review = {
        ...rest,
        passId: pass,
        action: action as Review['action'],
        ...(numOr(fidelity) !== undefined ? { estimatedFidelity: numOr(fidelity) } : {}),
        ...(Array.isArray(featureScores) ? { featureReviews: featureScores.filter(isObj) } : {}),
        ...(evidence
          ? { renderScreenshot: evidence.renderScreenshot, comparisonImage: evidence.comparisonImage, referenceScreenshot: evidence.referenceScreenshot, divineEye: evidence.divineEye }
          : {}),
      } as Review;
      next.reviewHistory.push(review);
      const state = pipelineState(next);
      const completed = state.completedPasses.includes(pass);
      const blockers = completed || action !== 'continue' ? [] : reviewBlockers(next, pass, review);
      return done({ pipeline: state, passCompleted: completed, ...(blockers.length ? { blockers } : {}) });
    }
    default:
      return fail('unknown tool ' + name);
  }
}

/** Why a "continue" review leaves its pass open. */
function reviewBlockers(spec: ModelSpec, pass: string, r: Review): string[] {
  if (!isVisualPass(pass)) return [];
  const out: string[] = [];
  const threshold = r.visualAcceptanceThreshold ?? spec.selfCorrectLoop.visualAcceptance.threshold ?? 0.7;
  if (!r.renderScreenshot || !r.comparisonImage) out.push('no render of this pass yet — call model_request_render first');
  if (!(typeof r.aiVisionScore === 'number' && r.aiVisionScore >= threshold)) out.push(`AI vision score must be >= ${threshold}`);
  return [...out, ...featureReviewFailures(spec, pass, r)];
}
