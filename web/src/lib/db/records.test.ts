import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from './testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
const nativeCalls: [string, unknown][] = [];
vi.mock('../transport', () => ({
  invoke: (cmd: string, args: Record<string, unknown>) => {
    if (cmd === 'canvix_state_commit') {
      nativeCalls.push([cmd, args]);
      return Promise.resolve(null);
    }
    return current.t!.invoke(cmd, args);
  },
}));

const { invalidStateText, setCanvixStateAtomic } = await import('../db');
const assets = await import('./assets');
const tavrin = await import('./tavrin');
const learn = await import('./learn');
const coll = await import('./collections');
const cc = await import('./commandCenterRecords');
const cp = await import('./controlPanel');
const ds = await import('./designSystems');
const scan = await import('./scanlark');
const byIds = await import('./searchByIds');

beforeEach(() => {
  current.t = openTestDb();
});
const rows = (sql: string) => current.t!.db.prepare(sql).all() as Record<string, unknown>[];
const raw = (sql: string, ...params: unknown[]) => current.t!.db.prepare(sql).run(...params);
const fail = (table: string, event: string) =>
  current.t!.db.exec(`CREATE TRIGGER refuse BEFORE ${event} ON ${table} BEGIN SELECT RAISE(ABORT, 'refused'); END;`);

const asset = (id: string) => ({
  id, kind: 'image', title: id, file_path: `/a/${id}`, url: null, metadata_json: null, mime_type: 'image/png',
  size_bytes: 1, original_name: `${id}.png`, created_at: 1,
});
const task = (id: string, column_id = 'backlog', position = 0, created_at = 1) => ({
  id, title: id, prompt: '', column_id, position, status: 'idle', parent_id: null, created_by: 'user', created_at,
  updated_at: created_at, dispatched_at: null,
});
const agent = (id: string, task_id: string) => ({
  id, task_id, label: id, prompt: '', model: '', status: 'idle', output: '', error: '', session_id: null, position: 0,
  created_at: 1, updated_at: 1, started_at: null, finished_at: null,
});
const node = (id: string, topic_id: string, status = 'locked', order_idx = 0) => ({
  id, topic_id, title: id, objective: null, bloom_level: null, level: 'basics', order_idx, lesson_json: null, lesson_at: null,
  p_mastery: 0, attempts: 0, last_seen: null, status,
});

async function boardWith(...ids: string[]) {
  await assets.insertMoodBoard({ id: 'B', title: 'b', cover_asset_id: null, created_at: 1, updated_at: 1 });
  for (const id of ids) {
    await assets.insertAsset(asset(id));
    await assets.addAssetToMoodBoard('B', id);
  }
}
const positions = () => rows("SELECT asset_id, position FROM mood_board_assets WHERE board_id = 'B' ORDER BY position").map((r) => `${r.asset_id}${r.position}`);

async function topicWithDependants(id: string) {
  await learn.insertTopic({ id, title: id, summary: null, status: 'active', figure_json: null, created_at: 1, updated_at: 1 });
  await learn.insertNode(node(`${id}-n1`, id, 'mastered'));
  await learn.insertNode(node(`${id}-n2`, id, 'ready', 1));
  await learn.insertEdge(id, `${id}-n1`, `${id}-n2`);
  await learn.insertEdge(id, `${id}-n1`, `${id}-n2`);
  await learn.insertReview({ id: `${id}-r`, node_id: `${id}-n1`, ts: 1, correct: true, kind: 'recall' });
  await learn.insertAchievement({ id: `${id}-a`, topic_id: id, kind: 'node', node_id: `${id}-n1`, title: 't', earned_at: 1 });
}
const learnCounts = () =>
  ['learn_topics', 'learn_nodes', 'learn_edges', 'learn_reviews', 'learn_achievements'].map(
    (t) => rows(`SELECT COUNT(*) AS n FROM ${t}`)[0].n,
  );

