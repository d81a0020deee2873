import { beforeEach, describe, expect, it } from 'vitest';
import { booleanGeometry, ringArea } from './boolean';
import { colorInput, DOC_INVALID, emptyDoc, hydrateDoc, validateDesignDoc } from './doc';
import { applyAutoLayout, constrainChildren } from './layout';
import { docOps, useCanvixDoc } from './store';
import type { Shape } from './types';

const shape = (p: Partial<Shape> & { id: string }): Shape => ({ name: p.id, kind: 'rect', x: 0, y: 0, w: 10, h: 10, parentId: null, ...p });
const doc = () => useCanvixDoc.getState();
const byName = (name: string) => doc().shapes.find((s) => s.name === name)!;

beforeEach(() => {
  docOps.reset();
  useCanvixDoc.setState({ clipboard: [] });
});

describe('auto-layout', () => {
  const frame = (p: Partial<Shape> = {}) =>
    shape({ id: 'F', kind: 'frame', x: 0, y: 0, w: 500, h: 300, layoutMode: 'horizontal', itemSpacing: 8, paddingTop: 16, paddingRight: 16, paddingBottom: 16, paddingLeft: 16, ...p });
  const kids = (extra: Partial<Shape> = {}) => [
    shape({ id: 'a', parentId: 'F', w: 100, h: 40, ...extra }),
    shape({ id: 'b', parentId: 'F', w: 100, h: 60 }),
  ];
  const boxes = (shapes: Shape[]) => Object.fromEntries(applyAutoLayout(shapes).map((s) => [s.id, [s.x, s.y, s.w, s.h]]));

  it.each([
    ['hug both ways', { layoutSizingH: 'hug', layoutSizingV: 'hug' }, {}, { F: [0, 0, 240, 92], a: [16, 16, 100, 40], b: [124, 16, 100, 60] }],
    ['centred both ways', { primaryAxisAlign: 'center', counterAxisAlign: 'center' }, {}, { a: [146, 130, 100, 40], b: [254, 120, 100, 60] }],
    ['end aligned', { primaryAxisAlign: 'max', counterAxisAlign: 'max' }, {}, { a: [276, 244, 100, 40], b: [384, 224, 100, 60] }],
    ['space-between', { primaryAxisAlign: 'space-between' }, {}, { a: [16, 16, 100, 40], b: [384, 16, 100, 60] }],
    ['a fill child takes what is left', {}, { layoutSizingH: 'fill', layoutSizingV: 'fill' }, { a: [16, 16, 360, 268], b: [384, 16, 100, 60] }],
    ['vertical hug', { layoutMode: 'vertical', layoutSizingV: 'hug' }, {}, { F: [0, 0, 500, 140], a: [16, 16, 100, 40], b: [16, 64, 100, 60] }],
  ] as const)('%s', (_, f, child, want) => {
    const got = boxes([frame(f as Partial<Shape>), ...kids(child as Partial<Shape>)]);
    for (const [id, box] of Object.entries(want)) expect(got[id]).toEqual(box);
  });

  it('leaves absolute children and the stored boxes alone, and moves a laid-out frame with its children', () => {
    const shapes = [
      frame(),
      shape({ id: 'abs', parentId: 'F', x: 400, y: 200, layoutPositioning: 'absolute' }),
      shape({ id: 'inner', parentId: 'F', kind: 'frame', x: 300, y: 100, w: 50, h: 50 }),
      shape({ id: 'deep', parentId: 'inner', x: 310, y: 110 }),
    ];
    const got = boxes(shapes);
    expect(got.abs).toEqual([400, 200, 10, 10]);
    expect(got.inner).toEqual([16, 16, 50, 50]);
    expect(got.deep).toEqual([26, 26, 10, 10]);
    expect(shapes[2].x).toBe(300);
  });
});

