// The keys against a real migrated database.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
vi.mock('../transport', () => ({
  invoke: (cmd: string, args: Record<string, unknown>) => current.t!.invoke(cmd, args),
}));

const { invalidStateText, setAppState, forgetStateReadsForTests } = await import('../db');
const { setWorkspaceLayout, upsertProject } = await import('../db/projects');
const { loadKey, saveKey } = await import('./values');
const { wallpaperKey, themeKey, DEFAULT_WALLPAPER } = await import('./shell');
const { backgroundConsentKey, mcpServersKey } = await import('./assistants');
const { loadWorkspaceLayout, loadEditorStartup, panelSizesKey } = await import('./editor');
const { flushDelayedWrites } = await import('./delayed');
const canvix = await import('./canvix');
const auth = await import('./auth');

beforeEach(() => {
  current.t = openTestDb();
  forgetStateReadsForTests();
});
const put = (key: string, text: string) =>
  current.t!.db.prepare('INSERT OR REPLACE INTO app_state (key, value) VALUES (?, ?)').run(key, text);
const stored = (key: string) =>
  (current.t!.db.prepare('SELECT value FROM app_state WHERE key = ?').all(key) as { value: string }[])[0]?.value;

describe('lenient reads', () => {
  it('read a value that does not parse as the default and leave it in place', async () => {
    put('wallpaper', '{"overlay": "matrix",');
    put('theme', 'neon'); // bare text, not JSON
    put('mcp.servers', '[{');
    expect(await loadKey(wallpaperKey)).toEqual(DEFAULT_WALLPAPER);
    expect(await loadKey(themeKey)).toBe('neon');
    expect(await loadKey(mcpServersKey)).toEqual([]);
    expect(stored('wallpaper')).toBe('{"overlay": "matrix",');
    expect(stored('theme')).toBe('neon');
    expect(stored('mcp.servers')).toBe('[{');
  });

  it('read stored values through their clamping', async () => {
    await setAppState('wallpaper', { ...DEFAULT_WALLPAPER, overlayIntensity: 3, matrixHue: 400 });
    await setAppState('ai.background', { permissions: { notes: true, assets: true, companion: true } });
    expect(await loadKey(wallpaperKey)).toMatchObject({ overlayIntensity: 1, matrixHue: 360 });
    expect((await loadKey(backgroundConsentKey)).permissions).toEqual({ notes: false, assets: false, companion: false });
  });

  it('write a delayed key once, with its last value, when flushed', async () => {
    await saveKey(panelSizesKey, { sidebar: 10, main: 70, right: 20 });
    await saveKey(panelSizesKey, { sidebar: 15, main: 65, right: 20 });
    expect(stored('panel_sizes')).toBeUndefined();
    await flushDelayedWrites();
    expect(JSON.parse(stored('panel_sizes')!)).toEqual({ sidebar: 15, main: 65, right: 20 });
  });
});

