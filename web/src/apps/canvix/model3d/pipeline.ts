// The procedural model's build sheet, its pass pipeline (derived from the review history, never
// trusted from storage), feature-review gates, submit rules and validation.

export type Domain = 'object' | 'character' | 'hybrid';
export type Tier = 'simple' | 'moderate' | 'complex' | 'ultra-complex';
export type ReviewAction = 'continue' | 'refine-spec' | 'refine-code' | 'request-input' | 'stop';

export interface FeatureReview { id: string; score?: number; visible?: boolean; notes?: string }
export interface Review {
  passId: string;
  estimatedFidelity?: number;
  aiVisionScore?: number;
  featureReviews?: FeatureReview[];
  action: ReviewAction;
  summary?: string;
  matched?: string[];
  mismatches?: string[];
  renderScreenshot?: string;
  comparisonImage?: string;
  visualAcceptanceThreshold?: number;
  [k: string]: unknown;
}
export interface FeatureTarget { id: string; name: string; tier: 'critical' | 'important'; passIds: string[]; minimumScore?: number }
export interface Component {
  id: string;
  name?: string;
  level?: 'macro' | 'meso' | 'micro';
  role?: string;
  parent?: string | null;
  primitive: string;
  transform?: { position?: number[]; rotation?: number[]; scale?: number[] };
  material?: string;
  attachment?: { parentId?: string; localStart?: number[]; localEnd?: number[]; contactType?: string };
  localFeatures?: { id: string }[];
  confidence?: number;
  [k: string]: unknown;
}
export interface Material {
  id: string;
  baseColor?: string;
  roughness?: { base?: number; variation?: number };
  localOverrides?: { id: string; kind?: string }[];
  [k: string]: unknown;
}
export interface Detail { id: string; mapsTo?: string; confidence?: number; [k: string]: unknown }

export interface ModelSpec {
  schemaVersion: '2.0';
  name: string;
  sourceImage: string;
  preSpecAssessment: {
    objectClass: { primaryType?: string; primaryDomain?: Domain; [k: string]: unknown };
    complexity: { tier?: Tier; [k: string]: unknown };
    detailInventory: { targetMinDetails?: number; details: Detail[]; [k: string]: unknown };
    anatomy?: { applies?: boolean; [k: string]: unknown } | null;
    [k: string]: unknown;
  };
  qualityContract: { minimumSpecDepth?: Record<string, number>; [k: string]: unknown };
  components: Component[];
  materials: Material[];
  repetitionSystems: { id: string; componentRef: string; layout?: string; count?: number; seed?: number; [k: string]: unknown }[];
  featureReviewTargets: FeatureTarget[];
  reviewHistory: Review[];
  selfCorrectLoop: {
    visualAcceptance: {
      threshold: number;
      featureReviewPolicy: { enabled: boolean; maxCriticalFeaturesPerPass: number; maxImportantFeaturesPerPass: number; criticalDefaultThreshold: number; importantAverageThreshold: number };
    };
  };
  [k: string]: unknown;
}

export const BASE_PASSES = ['blockout', 'structural-pass', 'form-refinement', 'material-pass', 'surface-pass', 'lighting-pass', 'interaction-pass', 'optimization-pass'];
export const CHARACTER_PASSES = ['proportion-lock', 'feature-placement'];
export const PRIMITIVES = ['box', 'sphere', 'cylinder', 'cone', 'torus', 'capsule', 'tube', 'extrude', 'lathe', 'plane', 'group'];
const APPENDAGE_ROLES = ['appendage', 'limb', 'branch', 'handle', 'leg', 'horn', 'wing', 'cable', 'tube', 'connector', 'hinge'];
const APPENDAGE_PRIMITIVES = ['tube', 'extrude', 'lathe'];

/** targetMinDetails; minimum macro, meso, micro groups, material layers, repetition systems, viewpoints. */
export const TIERS: Record<Tier, { details: number; macro: number; meso: number; micro: number; materials: number; repetition: number; viewpoints: number }> = {
  simple: { details: 3, macro: 1, meso: 0, micro: 0, materials: 1, repetition: 0, viewpoints: 2 },
  moderate: { details: 6, macro: 2, meso: 2, micro: 1, materials: 2, repetition: 0, viewpoints: 3 },
  complex: { details: 10, macro: 3, meso: 4, micro: 3, materials: 3, repetition: 1, viewpoints: 3 },
  'ultra-complex': { details: 16, macro: 4, meso: 6, micro: 5, materials: 4, repetition: 2, viewpoints: 4 },
};
export const tierOf = (spec: ModelSpec) => TIERS[spec.preSpecAssessment.complexity.tier ?? 'simple'] ?? TIERS.simple;

export function emptySpec(): ModelSpec {
  return {
    schemaVersion: '2.0',
    name: '',
    sourceImage: '',
    preSpecAssessment: { objectClass: {}, complexity: {}, detailInventory: { details: [] }, anatomy: null },
    qualityContract: {},
    components: [],
    materials: [],
    repetitionSystems: [],
    featureReviewTargets: [],
    reviewHistory: [],
    selfCorrectLoop: {
      visualAcceptance: {
        threshold: 0.7,
        featureReviewPolicy: { enabled: true, maxCriticalFeaturesPerPass: 5, maxImportantFeaturesPerPass: 3, criticalDefaultThreshold: 0.8, importantAverageThreshold: 0.65 },
      },
    },
  };
}

