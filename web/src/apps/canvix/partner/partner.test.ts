import { beforeEach, describe, expect, it } from 'vitest';
import { docOps, useCanvixDoc } from '../store';
import type { Shape } from '../types';
import { BUILTIN_DESIGN_SYSTEMS } from './builtins';
import { brandContract, normalizeDesignSystem } from './designSystem';
import { buildPlans, freeSpot } from './plan';
import { describeIssues, qualityIssues } from './quality';
import { canvasSummary, chatText, classifyReply, extractPlans, svgShape } from './reply';
import { deriveSeeds, deriveTokens } from './tokens';
import { blueprintFor, fillPlaceholders, generateTurn, imagePlaceholders, lensesOf, MAX_PAGE_IMAGES, variationsTurn, webpageTurn } from './prompts';

const doc = () => useCanvixDoc.getState();
beforeEach(() => docOps.reset());

const plan = (name: string, w = 1440) =>
  '```cx-design\n' +
  JSON.stringify({
    tokens: { colors: [{ name: 'brand', value: '#ff0000' }] },
    screen: { name, w, h: 800, layout: { mode: 'vertical', padding: 24, gap: 12 }, children: [{ type: 'text', text: 'Hi' }, { type: 'image', fill: 'color/brand' }, { type: 'frame', children: [{ type: 'ellipse' }] }] },
  }) +
  '\n```';

describe('finished replies', () => {
  it('builds only the plan when a reply also carries canvas commands, and hides both from the chat', () => {
    const text = `One sentence.\n${plan('Home')}\n<canvas-command>{"action":"addRect"}</canvas-command>`;
    const action = classifyReply('generate', text);
    expect(action.kind).toBe('plans');
    expect(chatText(text)).toBe('One sentence.');
  });

  it.each([
    ['One sentence.\n```cx-design\n{"tokens":', 'One sentence.'],
    ['Here.\n```html\n<!doctype html><html><head>', 'Here.'],
    ['Drawing.\n```svg', 'Drawing.'],
    ['Code:\n```ts\nconst a = 1;', 'Code:\n```ts\nconst a = 1;'],
  ])('leaves out a block that is still streaming: %j', (streamed, shown) => {
    expect(chatText(streamed, true)).toBe(shown);
    expect(chatText(streamed)).toBe(streamed);
  });

  it('takes the order svg, html, design system, plans, commands by the mode of the turn', () => {
    const svg = '```svg\n<svg viewBox="0 0 200 100"></svg>\n```';
    const html = '```html\n<!doctype html><html></html>\n```';
    const ds = '```cx-designsystem\n{"name":"X"}\n```';
    expect(classifyReply('illustrate', `${svg}${plan('A')}`).kind).toBe('svg');
    expect(classifyReply('generate', `${svg}`).kind).toBe('none');
    expect(classifyReply('webpage', `${html}${ds}`).kind).toBe('html');
    expect(classifyReply('deck', `${html}`).kind).toBe('html');
    expect(classifyReply('generate', `${html}`).kind).toBe('none');
    expect(classifyReply('extractBrand', `${ds}${plan('A')}`).kind).toBe('designsystem');
    expect(classifyReply(null, 'just text').kind).toBe('none');
  });

  it('places an SVG 420 wide by its viewBox aspect centred on 500,350', () => {
    const s = svgShape('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 200 100"><rect/></svg>');
    expect([s.x, s.y, s.w, s.h]).toEqual([290, 245, 420, 210]);
    expect(s.fillImage!.startsWith('data:image/svg+xml;utf8,%3Csvg')).toBe(true);
    expect(svgShape('<svg></svg>').h).toBe(315);
  });

  it('builds beside what the page holds, never over it', () => {
    docOps.addShape({ kind: 'frame', x: 100, y: 80, w: 1440, h: 900 });
    docOps.addShape({ kind: 'rect', x: 1700, y: 300, w: 200, h: 100, rotation: 90 });
    const roots = buildPlans(extractPlans(plan('A')));
    const root = doc().shapes.find((s) => s.id === roots[0])!;
    expect([root.x, root.y]).toEqual([1850 + 160, 80]);
    expect(freeSpot(doc().shapes, { x: 290, y: 245, w: 420, h: 210 }).x).toBeGreaterThan(root.x + root.w);
    expect(freeSpot([], { x: 290, y: 245, w: 420, h: 210 })).toEqual({ x: 290, y: 245 });
  });

  it('puts two screens at x 120 and 1720, binds tokens, and undoes both at once', () => {
    const plans = extractPlans(`${plan('A')}\n${plan('B')}`);
    const roots = buildPlans(plans);
    const byId = new Map(doc().shapes.map((s) => [s.id, s]));
    expect(roots.map((id) => byId.get(id)!.x)).toEqual([120, 1720]);
    expect(doc().variables.filter((v) => v.name === 'brand')).toHaveLength(1);
    const varId = doc().variables.find((v) => v.name === 'brand')!.id;
    const image = doc().shapes.find((s) => s.parentId === roots[0] && s.kind === 'rect')!;
    expect(image.fill).toBe(`var:${varId}`);
    const root = byId.get(roots[0])!;
    expect([root.layoutMode, root.itemSpacing, root.paddingLeft, root.fill, root.radius]).toEqual(['vertical', 12, 24, '#ffffff', 0]);
    expect(doc().shapes).toHaveLength(10);
    expect(doc().shapes.filter((s) => s.parentId === roots[0]).map((s) => s.name)).toEqual(['Hi', 'Image', 'frame']);
    docOps.undo();
    expect(doc().shapes).toHaveLength(0);
  });

  it('summarises 41 layers as 40 lines and the rest', () => {
    const shapes: Shape[] = Array.from({ length: 41 }, (_, i) => ({ id: `s${i}`, name: `L${i}`, kind: 'rect', x: 1.4, y: 2.6, w: 10, h: 20 }));
    const lines = canvasSummary(shapes, new Set(['s0'])).split('\n');
    expect(lines[0]).toBe('Current canvas (41 layers, 1 selected):');
    expect(lines[1]).toBe('[sel] id=s0 rect "L0" at 1,3 · 10×20');
    expect(lines).toHaveLength(42);
    expect(lines[41]).toBe('…and 1 more layer(s).');
    expect(canvasSummary([], new Set())).toBe('Canvas is empty.');
  });
});

