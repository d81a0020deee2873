// Browser tests of the editor's inline edit and tab autocomplete. Inline edits run the native
// side against a stand-in `claude` (put first on the host's PATH through $HOME/.local/bin) that
// records its prompt and prints the stream-json lines this suite gives it, waiting where told.
// Autocomplete answers come from a stand-in for `autocomplete_run` that holds answers back.
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export default async function inlineEditTests({ page, test, check, harness, shotsDir, scratch, env, Skip, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `inline-${name}.png`) });
  const win = page.locator('section[data-window="vorne"]');
  const card = win.locator('[data-inline-card]');
  const until = (what, fn, tries = 200) => pollUntil(fn, what, tries * 100);

  const proj = join(scratch, 'inline-project');
  mkdirSync(join(proj, 'src'), { recursive: true });
  const long = Array.from({ length: 12 }, (_, i) => `  const v${i + 1} = ${i + 1};`).join('\n');
  writeFileSync(join(proj, 'src/calc.ts'), `export function one() {\n  return 1;\n}\n\nexport function many() {\n${long}\n}\n`);
  writeFileSync(join(proj, 'src/sum.ts'), 'export function sum(a: number, b: number) {\n  \n}\n');

  // The stand-in agent. A line "#wait" holds the output until the file "go" appears.
  const ctl = join(scratch, 'inline-claude');
  mkdirSync(ctl, { recursive: true });
  const bin = join(env.HOME, '.local/bin');
  mkdirSync(bin, { recursive: true });
  const fake = join(bin, 'claude');
  writeFileSync(
    fake,
    `#!/bin/sh
ctl='${ctl}'
case "$*" in --print*) ;; *) exec '${join(process.cwd(), 'native/tests/fakes/claude')}' "$@" ;; esac
cat > "$ctl/stdin"
echo run >> "$ctl/runs"
code=0
while IFS= read -r line; do
  case "$line" in
    "#wait") while [ ! -e "$ctl/go" ]; do sleep 0.05; done ;;
    "#stderr "*) printf '%s\\n' "\${line#\\#stderr }" >&2 ;;
    "#exit "*) code="\${line#\\#exit }" ;;
    *) printf '%s\\n' "$line" ;;
  esac
done < "$ctl/script"
exit "$code"
`,
  );
  chmodSync(fake, 0o755);
  const delta = (text) => JSON.stringify({ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } } });
  const message = (text) => JSON.stringify({ type: 'assistant', message: { content: [{ type: 'text', text }] } });
  const script = (lines) => {
    rmSync(join(ctl, 'go'), { force: true });
    writeFileSync(join(ctl, 'script'), `${lines.join('\n')}\n`);
  };
  const release = () => writeFileSync(join(ctl, 'go'), '');
  const runs = () => (existsSync(join(ctl, 'runs')) ? readFileSync(join(ctl, 'runs'), 'utf8').split('\n').filter(Boolean).length : 0);
  const prompt = () => readFileSync(join(ctl, 'stdin'), 'utf8');

  // Autocomplete answers: by the prefix's end; a request answered `null` waits for `lateAnswer`.
  const completions = [];
  let late = null;
  await page.route(
    (url) => url.pathname.endsWith('/ipc/autocomplete_run'),
    async (route) => {
      const { ctx } = JSON.parse(route.request().postData() || '{}');
      completions.push(ctx);
      const answer = (v) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(v) });
      if (ctx.prefix.endsWith('const total =')) return answer(' a + b;');
      if (ctx.prefix.endsWith('let late =')) {
        late = () => answer('LATE_ANSWER');
        return;
      }
      if (ctx.prefix.endsWith('let late =1')) return answer(' + 1;');
      return answer('');
    },
  );
  await page.route(
    (url) => url.pathname.endsWith('/ipc/plugin%3Adialog%7Copen'),
    (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(proj) }),
  );

  // The editor's text as its lines show it.
  const editorText = (name) =>
    win
      .locator(`[data-panel]:has([data-tab="${name}"][data-active]) .monaco-editor .view-lines`)
      .evaluate((el) => [...el.children].sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top)).map((l) => l.textContent.replace(/\u00a0/g, ' ')).join('\n'));
  const lineIs = (n, text) =>
    until(`line ${n} to read ${JSON.stringify(text)}`, async () => (await editorText('calc.ts')).split('\n')[n - 1] === text, 50).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await editorText('calc.ts'))}`);
    });
  const lines = win.locator('[data-panel]:has([data-tab="calc.ts"][data-active]) .monaco-editor .view-lines');
  const dirty = () => win.locator('[data-tab="calc.ts"] [data-dirty]').count();
  const selectLine = async (line, extraLines = 0) => {
    await lines.click({ position: { x: 4, y: 4 } });
    await page.keyboard.press('Control+Home');
    for (let i = 1; i < line; i++) await page.keyboard.press('ArrowDown');
    await page.keyboard.press('End');
    await page.keyboard.press('Home');
    for (let i = 0; i < extraLines; i++) await page.keyboard.press('Shift+ArrowDown');
    await page.keyboard.press('Shift+End');
  };
  const openCard = async () => {
    await page.keyboard.press('Control+k');
    await card.waitFor({ timeout: 5_000 });
  };
  const input = card.locator('textarea');
  const placeholder = () => input.getAttribute('placeholder');

  page.setDefaultTimeout(20_000);
  await page.addScriptTag({ content: harness });

  try {
    await test('a selection gets the inline-edit card on mod+k and a rewrite streams into the file', async () => {
      // A fresh desktop: windows earlier tests left open would cover the editor.
      await page.evaluate(() =>
        window.__vorneHarness.invoke('plugin:sql|execute', {
          db: 'sqlite:vorne.db',
          query: "INSERT INTO app_state (key, value) VALUES ('shell.windows', '[]') ON CONFLICT(key) DO UPDATE SET value = excluded.value",
          values: [],
        }),
      );
      await page.reload();
      await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
      await page.addScriptTag({ content: harness });
      // Right after start-up the dock may not have the editor yet. A click on the shown, focused
      // window would minimize it again, so the dock is clicked only while the window is not shown.
      await until('the editor window', async () => {
        if (!(await win.count())) await page.locator('nav[aria-label="Dock"] button[title="Vorne"]').click({ timeout: 10_000 });
        return win.waitFor({ timeout: 3_000 }).then(() => true, () => false);
      }, 100);
      const home = win.locator('[data-vorne-home] button', { hasText: 'Open folder' });
      if (await home.count()) await home.click();
      else {
        await page.keyboard.press('Control+Shift+p');
        await page.locator('[data-spotlight-input]').fill('>Open Project Folder');
        await page.locator('[data-spotlight-item="command:file.openProject"]').click();
      }
      await win.locator(`[data-tree-item="${join(proj, 'src/calc.ts')}"]`).click({ timeout: 15_000 });
      await lines.waitFor({ timeout: 30_000 });
      await selectLine(2);
      await openCard();
      check((await placeholder()) === 'Edit selection… (↵ edit · Alt+Enter ask)', `placeholder ${await placeholder()}`);
      await input.fill('make it 2');
      await shot('input');
      script([delta('return '), '#wait', delta('2'), delta(';'), message('return 2;')]);
      await input.press('Enter');
      await card.locator('[data-inline-status]', { hasText: 'rewriting…' }).waitFor();
      await until('the first delta in the file', async () => (await editorText('calc.ts')).split('\n')[1].trim() === 'return');
      await shot('streaming');
      release();
      await until('the review placeholder', async () => (await placeholder()) === 'Refine further… (Ctrl+Enter accept · esc reject)');
      await lineIs(2, '  return 2;');
      check(prompt().includes('--- SELECTION (replace this) ---\nreturn 1;') && prompt().includes('make it 2'), `prompt: ${prompt()}`);
      await shot('review');
      await input.press('Escape');
      await card.waitFor({ state: 'detached' });
      await until('the original back', async () => (await editorText('calc.ts')).split('\n')[1] === '  return 1;');
      check((await dirty()) === 0, 'the tab is dirty after a reject');
    });

    await test('the card takes the keyboard as it opens; Escape from the editor closes it', async () => {
      await selectLine(2);
      await openCard();
      // No click into the card: what is typed right after mod+k is the instruction.
      await page.keyboard.type('make it 3');
      await until('the typed instruction in the card', async () => (await input.inputValue()) === 'make it 3');
      await lineIs(2, '  return 1;');
      // Focus back in the (read-only) editor: a key goes to the card, Escape closes it.
      await lines.click({ position: { x: 4, y: 4 } });
      await page.keyboard.type('!');
      await until('the key in the card', async () => (await input.inputValue()) === 'make it 3!');
      await lines.click({ position: { x: 4, y: 4 } });
      await page.keyboard.press('Escape');
      await card.waitFor({ state: 'detached' });
      await lineIs(2, '  return 1;');
      check((await dirty()) === 0, 'dirty after Escape');
    });

    await test('mod+Enter keeps the rewrite unsaved; one undo restores the original', async () => {
      await selectLine(2);
      await openCard();
      await input.fill('make it 2');
      script([delta('return '), delta('2'), delta(';'), message('return 2;')]);
      await input.press('Enter');
      await until('the review', async () => (await placeholder()) === 'Refine further… (Ctrl+Enter accept · esc reject)');
      await input.press('Control+Enter');
      await card.waitFor({ state: 'detached' });
      await lineIs(2, '  return 2;');
      check((await dirty()) === 1, 'no ● on the tab');
      await page.keyboard.press('Control+z');
      await until('the undo', async () => (await editorText('calc.ts')).split('\n')[1] === '  return 1;');
    });

    await test('a 12-line selection keeps its first 10 lines in view and counts the rest', async () => {
      await selectLine(6, 11);
      await openCard();
      await input.fill('number them from zero');
      script(['#wait', delta('  const v0 = 0;'), message('  const v0 = 0;')]);
      await input.press('Enter');
      const block = win.locator('[data-inline-original] div');
      await block.first().waitFor();
      const shown = await block.allTextContents();
      check(shown.length === 11 && shown[0].trim() === 'const v1 = 1;' && shown[10] === '… 2 more lines', `block ${JSON.stringify(shown)}`);
      // An event of another stream changes nothing.
      await page.evaluate(() =>
        window.__vorneHarness.invoke('plugin:event|emit', { event: 'inline:delta', payload: { streamId: 'someone-else', text: 'XXX' } }),
      );
      await page.waitForTimeout(300);
      check(!(await editorText('calc.ts')).includes('XXX'), 'a foreign delta reached the file');
      await card.locator('button', { hasText: 'stop' }).click();
      await card.waitFor({ state: 'detached' });
      release();
      await until('the lines back', async () => (await editorText('calc.ts')).includes(long));
      check((await dirty()) === 0, 'dirty after stop');
    });

    await test('Alt+Enter asks; "Do it" turns the answer into an edit', async () => {
      await selectLine(2);
      await openCard();
      await input.fill('why?');
      script([delta('Because one is '), delta('the unit.'), message('Because one is the unit.')]);
      await input.press('Alt+Enter');
      await card.locator('[data-inline-answer]', { hasText: 'Because one is the unit.' }).waitFor();
      await until('the answer phase', async () => (await placeholder()) === 'Ask again… (Alt+Enter)');
      check(prompt().includes('--- QUESTION ---\nwhy?'), 'the ask was not a question');
      await shot('answer');
      script([delta('return 1; // the unit'), message('return 1; // the unit')]);
      await card.locator('button', { hasText: 'Do it' }).click();
      await until('the review', async () => (await placeholder()) === 'Refine further… (Ctrl+Enter accept · esc reject)');
      const p = prompt();
      check(p.includes('why?\n\nYou previously answered:\nBecause one is the unit.\n\nNow apply exactly that as a code change to the selection.'), `prompt: ${p}`);
      await lineIs(2, '  return 1; // the unit');
      await input.press('Escape');
      await card.waitFor({ state: 'detached' });
      await lineIs(2, '  return 1;');
    });

    await test('an empty prompt sends nothing; Shift+Enter adds a line; a failure shows its text and keeps the file', async () => {
      await selectLine(2);
      await openCard();
      const n = runs();
      await input.press('Enter');
      await page.waitForTimeout(300);
      check(runs() === n && (await placeholder()) === 'Edit selection… (↵ edit · Alt+Enter ask)', 'an empty prompt ran');
      await input.type('a');
      await input.press('Shift+Enter');
      await input.type('b');
      check((await input.inputValue()) === 'a\nb', `prompt ${JSON.stringify(await input.inputValue())}`);
      await input.fill('make it 2');
      script(['#stderr boom', '#exit 1']);
      await input.press('Enter');
      await card.locator('[data-inline-error]', { hasText: 'boom' }).waitFor();
      await lineIs(2, '  return 1;');
      // The card, error and all, stays inside its editor, never over the pane beside it.
      const box = await card.boundingBox();
      const editorBox = await card.locator('xpath=ancestor::div[contains(concat(" ", @class, " "), " monaco-editor ")][1]').boundingBox();
      check(box && editorBox && box.x >= editorBox.x - 1 && box.x + box.width <= editorBox.x + editorBox.width + 1,
        `card ${JSON.stringify(box)} outside its editor ${JSON.stringify(editorBox)}`);
      await shot('error');
      await input.press('Escape');
      await card.waitFor({ state: 'detached' });
      check((await dirty()) === 0, 'dirty after a failure');
    });

    const sum = win.locator('[data-panel]:has([data-tab="sum.ts"][data-active]) .monaco-editor .view-lines');
    // The narrow editor may have scrolled sideways, putting the lines' own corner under the gutter:
    // the click goes to the editor just right of its gutter.
    const focusSum = () => win.locator('[data-panel]:has([data-tab="sum.ts"][data-active]) .monaco-editor').first().click({ position: { x: 80, y: 10 } });
    // The grey text comes in pieces, its blanks as no-break spaces.
    const ghost = async () => (await win.locator('.monaco-editor .ghost-text-decoration, .monaco-editor .ghost-text').allTextContents()).join('').replace(/\u00a0/g, ' ');

    await test('typing shows a grey suggestion, Tab takes it; a late answer never shows', async () => {
      await win.locator(`[data-tree-item="${join(proj, 'src/sum.ts')}"]`).click();
      await sum.waitFor({ timeout: 30_000 });
      await focusSum();
      await page.keyboard.press('Control+Home');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('End');
      // A line that ends in "=" leaves no completion list open (the list would hide the grey text).
      await page.keyboard.type('const total =', { delay: 30 });
      await until('the suggestion', async () => (await ghost()).includes(' a + b;')).catch(async (e) => {
        throw new Error(`${e.message}; requests ${JSON.stringify(completions.map((c) => c.prefix.slice(-30)))}`);
      });
      await shot('suggestion');
      const asked = completions.filter((c) => c.prefix.endsWith('const total ='));
      check(asked.length === 1 && asked[0].path === join(proj, 'src/sum.ts') && asked[0].suffix.startsWith('\n}'), `requests ${JSON.stringify(asked)}`);
      await page.keyboard.press('Tab');
      await until('the accepted text', async () => (await editorText('sum.ts')).includes('const total = a + b;'));

      await page.keyboard.press('Enter');
      await page.keyboard.type('let late =');
      await until('the held request', async () => late !== null);
      await page.keyboard.type('1');
      await until('the newer suggestion', async () => (await ghost()).includes(' + 1;'));
      await late();
      for (let i = 0; i < 5; i++) {
        await page.waitForTimeout(100);
        check(!(await ghost()).includes('LATE_ANSWER'), 'the late answer showed');
      }
      await page.keyboard.press('Escape');
    });

    await test('"Toggle Tab Autocomplete" turns it off, also after a reload', async () => {
      await win.locator(`[data-tree-item="${join(proj, 'src/sum.ts')}"]`).click();
      await sum.waitFor({ timeout: 30_000 });
      await page.keyboard.press('Control+Shift+p');
      await page.locator('[data-spotlight-input]').fill('>Toggle Tab Autocomplete');
      await page.locator('[data-spotlight-item="command:editor.toggleTabAutocomplete"]').click();
      await page.locator('[data-toast]', { hasText: 'Tab autocomplete off' }).waitFor();
      const typeAndCount = async () => {
        await focusSum();
        await page.keyboard.press('Control+End');
        const n = completions.length;
        await page.keyboard.type('const total = ');
        await page.waitForTimeout(600);
        return completions.length - n;
      };
      check((await typeAndCount()) === 0, 'a request while off');
      await page.reload();
      await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
      await page.addScriptTag({ content: harness });
      if (!(await win.count())) await page.locator('nav[aria-label="Dock"] button[title="Vorne"]').click();
      const tab = win.locator('[data-tab="sum.ts"]');
      await tab.first().click({ timeout: 15_000 });
      await sum.waitFor({ timeout: 30_000 });
      check((await typeAndCount()) === 0, 'a request after the reload');
      await page.keyboard.press('Control+Shift+p');
      await page.locator('[data-spotlight-input]').fill('>Toggle Tab Autocomplete');
      await page.locator('[data-spotlight-item="command:editor.toggleTabAutocomplete"]').click();
      await page.locator('[data-toast]', { hasText: 'Tab autocomplete on' }).waitFor();
    });
  } finally {
    release();
    rmSync(fake, { force: true });
  }
}
