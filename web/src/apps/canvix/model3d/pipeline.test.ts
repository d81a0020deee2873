import { describe, expect, it } from 'vitest';
import { judgeLoop, loopEntry, mulberry32, stuckVerdict, STUCK_TEXT } from './loop';
import { emptySpec, featureReviewFailures, passOrder, pipelineState, submitRefusal, validateSpec, type ModelSpec, type Review } from './pipeline';

const evidence = { renderScreenshot: '/r.png', comparisonImage: '/c.png' };
const review = (passId: string, extra: Partial<Review> = {}): Review => ({ passId, action: 'continue', aiVisionScore: 0.9, ...evidence, ...extra });
const withReviews = (...reviews: Review[]): ModelSpec => ({ ...emptySpec(), reviewHistory: reviews });

describe('pass pipeline', () => {
  it('orders character passes after the blockout', () => {
    const spec = emptySpec();
    spec.preSpecAssessment.objectClass.primaryDomain = 'hybrid';
    expect(passOrder(spec).slice(0, 4)).toEqual(['blockout', 'proportion-lock', 'feature-placement', 'structural-pass']);
    expect(passOrder(emptySpec())).toHaveLength(8);
  });
  it.each([
    ['continue with aiVisionScore 0.65', review('blockout', { aiVisionScore: 0.65 }), 'blockout'],
    ['a review without a comparison sheet', review('blockout', { comparisonImage: '' }), 'blockout'],
    ['a refine action', review('blockout', { action: 'refine-code' }), 'blockout'],
    ['its own lower threshold', review('blockout', { aiVisionScore: 0.65, visualAcceptanceThreshold: 0.6 }), 'structural-pass'],
    ['a passing review', review('blockout'), 'structural-pass'],
  ])('%s', (_, r, current) => expect(pipelineState(withReviews(r)).currentPass).toBe(current));
  it('completes passes only in order and derives the end state', () => {
    expect(pipelineState(withReviews(review('structural-pass'))).completedPasses).toEqual([]);
    const all = withReviews(...passOrder(emptySpec()).map((p) => review(p, p === 'optimization-pass' ? { aiVisionScore: 0, comparisonImage: '' } : {})));
    expect(pipelineState(all)).toMatchObject({ currentPass: 'complete', blockedReason: 'all build passes completed' });
    expect(submitRefusal(all, 'blockout')).toBe('all build passes are already complete');
  });
  it('refuses reviews for a locked pass but takes the current and completed ones', () => {
    const spec = withReviews(review('blockout'));
    expect(submitRefusal(spec, 'material-pass')).toBe('pass "material-pass" is locked — current unlocked pass is "structural-pass"');
    expect(submitRefusal(spec, 'structural-pass')).toBeNull();
    expect(submitRefusal(spec, 'blockout')).toBeNull();
  });
});

describe('feature reviews', () => {
  const spec = emptySpec();
  spec.featureReviewTargets = [
    { id: 'lid', name: 'Gold lid trim', tier: 'critical', passIds: ['blockout'] },
    { id: 'knob', name: 'Knob', tier: 'critical', passIds: ['blockout'], minimumScore: 0.5 },
    { id: 'grain', name: 'Wood grain', tier: 'important', passIds: ['blockout'] },
  ];
  it.each([
    [[], ['critical feature "lid" has no AI vision review', 'critical feature "knob" has no AI vision review', 'important features average 0.00 (needs 0.65)']],
    [[{ id: 'lid', score: 0.9, visible: false }, { id: 'knob' }, { id: 'grain', score: 0.7 }], ['critical feature "lid" is not visible', 'critical feature "knob" has no numeric score']],
    [[{ id: 'lid', score: 0.79 }, { id: 'knob', score: 0.5 }, { id: 'grain', score: 0.6 }], ['critical feature "lid" scored 0.79 (needs 0.8)', 'important features average 0.60 (needs 0.65)']],
    [[{ id: 'lid', score: 0.8 }, { id: 'knob', score: 0.5 }, { id: 'grain', score: 0.65 }], []],
  ])('%j', (featureReviews, failures) => {
    expect(featureReviewFailures(spec, 'blockout', review('blockout', { featureReviews }))).toEqual(failures);
  });
  it('a critical target without review keeps the pass open', () => {
    expect(pipelineState({ ...spec, reviewHistory: [review('blockout')] }).currentPass).toBe('blockout');
  });
});

