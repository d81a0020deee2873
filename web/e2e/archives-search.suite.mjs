// Browser tests of Folderra's start view and archive tools: Today, quick capture into Inbox,
// today's entry, templates, Markdown export and import, the semantic index on a stand-in model
// hub (a tiny word-table model served on loopback; nothing reaches the public hub), the sidebar
// search, Ask your Archive with its citations, the week summary and the Brain.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startEmbeddingHub } from './embedHub/hub.mjs';

export default async function archivesSearch({ page, test, check, harness, shotsDir, env, scratch, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const dbPath = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db');
  const sqlite = (query) => JSON.parse(execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', dbPath, query], { encoding: 'utf8' }) || '[]');
  const q = (s) => s.replace(/'/g, "''");
  const sha1sum = (text) => execFileSync('sha1sum', { input: text }).toString().split(' ')[0];
  const poll = (fn, what, tries = 100, every = 100) => pollUntil(fn, what, tries * every, every);
  const win = page.locator('section[data-window="archives"]');
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));

  const hub = await startEmbeddingHub(join(scratch, 'model-hub'));
  // The page asks the stand-in hub for the model; there is no user setting for it.
  await page.addInitScript((url) => {
    window.__vorneEmbeddingHub = url;
  }, hub.url);

  const reload = async () => {
    await page.reload();
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    await page.addScriptTag({ content: harness });
  };
  const openFolderra = async () => {
    if ((await win.count()) === 0) await page.locator('nav[aria-label="Dock"] button[title="Folderra"]').click({ timeout: 10_000 });
    await win.locator('[data-archives]').waitFor({ timeout: 15_000 });
    if ((await win.evaluate((el) => el.offsetWidth)) < 1300) await win.locator('button[title="Maximize"]').click();
  };
  const desktopKey = async (key) => {
    await page.locator('[data-desktop]').click({ position: { x: 5, y: 300 } });
    await page.keyboard.press(key);
  };
  let shotCapture = false;
  const capture = async (lines, open = false) => {
    await desktopKey('Control+Shift+n');
    const box = page.locator('[data-quick-capture] textarea');
    await box.waitFor();
    for (const [i, line] of lines.entries()) {
      if (i > 0) await page.keyboard.press('Shift+Enter');
      await page.keyboard.type(line);
    }
    if (!shotCapture) await shot('folderra-capture');
    shotCapture = true;
    await page.keyboard.press(open ? 'Control+Enter' : 'Enter');
    await page.locator('[data-quick-capture]').waitFor({ state: 'detached' });
    const saved = lines.length > 1 ? "AND blocks_json <> '[]'" : '';
    return poll(() => sqlite(`SELECT * FROM notes WHERE title = '${q(lines[0])}' ${saved} ORDER BY created_at DESC LIMIT 1`)[0], `the note "${lines[0]}"`);
  };
  const embeddingOf = (id) => sqlite(`SELECT text_hash, vector FROM embeddings WHERE entity_kind = 'note' AND entity_id = '${q(id)}'`)[0];
  // The first model load compiles the runtime; give it time.
  const embedded = (id, what) => poll(() => embeddingOf(id), what, 300, 200);

  try {
    await reload();

    await test('Folderra opens on Today with its cards; the Today entry carries the date', async () => {
      await openFolderra();
      const today = win.locator('[data-today]');
      await today.waitFor({ timeout: 10_000 });
      const greeting = await today.locator('[data-greeting]').innerText();
      check(['Still up?', 'Good morning.', 'Good afternoon.', 'Good evening.', 'Late again.'].includes(greeting), `greeting ${greeting}`);
      await today.locator('text=“The best tools have a moment where they stop being a project and start being a place.”').waitFor();
      for (const card of ['journal', 'threads', 'captured', 'week']) await today.locator(`[data-today-${card}]`).waitFor();
      const badge = await win.locator('[data-view-entry="today"]').innerText();
      const date = await page.evaluate(() => new Date().toLocaleDateString('en-US', { month: 'short', day: 'numeric' }));
      check(badge.includes(date), `Today badge ${badge}`);
      check((await win.locator('[data-trail]').innerText()) === 'Today', 'trail');
      await page.waitForTimeout(300);
      await shot('folderra-today');
    });

    let milk;
    await test('mod+shift+N captures "Buy milk" with a second line into a new green Inbox', async () => {
      await openFolderra();
      milk = await capture(['Buy milk', 'and eggs']);
      const toast = page.locator('[data-toast="success"]', { hasText: 'Captured to Inbox' });
      await toast.waitFor({ timeout: 5000 });
      check((await toast.innerText()).includes('Buy milk'), 'toast body');
      await toast.locator('button', { hasText: 'Open' }).waitFor();
      const blocks = JSON.parse(milk.blocks_json);
      check(blocks.length === 1 && blocks[0].type === 'paragraph' && blocks[0].content[0].text === 'and eggs', `blocks ${milk.blocks_json}`);
      const inbox = sqlite("SELECT id, name, color FROM collections WHERE lower(name) = 'inbox'");
      check(inbox.length === 1 && inbox[0].color === '#39ff88', `inbox ${JSON.stringify(inbox)}`);
      await poll(() => sqlite(`SELECT collection_id FROM notes WHERE id = '${milk.id}'`)[0]?.collection_id === inbox[0].id, 'the note filed into Inbox');
    });

    await test('a saved note is embedded on the stand-in model: sha1 of title and text, 384 floats of unit length', async () => {
      const row = await embedded(milk.id, 'the note\'s embedding');
      check(row.text_hash === sha1sum('Buy milk\nand eggs'), `hash ${row.text_hash}`);
      const bytes = Buffer.from(JSON.parse(row.vector));
      check(bytes.length === 1536, `vector of ${bytes.length} bytes`);
      let sum = 0;
      for (let i = 0; i < 384; i++) sum += bytes.readFloatLE(i * 4) ** 2;
      check(Math.abs(Math.sqrt(sum) - 1) < 1e-4, `length ${Math.sqrt(sum)}`);
      check(hub.requests.some((r) => r.endsWith('/Xenova/all-MiniLM-L6-v2/resolve/main/onnx/model_quantized.onnx')), `hub requests ${hub.requests.join(' ')}`);
    });

    await test('"automobile" finds "Fixed the car brakes" by meaning after the full-text hits, once; snippets are text', async () => {
      const brakes = await capture(['Fixed the car brakes']);
      const insurance = await capture(['Automobile insurance', 'renew the <b>automobile</b> policy & car']);
      await embedded(brakes.id, 'the brakes note embedded');
      await embedded(insurance.id, 'the insurance note embedded');
      await openFolderra();
      const box = win.locator('[data-archive-search] input');
      await box.fill('automobile');
      const list = win.locator('[data-search-results]');
      await list.locator(`[data-hit="note:${brakes.id}"]`).waitFor({ timeout: 15_000 });
      const hits = await list.locator('[data-hit]').evaluateAll((els) => els.map((e) => e.getAttribute('data-hit')));
      check(hits[0] === `note:${insurance.id}`, `first hit ${hits[0]}`);
      check(hits.filter((h) => h === `note:${insurance.id}`).length === 1 && hits.filter((h) => h === `note:${brakes.id}`).length === 1, `hits ${hits}`);
      check(hits.indexOf(`note:${brakes.id}`) > hits.indexOf(`note:${insurance.id}`), `order ${hits}`);
      const row = list.locator(`[data-hit="note:${insurance.id}"]`);
      check((await row.locator('mark').count()) > 0, 'no highlighted match');
      check((await row.locator('b').count()) === 0 && (await row.innerText()).includes('<b>'), `snippet ${await row.innerText()}`);
      await shot('folderra-search');
      await box.press('Escape');
      check((await box.inputValue()) === '', 'Escape did not clear the field');
      await box.fill('zzqqxx');
      await shot('folderra-search-empty');
      await list.locator('text=no matches').waitFor();
      await win.locator('[data-archive-search] button[title="Clear"]').click();
      await list.waitFor({ state: 'detached' });
      // The Spotlight asks the same search.
      await desktopKey('Control+k');
      const spot = page.locator('[data-spotlight]');
      await spot.locator('[data-spotlight-input]').fill('automobile');
      await spot.locator(`[data-spotlight-item="archive:note:${brakes.id}"]`).waitFor({ timeout: 10_000 });
      await page.keyboard.press('Escape');
      await spot.waitFor({ state: 'detached' });
      await box.fill('brakes');
      await list.locator(`[data-hit="note:${brakes.id}"]`).click();
      await win.locator('[data-archives-view="notes"]').waitFor();
      check((await box.inputValue()) === '', 'choosing a hit did not clear the field');
    });

    await test('a reload backfills nothing new: "embedding indexer: embedded 0, skipped N"', async () => {
      logs.length = 0;
      await reload();
      const line = await poll(() => logs.find((l) => l.includes('embedding indexer:')), 'the backfill line', 300, 200);
      const m = /embedding indexer: embedded 0, skipped (\d+)$/.exec(line);
      check(m && Number(m[1]) >= 3, `line ${line}`);
    });

    await test('Ask your Archive answers from the notes with clickable citations; "[7]" stays text', async () => {
      const trip = await capture(['Garden roses', 'We decided to water the roses weekly']);
      await desktopKey('Control+Shift+a');
      const ask = page.locator('[data-ask-archive]');
      const input = ask.locator('input');
      await input.waitFor();
      check((await input.getAttribute('placeholder')) === 'Ask your archive… e.g. what did I decide about the trip?', 'placeholder');
      check(await input.evaluate((el) => document.activeElement === el), 'the field has no focus');
      await ask.locator('text=Answers come only from your notes, with citations you can click.').waitFor();
      // The fake model command line plays the answer of a fixture; the prompt the page built is kept.
      let prompt = null;
      await page.route('**/ipc/claude_send', async (route) => {
        const body = JSON.parse(route.request().postData());
        prompt = body.prompt;
        await route.continue({ postData: JSON.stringify({ ...body, prompt: 'scenario=board-archive_answer' }) });
      });
      await input.fill('garden roses');
      await input.press('Enter');
      const answer = ask.locator('[data-ask-answer]');
      await answer.waitFor({ timeout: 20_000 });
      await page.unroute('**/ipc/claude_send');
      check(prompt?.includes("You are answering a question using ONLY the user's own notes below.") && prompt.includes(`=== NOTES ===\n[1] Garden roses\nWe decided to water the roses weekly`)
        && prompt.endsWith('=== END NOTES ===\n\nQuestion: garden roses'), `prompt ${prompt}`);
      check((await answer.innerText()).includes('[7]'), 'the [7] marker did not stay as text');
      const cite = answer.locator('[data-citation="1"]');
      check((await cite.getAttribute('title')) === 'Garden roses', 'citation tooltip');
      check((await ask.locator('text=Sources').count()) === 1 && (await ask.locator('[data-source="1"]').innerText()).includes('Garden roses'), 'sources');
      await shot('folderra-ask');
      await cite.click();
      await ask.waitFor({ state: 'detached' });
      await win.locator('[data-archives-view="notes"]').waitFor();
      await poll(async () => (await win.locator('[data-trail]').innerText()) === 'Notes', 'the Notes view');
      check(trip.id, 'trip');
    });

    await test("mod+shift+D twice makes one journal entry for today and selects it", async () => {
      const before = sqlite("SELECT COUNT(*) AS n FROM notes WHERE kind = 'journal'")[0].n;
      await page.locator('[data-desktop]').click({ position: { x: 5, y: 300 } });
      await page.keyboard.press('Control+Shift+d');
      await page.keyboard.press('Control+Shift+d');
      await win.locator('[data-archives-view="journal"]').waitFor({ timeout: 10_000 });
      await page.waitForTimeout(500);
      const after = sqlite("SELECT COUNT(*) AS n FROM notes WHERE kind = 'journal'")[0].n;
      const startOfDay = await page.evaluate(() => new Date().setHours(0, 0, 0, 0));
      const todays = sqlite(`SELECT COUNT(*) AS n FROM notes WHERE kind = 'journal' AND created_at >= ${startOfDay}`)[0].n;
      check(todays === 1 && after - before <= 1, `journal entries today ${todays}, before ${before}, after ${after}`);
    });

    await test('"New from Template…" chosen with Return lists four templates, picks none by that Return, and makes a Meeting note', async () => {
      const meetings = () => sqlite("SELECT COUNT(*) AS n FROM notes WHERE title LIKE 'Meeting — %'")[0].n;
      const before = meetings();
      await desktopKey('Control+k');
      const spot = page.locator('[data-spotlight]');
      await spot.locator('[data-spotlight-input]').fill('>New from Template');
      await spot.locator('[data-spotlight-item][aria-selected="true"]', { hasText: 'New from Template…' }).waitFor();
      await page.keyboard.press('Enter');
      const picker = page.locator('[data-template-picker]');
      await picker.waitFor();
      check((await picker.locator('[data-template="meeting"]').getAttribute('aria-selected')) === 'true', 'the first template is not highlighted');
      const ids = await picker.locator('[data-template]').evaluateAll((els) => els.map((e) => e.getAttribute('data-template')));
      check(ids.join() === 'meeting,daily-log,project-brief,reading-note', `templates ${ids}`);
      await page.keyboard.press('ArrowUp');
      check((await picker.locator('[data-template="reading-note"]').getAttribute('aria-selected')) === 'true', 'the highlight did not wrap');
      await shot('folderra-templates');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await picker.waitFor({ state: 'detached' });
      const note = await poll(() => sqlite("SELECT * FROM notes WHERE title LIKE 'Meeting — %' AND blocks_json <> '[]' ORDER BY created_at DESC LIMIT 1")[0], 'the meeting note');
      const blocks = JSON.parse(note.blocks_json);
      check(blocks[0].type === 'heading' && blocks[0].props.level === 2 && blocks[1].content[0].text === 'you', `blocks ${note.blocks_json.slice(0, 200)}`);
      await page.locator('[data-toast="success"]', { hasText: 'New Meeting Notes' }).waitFor();
      // The Return that chose the command made no note of its own.
      check(meetings() === before + 1, `meeting notes ${before} -> ${meetings()}`);
    });

    await test('the share menu exports the open note as Markdown and imports a file headed "## Groceries"', async () => {
      await openFolderra();
      const box = win.locator('[data-archive-search] input');
      await box.fill('garden roses');
      await win.locator('[data-search-results] [data-hit]', { hasText: 'Garden roses' }).first().click();
      await win.locator('[data-archives-view="notes"]').waitFor();
      await win.locator('button[title="Share · import / export"]').click();
      const labels = await page.locator('[role="menu"] button').allInnerTexts();
      check(JSON.stringify(labels.map((l) => l.trim())) === JSON.stringify(['Export "Garden roses" as Markdown…', 'Export as PDF…', 'Export Archives backup (JSON)…', 'Import notes…']),
        `menu ${JSON.stringify(labels)}`);
      const out = join(scratch, 'exports');
      mkdirSync(out, { recursive: true });
      let asked = null;
      await page.route('**/ipc/plugin%3Adialog%7Csave', (route) => {
        asked = JSON.parse(route.request().postData());
        route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(join(out, asked.defaultPath)) });
      });
      await page.locator('[role="menu"] button', { hasText: 'as Markdown…' }).click();
      const file = join(out, 'Garden roses.md');
      const text = await poll(() => {
        try {
          return readFileSync(file, 'utf8');
        } catch {
          return null;
        }
      }, 'the exported file');
      await page.unroute('**/ipc/plugin%3Adialog%7Csave');
      check(asked.title === 'Export note as Markdown' && asked.defaultPath === 'Garden roses.md', `dialog ${JSON.stringify(asked)}`);
      check(text === '# Garden roses\n\nWe decided to water the roses weekly\n', `file ${JSON.stringify(text)}`);

      const md = join(scratch, 'groceries-list.md');
      writeFileSync(md, '\n## Groceries\n\nMilk\n\n\nBread\n');
      await page.route('**/ipc/plugin%3Adialog%7Copen', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([join(scratch, 'missing.md'), md]) }));
      await win.locator('button[title="Share · import / export"]').click();
      await page.locator('[role="menu"] button', { hasText: 'Import notes…' }).click();
      const imported = await poll(() => sqlite("SELECT * FROM notes WHERE title = 'Groceries' AND plaintext <> ''")[0], 'the imported note');
      await page.unroute('**/ipc/plugin%3Adialog%7Copen');
      check(imported.plaintext === 'Milk\nBread', `plaintext ${imported.plaintext}`);
      await poll(() => logs.some((l) => l.includes('note import failed')), 'the failed file logged');
    });

    await test('printing the open note writes it into a hidden frame; without an editor a warning says so', async () => {
      await openFolderra();
      await win.locator('[data-note-body]').first().waitFor({ timeout: 10_000 });
      const title = await page.evaluate(() => {
        // The print dialog itself is the system's; the test stops at the frame.
        window.__printed = [];
        const append = Element.prototype.append;
        Element.prototype.append = function (...nodes) {
          append.apply(this, nodes);
          for (const n of nodes) if (n instanceof HTMLIFrameElement && n.hasAttribute('data-print-frame')) n.contentWindow.print = () => window.__printed.push(n.contentDocument.documentElement.outerHTML);
        };
        return document.querySelector('section[data-window="archives"] [data-trail]')?.textContent;
      });
      check(title === 'Notes', `trail ${title}`);
      await win.locator('button[title="Share · import / export"]').click();
      await page.locator('[role="menu"] button', { hasText: 'Export as PDF…' }).click();
      const html = await poll(() => page.evaluate(() => window.__printed[0]), 'the printed document');
      check(html.includes('<title>Groceries</title>') && html.includes('<h1>Groceries</h1>') && html.includes('Milk') && html.includes('@page { margin: 22mm 18mm; }'), `printed ${html.slice(0, 300)}`);
      check((await page.locator('iframe[data-print-frame]').count()) === 1, 'the hidden frame');

      await win.locator('[data-view-entry="today"]').click();
      await page.waitForTimeout(300);
      await desktopKey('Control+k');
      const spot = page.locator('[data-spotlight]');
      await spot.locator('[data-spotlight-input]').fill('>Export Note to PDF');
      await spot.locator('[data-spotlight-item]', { hasText: 'Export Note to PDF' }).click();
      await page.locator('[data-toast="warning"]', { hasText: 'Open a note first to export it' }).waitFor();
    });

    await test('the week summary is generated with the selected AI and kept', async () => {
      await openFolderra();
      await win.locator('[data-view-entry="today"]').click();
      const card = win.locator('[data-today-week]');
      await page.route('**/ipc/scanlark_claude_call', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ result: 'You keep coming back to the car and the trip.', cost: 0, model: 'x' }) }));
      await card.locator('[data-week-generate]').click();
      await card.locator('text=You keep coming back to the car and the trip.').waitFor({ timeout: 10_000 });
      await page.unroute('**/ipc/scanlark_claude_call');
      await poll(async () => (await card.locator('[data-week-generate]').innerText()) === 'Regenerate', 'the button to read "Regenerate"');
      const stored = sqlite("SELECT value FROM app_state WHERE key = 'today.weekRead'")[0];
      check(stored && JSON.parse(stored.value).text === 'You keep coming back to the car and the trip.', `stored ${JSON.stringify(stored)}`);
      await shot('folderra-today-week');
    });

    await test('the Brain draws the archive; hiding tags updates the status line', async () => {
      await openFolderra();
      await win.locator('[data-view-entry="brain"]').click();
      const status = win.locator('[data-brain-status]');
      await poll(async () => !(await status.innerText()).includes('indexing…'), 'the graph inputs');
      const before = await status.innerText();
      check(/^\d+ nodes · \d+ links · \d+ auto-linked$/.test(before), `status ${before}`);
      await page.waitForTimeout(1500);
      await shot('folderra-brain');
      const chip = win.locator('[data-brain-chip="collection"]');
      check((await chip.getAttribute('title')) === 'Hide collections', 'chip title');
      await chip.click();
      await poll(async () => (await status.innerText()) !== before, 'the status line to follow');
      check((await chip.getAttribute('title')) === 'Show collections', 'chip title after');
      await win.locator('[data-brain] input[placeholder="Find in brain…"]').fill('car');
      await page.waitForTimeout(500);
      await shot('folderra-brain-search');
      await win.locator('[data-brain] button[title="Clear"]').click();

      // A note's dot is found on the canvas by its colour; hovering it stops the turning.
      const canvas = win.locator('[data-brain-canvas]');
      const box = await canvas.boundingBox();
      // The graph turns until a dot is hovered: on a busy machine the dot may have moved on between
      // reading the canvas and reaching it, so the search and the click are tried again.
      const findDot = () => page.evaluate(() => {
        const c = document.querySelector('[data-brain-canvas]');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        const dpr = c.width / c.clientWidth;
        for (let y = 0; y < c.height; y += 2)
          for (let x = 0; x < c.width; x += 2) {
            const i = (y * c.width + x) * 4;
            if (d[i] !== 57 || d[i + 1] !== 255 || d[i + 2] !== 136) continue;
            // The first pixel is the dot's top; its centre is halfway down its run of colour.
            let bottom = y;
            while (bottom + 1 < c.height && d[((bottom + 1) * c.width + x) * 4 + 1] === 255) bottom++;
            return { x: x / dpr, y: (y + bottom) / 2 / dpr };
          }
        return null;
      });
      const detail = win.locator('[data-brain-detail]');
      const kind = async () => (await detail.locator('div').nth(1).innerText()).trim();
      for (let attempt = 0; attempt < 5; attempt++) {
        if (await detail.count()) {
          if ((await kind()).startsWith('Notes · ')) break;
          // The dot turned away before the click and another node lay under the pointer.
          await detail.locator('button', { hasText: 'Close' }).click();
          await detail.waitFor({ state: 'detached' });
        }
        const spot = await findDot();
        check(spot, 'no note dot on the canvas');
        await page.mouse.move(box.x + spot.x, box.y + spot.y);
        await page.waitForTimeout(100);
        await page.mouse.down();
        await page.mouse.up();
        await detail.waitFor({ timeout: 2000 }).catch(() => {});
      }
      await detail.waitFor({ timeout: 5000 });
      check(/^Notes · \d+ links?$/.test(await kind()), `detail ${await detail.innerText()}`);
      await page.waitForTimeout(300);
      await shot('folderra-brain-detail');
      await detail.locator('button', { hasText: 'Close' }).click();
      await detail.waitFor({ state: 'detached' });
    });
  } finally {
    await hub.close();
  }
}