describe('Canvix project list', () => {
  const A = '01J9ZQ7X4M8Y2K3N5P6R7S8T9V';
  const B = '01J9ZQ7X4M8Y2K3N5P6R7S8T9W';
  const entry = (id: string, extra: Record<string, unknown> = {}) => ({ id, name: 'P', createdAt: 1, updatedAt: 2, ...extra });

  it('reads a valid list, and nothing when none was stored', async () => {
    expect(await canvix.readCanvixProjects()).toBeNull();
    await setAppState('canvix.projects', { registry: [entry(A), entry(B, { kind: 'fx' })] });
    const list = await canvix.readCanvixProjects();
    expect(list?.map(canvix.projectKind)).toEqual(['design', 'fx']);
  });

  it.each([
    ['two entries with one id', [entry(A), entry(A, { name: 'Q' })]],
    ['ids differing only in case', [entry(A), entry(A.toLowerCase())]],
    ['an unknown kind', [entry(A, { kind: 'deck' })]],
    ['an id that is not a ULID', [entry('8' + A.slice(1))]],
    ['a name that is not text', [entry(A, { name: null })]],
    ['a time that is not a number', [entry(A, { updatedAt: '2' })]],
    ['an entry that is not an object', [entry(A), 'x']],
  ])('refuses %s and leaves it stored', async (_, registry) => {
    const text = JSON.stringify({ registry });
    put('canvix.projects', text);
    await expect(canvix.readCanvixProjects()).rejects.toBe(canvix.CANVIX_LIST_INVALID);
    await expect(canvix.writeCanvixProjects(registry as never)).rejects.toBe(canvix.CANVIX_LIST_INVALID);
    await expect(canvix.commitCanvix([], registry as never)).rejects.toBe(canvix.CANVIX_LIST_INVALID);
    expect(stored('canvix.projects')).toBe(text);
  });

  it('fails on a stored value that does not parse or is null, without touching it', async () => {
    put('canvix.projects', '{oops');
    await expect(canvix.readCanvixProjects()).rejects.toBe(invalidStateText('canvix.projects'));
    put('canvix.projects', 'null');
    await expect(canvix.readCanvixProjects()).rejects.toBe(invalidStateText('canvix.projects'));
    put(`canvix.fx.${A}`, '[');
    await expect(canvix.readCanvixDocument('fx', A)).rejects.toBe(invalidStateText(`canvix.fx.${A}`));
    expect(stored('canvix.projects')).toBe('null');
  });
});

describe('workspace layout at editor start-up', () => {
  const P = '01J9ZQ7X4M8Y2K3N5P6R7S8T9V';
  const legacy = { kind: 'leaf', panel: 'old' };

  beforeEach(async () => {
    await upsertProject({ id: P, name: 'p', root_path: '/tmp/p', last_opened_at: 1 });
    await setAppState('workspace.layout', legacy);
    await setAppState('workspace.focusedPanel', 'old');
  });

  it("uses the last project's own row over the older global layout", async () => {
    await setWorkspaceLayout(P, { kind: 'leaf', panel: 'mine' }, 'mine');
    expect(await loadWorkspaceLayout(P)).toEqual({ layout: { kind: 'leaf', panel: 'mine' }, focusedPanelId: 'mine' });
  });

  it('falls back to the global layout only when the project has no row', async () => {
    expect(await loadWorkspaceLayout(P)).toEqual({ layout: legacy, focusedPanelId: 'old' });
    expect(await loadWorkspaceLayout(null)).toEqual({ layout: legacy, focusedPanelId: 'old' });
  });

  it('starts the editor with the defaults and the last project of a database', async () => {
    await setAppState('last_project_id', P);
    await setWorkspaceLayout(P, { kind: 'leaf', panel: 'mine' }, null);
    expect(await loadEditorStartup()).toEqual({
      lastProjectId: P, panelSizes: { sidebar: 18, main: 60, right: 22 }, sidebarOpen: true, rightRailOpen: true,
      davaduruOpen: false, davaduruHeight: 30, tabAutocomplete: true,
      preview: { mode: 'markdown', url: 'http://localhost:3000', followActive: true, pinnedPath: null },
      layout: { layout: { kind: 'leaf', panel: 'mine' }, focusedPanelId: null },
    });
  });

  it('does not swap a damaged project row for the global layout', async () => {
    current.t!.db
      .prepare("INSERT INTO workspace_layouts (project_id, layout_json, focused_panel_id, updated_at) VALUES (?, '{bad', NULL, 1)")
      .run(P);
    expect(await loadWorkspaceLayout(P)).toBeNull();
  });
});

