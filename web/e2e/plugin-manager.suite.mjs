// Browser tests of the plug-in manager in the Control Panel: installing, updating, switching,
// revoking, removing and leaving safe mode, as a person does it on the page. The folder picker is
// answered from the test host's queue; what a click did is read back from plugin_list_installed,
// the stored "plugins.state" and the files under "plugins". Failures of the native side are made by
// routing the page's own requests.
import { createHash } from 'node:crypto';
import { cpSync, existsSync, mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const fixtures = join(dirname(fileURLToPath(import.meta.url)), 'fixtures', 'plugin-manager');
const fnv1a = (text) => {
  let h = 0x811c9dc5;
  for (const b of Buffer.from(text, 'utf8')) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h.toString(16).padStart(8, '0');
};
const tileOf = (pluginId) => `[data-dock-tile="community:${fnv1a(pluginId)}:main"]`;
const key = (id) => createHash('sha256').update(id, 'utf8').digest('hex');
const BUILTINS = ['@vorne/archives', '@vorne/editor', '@vorne/canvix', '@vorne/command-center', '@vorne/tavrin'];
const SET_STATE = "INSERT INTO app_state (key, value) VALUES ('plugins.state', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

export default async function pluginManager({ page, test, check, harness, shotsDir, scratch, env, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const plugins = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'plugins');
  const marker = join(plugins, 'startup-pending.json');
  const invoke = (cmd, args) => page.evaluate(([c, a]) => window.__vorneHarness.invoke(c, a), [cmd, args]);
  const poll = (fn, what, tries = 100) => pollUntil(fn, what, tries * 100);
  // A start that has not reported ready leaves its marker, and a reload would come up in safe mode.
  const markerCleared = () => poll(() => !existsSync(marker), 'the start-up marker to clear', 150);
  const reload = async () => {
    await markerCleared();
    await page.reload();
    await page.waitForSelector('[data-desktop]', { timeout: 20_000 });
    await page.addScriptTag({ content: harness });
  };
  const installed = async () => {
    const r = await invoke('plugin_list_installed', {});
    check(r.ok, `plugin_list_installed: ${r.error}`);
    return r.value;
  };
  const recordOf = async (id) => (await installed()).find((p) => p.manifest.id === id);
  const storedDisabled = async () => {
    const r = await invoke('plugin:sql|select', {
      db: 'sqlite:vorne.db', query: "SELECT value FROM app_state WHERE key = 'plugins.state'", values: [],
    });
    return r.ok && r.value.length ? JSON.parse(r.value[0].value).disabled ?? [] : [];
  };
  const setStored = (disabled) =>
    invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', query: SET_STATE, values: [JSON.stringify({ version: 1, disabled })] });
  const two = (n) => String(n).padStart(2, '0');
  const expectedMeter = async () => {
    const list = await installed();
    const off = (await storedDisabled()).filter((id) => BUILTINS.includes(id));
    const live = BUILTINS.length - new Set(off).size + list.filter((p) => p.enabled && !p.quarantined).length;
    return `${two(live)}/${two(BUILTINS.length + list.length)} live`;
  };
  // A card's switch stays disabled until its change has finished (out of safe mode); a state the
  // card shows early does not mean the change is over, and another change started before then is
  // refused.
  const settled = () => poll(async () =>
    (await page.locator('[data-builtin-card] [role="switch"]:disabled, [data-community-card] [role="switch"]:disabled').count()) === 0,
  'every plugin change to finish');
  const meter = () => page.locator('[data-plugin-meter]').innerText();
  const meterFollows = async () => {
    const want = await expectedMeter();
    await poll(async () => (await meter()) === want, `the meter to read ${want} (it reads ${await meter()})`);
  };

  const panel = page.locator('[data-control-panel]');
  const openPage = async () => {
    if ((await panel.count()) === 0) {
      await page.locator('[data-desktop]').click({ position: { x: 5, y: 400 } });
      await page.keyboard.press('Control+,');
      await panel.waitFor({ timeout: 5000 });
    }
    await panel.locator('nav [data-section="plugins"]').click();
    await panel.locator('[data-plugins-page]').waitFor();
  };
  const closePanel = async () => {
    if ((await panel.count()) === 0) return;
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
  };
  const card = (id) => page.locator(`[data-community-card="${id}"]`);
  const builtin = (id) => page.locator(`[data-builtin-card="${id}"]`);
  const stateOf = async (loc) => loc.getAttribute('data-state');
  const dialog = page.locator('[data-confirm-dialog]');
  const answer = async (label) => {
    await dialog.locator(`button:text-is("${label}")`).click();
    await dialog.waitFor({ state: 'detached' });
  };
  const communityError = page.locator('[data-plugin-error="community"]');
  const dismiss = async (which) => {
    const banner = page.locator(`[data-plugin-error="${which}"]`);
    if (await banner.count()) await banner.locator('button:text-is("Dismiss")').click();
    await banner.waitFor({ state: 'detached' });
  };

  // A package folder copied from its fixture; a padding file brings it to `bytes` when given.
  const packages = join(scratch, 'plugin-manager-packages');
  const packageDir = (fixture, bytes) => {
    const dir = join(packages, `${fixture}.vorne-plugin`);
    cpSync(join(fixtures, `${fixture}.vorne-plugin`), dir, { recursive: true });
    if (bytes !== undefined) {
      const used = readdirSync(dir).reduce((n, f) => n + statSync(join(dir, f)).size, 0);
      writeFileSync(join(dir, 'pad.txt'), 'x'.repeat(bytes - used));
    }
    return dir;
  };
  const queuePick = (dir) => writeFileSync(join(env.HOME, 'folder-picks'), `${dir}\n`);
  const clickInstall = async () => {
    await page.locator('[data-plugin-install]').click();
  };
  const installNatively = async (dir) => {
    const inspected = await invoke('plugin_inspect_directory', { sourcePath: dir });
    check(inspected.ok, `inspect ${dir}: ${inspected.error}`);
    const r = await invoke('plugin_install_directory', {
      sourcePath: dir, expectedFingerprint: inspected.value.fingerprint, approvedPermissions: inspected.value.manifest.permissions,
    });
    check(r.ok, `install ${dir}: ${r.error}`);
  };

  await page.addScriptTag({ content: harness });
  const storedBefore = await storedDisabled();
  await setStored([]);
  await reload();

  await test('the Plugins page shows the rack, the five built-ins and a meter that matches the stored state', async () => {
    await openPage();
    const rack = page.locator('[data-plugin-rack]');
    for (const text of ['Capability rack', 'One terminal. Your loadout.', 'Native capability broker', 'Opaque-origin UI', 'API v1',
      'Data preserved on disable']) {
      check(await rack.locator(`text="${text}"`).count() === 1, `the header lacks "${text}"`);
    }
    check(await builtin('@vorne/canvix').locator('text="Canvix"').count() === 1, 'Canvix card name');
    const names = await page.locator('[data-builtin-card]').evaluateAll((els) => els.map((e) => e.getAttribute('data-builtin-card')));
    check(JSON.stringify(names) === JSON.stringify(BUILTINS), `built-in cards ${names}`);
    const tavrin = await builtin('@vorne/tavrin').innerText();
    check(tavrin.includes('Built in') && tavrin.includes('v1.0.0') && tavrin.includes('Task board'), `Tavrin card: ${tavrin}`);
    check((await builtin('@vorne/tavrin').locator('[data-badge]').textContent()) === 'Active', 'Tavrin is not shown as Active');
    await meterFollows();
    if ((await installed()).length === 0) {
      const empty = await page.locator('[data-plugin-empty]').innerText();
      check(empty.includes('No community packages installed') && empty.includes('Start with examples/plugins/hello-vorne.vorne-plugin.'),
        `empty text: ${empty}`);
    }
  });

  await test('installing asks with publisher, version, files, size and capabilities, then the package runs', async () => {
    const dir = packageDir('acme-1.0.0', 1025);
    queuePick(dir);
    await clickInstall();
    await dialog.waitFor({ timeout: 10_000 });
    check((await dialog.locator('h2').innerText()) === 'Install Acme Notes?', 'install title');
    const body = await dialog.locator('p').innerText();
    check(body.startsWith('Acme · v1.0.0 · 3 files · 2 KiB\n\nRequested capabilities:\n• Private plugin storage\n• Read approved workspaces\n\n'),
      `install body: ${JSON.stringify(body)}`);
    check(body.endsWith('Community code runs in an opaque sandbox. Every privileged request is checked again by the native broker.'),
      'sandbox sentence');
    await shot('plugin-manager-install-confirm');
    await answer('Install plugin');
    await poll(async () => (await stateOf(card('pm-acme'))) === 'Active', 'the card to be Active');
    const record = await recordOf('pm-acme');
    check(record?.enabled && JSON.stringify(record.grantedPermissions) === '["storage.plugin","workspace.read"]',
      `installed record: ${JSON.stringify(record)}`);
    await page.locator(tileOf('pm-acme')).waitFor({ timeout: 10_000 });
    const text = await card('pm-acme').innerText();
    check(text.includes('Acme · API 1 · opaque sandbox') && text.includes('Private plugin storage') && text.includes('Local'),
      `card: ${text}`);
    await meterFollows();
    const stored = await invoke('plugin_broker_call', { pluginId: 'pm-acme', method: 'storage.set', params: { key: 'kept', value: 1 } });
    check(stored.ok, `storage.set: ${stored.error}`);
    await settled();
  });

  await test('a package of exactly 1 MiB shows 1.0 MiB; cancelling installs nothing', async () => {
    const dir = packageDir('bulk', 1_048_576);
    queuePick(dir);
    await clickInstall();
    await dialog.waitFor({ timeout: 10_000 });
    const body = await dialog.locator('p').innerText();
    check(body.startsWith('Cartography Co · v2.0.0 · 3 files · 1.0 MiB\n\nRequested capabilities:\n• No privileged capabilities requested\n'),
      `body: ${JSON.stringify(body)}`);
    await answer('Cancel');
    check(!(await recordOf('pm-bulk')), 'cancelling installed the package');
    check(await card('pm-bulk').count() === 0, 'a card appeared');
    check((await page.locator('[data-plugin-install]').innerText()) === 'Install package', 'the button still inspects');
  });

  await test('an update names its new capability; cancelling keeps the old version and approving updates it', async () => {
    const dir = packageDir('acme-1.1.0');
    queuePick(dir);
    await clickInstall();
    await dialog.waitFor({ timeout: 10_000 });
    check((await dialog.locator('h2').innerText()) === 'Update Acme Notes?', 'update title');
    const body = await dialog.locator('p').innerText();
    check(body.includes('\n\nNew in this update: Write approved workspaces\n\nCommunity code'), `update body: ${JSON.stringify(body)}`);
    check(await dialog.locator('button:text-is("Approve update")').count() === 1, 'update button');
    await answer('Cancel');
    const kept = await recordOf('pm-acme');
    check(kept.manifest.version === '1.0.0' && !kept.grantedPermissions.includes('workspace.write'), `after cancel: ${JSON.stringify(kept)}`);

    queuePick(dir);
    await clickInstall();
    await dialog.waitFor({ timeout: 10_000 });
    await answer('Approve update');
    await poll(async () => (await recordOf('pm-acme')).manifest.version === '1.1.0', 'the update');
    check((await recordOf('pm-acme')).grantedPermissions.includes('workspace.write'), 'the new grant');
    await poll(async () => (await card('pm-acme').innerText()).includes('v1.1.0'), 'the card to show v1.1.0');
    check((await stateOf(card('pm-acme'))) === 'Active', 'the updated package runs');
    await settled();
  });

  await test('opening the page shows new workspace grants; revoking one through its question removes it', async () => {
    for (const [name, mode] of [['pm-notes', 'read'], ['pm-drafts', 'readwrite']]) {
      mkdirSync(join(scratch, name), { recursive: true });
      const r = await invoke('plugin_workspace_grant', { pluginId: 'pm-acme', selectedPath: join(scratch, name), mode });
      check(r.ok, `grant ${name}: ${r.error}`);
    }
    await closePanel();
    await openPage();
    const notes = card('pm-acme').locator('[data-plugin-handle="pm-notes"]');
    await notes.waitFor({ timeout: 5000 });
    check((await notes.innerText()).includes('Read only'), 'read-only handle');
    check((await card('pm-acme').locator('[data-plugin-handle="pm-drafts"]').innerText()).includes('Read + write'), 'read-write handle');
    await notes.locator('button:text-is("Revoke")').click();
    await dialog.waitFor();
    check((await dialog.locator('h2').innerText()) === 'Revoke pm-notes?', 'revoke title');
    check((await dialog.locator('p').innerText()).startsWith('Acme Notes will immediately lose access to this workspace.'), 'revoke body');
    await answer('Revoke access');
    await notes.waitFor({ state: 'detached' });
    const handles = (await recordOf('pm-acme')).workspaceHandles.map((h) => h.label);
    check(JSON.stringify(handles) === '["pm-drafts"]', `handles left: ${handles}`);
  });

  await test("a built-in's switch asks before turning off, not before turning on, and the meter follows", async () => {
    const sw = builtin('@vorne/tavrin').locator('[role="switch"]');
    await sw.click();
    await dialog.waitFor();
    check((await dialog.locator('h2').innerText()) === 'Disable Tavrin?', 'disable title');
    check(await dialog.locator('button[data-danger]:text-is("Disable plugin")').count() === 1, 'a dangerous Disable plugin button');
    await answer('Cancel');
    check((await stateOf(builtin('@vorne/tavrin'))) === 'Active', 'cancelling disabled it');
    await sw.click();
    await answer('Disable plugin');
    await poll(async () => (await stateOf(builtin('@vorne/tavrin'))) === 'Disabled', 'Tavrin to be disabled');
    await poll(async () => (await storedDisabled()).includes('@vorne/tavrin'), 'plugins.state to list Tavrin');
    check(await page.locator('[data-dock-tile="tavrin"]').count() === 0, 'Tavrin is still in the dock');
    await meterFollows();
    await sw.click();
    await poll(async () => (await stateOf(builtin('@vorne/tavrin'))) === 'Active', 'Tavrin to be enabled');
    check(await dialog.count() === 0, 'turning on asked');
    await poll(async () => !(await storedDisabled()).includes('@vorne/tavrin'), 'plugins.state to drop Tavrin');
    await meterFollows();
    await settled();
  });

  await test('a change started while another runs is refused', async () => {
    let release;
    const held = new Promise((r) => (release = r));
    const route = async (r) => {
      await held;
      await r.continue();
    };
    await page.route('**/ipc/plugin_set_enabled', route);
    try {
      await card('pm-acme').locator('[role="switch"]').click();
      await dialog.waitFor();
      check((await dialog.locator('h2').innerText()) === 'Disable Acme Notes?', 'community disable title');
      check((await dialog.locator('p').innerText()) ===
        'Its sandbox, windows, commands, and background runtime will stop immediately. Private plugin storage stays on disk.', 'body');
      await answer('Disable plugin');
      check(await card('pm-acme').locator('[role="switch"]').isDisabled(), 'the switch of the changing package is open');
      await builtin('@vorne/tavrin').locator('[role="switch"]').click();
      const refused = page.locator('[data-plugin-error="builtin"]');
      await refused.waitFor({ timeout: 5000 });
      check((await refused.innerText()).includes('Wait for the current plugin change to finish.'), `built-in error: ${await refused.innerText()}`);
      check(await dialog.count() === 0, 'the refused change still asked');
      await clickInstall();
      await communityError.waitFor({ timeout: 5000 });
      check((await communityError.innerText()).includes('Wait for the current plugin change to finish.'), 'install refused');
    } finally {
      release();
    }
    await poll(async () => (await stateOf(card('pm-acme'))) === 'Disabled', 'the package to be disabled');
    await page.unroute('**/ipc/plugin_set_enabled', route);
    check(!(await recordOf('pm-acme')).enabled, 'the package is enabled natively');
    check(!(await storedDisabled()).includes('@vorne/tavrin'), 'the refused switch went through');
    await page.locator(tileOf('pm-acme')).waitFor({ state: 'detached' });
    await dismiss('builtin');
    await dismiss('community');
  });

  await test('a failed native call rolls the card back and says why', async () => {
    let calls = 0;
    const route = async (r) => (calls++ === 0
      ? r.fulfill({ status: 400, contentType: 'text/plain', body: 'plugin state is locked by another writer' })
      : r.continue());
    await page.route('**/ipc/plugin_set_enabled', route);
    try {
      await card('pm-acme').locator('[role="switch"]').click();
      await communityError.waitFor({ timeout: 5000 });
      check((await communityError.innerText()).includes('plugin state is locked by another writer'), 'the failure text');
      check((await stateOf(card('pm-acme'))) === 'Disabled', 'the card did not roll back');
      check(await card('pm-acme').locator('[role="switch"][aria-checked="false"]').count() === 1, 'the switch did not roll back');
    } finally {
      await page.unroute('**/ipc/plugin_set_enabled', route);
    }
    check(!(await recordOf('pm-acme')).enabled, 'enabled natively');
    await dismiss('community');
    await card('pm-acme').locator('[role="switch"]').click();
    await poll(async () => (await stateOf(card('pm-acme'))) === 'Active', 'the package to run again');
    await page.locator(tileOf('pm-acme')).waitFor({ timeout: 10_000 });
    await settled();
  });

  await test('a folder without a manifest, a refused package and a manifest the page refuses show their text and install nothing', async () => {
    const before = (await installed()).length;
    const expectError = async (dir, want, screenshot) => {
      queuePick(dir);
      await clickInstall();
      await communityError.waitFor({ timeout: 10_000 });
      const text = await communityError.innerText();
      check(text.includes(want), `error: ${text}`);
      check(await dialog.count() === 0, 'a question was asked');
      if (screenshot) await shot(screenshot);
      await dismiss('community');
    };
    await expectError(packageDir('no-manifest'), 'plugin package is missing vorne-plugin.json');
    await expectError(packageDir('api-2'), 'apiVersion');
    // The native scan and the page's check agree on every real package; a disagreement is forged.
    const forge = async (r) => {
      const res = await r.fetch();
      const inspected = await res.json();
      inspected.manifest.apiVersion = '2';
      inspected.manifest.contributes.views = [{}];
      await r.fulfill({ response: res, json: inspected });
    };
    await page.route('**/ipc/plugin_inspect_directory', forge);
    try {
      await expectError(packageDir('bulk'), 'manifest.apiVersion must be 1\nmanifest.contributes.views is not available in this host build',
        'plugin-manager-refused-manifest');
    } finally {
      await page.unroute('**/ipc/plugin_inspect_directory', forge);
    }
    check((await installed()).length === before, 'a bad package was installed');
  });

  await test('a quarantined package is held with its reason beside an active one', async () => {
    await installNatively(packageDir('bulk', 1_048_576));
    const q = await invoke('plugin_quarantine', { pluginId: 'pm-bulk', reason: 'Runtime error: the atlas frame stopped answering' });
    check(q.ok, `quarantine: ${q.error}`);
    await closePanel();
    await reload();
    await openPage();
    await card('pm-bulk').waitFor();
    check((await stateOf(card('pm-bulk'))) === 'Held', `quarantined card is ${await stateOf(card('pm-bulk'))}`);
    check((await card('pm-bulk').locator('[data-plugin-issue]').innerText()) === 'Runtime error: the atlas frame stopped answering',
      'quarantine reason');
    check((await card('pm-bulk').innerText()).includes('No grants'), 'no grants');
    check((await stateOf(card('pm-acme'))) === 'Active', 'the other package runs');
    await meterFollows();
    await page.locator('[data-community-card="pm-bulk"]').scrollIntoViewIfNeeded();
    await shot('plugin-manager-page');
  });

  await test('removing asks, drops the package and keeps its storage file', async () => {
    const storage = join(plugins, 'storage', `${key('pm-acme')}.json`);
    check(existsSync(storage), 'no storage file to keep');
    await card('pm-acme').locator('button:text-is("Remove")').click();
    await dialog.waitFor();
    check((await dialog.locator('h2').innerText()) === 'Remove Acme Notes?', 'remove title');
    check((await dialog.locator('p').innerText()) ===
      'The installed package will be removed. Namespaced plugin data is deliberately retained so reinstalling can restore it.', 'remove body');
    await answer('Remove package');
    await card('pm-acme').waitFor({ state: 'detached', timeout: 10_000 });
    check(!(await recordOf('pm-acme')), 'still installed');
    check(!existsSync(join(plugins, 'packages', key('pm-acme'))), 'the package folder is still there');
    check(existsSync(storage), 'the storage file went with the package');
    await page.locator(tileOf('pm-acme')).waitFor({ state: 'detached' });
    await meterFollows();
  });

  await test('a marker left by a killed start shows safe mode; "Try again" ends it and the packages start', async () => {
    await installNatively(packageDir('acme-1.0.0', 1025));
    await closePanel();
    await markerCleared();
    writeFileSync(marker, JSON.stringify({ pluginIds: ['pm-acme'], startedAt: Date.now() }));
    await page.reload();
    await page.waitForSelector('[data-desktop]', { timeout: 20_000 });
    await page.addScriptTag({ content: harness });
    await openPage();
    const alert = page.locator('[data-plugin-safe-mode]');
    await alert.waitFor({ timeout: 5000 });
    const text = await alert.innerText();
    check(text.includes('Community safe mode') && text.includes('Vorne did not finish the previous community plugin startup.'),
      `alert: ${text}`);
    check((await stateOf(card('pm-acme'))) === 'Held', 'held in safe mode');
    check(!(await card('pm-acme').locator('[role="switch"]').isDisabled()), 'a held package cannot be switched off in safe mode');
    check(await page.locator(tileOf('pm-acme')).count() === 0, 'a package runs in safe mode');
    await shot('plugin-manager-safe-mode');
    await card('pm-acme').scrollIntoViewIfNeeded();
    await shot('plugin-manager-safe-mode-held');
    await alert.locator('button:text-is("Try again")').click();
    await dialog.waitFor();
    check((await dialog.locator('h2').innerText()) === 'Try community plugins again?', 'safe-mode title');
    await answer('Exit safe mode');
    await alert.waitFor({ state: 'detached', timeout: 10_000 });
    await poll(async () => (await stateOf(card('pm-acme'))) === 'Active', 'the package to start');
    await page.locator(tileOf('pm-acme')).waitFor({ timeout: 10_000 });
    check(!existsSync(join(plugins, 'safe-mode.json')), 'the safe-mode record stayed');
  });

  // Later suites start from the state they found.
  await closePanel();
  for (const id of ['pm-acme', 'pm-bulk']) if (await recordOf(id)) await invoke('plugin_remove', { pluginId: id });
  await setStored(storedBefore);
  await reload();
}
