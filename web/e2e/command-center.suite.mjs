// Browser tests of the Command Center against the real pi engine of the test host, with the fake
// `pi` first on its PATH: a live run in a division channel, missions planned, dispatched and
// briefed, a failing directive, the memory graph and the profile picture.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export default async function commandCenter({ page, test, check, harness, shotsDir, env, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const dataDir = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru');
  const dbPath = join(dataDir, 'vorne.db');
  const devVault = join(dataDir, 'command-center/divisions/dev/wiki');
  // The sqlite3 shell reads what the page stored.
  const sqlite = (query) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', '-json', dbPath, query], { encoding: 'utf8' }).trim();
  const rowsOf = (query) => {
    const out = sqlite(query);
    return out ? JSON.parse(out) : [];
  };
  const poll = (fn, what, tries = 150) => pollUntil(fn, what, tries * 100);
  const win = page.locator('section[data-window="command"]');
  const invoke = (cmd, args) => page.evaluate(([c, a]) => window.__vorneHarness.invoke(c, a), [cmd, args]);

  const openCommandCenter = async () => {
    await page.addScriptTag({ content: harness });
    // A first run leaves the Command Center off; turn it on, as a user would.
    const state = await invoke('plugin:sql|select', {
      db: 'sqlite:vorne.db', query: "SELECT value FROM app_state WHERE key = 'plugins.state'", values: [],
    });
    const disabled = state.ok && state.value.length ? JSON.parse(state.value[0].value).disabled ?? [] : [];
    if (disabled.includes('@vorne/command-center')) {
      await invoke('plugin:sql|execute', {
        db: 'sqlite:vorne.db',
        query: "INSERT INTO app_state (key, value) VALUES ('plugins.state', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        values: [JSON.stringify({ version: 1, disabled: disabled.filter((d) => d !== '@vorne/command-center') })],
      });
      await page.reload();
      await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
      await page.addScriptTag({ content: harness });
    }
    if ((await win.count()) === 0) await page.locator('nav[aria-label="Dock"] button[title="Command Center"]').click({ timeout: 10_000 });
    await win.locator('[data-command-center="loaded"]').waitFor({ timeout: 15_000 });
    if ((await win.evaluate((el) => el.offsetWidth)) < 1300) await win.locator('button[title="Maximize"]').click();
    // The desktop's floating monitor would sit over the profile panel; fold it away as a user would.
    const monitor = page.locator('[data-monitor="expanded"] button[title="Collapse"]');
    // Toasts may cover its button meanwhile; the fold is not what is tested here.
    if (await monitor.count()) await monitor.evaluate((b) => b.click());
  };
  const channel = (id) => win.locator(`[data-cc-channel="${id}"]`).click();
  const profile = (id) => win.locator(`[data-cc-org="${id}"]`).click();
  const missions = () => rowsOf('SELECT id, title, status FROM cc_missions ORDER BY ts');

  // A suite before this one may have left its network routes behind; this one starts without any.
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await test('the Command Center opens on the seeded org and its channels', async () => {
    await openCommandCenter();
    const org = await win.locator('[data-cc-org]').evaluateAll((els) => els.map((e) => e.getAttribute('data-cc-org')));
    check(org.join() === 'cc-prof-commander,cc-prof-general,cc-prof-cap-design,cc-prof-cap-marketing,cc-prof-cap-research,cc-prof-cap-dev',
      `org ${org}`);
    check((await win.locator('[data-cc-channel-title]').textContent()) === '#command', 'the command channel is not selected');
    await profile('cc-prof-cap-dev');
    const channels = await win.locator('[data-cc-channel]').evaluateAll((els) => els.map((e) => e.textContent));
    check(channels.join('|') === '#commandcommand|#cross-divisioncross|#dev', `a captain's channels: ${channels.join('|')}`);
    await win.locator('text=No memories yet — grows as this division works.').waitFor({ timeout: 10_000 });
  });

  await test('Ctrl+Return to the Dev Captain streams its tool and text live, then posts the reply with what it produced', async () => {
    await channel('cc-chan-div-dev');
    const box = win.locator('[data-cc-composer] textarea');
    check((await box.getAttribute('placeholder')) === 'Message Dev Captain…', `placeholder ${await box.getAttribute('placeholder')}`);
    await box.fill('scenario=held');
    await box.press('Control+Enter');
    const live = win.locator('[data-cc-live]');
    // The live run's head, tool calls and text are rows of the thread, below the head.
    await live.waitFor({ timeout: 15_000 });
    await win.locator('[data-cc-thread] [data-cc-tool="write"]:has-text("running…")').waitFor({ timeout: 15_000 });
    await win.locator('[data-cc-live-text]:has-text("Drafting the report")').waitFor();
    check((await win.locator('[data-cc-stop]').count()) === 1, 'no stop button while the run is active');
    check((await box.inputValue()) === '', 'the composer kept the sent text');
    await shot('cc-live-run');

    mkdirSync(devVault, { recursive: true });
    writeFileSync(join(devVault, 'release'), '');
    await live.waitFor({ state: 'detached', timeout: 15_000 });
    const reply = win.locator('[data-cc-message="chat"]').last();
    await reply.locator('text=Drafting the report, done: see').waitFor();
    check((await reply.locator('[data-cc-url="https://example.com/report"]').textContent()) === 'example.com/report', 'the address is not a link');
    const produced = reply.locator('[data-cc-produced]');
    await produced.locator(`[data-cc-path="${join(devVault, 'out/report.html')}"]`).waitFor();
    await produced.locator(`[data-cc-thumb="${join(devVault, 'out/shot.png')}"] img`).waitFor({ timeout: 10_000 });
    const stored = rowsOf("SELECT from_profile_id, to_profile_id, kind, body FROM cc_messages WHERE channel_id = 'cc-chan-div-dev' ORDER BY ts");
    check(stored.length === 2 && stored[0].body === 'scenario=held' && stored[0].from_profile_id === 'cc-prof-commander', `stored ${JSON.stringify(stored)}`);
    check(stored[1].from_profile_id === 'cc-prof-cap-dev' && stored[1].to_profile_id === 'cc-prof-commander' && stored[1].body.includes('⟦artifacts⟧'),
      `reply ${JSON.stringify(stored[1])}`);
    // The memory list follows the run.
    await win.locator('[data-cc-memory] >> text=Report notes').waitFor({ timeout: 10_000 });
    await shot('cc-run-reply');
  });

  await test('a mission planned as dev and research directives runs them in order and ends with a briefing', async () => {
    await profile('cc-prof-general');
    await channel('cc-chan-command');
    await win.locator('[data-cc-new-mission]').click();
    await win.getByPlaceholder('Mission title…').fill('Launch site');
    await win.getByPlaceholder('Brief the General: what do you want the org to accomplish?').fill('Build and research the launch page.');
    await win.locator('button', { hasText: 'Brief the General' }).click();
    const proposal = win.locator('[data-cc-mission="proposal"]');
    await proposal.waitFor({ timeout: 15_000 });
    check((await proposal.textContent()).includes("General's proposed plan — 2 directives"), `proposal ${await proposal.textContent()}`);
    const divisions = await proposal.locator('[data-cc-directive]').evaluateAll((els) => els.map((e) => e.getAttribute('data-cc-directive')));
    check(divisions.join() === 'dev,research', `directives ${divisions}`);
    check(missions().at(-1).status === 'planned', `mission ${JSON.stringify(missions())}`);
    await shot('cc-mission-plan');

    await proposal.locator('button', { hasText: 'Approve & dispatch' }).click();
    await poll(() => missions().at(-1).status === 'done', 'the mission to be done', 300);
    const mission = missions().at(-1);
    const msgs = rowsOf(`SELECT channel_id, from_profile_id, to_profile_id, kind FROM cc_messages WHERE mission_ref = '${mission.id}' ORDER BY ts`);
    check(JSON.stringify(msgs.map((m) => [m.channel_id, m.kind])) === JSON.stringify([
      ['cc-chan-div-dev', 'directive'], ['cc-chan-div-dev', 'report'],
      ['cc-chan-div-research', 'directive'], ['cc-chan-div-research', 'report'],
      ['cc-chan-command', 'report'],
    ]), `mission messages ${JSON.stringify(msgs)}`);
    check(msgs[4].from_profile_id === 'cc-prof-general' && msgs[4].to_profile_id === 'cc-prof-commander', 'the briefing is not the General’s');
    await win.locator('[data-cc-message="report"]').last().waitFor();
    await channel('cc-chan-div-research');
    await win.locator('[data-cc-message="directive"] >> text=Survey the field').waitFor();
  });

  await test('a directive whose run fails leaves the mission blocked', async () => {
    await channel('cc-chan-command');
    await win.locator('[data-cc-new-mission]').click();
    await win.getByPlaceholder('Mission title…').fill('Break it');
    const plan = { directives: [{ division: 'dev', title: 'Garbled', instruction: 'scenario=badutf8' }] };
    await win.getByPlaceholder('Brief the General: what do you want the org to accomplish?').fill(`Fail on purpose.\nplan=${JSON.stringify(plan)}`);
    await win.locator('button', { hasText: 'Brief the General' }).click();
    await win.locator('[data-cc-mission="proposal"] button', { hasText: 'Approve & dispatch' }).click({ timeout: 15_000 });
    await poll(() => missions().at(-1).status === 'blocked', 'the mission to be blocked', 300);
    const failed = rowsOf(`SELECT body FROM cc_messages WHERE mission_ref = '${missions().at(-1).id}' AND kind = 'report' AND body LIKE '⚠ %'`);
    check(failed.length === 1, `failure reports ${JSON.stringify(failed)}`);
  });

  await test('a pi that exits 3 with only standard error blocks the mission and says so; a direct message likewise', async () => {
    await channel('cc-chan-command');
    await win.locator('[data-cc-new-mission]').click();
    await win.getByPlaceholder('Mission title…').fill('Quiet failure');
    const plan = { directives: [{ division: 'dev', title: 'Fail quietly', instruction: 'scenario=fail3' }] };
    await win.getByPlaceholder('Brief the General: what do you want the org to accomplish?').fill(`Fail without a word.\nplan=${JSON.stringify(plan)}`);
    await win.locator('button', { hasText: 'Brief the General' }).click();
    await win.locator('[data-cc-mission="proposal"] button', { hasText: 'Approve & dispatch' }).click({ timeout: 30_000 });
    const mission = await poll(() => {
      const m = missions().at(-1);
      return m.title === 'Quiet failure' && (m.status === 'blocked' || m.status === 'done') ? m : null;
    }, 'the mission to end', 600);
    check(mission.status === 'blocked', `mission ${JSON.stringify(mission)}`);
    const reports = rowsOf(`SELECT channel_id, body FROM cc_messages WHERE mission_ref = '${mission.id}' AND kind = 'report' ORDER BY ts`);
    check(reports[0]?.channel_id === 'cc-chan-div-dev' && reports[0].body === '⚠ pi exited with status 3', `reports ${JSON.stringify(reports)}`);
    await channel('cc-chan-div-dev');
    await win.locator('[data-cc-message="report"]', { hasText: '⚠ pi exited with status 3' }).waitFor({ timeout: 15_000 });

    const box = win.locator('[data-cc-composer] textarea');
    await box.fill('scenario=fail3');
    await box.press('Control+Enter');
    const reply = await poll(() => rowsOf(
      "SELECT body FROM cc_messages WHERE channel_id = 'cc-chan-div-dev' AND kind = 'chat' AND from_profile_id = 'cc-prof-cap-dev' ORDER BY ts DESC LIMIT 1",
    ).find((r) => r.body.startsWith('⚠ ')), 'the warning for the direct message', 600);
    check(reply.body === '⚠ pi exited with status 3', `reply ${JSON.stringify(reply)}`);
    await win.locator('[data-cc-message="chat"]', { hasText: '⚠ pi exited with status 3' }).waitFor({ timeout: 15_000 });
    await shot('cc-failed-run');
    await channel('cc-chan-command');
  });

  await test('the memory graph draws the vault’s pages and links', async () => {
    const wiki = join(devVault, '.llm-wiki/wiki');
    mkdirSync(join(wiki, 'concepts'), { recursive: true });
    mkdirSync(join(wiki, 'sources'), { recursive: true });
    // The mission's dev run wrote this page; written again so that this test stands alone.
    writeFileSync(join(wiki, 'from-agent.md'), '# From the agent\n');
    writeFileSync(join(wiki, 'concepts/launch.md'), '# Launch\n\nFrom [[from-agent]] and [[Source list]].\n');
    writeFileSync(join(wiki, 'sources/source-list.md'), '# Source list\n\nBack to [[launch]].\n');
    const graph = await invoke('cc_vault_graph', { wikiRoot: 'command-center/divisions/dev/wiki' });
    check(graph.ok && graph.value.nodes.length === 4 && graph.value.edges.length === 4, `vault graph ${JSON.stringify(graph)}`);
    await profile('cc-prof-cap-dev');
    await win.locator('[data-cc-open-graph]').click();
    const overlay = win.locator('[data-cc-graph]');
    await overlay.locator('[data-cc-node]').first().waitFor({ timeout: 10_000 });
    check((await overlay.locator('[data-cc-node]').count()) === 4, 'not every page is drawn');
    check((await overlay.locator('[data-cc-edge]').count()) === 4, 'not every link is drawn');
    check((await overlay.locator('[data-cc-graph-counts]').textContent()) === '4 pages · 4 links', 'counts');
    check((await overlay.locator('text=Source list').count()) === 1, 'a small graph labels its nodes');
    const fill = await overlay.locator('[data-cc-node="launch"] circle').getAttribute('fill');
    check(fill === '#00e0ff', `a concept is drawn ${fill}`);
    // The layout settles: the nodes come apart and stay inside the view.
    await page.waitForTimeout(1500);
    await shot('cc-memory-graph');
    await overlay.locator('button', { hasText: 'Close' }).click();
    await overlay.waitFor({ state: 'detached' });
  });

  await test('a picture chosen in the open dialog becomes the avatar; autonomy pills store the level', async () => {
    const picture = join(devVault, 'out/shot.png');
    if (!existsSync(picture)) {
      mkdirSync(join(devVault, 'out'), { recursive: true });
      writeFileSync(picture, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8/5+hHgAHggJ/PchI7wAAAABJRU5ErkJggg==', 'base64'));
    }
    await profile('cc-prof-cap-dev');
    await page.route('**/ipc/plugin%3Adialog%7Copen', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(picture) }));
    await win.locator('[data-cc-avatar-button]').click();
    await win.locator('[data-cc-profile] [data-cc-avatar="image"]').waitFor({ timeout: 10_000 });
    await page.unroute('**/ipc/plugin%3Adialog%7Copen');
    check(rowsOf("SELECT avatar_path FROM cc_profiles WHERE id = 'cc-prof-cap-dev'")[0].avatar_path === picture, 'avatar not stored');
    await profile('cc-prof-general');
    await win.locator('[data-cc-profile] button[title="Runs free; read the briefing"]').click();
    await poll(() => rowsOf("SELECT autonomy_level FROM cc_profiles WHERE id = 'cc-prof-general'")[0].autonomy_level === 3, 'autonomy 3');
    await win.locator('[data-cc-new-mission]').click();
    await win.locator('text=⚠ General autonomy is Full auto — this mission will dispatch automatically (no approval step).').waitFor();
    await shot('cc-profile');
    await win.locator('[data-cc-mission="entry"] button', { hasText: 'Cancel' }).click();
    await win.locator('[data-cc-profile] button[title="Plan → you approve → dispatch"]').click();
  });
}