describe('sign-in keys', () => {
  it('reads a damaged account leniently as none and strictly as an error', async () => {
    expect(await auth.readAuthUserStrict()).toBeNull();
    put('auth.user', '{"username": "ann"}');
    expect(await auth.readAuthUser()).toBeNull();
    await expect(auth.readAuthUserStrict()).rejects.toBe(invalidStateText('auth.user'));
    expect(stored('auth.user')).toBe('{"username": "ann"}');
  });

  it('keeps a session for seven days', async () => {
    const s = auth.newSession(1000);
    expect(s.expiresAt).toBe(1000 + 7 * 24 * 3600 * 1000);
    expect(atob(s.token)).toHaveLength(32);
    await auth.writeAuthSession(s);
    const read = await auth.readAuthSession();
    expect(auth.sessionValid(read, s.expiresAt - 1)).toBe(true);
    expect(auth.sessionValid(read, s.expiresAt)).toBe(false);
    await auth.deleteAuthSession();
    expect(await auth.readAuthSession()).toBeNull();
  });
});

describe('start-up preference stores', () => {
  it('fill from the stored values through the readers', async () => {
    const { applyLookPreferences, applyAssistantPreferences, useTheme, useWallpaper, useModels, useAppConfig } = await import('./stores');
    applyLookPreferences({ theme: 'vaporwave', reduce_glass: 'true', wallpaper: { overlay: 'core', overlayIntensity: 3, coreHue: 400 } });
    applyAssistantPreferences({ models: { vorne: 'm1' }, appconfig: { canvix: { openingLineEnabled: false } } });
    expect(useTheme.getState()).toMatchObject({ theme: 'neon', reduceGlass: false });
    expect(useWallpaper.getState().wallpaper).toMatchObject({ overlay: 'core', overlayIntensity: 1, coreHue: 360 });
    expect(useModels.getState().models.vorne).toBe('m1');
    expect(useAppConfig.getState().config.canvix.openingLineEnabled).toBe(false);
  });

  it('ignore an unknown overlay and store each change', async () => {
    const { useTheme, useWallpaper } = await import('./stores');
    useWallpaper.getState().hydrate(null);
    useWallpaper.getState().update({ overlay: 'matrix', matrixHue: 500 });
    useWallpaper.getState().update({ overlay: 'lava' as never, overlayIntensity: NaN });
    useTheme.getState().set('minimal');
    useTheme.getState().toggle();
    await vi.waitFor(() => expect(stored('theme')).toBe('"modern"'));
    expect(JSON.parse(stored('wallpaper')!)).toMatchObject({ overlay: 'matrix', matrixHue: 360, overlayIntensity: 0.6 });
  });
});

describe('assistant settings in two windows on one profile', () => {
  it.each([
    [null, { folderra: 'theirs' }, 'mine'],
    ['overwrite', { canvix: 'mine' }, 'mine'],
    ['reload', { folderra: 'theirs' }, 'theirs'],
  ] as const)('a save over another window\'s change asks first: %s', async (answer, kept, shown) => {
    const { useAppConfig } = await import('./stores');
    const { setStateConflictQuestion } = await import('./values');
    const { getAppState } = await import('../db');
    const asked: string[] = [];
    setStateConflictQuestion(async (label) => (asked.push(label), answer));
    put('appconfig', JSON.stringify({ folderra: { name: 'start' } }));
    useAppConfig.getState().hydrate(await getAppState('appconfig'));
    // The other window saves a change to another app's settings after this one read them.
    put('appconfig', JSON.stringify({ folderra: { name: 'theirs' } }));
    useAppConfig.getState().update('canvix', { name: 'mine' });
    await vi.waitFor(() => expect(asked).toEqual(['Assistant settings']));
    const names = async () => {
      const v = JSON.parse(stored('appconfig')!);
      return Object.fromEntries(Object.entries(v).filter(([, c]) => (c as { name?: string }).name !== 'start').map(([app, c]) => [app, (c as { name?: string }).name]));
    };
    await vi.waitFor(async () => expect(await names()).toMatchObject(kept));
    expect(useAppConfig.getState().config.canvix.name === 'mine' ? 'mine' : 'theirs').toBe(shown);
    setStateConflictQuestion(async () => null);
  });
});