describe('mood boards', () => {
  it('appends members, leaves a gap on removal and rewrites positions on reorder', async () => {
    const now = vi.spyOn(Date, 'now').mockReturnValue(100);
    await boardWith('a', 'b', 'c');
    expect(positions()).toEqual(['a0', 'b1', 'c2']);
    now.mockReturnValue(200);
    await assets.addAssetToMoodBoard('B', 'a');
    expect(positions()).toEqual(['a0', 'b1', 'c2']);
    expect(rows('SELECT updated_at FROM mood_boards')).toEqual([{ updated_at: 200 }]);
    await assets.removeAssetFromMoodBoard('B', 'b');
    await assets.insertAsset(asset('d'));
    await assets.addAssetToMoodBoard('B', 'd');
    expect(positions()).toEqual(['a0', 'c2', 'd3']);
    now.mockReturnValue(300);
    await assets.reorderMoodBoardAssets('B', ['d', 'c', 'a']);
    expect(positions()).toEqual(['d0', 'c1', 'a2']);
    expect(rows('SELECT updated_at FROM mood_boards')).toEqual([{ updated_at: 300 }]);
    expect((await assets.listAllMoodBoardMembers()).map((m) => m.asset_id)).toEqual(['d', 'c', 'a']);
    now.mockRestore();
  });

  it('keeps tags per asset in name order and drops an asset from its boards', async () => {
    await boardWith('a', 'b');
    raw("INSERT INTO tags VALUES ('t1', 'zeta'), ('t2', 'alpha')");
    await assets.attachAssetTags('a', ['t1', 't2', 't1']);
    expect(await assets.listAssetTags('a')).toEqual(['alpha', 'zeta']);
    expect(await assets.listAllAssetTags()).toEqual({ a: ['alpha', 'zeta'] });
    await assets.setMoodBoardCover('B', 'a', 2);
    await assets.deleteAsset('a');
    expect(positions()).toEqual(['b1']);
    expect((await assets.listMoodBoards())[0].cover_asset_id).toBeNull();
    expect(await assets.countAssets()).toBe(1);
  });
});

describe('multi-statement writes', () => {
  // Each case makes the last statement of the operation fail; nothing before it may remain.
  it.each([
    [
      'task deletion',
      async () => {
        await tavrin.insertTavrinTask(task('T'));
        await tavrin.insertTavrinAgent(agent('A', 'T'));
        fail('tavrin_tasks', 'DELETE');
      },
      () => tavrin.deleteTavrinTask('T'),
      () => rows('SELECT COUNT(*) AS n FROM tavrin_agents'),
    ],
    [
      'mood board reorder',
      async () => {
        await boardWith('a', 'b');
        fail('mood_boards', 'UPDATE');
      },
      () => assets.reorderMoodBoardAssets('B', ['b', 'a']),
      positions,
    ],
    [
      'topic deletion',
      async () => {
        await topicWithDependants('L');
        fail('learn_topics', 'DELETE');
      },
      () => learn.deleteTopic('L'),
      learnCounts,
    ],
    [
      'property deletion',
      async () => {
        const p = await coll.addProperty('C', 'Status', 'text', 0);
        await coll.setValue('N', p, 'x');
        fail('collection_properties', 'DELETE');
        return p;
      },
      () => coll.deleteProperty(rows('SELECT id FROM collection_properties')[0].id as string),
      () => rows('SELECT value FROM note_property_values'),
    ],
  ])('a failing %s changes nothing', async (_, setup, run, state) => {
    await setup();
    const before = JSON.stringify(state());
    await expect(run()).rejects.toMatch(/refused/);
    expect(JSON.stringify(state())).toBe(before);
  });

  it('deletes a task with its agents and keeps its sub-tasks', async () => {
    await tavrin.insertTavrinTask(task('T'));
    await tavrin.insertTavrinTask({ ...task('S'), parent_id: 'T' });
    await tavrin.insertTavrinAgent(agent('A1', 'T'));
    await tavrin.insertTavrinAgent(agent('A2', 'S'));
    await tavrin.deleteTavrinTask('T');
    expect(rows('SELECT id, parent_id FROM tavrin_tasks')).toEqual([{ id: 'S', parent_id: 'T' }]);
    expect(rows('SELECT id FROM tavrin_agents')).toEqual([{ id: 'A2' }]);
  });

  it('deletes a topic with its reviews, nodes, edges and trophies only', async () => {
    await topicWithDependants('L');
    await topicWithDependants('M');
    expect(learnCounts()).toEqual([2, 4, 2, 2, 2]);
    await learn.deleteTopic('L');
    expect(learnCounts()).toEqual([1, 2, 1, 1, 1]);
    expect(rows('SELECT node_id FROM learn_reviews')).toEqual([{ node_id: 'M-n1' }]);
  });
});