export function passOrder(spec: ModelSpec): string[] {
  const domain = spec.preSpecAssessment.objectClass.primaryDomain;
  if (domain !== 'character' && domain !== 'hybrid') return [...BASE_PASSES];
  return [BASE_PASSES[0], ...CHARACTER_PASSES, ...BASE_PASSES.slice(1)];
}
export const isVisualPass = (pass: string) => pass !== 'optimization-pass';

/** Why a review does not pass the feature gates of its pass (empty when it does). */
export function featureReviewFailures(spec: ModelSpec, pass: string, review: Review): string[] {
  const policy = spec.selfCorrectLoop.visualAcceptance.featureReviewPolicy;
  if (!policy.enabled) return [];
  const targets = spec.featureReviewTargets.filter((t) => t.passIds?.includes(pass));
  const critical = targets.filter((t) => t.tier === 'critical');
  const important = targets.filter((t) => t.tier === 'important');
  const out: string[] = [];
  if (critical.length > policy.maxCriticalFeaturesPerPass)
    out.push(`${critical.length} critical features for pass "${pass}" (at most ${policy.maxCriticalFeaturesPerPass})`);
  if (important.length > policy.maxImportantFeaturesPerPass)
    out.push(`${important.length} important features for pass "${pass}" (at most ${policy.maxImportantFeaturesPerPass})`);
  const byId = new Map((review.featureReviews ?? []).map((f) => [f.id, f]));
  for (const t of critical) {
    const r = byId.get(t.id);
    const min = t.minimumScore ?? policy.criticalDefaultThreshold;
    if (!r) out.push(`critical feature "${t.id}" has no AI vision review`);
    else if (r.visible === false) out.push(`critical feature "${t.id}" is not visible`);
    else if (typeof r.score !== 'number' || !Number.isFinite(r.score)) out.push(`critical feature "${t.id}" has no numeric score`);
    else if (r.score < min) out.push(`critical feature "${t.id}" scored ${r.score} (needs ${min})`);
  }
  if (important.length) {
    const scores = important.map((t) => byId.get(t.id)?.score).map((s) => (typeof s === 'number' && Number.isFinite(s) ? s : 0));
    const avg = scores.reduce((a, b) => a + b, 0) / scores.length;
    if (avg < policy.importantAverageThreshold)
      out.push(`important features average ${avg.toFixed(2)} (needs ${policy.importantAverageThreshold})`);
  }
  return out;
}

function reviewCompletes(spec: ModelSpec, pass: string, r: Review): boolean {
  if (r.passId !== pass || r.action !== 'continue') return false;
  if (!isVisualPass(pass)) return true;
  const threshold = r.visualAcceptanceThreshold ?? spec.selfCorrectLoop.visualAcceptance.threshold ?? 0.7;
  return (
    typeof r.aiVisionScore === 'number' && r.aiVisionScore >= threshold &&
    !!r.renderScreenshot && !!r.comparisonImage &&
    featureReviewFailures(spec, pass, r).length === 0
  );
}

export interface PipelineState {
  passOrder: string[];
  completedPasses: string[];
  currentPass: string;
  lastCompletedPass: string | null;
  blockedReason: string | null;
  nextRequiredEvidence: string[];
}

export function pipelineState(spec: ModelSpec): PipelineState {
  const order = passOrder(spec);
  const completed: string[] = [];
  for (const pass of order) {
    if (!spec.reviewHistory.some((r) => reviewCompletes(spec, pass, r))) break;
    completed.push(pass);
  }
  const done = completed.length === order.length;
  const current = done ? 'complete' : order[completed.length];
  const threshold = spec.selfCorrectLoop.visualAcceptance.threshold ?? 0.7;
  return {
    passOrder: order,
    completedPasses: completed,
    currentPass: current,
    lastCompletedPass: completed.at(-1) ?? null,
    blockedReason: done ? 'all build passes completed' : null,
    nextRequiredEvidence: done
      ? []
      : isVisualPass(current)
        ? ['a rendered screenshot of the current pass', 'a reference-vs-render comparison sheet', `AI vision score >= ${threshold}`, 'every critical feature score >= its own threshold']
        : [],
  };
}

/** Null when a review for `pass` may be submitted, else the refusal. */
export function submitRefusal(spec: ModelSpec, pass: string): string | null {
  const state = pipelineState(spec);
  if (state.currentPass === 'complete') return 'all build passes are already complete';
  if (pass === state.currentPass || state.completedPasses.includes(pass)) return null;
  return `pass "${pass}" is locked — current unlocked pass is "${state.currentPass}"`;
}

const isVec3 = (v: unknown) => Array.isArray(v) && v.length === 3 && v.every((x) => typeof x === 'number' && Number.isFinite(x));

