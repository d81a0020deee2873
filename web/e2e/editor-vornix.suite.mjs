// Browser tests of the code editor's review of agent edits, checkpoints, Vornix and the "AI" commit
// message: edits arrive through the real MCP server's vorne_apply_edit and vorne_write_file over
// the test host's UI bridge; turns run on the fake Claude Code; files are compared with cmp and
// stored rows read with the sqlite3 shell.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startEmbeddingHub } from './embedHub/hub.mjs';

const BASE = ['one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine'].join('\n') + '\n';

export default async function editorVornixTests({ page, test, check, Skip, harness, shotsDir, scratch, env, bridge, buildDir, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `editor-vornix-${name}.png`) });
  const invoke = (cmd, args) => page.evaluate(([c, a]) => window.__vorneHarness.invoke(c, a), [cmd, args]);
  const sql = (kind, query, values = []) => invoke(`plugin:sql|${kind}`, { db: 'sqlite:vorne.db', query, values });
  const dbPath = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db');
  const sqlite = (query) => JSON.parse(execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', dbPath, query], { encoding: 'utf8' }) || '[]');
  const win = page.locator('section[data-window="vorne"]');
  const until = (what, fn, tries = 200) => pollUntil(fn, what, tries * 100);
  const toast = (kind, text) => page.locator(`[data-toast="${kind}"]`, { hasText: text });
  const same = (a, b) => {
    try {
      execFileSync('cmp', ['-s', a, b]);
      return true;
    } catch {
      return false;
    }
  };

  // One tool call through the real MCP server, which writes the file and stages the edit on the page.
  const mcp = (name, args) =>
    new Promise((resolve, reject) => {
      const child = spawn(join(buildDir, 'vorne-terminal'), ['--mcp-serve'], {
        env: { ...env, VORNE_BRIDGE_PORT: bridge.port, VORNE_BRIDGE_TOKEN: bridge.token, VORNE_DB_PATH: dbPath },
        stdio: ['pipe', 'pipe', 'inherit'],
      });
      let out = '';
      child.stdout.on('data', (d) => (out += d));
      child.once('error', reject);
      child.once('exit', () => {
        try {
          const reply = JSON.parse(out.trim().split('\n').pop());
          resolve({ error: reply.result?.isError === true, text: reply.result?.content?.[0]?.text ?? '' });
        } catch (e) {
          reject(new Error(`no reply: ${out}`));
        }
      });
      child.stdin.end(`${JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: args } })}\n`);
    });

  const proj = join(scratch, 'vornix-proj');
  const src = join(proj, 'src');
  const A = join(src, 'a.ts');
  mkdirSync(src, { recursive: true });
  writeFileSync(A, BASE);
  const git = (...args) => execFileSync('git', args, { cwd: proj, env: { ...env, GIT_AUTHOR_NAME: 'T', GIT_AUTHOR_EMAIL: 't@e.test', GIT_COMMITTER_NAME: 'T', GIT_COMMITTER_EMAIL: 't@e.test' } });
  git('init', '-q', '-b', 'main');
  git('add', '.');
  git('commit', '-q', '-m', 'first');
  const expected = (name, text) => {
    const p = join(scratch, `vornix-expected-${name}`);
    writeFileSync(p, text);
    return p;
  };

  page.setDefaultTimeout(20_000);
  if (!(await page.evaluate(() => !!window.__vorneHarness))) await page.addScriptTag({ content: harness });

  const layout = {
    kind: 'split', id: 'VS', direction: 'horizontal', sizes: [18, 52, 30],
    children: [
      { kind: 'panel', id: 'VP1', role: 'explorer', activeTabId: 'VT1', tabs: [{ id: 'VT1', descriptor: { kind: 'files-tree' }, label: 'Explorer' }] },
      { kind: 'panel', id: 'VP2', role: 'editor', activeTabId: 'VT2', tabs: [{ id: 'VT2', descriptor: { kind: 'changes' }, label: 'Changes' }] },
      { kind: 'panel', id: 'VP3', role: 'claude', activeTabId: 'VT3', tabs: [{ id: 'VT3', descriptor: { kind: 'claude' }, label: 'Vornix' }] },
    ],
  };
  const PID = '01VORNIXTEST00000000000000';
  const openProject = async () => {
    await sql('execute', 'INSERT INTO projects (id, name, root_path, last_opened_at) VALUES ($1, $2, $3, $4) ON CONFLICT(root_path) DO UPDATE SET last_opened_at = excluded.last_opened_at', [PID, 'vornix-proj', proj, Date.now()]);
    await sql('execute', "INSERT INTO workspace_layouts (project_id, layout_json, focused_panel_id, updated_at) VALUES ($1, $2, 'VP2', 0) ON CONFLICT(project_id) DO UPDATE SET layout_json = excluded.layout_json", [PID, JSON.stringify(layout)]);
    await sql('execute', "INSERT INTO app_state (key, value) VALUES ('last_project_id', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value", [JSON.stringify(PID)]);
    await sql('execute', "INSERT INTO app_state (key, value) VALUES ('shell.windows', '[]') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    await page.reload();
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    await page.addScriptTag({ content: harness });
    for (let i = 0; i < 20 && !(await win.isVisible()); i++) {
      // A click on the shown, focused window would minimize it: only while it is not shown.
      if (!(await win.count())) await page.locator('nav[aria-label="Dock"] button[title="Vorne"]').click({ timeout: 10_000 });
      await win.waitFor({ timeout: 1000 }).catch(() => {});
    }
    await win.locator('[data-vorne-workspace="vornix-proj"]').waitFor({ timeout: 15_000 });
    if ((await win.evaluate((el) => el.offsetWidth)) < 1300) await win.locator('button[title="Maximize"]').click().catch(() => {});
  };
  const changes = win.locator('[data-changes]');
  const review = win.locator('[data-diff-review]');
  const status = win.locator('[data-status-bar]');
  // One predicate object, so that unroute removes exactly the routes this suite added.
  const isSend = (u) => u.pathname.endsWith('/ipc/claude_send');
  const showTab = (label) => win.locator(`[data-tab="${label}"]`).first().click();
  // A failing test leaves a picture of the window behind.
  const testShot = (name, fn) => test(name, async () => {
    try {
      await fn();
    } catch (e) {
      await shot(`failed-${name.slice(0, 24).replace(/\W+/g, '-')}`).catch(() => {});
      throw e;
    }
  });

  await testShot('two agent edits of one file make one review row; hunks are kept and reverted from the review tab', async () => {
    if (!bridge) throw new Skip('the test host has no UI bridge');
    await openProject();
    // With the Vornix rail focused, the review still opens where code is read.
    await win.locator('[data-panel="VP3"] [data-tab-strip]').click({ position: { x: 4, y: 4 } });
    let r = await mcp('vorne_apply_edit', { path: A, old_string: 'one\n', new_string: 'ONE\n' });
    check(!r.error, `first edit: ${r.text}`);
    r = await mcp('vorne_apply_edit', { path: A, old_string: 'five\n', new_string: 'FIVE\n' });
    check(!r.error, `second edit: ${r.text}`);
    r = await mcp('vorne_apply_edit', { path: A, old_string: 'nine\n', new_string: 'NINE\n' });
    check(!r.error, `third edit: ${r.text}`);
    await review.waitFor();
    await until('the status item', async () => (await status.locator('[data-pending-changes]').innerText().catch(() => '')) === '◆ 1 change');
    check((await review.locator('[data-hunk-position]').innerText()) === '1/3', 'three hunks');
    check((await review.locator('[data-review-counts]').innerText()) === '+3 −3', `counts ${await review.locator('[data-review-counts]').innerText()}`);
    check((await win.locator('[data-panel="VP2"] [data-diff-review]').count()) === 1, 'the review did not open in the editor group');
    await shot('diff-review');
    // In a column of 300 px every button of the toolbar is on screen and takes its own clicks; the
    // review keeps that width for the rest of this test, so its buttons are clicked there.
    await page.addStyleTag({ content: '[data-panel="VP2"]:has([data-diff-review]) { width: 300px !important; }' });
    await until('the review in a column of 300 px', async () => (await review.evaluate((el) => el.getBoundingClientRect().width)) <= 300);
    const unreachable = await review.evaluate((el) => [...el.querySelectorAll('[data-review-toolbar] button')].filter((b) => {
      const r = b.getBoundingClientRect();
      const box = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return r.width === 0 || r.left < box.left || r.right > box.right || !(hit && b.contains(hit));
    }).map((b) => b.textContent));
    check(unreachable.length === 0, `out of reach at 300 px: ${unreachable.join(', ')}`);
    check((await review.locator('[data-review-accept]').innerText()).includes('Accept all') && (await review.locator('[data-review-reject]').innerText()).includes('Reject all'), 'Accept all and Reject all');
    await shot('diff-review-300');

    await showTab('Changes');
    await changes.locator('[data-agent-edits-title]').waitFor();
    check((await changes.locator('[data-agent-edits-title]').innerText()).toLowerCase() === 'ai edits · 1 file', 'section title');
    check((await changes.locator(`[data-edit-row="${A}"] [data-edit-counts]`).innerText()) === '+3 -3', 'row counts from the line diff');
    check((await changes.locator('[data-checkpoint="agent edits · 1 file"]').count()) === 1, 'the open checkpoint is listed');
    await shot('changes');

    await changes.locator(`[data-edit-row="${A}"]`).click();
    await review.locator('[data-hunk-accept]').click();
    await until('two hunks left', async () => (await review.locator('[data-hunk-position]').innerText().catch(() => '')) === '1/2');
    await review.locator('[data-hunk-reject]').click();
    await until('the file without hunk 2', () => same(A, expected('h13', BASE.replace('one', 'ONE').replace('nine', 'NINE'))));
    await until('one hunk left, without stepping', async () => (await review.locator('[data-hunk-position]').count()) === 0);
    await review.locator('[data-review-accept]').click();
    await until('the review ends', async () => (await status.locator('[data-pending-changes]').count()) === 0);
    check(same(A, expected('h13b', BASE.replace('one', 'ONE').replace('nine', 'NINE'))), 'accepting changed the file');
  });

  await testShot('rejecting a file made by vorne_write_file deletes it and closes its tab', async () => {
    const N = join(src, 'new.ts');
    const r = await mcp('vorne_write_file', { path: N, content: 'export const fresh = true;\n' });
    check(!r.error && existsSync(N), `write: ${r.text}`);
    // The file the user was in keeps the front; the review waits as a tab behind it.
    await win.locator('[data-tab="Review: new.ts"]').first().waitFor();
    await showTab('Review: new.ts');
    await review.locator('[data-review-new]').waitFor();
    await showTab('Changes');
    await changes.locator(`[data-edit-row="${N}"] [data-edit-reject]`).click();
    await until('the file is gone', () => !existsSync(N));
    await until('the review tab closes', async () => (await win.locator('[data-tab="Review: new.ts"]').count()) === 0);
  });

  await testShot('restoring a checkpoint gives the originals back; restoring "before restore" the agent versions', async () => {
    const agent = readFileSync(A, 'utf8');
    await showTab('Changes');
    const row = changes.locator('[data-checkpoint="agent edits · 2 files"]');
    await row.waitFor();
    await row.locator('[data-checkpoint-restore]').click();
    const dialog = page.locator('[data-confirm-dialog]').filter({ hasText: 'Restore this checkpoint?' });
    await dialog.waitFor();
    check((await dialog.innerText()).includes('2 files return to their pre-edit state.'), `dialog ${await dialog.innerText()}`);
    await shot('restore-confirm');
    await dialog.locator('button', { hasText: 'Restore' }).click();
    await toast('success', 'Checkpoint restored').waitFor();
    await until('the original text', () => same(A, expected('base', BASE)));
    const before = changes.locator('[data-checkpoint="before restore · 2 files"]');
    await before.waitFor();
    await before.locator('[data-checkpoint-restore]').click();
    await dialog.waitFor();
    await dialog.locator('button', { hasText: 'Restore' }).click();
    await until('the agent text', () => same(A, expected('agent', agent)));
    check(!existsSync(join(src, 'new.ts')), 'a file that was absent came back');
  });

  await testShot('the mends: no earlier version, a folder that refuses writes, a buffer with unsaved edits', async () => {
    // A staged edit without `original` cannot be reverted; the file stays.
    writeFileSync(join(src, 'b.ts'), 'agent text\n');
    const soon = await page.evaluate(() => Date.now() + 5000);
    // No native caller waits for this made-up request: the test takes the page's claim itself.
    const claim = (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'true' });
    await page.route('**/ipc/ui_bridge_claim', claim);
    await invoke('plugin:event|emit', { event: 'ui:action', payload: { requestId: 'req-v1', runId: null, expiresAt: soon, kind: 'staged_edit', payload: { path: join(src, 'b.ts'), updated: 'agent text\n' } } });
    await win.locator('[data-tab="Review: b.ts"]').waitFor();
    await page.unroute('**/ipc/ui_bridge_claim', claim);
    await showTab('Changes');
    await changes.locator(`[data-edit-row="${join(src, 'b.ts')}"] [data-edit-reject]`).click();
    await toast('error', "Couldn't revert that change").waitFor();
    check(readFileSync(join(src, 'b.ts'), 'utf8') === 'agent text\n', 'the file was overwritten');
    check((await changes.locator(`[data-edit-row="${join(src, 'b.ts')}"]`).count()) === 1, 'the review was dropped');
    await changes.locator(`[data-edit-row="${join(src, 'b.ts')}"] [data-edit-accept]`).click();

    // A folder that refuses writes keeps the review.
    const locked = join(proj, 'locked');
    mkdirSync(locked);
    writeFileSync(join(locked, 'c.ts'), 'c0\n');
    const locking = await mcp('vorne_apply_edit', { path: join(locked, 'c.ts'), old_string: 'c0', new_string: 'c1' });
    check(!locking.error, locking.text);
    await showTab('Changes');
    await changes.locator(`[data-edit-row="${join(locked, 'c.ts')}"]`).waitFor();
    let immutable = true;
    try {
      execFileSync('chattr', ['+i', locked], { stdio: 'ignore' });
    } catch {
      immutable = false;
    }
    try {
      if (immutable) {
        await changes.locator(`[data-edit-row="${join(locked, 'c.ts')}"] [data-edit-reject]`).click();
        // b.ts's toast of the same title may still show: wait for c.ts's own, or the revert may
        // still be on its way when the folder takes writes again.
        await until('the failure toast of c.ts', async () => (await toast('error', "Couldn't revert that change").filter({ hasText: 'c.ts: ' }).count()) > 0);
        check((await changes.locator(`[data-edit-row="${join(locked, 'c.ts')}"]`).count()) === 1, 'the review was dropped after a failed write');
        check(readFileSync(join(locked, 'c.ts'), 'utf8') === 'c1\n', 'the file changed');
      }
    } finally {
      if (immutable) execFileSync('chattr', ['-i', locked]);
    }
    await changes.locator(`[data-edit-row="${join(locked, 'c.ts')}"] [data-edit-accept]`).click();

    // A buffer with unsaved edits keeps them when the agent edits the file.
    await win.locator(`[data-tree-item="${A}"]`).click();
    const editor = win.locator('[data-panel]:has([data-tab="a.ts"][data-active]) .monaco-editor .view-lines');
    await editor.waitFor({ timeout: 30_000 });
    await editor.click({ position: { x: 4, y: 4 } });
    await page.keyboard.press('Control+Home');
    await page.keyboard.type('// mine\n');
    await win.locator('[data-tab="a.ts"] [data-dirty]').waitFor();
    const r = await mcp('vorne_apply_edit', { path: A, old_string: 'two\n', new_string: 'TWO\n' });
    check(!r.error, r.text);
    await toast('warning', 'a.ts has unsaved edits').waitFor();
    await showTab('a.ts');
    const lines = win.locator('[data-panel]:has([data-tab="a.ts"][data-active]) .monaco-editor .view-lines');
    await until('the kept text', async () => (await lines.innerText().catch(() => '')).replace(/\u00a0/g, ' ').includes('// mine'));
    check((await win.locator('[data-tab="a.ts"] [data-dirty]').count()) === 1, 'the tab lost its dot');
    await shot('dirty-kept');
    await showTab('Changes');
    await changes.locator('[data-accept-all]').click();
    // The disk now holds the agent's text: saving asks before writing the user's over it, and
    // once it is written the buffer follows the disk again.
    await showTab('a.ts');
    await lines.click({ position: { x: 4, y: 4 } });
    await page.keyboard.press('Control+s');
    const asked = win.locator('[data-choice-dialog]', { hasText: 'a.ts changed on disk' });
    await asked.waitFor();
    check((await win.locator('[data-tab="a.ts"] [data-dirty]').count()) === 1, 'saved before the answer');
    await asked.locator('[data-choice="overwrite"]').click();
    await until('the save', async () => (await win.locator('[data-tab="a.ts"] [data-dirty]').count()) === 0);
  });

  await testShot('a Vornix turn shows the reply, the Edit line and the cost, edits the file and is stored as a "vorne" chat', async () => {
    const rail = win.locator('[data-vornix]');
    const input = rail.locator('[data-rail-input]');
    const bodies = [];
    await page.route(isSend, async (route) => {
      const body = JSON.parse(route.request().postData() || '{}');
      if (String(body.chatId).startsWith('text-')) return route.continue();
      bodies.push(body);
      // The fake acts the agent out; the edit its tool makes is put on disk here.
      writeFileSync(A, readFileSync(A, 'utf8').replace('ONE', 'uno'));
      await route.continue({ postData: JSON.stringify({ ...body, prompt: 'scenario=board-vornix_edit' }) });
    });
    // Earlier failures' toasts would cover the rail in the pictures.
    for (const b of await page.locator('[data-toast] button[aria-label="Dismiss"]').all()) await b.click({ timeout: 2000 }).catch(() => {});
    try {
      await input.fill('@a.t');
      await rail.locator('[data-picker-item="src/a.ts"]').waitFor();
      await shot('picker');
      await input.press('Tab');
      await rail.locator('[data-context-chip="src/a.ts"]').waitFor();
      check((await input.inputValue()) === '', `the mention stayed: ${await input.inputValue()}`);
      await shot('picker-chip');
      await input.fill('rename line one please');
      await input.press('Enter');
      await rail.locator('[data-rail-cost]', { hasText: '$0.0123' }).waitFor();
      const reply = await rail.locator('[data-message="assistant"]').last().innerText();
      check(reply.includes('Renaming the first line.') && reply.includes('`Edit` · src/a.ts'), `reply ${reply}`);
      const first = bodies[0].prompt;
      check(first.startsWith('You are the AI code companion embedded inside Vorne') && first.includes('\n\n---\n\n<attached-context>\n<item kind="file" name="src/a.ts">'),
        `prompt ${first.slice(0, 300)}`);
      check(first.endsWith('\n</attached-context>\n\nrename line one please'), `prompt end ${first.slice(-80)}`);
      await win.locator(`[data-tree-item="${A}"]`).click();
      await until('the open tab shows the edit', async () =>
        (await win.locator('[data-panel]:has([data-tab="a.ts"][data-active]) .monaco-editor .view-lines').innerText().catch(() => '')).includes('uno'));
      await shot('rail');

      await input.fill('and once more');
      await input.press('Enter');
      await until('the second send', () => bodies.length === 2);
      check(!bodies[1].prompt.includes('You are the AI code companion') && bodies[1].sessionId === 'sess-vornix', `second ${bodies[1].prompt.slice(0, 120)}`);
      await rail.locator('[data-rail-send]').waitFor();
      const rows = await until('the stored chat', () => {
        const r = sqlite(`SELECT origin, title, total_cost_usd FROM chats WHERE id = '${bodies[0].chatId}'`);
        return r.length && r[0].total_cost_usd > 0.02 ? r : null;
      });
      check(rows[0].origin === 'vorne' && rows[0].title === 'rename line one please', `row ${JSON.stringify(rows)}`);
    } finally {
      await page.unroute(isSend);
    }
  });

  await testShot('"AI" writes the commit message from the working diff', async () => {
    await page.route(isSend, async (route) => {
      const body = JSON.parse(route.request().postData() || '{}');
      const ok = body.prompt.includes('Write a conventional-commit message for this diff.') && body.prompt.includes('-one');
      await route.continue({ postData: JSON.stringify({ ...body, prompt: ok ? 'scenario=board-commit_msg' : 'scenario=board-exit1' }) });
    });
    try {
      await showTab('Changes');
      await changes.locator('[data-commit-ai]').click();
      await until('the message', async () => (await changes.locator('[data-commit-message]').inputValue()) === 'feat(editor): add x');
      await shot('commit-ai');
    } finally {
      await page.unroute(isSend);
    }
  });

  await testShot('the codebase index embeds chunks cut at declarations through the shared embedding worker, and skips unchanged files', async () => {
    const hub = await startEmbeddingHub(join(scratch, 'vornix-model-hub'));
    try {
      const body = (n, at = {}) => Array.from({ length: n }, (_, i) => at[i + 1] ?? `  step(${i + 1});`).join('\n') + '\n';
      writeFileSync(join(src, 'short.ts'), body(69));
      writeFileSync(join(src, 'split.ts'), body(30, { 15: 'export function later() {' }));
      await page.addInitScript((url) => {
        window.__vorneEmbeddingHub = url;
      }, hub.url);
      // Activation indexes the open project after 4 seconds.
      await page.reload();
      await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
      await page.addScriptTag({ content: harness });
      const rows = (path) => sqlite(`SELECT chunk_idx, start_line, end_line, hash, updated_at FROM code_embeddings WHERE project_id = '${PID}' AND path = '${path}' ORDER BY chunk_idx`);
      const split = await until('the split file\'s chunks', () => (rows('src/split.ts').length ? rows('src/split.ts') : null), 600);
      check(JSON.stringify(split.map((r) => [r.start_line, r.end_line])) === '[[1,14],[15,30]]', `split ${JSON.stringify(split)}`);
      const short = rows('src/short.ts');
      check(JSON.stringify(short.map((r) => [r.start_line, r.end_line])) === '[[1,69]]', `short ${JSON.stringify(short)}`);
      check(split[0].hash === execFileSync('sha1sum', { input: readFileSync(join(src, 'split.ts')) }).toString().split(' ')[0], 'hash');

      // Indexed again after a switch: the unchanged file keeps its rows, a new one gets its own.
      writeFileSync(join(src, 'added.ts'), 'export const added = 1;\n');
      await page.reload();
      await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
      await page.addScriptTag({ content: harness });
      await until('the new file\'s chunk', () => rows('src/added.ts').length === 1, 600);
      check(rows('src/split.ts')[0].updated_at === split[0].updated_at, 'the unchanged file was embedded again');
    } finally {
      await page.addInitScript(() => {
        window.__vorneEmbeddingHub = 'http://127.0.0.1:9/';
      });
      await hub.close();
    }
  });
}