describe('order rules', () => {
  it('lists board cards by column, position, creation and applies patches in a fixed order', async () => {
    await tavrin.insertTavrinTask(task('c', 'ready', 0, 1));
    await tavrin.insertTavrinTask(task('b', 'backlog', 1, 1));
    await tavrin.insertTavrinTask(task('a2', 'backlog', 0, 5));
    await tavrin.insertTavrinTask(task('a1', 'backlog', 0, 2));
    expect((await tavrin.listTavrinTasks()).map((t) => t.id)).toEqual(['a1', 'a2', 'b', 'c']);
    await tavrin.updateTavrinTask('c', { status: 'running', title: 'C', updated_at: 9 });
    expect(rows("SELECT title, status, updated_at FROM tavrin_tasks WHERE id = 'c'")).toEqual([{ title: 'C', status: 'running', updated_at: 9 }]);
    await tavrin.insertTavrinAgent(agent('A', 'c'));
    await tavrin.updateTavrinAgent('A', { output: 'done', finished_at: 7, updated_at: 8 });
    expect((await tavrin.listTavrinAgents())[0]).toMatchObject({ output: 'done', finished_at: 7, updated_at: 8, status: 'idle' });
  });

  it('lists profiles by rank, position, name; channels by position; messages by time', async () => {
    const profile = (id: string, rank: string, position: number, name: string) => ({
      id, name, rank, division: '', accent: '', brain_model: '', skill_ids_json: '[]', wiki_root: '', charter: '',
      autonomy_level: 1, position, created_at: 1, updated_at: 1,
    });
    await cc.insertCCProfile(profile('p1', 'general', 0, 'g'));
    await cc.insertCCProfile(profile('p2', 'captain', 1, 'a'));
    await cc.insertCCProfile(profile('p3', 'captain', 0, 'z'));
    await cc.insertCCProfile(profile('p4', 'captain', 0, 'b'));
    await cc.insertCCProfile({ ...profile('p1', 'commander', 0, 'again'), avatar_path: '/x.png' });
    expect((await cc.listCCProfiles()).map((p) => [p.id, p.avatar_path])).toEqual([
      ['p4', ''], ['p3', ''], ['p2', ''], ['p1', ''],
    ]);
    await cc.insertCCChannel({ id: 'c2', kind: 'division', division: 'x', name: 'x', position: 1, created_at: 1 });
    await cc.insertCCChannel({ id: 'c1', kind: 'command', division: '', name: 'cmd', position: 0, created_at: 2 });
    await cc.insertCCChannel({ id: 'c1', kind: 'dm', division: '', name: 'again', position: 5, created_at: 2 });
    expect((await cc.listCCChannels()).map((c) => [c.id, c.name])).toEqual([['c1', 'cmd'], ['c2', 'x']]);
    const msg = (id: string, channel_id: string, ts: number) => ({
      id, channel_id, from_profile_id: 'p1', to_profile_id: null, kind: 'chat', body: id, mission_ref: '', ts,
    });
    await cc.insertCCMessage(msg('m2', 'c1', 2));
    await cc.insertCCMessage(msg('m1', 'c2', 1));
    await cc.insertCCMessage(msg('m3', 'c1', 3));
    await cc.deleteCCChannel('c1');
    expect((await cc.listCCMessages('c1')).map((m) => m.id)).toEqual(['m2', 'm3']);
    expect((await cc.listCCMessages()).map((m) => m.id)).toEqual(['m1', 'm2', 'm3']);
  });

  it('lists missions newest first and still refuses unknown update columns', async () => {
    const mission = (id: string, updated_at: number) => ({
      id, title: id, brief: '', status: 'draft', autonomy_level: 1, assigned_profile_id: null, origin_profile_id: null, ts: 1, updated_at,
    });
    await cc.insertCCMission(mission('old', 1));
    await cc.insertCCMission(mission('new', 2));
    expect((await cc.listCCMissions()).map((m) => m.id)).toEqual(['new', 'old']);
    await expect(cc.updateCCMission('old', { nope: 1 })).rejects.toMatch(/Unknown/);
  });

  it('counts learn progress per topic with nodes and lists active topics newest first', async () => {
    await topicWithDependants('L');
    await learn.insertTopic({ id: 'E', title: 'e', summary: null, status: 'active', figure_json: null, created_at: 1, updated_at: 5 });
    await learn.insertTopic({ id: 'X', title: 'x', summary: null, status: 'archived', figure_json: null, created_at: 1, updated_at: 9 });
    expect(await learn.topicProgress()).toEqual({ L: { total: 2, mastered: 1 } });
    expect((await learn.listActiveTopics()).map((t) => t.id)).toEqual(['E', 'L']);
    await learn.updateNode('L-n2', { status: 'mastered', p_mastery: 0.97 });
    expect(await learn.topicProgress()).toEqual({ L: { total: 2, mastered: 2 } });
    await expect(learn.updateTopic('L', { 'title = 1 --': 'x' } as never)).rejects.toMatch(/Unknown learn_topics column/);
    expect((await learn.listNodes('L')).map((n) => n.id)).toEqual(['L-n1', 'L-n2']);
    expect((await learn.listAchievements()).map((a) => a.id)).toEqual(['L-a']);
  });

  it('lists at most 100 analyses and rips, newest first', async () => {
    for (let i = 0; i < 102; i++) {
      raw("INSERT INTO scanlark_scans (repo_id, platform, analysis_json, created_at, updated_at) VALUES (?, 'github', '{}', 1, ?)", `r${i}`, i);
      raw("INSERT INTO scanlark_websites (id, url, hostname, status, project_path, created_at, updated_at) VALUES (?, 'u', 'h', 'done', '/p', 1, ?)", `w${i}`, i);
    }
    const list = await scan.listScanlarkAnalyses();
    expect([list.length, list[0].repo_id, list[99].repo_id]).toEqual([100, 'r101', 'r2']);
    const rips = await scan.listWebsiteRips();
    expect([rips.length, rips[0].id]).toEqual([100, 'w101']);
  });
});

