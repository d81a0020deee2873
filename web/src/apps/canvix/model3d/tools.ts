// The model tools that edit the build sheet; each answers JSON text and records a log label.
import { ulid } from '../../../lib/ulid';
import {
  TIERS, pipelineState, submitRefusal, tierOf, validateSpec,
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
  model_validate: 'Validate spec',
  model_submit_review: 'Submit review',
};
export const toolLabel = (name: string) => LABELS[name] ?? name;

const str = (v: unknown) => (typeof v === 'string' ? v : undefined);
const isObj = (v: unknown): v is Args => typeof v === 'object' && v !== null && !Array.isArray(v);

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
export function executeModelTool(spec: ModelSpec, name: string, a: Args = {}): { result: ModelToolResult; spec: ModelSpec } {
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
      const m: Material = { baseColor: '#888888', roughness: { base: 0.6, variation: 0.1 }, ior: 1.5, envMapIntensity: 1, localOverrides: [], ...a, id };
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
      const id = str(a.id);
      if (!id) return fail('id is required');
      if (next.components.some((c) => c.id === id)) return fail(`component "${id}" already exists`);
      next.components.push({ ...(a as Partial<Component>), id, primitive: str(a.primitive) ?? 'box' } as Component);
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
      next.repetitionSystems.push({ count: 1, seed: 1, ...a, id, componentRef: str(a.componentRef)! });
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
    case 'model_validate': {
      const v = validateSpec(spec, a.strict === true);
      return { result: { ok: true, valid: v.ok, errors: v.errors, warnings: v.warnings }, spec };
    }
    case 'model_submit_review': {
      const pass = str(a.passId) ?? '';
      const refusal = submitRefusal(spec, pass);
      if (refusal) return fail(refusal);
      const action = str(a.action);
      if (!action || !['continue', 'refine-spec', 'refine-code', 'request-input', 'stop'].includes(action))
        return fail('action must be one of continue, refine-spec, refine-code, request-input, stop');
      next.reviewHistory.push({ ...(a as Partial<Review>), passId: pass, action: action as Review['action'] } as Review);
      return done({ pipeline: pipelineState(next) });
    }
    default:
      return fail('unknown tool ' + name);
  }
}
