import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { dropPlace, layerRows, LAYER_ROW_H, PropertiesPanel, type LayerDrop } from './Panels';
import { docOps, useCanvixDoc } from './store';
import type { Shape } from './types';

const shape = (p: Partial<Shape> & { id: string }): Shape => ({ name: p.id, kind: 'rect', x: 0, y: 0, w: 10, h: 10, parentId: null, ...p });
const doc = () => useCanvixDoc.getState();
// The panel's order: front-most first, children under their frame.
const panel = () => layerRows(doc().shapes).map((r) => `${'  '.repeat(r.depth)}${r.s.id}`);

// In list order (back to front): a, frame F holding f1 and f2, b.
const page = () => [
  shape({ id: 'a' }),
  shape({ id: 'F', kind: 'frame', w: 100, h: 100 }),
  shape({ id: 'f1', parentId: 'F' }),
  shape({ id: 'f2', parentId: 'F' }),
  shape({ id: 'b' }),
];

beforeEach(() => {
  docOps.reset();
  docOps.hydrate(page());
});

describe('layers panel', () => {
  it('lists the tree front-most first with each child under its frame', () => {
    expect(panel()).toEqual(['b', 'F', '  f2', '  f1', 'a']);
  });

  it.each<[string, string, string, LayerDrop, string[]]>([
    ['a bottom layer dropped above the top one comes to the front', 'a', 'b', 'above', ['a', 'b', 'F', '  f2', '  f1']],
    ['the top layer dropped below the bottom one goes to the back', 'b', 'a', 'below', ['F', '  f2', '  f1', 'a', 'b']],
    ['a sibling dropped between two others', 'a', 'F', 'above', ['b', 'a', 'F', '  f2', '  f1']],
    ['a child reordered among its siblings', 'f1', 'f2', 'above', ['b', 'F', '  f1', '  f2', 'a']],
    ['a child dropped beside a top-level layer leaves its frame', 'f2', 'a', 'above', ['b', 'F', '  f1', 'f2', 'a']],
    ['a top-level layer dropped between children joins the frame', 'b', 'f1', 'above', ['F', '  f2', '  b', '  f1', 'a']],
    ['a layer dropped onto the middle of a frame goes into it', 'a', 'F', 'inside', ['b', 'F', '  a', '  f2', '  f1']],
  ])('%s', (_, id, target, where, want) => {
    docOps.moveLayerTo(id, target, where);
    expect(panel()).toEqual(want);
    docOps.undo();
    expect(panel()).toEqual(['b', 'F', '  f2', '  f1', 'a']);
  });

  it('refuses to put a frame beside its own child, and records nothing for a drop that changes nothing', () => {
    docOps.moveLayerTo('F', 'f1', 'above');
    docOps.moveLayerTo('F', 'f1', 'inside');
    docOps.moveLayerTo('b', 'F', 'above');
    expect(panel()).toEqual(['b', 'F', '  f2', '  f1', 'a']);
    expect(doc().past).toHaveLength(0);
  });

  it.each<[Shape['kind'], number, LayerDrop]>([
    ['rect', 2, 'above'],
    ['rect', LAYER_ROW_H - 2, 'below'],
    ['frame', 2, 'above'],
    ['frame', LAYER_ROW_H / 2, 'inside'],
    ['frame', LAYER_ROW_H - 2, 'below'],
  ])('a drop on a %s row at %d px lands %s', (kind, y, want) => {
    expect(dropPlace(shape({ id: 'x', kind }), y)).toBe(want);
  });
});

describe('edits of many layers', () => {
  it('one patch on thousands of layers applies to each in one step, an instance node recording its override', () => {
    const many = Array.from({ length: 5000 }, (_, i) => shape({ id: `s${i}`, x: i }));
    const main = shape({ id: 'M', isMain: true, fill: '#000' });
    const inst = shape({ id: 'I', linkedMainId: 'M', linkedNodeId: 'M', fill: '#000', overrides: {} });
    docOps.hydrate([...many, main, inst]);
    docOps.pushHistory();
    docOps.updateShapes([...many.map((s) => s.id), 'I'], { fill: '#f00' });
    const s = doc().shapes;
    expect(s.filter((x) => x.fill === '#f00')).toHaveLength(5001);
    expect(s.find((x) => x.id === 'M')!.fill).toBe('#000');
    expect(s.find((x) => x.id === 'I')!.overrides).toEqual({ M: { fill: '#f00' } });
    expect(s.find((x) => x.id === 's4999')!.x).toBe(4999);
    docOps.undo();
    expect(doc().shapes.some((x) => x.fill === '#f00')).toBe(false);
  });
});

describe('inspector', () => {
  // A vertical auto-layout frame: its title is drawn 270 right and 80 down of where it is stored.
  const laidOut = () => [
    shape({ id: 'F', name: 'Hero', kind: 'frame', x: 200, y: 0, w: 600, h: 400, layoutMode: 'vertical', paddingLeft: 70, paddingTop: 80 }),
    shape({ id: 't', kind: 'text', text: 'Title', x: 0, y: 960, w: 300, h: 40, parentId: 'F', layoutSizingH: 'fill' }),
    shape({ id: 'abs', parentId: 'F', x: 5, y: 6, layoutPositioning: 'absolute' }),
  ];
  const fields = (id: string) => {
    docOps.hydrate(laidOut());
    docOps.select(id);
    // A static render reads a store's initial state: it reads the current one here.
    const initial = vi.spyOn(useCanvixDoc, 'getInitialState').mockImplementation(() => useCanvixDoc.getState());
    const html = renderToStaticMarkup(createElement(PropertiesPanel));
    initial.mockRestore();
    const field = (label: string) => {
      const m = new RegExp(`<input[^>]*aria-label="${label}"[^>]*>`).exec(html)![0];
      return { value: /value="([^"]*)"/.exec(m)![1], byLayout: / readOnly=""| readonly=""/i.test(m) };
    };
    return ['X', 'Y', 'W', 'H'].map((l) => [l, field(l).value, field(l).byLayout]);
  };

  it.each([
    ['a child placed by the layout shows its drawn box, marked as the layout\'s', 't', [['X', '270', true], ['Y', '80', true], ['W', '530', true], ['H', '40', false]]],
    ['an absolute child keeps its own box', 'abs', [['X', '5', false], ['Y', '6', false], ['W', '10', false], ['H', '10', false]]],
    ['the frame itself', 'F', [['X', '200', false], ['Y', '0', false], ['W', '600', false], ['H', '400', false]]],
  ])('%s', (_, id, want) => {
    expect(fields(id as string)).toEqual(want);
  });
});
