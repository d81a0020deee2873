import { execFileSync } from 'node:child_process';
import { inflateSync } from 'node:zlib';
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeEach, describe, expect, it } from 'vitest';
import { onCommandFailures, parseCanvasCommands, runCanvasCommands, starPoints, stripCanvasCommands } from './commands';
import { allowedImageRef, componentName, computeExportBounds, E, exportFileName, inlineImages, reactSource, sniffImage } from './exporting';
import { angleDiff, distributeMoves, resizeBox, rotatePatches, rotationStep, snapMove } from './geometry';
import { dropPlacement } from './imports';
import { lastDesignProject, useCanvixProjects } from './projects';
import { DrawShapes } from './render';
import { pngSize, snapshotBox } from './snapshots';
import { docOps, useCanvixDoc } from './store';
import type { Shape } from './types';

const shape = (p: Partial<Shape> & { id: string }): Shape => ({ name: p.id, kind: 'rect', x: 0, y: 0, w: 10, h: 10, parentId: null, ...p });
const doc = () => useCanvixDoc.getState();

beforeEach(() => docOps.reset());

describe('canvas command blocks', () => {
  const reply = [
    'Here you go.',
    '<canvas-command>{"action":"addRect","x":1}</canvas-command>',
    '',
    '',
    '<canvas-command>[{"action":"addText","text":"Hi"},{"nope":1},{"action":3}]</canvas-command>',
    '<canvas-command>{broken</canvas-command>',
    'Done.',
  ].join('\n');

  it('parses objects and arrays of commands, skipping broken blocks and entries without an action', () => {
    expect(parseCanvasCommands(reply).map((c) => c.action)).toEqual(['addRect', 'addText']);
  });

  it('strips the blocks and squeezes blank runs', () => {
    expect(stripCanvasCommands(reply)).toBe('Here you go.\n\nDone.');
  });
});