describe('constraints', () => {
  const parent = shape({ id: 'P', kind: 'frame', x: 0, y: 0, w: 200, h: 100 });
  const child = (c: Partial<Shape>) => shape({ id: 'c', parentId: 'P', x: 20, y: 10, w: 40, h: 20, ...c });
  it.each([
    ['left/top', {}, [20, 10, 40, 20]],
    ['right/bottom', { constraintH: 'right', constraintV: 'bottom' }, [220, 60, 40, 20]],
    ['left-right/top-bottom', { constraintH: 'left-right', constraintV: 'top-bottom' }, [20, 10, 240, 70]],
    ['center', { constraintH: 'center', constraintV: 'center' }, [60, 20, 40, 20]],
    ['scale', { constraintH: 'scale', constraintV: 'scale' }, [40, 15, 80, 30]],
  ] as const)('%s when the frame grows from 200×100 to 400×150', (_, c, want) => {
    const out = constrainChildren([parent, child(c as Partial<Shape>)], 'P', parent, { x: 0, y: 0, w: 400, h: 150 }, 4);
    const b = out.get('c')!;
    expect([b.x, b.y, b.w, b.h]).toEqual(want);
  });

  it('keeps sizes at the minimum and passes the rule on to nested plain frames', () => {
    const shapes = [
      parent,
      shape({ id: 'n', kind: 'frame', parentId: 'P', x: 10, y: 10, w: 180, h: 80, constraintH: 'left-right' }),
      shape({ id: 'g', parentId: 'n', x: 150, y: 20, w: 30, h: 10, constraintH: 'right' }),
    ];
    const out = constrainChildren(shapes, 'P', parent, { x: 0, y: 0, w: 20, h: 100 }, 4);
    expect(out.get('n')!.w).toBe(4);
    expect(out.get('g')!.x).toBe(10 + 4 - 10 - 30);
  });
});

describe('boolean operations', () => {
  const sq = (id: string, x: number, y: number, extra: Partial<Shape> = {}) => shape({ id, x, y, w: 10, h: 10, ...extra });
  it.each([
    ['union', 175],
    ['intersect', 25],
    ['exclude', 150],
    ['subtract', 75],
  ])('%s of two overlapping 10-unit squares covers %d units²', (op, area) => {
    const r = booleanGeometry(op, [sq('a', 0, 0), sq('b', 5, 5)])!;
    const total = [r.points, ...r.subpaths].reduce((a, ring) => a + ringArea(ring, r.box), 0);
    expect(total).toBeCloseTo(area, 6);
  });

  it('gives nothing for disjoint intersections and turns rotated shapes before clipping', () => {
    expect(booleanGeometry('intersect', [sq('a', 0, 0), sq('b', 50, 50)])).toBeNull();
    const r = booleanGeometry('union', [sq('a', 0, 0, { rotation: 45 }), sq('b', 0, 0, { rotation: 45 })])!;
    expect(r.box.w).toBeCloseTo(10 * Math.SQRT2, 6);
  });

  it('replaces the operands with one even-odd path at the highest operand index', () => {
    docOps.hydrate([sq('a', 0, 0, { fill: '#f00' }), sq('x', 100, 100), sq('b', 5, 5), sq('z', 200, 200)]);
    const id = docOps.booleanOp('union', ['a', 'b'])!;
    expect(doc().shapes.map((s) => s.id)).toEqual(['x', id, 'z']);
    expect(byName('Boolean 5')).toMatchObject({ fillRule: 'evenodd', closed: true, fill: '#f00', x: 0, y: 0, w: 15, h: 15 });
  });
});

