// Browser tests of the desktop shell: window placement, menus, overlays, the walkthrough, the
// full-screen strip, notifications, the context snapshot file and dropped files.
// Called by run.mjs with its page and helpers; leaves the page at 1400 x 900 on the desktop.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';

export async function desktopTests({ page, test, check, Skip, harness, shotsDir, scratch, env }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const sql = (kind, query, values = []) =>
    page.evaluate(([k, q, v]) => window.__vorneHarness.invoke(`plugin:sql|${k}`, { db: 'sqlite:vorne.db', query: q, values: v }), [kind, query, values]);
  const stateValue = async (key) => {
    const r = await sql('select', 'SELECT value FROM app_state WHERE key = $1', [key]);
    return r.ok && r.value.length ? r.value[0].value : null;
  };
  const setState = (key, json) =>
    sql('execute', 'INSERT INTO app_state (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value', [key, json]);
  const reload = async () => {
    await page.reload();
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    await page.addScriptTag({ content: harness });
  };
  // Starts from an empty desktop: no stored windows, nothing open. The page writes its layout a
  // moment after the last change, so a change the previous test made can still land after the
  // clear and bring its windows back with the reload: clear until the desktop comes up empty.
  const emptyDesktop = async () => {
    // The welcome card by its own mark: an open assistant greets with the same words, and a
    // minimized window keeps its assistant in the page, hidden.
    const welcome = page.locator('[data-welcome]');
    for (let attempt = 1; ; attempt++) {
      await page.addScriptTag({ content: harness });
      check((await setState('shell.windows', '[]')).ok, 'layout not cleared');
      await reload();
      await welcome.or(page.locator('section[data-window]:visible')).first().waitFor({ timeout: 30_000 });
      if ((await page.locator('section[data-window]').count()) === 0) return;
      const open = await page.locator('section[data-window]').evaluateAll((els) => els.map((el) => el.dataset.window));
      check(attempt < 3, `windows still open after clearing the layout three times: ${open.join(', ')}`);
    }
  };
  const dock = (title) => page.locator(`nav[aria-label="Dock"] button[title="${title}"]`);
  const frameOf = (app) =>
    page.locator(`section[data-window="${app}"]`).evaluate((el) => ({ x: el.offsetLeft, y: el.offsetTop, w: el.offsetWidth, h: el.offsetHeight }));
  const menu = page.locator('header [role="menu"]');
  const openMenu = async (title) => {
    await page.locator(`header [data-menu="${title}"]`).click();
    await menu.waitFor();
  };
  const entries = async () => (await menu.locator('[role="menuitem"]').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim());

  await test('on a 700 x 900 page a fourth window is fitted inside the page and above the dock', async () => {
    await emptyDesktop();
    await page.setViewportSize({ width: 700, height: 900 });
    try {
      for (const [title, app] of [['Folderra', 'archives'], ['Canvix', 'canvix'], ['Command Center', 'command'], ['Vorne', 'vorne']]) {
        await dock(title).click({ timeout: 10_000 });
        await page.waitForSelector(`section[data-window="${app}"]`);
      }
      const f = await frameOf('vorne');
      check(f.w === 652 && f.h === 776 && f.x === 36 && f.y === 44, `the code editor opened at ${JSON.stringify(f)}`);
      check(await page.locator('header [data-app-menu]').innerText() === 'Vorne', 'the menu bar does not name the focused app');
    } finally {
      await page.setViewportSize({ width: 1400, height: 900 });
    }
  });

  await test('the snapshot file is whole JSON at every read while windows change', async () => {
    const file = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne-context.json');
    const seen = new Set();
    let reads = 0;
    let bad = null;
    let polling = true;
    const poll = (async () => {
      while (polling) {
        let text = null;
        try {
          text = readFileSync(file, 'utf8');
        } catch {
          // not written yet
        }
        if (text !== null) {
          reads++;
          try {
            const snap = JSON.parse(text);
            seen.add(JSON.stringify([snap.focused_app, snap.visible_apps]));
          } catch {
            bad ??= text;
          }
        }
        await new Promise((r) => setImmediate(r));
      }
    })();
    // Each dock click focuses another window or puts the focused one away.
    for (const title of ['Folderra', 'Canvix', 'Canvix', 'Vorne', 'Folderra', 'Folderra', 'Command Center']) {
      await dock(title).click();
      await page.waitForTimeout(400);
    }
    await page.waitForTimeout(400);
    polling = false;
    await poll;
    check(bad === null, `a read found a torn snapshot: ${String(bad).slice(0, 200)}`);
    check(reads > 20 && seen.size >= 4, `${reads} reads, ${seen.size} different snapshots`);
    const last = JSON.parse(readFileSync(file, 'utf8'));
    check(last.focused_app === 'command' && !last.visible_apps.includes('archives'), `last snapshot ${JSON.stringify(last)}`);
    check(['active_project', 'active_archives_view', 'open_note', 'active_tab', 'open_file_paths', 'updated_at'].every((k) => k in last),
      `snapshot fields ${Object.keys(last)}`);
  });

  await test('the menu bar shows the app menu and the focused app\'s menus, each entry named by its command', async () => {
    await emptyDesktop();
    await openMenu('__app');
    check(JSON.stringify(await entries()) === JSON.stringify([
      'Control Panel… Ctrl+,', 'Settings…', 'Keyboard Shortcuts Ctrl+/', 'Help', 'Toggle L.U.M.I.S Ctrl+L', 'Spotlight Ctrl+K', 'Quit Ctrl+Q',
    ]), `app menu ${JSON.stringify(await entries())}`);
    await page.keyboard.press('Escape');
    await openMenu('File');
    check(JSON.stringify(await entries()) === JSON.stringify([
      'New Note Ctrl+N', 'New Journal Entry', 'New Project', 'New Mood Board', 'Open Project…', 'Settings…',
    ]), `desktop File ${JSON.stringify(await entries())}`);
    await shot('menu-file');
    // Moving over the next title while a menu is open opens that one instead.
    await page.locator('header [data-menu="Edit"]').hover();
    await page.waitForFunction(() => document.querySelector('header [data-menu="Edit"]')?.getAttribute('aria-expanded') === 'true');
    check(JSON.stringify(await entries()) === JSON.stringify(['Undo Ctrl+Z', 'Redo Ctrl+Shift+Z', 'Cut Ctrl+X', 'Copy Ctrl+C', 'Paste Ctrl+V', 'Select All Ctrl+A']),
      `desktop Edit ${JSON.stringify(await entries())}`);
    await shot('menu-edit');
    await page.mouse.click(700, 400);
    await menu.waitFor({ state: 'detached' });

    await dock('Folderra').click();
    await page.waitForSelector('section[data-window="archives"][data-focused]');
    const titles = await page.locator('header [data-menu]').evaluateAll((els) => els.map((e) => e.textContent));
    check(JSON.stringify(titles) === JSON.stringify(['Folderra', 'File', 'Edit', 'View', 'Insert', 'Format', 'Window']), `titles ${titles}`);
    await openMenu('Format');
    check(JSON.stringify(await entries()) === JSON.stringify(['Bold Ctrl+B', 'Italic Ctrl+I', 'Underline Ctrl+U', 'Strikethrough']), 'Format menu');
    await shot('menu-archives-format');
    await page.keyboard.press('Escape');
    // The tooltip (the title) of a button that opened a menu stays away while the menu is open.
    const share = page.locator('section[data-window="archives"] button[aria-label="Share · import / export"]');
    await share.click();
    await page.locator('[role="menu"]').waitFor();
    check(await share.getAttribute('title') === null, 'the share button\'s tooltip would lie over its menu');
    await page.keyboard.press('Escape');
    await page.locator('[role="menu"]').waitFor({ state: 'detached' });
    check(await share.getAttribute('title') === 'Share · import / export', 'the share button lost its tooltip');
  });

  await test('the shortcut overlay lists the hotkeys by group and filters them; help opens at a section', async () => {
    await page.locator('[data-desktop]').click({ position: { x: 5, y: 300 } });
    await page.keyboard.press('Control+/');
    const overlay = page.locator('[data-shortcut-overlay]');
    await overlay.waitFor();
    const groups = await overlay.locator('h3').allInnerTexts();
    check(JSON.stringify(groups) === JSON.stringify([...groups].sort()) && groups.includes('VIEW'), `groups ${groups}`);
    check((await overlay.innerText()).includes('Show keyboard shortcuts'), 'the overlay misses its own shortcut');
    await shot('shortcuts');
    await overlay.locator('input').fill('ctrl+win');
    const rows = await overlay.locator('section > div').allInnerTexts();
    check(rows.length === 1 && rows[0].includes('Toggle Full Screen'), `filtered ${JSON.stringify(rows)}`);
    await page.keyboard.press('Escape');
    await overlay.waitFor({ state: 'detached' });

    await openMenu('__app');
    await menu.locator('[role="menuitem"]', { hasText: 'Help' }).click();
    const help = page.locator('[data-help]');
    await help.waitFor();
    const sections = await help.locator('nav button').allInnerTexts();
    check(JSON.stringify(sections) === JSON.stringify(['Welcome', 'Shell & Spotlight', 'Folderra', 'Vorne (code)', 'Canvix', 'Sign-in & recovery']),
      `sections ${sections}`);
    const box = await help.boundingBox();
    await help.locator('nav button', { hasText: 'Sign-in & recovery' }).click();
    await help.locator('text=auth.session').waitFor();
    check(JSON.stringify(await help.boundingBox()) === JSON.stringify(box), `help moved from ${JSON.stringify(box)} to ${JSON.stringify(await help.boundingBox())}`);
    check(!/[⌘⌥⇧⌃]/.test(await help.innerText()), 'help names keys by macOS symbols');
    await shot('help');
    await page.mouse.click(10, 450);
    await help.waitFor({ state: 'detached' });
    await openMenu('__app');
    await menu.locator('[role="menuitem"]', { hasText: 'Help' }).click();
    await help.locator('button[aria-label="Close"]').click();
    await help.waitFor({ state: 'detached' });
  });

  await test('in full screen a strip switches between the visible windows and leads out', async () => {
    await dock('Canvix').click();
    await page.waitForSelector('section[data-window="canvix"][data-focused]');
    await openMenu('Window');
    await menu.locator('[role="menuitem"]', { hasText: 'Enter Full Screen' }).click();
    const strip = page.locator('[data-fullscreen-switcher]');
    await strip.waitFor();
    const stripBox = await strip.boundingBox();
    const titleBox = await page.locator('section[data-window="canvix"] [data-titlebar]').boundingBox();
    check(stripBox.y + stripBox.height <= titleBox.y, `the strip ${JSON.stringify(stripBox)} lies on the title ${JSON.stringify(titleBox)}`);
    const names = await strip.locator('button').allInnerTexts();
    check(names.includes('Canvix') && names.includes('Folderra') && names.at(-1).includes('Exit'), `strip ${names}`);
    check(await strip.locator('button[aria-current="true"]').innerText() === 'Canvix', 'the full-screen window is not marked');
    await shot('fullscreen-strip');
    await strip.locator('button', { hasText: 'Folderra' }).click();
    await page.waitForSelector('section[data-window="archives"] button[title="Exit Full Screen (Esc)"]');
    check(await page.locator('section[data-window="canvix"] button[title="Exit Full Screen (Esc)"]').count() === 0, 'two windows in full screen');
    await strip.locator('button[title="Exit Full Screen (Esc)"]').click();
    await strip.waitFor({ state: 'detached' });
  });

  await test('a dropped file reaches the app under the pointer', async () => {
    const dir = join(scratch, 'drops');
    mkdirSync(dir, { recursive: true });
    const path = join(dir, 'photo one.png');
    writeFileSync(path, 'not really a png');
    const body = page.locator('section[data-window="archives"] [data-drop-zone="archives"]');
    await body.waitFor();
    const box = await body.boundingBox();
    const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    const drag = (type, p) =>
      page.evaluate(([t, pt]) => {
        const dt = new DataTransfer();
        dt.items.add(new File(['x'], 'photo one.png', { type: 'image/png' }));
        const target = document.elementFromPoint(pt.x, pt.y);
        return target.dispatchEvent(new DragEvent(t, { bubbles: true, cancelable: true, dataTransfer: dt, clientX: pt.x, clientY: pt.y }));
      }, [type, p]);
    await drag('dragenter', at);
    await drag('dragover', at);
    const overlay = page.locator('section[data-window="archives"] [data-drop-overlay]');
    await overlay.locator('text=Drop to capture').waitFor();
    await shot('drop-hover');
    // The page's drop says where; the native window's event brings the paths.
    check((await drag('drop', at)) === false, 'the page did not take the drop for itself');
    await overlay.waitFor({ state: 'detached' });
    await page.evaluate((p) => window.__vorneHarness.invoke('plugin:event|emit', { event: 'vorne://file-drop', payload: { paths: [p] } }), path);
    // Folderra stores what it is given in its media library.
    const captured = async (name) => (await sql('select', 'SELECT 1 FROM assets WHERE original_name = $1', [name])).value?.length ?? 0;
    for (let i = 0; i < 100 && (await captured('photo one.png')) === 0; i++) await page.waitForTimeout(100);
    check((await captured('photo one.png')) === 1, 'the dropped file was not captured');

    // Dropped on the bare desktop, the files go nowhere, even with Folderra focused.
    await page.evaluate(() => window.__vorneHarness.invoke('plugin:event|emit', { event: 'noop', payload: null }));
    const other = join(dir, 'elsewhere.txt');
    await drag('dragenter', { x: 5, y: 300 });
    await drag('drop', { x: 5, y: 300 });
    await page.evaluate((p) => window.__vorneHarness.invoke('plugin:event|emit', { event: 'vorne://file-drop', payload: { paths: [p] } }), other);
    await page.waitForTimeout(500);
    check((await captured('elsewhere.txt')) === 0, 'a drop outside every zone reached Folderra');
    // The profile goes back to holding no user data (the walkthrough below depends on it).
    check((await sql('execute', "DELETE FROM assets WHERE original_name = 'photo one.png'")).ok, 'captured asset not removed');
  });

  await test('twelve unread notifications read "9+"; a failing command shows its error in a toast', async () => {
    await reload();
    // Any dock tile whose command is not there yet fails when clicked.
    const toast = page.locator('[data-toast="error"]');
    let tile = null;
    let command = null;
    for (const [title, id] of [['Control Panel (Ctrl+,)', 'controlpanel.open'], ['Summon L.U.M.I.S (Ctrl+L)', 'lumis.toggle'], ['Spotlight (Ctrl+K)', 'palette.open']]) {
      await dock(title).click();
      try {
        await toast.waitFor({ timeout: 1500 });
      } catch {
        await page.keyboard.press('Escape');
        await reload();
        continue;
      }
      [tile, command] = [dock(title), id];
      break;
    }
    if (!tile) throw new Skip('every dock command is there now; this test needs one that fails');
    check((await toast.innerText()).includes(`unknown command: ${command}`), `toast ${await toast.innerText()}`);
    for (let i = 1; i < 12; i++) await tile.click();
    const bell = page.locator('header [data-bell]');
    await page.waitForFunction(() => document.querySelector('header [data-bell]')?.title === '12 new notifications');
    check(await bell.locator('[data-bell-badge]').innerText() === '9+', 'badge');
    check(await toast.count() === 1, 'the same failure stacked up instead of replacing its toast');
    await shot('bell-unread');
    await toast.locator('button[title="Dismiss"]').click();
    await toast.waitFor({ state: 'detached' });
  });

  await test('the welcome card lists recent projects, and one clicked opens the code editor on it', async () => {
    const root = join(scratch, 'welcome-projects');
    const now = Date.now();
    const projects = ['orchard', 'harbour', 'meadow'].map((name, i) => ({ id: `welcome-${name}`, name, path: join(root, name), at: now - i * 1000 }));
    for (const p of projects) {
      mkdirSync(p.path, { recursive: true });
      check((await sql('execute', 'INSERT INTO projects (id, name, root_path, last_opened_at) VALUES ($1, $2, $3, $4)', [p.id, p.name, p.path, p.at])).ok, `project ${p.name} not stored`);
    }
    // With nothing counted the card greets a first run instead; one note makes it list.
    check((await sql('execute', "INSERT INTO notes (id, title, blocks_json, created_at, updated_at) VALUES ('welcome-note', 'Welcome note', '[]', $1, $1)", [now])).ok, 'note not stored');
    try {
      await emptyDesktop();
      const listed = page.locator('[data-welcome-project]');
      await listed.first().waitFor({ timeout: 10_000 });
      const names = await listed.evaluateAll((els) => els.map((el) => el.dataset.welcomeProject));
      check(JSON.stringify(names.slice(0, 3)) === '["orchard","harbour","meadow"]', `listed ${names.join(', ')}`);
      await page.locator('[data-welcome-project="harbour"]').click();
      await page.waitForSelector('section[data-window="vorne"]', { timeout: 30_000 });
      await page.locator('[data-status-bar]', { hasText: 'harbour' }).waitFor({ timeout: 30_000 });
    } finally {
      await sql('execute', "DELETE FROM projects WHERE id LIKE 'welcome-%'");
      await sql('execute', "DELETE FROM notes WHERE id = 'welcome-note'");
      await sql('execute', "DELETE FROM app_state WHERE key = 'last_project_id'");
      await emptyDesktop();
    }
  });

  await test('the walkthrough shows once when never completed, and is remembered when done', async () => {
    check((await sql('execute', "DELETE FROM app_state WHERE key = 'onboarding.completed'")).ok, 'key not removed');
    await reload();
    const card = page.locator('[data-walkthrough-card]');
    await card.waitFor({ timeout: 10_000 });
    const first = await card.textContent();
    check(first.includes('Step 1 of 5') && first.includes('Your dock'), first);
    const cut = await page.locator('[data-walkthrough-cutout]').boundingBox();
    const dockBox = await page.locator('[data-walkthrough="dock"]').boundingBox();
    check(Math.abs(cut.x - (dockBox.x - 10)) < 1 && Math.abs(cut.width - (dockBox.width + 20)) < 1, `cut-out ${JSON.stringify(cut)} for ${JSON.stringify(dockBox)}`);
    const cardBox = await card.boundingBox();
    check(cardBox.width === 312 && Math.abs(cardBox.y + cardBox.height - (dockBox.y - 26)) < 1, `card ${JSON.stringify(cardBox)}`);
    await shot('walkthrough');
    await page.keyboard.press('ArrowRight');
    await card.locator('text=Spotlight · Ctrl+K').waitFor();
    for (const title of ['Folderra · Ctrl+1', 'Vorne · Ctrl+2', 'Canvix · Ctrl+3']) {
      await card.locator('button', { hasText: 'Next' }).click();
      await card.locator(`text=${title}`).waitFor();
    }
    check(await card.locator('button', { hasText: 'Done' }).count() === 1, 'the last step offers no Done');
    await page.keyboard.press('ArrowLeft');
    await card.locator('text=Vorne · Ctrl+2').waitFor();
    await page.keyboard.press('Enter');
    await card.locator('button', { hasText: 'Done' }).click();
    await card.waitFor({ state: 'detached' });
    let stored = null;
    for (let i = 0; i < 50 && stored === null; i++) {
      stored = await stateValue('onboarding.completed');
      if (stored === null) await page.waitForTimeout(100);
    }
    check(stored === 'true', `stored ${stored}`);
    await reload();
    await page.waitForTimeout(800);
    check(await card.count() === 0, 'the tour came back after it was done');
  });

  // Where the window draws without compositing, a toolkit's overlay scrollbar is painted above
  // every window; the page draws each scroller's bar itself, in its place in the stacking order.
  await test('every scroller, in any window, has the page\'s own scrollbar', async () => {
    await emptyDesktop();
    // The browser under test hides scrollbars, so the rules are read: they hold for any element.
    const rules = await page.evaluate(() => {
      const out = {};
      for (const sheet of document.styleSheets) {
        let list = [];
        try {
          list = sheet.cssRules;
        } catch {
          // a sheet of another origin cannot be read
        }
        for (const rule of list) {
          for (const selector of (rule.selectorText ?? '').split(',').map((t) => t.trim())) {
            if (!selector.startsWith('::-webkit-scrollbar')) continue;
            // The build may split a rule (a fallback colour first): what any of them sets counts.
            const seen = (out[selector] ??= {});
            seen.width ||= rule.style.width;
            seen.color ||= rule.style.backgroundColor;
          }
        }
      }
      return out;
    });
    check(rules['::-webkit-scrollbar']?.width === '10px', `bar ${JSON.stringify(rules)}`);
    check(/rgb|color-mix/.test(rules['::-webkit-scrollbar-thumb']?.color ?? ''), `thumb ${JSON.stringify(rules)}`);
  });

  // The tests after these expect a desktop on which no app chunk has loaded yet.
  await emptyDesktop().catch((e) => console.log(`[e2e] desktop not emptied: ${e}`));
}