describe('runCanvasCommands', () => {
  it('reports an unknown action beside the applied ones and undoes the whole batch in one step', () => {
    docOps.addShape({ kind: 'rect' });
    const pastBefore = doc().past.length;
    const r = runCanvasCommands([
      { action: 'addRect', x: 10, y: 10, w: 50, h: 40 },
      { action: 'x' },
      { action: 'addEllipse', x: 80, y: 10, w: 20, h: 20, name: 'Dot' },
      { action: 'addRect', w: 'wide' },
    ]);
    expect(r.applied).toBe(2);
    expect(r.results.map((x) => [x.action, x.ok, x.error])).toEqual([
      ['addRect', true, undefined],
      ['x', false, 'unknown action: x'],
      ['addEllipse', true, undefined],
      ['addRect', false, 'w must be a finite number'],
    ]);
    expect([...doc().selection]).toEqual(r.newIds);
    expect(doc().shapes.find((s) => s.name === 'Dot')).toMatchObject({ fill: 'rgba(0, 224, 255, 0.2)', strokeWidth: 1.5 });
    expect(doc().past.length).toBe(pastBefore + 1);
    docOps.undo();
    expect(doc().shapes).toHaveLength(1);
  });

  it('deletes a frame with its children and leaves history alone when nothing changed', () => {
    docOps.hydrate([shape({ id: 'f', kind: 'frame' }), shape({ id: 'k', parentId: 'f' }), shape({ id: 'other' })]);
    runCanvasCommands([{ action: 'delete', id: 'f' }]);
    expect(doc().shapes.map((s) => s.id)).toEqual(['other']);
    const past = doc().past;
    const r = runCanvasCommands([{ action: 'bringToFront', ids: [] }, { action: 'delete', id: 'missing' }]);
    expect(r.results[1].error).toBe('shape not found: missing');
    expect(doc().past).toBe(past);
  });

  it('fails a command whose shape, variable, mode or page is not there, and tells the listener', () => {
    docOps.hydrate([shape({ id: 'a' }), shape({ id: 'b' })]);
    const heard: string[] = [];
    onCommandFailures((failed) => heard.push(...failed.map((f) => f.action)));
    const r = runCanvasCommands([
      { action: 'select', ids: ['a', 'ghost'] },
      { action: 'group', ids: ['a', 'b', 'ghost'] },
      { action: 'bringToFront', ids: ['ghost'] },
      { action: 'duplicate', ids: ['ghost'] },
      { action: 'syncInstance', id: 'ghost' },
      { action: 'detachInstance', id: 'ghost' },
      { action: 'reparent', id: 'a', parentId: 'ghost' },
      { action: 'setVariableValue', id: 'v?', modeId: 'm?', value: '#fff' },
      { action: 'setActiveMode', id: 'm?' },
      { action: 'switchPage', id: 'p?' },
      { action: 'renamePage', id: 'p?', name: 'X' },
      { action: 'deletePage', id: doc().activePageId },
    ]);
    onCommandFailures(null);
    expect(r.results.map((x) => x.error)).toEqual([
      'shape not found: ghost', 'shape not found: ghost', 'shape not found: ghost', 'shape not found: ghost', 'shape not found: ghost',
      'shape not found: ghost', 'shape not found: ghost', 'variable not found: v?', 'mode not found: m?', 'page not found: p?',
      'page not found: p?', 'the last page cannot be deleted',
    ]);
    expect(heard).toHaveLength(12);
    expect(doc().shapes.map((s) => s.id)).toEqual(['a', 'b']);
    expect(doc().past).toHaveLength(0);
  });

  it('folds batches into the open coalesce point', () => {
    docOps.beginHistoryCoalesce();
    runCanvasCommands([{ action: 'addRect' }]);
    runCanvasCommands([{ action: 'addRect' }]);
    expect(doc().past).toHaveLength(1);
    docOps.undo();
    expect(doc().shapes).toHaveLength(0);
  });

  it('returns the ids of variables, modes and pages', () => {
    const r = runCanvasCommands([{ action: 'addVariable', name: 'Brand', value: '#f00' }, { action: 'addPage', name: 'Two' }]);
    expect(r.results[0].id).toBe(doc().variables[0].id);
    expect(doc().pages.find((p) => p.id === r.results[1].id)?.name).toBe('Two');
    expect(r.newIds).toEqual([]);
  });

  it('draws a star from the top with alternating radii', () => {
    const pts = starPoints(5, 50, 20);
    expect(pts).toHaveLength(10);
    expect(pts[0].x).toBeCloseTo(0.5);
    expect(pts[0].y).toBeCloseTo(0);
    expect(Math.hypot(pts[1].x - 0.5, pts[1].y - 0.5)).toBeCloseTo(0.2);
    expect(Math.hypot(starPoints(3, 0, 5)[1].x - 0.5, starPoints(3, 0, 5)[1].y - 0.5)).toBeCloseTo(0.5);
  });
});

describe('gesture geometry', () => {
  it.each([
    [22, true, 15],
    [200, false, -160],
    [-200, false, 160],
    [8, true, 15],
  ])('rotating by %d° (shift %s) stores %d°', (delta, shift, want) => {
    const out = rotatePatches([shape({ id: 'a', w: 20, h: 10 })], ['a'], { x: 10, y: 5 }, rotationStep(delta, shift));
    expect(out.get('a')!.rotation).toBeCloseTo(want);
  });

  it('follows a drag across the ±180° seam', () => {
    let total = 0;
    let last = 0;
    for (const a of [60, 120, 179, -170, -160]) {
      total += angleDiff(a, last);
      last = a;
    }
    expect(total).toBe(200);
  });

  it.each([
    ['se', 10, 20, false, { x: 0, y: 0, w: 110, h: 70 }, false],
    ['e', -120, 0, false, { x: -20, y: 0, w: 20, h: 50 }, true],
    ['w', 99, 0, false, { x: 96, y: 0, w: 4, h: 50 }, false],
    ['se', 100, 0, true, { x: 0, y: 0, w: 200, h: 100 }, false],
  ] as const)('handle %s by (%d, %d)', (handle, dx, dy, shift, want, flipped) => {
    const r = resizeBox({ x: 0, y: 0, w: 100, h: 50 }, handle, dx, dy, shift);
    expect(r.box).toEqual(want);
    expect(r.flipX).toBe(flipped);
  });

  it('snaps the nearest line within 8 units, else the grid', () => {
    const other = { x: 100, y: 0, w: 50, h: 50 };
    const s = snapMove({ x: 0, y: 200, w: 40, h: 40 }, 55, 3, [other], 8);
    expect(s.dx).toBe(60);
    expect(s.guides.map((g) => g.axis)).toEqual(['x']);
    expect(s.dy).toBe(0);
    expect(snapMove({ x: 0, y: 200, w: 40, h: 40 }, 30, 0, [other], null).dx).toBe(30);
  });

  it('distributes the inner shapes with equal gaps', () => {
    const moves = distributeMoves(
      [
        { id: 'a', box: { x: 0, y: 0, w: 10, h: 10 } },
        { id: 'c', box: { x: 90, y: 0, w: 10, h: 10 } },
        { id: 'b', box: { x: 20, y: 0, w: 20, h: 10 } },
      ],
      'x',
    );
    expect(moves.get('b')).toEqual({ dx: 20, dy: 0 });
    expect(moves.has('a') || moves.has('c')).toBe(false);
  });
});

