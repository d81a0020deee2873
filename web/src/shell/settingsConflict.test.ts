// Settings stored as one whole value, saved by two windows on one profile: each writer asks before
// it drops the other window's change, and Reload Theirs shows theirs in its own store.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
vi.mock('../lib/transport', () => ({
  invoke: (cmd: string, args: Record<string, unknown>) => current.t!.invoke(cmd, args),
  listen: async () => () => {},
  transportKind: () => 'http',
}));

const { getAppState, forgetStateReadsForTests } = await import('../lib/db');
const { setStateConflictQuestion } = await import('../lib/state/values');
const { DEFAULT_WALLPAPER } = await import('../lib/state/shell');
const { parseBackgroundConsent } = await import('../lib/state/assistants');
const { useWallpaper, useCharacters, useModels } = await import('../lib/state/stores');
const { setMatrixHue } = await import('./look/wallpaper');
const { useModelPrefs } = await import('./providers');
const { useMcpServers, resetMcpServers } = await import('./control-panel/mcpServers');
const { useScanlarkPrefs } = await import('../lib/state/scanlarkPrefs');
const { useBackgroundAi, setConsent } = await import('./connectorRouter');

beforeEach(() => {
  current.t = openTestDb();
  forgetStateReadsForTests();
});
const put = (key: string, value: unknown) =>
  current.t!.db.prepare('INSERT OR REPLACE INTO app_state (key, value) VALUES (?, ?)').run(key, JSON.stringify(value));
const stored = (key: string) =>
  JSON.parse((current.t!.db.prepare('SELECT value FROM app_state WHERE key = ?').all(key) as { value: string }[])[0].value);

const server = (name: string) => ({ id: name, name, enabled: true, config: { command: name } });
const form = (name: string) => ({ transport: 'stdio' as const, name, commandLine: name, url: '', headerName: '', headerValue: '' });

// Each writer: its key, what this window read first, the other window's save, this window's change,
// and whether a value (stored or shown here) carries theirs or mine.
const writers: {
  label: string;
  key: string;
  first: unknown;
  read: (v: unknown) => void | Promise<void>;
  theirs: unknown;
  mine: () => Promise<unknown> | void;
  whose: (v: any) => 'theirs' | 'mine' | '?';
  shown: () => unknown;
}[] = [
  {
    label: 'Wallpaper', key: 'wallpaper', first: DEFAULT_WALLPAPER,
    read: (v) => useWallpaper.getState().hydrate(v),
    theirs: { ...DEFAULT_WALLPAPER, coreHue: 42 },
    mine: () => setMatrixHue(100),
    whose: (w) => (w.coreHue === 42 ? 'theirs' : w.matrixHue === 100 ? 'mine' : '?'),
    shown: () => useWallpaper.getState().wallpaper,
  },
  {
    label: 'Companion characters', key: 'characters', first: { selectedId: 'orb', custom: [] },
    read: (v) => useCharacters.getState().hydrate(v),
    theirs: { selectedId: 'orb', custom: [{ id: 'c1', name: 'Theirs', filePath: '/t.png' }] },
    mine: () => useCharacters.getState().select('robot'),
    whose: (c) => (c.custom.length === 1 ? 'theirs' : c.selectedId === 'robot' ? 'mine' : '?'),
    shown: () => useCharacters.getState(),
  },
  {
    label: 'AI model choices', key: 'models', first: {},
    read: (v) => (useModelPrefs.getState().hydrate(v), useModels.getState().hydrate(v)),
    theirs: { canvix: 'theirs-model' },
    mine: () => useModelPrefs.getState().setModel('learn', 'my-model'),
    whose: (m) => (m.canvix === 'theirs-model' ? 'theirs' : m.learn === 'my-model' ? 'mine' : '?'),
    shown: () => ({ ...useModels.getState().models, ...useModelPrefs.getState().models }),
  },
  {
    label: 'MCP servers', key: 'mcp.servers', first: [],
    read: async () => (resetMcpServers(), useMcpServers.getState().load()),
    theirs: [server('theirs')],
    mine: () => void useMcpServers.getState().add(form('mine')),
    whose: (list) => (list.some((s: { name: string }) => s.name === 'theirs') ? 'theirs' : list.length === 1 ? 'mine' : '?'),
    shown: () => useMcpServers.getState().servers,
  },
  {
    label: 'Scanlark preferences', key: 'scanlark', first: { tone: 'neutral' },
    read: () => useScanlarkPrefs.getState().hydrate(),
    theirs: { model: { default_model: 'theirs-model', per_part: {} }, tone: 'neutral' },
    mine: () => useScanlarkPrefs.getState().setTone('guide'),
    whose: (p) => (p.model?.default_model === 'theirs-model' ? 'theirs' : p.tone === 'guide' ? 'mine' : '?'),
    shown: () => useScanlarkPrefs.getState(),
  },
  {
    label: 'Background AI consent', key: 'ai.background', first: { version: 1, permissions: {} },
    read: (v) => useBackgroundAi.setState({ permissions: { ...parseBackgroundConsent(v).permissions } }),
    theirs: { version: 1, permissions: { notes: true } },
    mine: () => setConsent('assets', true),
    whose: (c) => (c.permissions.notes ? 'theirs' : c.permissions.assets ? 'mine' : '?'),
    shown: () => useBackgroundAi.getState(),
  },
];

describe('a whole-value setting saved in two windows', () => {
  it.each(writers.flatMap((w) => (['reload', 'overwrite'] as const).map((answer) => [w.label, answer, w] as const)))(
    '%s: the other window\'s save is not dropped unasked (%s)',
    async (label, answer, w) => {
      const asked: string[] = [];
      setStateConflictQuestion(async (l) => (asked.push(l), answer));
      try {
        put(w.key, w.first);
        await w.read(await getAppState(w.key));
        put(w.key, w.theirs);
        await w.mine();
        await vi.waitFor(() => expect(asked).toEqual([label]));
        const kept = answer === 'reload' ? 'theirs' : 'mine';
        await vi.waitFor(() => expect(w.whose(stored(w.key))).toBe(kept));
        await vi.waitFor(() => expect(w.whose(w.shown())).toBe(kept));
      } finally {
        setStateConflictQuestion(async () => null);
      }
    },
  );
});
