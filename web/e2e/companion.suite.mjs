// Browser tests of the companion: the Characters page with its previews, an uploaded model
// selected and removed again (the native character store copies and deletes the file), drawing
// only while it can be seen, the orb
// and its one warning for a broken model, the clip tester, and the voice button's refused
// microphone (voice.suite.mjs transcribes speech).
import { copyFileSync, existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

export default async function companion({ page, test, check, harness, shotsDir, env, scratch, repo, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const dbPath = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db');
  const sqlite = (query) => JSON.parse(execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', dbPath, query], { encoding: 'utf8' }) || '[]');
  const poll = (fn, what, tries = 100) => pollUntil(fn, what, tries * 100);
  const reload = async () => {
    await page.reload();
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    await page.addScriptTag({ content: harness });
  };
  const card = page.locator('[data-companion]');
  const desktopKey = async (key) => {
    await page.locator('[data-desktop]').click({ position: { x: 5, y: 300 } });
    await page.keyboard.press(key);
  };
  const stored = () => {
    const r = sqlite("SELECT value FROM app_state WHERE key = 'characters'");
    return r.length ? JSON.parse(r[0].value) : null;
  };

  await reload();

  await test('the Characters page previews every character; an upload is chosen, and removing it selects L.U.M.I.S', async () => {
    await desktopKey('Control+,');
    await page.locator('[data-section="characters"]').first().click({ timeout: 10_000 });
    const pageEl = page.locator('[data-characters-page]');
    await pageEl.waitFor({ timeout: 15_000 });
    check((await pageEl.locator('[data-character]').count()) >= 8, 'built-in characters missing');
    check((await pageEl.locator('[data-character="lumis"]').getAttribute('aria-pressed')) === 'true', 'lumis not selected');
    await page.waitForTimeout(1500);
    await shot('characters-page');

    const model = join(scratch, 'Space_Robot--Mk2.glb');
    copyFileSync(join(repo, 'web/public/characters/winged-guardian.glb'), model);
    await page.route('**/ipc/plugin%3Adialog%7Copen', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(model) }));
    await pageEl.locator('[data-character-upload]').click();
    const custom = await poll(() => {
      const s = stored();
      return s?.custom?.[0] && s.selectedId === s.custom[0].id ? s.custom[0] : null;
    }, 'the stored custom character');
    await page.unroute('**/ipc/plugin%3Adialog%7Copen');
    check(custom.name === 'Space Robot Mk2' && /^custom-/.test(custom.id), `stored ${JSON.stringify(stored())}`);
    check(existsSync(custom.filePath) && custom.filePath !== model, `the model was not copied: ${custom.filePath}`);
    const mine = pageEl.locator(`[data-character="${custom.id}"]`);
    check((await mine.getAttribute('aria-pressed')) === 'true', 'the upload is not selected');
    check((await pageEl.locator('[data-custom-count]').innerText()) === '1 custom model', 'custom count');

    await mine.locator('[data-remove-character]').click();
    await poll(() => stored()?.selectedId === 'lumis' && stored().custom.length === 0, 'the removal stored');
    await poll(() => !existsSync(custom.filePath), 'the model file deleted');
    check((await pageEl.locator('[data-character="lumis"]').getAttribute('aria-pressed')) === 'true', 'lumis not selected again');
    await page.keyboard.press('Escape');
  });

  // The companion stands on the desktop under the windows.
  const clearDesktop = async () => {
    for (let i = 0; i < 10; i++) {
      // The front window's title bar: focus it, then minimize it.
      const at = await page.evaluate(() => {
        const wins = [...document.querySelectorAll('section[data-window]')];
        wins.sort((a, b) => Number(getComputedStyle(b).zIndex) - Number(getComputedStyle(a).zIndex));
        const r = wins[0]?.querySelector('[data-titlebar]')?.getBoundingClientRect();
        return r ? { x: r.left + 90, y: r.top + r.height / 2 } : null;
      });
      if (!at) return;
      await page.mouse.click(at.x, at.y);
      await page.keyboard.press('Control+m');
    }
  };

  await test('the clip tester steps through the default character\'s clips', async () => {
    await clearDesktop();
    if ((await card.count()) === 0) await desktopKey('Alt+r');
    await card.waitFor();
    await desktopKey('Alt+Shift+r');
    const tester = card.locator('[data-clip-tester]');
    await tester.waitFor();
    await poll(async () => /^Idle_15 1\/15/.test(await tester.innerText()), `the first clip: ${await tester.innerText()}`);
    await tester.locator('button[title="Next clip"]').click();
    await poll(async () => /^Idle_10 2\/15/.test(await tester.innerText()), 'the next clip');
    await page.waitForTimeout(600);
    await shot('companion-clip-test');
    await tester.locator('button[title="Exit clip test"]').click();
    await tester.waitFor({ state: 'detached' });
  });

  await test('the companion stands in front of the windows: over a maximized window it is drawn and takes its press', async () => {
    await clearDesktop();
    if ((await card.count()) === 0) await desktopKey('Alt+r');
    const canvas = card.locator('[data-companion-canvas]');
    await canvas.waitFor({ timeout: 15_000 });
    const frames = async () => Number((await canvas.getAttribute('data-frames')) ?? 0);
    const drawing = async (what) => {
      const from = await frames();
      await poll(async () => (await frames()) >= from + 3, `${what}: the companion drawing (${await frames()} frames)`);
    };
    await drawing('shown');

    await page.locator('[data-dock-tile="archives"]').click();
    const win = page.locator('section[data-window="archives"]');
    await win.waitFor();
    // The app suites before this one may leave the window maximized.
    const wide = async () => (await win.evaluate((el) => el.offsetWidth)) >= 1300;
    if (!(await wide())) await win.locator('button[title="Maximize"]').click();
    await poll(wide, 'the window maximized');
    await drawing('over a maximized window');
    // What the page shows at the figure's middle is the companion, not the window.
    const hit = card.locator('[data-companion-hit]');
    const b = await hit.boundingBox();
    const top = await page.evaluate(([x, y]) => !!document.elementFromPoint(x, y)?.closest('[data-companion]'), [b.x + b.width / 2, b.y + b.height / 2]);
    check(top, 'the window lies over the companion');
    await shot('companion-over-maximized');
    await win.locator('button[title="Maximize"]').click();
    await page.keyboard.press('Control+m');
    await win.waitFor({ state: 'hidden' });
    await drawing('the window minimized');
    // The tests after this one reload the page: the layout they find has the window minimized.
    await poll(() => {
      const r = sqlite("SELECT value FROM app_state WHERE key = 'shell.windows'");
      return r.length > 0 && JSON.parse(r[0].value).every((w) => w.minimized);
    }, 'the minimized window stored');
  });

  await test('a broken model shows the orb and one warning', async () => {
    await page.route('**/companion/companion.glb', (route) => route.fulfill({ status: 200, contentType: 'model/gltf-binary', body: 'not a model' }));
    await reload();
    await card.waitFor({ timeout: 15_000 });
    const warning = page.locator('[data-toast]', { hasText: 'Companion model unavailable · showing the core instead' });
    await warning.first().waitFor({ timeout: 15_000 });
    await page.waitForTimeout(800);
    check((await warning.count()) === 1, `${await warning.count()} warnings`);
    await shot('companion-orb');
    await page.unroute('**/companion/companion.glb');
  });

  await test('push to talk records from the microphone; a model that cannot load sets the voice error', async () => {
    // The speech model's hub is a closed loopback port: nothing leaves the machine.
    await page.evaluate(() => (window.__vorneSpeechHub = 'http://127.0.0.1:9/'));
    const button = page.locator('header [data-voice-button]');
    check((await button.getAttribute('title')) === 'Click or Ctrl+Shift+V to speak · Ctrl+Shift+J for wake-word mode', `idle title ${await button.getAttribute('title')}`);
    await shot('voice-idle');
    await button.click();
    await poll(async () => (await button.getAttribute('data-voice-status')) === 'recording', 'recording');
    await poll(async () => /^Recording — input \d+% · click to stop$/.test(await button.getAttribute('title')), 'the recording title');
    await page.waitForTimeout(1200);
    await page.locator('header:has([data-voice-button])').screenshot({ path: join(shotsDir, 'voice-recording.png') });
    await button.click();
    await poll(async () => (await button.getAttribute('data-voice-status')) === 'error', 'the voice error', 300);
    const error = await button.getAttribute('title');
    check(error && error !== 'Voice error', `error title ${error}`);
    await page.locator('header:has([data-voice-button])').screenshot({ path: join(shotsDir, 'voice-error.png') });
    // The next toggle starts afresh.
    await button.click();
    await poll(async () => (await button.getAttribute('data-voice-status')) === 'recording', 'recording again');
    await page.waitForTimeout(1200);
    await page.evaluate(() => document.querySelector('header [data-voice-button]').click());
    await poll(async () => (await button.getAttribute('data-voice-status')) === 'error', 'the second error', 300);
  });

  await test('a refused microphone says so; wake listening shows its title and turns off again', async () => {
    const button = page.locator('header [data-voice-button]');
    await page.evaluate(() => {
      const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = () => {
        navigator.mediaDevices.getUserMedia = real;
        return Promise.reject(new DOMException('denied', 'NotAllowedError'));
      };
    });
    await button.click();
    await poll(async () => (await button.getAttribute('title') ?? '').startsWith('Microphone access denied.'), 'the refusal');
    await button.click({ button: 'right' });
    await poll(async () => (await button.getAttribute('data-voice-status')) === 'listening', 'listening');
    check(/^Listening for “Hey Lumis”… — \d+% · Ctrl\+Shift\+J to stop$/.test(await button.getAttribute('title')), `listening title ${await button.getAttribute('title')}`);
    await page.locator('header:has([data-voice-button])').screenshot({ path: join(shotsDir, 'voice-listening.png') });
    await button.click({ button: 'right' });
    await poll(async () => (await button.getAttribute('data-voice-status')) === 'idle', 'idle again');
  });

}