describe('validation', () => {
  function valid(): ModelSpec {
    const s = emptySpec();
    s.name = 'Chest';
    s.sourceImage = 'data:image/png;base64,AA';
    s.materials = [{ id: 'wood', roughness: { base: 0.6 } }];
    s.components = [{ id: 'body', primitive: 'box', material: 'wood', localFeatures: [{ id: 'f1' }] }];
    s.featureReviewTargets = [{ id: 't', name: 'Lid seam', tier: 'critical', passIds: ['blockout'] }];
    s.preSpecAssessment.detailInventory = { details: ['a', 'b', 'c'].map((id) => ({ id, mapsTo: 'f1', confidence: 0.5 })) };
    return s;
  }
  it('accepts a complete simple spec and warns about roughness outside 0..1', () => {
    expect(validateSpec(valid())).toEqual({ ok: true, errors: [], warnings: [] });
    const s = valid();
    s.materials[0].roughness = { base: 1.4 };
    expect(validateSpec(s)).toMatchObject({ ok: true, warnings: ['material "wood" roughness 1.4 is outside 0..1'] });
    expect(validateSpec(s, true).ok).toBe(false);
  });
  it.each<[string, (s: ModelSpec) => void, string]>([
    ['name', (s) => (s.name = ' '), 'spec.name is required'],
    ['image', (s) => (s.sourceImage = ''), 'spec.sourceImage is required'],
    ['primitive', (s) => (s.components[0].primitive = 'blob'), 'component "body" has unknown primitive "blob"'],
    ['transform', (s) => (s.components[0].transform = { position: [0, 1] }), 'component "body" has a malformed transform'],
    ['floating tube', (s) => s.components.push({ id: 'pipe', primitive: 'tube', parent: 'body', role: 'cable' }),
      'component "pipe" (cable) is parented but has no attachment contract — it will float'],
    ['dangling attachment', (s) => s.components.push({ id: 'h', primitive: 'torus', parent: 'body', attachment: { parentId: 'x' } }),
      'component "h" attachment does not resolve to a component'],
    ['low confidence details', (s) => (s.preSpecAssessment.detailInventory.details[0].confidence = 0.2), 'detail inventory has 2/3 mapped details'],
    ['repetition', (s) => s.repetitionSystems.push({ id: 'r', componentRef: 'nope' }), 'repetition system "r" refers to unknown component "nope"'],
  ])('reports %s', (_, edit, error) => {
    const s = valid();
    edit(s);
    expect(validateSpec(s).errors).toContain(error);
  });
});

describe('Model Assist stop rules', () => {
  const e = (fidelity: number, mismatches: string[] = ['a'], action: Review['action'] = 'refine-code') =>
    loopEntry({ passId: 'blockout', action, estimatedFidelity: fidelity, mismatches });
  it.each([
    ['three equal mismatch signatures', [e(0.3, ['x', 'y']), e(0.5, ['x', 'y']), e(0.7, ['x', 'y'])], 'repeated defects'],
    ['a plateau below 0.85', [e(0.5, ['a']), e(0.51, ['b']), e(0.515, ['c'])], 'plateau'],
    ['an oscillation', [e(0.5, ['a']), e(0.6, ['b']), e(0.45, ['c']), e(0.51, ['d'])], 'oscillation'],
    ['the hard ceiling', [0.1, 0.2, 0.3, 0.4, 0.5, 0.6].map((f, i) => e(f, [String(i)])), 'hard ceiling'],
  ])('stops on %s', (_, history, reason) => {
    const v = judgeLoop(history);
    expect(v.stop && !v.success && v.reason).toMatch(reason);
  });
  it('succeeds on continue at 0.85 and carries on while improving', () => {
    expect(judgeLoop([e(0.85, [], 'continue')])).toMatchObject({ stop: true, success: true });
    expect(judgeLoop([e(0.3, ['a']), e(0.5, ['b'])])).toEqual({ stop: false });
  });
  it('two rounds without a review give the stuck text', () => {
    expect(stuckVerdict(1)).toEqual({ stop: false });
    expect(stuckVerdict(2)).toEqual({ stop: true, success: false, reason: STUCK_TEXT });
  });
  it('mulberry32 is seeded and repeatable', () => {
    const a = mulberry32(42);
    const b = mulberry32(42);
    const xs = [a(), a(), a()];
    expect([b(), b(), b()]).toEqual(xs);
    expect(xs.every((x) => x >= 0 && x < 1)).toBe(true);
  });
});

describe('model tools', async () => {
  const { executeModelTool } = await import('./tools');
  it('set the tier targets, build a spec and submit reviews only for the unlocked pass', () => {
    let spec = emptySpec();
    const step = (name: string, args: Record<string, unknown> = {}) => {
      const r = executeModelTool(spec, name, args);
      spec = r.spec;
      return r.result;
    };
    expect(step('model_set_complexity', { tier: 'complex' })).toMatchObject({ ok: true, targetMinDetails: 10 });
    expect(spec.qualityContract.minimumSpecDepth).toMatchObject({ macro: 3, meso: 4, micro: 3, repetitionSystems: 1 });
    expect(step('model_set_complexity', { tier: 'huge' })).toMatchObject({ ok: false });
    expect(step('model_scan_zones', { mode: 'grid-4x4' })).toMatchObject({ ok: true });
    expect((spec.preSpecAssessment.detailInventory as unknown as { zones: { id: string }[] }).zones.at(-1)!.id).toBe('zone-3-3');
    expect(step('model_add_material', {})).toMatchObject({ ok: true, id: expect.stringMatching(/^mat-/) });
    expect(step('model_add_component', { id: 'lid', primitive: 'box' })).toEqual({ ok: true, id: 'lid' });
    expect(step('model_add_component', { id: 'lid' })).toEqual({ ok: false, error: 'component "lid" already exists' });
    expect(step('model_add_repetition_system', { componentRef: 'nope' })).toEqual({ ok: false, error: 'unknown componentRef' });
    expect(step('model_submit_review', { passId: 'surface-pass', action: 'continue' }))
      .toEqual({ ok: false, error: 'pass "surface-pass" is locked — current unlocked pass is "blockout"' });
    expect(step('model_submit_review', { passId: 'blockout', action: 'continue', aiVisionScore: 0.65, ...evidence })).toMatchObject({ ok: true, pipeline: { currentPass: 'blockout' } });
    expect(step('model_submit_review', { passId: 'blockout', action: 'continue', aiVisionScore: 0.9, ...evidence })).toMatchObject({ ok: true, pipeline: { currentPass: 'structural-pass' } });
    expect(step('model_validate', {})).toMatchObject({ ok: true, valid: false, errors: expect.arrayContaining(['spec.name is required']) });
    expect(step('model_explode')).toEqual({ ok: false, error: 'unknown tool model_explode' });
  });
});
