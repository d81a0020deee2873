// Browser tests of the code editor: a project opened from the dock, its panels, editing and saving,
// the file tree's refusals, media, restored panels, quick open, find in files, the preview and the
// agent actions over the UI bridge. Only the native dialogs are stood in for.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { closeSync, mkdirSync, openSync, readFileSync, renameSync, rmSync, writeFileSync, ftruncateSync, existsSync, statSync } from 'node:fs';
import { join } from 'node:path';

export default async function editorTests({ page, test, check, harness, shotsDir, scratch, env, bridge, buildDir, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `editor-${name}.png`) });
  const sql = (kind, query, values = []) =>
    page.evaluate(([k, q, v]) => window.__vorneHarness.invoke(`plugin:sql|${k}`, { db: 'sqlite:vorne.db', query: q, values: v }), [kind, query, values]);
  const reload = async () => {
    await page.reload();
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    await page.addScriptTag({ content: harness });
  };
  const win = page.locator('section[data-window="vorne"]');
  const until = (what, fn, tries = 200) => pollUntil(fn, what, tries * 100);

  // The project on disk.
  const proj = join(scratch, 'editor-project');
  mkdirSync(join(proj, 'src'), { recursive: true });
  mkdirSync(join(proj, 'docs'), { recursive: true });
  writeFileSync(join(proj, 'src/a.ts'), 'export const a = 1;\n// needle one\n');
  writeFileSync(join(proj, 'src/b.ts'), 'export const b = 2;\n// needle two\n// needle three\n');
  writeFileSync(join(proj, 'src/c.ts'), 'export const c = 3;\n');
  writeFileSync(join(proj, 'blob.bin'), Buffer.from([0, 159, 146, 150, 255, 0, 1, 2]));
  writeFileSync(
    join(proj, 'README.md'),
    '# Project notes\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n<img src=x onerror="window.__pwned=1">\n\n<a href="javascript:window.__pwned=2">link</a>\n\n' +
      '<img src="docs/logo.svg" alt="the logo">\n',
  );
  writeFileSync(join(proj, 'docs/logo.svg'), '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect width="40" height="20" fill="#39ff88"/></svg>\n');
  // A sparse 200 MiB clip: only its size matters.
  const clip = openSync(join(proj, 'clip.mp4'), 'w');
  ftruncateSync(clip, 200 * 1024 * 1024);
  closeSync(clip);
  // Text in Latin-1, and a log of 20 MiB beyond what the editor reads: 2 MB of lines, then a sparse rest.
  writeFileSync(join(proj, 'latin1.txt'), Buffer.from('caf\xe9 cr\xe8me\n', 'latin1'));
  const logLine = (i) => `${String(i).padStart(6, '0')} GET /api/items 200 ü\n`;
  writeFileSync(join(proj, 'big.log'), Array.from({ length: 60_000 }, (_, i) => logLine(i)).join(''));
  const log = openSync(join(proj, 'big.log'), 'r+');
  ftruncateSync(log, 20 * 1024 * 1024);
  closeSync(log);
  writeFileSync(join(proj, 'src/util.ts'), 'export const other = 0;\nexport function helper() {\n  return 1;\n}\n');
  writeFileSync(join(proj, 'src/main.ts'), "import { helper } from './util';\nhelper();\nzzzunknown;\n");
  const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  writeFileSync(join(proj, 'logo.png'), Buffer.from(PNG, 'base64'));
  mkdirSync(join(proj, 'locked'));
  writeFileSync(join(proj, 'locked/x.ts'), 'let x = 0;\n');

  // Native dialogs answer from here; each request's arguments are kept for the checks.
  const dialogs = [];
  let folderAnswer = proj;
  let messageAnswer = true;
  await page.route(
    (url) => url.pathname.endsWith('/ipc/plugin%3Adialog%7Copen') || url.pathname.endsWith('/ipc/plugin%3Adialog%7Cmessage'),
    async (route) => {
      const open = route.request().url().endsWith('open');
      dialogs.push({ op: open ? 'open' : 'message', args: JSON.parse(route.request().postData() || '{}') });
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(open ? folderAnswer : messageAnswer) });
    },
  );

  const tabsByPanel = () =>
    win.locator('[data-panel]').evaluateAll((els) =>
      els.map((p) => [...p.querySelectorAll('[data-tab]')].map((t) => t.getAttribute('data-tab'))),
    );
  const activeTab = () => win.locator('[data-panel] [data-tab][data-active]').evaluateAll((els) => els.map((e) => e.getAttribute('data-tab')));
  const treeItem = (rel) => win.locator(`[data-tree-item="${join(proj, rel)}"]`);
  // A click that lands while the window is still settling (a toast leaving, a panel laid out
  // again) can miss the row: the row is clicked again until its tab shows.
  const openFromTree = async (rel) => {
    const tab = win.locator(`[data-tab="${rel.split('/').pop()}"]`).first();
    await until(`${rel} opened from the tree`, async () => {
      if (await tab.isVisible().catch(() => false)) return true;
      await treeItem(rel).click({ timeout: 5_000 }).catch(() => {});
      return tab.waitFor({ timeout: 5_000 }).then(() => true, () => false);
    });
  };

  page.setDefaultTimeout(20_000);
  await page.addScriptTag({ content: harness });

  await test('a folder opened from the dock shows explorer, preview and Vornix at 16, 60 and 24 %', async () => {
    await sql('execute', "INSERT INTO app_state (key, value) VALUES ('shell.windows', '[]') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    await reload();
    await page.locator('nav[aria-label="Dock"] button[title="Vorne"]').click({ timeout: 10_000 });
    // The editor's code loads on its first opening, which a busy machine takes a while for.
    await win.locator('[data-vorne-home]').waitFor({ timeout: 60_000 });
    await win.locator('text=Open your first project').waitFor();
    await shot('home');
    await win.locator('button', { hasText: 'Open folder' }).click();
    await win.locator('[data-workspace]').waitFor({ timeout: 10_000 });
    const asked = dialogs.find((d) => d.op === 'open');
    check(asked?.args.title === 'Open project folder' && asked.args.directory === true, `dialog ${JSON.stringify(asked)}`);
    const box = await win.locator('[data-workspace]').boundingBox();
    const widths = await win.locator('[data-panel]').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width));
    const want = [16, 60, 24].map((p) => (box.width * p) / 100);
    check(widths.length === 3 && widths.every((w, i) => Math.abs(w - want[i]) <= 1), `widths ${widths} of ${box.width}`);
    check(JSON.stringify(await tabsByPanel()) === JSON.stringify([['Explorer'], ['Preview'], ['Vornix']]), `tabs ${JSON.stringify(await tabsByPanel())}`);
    await treeItem('src/a.ts').waitFor({ timeout: 10_000 });
  });

  await test('files open as tabs of one editor group beside the preview; an open file only activates its tab', async () => {
    await openFromTree('src/a.ts');
    await openFromTree('src/b.ts');
    const expect = JSON.stringify([['Explorer'], ['Preview'], ['a.ts', 'b.ts'], ['Vornix']]);
    check(JSON.stringify(await tabsByPanel()) === expect, `tabs ${JSON.stringify(await tabsByPanel())}`);
    await treeItem('src/a.ts').click();
    check(JSON.stringify(await tabsByPanel()) === expect, `reopened: ${JSON.stringify(await tabsByPanel())}`);
    check((await activeTab()).includes('a.ts'), `active ${await activeTab()}`);
    await shot('workspace');
  });

  const typeInto = async (name, text) => {
    const editor = win.locator(`[data-panel]:has([data-tab="${name}"][data-active]) .monaco-editor .view-lines`);
    await editor.waitFor({ timeout: 30_000 });
    // The lines element is as wide as the text; its middle can lie beyond a narrow panel.
    await editor.click({ position: { x: 4, y: 4 } });
    await page.keyboard.press('Control+End');
    await page.keyboard.type(text);
  };

  await test('typing shows "● unsaved" and mod+s writes the buffer to disk', async () => {
    await typeInto('a.ts', 'export const typed = true;');
    await win.locator('[data-unsaved]', { hasText: '● unsaved' }).waitFor();
    await page.keyboard.press('Control+s');
    await win.locator('[data-unsaved]').waitFor({ state: 'detached', timeout: 10_000 });
    const disk = readFileSync(join(proj, 'src/a.ts'), 'utf8');
    check(disk === 'export const a = 1;\n// needle one\nexport const typed = true;', `disk ${JSON.stringify(disk)}`);
  });

  await test('a click on a file tab gives its editor the keys', async () => {
    const keysIn = () => page.evaluate(() => document.activeElement?.closest('[data-editor-path]')?.getAttribute('data-editor-path') ?? null);
    for (const [name, rel] of [['b.ts', 'src/b.ts'], ['a.ts', 'src/a.ts'], ['a.ts', 'src/a.ts']]) {
      // The keys elsewhere first: in the explorer's tree.
      await treeItem('docs').focus();
      check((await keysIn()) === null, 'an editor kept the keys');
      await win.locator(`[data-tab="${name}"]`).click();
      await until(`${name} has the keys`, async () => (await keysIn()) === join(proj, rel));
    }
    const lines = win.locator('[data-panel]:has([data-tab="a.ts"][data-active]) .monaco-editor .view-lines');
    await page.keyboard.type('qzx');
    await lines.getByText('qzx', { exact: false }).waitFor();
    await page.keyboard.press('Control+z');
    await until('the typing undone', async () => !(await lines.innerText()).includes('qzx'));
  });

  await test('a save that cannot reach the disk says so and the tab stays unsaved', async () => {
    await openFromTree('locked/x.ts');
    await typeInto('x.ts', 'x = 1;');
    // The folder becomes a plain file, so no write can land there (root ignores permission bits).
    renameSync(join(proj, 'locked'), join(scratch, 'locked-away'));
    writeFileSync(join(proj, 'locked'), '');
    await page.keyboard.press('Control+s');
    // The file is gone from under the buffer: the save asks before writing it back.
    const gone = win.locator('[data-choice-dialog]', { hasText: 'x.ts is gone from disk' });
    await gone.waitFor();
    await gone.locator('[data-choice="overwrite"]').click();
    const t = page.locator('[data-toast="error"]', { hasText: 'File was not saved' });
    await t.waitFor({ timeout: 10_000 }).catch(async (e) => {
      await shot('save-failed-debug');
      throw e;
    });
    check(
      (await t.innerText()).includes('Check your editor buffer and retry Save before quitting. No successful save was acknowledged.'),
      `toast ${await t.innerText()}`,
    );
    check((await win.locator('[data-tab="x.ts"] [data-dirty]').innerText()) === '●', 'the tab lost its mark');
    await win.locator('[data-unsaved]').waitFor();
    await t.locator('button').last().click({ timeout: 5000 }).catch(() => {});
    // Leave nothing unsaved behind: close the tab without saving.
    await win.locator('[data-tab="x.ts"]').click();
    await page.keyboard.press('Control+w');
    const asked = win.locator('[data-choice-dialog]', { hasText: 'x.ts has unsaved changes.' });
    await asked.waitFor();
    const buttons = await asked.locator('button').allInnerTexts();
    check(JSON.stringify(buttons) === JSON.stringify(['Save', "Don't Save", 'Cancel']), `buttons ${JSON.stringify(buttons)}`);
    await asked.locator('[data-choice="discard"]').click();
    await win.locator('[data-tab="x.ts"]').waitFor({ state: 'detached' });
    rmSync(join(proj, 'locked'));
  });

  await test('closing one of two split tabs of an unsaved file asks nothing; closing the last one asks', async () => {
    await openFromTree('src/c.ts');
    await typeInto('c.ts', '// split edit');
    const tabs = win.locator('[data-tab="c.ts"]');
    await page.keyboard.press('Control+\\');
    await until('c.ts in two panels', async () => (await tabs.count()) === 2);
    // The copy in the new panel has the keys.
    await page.keyboard.press('Control+w');
    await until('c.ts in one panel', async () => (await tabs.count()) === 1);
    check((await win.locator('[data-choice-dialog]').count()) === 0, 'closing the copy asked');
    check((await tabs.locator('[data-dirty]').count()) === 1, 'the edits went with the copy');
    await tabs.click();
    await page.keyboard.press('Control+w');
    const asked = win.locator('[data-choice-dialog]', { hasText: 'c.ts has unsaved changes.' });
    await asked.waitFor();
    await asked.locator('[data-choice="discard"]').click();
    await tabs.waitFor({ state: 'detached' });
    check(readFileSync(join(proj, 'src/c.ts'), 'utf8') === 'export const c = 3;\n', 'the discarded edits were written');
  });

  await test('renaming a folder with unsaved edits inside is refused and nothing moves', async () => {
    await typeInto('b.ts', ' ');
    await win.locator('[data-unsaved]').waitFor();
    await treeItem('src').click({ button: 'right' });
    await page.locator('[role="menu"] >> text=Rename…').click();
    const input = page.locator('dialog[open] input');
    await input.fill('lib');
    await page.keyboard.press('Enter');
    const t = page.locator('[data-toast="error"]', { hasText: "Couldn't rename src" });
    await t.waitFor({ timeout: 10_000 });
    check((await t.innerText()).includes('Save the affected file edits before renaming this path. Nothing was renamed.'), await t.innerText());
    check(existsSync(join(proj, 'src/b.ts')) && !existsSync(join(proj, 'lib')), 'the folder moved');
    await page.keyboard.press('Control+z');
    await win.locator('[data-tab="b.ts"]').click();
    await page.keyboard.press('Control+s');
    await win.locator('[data-tab="b.ts"] [data-dirty]').waitFor({ state: 'detached', timeout: 10_000 });
  });

  await test('an image shows with its size; a binary file, text in another encoding, a too-large log and video say why they are not shown', async () => {
    await openFromTree('logo.png');
    const bar = win.locator('[data-media="image"]');
    await bar.locator('text=1 × 1').waitFor({ timeout: 10_000 });
    check((await bar.locator('[data-media-size]').innerText()) === `${Buffer.from(PNG, 'base64').length} B`, 'image size');
    await openFromTree('blob.bin');
    await win.locator('text=blob.bin looks like a binary file.').waitFor({ timeout: 10_000 });
    await openFromTree('latin1.txt');
    await win.locator('text=latin1.txt is not UTF-8 text: it is in another encoding. It is left as it is.').waitFor({ timeout: 10_000 });
    check(readFileSync(join(proj, 'latin1.txt')).equals(Buffer.from('caf\xe9 cr\xe8me\n', 'latin1')), 'the Latin-1 file was written to');
    await openFromTree('big.log');
    await win.locator('text=big.log is 20.0 MB; the editor opens files up to 4.8 MB. Show its first part read-only, or open it in another app.').waitFor({ timeout: 10_000 });
    await shot('too-large-log');
    // Its first part, cut after a whole line, shown read-only under a banner; nothing typed reaches it.
    await win.locator('[data-show-head]').click();
    const banner = win.locator('[data-file-head]');
    await banner.waitFor();
    check((await banner.innerText()).includes('Read-only: the first 1.0 MB of big.log, a 20.0 MB file.'), await banner.innerText());
    const head = win.locator('[data-editor-head] .view-lines');
    await head.locator('text=000000 GET /api/items 200 ü').waitFor();
    const before = statSync(join(proj, 'big.log')).mtimeMs;
    await head.click({ position: { x: 4, y: 4 } });
    await page.keyboard.type('typed');
    await page.keyboard.press('Control+s');
    check(!(await head.innerText()).includes('typed'), 'the first part took the keys');
    check(statSync(join(proj, 'big.log')).mtimeMs === before && statSync(join(proj, 'big.log')).size === 20 * 1024 * 1024, 'the large file was written');
    check((await win.locator('[data-tab="big.log"] [data-dirty]').count()) === 0, 'the tab reads as unsaved');
    await shot('large-file-head');
    await openFromTree('clip.mp4');
    await win.locator('text=This file is too large to preview (200.0 MB). Open it in another app.').waitFor({ timeout: 10_000 });
    const opened = page.waitForRequest((r) => r.url().endsWith('/ipc/plugin%3Aopener%7Copen_path'));
    await page.route((url) => url.pathname.endsWith('/ipc/plugin%3Aopener%7Copen_path'), (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }),
    );
    await win.locator('[data-panel]:has([data-tab="clip.mp4"][data-active]) button', { hasText: 'Open externally' }).click();
    check(JSON.parse((await opened).postData()).path === join(proj, 'clip.mp4'), 'open_path got another path');
    await page.unroute((url) => url.pathname.endsWith('/ipc/plugin%3Aopener%7Copen_path'));
    await shot('media');
  });

  await test('a reload brings the project panels back without the tab of a deleted file', async () => {
    await openFromTree('src/c.ts');
    const saved = () =>
      until('the layout row', async () => {
        const r = await sql('select', 'SELECT layout_json FROM workspace_layouts');
        return r.ok && r.value.length && r.value[0].layout_json.includes('c.ts') ? r.value[0].layout_json : null;
      });
    await saved();
    const before = await tabsByPanel();
    rmSync(join(proj, 'src/c.ts'));
    await reload();
    await win.locator('[data-workspace]').waitFor({ timeout: 15_000 });
    const after = await until('panels', async () => {
      const t = await tabsByPanel();
      return t.length ? t : null;
    });
    const expect = before.map((p) => p.filter((t) => t !== 'c.ts')).filter((p) => p.length);
    check(JSON.stringify(after) === JSON.stringify(expect), `before ${JSON.stringify(before)} after ${JSON.stringify(after)}`);
  });

  await test('Go to File opens "b.ts" with Enter', async () => {
    await win.locator('[data-tab="Explorer"]').click();
    await page.keyboard.press('Control+p');
    const input = win.locator('[data-quick-open] input');
    await input.waitFor();
    await input.fill('b.ts');
    await win.locator('[data-quick-row="src/b.ts"]').waitFor();
    await page.keyboard.press('Enter');
    await win.locator('[data-quick-open]').waitFor({ state: 'detached' });
    check((await win.locator('[data-status-bar]').innerText()).includes('b.ts'), 'b.ts is not the focused tab');
  });

  await test('Find in Files counts results and files; one character sends nothing', async () => {
    const searches = [];
    const onRequest = (r) => r.url().endsWith('/ipc/search_in_files') && searches.push(JSON.parse(r.postData()));
    page.on('request', onRequest);
    await win.locator('[data-tab="b.ts"]').click();
    await page.keyboard.press('Control+Shift+f');
    const input = win.locator('[data-search] input');
    await input.waitFor();
    await input.fill('n');
    await page.waitForTimeout(400);
    check(searches.length === 0, `searched ${JSON.stringify(searches)}`);
    await input.fill('needle');
    await win.locator('[data-search-summary]', { hasText: '3 results in 2 files' }).waitFor({ timeout: 10_000 });
    page.off('request', onRequest);
    check(searches.length === 1 && searches[0].query === 'needle', `searched ${JSON.stringify(searches)}`);
    // Text on every line of a log too large to search: no hit, and the answer says what it left out.
    await input.fill('GET /api/items');
    await win.locator('[data-search-summary]', { hasText: 'No results' }).waitFor({ timeout: 10_000 });
    const skipped = win.locator('[data-search-skipped]');
    await skipped.waitFor();
    check((await skipped.innerText()).startsWith('2 files over 2 MB not searched'), `skipped ${await skipped.innerText()}`);
    const names = await skipped.locator('[data-search-skipped-file]').allInnerTexts();
    check(JSON.stringify(names.sort()) === JSON.stringify(['big.log', 'clip.mp4']), `skipped files ${names}`);
    await shot('search');
  });

  await test('the Markdown preview renders README.md and no script from it runs', async () => {
    await openFromTree('README.md');
    await win.locator('[data-markdown] h1', { hasText: 'Project notes' }).waitFor({ timeout: 10_000 });
    check((await win.locator('[data-markdown] table td').count()) === 2, 'the table was not rendered');
    await page.waitForTimeout(300);
    check((await page.evaluate(() => window.__pwned)) === undefined, 'a script from the Markdown ran');
    const href = await win.locator('[data-markdown] a', { hasText: 'link' }).getAttribute('href');
    check(!href || !href.startsWith('javascript:'), `href ${href}`);
    // The project's own picture, by a path relative to the Markdown file.
    const logo = win.locator('[data-markdown] img[data-project-image]');
    await until('the project image drawn', async () => (await logo.evaluate((i) => i.complete && i.naturalWidth).catch(() => 0)) === 40);
    check((await logo.getAttribute('data-project-image')) === join(proj, 'docs/logo.svg'), 'another file drawn');
    await shot('preview');
    // A pinned file stays while another is active; unpinning follows the active file again.
    const preview = win.locator('[data-preview]');
    await preview.locator('button', { hasText: 'Pin this file' }).click();
    await win.locator('[data-tab="a.ts"]').first().click();
    await win.locator('[data-panel]:has([data-tab="a.ts"][data-active]) .view-lines').click({ position: { x: 4, y: 4 } });
    check((await preview.locator('[data-markdown] h1').innerText()) === 'Project notes', 'the pinned file was replaced');
    await preview.locator('button', { hasText: 'Unpin (follow active file)' }).click();
    await win.locator('[data-tab="a.ts"]').first().click();
    await win.locator('[data-panel]:has([data-tab="a.ts"][data-active]) .view-lines').click({ position: { x: 4, y: 4 } });
    await preview.locator('[data-notice]', { hasText: 'No markdown file' }).waitFor();
  });

  const mcpCall = (name, args) =>
    new Promise((resolve, reject) => {
      const child = spawn(join(buildDir, 'vorne-terminal'), ['--mcp-serve'], {
        env: {
          ...env,
          VORNE_BRIDGE_PORT: bridge.port,
          VORNE_BRIDGE_TOKEN: bridge.token,
          VORNE_DB_PATH: join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db'),
        },
        stdio: ['pipe', 'pipe', 'inherit'],
      });
      let out = '';
      child.stdout.on('data', (d) => (out += d));
      child.once('error', reject);
      child.once('exit', () => {
        try {
          resolve(JSON.parse(out.trim().split('\n').pop()));
        } catch (e) {
          reject(new Error(`no reply: ${out}`));
        }
      });
      child.stdin.end(`${JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: args } })}\n`);
    });

  await test('agents open a file by a relative path and are told when no project matches', async () => {
    check(bridge, 'no UI bridge');
    const opened = await mcpCall('vorne_open_file', { path: 'src//a.ts' });
    check(opened.result && opened.result.isError !== true, `open reply ${JSON.stringify(opened)}`);
    await until('a.ts focused', async () => (await win.locator('[data-status-bar]').innerText()).includes('a.ts'));
    const title = await win.locator('[data-tab="a.ts"]').first().getAttribute('title');
    check(title === join(proj, 'src/a.ts'), `tab path ${title}`);
    // The tools learn the project and the open files from the context snapshot.
    const snapshotFile = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne-context.json');
    const snap = await until('the snapshot', async () => {
      try {
        const v = JSON.parse(readFileSync(snapshotFile, 'utf8'));
        return v.active_tab?.path === join(proj, 'src/a.ts') ? v : null;
      } catch {
        return null;
      }
    });
    check(snap.active_project?.root_path === proj && snap.active_tab.kind === 'file' && snap.active_tab.label === 'a.ts', `snapshot ${JSON.stringify(snap)}`);
    check(snap.open_file_paths.includes(join(proj, 'src/b.ts')) && snap.open_file_paths.length <= 20, `paths ${snap.open_file_paths}`);
    const missing = await mcpCall('vorne_switch_project', { name_or_id: 'nomatch' });
    const text = JSON.stringify(missing);
    check(text.includes('project not found: nomatch'), `switch reply ${text}`);
  });

  await test('go to definition follows an import, then a word through the project search, else says it found none', async () => {
    // Back to the three default panels first, through the View menu and its native question.
    await win.locator('[data-tab="Explorer"]').click();
    await page.locator('header [data-menu="View"]').click();
    await page.locator('header [role="menu"] >> text=Reset Layout').click();
    await until('the default panels', async () => JSON.stringify(await tabsByPanel()) === JSON.stringify([['Explorer'], ['Preview'], ['Vornix']]));
    check(dialogs.filter((d) => d.op === 'message').pop()?.args.message === 'Reset all Vorne panels to the default layout?', 'reset question');
    await openFromTree('src/main.ts');
    const status = win.locator('[data-status-bar]');
    const at = async (line, keys) => {
      await typeInto('main.ts', '');
      await page.keyboard.press('Control+Home');
      for (let i = 1; i < line; i++) await page.keyboard.press('ArrowDown');
      for (const k of keys) await page.keyboard.press(k);
      await page.keyboard.press('Control+F12');
    };
    await at(1, ['End', 'ArrowLeft', 'ArrowLeft', 'ArrowLeft']);
    await until('util.ts opened', async () => (await status.innerText()).includes('util.ts'));
    // The definition opens as a tab of the same group, beside the preview, which stays in view.
    const panels = await tabsByPanel();
    check(JSON.stringify(panels) === JSON.stringify([['Explorer'], ['Preview'], ['main.ts', 'util.ts'], ['Vornix']]), `tabs ${JSON.stringify(panels)}`);
    await win.locator('[data-tab="main.ts"]').click();
    await at(2, ['Home', 'ArrowRight']);
    // The language server points at the name (column 17) once it is up; the project search at the line.
    await until('the definition line', async () => /util\.ts[\s\S]*Ln 2, Col (1|17)\b/.test(await status.innerText()));
    await win.locator('[data-tab="main.ts"]').click();
    await at(3, ['Home', 'ArrowRight']);
    await page.locator('[data-toast="info"]', { hasText: 'No project definition found for "zzzunknown"' }).waitFor();
  });

  await test('web preview: a typed host gets http://, the frame shows the dev server, Open in browser hands over the URL', async () => {
    const server = createServer((_req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><h1 id="dev">dev server page</h1>');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const { port } = server.address();
    const opened = [];
    await page.route((url) => url.pathname.endsWith('/ipc/plugin%3Aopener%7Copen_url'), async (route) => {
      opened.push(JSON.parse(route.request().postData()));
      await route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
    });
    try {
      const preview = win.locator('[data-preview]');
      await preview.locator('button[title="Web preview"]').click();
      const field = preview.locator('[data-preview-url]');
      await field.fill(`  127.0.0.1:${port}/ `);
      await field.press('Enter');
      check((await field.inputValue()) === `http://127.0.0.1:${port}/`, `url ${await field.inputValue()}`);
      const frame = page.frameLocator('iframe[title="Web preview"]');
      await frame.locator('#dev').waitFor({ timeout: 10_000 });
      await preview.locator('button', { hasText: 'Open in browser' }).click();
      await until('open_url', async () => opened.length === 1);
      check(opened[0].url === `http://127.0.0.1:${port}/`, `opened ${JSON.stringify(opened)}`);
      await field.fill(`HTTPS://127.0.0.1:${port}/x`);
      await field.press('Enter');
      check((await field.inputValue()) === `HTTPS://127.0.0.1:${port}/x`, 'an upper-case scheme was changed');
      // The preview's state is written after the field shows it.
      await until('the typed URL to be stored', async () => {
        const stored = await sql('select', "SELECT value FROM app_state WHERE key = 'preview'");
        return JSON.parse(stored.value[0]?.value ?? '{}').url === `HTTPS://127.0.0.1:${port}/x`;
      });
      await shot('preview-web');
      await preview.locator('button[title="Markdown preview"]').click();
    } finally {
      await page.unroute((url) => url.pathname.endsWith('/ipc/plugin%3Aopener%7Copen_url'));
      server.close();
    }
  });

  await test('the home screen lists the project; a rename sticks by id, and a new project folder name loses its slashes', async () => {
    await sql('execute', "UPDATE app_state SET value = 'null' WHERE key = 'last_project_id'");
    await reload();
    const card = win.locator(`[data-project-card="editor-project"]`);
    await card.waitFor({ timeout: 15_000 });
    await shot('home-recent');
    await card.locator('[data-card-name]').dblclick();
    const input = card.locator('input');
    await input.fill('Renamed project');
    await input.press('Enter');
    await win.locator('[data-project-card="Renamed project"]').waitFor();
    const rows = await sql('select', 'SELECT name, root_path FROM projects');
    check(rows.value.length === 1 && rows.value[0].name === 'Renamed project' && rows.value[0].root_path === proj, `rows ${JSON.stringify(rows.value)}`);

    const parent = join(scratch, 'new-projects');
    mkdirSync(join(parent, 'taken'), { recursive: true });
    folderAnswer = parent;
    const create = async (name) => {
      await win.locator('button', { hasText: 'New project' }).click();
      const field = page.locator('dialog[open] input');
      await field.fill(name);
      await page.keyboard.press('Enter');
    };
    await create('taken');
    await page.locator('[data-toast="error"]', { hasText: 'A folder with that name already exists' }).waitFor();
    check(dialogs.filter((d) => d.op === 'open').pop().args.title === 'Choose where to create the project', 'parent dialog title');
    await create(' my/app ');
    await win.locator('[data-vorne-workspace="my-app"]').waitFor({ timeout: 10_000 });
    check(existsSync(join(parent, 'my-app')), 'the folder was not made');
    folderAnswer = proj;
  });

  await test('an unreadable stored layout gives the default panels and stays stored until the next save', async () => {
    const row = await sql('select', "SELECT p.id FROM projects p WHERE p.name = 'my-app'");
    const id = row.value[0].id;
    await sql('execute', "INSERT INTO workspace_layouts (project_id, layout_json, focused_panel_id, updated_at) VALUES ($1, '{broken', NULL, 0) ON CONFLICT(project_id) DO UPDATE SET layout_json = '{broken'", [id]);
    await reload();
    await win.locator('[data-vorne-workspace="my-app"]').waitFor({ timeout: 15_000 });
    check(JSON.stringify(await tabsByPanel()) === JSON.stringify([['Explorer'], ['Preview'], ['Vornix']]), `tabs ${JSON.stringify(await tabsByPanel())}`);
    await page.waitForTimeout(600);
    const kept = await sql('select', 'SELECT layout_json FROM workspace_layouts WHERE project_id = $1', [id]);
    check(kept.value[0].layout_json === '{broken', `row ${JSON.stringify(kept.value)}`);
  });

  await test('a tab dragged onto the lower edge of a panel splits it; the next save replaces the unreadable row', async () => {
    const target = win.locator('[data-panel][data-role="claude"] > div').nth(1);
    const box = await target.boundingBox();
    await win.locator('[data-tab="Preview"]').dragTo(target, { targetPosition: { x: box.width / 2, y: box.height - 10 } });
    await win.locator('[data-split="vertical"]').waitFor();
    const stacked = await win.locator('[data-split="vertical"] [data-tab]').evaluateAll((els) => els.map((e) => e.getAttribute('data-tab')));
    check(JSON.stringify(stacked) === JSON.stringify(['Vornix', 'Preview']), `stacked ${stacked}`);
    check(JSON.stringify(await tabsByPanel()) === JSON.stringify([['Explorer'], ['Vornix'], ['Preview']]), `tabs ${JSON.stringify(await tabsByPanel())}`);
    // The row holds the split once a save after the drag has replaced it (an earlier save may have
    // stored the layout as it stood before).
    const row = await until('the saved layout', async () => {
      const r = await sql('select', "SELECT w.layout_json FROM workspace_layouts w JOIN projects p ON p.id = w.project_id WHERE p.name = 'my-app'");
      if (r.value[0].layout_json === '{broken') return null;
      const saved = JSON.parse(r.value[0].layout_json);
      return saved.children?.length === 2 ? saved : null;
    });
    check(row.kind === 'split' && row.children.length === 2 && row.sizes.every((x) => x > 0), `row ${JSON.stringify(row)}`);
    await shot('dragged');
  });

  await test('tree operations: a failed create says so, a rename reopens the file, a deleted folder takes its tabs and edits along', async () => {
    const app = join(scratch, 'new-projects', 'my-app');
    mkdirSync(join(app, 'pkg'), { recursive: true });
    writeFileSync(join(app, 'pkg/m.ts'), 'export const m = 1;\n');
    writeFileSync(join(app, 'pkg/other.ts'), 'export const other = 1;\n');
    writeFileSync(join(app, 'taken.ts'), '');
    const item = (rel) => win.locator(`[data-tree-item="${join(app, rel)}"]`);
    const menuEntry = (text) => page.locator('[role="menu"] button, [role="menu"] [role="menuitem"]', { hasText: text }).first();
    await win.locator('[data-file-tree] button[title="Refresh"]').click();
    await item('pkg').waitFor();

    await win.locator('[data-file-tree] button[title="New file"]').click();
    await page.locator('dialog[open] input').fill('taken.ts');
    await page.keyboard.press('Enter');
    await page.locator('[data-toast="error"]', { hasText: "Couldn't create taken.ts" }).waitFor();

    await item('pkg').click();
    await item('pkg/m.ts').click();
    await win.locator('[data-tab="m.ts"]').waitFor();
    await item('pkg/m.ts').click({ button: 'right' });
    await menuEntry('Rename…').click();
    await page.locator('dialog[open] input').fill('n.ts');
    await page.keyboard.press('Enter');
    await win.locator('[data-tab="n.ts"]').waitFor();
    check((await win.locator('[data-tab="m.ts"]').count()) === 0 && existsSync(join(app, 'pkg/n.ts')), 'the renamed file did not reopen');

    // A rename stays in the item's folder and never replaces another item.
    for (const [name, says] of [
      ['../escaped.ts', 'A name cannot contain "/"'],
      ['../../escaped.ts', 'A name cannot contain "/"'],
      ['sub/n.ts', 'A name cannot contain "/"'],
      ['..', '".." is not a name.'],
      ['other.ts', '"other.ts" already exists in this folder.'],
    ]) {
      await item('pkg/n.ts').click({ button: 'right' });
      await menuEntry('Rename…').click();
      await page.locator('dialog[open] input').fill(name);
      await page.keyboard.press('Enter');
      const refused = page.locator('[data-toast="error"]', { hasText: says });
      await refused.waitFor();
      check((await refused.innerText()).includes("Couldn't rename n.ts"), await refused.innerText());
      check(existsSync(join(app, 'pkg/n.ts')) && readFileSync(join(app, 'pkg/other.ts'), 'utf8') === 'export const other = 1;\n', `${name} moved a file`);
      check(!existsSync(join(app, 'escaped.ts')) && !existsSync(join(scratch, 'new-projects', 'escaped.ts')) && !existsSync(join(app, 'pkg/sub')), `${name} left the folder`);
      await refused.locator('button[title="Dismiss"], button[aria-label="Dismiss"]').first().click().catch(() => {});
    }

    await typeInto('n.ts', 'let unsaved = 1;');
    await win.locator('[data-tab="n.ts"] [data-dirty]').waitFor();
    await item('pkg').click({ button: 'right' });
    await menuEntry('Delete').click();
    const confirm = page.locator('dialog[open]');
    check((await confirm.innerText()).includes('This deletes it from disk permanently. It cannot be undone.'), await confirm.innerText());
    await confirm.locator('button', { hasText: 'Delete' }).click();
    await win.locator('[data-tab="n.ts"]').waitFor({ state: 'detached' });
    check(!existsSync(join(app, 'pkg')), 'the folder is still there');
    // The dropped buffer no longer stands for the file: a new file of that name shows the disk.
    mkdirSync(join(app, 'pkg'));
    writeFileSync(join(app, 'pkg/n.ts'), 'fresh from disk\n');
    await win.locator('[data-file-tree] button[title="Refresh"]').click();
    await item('pkg').waitFor();
    // The folder's arrow is the tree's own open state. Its children may not be listed yet: a reload
    // the watcher started between the mkdir and the write reads the folder empty, and clicking it
    // then would close it for good.
    if ((await item('pkg').innerText()).includes('▸')) await item('pkg').click();
    await item('pkg/n.ts').click();
    await win.locator('[data-panel]:has([data-tab="n.ts"][data-active]) .view-lines', { hasText: 'fresh from disk' }).waitFor();
    check((await win.locator('[data-tab="n.ts"] [data-dirty]').count()) === 0, 'the old edits came back');
  });

  await test('files dropped on the editor window from the system open as tabs', async () => {
    const dropped = join(scratch, 'dropped-note.txt');
    writeFileSync(dropped, 'from the file manager\n');
    await win.locator('[data-tab="Explorer"]').click();
    await page.evaluate((p) => window.__vorneHarness.invoke('plugin:event|emit', { event: 'vorne://file-drop', payload: { paths: [p] } }), dropped);
    await win.locator('[data-tab="dropped-note.txt"]').waitFor();
    check((await win.locator('[data-tab="dropped-note.txt"]').getAttribute('title')) === dropped, 'the dropped path');
  });

  await test('in a group narrowed under its tabs the active tab stays in view, and a tab takes a click on the bottom of its label', async () => {
    const paths = ['one', 'two', 'three', 'four', 'five', 'six'].map((n) => join(scratch, `many-tabs-${n}.txt`));
    for (const p of paths) writeFileSync(p, `${p}\n`);
    await page.evaluate((ps) => window.__vorneHarness.invoke('plugin:event|emit', { event: 'vorne://file-drop', payload: { paths: ps } }), paths);
    const group = win.locator('[data-panel]:has([data-tab="many-tabs-six.txt"])');
    await group.locator('[data-tab="many-tabs-six.txt"][data-active]').waitFor();
    const strip = group.locator('[data-tab-strip]');
    // The active tab lies wholly inside the strip's visible box.
    const shown = (label) => strip.evaluate((el, l) => {
      const box = el.getBoundingClientRect();
      const tab = el.querySelector(`[data-tab="${l}"]`).getBoundingClientRect();
      return tab.left >= box.left - 0.5 && tab.right <= box.right + 0.5;
    }, label);
    await group.evaluate((el) => { el.style.width = '300px'; });
    await until('the active tab in view after the group narrowed', () => shown('many-tabs-six.txt'));
    const five = group.locator('[data-tab="many-tabs-five.txt"]');
    const height = (await five.boundingBox()).height;
    await five.click({ position: { x: 12, y: height - 2 } });
    await group.locator('[data-tab="many-tabs-five.txt"][data-active]').waitFor();
    check(await shown('many-tabs-five.txt'), 'the clicked tab is not in view');
    await shot('narrow-tab-strip');
    await group.evaluate((el) => { el.style.width = ''; });
  });
  page.setDefaultTimeout(30_000);
}
