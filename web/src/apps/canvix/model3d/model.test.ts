import { describe, expect, it } from 'vitest';
import ts from 'typescript';
import { runAssistLoop, resumeHint, CONTINUE_PROMPT, DEFAULT_REQUEST, PIPELINE_SYSTEM, type RoundOutcome } from './assist';
import { buildModel, buildStage, repetitionPlacements, type Node3D } from './build';
import { compareImages, type Pixels } from './compare';
import { factoryFileName, factorySource } from './exportTs';
import { STUCK_TEXT } from './loop';
import { emptySpec, passOrder, type ModelSpec, type Review } from './pipeline';
import { executeModelTool, type RenderEvidence } from './tools';

const evidence = { renderScreenshot: '/r.png', comparisonImage: '/c.png' };
const passed = (passId: string): Review => ({ passId, action: 'continue', aiVisionScore: 0.9, ...evidence });

function sheet(reviews: Review[] = []): ModelSpec {
  const s = emptySpec();
  s.name = 'Lamp';
  s.materials = [{ id: 'brass', baseColor: '#c8a040' }];
  s.components = [
    { id: 'base', level: 'macro', primitive: 'cylinder', material: 'brass', dimensions: { width: 1, height: 0.2, depth: 1 } },
    { id: 'stem', level: 'meso', primitive: 'tube', parent: 'base', role: 'tube', attachment: { parentId: 'base', localStart: [0, 0, 0], localEnd: [0, 1, 0] } },
    { id: 'rivet', level: 'micro', primitive: 'sphere', parent: 'base', dimensions: { width: 0.05, height: 0.05, depth: 0.05 } },
    { id: 'shade', level: 'macro', primitive: 'box', dimensions: { width: 0.4, height: 0.2, depth: 1 }, geometryDescriptor: { edgeTreatment: { type: 'fillet', bevelRadius: 5 } } },
  ];
  s.repetitionSystems = [{ id: 'rivets', componentRef: 'rivet', layout: 'radial', count: 6, seed: 7, jitter: { positionJitter: 0.1 } }];
  s.reviewHistory = reviews;
  return s;
}

const find = (g: Node3D, name: string) => g.getObjectByName(name);

describe('the model built from the sheet', () => {
  it('unlocks detail as the passes complete', () => {
    const order = passOrder(emptySpec());
    const upTo = (n: number) => buildStage(sheet(order.slice(0, n).map(passed)));
    expect(upTo(0)).toEqual({ structure: false, form: false, materials: false, surface: false, lighting: false, interaction: false });
    expect(upTo(1)).toMatchObject({ structure: true, form: false });
    expect(upTo(3)).toMatchObject({ form: true, materials: true, surface: false });
    expect(upTo(order.length)).toEqual({ structure: true, form: true, materials: true, surface: true, lighting: true, interaction: true });
  });

  it('shows only the masses in the blockout, then parts, repetition and bevels', () => {
    const blockout = buildModel(sheet());
    expect(blockout.meshes).toBe(2);
    expect(blockout.instances).toBe(0);
    expect(find(blockout.group, 'shade').geometry.type).toBe('BoxGeometry');

    const later = buildModel(sheet(passOrder(emptySpec()).slice(0, 3).map(passed)));
    expect(later.meshes).toBe(4);
    expect(later.instances).toBe(6);
    const rivets = find(later.group, 'rivets');
    expect(rivets.isInstancedMesh && rivets.count).toBe(6);
    expect(find(later.group, 'rivet').visible).toBe(false);
    expect(find(later.group, 'stem').geometry.type).toBe('TubeGeometry');
    expect(find(later.group, 'stem').parent.name).toBe('base');
    // a bevel never exceeds 45 % of the smaller side
    expect(find(later.group, 'shade').geometry.parameters.radius).toBeCloseTo(0.09);
    expect(find(later.group, 'base').material.type).toBe('MeshPhysicalMaterial');
  });

  it('places repetitions with a seeded generator', () => {
    const rep = { layout: 'scatter', count: 5, seed: 3, jitter: { positionJitter: 0.2, rotation: 0.3, scale: 0.2 } };
    expect(repetitionPlacements(rep, 1)).toEqual(repetitionPlacements(rep, 1));
    expect(repetitionPlacements({ ...rep, seed: 4 }, 1)).not.toEqual(repetitionPlacements(rep, 1));
    const ring = repetitionPlacements({ layout: 'radial', count: 4 }, 1);
    expect(ring.map((p) => Math.hypot(p.position[0], p.position[2]))).toEqual(Array(4).fill(ring[0].position[0]));
    expect(repetitionPlacements({ count: 1e9 }, 1)).toHaveLength(2000);
  });
});