describe('control panel registries', () => {
  const provider = (id: string, builtin = false) => ({
    id, name: id, kind: 'openai', baseUrl: '', models: [{ id: 'm', label: 'M' }], keyRef: '', enabled: true, builtin,
  });

  it('keeps builtin and creation time on save, never deletes a shipped provider and normalises rows', async () => {
    const now = vi.spyOn(Date, 'now').mockReturnValue(10);
    await cp.saveProvider(provider('user'));
    now.mockReturnValue(20);
    await cp.saveProvider(provider('ship', true));
    await cp.saveProvider({ ...provider('ship', false), name: 'Renamed', enabled: false });
    now.mockRestore();
    raw("INSERT INTO providers (id, name, kind, models_json, created_at) VALUES ('odd', 'odd', 'custom', '[1, {\"x\":1}, {\"id\":\"ok\"}]', 30)");
    raw("INSERT INTO providers (id, name, kind, created_at) VALUES ('nameless', '', 'custom', 40)");
    const list = await cp.listProviders();
    expect(list.map((p) => [p.id, p.name, p.builtin, p.enabled])).toEqual([
      ['ship', 'Renamed', true, false], ['user', 'user', false, true], ['odd', 'odd', false, true],
    ]);
    expect(list[2].models).toEqual([{ id: 'ok' }]);
    expect(rows("SELECT created_at FROM providers WHERE id = 'ship'")).toEqual([{ created_at: 20 }]);
    await cp.deleteProvider('ship');
    await cp.deleteProvider('user');
    expect(rows('SELECT id FROM providers ORDER BY id').map((r) => r.id)).toEqual(['nameless', 'odd', 'ship']);
  });

  it.each([
    ['provider', "INSERT INTO providers (id, name, kind, models_json, created_at) VALUES ('X', 'x', 'custom', '[{oops', 1)",
      () => cp.saveProvider(provider('X')), 'SELECT models_json AS v FROM providers'],
    ['skill', "INSERT INTO skills (id, name, tools_json, created_at, updated_at) VALUES ('X', 'x', '[{oops', 1, 1)",
      () => cp.saveSkill({ id: 'X', name: 'x', icon: '', accent: '', instructions: '', tools: [], builtin: false }), 'SELECT tools_json AS v FROM skills'],
    ['agent', "INSERT INTO agents (id, name, brain_model, skill_ids_json, created_at, updated_at) VALUES ('X', 'x', 'm', '[{oops', 1, 1)",
      () => cp.saveAgent({ id: 'X', name: 'x', role: '', accent: '', avatarAssetId: null, avatarUrl: null, brainModel: 'm', actionModel: '', skillIds: [] }),
      'SELECT skill_ids_json AS v FROM agents'],
    ['design system', "INSERT INTO canvix_design_systems (id, name, data_json, created_at, updated_at) VALUES ('X', 'x', '{oops', 1, 1)",
      () => ds.saveDesignSystem({ id: 'X', name: 'x', builtin: false }), 'SELECT data_json AS v FROM canvix_design_systems'],
  ])('a %s whose stored list does not parse reads as empty and is never saved over', async (what, seed, save, check) => {
    raw(seed);
    await expect(save()).rejects.toBe(invalidStateText(`${what} X`));
    expect(rows(check)).toEqual([{ v: what === 'design system' ? '{oops' : '[{oops' }]);
  });

  it('reads skills and agents, dropping incomplete rows and non-text skill ids', async () => {
    await cp.saveSkill({ id: 's2', name: 'Beta', icon: '', accent: '', instructions: 'i', tools: [{ kind: 'builtin', name: 'Read' }], builtin: false });
    await cp.saveSkill({ id: 's1', name: 'Zed', icon: '', accent: '', instructions: '', tools: [], builtin: true });
    expect((await cp.listSkills()).map((s) => s.id)).toEqual(['s1', 's2']);
    raw("INSERT INTO agents (id, name, brain_model, skill_ids_json, created_at, updated_at) VALUES ('a1', 'A', 'm', '[\"s1\", 3, null]', 1, 1)");
    raw("INSERT INTO agents (id, name, brain_model, created_at, updated_at) VALUES ('a2', 'B', '', 2, 2)");
    expect(await cp.listAgents()).toEqual([expect.objectContaining({ id: 'a1', skillIds: ['s1'] })]);
    await cp.deleteSkill('s1');
    expect((await cp.listSkills()).map((s) => s.id)).toEqual(['s2']);
  });
});