describe('quality guard', () => {
  const good = '<!doctype html><html><head><title>T</title><meta name="viewport" content="width=device-width"></head><body>';
  const page = (body: string) => `${good}${body}</body></html>`;
  it.each([
    ['lorem ipsum', page('<p>Lorem ipsum dolor</p>'), ['placeholder']],
    ['https image', page('<img src="https://x.test/a.png"><div style="background:url(http://y.test/b.jpg)"></div><img src="https://z.test/c.png">'), ['external-image']],
    ['unequal conic ends', page('<div style="background: conic-gradient(from 90deg, #f00 0deg, #00f 180deg, #0f0 360deg)"></div>'), ['gradient-seam']],
    ['equal conic ends', page('<div style="background: conic-gradient(rgba(0, 0, 0, 1) 0%, #fff, rgba(0,0,0,1) 100%)"></div>'), []],
    ['no doctype', '<html><title>x</title></html>', ['malformed']],
    ['unresolved token and TODO', page('{{IMG: hero}} TODO'), ['placeholder', 'placeholder']],
    ['clean page', page('<h1>Ship faster</h1><img src="data:image/png;base64,AA">'), []],
  ])('%s', (_, html, codes) => {
    expect(qualityIssues(html).map((i) => i.code)).toEqual(codes);
  });

  it('flags a 500-character refinement of a 10,000-character page as a stub, but not of a short page', () => {
    const prev = page('x'.repeat(10_000));
    const next = page('y'.repeat(500 - good.length - 14));
    expect(qualityIssues(next, prev).map((i) => i.code)).toEqual(['stub']);
    expect(qualityIssues(next, page('x'.repeat(1000))).map((i) => i.code)).toEqual([]);
  });

  it('lists external images, the first two only, in the warning text', () => {
    const issues = qualityIssues(page('<img src="https://a.test/1"><img src="https://a.test/2"><img src="https://a.test/3">'));
    expect(describeIssues(issues)).toBe('external-image (https://a.test/1, https://a.test/2)');
  });
});