function image(w: number, h: number, paint: (x: number, y: number) => boolean, opaqueBackdrop = true): Pixels {
  const data = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const o = (y * w + x) * 4;
    const on = paint(x, y);
    data.set(on ? [200, 120, 60, 255] : [10, 16, 21, opaqueBackdrop ? 255 : 0], o);
  }
  return { width: w, height: h, data };
}

describe('render comparison', () => {
  const disc = (cx: number, cy: number, r: number) => (x: number, y: number) => (x - cx) ** 2 + (y - cy) ** 2 < r * r;
  it('scores a matching silhouette high whatever its size and backdrop', () => {
    const s = compareImages(image(96, 96, disc(48, 48, 30)), image(128, 128, disc(64, 64, 40), false));
    expect(s.silhouetteIoU).toBeGreaterThan(0.9);
    expect(s.proportion).toBeGreaterThan(0.95);
    expect(s.overall).toBeGreaterThan(0.75);
    expect(s.hardGateFailures).toEqual([]);
  });
  it('marks a wrong shape and an empty render', () => {
    const bar = compareImages(image(96, 96, disc(48, 48, 30)), image(128, 128, (x, y) => y > 60 && y < 68 && x > 10 && x < 118, false));
    expect(bar.proportion).toBeLessThan(0.2);
    expect(bar.overall).toBeLessThan(0.6);
    const empty = compareImages(image(96, 96, disc(48, 48, 30)), image(64, 64, () => false, false));
    expect(empty.overall).toBe(0);
    expect(empty.hardGateFailures).toEqual(['the render is empty — nothing of the model is in view']);
  });
});

