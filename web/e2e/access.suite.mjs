// Browser tests of the sign-in lock (first-run set-up, lock screen, unlock, reset), the themes and
// the wallpaper's overlays. It runs before the suites that store notes, so that a profile without
// user data can still show the first-run set-up. Stored values are read back with the sqlite3
// shell; the password hash is checked against Node's own PBKDF2.
import { execFileSync } from 'node:child_process';
import { pbkdf2Sync } from 'node:crypto';
import { join } from 'node:path';

export default async function access({ page, test, check, Skip, harness, shotsDir, env, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const dbPath = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db');
  const sqlite = (query) => JSON.parse(execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', dbPath, query], { encoding: 'utf8' }) || '[]');
  const stateOf = (key) => {
    const r = sqlite(`SELECT value FROM app_state WHERE key = '${key}'`);
    return r.length ? JSON.parse(r[0].value) : undefined;
  };
  const sql = (query, values = []) =>
    page.evaluate(([q, v]) => window.__vorneHarness.invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', query: q, values: v }), [query, values]);
  const load = async (selector) => {
    await page.reload();
    await page.waitForSelector(selector, { timeout: 20_000 });
    await page.addScriptTag({ content: harness });
  };
  const poll = (fn, what, tries = 100) => pollUntil(fn, what, tries * 100);

  const closeWindows = async () => {
    while ((await page.locator('section[data-window]').count()) > 0) {
      await page.locator('header [data-menu="Window"]').click();
      await page.locator('header [role="menu"] button:has-text("Close Window")').click();
    }
  };

  await test('a first start without data asks for a sign-in; "ab" is too short; the account is stored with a PBKDF2 hash', async () => {
    await page.addScriptTag({ content: harness });
    const data = sqlite('SELECT (SELECT COUNT(*) FROM notes) + (SELECT COUNT(*) FROM chats) + (SELECT COUNT(*) FROM assets) + (SELECT COUNT(*) FROM projects) + (SELECT COUNT(*) FROM mood_boards) AS n')[0].n;
    if (data > 0) {
      // With user data no set-up shows; the account comes from the Account page instead.
      await sql("DELETE FROM app_state WHERE key IN ('auth.user', 'auth.session')");
      await load('[data-desktop]');
      await page.keyboard.press('Control+,');
      const pagePanel = page.locator('[data-control-panel]');
      await pagePanel.locator('nav [data-section="account"]').click();
      const form = pagePanel.locator('[data-account-page]');
      await form.locator('input[aria-label="Username"]').fill('  ada  ');
      await form.locator('input[aria-label="Password"]').fill('open sesame');
      await form.locator('input[aria-label="Confirm"]').fill('open sesamE');
      await form.locator('button:has-text("Enable sign-in")').click();
      await form.locator('[role="alert"]:text-is("Passwords don\'t match.")').waitFor();
      await form.locator('input[aria-label="Confirm"]').fill('open sesame');
      await form.locator('button:has-text("Enable sign-in")').click();
      await page.locator('[data-toast]:has-text("Sign-in enabled")').waitFor();
      await page.keyboard.press('Escape');
      const user = await poll(() => stateOf('auth.user'), 'the account');
      check(user.username === 'ada', `user ${JSON.stringify(user)}`);
      throw new Skip('this profile already holds user data, so no first-run set-up shows; the account came from the Account page');
    }
    await sql("DELETE FROM app_state WHERE key IN ('auth.setupSkipped', 'auth.user', 'auth.session')");
    await load('[data-first-run]');
    const setup = page.locator('[data-first-run]');
    const next = setup.locator('button[type="submit"]');
    check(await next.isDisabled(), 'Next is enabled with a blank name');
    await setup.locator('input[aria-label="Username"]').fill('  ada  ');
    await next.click();
    await setup.locator('input[aria-label="Password"]').fill('ab');
    check((await next.getAttribute('title')) === 'Enter Vorne Davaduru', 'second step title');
    await next.click();
    await setup.locator('[role="alert"]:text-is("Password needs at least 4 characters.")').waitFor();
    await shot('first-run-setup');
    await setup.locator('input[aria-label="Password"]').fill('open sesame');
    await setup.locator('input[aria-label="Password"]').press('Enter');
    await page.waitForSelector('[data-desktop]', { timeout: 20_000 });
    const user = stateOf('auth.user');
    const expected = pbkdf2Sync(Buffer.from('open sesame'), Buffer.from(user.salt, 'base64'), 210_000, 32, 'sha256').toString('base64');
    check(user.username === 'ada' && user.displayName === 'ada' && user.hash === expected, `user ${JSON.stringify(user)}`);
    check(stateOf('auth.session').expiresAt > Date.now() + 6 * 86_400_000, 'no 7-day session');
  });

  await test('keys typed at once after the lock go into the password; after unlocking they go on in the note that had them', async () => {
    if (stateOf('auth.user') === undefined) throw new Skip('no account from the set-up test');
    await page.addScriptTag({ content: harness });
    const note = page.locator('section[data-window="archives"] [data-note-body]');
    const noteText = async () => (await note.innerText()).replace(/\u00a0/g, ' ').trim();
    const hasKeys = () => page.evaluate(() => !!document.activeElement?.closest('section[data-window="archives"] [data-note-body]'));
    await page.locator('[data-desktop]').click({ position: { x: 5, y: 400 } });
    await page.keyboard.press('Control+Shift+KeyD');
    await poll(hasKeys, "the keyboard in today's note");
    await page.keyboard.type('before the lock');
    await poll(async () => (await noteText()) === 'before the lock', 'the typed line in the note');
    const session = stateOf('auth.session');
    await page.keyboard.press('Control+k');
    await page.locator('[data-spotlight-input]').fill('>lock');
    await page.locator('[data-spotlight-item="command:auth.lock"]').waitFor();
    // The password follows the Return at once, before the lock screen has shown.
    await page.keyboard.press('Enter');
    await page.keyboard.type('open sesame');
    await page.keyboard.press('Enter');
    await poll(() => stateOf('auth.session') && stateOf('auth.session').token !== session?.token, 'a new session from the unlock');
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    await poll(hasKeys, 'the keyboard back in the note after unlocking');
    await page.keyboard.type(' and after it');
    await poll(async () => (await noteText()) === 'before the lock and after it', 'the second line at the end of the note').catch(async (e) => {
      await shot('unlock-note-debug');
      throw new Error(`${e.message}; the note reads ${JSON.stringify(await noteText())}`);
    });
    await shot('unlock-note');
    await closeWindows();
    await sql("DELETE FROM notes WHERE plaintext LIKE '%before the lock%'");
  });

  await test('Enter in the last field of the change-password form saves it, as the button does', async () => {
    if (stateOf('auth.user') === undefined) throw new Skip('no account from the set-up test');
    await page.addScriptTag({ content: harness });
    await page.keyboard.press('Control+,');
    const panel = page.locator('[data-control-panel]');
    await panel.locator('nav [data-section="account"]').click();
    const form = panel.locator('[data-account-page]');
    // There and back, so that the tests after this one unlock with the same password.
    for (const [from, to] of [['open sesame', 'close sesame'], ['close sesame', 'open sesame']]) {
      const before = stateOf('auth.user').hash;
      await form.locator('button:has-text("Change password")').click();
      await form.locator('input[aria-label="Current password"]').fill(from);
      await form.locator('input[aria-label="New password"]').fill(to);
      await form.locator('input[aria-label="Confirm"]').fill(to);
      await form.locator('input[aria-label="Confirm"]').press('Enter');
      await poll(() => stateOf('auth.user').hash !== before, `the password changed to ${to} by Enter`);
      const user = stateOf('auth.user');
      const expected = pbkdf2Sync(Buffer.from(to), Buffer.from(user.salt, 'base64'), 210_000, 32, 'sha256').toString('base64');
      check(user.hash === expected, `the stored hash is not that of ${to}`);
    }
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
  });

  await test('a wrong password is refused; unlocking without "Keep me signed in" deletes the session', async () => {
    if (stateOf('auth.user') === undefined) throw new Skip('no account from the set-up test');
    await page.addScriptTag({ content: harness });
    await page.locator('[data-desktop]').click({ position: { x: 5, y: 400 } });
    await page.keyboard.press('Control+k');
    await page.locator('[data-spotlight-input]').fill('>lock');
    await page.locator('[data-spotlight-item="command:auth.lock"]').waitFor();
    await page.keyboard.press('Enter');
    const lock = page.locator('[data-lock-screen]');
    await lock.waitFor({ timeout: 15_000 });
    check(stateOf('auth.session') === undefined, 'locking kept the session');
    await lock.locator('text=Welcome back, ada.').waitFor();
    check((await lock.locator('input[aria-label="Username"]').inputValue()) === 'ada', 'user name not prefilled');
    await lock.locator('input[aria-label="Password"]').fill('open sesam');
    await lock.locator('button[type="submit"]').click();
    await lock.locator('[role="alert"]:text-is("Incorrect username or password.")').waitFor();
    await shot('lock-screen');
    // The wrong password went with the error: the right one typed now is not added to it.
    const password = lock.locator('input[aria-label="Password"]');
    check((await password.inputValue()) === '', `the wrong password stayed: ${await password.inputValue()}`);
    await lock.locator('input[aria-label="Username"]').fill(' ada ');
    await lock.locator('label:has-text("Keep me signed in for 7 days") input').uncheck();
    await password.focus();
    await page.keyboard.type('open sesame');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    check(stateOf('auth.session') === undefined, 'the session is still stored');
    // The next start locks again.
    await load('[data-lock-screen]');
  });

  await test('Reset on the lock screen of a profile with notes opens the desktop', async () => {
    if ((await page.locator('[data-lock-screen]').count()) === 0) throw new Skip('not on the lock screen');
    const now = Date.now();
    await sql('INSERT INTO notes (id, title, blocks_json, plaintext, kind, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $6)',
      ['01JACCESSNOTE0000000000000', 'Kept', '[]', 'kept', 'note', now]);
    const lock = page.locator('[data-lock-screen]');
    await lock.locator('button:has-text("Forgot password? Reset (keeps your data)")').click();
    await lock.locator('[data-reset-ask]').waitFor();
    await lock.locator('button:has-text("Reset & open")').click();
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    check(stateOf('auth.user') === undefined && stateOf('auth.session') === undefined, 'the credential stayed');
    check(sqlite("SELECT title FROM notes WHERE id = '01JACCESSNOTE0000000000000'").length === 1, 'the note went');
    await page.keyboard.press('Control+,');
    await page.locator('[data-control-panel] nav [data-section="account"]').click();
    await page.locator('[data-account-page] button:has-text("Enable sign-in")').waitFor();
    await shot('account-page');
    await page.keyboard.press('Escape');
    // The suites after this one start from a profile without this note and without a set-up.
    await sql("DELETE FROM notes WHERE id = '01JACCESSNOTE0000000000000'");
    await sql("INSERT INTO app_state (key, value) VALUES ('auth.setupSkipped', 'true') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  });

  await test('every theme restyles the desktop; a stored unknown theme shows neon', async () => {
    await load('[data-desktop]');
    await page.keyboard.press('Control+,');
    const panel = page.locator('[data-control-panel]');
    await panel.locator('nav [data-section="theme"]').click();
    for (const id of ['liquid', 'minimal', 'modern', 'neon']) {
      await panel.locator(`[data-theme-card="${id}"]`).click();
      await poll(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === id, `theme ${id}`);
      await poll(() => stateOf('theme') === id, `stored theme ${id}`);
      await shot(`theme-${id}`);
    }
    await panel.locator('button[role="switch"][aria-label="Reduce transparency"]').click();
    await poll(async () => page.evaluate(() => document.documentElement.classList.contains('vt-reduce-glass')), 'reduced glass');
    check(stateOf('reduce_glass') === true, 'reduce_glass not stored');
    await panel.locator('button[role="switch"][aria-label="Reduce transparency"]').click();
    await sql("UPDATE app_state SET value = '\"vaporwave\"' WHERE key = 'theme'");
    await load('[data-desktop]');
    check(await page.evaluate(() => document.documentElement.dataset.theme) === 'neon', 'an unknown theme is not neon');
  });

  await test('the Matrix rain draws until a window is maximized; the Core overlay renders its core', async () => {
    await page.keyboard.press('Control+,');
    const panel = page.locator('[data-control-panel]');
    await panel.locator('nav [data-section="wallpaper"]').click();
    await panel.locator('[data-overlay-tile="matrix"]').click();
    await panel.locator('input[aria-label="Matrix color"]').waitFor();
    await shot('wallpaper-page');
    await poll(() => stateOf('wallpaper')?.overlay === 'matrix', 'the stored overlay');
    await page.keyboard.press('Escape');
    await closeWindows();
    const frames = () => page.locator('[data-matrix-rain]').evaluate((c) => Number(c.dataset.frames ?? 0));
    const first = await frames();
    await poll(async () => (await frames()) > first + 5, 'rain frames');
    await shot('overlay-matrix');
    await page.keyboard.press('Control+1');
    const win = page.locator('section[data-window="archives"]');
    await win.waitFor({ timeout: 10_000 });
    await win.locator('button[title="Maximize"]').click();
    await page.waitForSelector('[data-matrix-rain="paused"]');
    const paused = await frames();
    await page.waitForTimeout(600);
    check((await frames()) === paused, 'the rain kept drawing behind a maximized window');
    await win.locator('button[title="Maximize"]').click();
    await page.keyboard.press('Control+m');
    await page.keyboard.press('Control+,');
    await panel.locator('nav [data-section="wallpaper"]').click();
    await panel.locator('[data-overlay-tile="core"]').click();
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-overlay="core"] [data-energy-core] canvas', { timeout: 10_000 });
    await closeWindows();
    await page.waitForTimeout(800);
    await shot('overlay-core');
    await page.keyboard.press('Control+,');
    await panel.locator('nav [data-section="wallpaper"]').click();
    await panel.locator('[data-overlay-tile="none"]').click();
    await page.keyboard.press('Escape');
  });
}
