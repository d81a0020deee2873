import { describe, expect, it } from 'vitest';
import { parseTheme, parseWallpaper, parseCharacters, parseMonitorWidget, cssWindowSize, DEFAULT_WALLPAPER } from './shell';
import {
  parseBackgroundConsent, parseSessionOwners, recordSessionOwner, forgetSessionOwner, parseMcpServers,
  normaliseServerName, parseModels, modelFor, parseAppConfig, parseScanlarkPrefs, scanlarkModelFor,
} from './assistants';
import { parsePanelSizes, parsePreview, tabAutocompleteKey, DEFAULT_PANEL_SIZES } from './editor';
import { freshWeekRead, parseScratchpad } from './folderra';
import { keyWriter } from './keys';

describe('theme', () => {
  it.each([
    ['neon', 'neon'],
    ['modern', 'modern'],
    ['retro-removed', 'neon'],
    ['NEON', 'neon'],
    [3, 'neon'],
    [null, 'neon'],
  ])('stored %j reads as %s', (stored, want) => {
    expect(parseTheme(stored)).toBe(want);
  });

  it('takes the known ids from the caller', () => {
    expect(parseTheme('aurora', ['neon', 'aurora'])).toBe('aurora');
    expect(parseTheme('liquid', ['neon', 'aurora'])).toBe('neon');
  });
});

describe('wallpaper', () => {
  it.each([
    [{ overlayIntensity: 3 }, { overlayIntensity: 1 }],
    [{ overlayIntensity: -0.5 }, { overlayIntensity: 0 }],
    [{ overlayIntensity: '0.9' }, { overlayIntensity: 0.6 }],
    [{ matrixHue: 400, coreHue: -20 }, { matrixHue: 360, coreHue: 0 }],
    [{ matrixHue: 12.6 }, { matrixHue: 13 }],
    [{ coreHue: Infinity, overlayIntensity: -Infinity }, { coreHue: 354, overlayIntensity: 0.6 }],
    [{ overlay: 'lava' }, { overlay: 'none' }],
    [{ overlay: 'core', mode: 'tiled' }, { overlay: 'core', mode: 'default' }],
    [{ mode: 'custom', customPath: '/w/a.png', originalName: 7 }, { mode: 'custom', customPath: '/w/a.png', originalName: null }],
  ])('%j reads with %j', (stored, changed) => {
    expect(parseWallpaper({ ...DEFAULT_WALLPAPER, ...stored })).toEqual({ ...DEFAULT_WALLPAPER, ...changed });
  });

  it('reads anything but an object as the default', () => {
    for (const v of [null, 'x', [1], 5]) expect(parseWallpaper(v)).toEqual(DEFAULT_WALLPAPER);
  });
});

describe('companion characters, monitor widget and window size', () => {
  it('takes the selection only when it is text and the custom list only when it is a list', () => {
    expect(parseCharacters({ selectedId: 4, custom: 'no' })).toEqual({ selectedId: 'lumis', custom: [] });
    const good = { id: 'custom-1', name: 'Bot', filePath: '/c/bot.glb', custom: true };
    expect(parseCharacters({ selectedId: 'custom-1', custom: [good, { id: 2 }, null] })).toEqual({ selectedId: 'custom-1', custom: [good] });
  });

  it('places the widget from the window width without a stored position', () => {
    expect(parseMonitorWidget(null, 1400)).toEqual({ pos: { x: 1120, y: 52 }, collapsed: false });
    expect(parseMonitorWidget({ pos: { x: 5, y: 6 }, collapsed: true }, 1400)).toEqual({ pos: { x: 5, y: 6 }, collapsed: true });
  });

  it('stores the window size in CSS pixels, rounded', () => {
    expect(cssWindowSize(2561, 1441, 2)).toEqual({ width: 1281, height: 721 });
    expect(cssWindowSize(1200, 800, 0)).toEqual({ width: 1200, height: 800 });
  });
});