describe('design systems', () => {
  const shipped = [
    { id: 'ds-builtin-b', name: 'Brutalist', builtin: true, colors: [] },
    { id: 'ds-builtin-a', name: 'Anchor', builtin: true, colors: [] },
  ];

  it('adds missing shipped systems once, activates the first and never deletes a shipped one', async () => {
    raw("INSERT INTO canvix_design_systems (id, name, data_json, builtin, created_at, updated_at) VALUES ('ds-builtin-b', 'Mine', '{oops', 1, 1, 1)");
    raw("INSERT INTO canvix_design_systems (id, name, data_json, created_at, updated_at) VALUES ('u', 'Aaa', '{\"name\":\"other\",\"id\":\"z\",\"voice\":\"v\"}', 1, 1)");
    const first = await ds.loadDesignSystems(shipped);
    expect(first.systems.map((s) => [s.id, s.name, s.builtin])).toEqual([['ds-builtin-a', 'Anchor', true], ['u', 'Aaa', false]]);
    expect(first.systems[1].voice).toBe('v');
    expect(first.activeId).toBe('ds-builtin-a');
    expect(rows("SELECT data_json FROM canvix_design_systems WHERE id = 'ds-builtin-b'")).toEqual([{ data_json: '{oops' }]);

    await ds.setActiveDesignSystemId('u');
    await ds.setActiveDesignSystemId('u');
    expect(rows('SELECT * FROM canvix_active_design_system')).toEqual([{ k: 'active', ds_id: 'u' }]);
    expect((await ds.loadDesignSystems(shipped)).activeId).toBe('u');
    await ds.deleteDesignSystem('ds-builtin-a');
    await ds.deleteDesignSystem('u');
    expect(rows('SELECT id FROM canvix_design_systems ORDER BY id').map((r) => r.id)).toEqual(['ds-builtin-a', 'ds-builtin-b']);
  });

  it('commits Canvix state natively with JSON text, null deleting a key', async () => {
    nativeCalls.length = 0;
    await setCanvixStateAtomic([{ key: 'canvix.a', value: { x: 1 } }, { key: 'canvix.b', value: null }]);
    expect(nativeCalls).toEqual([['canvix_state_commit', { writes: [{ key: 'canvix.a', value: '{"x":1}' }, { key: 'canvix.b', value: null }] }]]);
  });
});