describe('history and clipboard', () => {
  it('keeps 80 undo steps of 81 edits', () => {
    for (let i = 0; i < 81; i++) docOps.addShape({ kind: 'rect' });
    let steps = 0;
    while (doc().past.length) {
      docOps.undo();
      steps++;
    }
    expect(steps).toBe(80);
    expect(doc().shapes).toHaveLength(1);
    docOps.redo();
    expect(doc().shapes).toHaveLength(2);
  });

  it('pastes a subtree 12 and then 24 units away with parents remapped', () => {
    docOps.hydrate([shape({ id: 'f', kind: 'frame', x: 0, y: 0, w: 100, h: 100 }), shape({ id: 'k', parentId: 'f', x: 10, y: 10 })]);
    docOps.copy(['f']);
    const first = docOps.paste();
    const second = docOps.paste();
    const s = doc().shapes;
    const at = (id: string) => s.find((x) => x.id === id)!;
    expect([at(first[0]).x, at(second[0]).x]).toEqual([12, 24]);
    const kids = s.filter((x) => x.parentId === second[0]);
    expect(kids).toHaveLength(1);
    expect([kids[0].x, kids[0].y]).toEqual([34, 34]);
    expect([...doc().selection]).toEqual(second);
  });

  it('duplicates, groups and ungroups', () => {
    docOps.hydrate([shape({ id: 'a', x: 10, y: 10 }), shape({ id: 'b', x: 50, y: 30, w: 20, h: 20 })]);
    const g = docOps.groupAsFrame(['a', 'b'])!;
    expect(doc().shapes.find((s) => s.id === g)).toMatchObject({ name: 'Group 3', x: 2, y: 2, w: 76, h: 56, fill: 'transparent' });
    expect(doc().shapes.filter((s) => s.parentId === g)).toHaveLength(2);
    const [copy] = docOps.duplicate([g]);
    expect(doc().shapes.filter((s) => s.parentId === copy)).toHaveLength(2);
    docOps.ungroup([g]);
    expect(doc().shapes.some((s) => s.id === g)).toBe(false);
    expect(doc().shapes.find((s) => s.id === 'a')!.parentId).toBeNull();
    // The former children stay selected, not every top-level layer (the copy among them).
    expect([...doc().selection].sort()).toEqual(['a', 'b']);
  });

  it('an ungrouped nested group selects its children, not their new siblings', () => {
    docOps.hydrate([
      shape({ id: 'page', kind: 'frame', w: 300, h: 300 }),
      shape({ id: 'g', kind: 'frame', parentId: 'page' }),
      shape({ id: 'k', parentId: 'g' }),
      shape({ id: 'sibling', parentId: 'page' }),
    ]);
    docOps.ungroup(['g']);
    expect([...doc().selection]).toEqual(['k']);
    expect(doc().shapes.find((s) => s.id === 'k')!.parentId).toBe('page');
  });

  it('ungrouping a group with the group inside it leaves no layer in a frame that is gone', () => {
    for (const order of [['page', 'g'], ['g', 'page']]) {
      docOps.hydrate([
        shape({ id: 'page', kind: 'frame', w: 300, h: 300 }),
        shape({ id: 'g', kind: 'frame', parentId: 'page' }),
        shape({ id: 'k', parentId: 'g' }),
        shape({ id: 'sibling', parentId: 'page' }),
      ]);
      docOps.ungroup(order);
      expect(doc().shapes.map((s) => [s.id, s.parentId])).toEqual([['k', null], ['sibling', null]]);
    }
  });

  it('a text layer grows to hold its lines and never shrinks below its given height', () => {
    const id = docOps.addShape({ kind: 'text', text: 'One', fontSize: 20, lineHeight: 1.25, w: 200, h: 36 });
    const text = () => doc().shapes.find((s) => s.id === id)!;
    expect(text().h).toBe(36);
    docOps.updateShape(id, { text: 'One\nTwo\nThree' });
    expect(text().h).toBe(75);
    docOps.updateShape(id, { fontSize: 40 });
    expect(text().h).toBe(150);
    docOps.updateShape(id, { text: 'One', fontSize: 20 });
    expect(text().h).toBe(150);
  });

  it('keeps the undo history of a document handed back unchanged, not of a changed one', () => {
    docOps.addShape({ kind: 'rect' });
    docOps.addShape({ kind: 'ellipse' });
    const kept = docOps.keepHistory();
    const stored = JSON.parse(JSON.stringify({ pages: doc().pages.map((p) => ({ ...p, shapes: doc().shapes, past: [], future: [] })), activePageId: doc().activePageId, variables: [], modes: doc().modes, activeModeId: doc().activeModeId }));
    docOps.reset();
    docOps.hydrate(stored);
    expect(docOps.restoreHistory(kept)).toBe(true);
    docOps.undo();
    expect(doc().shapes.map((s) => s.kind)).toEqual(['rect']);
    docOps.redo();
    docOps.hydrate({ ...stored, pages: stored.pages.map((p: { shapes: Shape[] }) => ({ ...p, shapes: p.shapes.slice(1) })) });
    expect(docOps.restoreHistory(kept)).toBe(false);
    expect(doc().past).toEqual([]);
  });

  it('moves descendants with their frame and refuses reparenting into its own subtree', () => {
    docOps.hydrate([shape({ id: 'f', kind: 'frame' }), shape({ id: 'k', parentId: 'f', x: 5 })]);
    docOps.updateShape('f', { x: 10 });
    expect(doc().shapes[1].x).toBe(15);
    const past = doc().past.length;
    docOps.reparent('f', 'k');
    docOps.reparent('k', 'f');
    expect(doc().past.length).toBe(past);
    expect(doc().shapes[0].parentId).toBeNull();
  });
});

