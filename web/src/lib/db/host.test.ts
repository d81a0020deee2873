// The database layer against the real native SQL access: vorne-test-host with a fresh profile,
// reached through the page's own transport. The tests share one database and run in order.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { testHostBuilt, startTestHost, TEST_HOST, type TestHost } from './testHost';
import { execute, getAppState, getDb, hasAnyUserData, invalidStateText, seedFirstRun, select } from '../db';
import { insertNote, searchArchive } from './notes';
import { deleteTavrinTask } from './tavrin';
import { reorderMoodBoardAssets } from './assets';
import { updateCCMission, updateCCProfile } from './commandCenter';
import { editorBusy } from '../busy';
import { EDITOR_BUSY_REASON } from '../pageListeners';
import { BUILTIN_PLUGIN_IDS, pluginKernel, usePluginState } from '../plugins';
import * as pluginHost from '../../shell/plugins';

if (!testHostBuilt) console.warn(`[host.test] skipped: no test host at ${TEST_HOST} (run scripts/build or set VORNE_BUILD_DIR)`);

const SEEDED = '{"version":1,"disabled":["@vorne/command-center","@vorne/tavrin"]}';

describe.skipIf(!testHostBuilt)(testHostBuilt ? 'through vorne-test-host' : `through vorne-test-host (skipped: ${TEST_HOST} is not built)`, () => {
  let host: TestHost;
  beforeAll(async () => {
    host = await startTestHost();
  });
  afterAll(async () => {
    await host?.stop();
  });
  const stored = (key: string) => host.sqlite(`SELECT value FROM app_state WHERE key = '${key}'`);

  it('seeds a fresh profile once, in the file the app reads', async () => {
    await getDb();
    expect(await hasAnyUserData()).toBe(false);
    expect(await seedFirstRun()).toBe(true);
    expect(stored('plugins.state')).toBe(SEEDED);
    expect(await getAppState('plugins.state', true)).toEqual(JSON.parse(SEEDED));
    expect(await getAppState('onboarding.completed', true)).toBe(true);
    expect(await seedFirstRun()).toBe(false);
  });

  it('reports a stored value that does not parse and leaves it as it was', async () => {
    host.sqlite("INSERT INTO app_state (key, value) VALUES ('theme', '{oops')");
    expect(await getAppState('theme')).toBeNull();
    await expect(getAppState('theme', true)).rejects.toBe(invalidStateText('theme'));
    expect(stored('theme')).toBe('{oops');
  });

  describe('archive search', () => {
    const texts = { H1: 'send the e-mail today', H2: 'a C++ compiler', H3: 'this AND that', H4: 'see title:x here' };
    beforeAll(async () => {
      for (const [id, plaintext] of Object.entries(texts))
        await insertNote({ id, title: id, blocks_json: '[]', plaintext, parent_id: null, kind: 'note', location: '', collection_id: null, created_at: 1, updated_at: 1 });
    });
    it.each([
      ['e-mail', 'H1'],
      ['C++', 'H2'],
      ['AND', 'H3'],
      ['title:x', 'H4'],
    ])('finds %s as words', async (q, id) => {
      expect((await searchArchive(q)).map((h) => h.entityId)).toEqual([id]);
    });
  });

  it.each([
    {
      op: 'deleteTavrinTask',
      setup: [
        "INSERT INTO tavrin_tasks (id, created_at, updated_at) VALUES ('T1', 1, 1)",
        "INSERT INTO tavrin_agents (id, task_id, created_at, updated_at) VALUES ('A1', 'T1', 1, 1)",
      ],
      trigger: 'BEFORE DELETE ON tavrin_tasks',
      run: () => deleteTavrinTask('T1'),
      check: "SELECT 'agent:' || id FROM tavrin_agents UNION ALL SELECT 'task:' || id FROM tavrin_tasks",
    },
    {
      op: 'reorderMoodBoardAssets',
      setup: [
        "INSERT INTO assets (id, kind, created_at) VALUES ('S1', 'image', 1), ('S2', 'image', 1)",
        "INSERT INTO mood_boards (id, title, created_at, updated_at) VALUES ('B1', 'b', 1, 1)",
        "INSERT INTO mood_board_assets VALUES ('B1', 'S1', 0, 1), ('B1', 'S2', 1, 1)",
      ],
      trigger: 'BEFORE UPDATE ON mood_boards',
      run: () => reorderMoodBoardAssets('B1', ['S2', 'S1']),
      check: "SELECT asset_id || '@' || position FROM mood_board_assets ORDER BY asset_id",
    },
  ])('leaves no partial rows when the last statement of $op fails', async ({ setup, trigger, run, check }) => {
    for (const q of setup) await execute(q);
    const before = host.sqlite(check);
    await execute(`CREATE TRIGGER refuse ${trigger} BEGIN SELECT RAISE(ABORT, 'refused by test'); END`);
    try {
      await expect(run()).rejects.toMatch(/refused by test/);
    } finally {
      await execute('DROP TRIGGER refuse');
    }
    expect(before).not.toBe('');
    expect(host.sqlite(check)).toBe(before);
  });

  it.each([
    { table: 'cc_profiles', update: updateCCProfile, patch: { name: 'x', id: 'P2' } },
    { table: 'cc_missions', update: updateCCMission, patch: { title: 'x', 'ts = 0; --': 1 } },
  ])('refuses an unknown $table column and changes nothing', async ({ table, update, patch }) => {
    await execute(`INSERT INTO ${table} (id, ${table === 'cc_missions' ? 'ts' : 'created_at'}, updated_at) VALUES ('P1', 1, 1)`);
    const before = await select(`SELECT * FROM ${table}`);
    await expect(update('P1', patch)).rejects.toMatch(new RegExp(`^Unknown ${table} column: `));
    expect(await select(`SELECT * FROM ${table}`)).toEqual(before);
  });

  it('refuses to disable a busy plug-in and rolls back a switch whose write fails', async () => {
    for (const id of BUILTIN_PLUGIN_IDS)
      pluginHost.registerBuiltin({
        id,
        activate: () => {},
        refusalReason: id === '@vorne/editor' ? () => editorBusy.reason() : undefined,
      });
    pluginHost.hydratePlugins(await getAppState('plugins.state', true));
    const release = editorBusy.hold('ai-tool:1', EDITOR_BUSY_REASON);
    try {
      expect(await pluginHost.setEnabled('@vorne/editor', false)).toBe(false);
    } finally {
      release();
    }
    expect(usePluginState.getState()).toMatchObject({ busyIds: [], error: EDITOR_BUSY_REASON });
    expect(pluginKernel.isActive('@vorne/editor')).toBe(true);
    expect(stored('plugins.state')).toBe(SEEDED);

    await execute(`CREATE TRIGGER refuse BEFORE UPDATE ON app_state
      WHEN NEW.key = 'plugins.state' AND NEW.value LIKE '%canvix%'
      BEGIN SELECT RAISE(ABORT, 'database is locked'); END`);
    const restore = pluginHost.setHostDeps({ log: () => {} });
    try {
      expect(await pluginHost.setEnabled('@vorne/canvix', false)).toBe(false);
    } finally {
      restore();
      await execute('DROP TRIGGER refuse');
    }
    expect(usePluginState.getState().error).toMatch(/database is locked/);
    expect(pluginKernel.isActive('@vorne/canvix')).toBe(true);
    expect(stored('plugins.state')).toBe(SEEDED);

    expect(await pluginHost.setEnabled('@vorne/canvix', false)).toBe(true);
    expect(JSON.parse(stored('plugins.state')).disabled).toContain('@vorne/canvix');
  });
});