describe('the remaining model tools', () => {
  const reference = image(100, 80, (x, y) => x >= 30 && x < 70 && y >= 20 && y < 60);
  const run = (spec: ModelSpec, name: string, args: Record<string, unknown>, ctx = {}) => executeModelTool(spec, name, args, ctx);

  it('take the catalogue names of component, material and repetition arguments', () => {
    let s = emptySpec();
    s = run(s, 'model_add_material', { id: 'wood', baseColor: '#703', roughnessBase: 0.4, opacity: 0.5 }).spec;
    s = run(s, 'model_add_component', { name: 'Lid', primitive: 'box', materialId: 'wood', position: [0, 1, 0], width: 2, bevelType: 'fillet', bevelRadius: 0.1, geometryParams: { radialSegments: 8 } }).spec;
    const c = s.components[0];
    expect(c.id).toMatch(/^comp-/);
    expect(c).toMatchObject({ material: 'wood', transform: { position: [0, 1, 0] }, dimensions: { width: 2 }, geometryDescriptor: { params: { radialSegments: 8 }, edgeTreatment: { type: 'fillet', bevelRadius: 0.1 } } });
    expect(s.materials[0]).toMatchObject({ roughness: { base: 0.4, variation: 0.1 }, opacity: { base: 0.5 } });
    s = run(s, 'model_add_repetition_system', { componentRef: c.id, count: 8, distribution: 'radial', positionJitter: 0.1 }).spec;
    expect(s.repetitionSystems[0]).toMatchObject({ layout: 'radial', count: 8, jitter: { positionJitter: 0.1, rotation: 0, scale: 0 } });
  });

  it('read the reference for texture projection, material evidence and the camera', () => {
    const s = run(emptySpec(), 'model_add_material', { id: 'm' }).spec;
    s.components = [{ id: 'body', primitive: 'box' }];
    expect(run(s, 'model_extract_pbr', { materialId: 'm', region: { x: 0, y: 0, w: 1, h: 1 } }).result).toEqual({ ok: false, error: 'no reference image — attach one first' });
    expect(run(s, 'model_extract_pbr', { materialId: 'm', region: { x: 2, y: 0, w: 1, h: 1 } }, { reference }).result).toMatchObject({ ok: false });
    const pbr = run(s, 'model_extract_pbr', { materialId: 'm', region: { x: 0.3, y: 0.25, w: 0.4, h: 0.5 } }, { reference });
    expect(pbr.spec.materials[0].referencePbr).toMatchObject({ albedo: expect.stringMatching(/^#[0-9a-f]{6}$/), palette: [{ color: '#c8783c', share: 1 }] });
    const projected = run(s, 'model_project_texture', { componentId: 'body', materialId: 'm', region: { x: 0.3, y: 0.25, w: 0.4, h: 0.5 } }, { reference });
    expect(projected.result).toMatchObject({ ok: true, coverage: 1 });
    expect(projected.spec.components[0].material).toBe('m');
    expect(run(s, 'model_project_texture', { componentId: 'body', materialId: 'm', region: { x: 0, y: 0, w: 1, h: 1 } }, { reference }).result)
      .toMatchObject({ coverage: 0.2, note: expect.stringContaining('low coverage') });
    const cam = run(s, 'model_solve_camera', {}, { reference }).result as unknown as { camera: { subjectBox: unknown; fov: number } };
    expect(cam.camera).toMatchObject({ fov: 40, subjectBox: { x: 0.3, y: 0.25, w: 0.4, h: 0.5 } });
  });

  it('a review takes the current pass and the evidence of its last render', () => {
    const last: RenderEvidence = { pass: 'blockout', renderScreenshot: '/r.png', comparisonImage: '/s.png', referenceScreenshot: '/ref.png', divineEye: {} as RenderEvidence['divineEye'] };
    const args = { action: 'continue', fidelity: 0.8, aiVisionScore: 0.9, summary: 'ok' };
    const without = run(emptySpec(), 'model_submit_review', args);
    expect(without.result).toMatchObject({ ok: true, passCompleted: false, blockers: ['no render of this pass yet — call model_request_render first'] });
    const stale = run(emptySpec(), 'model_submit_review', args, { lastRender: { ...last, pass: 'structural-pass' } });
    expect(stale.result).toMatchObject({ passCompleted: false });
    const ok = run(emptySpec(), 'model_submit_review', args, { lastRender: last });
    expect(ok.result).toMatchObject({ ok: true, passCompleted: true, pipeline: { currentPass: 'structural-pass' } });
    expect(ok.spec.reviewHistory[0]).toMatchObject({ passId: 'blockout', estimatedFidelity: 0.8, comparisonImage: '/s.png' });
  });
});

describe('export', () => {
  it('writes every text of the sheet as a string literal', () => {
    const s = sheet();
    s.name = 'Desk `${alert(1)}` lamp\'s "*/ \u2028 </script>';
    s.components[0].notes = '\\ ${x} `';
    const js = ts.transpileModule(factorySource(s), { compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2020 }, reportDiagnostics: true });
    expect(js.diagnostics).toEqual([]);
    const exports: Record<string, unknown> = {};
    new Function('exports', 'require', js.outputText)(exports, () => ({}));
    expect((exports.SPEC as ModelSpec).name).toBe(s.name);
    expect((exports.SPEC as ModelSpec).components[0].notes).toBe('\\ ${x} `');
    expect(typeof exports.createDeskalert1lampsscriptModel).toBe('function');
    expect(factoryFileName('My chair!')).toBe('createMychairModel.ts');
  });
});

describe('Model Assist rounds', () => {
  function harness(onRound: (n: number, spec: ModelSpec) => RoundOutcome | ModelSpec | void) {
    let spec = emptySpec();
    const prompts: string[] = [];
    const log: unknown[] = [];
    const deps = {
      round: async (prompt: string, _first: boolean, n: number): Promise<RoundOutcome> => {
        prompts.push(prompt);
        const r = onRound(n, spec);
        return r && 'ok' in r ? (r as RoundOutcome) : { ok: true };
      },
      spec: () => spec,
      log: (e: unknown) => void log.push(e),
      stopped: () => false,
    };
    return { deps, prompts, log, set: (s: ModelSpec) => (spec = s), get: () => spec };
  }
  const review = (h: ReturnType<typeof harness>, r: Partial<Review>) =>
    h.set({ ...h.get(), reviewHistory: [...h.get().reviewHistory, { passId: 'blockout', action: 'refine-code', ...r } as Review] });

  it('stops on three equal mismatch signatures', async () => {
    const h = harness((n) => review(h, { estimatedFidelity: 0.3 + n * 0.1, mismatches: ['lid too flat', 'no trim'] }));
    await runAssistLoop('', true, h.deps);
    expect(h.prompts).toHaveLength(3);
    expect(h.prompts[0]).toBe(`${PIPELINE_SYSTEM}\n\n---\n\n${DEFAULT_REQUEST}`);
    expect(h.prompts.slice(1)).toEqual([CONTINUE_PROMPT, CONTINUE_PROMPT]);
    expect(h.log).toContainEqual({ kind: 'message', role: 'note', text: '→ continuing autonomously (round 2/12)…' });
    expect(h.log.at(-1)).toMatchObject({ kind: 'stop', success: false, reason: expect.stringMatching(/^repeated defects/) });
  });

  it('stops after two rounds without a review, on errors and at the end', async () => {
    const quiet = harness(() => {});
    await runAssistLoop('keep the trim', false, quiet.deps);
    expect(quiet.prompts).toEqual(['keep the trim', CONTINUE_PROMPT]);
    expect(quiet.log.at(-1)).toEqual({ kind: 'stop', success: false, reason: STUCK_TEXT });

    const failing = harness(() => ({ ok: false, error: 'Claude exited' }));
    await runAssistLoop('', true, failing.deps);
    expect(failing.log).toEqual([{ kind: 'message', role: 'note', text: '⚠ Claude exited' }]);

    const slow = harness(() => ({ ok: false, error: 'Model Assist turn timed out after 8 minutes', timedOut: true }));
    expect(await runAssistLoop('', true, slow.deps)).toEqual({ timedOut: true });
    expect((slow.log[0] as { text: string }).text).toBe(resumeHint('Model Assist turn timed out after 8 minutes'));
    expect(resumeHint('x')).toMatch(/^⚠ x\. Progress made so far is saved in the model's build sheet — press Send again/);

    // accepted passes carry on to the next pass until every pass is complete
    const order = passOrder(emptySpec());
    const good = harness((n) => good.set({ ...good.get(), reviewHistory: order.slice(0, n).map((p) => ({ ...passed(p), estimatedFidelity: 0.9 })) }));
    await runAssistLoop('', true, good.deps);
    expect(good.prompts).toHaveLength(order.length);
    expect(good.log.at(-1)).toEqual({ kind: 'stop', success: true, reason: 'all build passes completed' });
  });
});

describe('the stored model document', async () => {
  const { loadModelDocument, MODEL_DOC_INVALID } = await import('./store');
  it('fills in what an older sheet lacks and keeps what it holds', () => {
    const doc = loadModelDocument({ spec: { name: 'Chest', components: [{ id: 'a', primitive: 'box' }], selfCorrectLoop: { visualAcceptance: { threshold: 0.8 } } }, reference: { filePath: '/r.png', w: 10, h: 5 } });
    expect(doc.spec).toMatchObject({ schemaVersion: '2.0', name: 'Chest', materials: [], reviewHistory: [], preSpecAssessment: { detailInventory: { details: [] } } });
    expect(doc.spec.selfCorrectLoop.visualAcceptance).toMatchObject({ threshold: 0.8, featureReviewPolicy: { criticalDefaultThreshold: 0.8 } });
    expect(doc.reference).toEqual({ assetId: '', filePath: '/r.png', w: 10, h: 5 });
  });
  it.each([[null], [[]], [{ spec: 'x' }], [{ spec: { schemaVersion: '1.0' } }]])('refuses %j', (raw) => {
    expect(() => loadModelDocument(raw)).toThrow(MODEL_DOC_INVALID);
  });
});