describe('components', () => {
  const setup = () => {
    docOps.hydrate([
      shape({ id: 'M', kind: 'frame', x: 0, y: 0, w: 100, h: 50, isMain: true }),
      shape({ id: 'T', kind: 'text', parentId: 'M', x: 10, y: 10, text: 'Buy' }),
    ]);
    const inst = docOps.createInstance('M')!;
    const text = doc().shapes.find((s) => s.parentId === inst)!;
    return { inst, text };
  };
  const root = (id: string) => doc().shapes.find((s) => s.id === id)!;

  it('places an instance beside its main, linked node by node', () => {
    const { inst, text } = setup();
    expect(root(inst)).toMatchObject({ x: 140, linkedMainId: 'M', linkedNodeId: 'M', isMain: false });
    expect(text).toMatchObject({ x: 150, linkedNodeId: 'T' });
  });

  it('records an override and drops it when the value equals the main again', () => {
    const { inst, text } = setup();
    docOps.updateShape(text.id, { text: 'Sell' });
    expect(root(inst).overrides).toEqual({ T: { text: 'Sell' } });
    docOps.updateShape(text.id, { text: 'Buy' });
    expect(root(inst).overrides).toEqual({});
  });

  it('keeps overrides through a sync from a changed main, and loses them on reset', () => {
    const { inst, text } = setup();
    docOps.updateShape(text.id, { text: 'Sell', x: 170 });
    docOps.updateShape('T', { fill: '#f00' });
    docOps.syncFromMain(inst);
    const synced = doc().shapes.find((s) => s.parentId === inst)!;
    expect(synced).toMatchObject({ text: 'Sell', fill: '#f00', x: 170 });
    docOps.resetInstanceOverrides(inst);
    expect(doc().shapes.find((s) => s.parentId === inst)).toMatchObject({ text: 'Buy', x: 150 });
  });

  it('switches a variant to the best match', () => {
    docOps.hydrate([
      shape({ id: 'S', kind: 'frame', isVariantSet: true, w: 400, h: 100 }),
      shape({ id: 'v1', parentId: 'S', isMain: true, variantProps: { size: 'S', tone: 'dark' } }),
      shape({ id: 'v2', parentId: 'S', isMain: true, variantProps: { size: 'L', tone: 'dark' }, fill: '#0f0' }),
    ]);
    const inst = docOps.createInstance('v1', { x: 500, y: 0 })!;
    expect(root(inst).variantSelection).toEqual({ size: 'S', tone: 'dark' });
    docOps.setVariantSelection(inst, { size: 'L', tone: 'light' });
    expect(root(inst)).toMatchObject({ linkedMainId: 'v2', fill: '#0f0', x: 500 });
  });
});

