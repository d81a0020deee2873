// Browser tests of community plug-ins: fixture packages installed through the native commands run
// as desktop apps in sandboxed frames behind the broker channel. The routes out of a hostile
// plug-in's frames are tried in a second Chromium that keeps every content-security policy (the
// shared page bypasses them), with a loopback stand-in that must never hear from a frame; the
// audit log and the storage files are read from disk.
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { cpSync, existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const fixtures = join(dirname(fileURLToPath(import.meta.url)), 'fixtures', 'plugins');
const fnv1a = (text) => {
  let h = 0x811c9dc5;
  for (const b of Buffer.from(text, 'utf8')) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h.toString(16).padStart(8, '0');
};
const appIdOf = (pluginId) => `community:${fnv1a(pluginId)}:main`;
const key = (id) => createHash('sha256').update(id, 'utf8').digest('hex');

export default async function community({ page, test, check, harness, shotsDir, scratch, env, origin, pollUntil, withoutCompanion }) {
  const shot = (p, name) => p.screenshot({ path: join(shotsDir, `${name}.png`) });
  const plugins = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'plugins');
  const storageOf = (id) => {
    const f = join(plugins, 'storage', `${key(id)}.json`);
    return existsSync(f) ? JSON.parse(readFileSync(f, 'utf8')) : {};
  };
  const audit = () =>
    existsSync(join(plugins, 'audit.jsonl'))
      ? readFileSync(join(plugins, 'audit.jsonl'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
      : [];
  const invoke = (p, cmd, args) => p.evaluate(([c, a]) => window.__vorneHarness.invoke(c, a), [cmd, args]);
  const poll = (fn, what, tries = 100) => pollUntil(fn, what, tries * 100);
  // A start that has not reported ready 5 s after it began leaves its marker, and the next start
  // would come up in safe mode: wait for the interface to clear it, as a person would.
  const reload = async (p) => {
    await poll(() => !existsSync(join(plugins, 'startup-pending.json')), 'the start-up marker to clear', 150);
    await p.reload();
    await p.waitForSelector('[data-desktop]', { timeout: 20_000 });
    await p.addScriptTag({ content: harness });
  };

  // A loopback server that must never be reached from a plug-in frame.
  const heard = [];
  const standin = createServer((req, res) => {
    heard.push(req.url);
    res.end('leaked');
  });
  await new Promise((r) => standin.listen(0, '127.0.0.1', r));
  const standinPort = standin.address().port;

  const packages = join(scratch, 'plugin-packages');
  const install = async (p, name) => {
    const dir = join(packages, `${name}.vorne-plugin`);
    cpSync(join(fixtures, `${name}.vorne-plugin`), dir, { recursive: true });
    const page = join(dir, 'index.html');
    writeFileSync(page, readFileSync(page, 'utf8').replaceAll('STANDIN_PORT', String(standinPort)).replaceAll('HOST_ORIGIN', origin));
    const inspected = await invoke(p, 'plugin_inspect_directory', { sourcePath: dir });
    check(inspected.ok, `inspect ${name}: ${inspected.error}`);
    const installed = await invoke(p, 'plugin_install_directory', {
      sourcePath: dir,
      expectedFingerprint: inspected.value.fingerprint,
      approvedPermissions: inspected.value.manifest.permissions,
    });
    check(installed.ok, `install ${name}: ${installed.error}`);
    return installed.value;
  };
  // The plug-in frame inside the relay of the window of `appId`.
  const windowFrame = async (p, appId) => {
    const handle = await p.waitForSelector(`section[data-window="${appId}"] iframe[data-plugin-frame="ui"]`, { timeout: 15_000 });
    const relay = await handle.contentFrame();
    return poll(() => relay.childFrames()[0], 'the plug-in frame inside the relay');
  };

  try {
    await test('an installed plug-in joins the dock and its window runs its page in the sandbox', async () => {
      await page.addScriptTag({ content: harness });
      await install(page, 'good');
      await install(page, 'dependent');
      await reload(page);
      const tile = page.locator(`[data-dock-tile="${appIdOf('e2e-good')}"]`);
      await tile.waitFor({ timeout: 15_000 });
      check((await tile.getAttribute('aria-label')) === 'Tide Notes', 'dock tile label');
      await tile.click();
      const win = page.locator(`section[data-window="${appIdOf('e2e-good')}"]`);
      await win.waitFor();
      await win.locator('text=Opaque sandbox · brokered access').waitFor();
      const frame = await windowFrame(page, appIdOf('e2e-good'));
      await frame.waitForSelector('#out:text-matches("^stored ")', { timeout: 15_000 });
      const out = await frame.textContent('#out');
      check(out === 'stored {"n":1,"text":"hello from the sandbox"}', `page says ${out}`);
      check(JSON.stringify(storageOf('e2e-good').greeting) === '{"n":1,"text":"hello from the sandbox"}', 'storage file');
      const title = await page.locator(`section[data-window="${appIdOf('e2e-good')}"] iframe[data-plugin-frame="ui"]`).getAttribute('title');
      check(title === 'e2e-good plugin', `frame title ${title}`);
      await shot(page, 'community-app-window');
    });

    await test('the desktop keys pass a plug-in frame that has the keyboard: Ctrl+K opens Spotlight, Escape gives the frame the keys back', async () => {
      const frame = await windowFrame(page, appIdOf('e2e-good'));
      await frame.click('h1');
      await poll(() => frame.evaluate(() => document.hasFocus()), 'the keyboard in the plug-in frame');
      await page.keyboard.press('Control+k');
      await page.locator('[data-spotlight-input]').waitFor();
      await poll(() => page.evaluate(() => !!document.activeElement?.matches('[data-spotlight-input]')), 'the keys in Spotlight');
      await page.keyboard.press('Escape');
      await page.locator('[data-spotlight]').waitFor({ state: 'detached' });
      await poll(() => frame.evaluate(() => document.hasFocus()), 'the keys back in the plug-in frame');
    });

    await test('a menu opened over a plug-in window has the keys: the arrows move in it, Escape closes it and the frame has them back', async () => {
      const frame = await windowFrame(page, appIdOf('e2e-good'));
      await frame.click('h1');
      await poll(() => frame.evaluate(() => document.hasFocus()), 'the keyboard in the plug-in frame');
      await frame.evaluate(() => {
        window.__keys = 0;
        addEventListener('keydown', () => window.__keys++, true);
      });
      // The item the keys are on.
      const focusedItem = () => page.evaluate(() => document.querySelector('header [role="menu"] [data-active]')?.dataset.label ?? null);
      for (const [how, open] of [
        ['by a click', () => page.locator('header [data-menu="View"]').click()],
        ['by the keyboard', async () => {
          await page.locator('header [data-menu="View"]').focus();
          await page.keyboard.press('Enter');
        }],
      ]) {
        if (how === 'by the keyboard') await frame.click('h1');
        await open();
        const menu = page.locator('header [role="menu"]');
        await menu.waitFor();
        const labels = await menu.locator('[role="menuitem"]:not(:disabled)').evaluateAll((els) => els.map((e) => e.dataset.label));
        if (how === 'by a click') {
          // The menu itself has the keys: Space does nothing, nor reaches the plug-in behind.
          await page.keyboard.press('Space');
          await page.keyboard.press('Space');
          check(await menu.isVisible(), 'Space closed the menu');
          await page.keyboard.press('ArrowDown');
        }
        await poll(async () => (await focusedItem()) === labels[0], `${how}: the first item has the keys (${await focusedItem()})`);
        await page.keyboard.press('ArrowDown');
        await poll(async () => (await focusedItem()) === labels[1], `${how}: ArrowDown moves to the second item (${await focusedItem()})`);
        await page.keyboard.press('ArrowUp');
        await page.keyboard.press('ArrowUp');
        await poll(async () => (await focusedItem()) === labels[labels.length - 1], `${how}: ArrowUp wraps to the last item`);
        await page.keyboard.press('Escape');
        await menu.waitFor({ state: 'detached' });
        // The keys go back to what had them: the frame under the click, the button Tab reached.
        if (how === 'by a click') await poll(() => frame.evaluate(() => document.hasFocus()), 'the keys back in the plug-in frame');
        else await poll(() => page.evaluate(() => document.activeElement?.dataset.menu === 'View'), 'the keys back on the menu button');
      }
      await shot(page, 'community-menu-keys');
      check((await frame.evaluate(() => window.__keys)) === 0, 'keys typed in the menu reached the plug-in');
    });

    await test('a notification becomes a toast; folder access needs a fresh click and comes from the picker', async () => {
      const frame = await windowFrame(page, appIdOf('e2e-good'));
      await frame.click('#notify');
      await page.locator('[data-toast="info"]:has-text("Tide Notes")').waitFor({ timeout: 10_000 });
      check(await page.locator('[data-toast="info"]:has-text("The tide is in.")').count() > 0, 'toast body');

      const folder = join(scratch, 'tide-folder');
      cpSync(join(fixtures, 'good.vorne-plugin'), folder, { recursive: true });
      writeFileSync(join(env.HOME, 'folder-picks'), `${folder}\ncancel\n`);
      await frame.click('#grant');
      await frame.waitForSelector('#out:text-matches("^grant ")');
      const granted = await frame.textContent('#out');
      check(/^grant \{"id":"[0-9a-f]{64}","label":"tide-folder","read":true,"write":false\}$/.test(granted), granted);
      await frame.click('#grant');
      await frame.waitForSelector('#out:text-is("grant null")');  // the picker was cancelled
      await page.waitForTimeout(2000);
      const late = await frame.evaluate(() => vorne.workspace.requestAccess('read').then(() => 'granted', (e) => e.message));
      check(late === 'workspace access requires a recent trusted click or key press', `two seconds later: ${late}`);
      const bg = await poll(() => storageOf('e2e-good').background, 'the background frame');
      check(bg === 'workspace access requires a visible plugin window', `background: ${bg}`);
    });

    await test('closing a plug-in window does not quarantine it', async () => {
      await page.locator(`section[data-window="${appIdOf('e2e-good')}"] button[aria-label="Close"]`).first().click();
      await reload(page);  // every frame of the page goes away with it
      await page.waitForTimeout(500);
      const list = await invoke(page, 'plugin_list_installed', {});
      const good = list.value.find((p) => p.manifest.id === 'e2e-good');
      check(good.enabled && !good.quarantined, `after closing: ${JSON.stringify(good)}`);
      check(await page.locator(`[data-dock-tile="${appIdOf('e2e-good')}"]`).count() === 1, 'still in the dock');
    });

    await test('a dependent of the editor leaves the dock while the editor is disabled', async () => {
      const dependent = `[data-dock-tile="${appIdOf('e2e-dependent')}"]`;
      check(await page.locator(dependent).count() === 1, 'the dependent is in the dock');
      const setState = (value) => invoke(page, 'plugin:sql|execute', {
        db: 'sqlite:vorne.db',
        query: "INSERT INTO app_state (key, value) VALUES ('plugins.state', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        values: [JSON.stringify(value)],
      });
      await setState({ version: 1, disabled: ['@vorne/editor'] });
      await reload(page);
      await page.locator(`[data-dock-tile="${appIdOf('e2e-good')}"]`).waitFor();
      check(await page.locator(dependent).count() === 0, 'the dependent stayed in the dock');
      await setState({ version: 1, disabled: [] });
      await reload(page);
      await page.locator(dependent).waitFor({ timeout: 15_000 });
    });

    await test('a page that cannot be read shows the quarantine and the plug-in leaves the dock', async () => {
      const pkg = readdirSync(join(plugins, 'packages')).find((d) => d === key('e2e-dependent'));
      rmSync(join(plugins, 'packages', pkg, 'index.html'));
      await page.locator(`[data-dock-tile="${appIdOf('e2e-dependent')}"]`).click();
      // The text is read as soon as the toast shows: on a slow machine it can be gone after the shot.
      const toastText = await poll(async () => {
        const toast = page.locator('[data-toast]:has-text("Plugin quarantined")');
        return (await toast.count()) > 0 ? await toast.first().innerText({ timeout: 1000 }).catch(() => '') : '';
      }, 'the quarantine toast');
      await shot(page, 'community-plugin-quarantined');
      check(toastText.includes('Entrypoint load failed: open plugin entrypoint: '), `toast: ${toastText}`);
      const list = await invoke(page, 'plugin_list_installed', {});
      const dep = list.value.find((p) => p.manifest.id === 'e2e-dependent');
      check(dep.quarantined && dep.quarantineReason.startsWith('Entrypoint load failed: open plugin entrypoint: '),
        `record: ${JSON.stringify(dep)}`);
      await poll(async () => (await page.locator(`[data-dock-tile="${appIdOf('e2e-dependent')}"]`).count()) === 0, 'the tile to go');
    });

    await test('a hostile plug-in finds every route out closed, and only its own relayed requests run', async () => {
      await install(page, 'hostile');
      // Only the hostile plug-in runs in the strict browser, so every new audit line is a request it made.
      check((await invoke(page, 'plugin_set_enabled', { pluginId: 'e2e-good', enabled: false })).ok, 'disable the good plug-in');
      await poll(() => !existsSync(join(plugins, 'startup-pending.json')), 'the start-up marker to clear', 150);
      const { chromium } = await import('playwright-core');
      const browser = await chromium.launch({
        executablePath: process.env.VORNE_CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
      });
      try {
        const strict = await browser.newPage({ viewport: { width: 1400, height: 900 } });
        await withoutCompanion(strict, async () => {
          await strict.goto(`${origin}/`);
          await strict.waitForSelector('[data-desktop]', { timeout: 20_000 });
          const auditBefore = audit().length;
          await strict.locator(`[data-dock-tile="${appIdOf('e2e-hostile')}"]`).click();
          const frame = await windowFrame(strict, appIdOf('e2e-hostile'));
          await frame.waitForSelector('#second:text-is("second inline script ran")', { timeout: 15_000 });
          check((await frame.textContent('#first')) === 'first inline script ran', 'first inline script');
          const report = await poll(() => storageOf('e2e-hostile').report, 'the hostile report');
          check(report.external === 'undefined' && report.iframes === 0, `external script or iframe kept: ${JSON.stringify(report)}`);
          check(report.fetch === 'undefined' && report.xhr === 'undefined' && report.websocket === 'undefined' && report.beacon === false,
            `network facilities: ${JSON.stringify(report)}`);
          check(report.ipc === 'blocked' && report.topDocument === 'blocked', `page reached: ${JSON.stringify(report)}`);
          const hostileRecord = (await invoke(page, 'plugin_list_installed', {})).value.find((p) => p.manifest.id === 'e2e-hostile');
          check(!hostileRecord.quarantined, `quarantined early: ${hostileRecord.quarantineReason}`);
          // The flood answers once a request is refused for the rate; it waits for that, never for ever.
          let ended = null;
          frame.evaluate(() => window.flood()).then((value) => (ended = { value }), (error) => (ended = { error }));
          await poll(() => ended, 'the flood to end', 600);
          if (ended.error) {
            const r = (await invoke(page, 'plugin_list_installed', {})).value.find((p) => p.manifest.id === 'e2e-hostile');
            throw new Error(`${ended.error.message}; record ${r.quarantined} ${r.quarantineReason}`);
          }
          const flood = ended.value;
          check(flood.ninth.filter((t) => t === 'too many in-flight plugin requests').length === 1, `ninth: ${JSON.stringify(flood.ninth)}`);
          check(flood.last === 'plugin request rate limit exceeded', `rate: ${flood.last}`);
          // The channel token stays with the top frame: commands from the frame are refused.
          const direct = await frame.evaluate((o) => new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve('loaded');
            img.onerror = () => resolve('refused');
            img.src = `${o}/ipc/plugin_list_installed`;
          }), origin);
          check(direct === 'refused', `an image to /ipc/ ${direct}`);
          await frame.evaluate(() => window.leave()).catch(() => {});
          await strict.waitForTimeout(1500);
          check(heard.length === 0, `the stand-in heard ${JSON.stringify(heard)}`);
          const after = (await invoke(page, 'plugin_list_installed', {})).value.find((p) => p.manifest.id === 'e2e-hostile');
          check(after.quarantined && after.quarantineReason === 'Runtime error: Sandbox navigation attempt blocked',
            `after leaving: ${after.quarantineReason}`);
          check(storageOf('e2e-good').owned === undefined && storageOf('e2e-good').forged === undefined, 'the good plug-in was written to');
          check(storageOf('e2e-hostile').forged === true, 'the forged request did not run as the hostile plug-in');
          const lines = audit().slice(auditBefore);
          check(lines.length > 0 && lines.every((l) => l.pluginId === 'e2e-hostile'), `audit: ${JSON.stringify(lines.slice(0, 3))}`);
          await shot(strict, 'community-hostile-after');
        });
      } finally {
        await browser.close();
      }
    });

    await test('a refused storage call and an uncaught error reach the plug-in and the manager with their texts', async () => {
      await install(page, 'faulty');
      await reload(page);
      const record = async () => (await invoke(page, 'plugin_list_installed', {})).value.find((p) => p.manifest.id === 'e2e-faulty');
      await page.locator(`[data-dock-tile="${appIdOf('e2e-faulty')}"]`).click();
      const frame = await windowFrame(page, appIdOf('e2e-faulty'));
      await frame.waitForSelector('#out:text-is("ready")', { timeout: 15_000 });
      // Over the broker's payload limit: answered with the reason, and no strike against the plug-in.
      await frame.click('#big');
      let clicked = Date.now();
      // Read from here, as a selector waited for inside the plug-in's frame was seen never to look again.
      // A click that reaches the frame while its window is still being brought forward can be lost on a
      // busy machine: it is made again while no answer shows (a refused call leaves no strike).
      const refused = await poll(async () => {
        const text = await frame.textContent('#out');
        if (/^(refused|stored)/.test(text)) return text;
        if (Date.now() - clicked > 5000) {
          await frame.click('#big');
          clicked = Date.now();
        }
        return null;
      }, 'the answer to the large call');
      check(refused === 'refused broker payload exceeds 64 KiB', `the plug-in read ${refused}`);
      check(!(await record()).quarantined, `quarantined for a refused call: ${(await record()).quarantineReason}`);
      // Thrown from a click handler of a script loaded from a blob: its own message, not "Script error.".
      await frame.click('#throw');
      const reason = await poll(async () => (await record()).quarantineReason, 'the quarantine');
      check(reason === 'Runtime error: the tide table is missing', `record: ${reason}`);
      await page.locator('[data-desktop]').click({ position: { x: 5, y: 400 } });
      await page.keyboard.press('Control+,');
      const panel = page.locator('[data-control-panel]');
      await panel.locator('nav [data-section="plugins"]').click();
      const issue = panel.locator('[data-community-card="e2e-faulty"] [data-plugin-issue]');
      await issue.waitFor({ timeout: 15_000 });
      check((await issue.innerText()) === 'Runtime error: the tide table is missing', `manager: ${await issue.innerText()}`);
      await issue.scrollIntoViewIfNeeded();
      await shot(page, 'community-faulty-in-manager');
      await page.keyboard.press('Escape');
      await panel.waitFor({ state: 'detached' });
    });
  } finally {
    standin.close();
  }
}