describe('React export', () => {
  it.each([
    ['hero card', 'HeroCard'],
    ['3d thing', 'Component3dThing'],
    ['', 'ExportedComponent'],
    ['--', 'ExportedComponent'],
  ])('%j is named %s', (name, want) => {
    expect(componentName(name)).toBe(want);
  });

  it('writes auto-layout, colours, variables and text safely', () => {
    const shapes = [
      shape({ id: 'f', kind: 'frame', name: 'Card', w: 300, h: 200, layoutMode: 'horizontal', itemSpacing: 8, paddingTop: 4, paddingLeft: 4, primaryAxisAlign: 'space-between', layoutSizingH: 'hug', fill: 'var:v1', stroke: '#00E0FF', strokeWidth: 2 }),
      shape({ id: 't', kind: 'text', parentId: 'f', text: 'a {b} <c>', fill: '#e6f4ec', fontFamily: 'X", evil: "y', textCase: 'upper' }),
      shape({ id: 'g', parentId: 'f', layoutSizingH: 'fill', fillGradient: { kind: 'linear', stops: [{ color: '#000', offset: 0 }, { color: '#fff', offset: 0.5 }] } }),
      shape({ id: 'e', kind: 'ellipse', parentId: 'f', layoutPositioning: 'absolute', x: 20, y: 30, fill: 'var:gone' }),
    ];
    const src = reactSource('f', shapes, [{ id: 'v1', name: 'Brand Primary', type: 'color', values: {} }], 'Card');
    expect(src.startsWith('export function Card() {\n  return (\n    <div style={{ position: "relative", height: 200')).toBe(true);
    expect(src).toContain('background: "var(--brand-primary)"');
    expect(src).toContain('border: "2px solid var(--neon-cyan)"');
    expect(src).toContain('justifyContent: "space-between"');
    expect(src).toContain('fontFamily: "X\\", evil: \\"y"');
    expect(src).toContain('textTransform: "uppercase"');
    expect(src).toContain('a {"{"}b{"}"} {"<"}c{">"}</div>');
    expect(src).toContain('flex: "1 1 0%"');
    expect(src).toContain('linear-gradient(90deg, #000 0%, #fff 50%)');
    expect(src).toContain('position: "absolute", left: 20, top: 30');
    expect(src).toContain('background: "transparent"');
    expect(src.endsWith('  );\n}\n')).toBe(true);
  });

  it('compiles under strict TypeScript with the React types, whatever the names hold', { timeout: 120_000 }, () => {
    const shapes = [
      shape({ id: 'f', kind: 'frame', name: 'hero card', w: 200, h: 100, layoutMode: 'vertical', layoutSizingV: 'hug', radii: [1, 2, 3, 4], clipContent: true, rotation: 5, opacity: 0.5 }),
      shape({ id: 't', kind: 'text', parentId: 'f', text: 'x}) ; alert(1) ({"\n</div>', fontFamily: '"}}/>', letterSpacing: 1, textDecoration: 'strikethrough' }),
      shape({ id: 'i', kind: 'image', parentId: 'f', filePath: '/tmp/a.png' }),
      shape({ id: 'g', parentId: 'f', fillGradient: { kind: 'radial', stops: [{ color: '"); x("', offset: 0 }] } }),
    ];
    const name = componentName('hero card');
    const dir = mkdtempSync(join(__dirname, '../../../node_modules/.canvix-tsc-'));
    try {
      const file = join(dir, `${name}.tsx`);
      writeFileSync(file, reactSource('f', shapes, [], name));
      const tsc = join(__dirname, '../../../node_modules/typescript/bin/tsc');
      const args = [tsc, '--jsx', 'react-jsx', '--strict', '--noEmit', '--skipLibCheck', '--module', 'esnext', '--moduleResolution', 'bundler', '--target', 'es2022', file];
      expect(() => execFileSync(process.execPath, args, { encoding: 'utf8', stdio: 'pipe' })).not.toThrow();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('dropped images', () => {
  it.each([
    [{ w: 200, h: 100 }, 0, { x: 400, y: 300, w: 200, h: 100 }],
    [{ w: 1200, h: 600 }, 0, { x: 200, y: 200, w: 600, h: 300 }],
    [null, 2, { x: 320, y: 230, w: 480, h: 360 }],
  ])('%j as image %d lands at %j', (size, i, want) => {
    expect(dropPlacement(size, i)).toEqual(want);
  });
});

describe('export bounds and names', () => {
  it('frames the selection, else every visible shape, with 8 units around; nothing gives nothing', () => {
    const shapes = [shape({ id: 'a', x: 10, y: 20, w: 30, h: 40 }), shape({ id: 'b', x: 100, y: 100, hidden: true }), shape({ id: 'c', x: -10, y: 0, w: 5, h: 5 })];
    expect(computeExportBounds(shapes, new Set(['a']))).toEqual({ x: 2, y: 12, w: 46, h: 56 });
    expect(computeExportBounds(shapes, new Set())).toEqual({ x: -18, y: -8, w: 66, h: 76 });
    expect(computeExportBounds([], new Set())).toBeNull();
  });

  it('names files after the time without colons or dots', () => {
    expect(exportFileName('svg', new Date('2026-01-02T03:04:05.678Z'))).toBe('canvix-2026-01-02T03-04-05-678Z.svg');
  });
});

describe('export images', () => {
  const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0]);
  it.each([
    [png, 'image/png'],
    [new Uint8Array([0xff, 0xd8, 0xff, 0xe0]), 'image/jpeg'],
    [new TextEncoder().encode('GIF89a...'), 'image/gif'],
    [new TextEncoder().encode('RIFF\0\0\0\0WEBPVP8 '), 'image/webp'],
    [new TextEncoder().encode('<svg xmlns='), 'image/svg+xml'],
    [new TextEncoder().encode('\uFEFF<?xml version="1.0"?>\n<!-- logo -->\n<!DOCTYPE svg>\n<svg/>'), 'image/svg+xml'],
    [new TextEncoder().encode('<html><svg>'), null],
    [new TextEncoder().encode('BM6\0\0\0'), null],
  ])('sniffs %#', (bytes, want) => {
    expect(sniffImage(bytes)).toBe(want);
  });

  it.each([
    ['https://example.com/a.png', false],
    ['data:image/svg+xml;base64,AAAA', true],
    ['data:image/bmp;base64,AAAA', false],
    ['data:image/png;base64,AAAA', true],
    ['asset://localhost/%2Fhome%2Fa.png', true],
    ['/asset/%2Fhome%2Fa.png', true],
    ['http://127.0.0.1:9/x.png', false],
    ['blob:http://127.0.0.1:5000/abc', true],
  ])('%s allowed: %s', (href, ok) => {
    expect(allowedImageRef(href, 'http://127.0.0.1:5000')).toBe(ok);
  });

  const fakeRoot = (hrefs: string[]) => {
    const imgs = hrefs.map((h) => {
      const attrs: Record<string, string> = { href: h };
      return {
        getAttribute: (k: string) => attrs[k] ?? null,
        getAttributeNS: () => null,
        removeAttributeNS: () => {},
        setAttribute: (k: string, v: string) => (attrs[k] = v),
        attrs,
      };
    });
    return { root: { querySelectorAll: () => imgs } as unknown as Element, imgs };
  };
  const respond = (body: Uint8Array, init: ResponseInit = {}) => new Response(body as BodyInit, init);

  it('inlines each source once as a data URL of its sniffed type', async () => {
    let calls = 0;
    const { root, imgs } = fakeRoot(['/asset/a', '/asset/a']);
    await inlineImages(root, 'http://h', (async () => (calls++, respond(png))) as typeof fetch);
    expect(calls).toBe(1);
    expect(imgs[1].attrs.href.startsWith('data:image/png;base64,')).toBe(true);
  });

  it.each([
    [['https://x.test/a.png'], () => respond(png), E.remote],
    [[''], () => respond(png), E.noSource],
    [['/asset/a'], () => respond(new TextEncoder().encode('BM6\0\0\0')), E.type],
    [['/asset/a'], () => respond(png, { status: 302 }), E.read],
    [['/asset/a'], () => Promise.reject(new TypeError('redirect')), E.read],
    [['/asset/a'], () => respond(new Uint8Array(21 * 1024 * 1024).fill(0x89)), E.tooBig],
    [['/asset/a', '/asset/b', '/asset/c', '/asset/d'], () => {
      const big = new Uint8Array(19 * 1024 * 1024);
      big.set(png);
      return respond(big);
    }, E.total],
  ])('refuses %j', { timeout: 60_000 }, async (hrefs, reply, error) => {
    const { root } = fakeRoot(hrefs);
    await expect(inlineImages(root, 'http://h', (async () => reply()) as typeof fetch)).rejects.toBe(error);
  });

  it('keeps an SVG image as SVG and names the layer of an image it cannot take', async () => {
    const { root, imgs } = fakeRoot(['/asset/logo', '/asset/photo']);
    const layerOf = (img: Element) => (img === (imgs[1] as unknown as Element) ? 'photo.bmp' : 'logo.svg');
    const bytes = (href: string) => new TextEncoder().encode(href.endsWith('logo') ? '<svg xmlns="http://www.w3.org/2000/svg"/>' : 'BM6\0');
    const fetcher = (async (href: string) => respond(bytes(href))) as unknown as typeof fetch;
    await expect(inlineImages(root, 'http://h', fetcher, 60_000, layerOf)).rejects.toBe(`Layer “photo.bmp”: ${E.type}`);
    expect(imgs[0].attrs.href.startsWith('data:image/svg+xml;base64,')).toBe(true);
  });
});

// ---------------------------------------------------------------- drawn by an outside viewer

/** The RGBA pixels of an 8-bit RGBA PNG (what rsvg-convert writes). */
function pngPixels(png: Buffer): { w: number; h: number; at: (x: number, y: number) => number[] } {
  const w = png.readUInt32BE(16);
  const h = png.readUInt32BE(20);
  const chunks: Buffer[] = [];
  for (let o = 8; o < png.length; ) {
    const len = png.readUInt32BE(o);
    if (png.toString('latin1', o + 4, o + 8) === 'IDAT') chunks.push(png.subarray(o + 8, o + 8 + len));
    o += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(chunks));
  const stride = w * 4;
  const out = Buffer.alloc(h * stride);
  for (let y = 0; y < h; y++) {
    const f = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= 4 ? out[y * stride + x - 4] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? out[(y - 1) * stride + x - 4] : 0;
      const p = a + b - c;
      const pred = [0, a, b, (a + b) >> 1, Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c][f];
      out[y * stride + x] = (v + pred) & 0xff;
    }
  }
  return { w, h, at: (x, y) => [...out.subarray(y * stride + x * 4, y * stride + x * 4 + 4)] };
}

/** The shapes drawn as the canvas draws them, cropped to the box as an export is, rendered by rsvg-convert. */
function rendered(shapes: Shape[], size = 200, box = { x: 0, y: 0, w: size, h: size }, only?: Set<string>) {
  const body = renderToStaticMarkup(createElement(DrawShapes, { shapes, options: { ctx: { variables: [], modeId: '', idPrefix: 't-' }, only } }));
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="${box.x} ${box.y} ${box.w} ${box.h}" width="${Math.round(box.w)}" height="${Math.round(box.h)}">${body}</svg>`;
  return { svg, pixels: pngPixels(execFileSync('rsvg-convert', ['--format', 'png'], { input: svg })) };
}

describe('what outside viewers draw', () => {
  const red = `data:image/svg+xml;base64,${Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10" fill="#f00"/></svg>').toString('base64')}`;

  it.each([
    ['one radius', { radius: 30 }],
    ['corners of their own', { radii: [30, 30, 30, 30] as Shape['radii'] }],
  ])('an image with %s is clipped to its rounded box', (_, corners) => {
    const { svg, pixels } = rendered([shape({ id: 'img', kind: 'image', x: 50, y: 50, w: 100, h: 100, filePath: red, ...corners })]);
    expect(svg).toContain('clip-path="url(#t-r-img)"');
    expect(pixels.at(100, 100)).toEqual([255, 0, 0, 255]);
    expect(pixels.at(53, 53)[3]).toBe(0);
    expect(pixels.at(146, 146)[3]).toBe(0);
    expect(pixels.at(100, 52)).toEqual([255, 0, 0, 255]);
  });

  it('a square image is drawn to its corners', () => {
    const { pixels } = rendered([shape({ id: 'img', kind: 'image', x: 50, y: 50, w: 100, h: 100, filePath: red })]);
    expect(pixels.at(51, 51)).toEqual([255, 0, 0, 255]);
  });

  it('a shape with a drop shadow is drawn with its shadow below it', () => {
    const effects = [{ kind: 'shadow' as const, type: 'drop' as const, offsetX: 0, offsetY: 10, blur: 4, color: 'rgba(0, 0, 0, 0.8)' }];
    const { pixels } = rendered([shape({ id: 'r', x: 50, y: 50, w: 100, h: 60, fill: '#00ff00', effects })]);
    expect(pixels.at(100, 80)).toEqual([0, 255, 0, 255]);
    expect(pixels.at(100, 115)[3]).toBeGreaterThan(100);
    expect(pixels.at(100, 140)[3]).toBe(0);
  });

  it('an inner shadow with a large offset darkens the whole band it moves in from the edge', () => {
    const effects = [{ kind: 'shadow' as const, type: 'inner' as const, offsetX: 0, offsetY: 40, blur: 2, color: '#000000' }];
    const { pixels } = rendered([shape({ id: 'r', x: 50, y: 50, w: 100, h: 100, fill: '#00ff00', effects })]);
    // Inside the top 40 px the shape is in shadow all the way, not only near its edge.
    expect(pixels.at(100, 55)[1]).toBeLessThan(40);
    expect(pixels.at(100, 80)[1]).toBeLessThan(40);
    expect(pixels.at(100, 130)).toEqual([0, 255, 0, 255]);
    expect(pixels.at(100, 160)[3]).toBe(0);
  });

  it('two drop shadows are both drawn, each on its own side', () => {
    const shadow = (offsetX: number, offsetY: number) => ({ kind: 'shadow' as const, type: 'drop' as const, offsetX, offsetY, blur: 2, color: 'rgba(0, 0, 0, 0.9)' });
    const { pixels } = rendered([shape({ id: 'r', x: 50, y: 50, w: 80, h: 60, fill: '#00ff00', effects: [shadow(0, 14), shadow(14, 0)] })]);
    expect(pixels.at(90, 80)).toEqual([0, 255, 0, 255]);
    expect(pixels.at(90, 118)[3]).toBeGreaterThan(100);
    expect(pixels.at(138, 80)[3]).toBeGreaterThan(100);
  });

  const shadow = (offsetX: number, offsetY: number, blur: number) => ({ kind: 'shadow' as const, type: 'drop' as const, offsetX, offsetY, blur, color: '#000000' });
  // Each case names a page point on the effect's soft edge, which must be drawn.
  it.each([
    ['a large shadow, whole page', {}, [shadow(40, 60, 30)], new Set<string>(), [330, 390]],
    ['a large shadow, selected beside another layer', {}, [shadow(-50, 30, 24)], new Set(['r']), [360, 375]],
    ['a layer blur', {}, [{ kind: 'blur' as const, radius: 20 }], new Set(['r']), [295, 330]],
    ['a shadow turned with its layer', { rotation: 90 }, [shadow(60, 0, 10)], new Set(['r']), [350, 443]],
    ['a shadow flipped with its layer', { flipX: true }, [shadow(60, 0, 10)], new Set<string>(), [237, 330]],
  ])('an export of %s holds all of it', (_, turn, effects, selection, [px, py]) => {
    const shapes = [shape({ id: 'r', x: 300, y: 300, w: 100, h: 60, fill: '#00ff00', effects, ...turn }), shape({ id: 'o', x: 320, y: 180, w: 20, h: 20, fill: '#0000ff' })];
    const box = computeExportBounds(shapes, selection)!;
    const { pixels } = rendered(shapes, 0, box, selection.size ? selection : undefined);
    let edge = 0;
    for (let x = 0; x < pixels.w; x++) edge = Math.max(edge, pixels.at(x, 0)[3], pixels.at(x, pixels.h - 1)[3]);
    for (let y = 0; y < pixels.h; y++) edge = Math.max(edge, pixels.at(0, y)[3], pixels.at(pixels.w - 1, y)[3]);
    expect(edge).toBeLessThan(8);
    expect(pixels.at(Math.round(px - box.x), Math.round(py - box.y))[3]).toBeGreaterThan(20);
    // The effect reaches well past the layer's own box and its usual margin.
    const plain = computeExportBounds(shapes.map((s) => ({ ...s, effects: undefined })), selection)!;
    expect(box.w * box.h).toBeGreaterThan(plain.w * plain.h * 1.3);
  });

  it('a text of three lines is drawn inside the box it grows to', () => {
    const id = docOps.addShape({ kind: 'text', x: 20, y: 20, w: 160, h: 30, text: 'First\nSecond\nThird', fontSize: 20, fill: '#ffffff' });
    const text = doc().shapes.find((s) => s.id === id)!;
    expect(text.h).toBe(75);
    const { pixels } = rendered([text]);
    const inked: number[] = [];
    for (let y = 0; y < pixels.h; y++) for (let x = 0; x < pixels.w; x++) if (pixels.at(x, y)[3] > 64) {
      inked.push(y);
      break;
    }
    expect(inked[0]).toBeGreaterThanOrEqual(20);
    expect(inked[inked.length - 1]).toBeLessThanOrEqual(20 + 75);
    // Ink in the last line's band: the third line is there.
    expect(inked.some((y) => y > 20 + 50)).toBe(true);
  });
});

describe('snapshots placed in a design', () => {
  const png = (w: number, h: number) => {
    const b = new Uint8Array(24);
    b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
    new DataView(b.buffer).setUint32(16, w);
    new DataView(b.buffer).setUint32(20, h);
    return b;
  };
  it.each([
    ['a 16:9 frame stays 16:9', png(1920, 1080), { x: 244, y: 206, w: 512, h: 288 }],
    ['a tall one stands', png(300, 600), { x: 372, y: 94, w: 256, h: 512 }],
    ['a square one', png(64, 64), { x: 244, y: 94, w: 512, h: 512 }],
    ['bytes that are no PNG: square', new Uint8Array([1, 2, 3]), { x: 244, y: 94, w: 512, h: 512 }],
  ])('%s', (_, bytes, want) => {
    expect(snapshotBox(pngSize(bytes))).toEqual(want);
  });

  it('goes to the design worked in last, not the one changed last', () => {
    const entry = (id: string, kind: 'design' | 'fx', updatedAt: number) => ({ id, name: id, createdAt: 0, updatedAt, kind });
    useCanvixProjects.setState({ registry: [entry('old', 'design', 1), entry('newer', 'design', 9), entry('scene', 'fx', 10)], activeId: null });
    expect(lastDesignProject()).toBe('newer');
    useCanvixProjects.setState({ activeId: 'old' });
    useCanvixProjects.setState({ activeId: 'scene' });
    expect(lastDesignProject()).toBe('old');
    useCanvixProjects.setState({ registry: [entry('scene', 'fx', 10)], activeId: 'scene' });
    expect(lastDesignProject()).toBeNull();
  });
});