describe('documents', () => {
  it.each([
    ['no pages', { pages: [], activePageId: 'x' }],
    ['duplicate page ids', { pages: [{ id: 'p', name: 'a', shapes: [] }, { id: 'p', name: 'b', shapes: [] }], activePageId: 'p' }],
    ['unknown shape kind', { pages: [{ id: 'p', name: 'a', shapes: [shape({ id: 's', kind: 'star' as never })] }], activePageId: 'p' }],
    ['infinite coordinate', { pages: [{ id: 'p', name: 'a', shapes: [{ ...shape({ id: 's' }), w: null }] }], activePageId: 'p' }],
    ['missing active page', { pages: [{ id: 'p', name: 'a', shapes: [] }], activePageId: 'q' }],
    ['variables not a list', { ...emptyDoc(), variables: {} }],
    ['broken webpage', { ...emptyDoc(), htmlArtifact: { html: 1 } }],
  ])('refuses %s', (_, v) => {
    expect(() => validateDesignDoc(v)).toThrow(DOC_INVALID);
  });

  it('hydrates a bare shape list and unknown active ids', () => {
    const d = hydrateDoc([shape({ id: 'a' })]);
    expect(d.pages[0].shapes).toHaveLength(1);
    const e = hydrateDoc({ pages: [{ id: 'p', name: 'P', shapes: [] }], activePageId: 'zz', modes: [], activeModeId: 'q' });
    expect([e.activePageId, e.activeModeId, e.modes[0].name]).toEqual(['p', 'mode-default', 'Default']);
  });

  it('gives new variables every mode and new modes the first mode’s value', () => {
    const v = docOps.addVariable('Brand', '#123');
    const m = docOps.addMode('Dark');
    expect(doc().variables[0].values).toEqual({ 'mode-default': '#123', [m]: '#123' });
    docOps.setVariableValue(v, m, '#fff');
    docOps.setActiveMode(m);
    docOps.removeMode(m);
    expect(doc().activeModeId).toBe('mode-default');
    expect(doc().variables[0].values).toEqual({ 'mode-default': '#123' });
  });

  it('names pages and keeps the last one', () => {
    const p = docOps.newPage('  ');
    expect(doc().pages.find((x) => x.id === p)!.name).toBe('Page 2');
    docOps.addShape({ kind: 'rect' });
    docOps.switchPage(p);
    expect(doc().shapes).toHaveLength(0);
    docOps.deletePage(p);
    expect(doc().shapes).toHaveLength(1);
    docOps.deletePage(doc().activePageId);
    expect(doc().pages).toHaveLength(1);
  });
});

describe('colours typed into the inspector', () => {
  const variables = [{ id: 'v1', name: 'Brand', type: 'color', values: { m: '#123456' } }];
  it.each([
    ['#ff3ea5', '#ff3ea5'],
    ['#FFF', '#FFF'],
    ['#ff3ea580', '#ff3ea580'],
    ['  rgba(255, 62, 165, 0.5) ', 'rgba(255, 62, 165, 0.5)'],
    ['rgb(255 62 165 / 50%)', 'rgb(255 62 165 / 50%)'],
    ['hsl(320deg, 100%, 62%)', 'hsl(320deg, 100%, 62%)'],
    ['RebeccaPurple', 'RebeccaPurple'],
    ['transparent', 'transparent'],
    ['', 'transparent'],
    ['var(--neon-cyan)', 'var(--neon-cyan)'],
    ['Brand', 'var:v1'],
    ['var:v1', 'var:v1'],
  ])('stores %j as %j', (typed, stored) => {
    expect(colorInput(typed, variables)).toEqual({ value: stored });
  });

  it.each(['#ff3ea', '#ggg', 'ff3ea5', 'reed', 'rgb(1, 2)', 'rgb(1, 2, 3', 'var:gone', 'var(--x, nope)', '"); x("'])('refuses %j with a reason', (typed) => {
    const r = colorInput(typed, variables);
    expect(r).toEqual({ error: expect.stringMatching(/colour/) });
  });
});