describe('collections', () => {
  it('creates one table view on first open and reads stored options and configs leniently', async () => {
    expect((await coll.ensureDefaultView('C')).map((v) => [v.name, v.type, v.position])).toEqual([['Table', 'table', 0]]);
    expect(await coll.ensureDefaultView('C')).toHaveLength(1);
    raw("INSERT INTO collection_properties (id, collection_id, name, type, options_json, position, created_at) VALUES ('P', 'C', 'S', 'select', '[{oops', 0, 1)");
    raw("UPDATE collection_views SET config_json = 'nope'");
    expect((await coll.listProperties('C'))[0].options).toEqual([]);
    expect((await coll.listViews('C'))[0].config).toEqual({});
    await expect(coll.updateProperty('P', { options: [{ id: 'o', name: 'o', color: '#fff' }] })).rejects.toBe(invalidStateText('property P'));
    const view = (await coll.listViews('C'))[0].id;
    await expect(coll.updateView(view, { config: { sort: null } })).rejects.toBe(invalidStateText(`view ${view}`));
    await coll.updateProperty('P', { name: 'Status' });
    expect(rows('SELECT name, options_json FROM collection_properties')).toEqual([{ name: 'Status', options_json: '[{oops' }]);
    expect(rows('SELECT config_json FROM collection_views')).toEqual([{ config_json: 'nope' }]);
  });

  it('stores values per note, an empty value removing it, and deletes a property with its values', async () => {
    const p = await coll.addProperty('C', 'Done', 'checkbox', 0);
    const q = await coll.addProperty('D', 'Other', 'text', 0);
    await coll.setValue('N1', p, '1');
    await coll.setValue('N1', p, 'true');
    await coll.setValue('N2', p, '1');
    await coll.setValue('N1', q, 'x');
    expect(await coll.listValues('C')).toEqual({ N1: { [p]: 'true' }, N2: { [p]: '1' } });
    await coll.setValue('N2', p, '');
    await coll.updateProperty(p, { options: [{ id: 'o', name: 'O', color: '#39ff88' }], position: 3 });
    expect((await coll.listProperties('C'))[0]).toMatchObject({ options: [{ id: 'o' }], position: 3 });
    await coll.deleteProperty(p);
    expect(rows('SELECT note_id, value FROM note_property_values')).toEqual([{ note_id: 'N1', value: 'x' }]);
  });

  it('leaves notes in place when their collection is deleted', async () => {
    await coll.insertCollection({ id: 'C', name: 'c', color: 'var(--neon-green)', created_at: 1, updated_at: 1 });
    raw("INSERT INTO notes (id, title, blocks_json, collection_id, created_at, updated_at) VALUES ('N', 'n', '[]', 'C', 1, 1)");
    await coll.deleteCollection('C');
    expect(rows('SELECT collection_id FROM notes')).toEqual([{ collection_id: null }]);
  });
});

describe('Scanlark analyses', () => {
  it('keeps the creation time on a rescan and never writes lenses over unreadable ones', async () => {
    const now = vi.spyOn(Date, 'now').mockReturnValue(1);
    await scan.saveScanlarkAnalysis({ repo_id: 'o/r', platform: 'github', model: 'm', tone: 'neutral', analysis: { a: 1 } });
    await scan.updateScanlarkLenses('o/r', { sktpg: { x: 1 } });
    now.mockReturnValue(2);
    await scan.saveScanlarkAnalysis({ repo_id: 'o/r', platform: 'github', model: 'm2', tone: 'blunt', analysis: { a: 2 } });
    now.mockRestore();
    expect(await scan.getScanlarkAnalysis('o/r')).toMatchObject({ model: 'm2', analysis: { a: 2 }, lenses: {}, created_at: 1, updated_at: 2 });
    raw("UPDATE scanlark_scans SET lenses_json = '{oops'");
    expect((await scan.listScanlarkAnalyses())[0].lenses).toEqual({});
    await expect(scan.getScanlarkAnalysis('o/r')).rejects.toBe(invalidStateText('Scanlark analysis o/r'));
    await expect(scan.updateScanlarkLenses('o/r', {})).rejects.toBe(invalidStateText('Scanlark analysis o/r'));
    await scan.updateScanlarkLenses('gone', {});
    await scan.deleteScanlarkAnalysis('o/r');
    expect(await scan.getScanlarkAnalysis('o/r')).toBeNull();
  });
});

describe('search by id lists', () => {
  it('reads only the listed items that exist, and asks nothing for an empty list', async () => {
    raw("INSERT INTO notes (id, title, blocks_json, plaintext, kind, created_at, updated_at) VALUES ('N1', 't', '[]', 'p', 'journal', 1, 1), ('N2', 'u', '[]', '', 'note', 1, 1)");
    await assets.insertAsset(asset('A'));
    expect(await byIds.notesByIds(['N1', 'gone'])).toEqual([{ id: 'N1', title: 't', plaintext: 'p', kind: 'journal' }]);
    expect(await byIds.assetsByIds(['A'])).toEqual([{ id: 'A', title: 'A', original_name: 'A.png' }]);
    current.t = null;
    expect(await byIds.chatsByIds([])).toEqual([]);
  });
});
