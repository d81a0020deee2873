// Browser tests of Folderra's media library and mood boards against the real native asset store:
// files imported through the dialog and pasted into the page, previews served through the asset
// scope, boards with their cover and tile order, bulk deletion, and automatic tagging's failure.
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const fixtures = join(dirname(fileURLToPath(import.meta.url)), 'fixtures');
const sha = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

export default async function archivesMedia({ page, test, check, harness, shotsDir, env, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const assetsDir = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'assets');
  const sql = (kind, query, values = []) =>
    page.evaluate(([k, q, v]) => window.__vorneHarness.invoke(`plugin:sql|${k}`, { db: 'sqlite:vorne.db', query: q, values: v }), [kind, query, values]);
  const rows = async (query, values) => {
    const r = await sql('select', query, values);
    check(r.ok, `select failed: ${r.error}`);
    return r.value;
  };
  const poll = (fn, what, tries = 100) => pollUntil(fn, what, tries * 100);
  const win = page.locator('section[data-window="archives"]');
  const openFolderra = async () => {
    if ((await win.count()) === 0) await page.locator('nav[aria-label="Dock"] button[title="Folderra"]').click({ timeout: 10_000 });
    await win.locator('[data-archives]').waitFor({ timeout: 15_000 });
    if ((await win.evaluate((el) => el.offsetWidth)) < 1300) await win.locator('button[title="Maximize"]').click();
  };
  const view = (name) => win.locator(`[data-view-entry="${name}"]`).click();
  const asset = async (originalName) => (await rows('SELECT * FROM assets WHERE original_name = $1 ORDER BY created_at DESC', [originalName]))[0];
  const answerMessages = async (answer, seen) => {
    await page.route('**/ipc/plugin%3Adialog%7Cmessage', (route) => {
      seen.push(JSON.parse(route.request().postData()));
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
    });
    return () => page.unroute('**/ipc/plugin%3Adialog%7Cmessage');
  };
  const importFiles = async (names) => {
    await page.route('**/ipc/plugin%3Adialog%7Copen', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(names.map((n) => join(fixtures, n))) }));
    await view('media');
    await win.locator('[data-archives-toolbar] button', { hasText: 'Import media' }).click();
    for (const n of names) await poll(() => asset(n), `the row of ${n}`);
    await page.unroute('**/ipc/plugin%3Adialog%7Copen');
  };

  await page.addScriptTag({ content: harness });

  await test('"Import media" stores exact copies, records them and shows the picture', async () => {
    await openFolderra();
    await importFiles(['sunset.png', 'wave.webm', 'notes.pdf']);
    const png = await asset('sunset.png');
    check(png.kind === 'image' && png.mime_type === 'image/png' && png.title === 'sunset.png', `png row ${JSON.stringify(png)}`);
    check(png.file_path === join(assetsDir, `${png.id}.png`), `stored at ${png.file_path}`);
    check(sha(png.file_path) === sha(join(fixtures, 'sunset.png')), 'the stored copy differs from the source');
    check((await asset('wave.webm')).kind === 'video' && (await asset('notes.pdf')).kind === 'doc', 'kinds of the video and the PDF');
    const img = win.locator('[data-asset-tile="sunset.png"] img');
    await img.waitFor({ timeout: 10_000 });
    await poll(() => img.evaluate((el) => el.complete && el.naturalWidth === 96), 'the picture to load through the asset route');
    const tabs = await win.locator('[data-kind-tab]').allInnerTexts();
    check(tabs[0].includes('All') && /Images · [1-9]/.test(tabs[1]), `kind tabs ${tabs.join(' | ')}`);
    await shot('archives-media-grid');
  });

  await test('a tile opens the preview; the asset route refuses paths outside the scope', async () => {
    await win.locator('[data-asset-tile="sunset.png"]').click();
    const preview = win.locator('[data-asset-preview]');
    await preview.waitFor({ timeout: 5_000 });
    check((await preview.innerText()).includes('image · 508 B'), `preview header ${await preview.innerText()}`);
    await shot('archives-media-preview');
    // "Open in default app" hands the stored path to the opener and says so when that fails.
    const opened = [];
    await page.route('**/ipc/plugin%3Aopener%7Copen_path', (route) => {
      opened.push(JSON.parse(route.request().postData()));
      route.fulfill({ status: 400, contentType: 'text/plain', body: 'no application knows this file' });
    });
    await preview.locator('button', { hasText: 'Open in default app' }).click();
    const failed = page.locator('[data-toast="error"]', { hasText: "Couldn't open the file" });
    await failed.waitFor({ timeout: 5_000 });
    check((await failed.innerText()).includes('no application knows this file'), `toast ${await failed.innerText()}`);
    await page.unroute('**/ipc/plugin%3Aopener%7Copen_path');
    check(opened.length === 1 && opened[0].path === (await asset('sunset.png')).file_path, `opener asked ${JSON.stringify(opened)}`);
    await failed.locator('button[title="Dismiss"]').click({ timeout: 5000 }).catch(() => {});
    await page.keyboard.press('Escape');
    await preview.waitFor({ state: 'detached', timeout: 5_000 });
    const outside = await page.evaluate(async (p) => (await fetch(`/asset/${encodeURIComponent(p)}`)).status, join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db'));
    check(outside === 403, `a database fetch answered ${outside}`);
    const png = await asset('sunset.png');
    const headers = await page.evaluate(async (p) => {
      const r = await fetch(`/asset/${encodeURIComponent(p)}`);
      return [r.status, r.headers.get('content-type'), r.headers.get('x-content-type-options')];
    }, png.file_path);
    check(JSON.stringify(headers) === '[200,"image/png","nosniff"]', `asset answer ${JSON.stringify(headers)}`);
  });

  await test('a PNG pasted into the window is stored from its bytes', async () => {
    const calls = [];
    const seen = (r) => r.url().includes('/ipc/asset_store_bytes') && calls.push(r.url());
    page.on('request', seen);
    await win.locator('[data-media-view]').click({ position: { x: 5, y: 5 } });
    const b64 = readFileSync(join(fixtures, 'sunset.png')).toString('base64');
    await page.evaluate((data) => {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], 'clipboard-shot.png', { type: 'image/png' }));
      document.activeElement?.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true }));
    }, b64);
    const row = await poll(() => asset('clipboard-shot.png'), 'the pasted asset row');
    page.off('request', seen);
    check(calls.length === 1, `asset_store_bytes calls: ${calls.length}`);
    check(sha(row.file_path) === sha(join(fixtures, 'sunset.png')), 'the pasted copy differs');
    await win.locator('[data-asset-tile="clipboard-shot.png"]').waitFor({ timeout: 5_000 });
  });

  await test('a board takes its first asset as cover, passes it on, and keeps the dragged order', async () => {
    await view('mood');
    await win.locator('[data-archives-toolbar] button', { hasText: 'New board' }).click();
    const input = page.locator('[data-prompt-dialog] input');
    await input.fill('Coast');
    await input.press('Enter');
    await win.locator('[data-board-detail="Coast"]').waitFor({ timeout: 10_000 });
    const board = (await rows("SELECT id FROM mood_boards WHERE title = 'Coast' ORDER BY created_at DESC"))[0];
    for (const name of ['sunset.png', 'wave.webm', 'notes.pdf']) {
      await win.locator('button', { hasText: 'Add asset' }).click();
      await win.locator(`[data-asset-picker] [data-pick-asset="${name}"]`).first().click();
      await win.locator(`[data-board-tile="${name}"]`).waitFor({ timeout: 5_000 });
    }
    const png = await asset('sunset.png');
    const webm = await asset('wave.webm');
    const members = () => rows('SELECT asset_id FROM mood_board_assets WHERE board_id = $1 ORDER BY position', [board.id]).then((r) => r.map((x) => x.asset_id));
    check((await rows('SELECT cover_asset_id FROM mood_boards WHERE id = $1', [board.id]))[0].cover_asset_id === png.id, 'the first asset is not the cover');
    const before = await members();
    await win.locator('[data-board-tile="sunset.png"]').dragTo(win.locator('[data-board-tile="wave.webm"]'));
    await poll(async () => (await members())[1] === png.id, 'the dragged order in the database');
    const after = await members();
    check(after[0] === before[1] && after[1] === before[0] && after[2] === before[2], `order ${JSON.stringify(before)} -> ${JSON.stringify(after)}`);
    await shot('archives-mood-board');
    const tile = win.locator('[data-board-tile="sunset.png"]');
    await tile.hover();
    await tile.locator('button[title="Remove from board"]').click();
    await poll(async () => (await rows('SELECT cover_asset_id FROM mood_boards WHERE id = $1', [board.id]))[0].cover_asset_id === webm.id, 'the cover passed on');
    await win.locator('button[title="Back to boards"]').click();
    await win.locator('[data-board-card="Coast"]').waitFor({ timeout: 5_000 });
    check((await win.locator('[data-board-card="Coast"]').innerText()).includes('2 items'), 'the board card count');
    await shot('archives-mood-list');
  });

  await test('Escape closes the board picker and the asset picker first; the Media selection survives it', async () => {
    await view('media');
    const png = await asset('sunset.png');
    const board = (await rows("SELECT id FROM mood_boards WHERE title = 'Coast' ORDER BY created_at DESC"))[0];
    await win.locator('[data-asset-tile="sunset.png"]').click({ modifiers: ['Control'] });
    await win.locator('[data-asset-tile="wave.webm"]').click({ modifiers: ['Control'] });
    const bar = win.locator('[data-selection-bar]');
    await bar.filter({ hasText: '2 assets selected' }).waitFor({ timeout: 10_000 });
    const picker = win.locator('[data-board-picker]');
    await bar.locator('button', { hasText: 'Add to board…' }).click();
    await picker.waitFor({ timeout: 10_000 });
    await shot('archives-board-picker');
    await page.keyboard.press('Escape');
    await picker.waitFor({ state: 'detached', timeout: 10_000 });
    check((await bar.innerText()).includes('2 assets selected'), `the selection went with the picker: ${await bar.innerText()}`);

    // The same selection still reaches a board.
    await bar.locator('button', { hasText: 'Add to board…' }).click();
    await picker.locator('[data-board-choice="Coast"]').click({ timeout: 10_000 });
    await poll(async () => (await rows('SELECT 1 FROM mood_board_assets WHERE board_id = $1 AND asset_id = $2', [board.id, png.id])).length === 1,
      'the picked board to hold the asset', 200);
    await bar.waitFor({ state: 'detached', timeout: 10_000 });

    // Without a picker, Escape is the view's again.
    await win.locator('[data-asset-tile="sunset.png"]').click({ modifiers: ['Control'] });
    await bar.waitFor({ timeout: 10_000 });
    await page.keyboard.press('Escape');
    await bar.waitFor({ state: 'detached', timeout: 10_000 });

    await view('mood');
    await win.locator('[data-board-card="Coast"]').click();
    await win.locator('[data-board-detail="Coast"]').waitFor({ timeout: 10_000 });
    const assetPicker = win.locator('[data-asset-picker]');
    await win.locator('button', { hasText: 'Add asset' }).click();
    await assetPicker.waitFor({ timeout: 10_000 });
    await page.keyboard.press('Escape');
    await assetPicker.waitFor({ state: 'detached', timeout: 10_000 });
    check((await win.locator('[data-board-detail="Coast"]').count()) === 1, 'Escape left the board');
    await win.locator('button[title="Back to boards"]').click();
  });

  await test('a library asset dropped into a note becomes an image block with its caption', async () => {
    const png = await asset('sunset.png');
    await view('notes');
    await win.locator('[data-archives-toolbar] button', { hasText: 'New note' }).click();
    const title = win.locator('[data-note-title]');
    await title.waitFor({ timeout: 15_000 });
    await title.fill('Coast trip');
    const noteId = await poll(async () => (await rows("SELECT id FROM notes WHERE title = 'Coast trip'"))[0]?.id, 'the note row');
    await win.locator('[data-note-body] .bn-editor').click();
    await page.keyboard.type('Photos from the coast');
    await win.locator('[data-note-body]').evaluate((el, path) => {
      const dt = new DataTransfer();
      dt.setData('application/x-vorne-asset', path);
      el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, png.file_path);
    const img = win.locator('[data-note-body] img');
    await img.waitFor({ timeout: 10_000 });
    await poll(() => img.evaluate((el) => el.complete && el.naturalWidth === 96), 'the picture in the note');
    const stored = await poll(async () => {
      const b = (await rows('SELECT blocks_json FROM notes WHERE id = $1', [noteId]))[0].blocks_json;
      return b.includes('"type":"image"') ? JSON.parse(b) : null;
    }, 'the image block saved');
    const block = stored.find((x) => x.type === 'image');
    check(block.props.url === `/asset/${encodeURIComponent(png.file_path)}` && block.props.caption === 'sunset.png', `image block ${JSON.stringify(block)}`);
    await shot('archives-note-drop');
  });

  await test('bulk delete asks once and removes both files from the assets folder', async () => {
    await view('media');
    const png = await asset('sunset.png');
    const pasted = await asset('clipboard-shot.png');
    await win.locator('[data-asset-tile="sunset.png"]').click({ modifiers: ['Control'] });
    await win.locator('[data-asset-tile="clipboard-shot.png"]').click({ modifiers: ['Control'] });
    const bar = win.locator('[data-selection-bar]');
    check((await bar.innerText()).includes('2 assets selected'), `selection bar ${await bar.innerText()}`);
    const seen = [];
    const off = await answerMessages(true, seen);
    await bar.locator('button', { hasText: 'Delete' }).click();
    await poll(() => !existsSync(png.file_path) && !existsSync(pasted.file_path), 'both files to leave the assets folder');
    await off();
    check(seen.length === 1 && seen[0].message === 'Delete 2 assets? This removes the files from your Archives.' && seen[0].title === 'Delete assets',
      `asked ${JSON.stringify(seen)}`);
    check((await rows('SELECT id FROM assets WHERE id IN ($1, $2)', [png.id, pasted.id])).length === 0, 'rows left behind');
    const names = readdirSync(assetsDir);
    check(!names.some((n) => n.startsWith(png.id) || n.startsWith(pasted.id)), `assets folder ${names.join(' ')}`);
  });

  await test('with media consent, a failing model shows "Automatic media tagging failed" with its text', async () => {
    await sql('execute', "INSERT INTO app_state (key, value) VALUES ('ai.background', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      [JSON.stringify({ version: 1, permissions: { notes: false, assets: true } })]);
    // Every connector the router may pick refuses with one known text.
    const refuse = (route) => route.fulfill({ status: 400, contentType: 'text/plain', body: 'model stand-in is offline' });
    for (const cmd of ['claude_send', 'cli_send', 'runtime_send', 'pi_oneshot', 'messages_chat_run', 'cursor_send']) await page.route(`**/ipc/${cmd}`, refuse);
    await page.reload();
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    await page.addScriptTag({ content: harness });
    await openFolderra();
    await importFiles(['sunset.png']);
    const toast = page.locator('[data-toast]', { hasText: 'Automatic media tagging failed' });
    await toast.waitFor({ timeout: 20_000 });
    const text = await toast.innerText();
    check(text.includes('model stand-in is offline'), `toast ${text}`);
    await shot('archives-media-tagging-failed');
    await toast.locator('button[title="Dismiss"]').click({ timeout: 5000 }).catch(() => {});
    for (const cmd of ['claude_send', 'cli_send', 'runtime_send', 'pi_oneshot', 'messages_chat_run', 'cursor_send']) await page.unroute(`**/ipc/${cmd}`);
    await sql('execute', "DELETE FROM app_state WHERE key = 'ai.background'");
    // The suites after this one start without the consent.
    await page.reload();
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    await page.addScriptTag({ content: harness });
  });
}
