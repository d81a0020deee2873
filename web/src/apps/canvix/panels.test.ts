import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { dropPlace, layerRows, LAYER_ROW_H, PropertiesPanel, type LayerDrop } from './Panels';
import { DrawShapes } from './render';
import { docOps, useCanvixDoc } from './store';
import { readSvgSource, useSvgTexts } from './svgTint';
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

describe('fill of an image layer', () => {
  const icon = '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><path fill="currentColor" d="M0 0h24v24z"/></svg>';
  const flat = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="4" height="4" fill="#123"/></svg>';
  const files: Record<string, string> = { '/assets/icon.svg': icon, '/assets/flat.svg': flat };
  const layers = () => [
    shape({ id: 'icon', kind: 'image', filePath: '/assets/icon.svg', fill: '#ff3ea5' }),
    shape({ id: 'flat', kind: 'image', filePath: '/assets/flat.svg', fill: '#ff3ea5' }),
    shape({ id: 'photo', kind: 'image', filePath: '/assets/photo.png' }),
    shape({ id: 'drawn', kind: 'image', fillImage: `data:image/svg+xml;utf8,${encodeURIComponent(icon)}` }),
    shape({ id: 'box' }),
  ];
  const staticRender = (el: Parameters<typeof renderToStaticMarkup>[0]) => {
    // A static render reads the stores' initial state: it reads the current one here.
    const doc = vi.spyOn(useCanvixDoc, 'getInitialState').mockImplementation(() => useCanvixDoc.getState());
    const texts = vi.spyOn(useSvgTexts, 'getInitialState').mockImplementation(() => useSvgTexts.getState());
    try {
      return renderToStaticMarkup(el);
    } finally {
      doc.mockRestore();
      texts.mockRestore();
    }
  };
  const fill = (ids: string[]) => {
    docOps.hydrate(layers());
    docOps.selectMany(ids);
    const html = staticRender(createElement(PropertiesPanel));
    return html.includes('data-canvix-image-fill') ? 'colour' : html.includes('>Fill<') ? 'fill' : 'none';
  };

  beforeEach(async () => {
    vi.stubGlobal('fetch', async (url: string) => {
      const text = Object.entries(files).find(([p]) => url.includes(encodeURIComponent(p)) || url.includes(p))?.[1];
      return { ok: !!text, text: async () => text };
    });
    await Promise.all(['/assets/icon.svg', '/assets/flat.svg', layers()[3].fillImage!].map(readSvgSource));
    vi.unstubAllGlobals();
  });

  it.each([
    ['an SVG in currentColor takes a colour', ['icon'], 'colour'],
    ['an illustration in currentColor too', ['drawn'], 'colour'],
    ['an SVG with colours of its own is offered no fill', ['flat'], 'none'],
    ['a raster image is offered no fill', ['photo'], 'none'],
    ['a shape keeps its whole fill section', ['box'], 'fill'],
    ['an image among shapes: no fill, it could not take it', ['icon', 'box'], 'none'],
  ])('%s', (_, ids, want) => {
    expect(fill(ids as string[])).toBe(want);
  });

  it('draws the SVG with the fill as its colour, and as it is without one', () => {
    const draw = (s: Shape) => staticRender(createElement(DrawShapes, { shapes: [s], options: { ctx: { variables: [], modeId: '', idPrefix: 't-' } } }));
    const href = (html: string) => decodeURIComponent(/<image[^>]*href="([^"]*)"/.exec(html)![1].replace(/&amp;/g, '&'));
    expect(href(draw(layers()[0]))).toContain('<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" style="color:#ff3ea5">');
    expect(href(draw({ ...layers()[0], fill: 'transparent' }))).not.toContain('data:');
    expect(href(draw(layers()[1]))).not.toContain('data:');
    expect(href(draw({ ...layers()[3], fill: 'rgb(1, 2, 3)' }))).toContain('style="color:rgb(1, 2, 3)"');
  });
});