describe('background AI consent', () => {
  const all = { notes: true, assets: true, companion: true };
  it.each([
    [{ version: 1, permissions: { notes: true, assets: false } }, { notes: true, assets: false, companion: false }],
    [{ version: 2, permissions: all }, { notes: false, assets: false, companion: false }],
    [{ permissions: all }, { notes: false, assets: false, companion: false }],
    [{ version: '1', permissions: all }, { notes: false, assets: false, companion: false }],
    [{ version: 1, permissions: { notes: 'yes', assets: 1, companion: true } }, { notes: false, assets: false, companion: true }],
    [null, { notes: false, assets: false, companion: false }],
  ])('%j grants %j', (stored, want) => {
    expect(parseBackgroundConsent(stored).permissions).toEqual(want);
  });
});

describe('session owners', () => {
  const owners = (n: number) =>
    Object.fromEntries(Array.from({ length: n }, (_, i) => [`s${i}`, { identity: `id${i}`, touched: i }]));

  it('keeps the 512 most recently touched valid owners', () => {
    const read = parseSessionOwners({
      version: 1,
      owners: {
        ...owners(513),
        ['x'.repeat(1025)]: { identity: 'a', touched: 9999 },
        long: { identity: 'i'.repeat(8193), touched: 9999 },
        bad: { identity: 'a', touched: 'now' },
        edge: { identity: 'i'.repeat(8192), touched: 10_000 },
      },
    }).owners;
    expect(Object.keys(read)).toHaveLength(512);
    expect(read.edge).toBeDefined();
    expect(read.s0).toBeUndefined();
    expect(read.s1).toBeUndefined();
    expect(read.s512).toEqual({ identity: 'id512', touched: 512 });
  });

  it('reads any other version as empty', () => {
    expect(parseSessionOwners({ version: 2, owners: owners(3) }).owners).toEqual({});
  });

  it('drops the least recently touched owner when a new one is recorded beyond the bound', () => {
    let s = parseSessionOwners({ version: 1, owners: owners(512) });
    s = recordSessionOwner(s, 's5', 'again', 1000); // re-touching keeps the count
    s = recordSessionOwner(s, 'new', 'n', 1001);
    expect(Object.keys(s.owners)).toHaveLength(512);
    expect(s.owners.s0).toBeUndefined();
    expect(s.owners.s1).toBeDefined();
    expect(s.owners.s5).toEqual({ identity: 'again', touched: 1000 });
    expect(recordSessionOwner(s, '', 'n', 1)).toBe(s);
    expect(recordSessionOwner(s, 'y'.repeat(1025), 'n', 1)).toBe(s);
    expect(forgetSessionOwner(s, 'new').owners.new).toBeUndefined();
  });
});

describe('MCP servers', () => {
  it.each([
    ['  My Server!! ', 1, 'my_server'],
    ['!!!', 3, 'server_3'],
    ['', 1, 'server_1'],
    ['git_hub-2', 1, 'git_hub_2'],
    ['a'.repeat(50), 1, 'a'.repeat(40)],
  ])('%j at position %i is named %s', (name, pos, want) => {
    expect(normaliseServerName(name, pos)).toBe(want);
  });

  it('reads a list of entries, naming each by its position when needed', () => {
    const stored = [
      { id: 'A', name: 'Files', enabled: true, config: { command: 'npx', args: ['x', 3], env: {} } },
      { id: 'B', name: '??', enabled: 'yes', config: { type: 'http', url: 'http://127.0.0.1:9', headers: { a: 'b' } } },
      { id: 'C', name: 'broken', enabled: true },
    ];
    expect(parseMcpServers(stored)).toEqual([
      { id: 'A', name: 'files', enabled: true, config: { command: 'npx', args: ['x'] } },
      { id: 'B', name: 'server_2', enabled: false, config: { type: 'http', url: 'http://127.0.0.1:9', headers: { a: 'b' } } },
    ]);
    expect(parseMcpServers({ servers: stored })).toEqual([]);
  });
});

