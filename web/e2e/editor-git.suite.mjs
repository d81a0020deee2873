// Browser tests of the code editor's git panel, terminals and language servers, on real git, bash
// in real pseudo-terminals and the real language servers of web/node_modules.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, readlinkSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';

export default async function editorGitTests({ page, test, check, Skip, harness, shotsDir, scratch, env, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `editor-git-${name}.png`) });
  const invoke = (cmd, args) => page.evaluate(([c, a]) => window.__vorneHarness.invoke(c, a), [cmd, args]);
  const sql = (kind, query, values = []) => invoke(`plugin:sql|${kind}`, { db: 'sqlite:vorne.db', query, values });
  const win = page.locator('section[data-window="vorne"]');
  const until = (what, fn, tries = 300) => pollUntil(fn, what, tries * 100);
  const git = (cwd, ...args) => execFileSync('git', args, { cwd, env: gitEnv, encoding: 'utf8' });
  const when = new Date(Date.now() - 2 * 3600 * 1000).toISOString();
  const gitEnv = {
    ...env,
    GIT_AUTHOR_NAME: 'Ada Tester', GIT_AUTHOR_EMAIL: 'ada@example.test', GIT_AUTHOR_DATE: when,
    GIT_COMMITTER_NAME: 'Ada Tester', GIT_COMMITTER_EMAIL: 'ada@example.test', GIT_COMMITTER_DATE: when,
  };

  // A bare remote with one commit two hours old, and a clone one commit ahead with two changes.
  const base = join(scratch, 'editor-git');
  const remote = join(base, 'remote.git');
  const seed = join(base, 'seed');
  const proj = join(base, 'repo');
  mkdirSync(seed, { recursive: true });
  git(base, 'init', '-q', '--bare', '-b', 'main', remote);
  git(seed, 'init', '-q', '-b', 'main');
  writeFileSync(join(seed, 'a.ts'), 'export const a = 1;\nexport const a2 = 2;\n');
  writeFileSync(join(seed, 'b.ts'), 'export const b = 1;\n');
  git(seed, 'add', '.');
  git(seed, 'commit', '-q', '-m', 'first commit');
  git(seed, 'branch', 'feature');
  git(seed, 'push', '-q', remote, 'main', 'feature');
  git(base, 'clone', '-q', remote, proj);
  git(proj, 'config', 'user.name', 'Ada Tester');
  git(proj, 'config', 'user.email', 'ada@example.test');
  writeFileSync(join(proj, 'c.ts'), 'export const c = 3;\n');
  git(proj, 'add', 'c.ts');
  git(proj, 'commit', '-q', '-m', 'add c');
  writeFileSync(join(proj, 'a.ts'), 'export const a = 1;\nexport const a2 = 2;\nexport const a3 = 3;\n');
  writeFileSync(join(proj, 'n.ts'), 'export const n = 0;\n');

  const blameCalls = [];
  await page.route((url) => url.pathname.endsWith('/ipc/git_blame_line'), async (route) => {
    blameCalls.push(JSON.parse(route.request().postData() || '{}'));
    await route.continue();
  });

  page.setDefaultTimeout(20_000);
  await page.addScriptTag({ content: harness });
  // A project opens with panels stored for it: the explorer, the changes tab and the problems tab.
  const layoutFor = () => ({
    kind: 'split', id: 'GS', direction: 'horizontal', sizes: [20, 50, 30],
    children: [
      { kind: 'panel', id: 'GP1', role: 'explorer', activeTabId: 'GT1', tabs: [{ id: 'GT1', descriptor: { kind: 'files-tree' }, label: 'Explorer' }] },
      { kind: 'panel', id: 'GP2', role: 'editor', activeTabId: 'GT2', tabs: [{ id: 'GT2', descriptor: { kind: 'changes' }, label: 'Changes' }] },
      { kind: 'panel', id: 'GP3', role: 'claude', activeTabId: 'GT3', tabs: [{ id: 'GT3', descriptor: { kind: 'problems' }, label: 'Problems' }] },
    ],
  });
  const openProject = async (root, name) => {
    const id = `01GITTEST${name.toUpperCase().replace(/[^A-Z0-9]/g, '')}`.padEnd(26, '0').slice(0, 26);
    await sql('execute', 'INSERT INTO projects (id, name, root_path, last_opened_at) VALUES ($1, $2, $3, $4) ON CONFLICT(root_path) DO UPDATE SET last_opened_at = excluded.last_opened_at', [id, name, root, Date.now()]);
    await sql('execute', "INSERT INTO workspace_layouts (project_id, layout_json, focused_panel_id, updated_at) VALUES ($1, $2, 'GP2', 0) ON CONFLICT(project_id) DO UPDATE SET layout_json = excluded.layout_json", [id, JSON.stringify(layoutFor())]);
    await sql('execute', "INSERT INTO app_state (key, value) VALUES ('last_project_id', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value", [JSON.stringify(id)]);
    await sql('execute', "INSERT INTO app_state (key, value) VALUES ('shell.windows', '[]') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    await page.reload();
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    await page.addScriptTag({ content: harness });
    // Right after start-up the dock may not have the editor yet; the click is tried again.
    for (let i = 0; i < 20 && !(await win.isVisible()); i++) {
      // A click on the shown, focused window would minimize it: only while it is not shown.
      if (!(await win.count())) await page.locator('nav[aria-label="Dock"] button[title="Vorne"]').click({ timeout: 10_000 });
      await win.waitFor({ timeout: 1000 }).catch(() => {});
    }
    await win.locator(`[data-vorne-workspace="${name}"]`).waitFor({ timeout: 15_000 }).catch(async (e) => {
      await shot('open-debug');
      const rows = await sql('select', 'SELECT key, value FROM app_state WHERE key = $1', ['last_project_id']);
      throw new Error(`${e.message}; ${JSON.stringify(rows)}`);
    });
  };
  const status = win.locator('[data-status-bar]');
  const changes = win.locator('[data-source-control]');
  const row = (list, path) => changes.locator(`[data-git-list="${list}"] [data-git-row="${path}"]`);
  const rowAction = async (list, path, action) => {
    await row(list, path).hover();
    await row(list, path).locator(`button[title="${action}"]`).click();
  };
  const toast = (kind, text) => page.locator(`[data-toast="${kind}"]`, { hasText: text });
  const typeInto = async (name, text) => {
    const editor = win.locator(`[data-panel]:has([data-tab="${name}"][data-active]) .monaco-editor .view-lines`);
    await editor.waitFor({ timeout: 30_000 });
    await editor.click({ position: { x: 4, y: 4 } });
    if (text) await page.keyboard.type(text);
  };

  await test('the branch item shows ahead and changed counts; the tree and the changes tab letter the files', async () => {
    await openProject(proj, 'repo');
    await until('the branch item', async () => (await status.locator('[data-branch]').innerText().catch(() => '')).includes('main ↑1 ·2'));
    await win.locator(`[data-tree-item="${join(proj, 'n.ts')}"] [data-git-mark]`, { hasText: 'U' }).waitFor();
    await changes.waitFor();
    check((await row('changes', 'n.ts').locator('[data-git-letter]').innerText()) === 'U', 'untracked letter');
    check((await row('changes', 'a.ts').locator('[data-git-letter]').innerText()) === 'M', 'modified letter');
    check((await changes.locator('[data-git-list="staged"]').count()) === 0, 'an untracked file was listed as staged');
    await changes.locator('[data-commit-message]').fill('feat: add b');
    const commit = changes.locator('[data-commit]');
    check((await commit.isDisabled()) && (await commit.getAttribute('title')) === 'Stage files first', 'commit enabled with nothing staged');
  });

  await test('stage, commit and push from the changes tab', async () => {
    await rowAction('changes', 'a.ts', 'Stage');
    await row('staged', 'a.ts').waitFor();
    check((await changes.locator('[data-commit-message]').getAttribute('placeholder')) === 'Commit message (1 staged)', 'placeholder');
    // Staged and then changed again: the file is in both lists.
    writeFileSync(join(proj, 'a.ts'), 'export const a = 1;\nexport const a2 = 2;\nexport const a3 = 3;\nexport const a4 = 4;\n');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await row('changes', 'a.ts').waitFor();
    await shot('changes');
    await changes.locator('[data-commit]').click();
    await toast('success', 'Committed').waitFor();
    check(git(proj, 'log', '-1', '--format=%s').trim() === 'feat: add b', 'the commit message');
    check((await changes.locator('[data-commit-message]').inputValue()) === '', 'the message stays after commit');
    await until('ahead 2', async () => (await status.locator('[data-branch]').innerText()).includes('main ↑2'));
    await changes.locator('[data-push]', { hasText: 'Push 2' }).click();
    await toast('success', 'Pushed').waitFor();
    check(git(remote, 'log', '-1', '--format=%s', 'main').trim() === 'feat: add b', 'the remote did not get the push');
    await until('nothing ahead', async () => !(await status.locator('[data-branch]').innerText()).includes('↑'));
  });

  await test('git run outside the app (stage, commit, reset) shows without a file change or focus', async () => {
    git(proj, 'add', 'n.ts');
    await row('staged', 'n.ts').waitFor();
    git(proj, 'commit', '-q', '-m', 'add n');
    await changes.locator('[data-git-list="staged"]').waitFor({ state: 'detached' });
    await until('ahead 1', async () => (await status.locator('[data-branch]').innerText()).includes('main ↑1'));
    git(proj, 'reset', '-q', 'HEAD~1');
    await until('untracked again', async () => (await row('changes', 'n.ts').locator('[data-git-letter]').innerText().catch(() => '')) === 'U');
    await until('nothing ahead', async () => !(await status.locator('[data-branch]').innerText()).includes('↑'));
  });

  await test('discard restores the committed text on disk and in the open tab', async () => {
    await row('changes', 'a.ts').click();
    await win.locator('[data-panel]:has([data-tab="a.ts"][data-active]) .view-lines', { hasText: 'a4' }).waitFor();
    await win.locator('[data-tab="Changes"]').click();
    await rowAction('changes', 'a.ts', 'Discard changes');
    const dialog = page.locator('dialog[open]');
    check((await dialog.innerText()).includes('Discard changes in a.ts?'), await dialog.innerText());
    await dialog.locator('button', { hasText: 'Discard' }).click();
    await row('changes', 'a.ts').waitFor({ state: 'detached' });
    check(readFileSync(join(proj, 'a.ts'), 'utf8') === git(proj, 'show', 'HEAD:a.ts'), 'disk differs from HEAD');
    await win.locator('[data-tab="a.ts"]').click();
    await until('the tab shows HEAD', async () => !(await win.locator('[data-panel]:has([data-tab="a.ts"][data-active]) .view-lines').innerText()).includes('a4'));
  });

  await test('blame after the cursor line, fetched once per line', async () => {
    await typeInto('a.ts', '');
    await page.keyboard.press('Control+Home');
    const blame = win.locator('.vorne-blame');
    await blame.waitFor({ timeout: 5000 }).catch(async (e) => {
      await shot('blame-debug');
      throw new Error(`${e.message}; calls ${JSON.stringify(blameCalls)} ${await win.locator('.view-line').first().innerHTML()}`);
    });
    const text = (await blame.evaluate((el) => getComputedStyle(el, '::after').content)).replace(/\s+/g, ' ');
    check(/Ada Tester · 2h ago · first commit/.test(text), `blame ${text}`);
    await shot('blame');
    // The annotation is no place for the caret: End stops at the line's own end, before it, and
    // typing there leaves the view where it was.
    const editorOf = win.locator('[data-panel]:has([data-tab="a.ts"][data-active]) .monaco-editor');
    const caretAndBlame = () => editorOf.evaluate((ed) => ({
      caret: ed.querySelector('.cursors-layer .cursor')?.getBoundingClientRect().left ?? NaN,
      blame: ed.querySelector('.vorne-blame')?.getBoundingClientRect().left ?? NaN,
      scroll: ed.querySelector('.lines-content')?.style.left ?? '',
    }));
    const scrolledBefore = (await caretAndBlame()).scroll;
    await page.keyboard.press('End');
    await until('the caret at the end of the line', async () => /Col (\d+)/.exec(await status.innerText())?.[1] !== '1');
    const atEnd = await caretAndBlame();
    check(atEnd.caret <= atEnd.blame + 1 && atEnd.scroll === scrolledBefore, `End went past the annotation: ${JSON.stringify(atEnd)}, scrolled ${scrolledBefore}`);
    await page.keyboard.type('x');
    await page.keyboard.press('Control+z');
    await page.keyboard.press('Home');
    check((await caretAndBlame()).scroll === scrolledBefore, 'typing and undoing at the end of the line scrolled the view');
    blameCalls.length = 0;
    // The blame is drawn after a pause on a line; each move waits until it is drawn on the line moved to.
    const blameLine = () =>
      page.evaluate(() => {
        const editor = document.querySelector('section[data-window="vorne"] [data-panel]:has([data-tab="a.ts"][data-active]) .monaco-editor');
        const top = editor?.querySelector('.vorne-blame')?.closest('.view-line')?.style.top;
        const numbers = [...(editor?.querySelectorAll('.margin-view-overlays > div') ?? [])];
        const row = top ? numbers.find((n) => n.style.top === top) : null;
        return row ? Number(row.querySelector('.line-numbers')?.textContent) : null;
      });
    for (let i = 0; i < 3; i++) {
      for (const [key, line] of [['ArrowDown', 2], ['ArrowUp', 1]]) {
        await page.keyboard.press(key);
        await until(`blame on line ${line}`, async () => (await blameLine()) === line);
      }
    }
    // Line 1 was shown already; a late status refresh may make it asked once more, never per move.
    const lines = blameCalls.map((c) => c.line);
    check(lines.includes(2) && new Set(lines).size === lines.length, `blame calls ${JSON.stringify(lines)}`);
  });

  await test('a paste of a megabyte leaves the gutter without marks until it is undone', async () => {
    const marks = win.locator('[data-panel]:has([data-tab="a.ts"][data-active]) .margin-view-overlays [class*="vorne-gutter-"]');
    await typeInto('a.ts', '');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('export const z = 0;');
    await marks.first().waitFor();
    const lines = 20_000;
    const lineNow = async () => Number(/Ln (\d+),/.exec(await status.innerText())?.[1]);
    await page.keyboard.press('Escape');
    const at = await lineNow();
    await page.evaluate((n) => {
      const dt = new DataTransfer();
      dt.setData('text/plain', Array.from({ length: n }, (_, i) => `\nexport const pasted${i} = 'a line long enough to fill a megabyte';`).join(''));
      document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, lines);
    await until('the cursor after the paste', async () => (await lineNow()) === at + lines);
    await until('no gutter marks', async () => (await marks.count()) === 0);
    await page.keyboard.press('Control+Z');
    await marks.first().waitFor();
    for (let i = 0; i < 5 && (await status.innerText()).includes('unsaved'); i++) await page.keyboard.press('Control+Z');
    await until('the tab clean again', async () => !(await status.innerText()).includes('unsaved'));
  });

  await test('the branch menu switches branches', async () => {
    git(proj, 'stash', '-u', '-q');
    git(proj, 'branch', 'feature', 'origin/feature');
    await status.locator('[data-branch]').click();
    await page.locator('[role="menu"] >> text=feature').click({ timeout: 5000 }).catch(async (e) => {
      await shot('branch-debug');
      throw new Error(`${e.message}; toasts ${await page.locator('[data-toast]').allInnerTexts()}; ${JSON.stringify(await invoke('git_branches', { root: proj }))}`);
    });
    await toast('success', 'Switched to feature').waitFor();
    await until('the branch item', async () => (await status.locator('[data-branch]').innerText()).includes('feature'));
    check(git(proj, 'branch', '--show-current').trim() === 'feature', 'git is not on feature');
  });

  // The terminal's text as the emulator holds it (the GPU renderer draws no DOM text).
  const screenOf = (panel) =>
    panel.locator('[data-terminal] .xterm-rows').evaluateAll((els) => els.map((e) => e.innerText).join('\n'));
  // The menu can be drawn anew while a terminal starts beside it; pick the entry again if it went.
  const paneMenu = async (label) => {
    for (let attempt = 1; ; attempt++) {
      const menu = page.locator('[role="menu"]');
      if (!(await menu.count())) await win.locator('[data-panel][data-role="editor"] button[title="Open a pane"]').first().click();
      try {
        await menu.locator('button', { hasText: label }).first().click({ timeout: 4000 });
        return;
      } catch (e) {
        if (attempt === 5) throw e;
      }
    }
  };

  const fileText = (f) => {
    try {
      return readFileSync(f, 'utf8');
    } catch {
      return '';
    }
  };
  const stateOf = (panel) => panel.locator('[data-terminal]').evaluateAll((els) => els.map((e) => e.dataset.state).join(' '));

  await test('a shell tab runs a command, keeps its session while hidden, ends the shell on exit and when closed', async () => {
    await paneMenu('Davaduru');
    const term = win.locator('[data-panel]:has([data-tab^="Davaduru"])');
    await until('the shell', async () => (await stateOf(term)) === 'open');
    const out = join(base, 'tee.txt');
    await term.locator('[data-terminal]').click();
    await page.keyboard.type(`echo ok-$((6*7)) | tee ${out}; echo $$ > ${out}.pid\n`);
    await until('the command ran', async () => fileText(out).trim() === 'ok-42' && fileText(`${out}.pid`).trim() !== '');
    await shot('terminal');
    const firstPid = fileText(`${out}.pid`).trim();
    // A second terminal hides the first, which keeps its shell.
    const tabs = term.locator('[data-tab^="Davaduru"]');
    await paneMenu('Davaduru');
    await until('two terminal tabs', async () => (await tabs.count()) === 2);
    await until('the second shell', async () => (await stateOf(term)) === 'open open');
    await tabs.first().click();
    await term.locator('[data-terminal]').first().click();
    await page.keyboard.type(`echo again >> ${out}; exit\n`);
    await until('the exit', async () => (await stateOf(term)).startsWith('exited'));
    check(fileText(out).includes('again'), 'the hidden shell lost its session');
    // Closing the other tab ends its shell.
    await tabs.nth(1).click();
    await term.locator('[data-terminal]').nth(1).click();
    await page.keyboard.type(`echo $$ > ${out}.pid2\n`);
    await until('the second pid', async () => fileText(`${out}.pid2`).trim() !== '');
    const second = fileText(`${out}.pid2`).trim();
    check(second !== firstPid, 'one shell for two tabs');
    await tabs.nth(1).hover();
    await tabs.nth(1).locator('button[title="Close"]').click();
    await until('the shell ended', async () => {
      try {
        return !readFileSync(`/proc/${second}/status`, 'utf8').includes('State:\tS') && !readFileSync(`/proc/${second}/status`, 'utf8').includes('State:\tR');
      } catch {
        return true;
      }
    });
  });

  await test('a focused terminal gets the keys its shell reads: Ctrl+W deletes a word and leaves the tab and its shell alive', async () => {
    await paneMenu('Davaduru');
    const term = win.locator('[data-panel]:has([data-tab^="Davaduru"][data-active])');
    await until('the shell', async () => (await stateOf(term)).split(' ').pop() === 'open');
    const tabs = term.locator('[data-tab^="Davaduru"]');
    const before = await tabs.count();
    await term.locator('[data-terminal]').last().click();
    const out = join(base, 'keys.txt');
    // Ctrl+U drops the line typed so far and Ctrl+W the last word, as the terminal's line editing does.
    await page.keyboard.type('echo junk');
    await page.keyboard.press('Control+u');
    await page.keyboard.type(`echo $$ > ${out}.pid; echo kept gone`);
    await page.keyboard.press('Control+w');
    await page.keyboard.type(`> ${out}\n`);
    await until('the command ran', async () => fileText(out).trim() === 'kept' && fileText(`${out}.pid`).trim() !== '');
    const pid = fileText(`${out}.pid`).trim();
    // The workstation's own keys pass the terminal: Ctrl+K opens the Spotlight, and nothing reaches the shell.
    const spotlight = page.locator('[role="dialog"][aria-label="Spotlight"]');
    await page.keyboard.press('Control+k');
    await spotlight.waitFor();
    await page.keyboard.press('Escape');
    await until('the Spotlight closed', async () => (await spotlight.count()) === 0);
    await term.locator('[data-terminal]').last().click();
    await page.keyboard.type(`echo $$ >> ${out}\n`);
    await until('the second command', async () => fileText(out).trim().split('\n').length === 2);
    check(await tabs.count() === before, `tabs ${await tabs.count()} instead of ${before}`);
    check((await stateOf(term)).split(' ').pop() === 'open', `terminal ${await stateOf(term)}`);
    check(/State:\t[^XZ]/.test(fileText(`/proc/${pid}/status`)), 'the shell ended');
  });

  await test('closing a terminal that runs a program asks first; one at its prompt closes at once', async () => {
    await paneMenu('Davaduru');
    const term = win.locator('[data-panel]:has([data-tab^="Davaduru"][data-active])');
    await until('the shell', async () => (await stateOf(term)).split(' ').pop() === 'open');
    const tab = term.locator('[data-tab^="Davaduru"][data-active]');
    const label = await tab.getAttribute('data-tab');
    const named = term.locator(`[data-tab="${label}"]`);
    const out = join(base, 'busy.txt');
    await term.locator('[data-terminal]').last().click();
    await page.keyboard.type(`echo $$ > ${out}; sleep 1000\n`);
    await until('the program runs', async () => fileText(out).trim() !== '');
    const asked = win.locator('[data-choice-dialog]', { hasText: 'A program is still running in this terminal. Close it?' });
    const close = async () => {
      await named.hover();
      await named.locator('button[title="Close"]').click();
    };
    await close();
    await asked.locator('[data-choice="cancel"]').click();
    check((await named.count()) === 1, 'a cancelled question closed the tab');
    check(/State:\t[^XZ]/.test(fileText(`/proc/${fileText(out).trim()}/status`)), 'a cancelled question ended the shell');
    await close();
    await asked.locator('[data-choice="close"]').click();
    await until('the tab closed', async () => (await named.count()) === 0);
    // At its prompt a shell closes without a word.
    await paneMenu('Davaduru');
    await until('another shell', async () => (await stateOf(term)).split(' ').pop() === 'open');
    const idle = term.locator('[data-tab^="Davaduru"][data-active]');
    const idleLabel = await idle.getAttribute('data-tab');
    await idle.hover();
    await idle.locator('button[title="Close"]').click();
    await until('the idle tab closed', async () => (await term.locator(`[data-tab="${idleLabel}"]`).count()) === 0);
    check((await asked.count()) === 0, 'an idle shell asked');
  });

  await test('switching to another project and back keeps a running terminal: its program, its output, its shell', async () => {
    const other = join(base, 'other');
    mkdirSync(other, { recursive: true });
    writeFileSync(join(other, 'o.ts'), 'export const o = 0;\n');
    await sql('execute', 'INSERT INTO projects (id, name, root_path, last_opened_at) VALUES ($1, $2, $3, $4) ON CONFLICT(root_path) DO NOTHING', ['01GITTESTOTHER000000000000', 'other', other, Date.now() - 1000]);
    // Started afresh, so that the start screen lists the new project.
    await openProject(proj, 'repo');
    await paneMenu('Davaduru');
    const term = win.locator('[data-panel]:has([data-tab^="Davaduru"][data-active])');
    await until('the shell', async () => (await stateOf(term)).split(' ').pop() === 'open');
    const label = await term.locator('[data-tab^="Davaduru"][data-active]').getAttribute('data-tab');
    const out = join(base, 'switch.txt');
    await term.locator('[data-terminal]').last().click();
    await page.keyboard.type(`echo $$ > ${out}; echo before-switch-$((6*7)); sleep 997 & echo $! >> ${out}\n`);
    await until('the program runs', async () => fileText(out).trim().split('\n').length === 2);
    const [shell, sleeper] = fileText(out).trim().split('\n');
    const alive = (pid) => /State:\t[^XZ]/.test(fileText(`/proc/${pid}/status`));
    const goTo = async (name) => {
      await page.locator('header [data-menu="File"]').click();
      await page.locator('header [role="menu"] >> text=Go to Start').click();
      await win.locator(`[data-project-card="${name}"]`).click();
      await win.locator(`[data-vorne-workspace="${name}"]`).waitFor();
    };
    await goTo('other');
    // Its panels are shown, and nothing of the first project's terminal ended.
    await until('the other project\'s panels', async () => (await win.locator(`[data-tab="${label}"]`).count()) === 0);
    check(alive(shell) && alive(sleeper), 'leaving the project ended its terminal');
    await goTo('repo');
    const back = win.locator(`[data-panel]:has([data-tab="${label}"])`);
    await back.locator(`[data-tab="${label}"]`).click();
    // Without its GPU context the emulator draws with the DOM renderer, whose rows can be read: what
    // it draws then is the session's own buffer, kept through the switch.
    const loseGpu = () => back.locator('[data-terminal] canvas').evaluateAll((canvases) => canvases.forEach((c) => (c.getContext('webgl2') ?? c.getContext('webgl'))?.getExtension('WEBGL_lose_context')?.loseContext()));
    await until('the same screen', async () => {
      await loseGpu();
      return (await screenOf(back)).includes('before-switch-42');
    });
    check(alive(shell) && alive(sleeper), 'coming back ended the terminal');
    await back.locator('[data-terminal]').last().click();
    await page.keyboard.type(`echo $$ >> ${out}\n`);
    await until('the same shell answers', async () => fileText(out).trim().split('\n').length === 3);
    check(fileText(out).trim().split('\n')[2] === shell, `another shell: ${fileText(out)}`);
    await page.keyboard.type(`kill ${sleeper}\n`);
  });

  await test('a flood far beyond what the event stream holds arrives to its end, with every line the scrollback keeps', async () => {
    await paneMenu('Davaduru');
    const term = win.locator('[data-panel]:has([data-tab^="Davaduru"][data-active])');
    await until('the shell', async () => (await stateOf(term)).split(' ').pop() === 'open');
    const view = term.locator('[data-terminal]').last();
    // Without its GPU context the emulator draws with the DOM renderer, whose rows can be read.
    await view.locator('canvas').evaluateAll((canvases) => canvases.forEach((c) => (c.getContext('webgl2') ?? c.getContext('webgl'))?.getExtension('WEBGL_lose_context')?.loseContext()));
    await view.locator('.xterm-rows').waitFor();
    const rows = () => view.locator('.xterm-rows > div').evaluateAll((els) => els.map((e) => e.textContent.trim()));
    await view.click();
    // 150 MB of plain lines: the page never holds more than a few megabytes of it.
    const n = 10_000_000;
    const line = (i) => `flood ${String(i).padStart(8, '0')}`;
    await page.keyboard.type(`seq -f 'flood %08.0f' 1 ${n}; echo flood-$((40+2))\n`);
    await until('the end of the flood', async () => (await rows()).includes('flood-42'), 1200);
    const bottom = await rows();
    const last = bottom.indexOf('flood-42') - 1;
    check(bottom[last] === line(n), `the line before the end: ${bottom[last]}`);
    // The top of the scrollback (5000 lines above the screen) holds exactly the line due there.
    const first = n - 5000 - last;
    await until('the top of the scrollback', async () => {
      for (let i = 0; i < 20; i++) await page.keyboard.press('Shift+PageUp');
      return (await rows())[0] === line(first);
    }, 30).catch(async (e) => {
      await shot('flood-debug');
      throw new Error(`${e.message}; top rows ${(await rows()).slice(0, 3)}, expected ${line(first)}`);
    });
    const top = await rows();
    for (let i = 0; i < 10; i++) check(top[i] === line(first + i), `row ${i} of the top: ${top[i]}`);
    await shot('terminal-flood');
  });

  await test('agent tabs start their program, or say it is missing', async () => {
    await paneMenu('Claude Code');
    const agent = win.locator('[data-panel]:has([data-tab="Claude Code"][data-active])');
    const last = async (panel) => (await stateOf(panel)).split(' ').pop();
    await until('the fake claude ran', async () => /open|exited/.test(await last(agent)));
    await paneMenu('Tavrin');
    const nous = win.locator('[data-panel]:has([data-tab="Tavrin"][data-active])');
    await until('the launch error', async () => (await last(nous)) === 'failed');
    await shot('agent-missing');
  });

  await test('a type error shows as "⨯ 1" and in the problems tab; a rename changes every file that uses the name', async () => {
    const ts = join(base, 'lsp');
    mkdirSync(ts, { recursive: true });
    // The library is named: without "lib" the target's default set includes the DOM.
    writeFileSync(join(ts, 'tsconfig.json'), '{ "compilerOptions": { "strict": true, "module": "esnext", "target": "es2022", "lib": ["es2022"] } }\n');
    writeFileSync(join(ts, 'util.ts'), 'export function greet(): string {\n  return "hi";\n}\n');
    writeFileSync(join(ts, 'one.ts'), "import { greet } from './util';\nexport const one = greet();\n");
    writeFileSync(join(ts, 'two.ts'), "import { greet } from './util';\nexport const two = greet();\n");
    writeFileSync(join(ts, 'bad.ts'), 'const n: number = "x";\nexport default n;\n');
    await openProject(ts, 'lsp');
    await win.locator(`[data-tree-item="${join(ts, 'bad.ts')}"]`).click();
    const problems = win.locator('[data-problems]');
    await problems.locator('[data-problem]', { hasText: "Type 'string' is not assignable to type 'number'." }).waitFor({ timeout: 60_000 });
    await until('the error count', async () => (await status.locator('[data-problem-counts]').innerText()).includes('⨯ 1'));
    await until('the running server', async () => /typescript(?! \(starting\))/.test(await status.locator('[data-lsp-servers]').innerText().catch(() => '')));
    await shot('problems');

    await win.locator(`[data-tree-item="${join(ts, 'util.ts')}"]`).click();
    const editor = win.locator('[data-panel]:has([data-tab="util.ts"][data-active]) .monaco-editor .view-lines');
    await editor.waitFor();
    await editor.click({ position: { x: 4, y: 4 } });
    await page.keyboard.press('Control+Home');
    for (let i = 0; i < 'export function g'.length; i++) await page.keyboard.press('ArrowRight');
    await page.keyboard.press('F2');
    // In a narrow editor the rename box may open without taking the focus: its field is typed into.
    const renameField = page.locator('.rename-box input').first();
    await renameField.waitFor({ timeout: 20_000 });
    await renameField.fill('welcome');
    await renameField.press('Enter');
    await toast('success', 'Renamed across 3 files').waitFor({ timeout: 30_000 }).catch(async (e) => {
      await shot('rename-debug');
      throw new Error(`${e.message}; toasts ${await page.locator('[data-toast]').allInnerTexts()}`);
    });
    for (const f of ['util.ts', 'one.ts', 'two.ts']) {
      const text = readFileSync(join(ts, f), 'utf8');
      check(text.includes('welcome') && !text.includes('greet'), `${f}: ${text}`);
    }
  });

  // Types `origin.` on the empty last line of pt.ts, answers the labels of the suggestion list and
  // takes the text out again.
  const suggestAfterOrigin = async (ts) => {
    await win.locator(`[data-tree-item="${join(ts, 'pt.ts')}"]`).click();
    const editor = win.locator('[data-panel]:has([data-tab="pt.ts"][data-active]) .monaco-editor .view-lines');
    await editor.waitFor();
    await editor.click({ position: { x: 4, y: 4 } });
    await page.keyboard.press('Control+End');
    await page.keyboard.type('origin.');
    const rows = page.locator('.suggest-widget.visible .monaco-list-row .label-name');
    // The list shown while "origin" was typed may still be up until the one after the dot comes.
    let labels = [];
    await until('the members of origin in the list', async () => (labels = await rows.allInnerTexts()).includes('x'));
    await page.keyboard.press('Escape');
    for (let i = 0; i < 'origin.'.length; i++) await page.keyboard.press('Backspace');
    return labels;
  };
  const once = (labels) => labels.filter((l) => l === 'x').length === 1 && labels.filter((l) => l === 'y').length === 1;

  await test('completion after `origin.` lists x and y once while the server runs', async () => {
    const ts = join(base, 'lsp');
    writeFileSync(join(ts, 'pt.ts'), 'const origin = { x: 1, y: 2 };\nexport const sum = origin.x + origin.y;\n');
    await until('the running server', async () => /typescript(?! \(starting\))/.test(await status.locator('[data-lsp-servers]').innerText().catch(() => '')));
    const labels = await suggestAfterOrigin(ts);
    check(once(labels), `suggestions ${JSON.stringify(labels)}`);
    await shot('completion');
  });

  // This host's TypeScript servers of a project: other test hosts on the machine run their own.
  const tsServers = (root) => readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      return readFileSync(`/proc/${p}/cmdline`, 'utf8').includes('typescript-language-server') && readlinkSync(`/proc/${p}/cwd`) === root;
    } catch {
      return false;
    }
  });

  await test('a project whose configuration changes gets a new server, which reports what the new configuration says', async () => {
    const ts = join(base, 'lsp');
    // Without the DOM library `document` is unknown; the configuration then adds it.
    writeFileSync(join(ts, 'dom.ts'), 'export const title = document.title;\n');
    await win.locator(`[data-tree-item="${join(ts, 'dom.ts')}"]`).click();
    const rows = win.locator(`[data-problems] > div:has([title="${join(ts, 'dom.ts')}"]) [data-problem]`);
    await rows.filter({ hasText: "Cannot find name 'document'" }).first().waitFor({ timeout: 60_000 });
    const before = tsServers(ts);
    check(before.length > 0, 'no typescript-language-server runs in the project');
    writeFileSync(join(ts, 'tsconfig.json'), '{ "compilerOptions": { "strict": true, "module": "esnext", "target": "es2022", "lib": ["es2022", "dom"] } }\n');
    await until('a new server', () => {
      const now = tsServers(ts);
      return now.length > 0 && !now.some((p) => before.includes(p));
    }, 600);
    await until('the error of the old configuration gone', async () => (await rows.count()) === 0, 600);
    await until('the running server', async () => /typescript(?! \(starting\))/.test(await status.locator('[data-lsp-servers]').innerText().catch(() => '')));
  });

  await test('when the TypeScript server dies, its markers go and the built-in syntax errors come back', async () => {
    const ts = join(base, 'lsp');
    // A type error only the server reports (the built-in worker checks syntax alone) and a syntax error.
    writeFileSync(join(ts, 'broken.ts'), 'export const n: number = "x";\nconst = 1;\n');
    await win.locator(`[data-tree-item="${join(ts, 'broken.ts')}"]`).click();
    const rows = win.locator(`[data-problems] > div:has([title="${join(ts, 'broken.ts')}"]) [data-problem]`);
    const texts = async () => (await rows.allInnerTexts()).join(' | ');
    await until('the server marks both errors', async () => {
      const t = await texts();
      return t.includes("Type 'string' is not assignable to type 'number'.") && t.includes('Variable declaration expected.');
    }, 600);
    // Only this host's server: other test hosts on the machine run their own.
    const ours = readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
      try {
        return readFileSync(`/proc/${p}/cmdline`, 'utf8').includes('typescript-language-server') && readlinkSync(`/proc/${p}/cwd`) === ts;
      } catch {
        return false;
      }
    });
    check(ours.length > 0, 'no typescript-language-server runs in the project');
    for (const p of ours) process.kill(Number(p), 'SIGKILL');
    await until('the server is gone from the status bar', async () => !(await status.locator('[data-lsp-servers]').innerText().catch(() => '')).includes('typescript'));
    await until('only the built-in syntax errors', async () => {
      const t = await texts();
      return !t.includes('assignable') && t.includes('Variable declaration expected.');
    }).catch(async (e) => {
      await shot('lsp-killed-debug');
      throw new Error(`${e.message}; problems ${await texts()}`);
    });
    await shot('lsp-killed');
    // Without the server the built-in worker still completes, once.
    const labels = await suggestAfterOrigin(ts);
    check(once(labels), `built-in suggestions ${JSON.stringify(labels)}`);
  });

  await test('a Python file in a second project gets pyright, and the server of the first project stops', async () => {
    const py = join(base, 'py');
    mkdirSync(py, { recursive: true });
    writeFileSync(join(py, 'main.py'), 'def add(a: int, b: int) -> int:\n    return a + b\n\nadd(1, "two")\n');
    await openProject(py, 'py');
    await win.locator(`[data-tree-item="${join(py, 'main.py')}"]`).click();
    await until('pyright alone', async () => (await status.locator('[data-lsp-servers]').innerText().catch(() => '')).trim() === '⚙ pyright', 600);
    await win.locator('[data-problems] [data-problem]').first().waitFor({ timeout: 60_000 });
  });

  await test('the keys follow what a command brings forward: the front window, the terminal, today\'s note', async () => {
    const dir = join(base, 'focus');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'notes.txt'), '');
    const out = join(dir, 'shell.txt');
    await openProject(dir, 'focus');
    await win.locator(`[data-tree-item="${join(dir, 'notes.txt')}"]`).click();
    await typeInto('notes.txt', '');
    const windowOf = (app) => `section[data-window="${app}"]`;
    const file = win.locator('[data-panel]:has([data-tab="notes.txt"]) .monaco-editor .view-lines');
    const note = page.locator(`${windowOf('archives')} [data-note-body]`);
    const textOf = async (loc) => ((await loc.count()) ? (await loc.first().innerText()).replace(/\u00a0/g, ' ') : '');
    // Each row: the keys pressed, where the keyboard must be then, what is typed and where it must land.
    const cases = [
      { keys: 'Control+1', focus: windowOf('archives'), text: 'stray', landed: null },
      { keys: 'Control+2', focus: `${windowOf('vorne')} .monaco-editor`, text: 'typed in the file', landed: () => textOf(file) },
      { keys: 'Control+Backquote', focus: `${windowOf('vorne')} [data-terminal]`, text: `echo one-$((6*7)) > ${out}\n`, landed: () => fileText(out), shows: 'one-42' },
      { keys: 'Control+1', focus: windowOf('archives'), text: '', landed: null },
      // Back to the editor, whose last focused element is its terminal.
      { keys: 'Control+2', focus: `${windowOf('vorne')} [data-terminal]`, text: `echo two-$((6*7)) >> ${out}\n`, landed: () => fileText(out), shows: 'two-42' },
      // A click on the file, then on the terminal's tab: the tab brings the terminal forward with the keys.
      { click: `${windowOf('vorne')} [data-panel]:has([data-tab="notes.txt"]) .monaco-editor .view-lines`, focus: `${windowOf('vorne')} .monaco-editor`, text: '', landed: null },
      { click: `${windowOf('vorne')} [data-panel]:has([data-terminal]) [data-tab-id][data-active]`, focus: `${windowOf('vorne')} [data-terminal]`,
        text: `echo three-$((6*7)) >> ${out}\n`, landed: () => fileText(out), shows: 'three-42' },
      { keys: 'Control+1', focus: windowOf('archives'), text: '', landed: null },
      { keys: 'Control+Shift+KeyD', focus: `${windowOf('archives')} [data-note-body]`, text: 'words for today', landed: () => textOf(note) },
      // The window switch keys leave a note, whose editor keeps its other keys.
      { keys: 'Control+2', focus: `${windowOf('vorne')} [data-terminal]`, text: `echo four-$((6*7)) >> ${out}\n`, landed: () => fileText(out), shows: 'four-42' },
    ];
    for (const c of cases) {
      if (c.keys) await page.keyboard.press(c.keys);
      else await page.locator(c.click).first().click();
      c.keys ??= `a click on ${c.click}`;
      await until(`the keyboard in ${c.focus} after ${c.keys}`, () => page.evaluate((sel) => !!document.activeElement?.closest(sel), c.focus));
      if (c.text) await page.keyboard.type(c.text);
      if (c.landed) await until(`"${c.text.trim()}" typed after ${c.keys} in ${c.focus}`, async () => (await c.landed()).includes(c.shows ?? c.text));
    }
    await shot('focus-cases');
    // Nothing typed went anywhere else.
    const inFile = await textOf(file);
    check(inFile.trim() === 'typed in the file', `the file reads ${JSON.stringify(inFile)}`);
    check(fileText(out) === 'one-42\ntwo-42\nthree-42\nfour-42\n', `the shell wrote ${JSON.stringify(fileText(out))}`);
    const inNote = await textOf(note);
    check(inNote.includes('words for today') && !/stray|typed|echo/.test(inNote), `the note reads ${JSON.stringify(inNote)}`);
  });

  await test('the keys go only where the user sees: covered windows, modals, closes and opens', async () => {
    const dir = join(base, 'focus');
    const out = join(dir, 'shell.txt');
    writeFileSync(join(dir, 'debugnotes.txt'), '');
    const windowOf = (app) => `section[data-window="${app}"]`;
    const terminal = `${windowOf('vorne')} [data-terminal]`;
    const focusIn = (sel) => page.evaluate((s) => !!document.activeElement?.closest(s), sel);
    const fileTab = (name) => `${windowOf('vorne')} [data-panel]:has([data-tab="${name}"][data-active]) .monaco-editor`;
    const textOf = async (name) => (await page.locator(`${fileTab(name)} .view-lines`).innerText()).replace(/\u00a0/g, ' ');
    const where = () => page.evaluate(() => {
      const a = document.activeElement;
      return a ? `${a.tagName}${a.getAttribute('aria-label') ? `[${a.getAttribute('aria-label')}]` : ''} in ${a.closest('section[data-window]')?.dataset.window ?? a.closest('[role="dialog"]')?.getAttribute('aria-label') ?? 'the desktop'}` : 'nothing';
    });
    // Tab and Shift+Tab, `times` each; every stop must hold `inside` (a selector the focus stays in)
    // and never be in `never`.
    const tabAround = async (times, inside, never) => {
      for (const key of ['Tab', 'Shift+Tab']) {
        for (let i = 0; i < times; i++) {
          await page.keyboard.press(key);
          const at = await where();
          if (inside) check(await focusIn(inside), `${key} #${i + 1} left ${inside} for ${at}`);
          if (never) check(!(await focusIn(never)), `${key} #${i + 1} reached ${at}, inside ${never}`);
          check(at !== 'nothing' && !at.startsWith('BODY'), `${key} #${i + 1} put the keys on nothing`);
        }
      }
    };
    // Each row: what is done, where the keyboard must be then, and optionally what is typed and
    // where it must land.
    const cases = [
      { name: 'the terminal has the keys', keys: ['Control+2'], focus: terminal },
      // A window in front of the editor: Tab never walks into the covered editor or its shell.
      { name: 'Tab stays out of a covered window', keys: ['Control+1'], ready: `${windowOf('archives')}[data-focused]`,
        then: () => tabAround(20, null, windowOf('vorne')) },
      { name: 'Tab wraps inside the Control Panel, and Escape gives the keys back',
        then: async () => {
          const before = await where();
          await page.keyboard.press('Control+Comma');
          await page.locator('[data-control-panel]').waitFor();
          await tabAround(30, '[data-control-panel]');
          await page.keyboard.press('Escape');
          await page.locator('[data-control-panel]').waitFor({ state: 'detached' });
          check((await where()) === before, `the keys went to ${await where()}, not back to ${before}`);
        } },
      { name: 'the terminal again', keys: ['Control+2'], focus: terminal },
      { name: 'Spotlight closed with Escape gives the keys back', keys: ['Control+k'], waitFor: '[data-spotlight-input]',
        then: async () => {
          await page.keyboard.press('Escape');
          await page.locator('[data-spotlight]').waitFor({ state: 'detached' });
        },
        focus: terminal, text: `echo s1-$((6*7)) >> ${out}\n`, shows: 's1-42' },
      { name: 'a Spotlight command gives the keys back', keys: ['Control+k'], fill: ['[data-spotlight-input]', '>toggle maximize focused'], waitFor: '[data-spotlight-item="command:window.toggleMaximize"]',
        then: () => page.keyboard.press('Enter'), focus: terminal, text: `echo s2-$((6*7)) >> ${out}\n`, shows: 's2-42' },
      { name: 'the window back to its size', keys: ['Control+k'], fill: ['[data-spotlight-input]', '>toggle maximize focused'], waitFor: '[data-spotlight-item="command:window.toggleMaximize"]',
        then: () => page.keyboard.press('Enter'), focus: terminal },
      // Minimize passes the terminal: a Ctrl+M there would be a Return in the shell.
      { name: 'Ctrl+M minimizes from a terminal', keys: ['Control+2'], pre: 'echo m-', focus: terminal,
        then: async () => {
          await page.keyboard.press('Control+m');
          await win.waitFor({ state: 'detached' });
          await page.keyboard.press('Control+2');
          await until('the terminal back', () => focusIn(terminal));
          await page.keyboard.type(`$((6*7)) >> ${out}\n`);
          await until('the half-typed line run once, whole', async () => fileText(out).includes('m-42\n'));
        } },
      { name: 'a click on the file', click: `${fileTab('notes.txt')} .view-lines`, focus: fileTab('notes.txt') },
      // Go to File: the exact name first, and the file opened takes the caret.
      { name: 'Go to File opens the exact name with the caret', keys: ['Control+p'], fill: ['[data-quick-open] input', 'notes.txt'],
        waitFor: '[data-quick-open] [data-quick-row="notes.txt"]',
        then: async () => {
          const rows = await win.locator('[data-quick-open] [data-quick-row]').evaluateAll((els) => els.map((e) => e.dataset.quickRow));
          check(rows[0] === 'notes.txt', `Go to File lists ${JSON.stringify(rows)}`);
          await page.keyboard.press('Enter');
        },
        focus: fileTab('notes.txt'), text: 'caret ', landed: () => textOf('notes.txt'), shows: 'caret ' },
      { name: 'Enter on an Explorer row opens it with the caret',
        then: async () => {
          await win.locator(`[data-tree-item="${join(dir, 'debugnotes.txt')}"]`).focus();
          await page.keyboard.press('Enter');
        },
        focus: fileTab('debugnotes.txt'), text: 'row ', landed: () => textOf('debugnotes.txt'), shows: 'row ' },
      // Full screen, the find widget open: one Escape closes the widget alone, the next leaves full screen.
      { name: 'Escape closes the find widget alone', keys: ['Control+Meta+f'],
        then: async () => {
          await win.locator('button[title="Exit Full Screen (Esc)"]').waitFor();
          await page.keyboard.press('Control+f');
          await win.locator('.find-widget.visible').waitFor();
          await page.keyboard.press('Escape');
          await win.locator('.find-widget.visible').waitFor({ state: 'detached' });
          check(await win.locator('button[title="Exit Full Screen (Esc)"]').count() === 1, 'one Escape also left full screen');
          await page.keyboard.press('Escape');
          await win.locator('button[title="Enter Full Screen"]').waitFor();
        },
        focus: fileTab('debugnotes.txt') },
      // A program runs in the terminal: closing its tab asks, and Enter takes the safe answer.
      { name: 'the running-terminal question defaults to Cancel, with its ring', click: `${windowOf('vorne')} [data-panel]:has([data-terminal]) [data-tab-id][data-active]`, focus: terminal,
        pre: `sleep 600 & echo $! > ${out}.sleep; fg\n`,
        then: async () => {
          const tab = win.locator('[data-panel]:has([data-terminal]) [data-tab-id][data-active]');
          await until('the program runs', () => fileText(`${out}.sleep`).trim() !== '');
          const dialog = page.locator('[data-choice-dialog]');
          await tab.hover();
          await tab.locator('button[title="Close"]').click();
          await dialog.waitFor();
          const focused = await page.evaluate(() => {
            const a = document.activeElement;
            return { choice: a?.getAttribute('data-choice'), ring: a ? getComputedStyle(a).outlineStyle : 'none' };
          });
          check(focused.choice === 'cancel' && focused.ring !== 'none', `the question's focus ${JSON.stringify(focused)}`);
          await page.keyboard.press('Enter');
          await dialog.waitFor({ state: 'detached' });
          check(await win.locator('[data-terminal]').count() > 0, 'Enter closed the terminal');
          await win.locator('[data-panel]:has([data-terminal]) [data-tab-id][data-active]').click();
          await until('the terminal back', () => focusIn(terminal));
          process.kill(Number(fileText(`${out}.sleep`).trim()), 'SIGKILL');
        },
        focus: terminal, text: `echo end-$((6*7)) >> ${out}\n`, shows: 'end-42' },
    ];
    for (const c of cases) {
      for (const k of c.keys ?? []) await page.keyboard.press(k);
      if (c.click) await page.locator(c.click).first().click();
      if (c.fill) await page.locator(c.fill[0]).fill(c.fill[1]);
      if (c.waitFor) await page.locator(c.waitFor).waitFor();
      if (c.ready) await until(`the keyboard in ${c.ready} before: ${c.name}`, () => focusIn(c.ready));
      if (c.pre) {
        await until(`the keyboard in ${c.focus} before: ${c.name}`, () => focusIn(c.focus));
        await page.keyboard.type(c.pre);
      }
      if (c.then) await c.then();
      if (c.focus) await until(`the keyboard in ${c.focus}: ${c.name}`, () => focusIn(c.focus)).catch(async (e) => {
        await shot('focus-rows-debug');
        throw new Error(`${e.message}; the keys are on ${await where()}`);
      });
      if (c.text) {
        await page.keyboard.type(c.text);
        const landed = c.landed ?? (() => fileText(out));
        await until(`"${c.text.trim()}" typed: ${c.name}`, async () => (await landed()).includes(c.shows ?? c.text));
      }
    }
    await shot('focus-rows');
    check(!fileText(out).includes('HIDDEN'), 'a covered shell ran typed keys');
  });

  await test('a merge conflict is listed as a conflict, not as staged; its block takes a side from the editor, without errors drawn in it', async () => {
    const repo = join(base, 'merge');
    mkdirSync(repo, { recursive: true });
    git(repo, 'init', '-q', '-b', 'main');
    git(repo, 'config', 'merge.conflictStyle', 'merge');
    const head = 'export function total(a: number, b: number): number {\n';
    writeFileSync(join(repo, 'money.ts'), `${head}  return a + b;\n}\n`);
    git(repo, 'add', '.');
    git(repo, 'commit', '-q', '-m', 'base');
    git(repo, 'checkout', '-q', '-b', 'feature');
    writeFileSync(join(repo, 'money.ts'), `${head}  return b + a;\n}\n`);
    git(repo, 'commit', '-q', '-am', 'theirs');
    git(repo, 'checkout', '-q', 'main');
    // A real error outside the block: once it shows, the file has been checked.
    writeFileSync(join(repo, 'money.ts'), `${head}  return a + b + 0;\n}\nconst wrong: number = 'x';\n`);
    git(repo, 'commit', '-q', '-am', 'ours');
    try {
      git(repo, 'merge', '-q', 'feature');
    } catch {
      // git exits 1 on a conflict
    }
    check(fileText(join(repo, 'money.ts')).includes('<<<<<<< HEAD'), 'git left no conflict');
    await openProject(repo, 'merge');
    await row('conflicts', 'money.ts').waitFor();
    check((await changes.locator('[data-git-list="conflicts"]').innerText()).toLowerCase().includes('merge conflicts · 1'), 'the conflicts group title');
    check((await changes.locator('[data-git-list="staged"]').count()) === 0, 'the conflicted file is listed as staged');
    check((await row('conflicts', 'money.ts').locator('[data-git-letter]').innerText()) === '!', 'the conflict mark');
    // The merge in progress is said, and git's message waits in the box: nothing counts as staged.
    check((await changes.locator('[data-git-operation="merge"]').count()) === 1, 'the merge in progress is not shown');
    check((await changes.locator('[data-commit-message]').inputValue()) === "Merge branch 'feature'", "git's message is not in the box");
    check(!(await changes.innerText()).includes('working tree clean'), 'a tree with a conflict reads as clean');

    await win.locator(`[data-tree-item="${join(repo, 'money.ts')}"]`).click();
    const editor = win.locator('[data-panel]:has([data-tab="money.ts"][data-active]) .monaco-editor');
    const lenses = editor.locator('.codelens-decoration a');
    await until('the three choices above the block', async () => (await lenses.allInnerTexts()).join('|') === 'Accept current|Accept incoming|Accept both');
    const problems = win.locator('[data-problems]');
    await problems.locator('[data-problem]', { hasText: "Type 'string' is not assignable to type 'number'." }).waitFor({ timeout: 60_000 });
    // The server's errors on the markers are dropped once they are set; the real one stays.
    await until('no error inside the block', async () => !(await problems.innerText()).includes('Merge conflict marker'));
    check((await problems.locator('[data-problem]', { hasText: 'is not assignable' }).count()) === 1, 'the real error went too');
    // The editor draws what the list shows on a later frame.
    await until('one squiggle, none inside the block', async () => (await editor.locator('.squiggly-error').count()) === 1);
    await shot('conflict-block');

    await lenses.filter({ hasText: 'Accept incoming' }).click();
    await editor.locator('.view-lines', { hasText: 'return b + a;' }).waitFor();
    check(!(await editor.locator('.view-lines').innerText()).includes('<<<<<<<'), 'the markers stayed');
    await until('the choices gone with the block', async () => (await lenses.count()) === 0);
    await typeInto('money.ts', '');
    await page.keyboard.press('Control+s');
    await until('the incoming side saved', () => fileText(join(repo, 'money.ts')) === `${head}  return b + a;\n}\nconst wrong: number = 'x';\n`);
    await rowAction('conflicts', 'money.ts', 'Mark resolved');
    await row('staged', 'money.ts').waitFor();
    check((await changes.locator('[data-git-list="conflicts"]').count()) === 0, 'the conflict is still listed');
    await shot('conflict-resolved');
  });

  await test('a merge resolved to the current side is shown in progress with git\'s message and concluded by Commit', async () => {
    const repo = join(base, 'merge-ours');
    mkdirSync(repo, { recursive: true });
    git(repo, 'init', '-q', '-b', 'main');
    // The app's own commit runs with the repository's identity.
    git(repo, 'config', 'user.name', 'Ada Tester');
    git(repo, 'config', 'user.email', 'ada@example.test');
    writeFileSync(join(repo, 'rate.ts'), 'export const rate = 1;\n');
    git(repo, 'add', '.');
    git(repo, 'commit', '-q', '-m', 'base');
    git(repo, 'checkout', '-q', '-b', 'feature');
    writeFileSync(join(repo, 'rate.ts'), 'export const rate = 2;\n');
    git(repo, 'commit', '-q', '-am', 'theirs');
    git(repo, 'checkout', '-q', 'main');
    writeFileSync(join(repo, 'rate.ts'), 'export const rate = 3;\n');
    git(repo, 'commit', '-q', '-am', 'ours');
    try {
      git(repo, 'merge', '-q', 'feature');
    } catch {
      // git exits 1 on a conflict
    }
    await openProject(repo, 'mergeours');
    const banner = changes.locator('[data-git-operation="merge"]');
    await row('conflicts', 'rate.ts').waitFor();
    await banner.waitFor();
    const commit = changes.locator('[data-commit]');
    check(await commit.isDisabled(), 'Commit enabled with a conflict left');
    // Resolved to the current side: nothing differs from the current commit, nothing is staged.
    writeFileSync(join(repo, 'rate.ts'), 'export const rate = 3;\n');
    git(repo, 'add', 'rate.ts');
    await until('the conflict gone', async () => (await changes.locator('[data-git-list="conflicts"]').count()) === 0);
    check((await changes.locator('[data-git-list="staged"]').count()) === 0, 'a resolution to the current side listed as staged');
    check((await banner.innerText()).includes('Merge in progress'), 'the banner does not say a merge is in progress');
    check((await changes.locator('[data-commit-message]').inputValue()) === "Merge branch 'feature'", "git's message not filled in");
    await until('Commit enabled', async () => !(await commit.isDisabled()));
    await shot('merge-in-progress');
    await commit.click();
    await toast('success', 'Committed').waitFor();
    await banner.waitFor({ state: 'detached' });
    check(git(repo, 'rev-list', '--parents', '-n', '1', 'HEAD').trim().split(' ').length === 3, 'the commit is not a merge');
    check(git(repo, 'log', '-1', '--format=%s').trim() === "Merge branch 'feature'", 'the merge commit has another message');
    check((await changes.locator('[data-commit-message]').inputValue()) === '', 'the message stayed after the commit');
    await changes.getByText('working tree clean').waitFor();
  });

  await test('after a branch switch a file in a background tab gives the server its new text: no false error in the shown file', async () => {
    const repo = join(base, 'lsp-branch');
    mkdirSync(join(repo, 'lib'), { recursive: true });
    git(repo, 'init', '-q', '-b', 'old');
    writeFileSync(join(repo, 'tsconfig.json'), '{ "compilerOptions": { "strict": true, "module": "esnext", "target": "es2022" } }\n');
    writeFileSync(join(repo, 'lib/money.ts'), 'export function formatCents(n: number): string {\n  return `${n}c`;\n}\n');
    // A real error on each branch: once the old one shows, the server has both files open; once
    // the new one shows, it has checked the new text of main.ts.
    writeFileSync(join(repo, 'main.ts'), "import { formatCents } from './lib/money';\nexport const shown = formatCents(1);\nconst early: string = 1;\n");
    git(repo, 'add', '.');
    git(repo, 'commit', '-q', '-m', 'old');
    git(repo, 'checkout', '-q', '-b', 'new');
    writeFileSync(join(repo, 'lib/money.ts'), 'export function formatMoney(n: number): string {\n  return `${n} EUR`;\n}\n');
    writeFileSync(join(repo, 'main.ts'), "import { formatMoney } from './lib/money';\nexport const shown = formatMoney(1);\nconst wrong: number = 'x';\n");
    git(repo, 'commit', '-q', '-am', 'new');
    git(repo, 'checkout', '-q', 'old');
    await openProject(repo, 'lsp-branch');
    const money = win.locator(`[data-tree-item="${join(repo, 'lib/money.ts')}"]`);
    // The folder may open by itself with the project; a click on an open one would close it.
    await until('lib/money.ts opened from the tree', async () => {
      if (!(await money.count())) await win.locator(`[data-tree-item="${join(repo, 'lib')}"]`).click({ timeout: 5_000 }).catch(() => {});
      return money.click({ timeout: 5_000 }).then(() => true, () => false);
    });
    await win.locator('[data-panel]:has([data-tab="money.ts"][data-active]) .view-lines', { hasText: 'formatCents' }).waitFor();
    await win.locator(`[data-tree-item="${join(repo, 'main.ts')}"]`).click();
    await win.locator('[data-panel]:has([data-tab="main.ts"][data-active]) .view-lines', { hasText: 'formatCents' }).waitFor();
    const problems = win.locator('[data-problems]');
    const texts = () => problems.locator('[data-problem]').allInnerTexts();
    await problems.locator('[data-problem]', { hasText: "Type 'number' is not assignable to type 'string'." }).waitFor({ timeout: 60_000 });

    git(repo, 'checkout', '-q', 'new');
    await win.locator('[data-panel]:has([data-tab="main.ts"][data-active]) .view-lines', { hasText: 'formatMoney' }).waitFor();
    await problems.locator('[data-problem]', { hasText: "Type 'string' is not assignable to type 'number'." }).waitFor({ timeout: 60_000 });
    // Both changes are told within a moment of each other; a stale lib/money.ts would leave the
    // false error for good.
    let last = [];
    await until('the problems of the new branch alone', async () => {
      last = await texts();
      return !last.some((t) => /no exported member|'number' is not assignable to type 'string'/.test(t));
    }).catch((e) => {
      throw new Error(`${e.message}; problems ${last.join(' | ')}`);
    });
    await shot('branch-switch-problems');
  });

  await test('the changes tab of 5,000 changed files draws only the rows in view', async () => {
    const many = join(base, 'many');
    mkdirSync(many, { recursive: true });
    git(many, 'init', '-q', '-b', 'main');
    const name = (i) => `f${String(i).padStart(5, '0')}.txt`;
    for (let i = 0; i < 5000; i++) writeFileSync(join(many, name(i)), `${i}\n`);
    git(many, 'add', '.');
    git(many, 'commit', '-q', '-m', 'files');
    for (let i = 0; i < 5000; i++) writeFileSync(join(many, name(i)), `${i} changed\n`);
    await openProject(many, 'many');
    const list = changes.locator('[data-git-list="changes"]');
    await until('the count of changes', async () => (await list.innerText().catch(() => '')).toLowerCase().startsWith('changes · 5000'));
    await row('changes', name(0)).waitFor();
    const drawn = await changes.locator('[data-git-row]').count();
    check(drawn > 0 && drawn < 300, `${drawn} rows drawn of 5,000`);
    // Scrolled to its end, the list draws its last row, inside the scrolled area's view; the
    // window of drawn rows follows the area even when both were put in the page together.
    const area = win.locator('[data-changes]');
    const last = row('changes', name(4999));
    await until('the last row in view after scrolling to the end', async () => {
      await area.evaluate((el) => { el.scrollTop = el.scrollHeight; });
      if (!(await last.count())) return false;
      const [a, r] = await Promise.all([area.boundingBox(), last.boundingBox()]);
      return !!a && !!r && r.y >= a.y - 1 && r.y + r.height <= a.y + a.height + 1;
    });
    const drawnAtEnd = await changes.locator('[data-git-row]').count();
    check(drawnAtEnd > 0 && drawnAtEnd < 300, `${drawnAtEnd} rows drawn at the end of 5,000`);
    // The Explorer of the same 5,000 files draws the rows in view, and its keys reach rows not drawn.
    const tree = win.locator('[data-file-tree]');
    const firstFile = tree.locator(`[data-tree-item="${join(many, name(0))}"]`);
    await firstFile.waitFor();
    const treeDrawn = await tree.locator('[data-tree-item]').count();
    check(treeDrawn > 0 && treeDrawn < 300, `${treeDrawn} Explorer rows drawn of 5,000`);
    await firstFile.focus();
    await page.keyboard.press('End');
    await until('the last file focused in the Explorer', () =>
      page.evaluate((want) => document.activeElement?.getAttribute('data-tree-item') === want, join(many, name(4999))));
    await page.keyboard.press('ArrowUp');
    await until('the row above it focused', () =>
      page.evaluate((want) => document.activeElement?.getAttribute('data-tree-item') === want, join(many, name(4998))));
    await shot('many-changes');
  });
}