export interface Validation { ok: boolean; errors: string[]; warnings: string[] }

export function validateSpec(spec: ModelSpec, strict = false): Validation {
  const errors: string[] = [];
  const warnings: string[] = [];
  const tier = tierOf(spec);
  const tierName = spec.preSpecAssessment.complexity.tier ?? 'simple';
  if (!spec.name?.trim()) errors.push('spec.name is required');
  if (!spec.sourceImage) errors.push('spec.sourceImage is required');
  if (!spec.components.length) errors.push('spec has no components');
  const ids = new Set<string>();
  const materialIds = new Set(spec.materials.map((m) => m.id));
  for (const c of spec.components) {
    if (ids.has(c.id)) errors.push(`duplicate component id "${c.id}"`);
    ids.add(c.id);
  }
  for (const c of spec.components) {
    if (!PRIMITIVES.includes(c.primitive)) errors.push(`component "${c.id}" has unknown primitive "${c.primitive}"`);
    const t = c.transform;
    if (t && (['position', 'rotation', 'scale'] as const).some((k) => t[k] !== undefined && !isVec3(t[k])))
      errors.push(`component "${c.id}" has a malformed transform`);
    if (c.confidence !== undefined && !(c.confidence >= 0 && c.confidence <= 1)) errors.push(`component "${c.id}" confidence must be within 0..1`);
    if (c.material && !materialIds.has(c.material)) errors.push(`component "${c.id}" uses unknown material "${c.material}"`);
    if (c.parent && !ids.has(c.parent)) errors.push(`component "${c.id}" has dangling parent "${c.parent}"`);
    if (c.attachment) {
      const a = c.attachment;
      if (!a.parentId || !ids.has(a.parentId)) errors.push(`component "${c.id}" attachment does not resolve to a component`);
      else if ((a.localStart && !isVec3(a.localStart)) || (a.localEnd && !isVec3(a.localEnd))) errors.push(`component "${c.id}" attachment is malformed`);
    } else if (c.parent && (APPENDAGE_ROLES.includes(String(c.role ?? '').toLowerCase()) || APPENDAGE_PRIMITIVES.includes(c.primitive))) {
      errors.push(`component "${c.id}" (${c.role ?? c.primitive}) is parented but has no attachment contract — it will float`);
    }
  }
  for (const r of spec.repetitionSystems) if (!ids.has(r.componentRef)) errors.push(`repetition system "${r.id}" refers to unknown component "${r.componentRef}"`);
  const minComponents = tier.macro + tier.meso + tier.micro;
  if (spec.components.length && spec.components.length < minComponents)
    errors.push(`${tierName} tier needs at least ${minComponents} components (has ${spec.components.length})`);
  if (spec.materials.length < tier.materials) errors.push(`${tierName} tier needs at least ${tier.materials} materials (has ${spec.materials.length})`);
  if (spec.repetitionSystems.length < tier.repetition)
    errors.push(`${tierName} tier needs at least ${tier.repetition} repetition systems (has ${spec.repetitionSystems.length})`);
  if (tierName !== 'simple' && spec.components.length === 1)
    errors.push(`${tierName} tier needs more than a single root component`);
  const targets = spec.featureReviewTargets;
  if (!targets.length) errors.push('spec has no feature review targets');
  for (const t of targets) if (!t.name?.trim() || /^(feature|detail|part|component)\s*\d*$/i.test(t.name.trim())) errors.push(`feature target "${t.id}" is generic`);
  const overrides = new Set(spec.materials.flatMap((m) => (m.localOverrides ?? []).map((o) => o.id)));
  if (tierName !== 'simple' && !overrides.size) errors.push(`${tierName} tier needs material overrides`);
  const features = new Set(spec.components.flatMap((c) => (c.localFeatures ?? []).map((f) => f.id)));
  const details = spec.preSpecAssessment.detailInventory.details ?? [];
  const target = spec.preSpecAssessment.detailInventory.targetMinDetails ?? tier.details;
  const mapped = details.filter((d) => d.mapsTo && (features.has(d.mapsTo) || overrides.has(d.mapsTo)) && (d.confidence ?? 0) >= 0.35).length;
  for (const d of details) if (!d.mapsTo) errors.push(`detail "${d.id}" is not mapped`);
  if (mapped < target) errors.push(`detail inventory has ${mapped}/${target} mapped details`);
  const domain = spec.preSpecAssessment.objectClass.primaryDomain;
  if (domain === 'character' || domain === 'hybrid') {
    const anatomy = spec.preSpecAssessment.anatomy;
    if (!anatomy || !anatomy.applies) errors.push('character spec needs an anatomy block');
    if (!targets.some((t) => t.passIds?.some((p) => CHARACTER_PASSES.includes(p)))) errors.push('character spec needs anatomy feature targets');
  }
  for (const m of spec.materials) {
    const r = m.roughness?.base;
    if (r !== undefined && !(r >= 0 && r <= 1)) warnings.push(`material "${m.id}" roughness ${r} is outside 0..1`);
  }
  return { ok: errors.length === 0 && (!strict || warnings.length === 0), errors, warnings };
}