describe('design systems and derived tokens', () => {
  const neo = BUILTIN_DESIGN_SYSTEMS.find((d) => d.name === 'Neo-Tokyo')!;

  it('derives Neo-Tokyo: primary #00e0ff, dark, ink #e6f4ec, radius 10, unit 8', () => {
    const s = deriveSeeds(neo);
    expect([s.primary, s.background, s.dark, s.ink, s.radius, s.unit, s.baseFont]).toEqual(['#00e0ff', '#03060a', true, '#e6f4ec', 10, 8, 16]);
    expect(s.ratio).toBeCloseTo(Math.cbrt(40 / 16), 6);
    const t = deriveTokens(neo);
    expect(t.ramps.primary).toHaveLength(10);
    expect(t.ramps.primary[5]).not.toBe('#00e0ff'); // mixed with the dark background
    expect(t.roles['primary/hover']).toBe(t.ramps.primary[6]);
    expect(t.spacing).toEqual([4, 8, 12, 16, 24, 32, 48, 64]);
    expect(t.radii).toEqual([5, 10, 15, 20]);
    expect(t.type.map((x) => x.size)).toEqual([54, 40, 29, 22, 16, 12]);
  });

  it.each([
    ['no colours', { colors: [], typography: [] }, { primary: '#4096ff', background: '#ffffff', dark: false, ink: '#0a0a0a', radius: 8, unit: 8 }],
    ['light ink only', { colors: [{ name: 'Text', value: '#eeeeee' }], typography: [], radii: [4], spacing: [2, 6, 12] }, { background: '#0a0a0a', dark: true, radius: 4, unit: 6 }],
    ['most saturated mid colour', { colors: [{ name: 'a', value: '#ffffff' }, { name: 'b', value: '#888888' }, { name: 'c', value: '#c03030' }], typography: [] }, { primary: '#c03030' }],
    ['role match and rgba skipped', { colors: [{ name: 'x', value: 'rgba(1,2,3,1)', role: 'primary' }, { name: 'y', value: '#123456', role: 'Brand colour' }], typography: [] }, { primary: '#123456' }],
  ])('seeds: %s', (_, ds, want) => {
    expect(deriveSeeds(ds)).toMatchObject(want);
  });

  it('ships 20 systems with distinct builtin ids, 4 to 9 colours and four principles', () => {
    expect(BUILTIN_DESIGN_SYSTEMS).toHaveLength(20);
    expect(new Set(BUILTIN_DESIGN_SYSTEMS.map((d) => d.id)).size).toBe(20);
    for (const d of BUILTIN_DESIGN_SYSTEMS) {
      expect(d.id.startsWith('ds-builtin-')).toBe(true);
      expect(d.colors.length).toBeGreaterThanOrEqual(4);
      expect(d.colors.length).toBeLessThanOrEqual(9);
      expect(d.principles).toHaveLength(4);
      expect(normalizeDesignSystem(d)).toEqual(d);
    }
  });

  it('ignores a design system without a name and keeps one without colours', () => {
    expect(normalizeDesignSystem({ colors: [{ name: 'a', value: '#fff' }] })).toBeNull();
    expect(normalizeDesignSystem({ name: '  ' })).toBeNull();
    const ds = normalizeDesignSystem({ name: ' Acme ', builtin: 'yes', colors: [{ name: 'x' }, { name: 'ok', value: '#000', role: ' ' }], typography: [{ size: 3 }, { role: 'body', size: 'big', weight: 400 }], radii: [4, NaN, '8'] }, 'ds-1', 5)!;
    expect(ds).toEqual({ id: 'ds-1', name: 'Acme', builtin: false, colors: [{ name: 'ok', value: '#000' }], typography: [{ role: 'body', weight: 400 }], radii: [4], createdAt: 5, updatedAt: 5 });
  });

  it('writes the brand contract with token lines and the derived section', () => {
    const text = brandContract(neo, deriveTokens(neo));
    expect(text.split('\n')[0]).toBe('# BRAND CONTRACT — "Neo-Tokyo"');
    expect(text).toContain('- color/accent = #00e0ff  (primary accent)');
    expect(text).toContain('- display: 64px / w600 / lh 1.05 / tracking -1.5');
    expect(text).toContain('4, 8, 12, 16, 24, 32, 48, 64px — use these step values for padding and gaps.');
    expect(text).toContain('## Derived token system (dark mode) — USE THESE EXACT VALUES');
  });
});

describe('prompts', () => {
  it.each([
    ['a pricing page for a dev tool', ['pricing'], 'Pricing page'],
    ['marketing site with an analytics dashboard', ['dashboard', 'landing'], 'Application dashboard'],
    ['an iOS onboarding flow', ['mobile'], 'Mobile app screen'],
    ['something nice', ['landing'], 'Marketing landing page'],
  ])('%s', (brief, lenses, title) => {
    expect(lensesOf(brief)).toEqual(lenses);
    expect(blueprintFor(brief, false).title).toBe(title);
    expect(blueprintFor(brief, true).title).toBe('Pitch deck');
  });

  it('clamps variations to 2..4 and defaults briefs', () => {
    expect(variationsTurn('x', null, 9).display).toBe('⧉ Generate 4 directions — x');
    expect(variationsTurn('x', null, 1).display).toBe('⧉ Generate 2 directions — x');
    expect(generateTurn(' ', null).prompt).toContain('BRIEF: a clean, modern landing page');
    expect(webpageTurn('deck', '', null, false).display).toBe('✦ Build deck — a concise pitch deck');
    expect(webpageTurn('webpage', 'pricing', null, true).prompt).toContain('# PAGE BLUEPRINT — Pricing page (follow this structure EXACTLY, in order)');
  });

  it('fills at most four image placeholders and gives the rest the fallback', () => {
    const html = Array.from({ length: 6 }, (_, i) => `<img src="{{IMG: p${i}}}">`).join('');
    const wanted = imagePlaceholders(html).slice(0, MAX_PAGE_IMAGES);
    expect(wanted).toEqual(['p0', 'p1', 'p2', 'p3']);
    const out = fillPlaceholders(html, ['data:a', null, 'data:c', 'data:d']);
    expect(out.match(/data:image\/svg\+xml/g)).toHaveLength(3);
    expect(out).not.toContain('{{');
    expect(qualityIssues(`<!doctype html><title>t</title><meta name="viewport">${out}`)).toEqual([]);
  });
});
