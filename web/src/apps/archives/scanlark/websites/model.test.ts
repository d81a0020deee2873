import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { Provider } from '../../../../lib/db/controlPanel';
import {
  CHOOSE_MODEL, designAge, designFileName, designSpecMarkdown, devServerPort, logTail, MODEL_UNAVAILABLE, MODEL_UNSUPPORTED,
  normalizeSiteUrl, parseDesignSpec, phaseLabel, safeHex, spacingBarWidth, specimenSize, websiteModelFor,
} from './model';

const fixture = (name: string) => readFileSync(new URL(`./fixtures/${name}`, import.meta.url), 'utf8');

describe('normalizeSiteUrl', () => {
  it.each([
    ['example.com/a', { url: 'https://example.com/a', hostname: 'example.com' }],
    ['  HTTP://WWW.Example.com/x ', { url: 'http://www.example.com/x', hostname: 'example.com' }],
    ['https://my_site.example', { url: 'https://my_site.example/', hostname: 'my_site.example' }],
    ['localhost', null],
    ['http://localhost:3000', null],
    ['', null],
    ['   ', null],
    ['https://exa mple.com', null],
  ])('%j', (input, want) => expect(normalizeSiteUrl(input)).toEqual(want));
});

describe('devServerPort', () => {
  // Hashes worked out by hand: stable across sessions, always inside the range.
  it.each([
    ['', 4300],
    ['a', 4397],
    ['rip_01JABCDEF0123456789XYZ0000', 4490],
    ['rip_01HZZZZZZZZZZZZZZZZZZZZZZZ', 4517],
  ])('%j → %i', (id, port) => expect(devServerPort(id)).toBe(port));

  it('stays within 4300..4699 for long ids that overflow 32 bits', () => {
    for (const id of ['x'.repeat(500), '✗▸ü', 'rip_' + 'Z'.repeat(60)]) {
      const p = devServerPort(id);
      expect(p).toBeGreaterThanOrEqual(4300);
      expect(p).toBeLessThanOrEqual(4699);
    }
    expect(devServerPort('rip_fixed')).toBe(devServerPort('rip_fixed'));
  });
});

describe('labels and ages', () => {
  it.each([['qa', 'Visual QA'], ['recon', 'Recon'], ['', 'Working'], ['polish', 'Polish']])('phase %j', (p, want) => expect(phaseLabel(p)).toBe(want));
  const now = 10 * 86_400_000;
  it.each([[0, 'just now'], [59_999, 'just now'], [5 * 60_000 + 59_000, '5m ago'], [3 * 3_600_000 + 1, '3h ago'], [2 * 86_400_000 + 5, '2d ago'], [-5000, 'just now']])(
    'age %i ms', (ago, want) => expect(designAge(now - ago, now)).toBe(want),
  );
  it('keeps the last 200 non-empty log lines', () => {
    const log = Array.from({ length: 250 }, (_, i) => `line ${i}\n\n  \n`).join('');
    const tail = logTail(log);
    expect(tail).toHaveLength(200);
    expect(tail[0]).toBe('line 50');
    expect(tail[199]).toBe('line 249');
  });
});

describe('websiteModelFor', () => {
  const prov = (id: string, kind: string, models: string[], enabled = true) =>
    ({ id, kind, name: id, enabled, models: models.map((m) => ({ id: m })) }) as unknown as Provider;
  const providers = [prov('claude', 'anthropic', ['sonnet']), prov('oa', 'openai', ['gpt']), prov('off', 'codex_cli', ['codex'], false), prov('cx', 'codex_cli', ['codex'])];
  it.each([
    ['', CHOOSE_MODEL],
    ['nope', MODEL_UNAVAILABLE],
    ['provider:off/codex', MODEL_UNAVAILABLE],
    ['gpt', MODEL_UNSUPPORTED],
    ['sonnet', 'provider:claude/sonnet'],
    ['provider:cx/codex', 'provider:cx/codex'],
  ])('%j → %j', (sel, want) => {
    if (want.startsWith('provider:')) expect(websiteModelFor(providers, sel)).toBe(want);
    else expect(() => websiteModelFor(providers, sel)).toThrow(want);
  });
  it('refuses a model two providers offer', () => {
    expect(() => websiteModelFor([...providers, prov('claude2', 'anthropic', ['sonnet'])], 'sonnet')).toThrow(/multiple providers/);
  });
});

describe('design spec', () => {
  it('renders a full spec as the fixture Markdown, fenced and with prose around it', () => {
    const reply = `Here it is:\n\`\`\`json\n${fixture('full-design.json')}\n\`\`\`\n`;
    expect(designSpecMarkdown(parseDesignSpec(reply))).toBe(fixture('full-design.md'));
  });

  it('reads loose fields', () => {
    const s = parseDesignSpec(JSON.stringify({
      title: 7, colors: ['x', { name: 'A', hex: '#fff', ramp: 'no' }],
      typography: [{ role: 'H', family: 'F', sizePx: '40', weight: 700 }],
      spacing: { scale: ['8', 'x', 16, null, '', Infinity] },
      components: [{ name: 'B', description: 'd', preview: { kind: 'slider', fillHex: '#000', radiusPx: 'big' } }],
    }));
    expect(s.title).toBe('7');
    expect(s.aesthetic).toBe('');
    expect(s.colors).toEqual([{ name: 'A', role: '', hex: '#fff' }]);
    expect(s.typography).toEqual([{ role: 'H', family: 'F', weight: 700 }]);
    expect(s.spacing).toEqual({ scale: [8, 16] });
    expect(s.components[0].preview).toEqual({ kind: 'other', fillHex: '#000' });
    expect(designSpecMarkdown(s)).toBe(
      '# 7\n\n## Colors\n\n| Name | Hex | Role | Ramp |\n| --- | --- | --- | --- |\n| A | #fff |  |  |\n\n'
      + '## Typography\n\n| Role | Family | Weight | Size | Usage |\n| --- | --- | --- | --- | --- |\n| H | F | 700 |  |  |\n\n'
      + '## Spacing\n\nScale: 8, 16\n\n## Components\n\n- **B** — d\n',
    );
  });

  it.each([
    ['no braces here', 'No JSON object found in design response'],
    ['} backwards {', 'No JSON object found in design response'],
    ['{ "title": }', 'Failed to parse design response: '],
  ])('%j fails', (reply, msg) => expect(() => parseDesignSpec(reply)).toThrow(msg));

  it.each([
    ['#abc', '#abc'], ['#ABCD', '#ABCD'], ['#a1b2c3', '#a1b2c3'], ['#a1b2c3d4', '#a1b2c3d4'], [' #fff ', '#fff'],
    ['#abcde', null], ['red', null], ['rgb(0,0,0)', null], ['#fff; background: url(http://x)', null], ['url(https://evil/x.png)', null], [undefined, null],
  ])('safeHex(%j)', (v, want) => expect(safeHex(v)).toBe(want));

  it('caps specimens and spacing bars; names downloads by host', () => {
    expect([specimenSize(96), specimenSize(40), specimenSize(undefined)]).toEqual([64, 40, 32]);
    expect([spacingBarWidth(120), spacingBarWidth(8)]).toEqual([300, 24]);
    expect(designFileName('my_site.example')).toBe('my-site.example-design.md');
    expect(designFileName('a b/c.io')).toBe('a-b-c.io-design.md');
  });
});