describe('assistant preferences', () => {
  it('falls back from a surface to the default entry to the built-in model', () => {
    const m = parseModels({ default: '', canvix: 'provider:p/m', vorne: 5, other: 'x' });
    expect(m).not.toHaveProperty('other');
    expect(modelFor(m, 'canvix')).toBe('provider:p/m');
    expect(modelFor(m, 'vorne')).toBe('claude-opus-4-8');
    expect(modelFor({ ...m, default: 'agent:A' }, 'fx')).toBe('agent:A');
  });

  it('merges each stored app entry over the defaults and ignores other apps', () => {
    const c = parseAppConfig({
      vorne: { name: 'Vee', chipsEnabled: false, skillIds: ['s1', 2], tools: [{ kind: 'builtin', name: 'Read' }, { kind: 'x' }] },
      stranger: { name: 'no' },
    });
    expect(c.vorne).toEqual({
      name: 'Vee', systemPromptEnabled: true, openingLineEnabled: true, chipsEnabled: false,
      skillIds: ['s1'], tools: [{ kind: 'builtin', name: 'Read' }], toolsCustomized: false,
    });
    expect(c.archives).toEqual({ systemPromptEnabled: true, openingLineEnabled: true, chipsEnabled: true, skillIds: [], toolsCustomized: false });
    expect(c).not.toHaveProperty('stranger');
  });

  it('uses the Scanlark defaults and the default model for a part set to "default"', () => {
    const p = parseScanlarkPrefs({ model: { per_part: { core: 'default', deepdive: 'm2', bad: 3 } } });
    expect(p).toEqual({ model: { default_model: 'claude-sonnet-4-6', per_part: { core: 'default', deepdive: 'm2' } }, tone: 'neutral' });
    expect(scanlarkModelFor(p, 'core')).toBe('claude-sonnet-4-6');
    expect(scanlarkModelFor(p, 'deepdive')).toBe('m2');
    expect(scanlarkModelFor(p, 'synergies')).toBe('claude-sonnet-4-6');
  });
});

describe('editor keys', () => {
  it('keeps the default panel sizes unless all three are usable percentages', () => {
    expect(parsePanelSizes({ sidebar: 20, main: 55, right: 25 })).toEqual({ sidebar: 20, main: 55, right: 25 });
    expect(parsePanelSizes({ sidebar: 20, main: 'x', right: 25 })).toEqual(DEFAULT_PANEL_SIZES);
    expect(parsePanelSizes({ sidebar: 120, main: 55, right: 25 })).toEqual(DEFAULT_PANEL_SIZES);
  });

  it('reads the preview with the loopback default and keeps defaults for bad fields', () => {
    expect(parsePreview(null)).toEqual({ mode: 'markdown', url: 'http://localhost:3000', followActive: true, pinnedPath: null });
    expect(parsePreview({ mode: 'slides', url: 'http://127.0.0.1:5173', followActive: 'no', pinnedPath: '/p/README.md' }))
      .toEqual({ mode: 'markdown', url: 'http://127.0.0.1:5173', followActive: true, pinnedPath: '/p/README.md' });
  });

  it('turns tab autocomplete off only for a stored false', () => {
    expect([false, true, null, 'false', 0].map(tabAutocompleteKey.parse)).toEqual([false, true, true, true, true]);
  });
});

describe('Folderra keys', () => {
  it('shows the weekly read only while it is younger than a day', () => {
    const read = { generatedAt: 1_000_000, text: 'a week' };
    expect(freshWeekRead(read, 1_000_000 + 86_399_999)).toBe(read);
    expect(freshWeekRead(read, 1_000_000 + 86_400_000)).toBeNull();
    expect(freshWeekRead(null, 0)).toBeNull();
  });

  it('reads the scratchpad closed, not collapsed and without a position by default', () => {
    expect(parseScratchpad({ notes: { t1: 'x', t2: 3 }, open: 1, pos: { x: 1 } })).toEqual({ notes: { t1: 'x' }, open: false, collapsed: false, pos: null });
  });
});

describe('key catalogue', () => {
  it.each([
    ['theme', 'immediate'],
    ['panel_sizes', 'delayed'],
    ['canvix.fx.01J0000000000000000000000A', 'immediate'],
    ['canvix.fx.', undefined],
    ['unknown', undefined],
  ])('%s is written %s', (key, want) => {
    expect(keyWriter(key)).toBe(want);
  });
});
