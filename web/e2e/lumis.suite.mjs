// Browser tests of L.U.M.I.S on the fake Claude Code: a first turn with the system prompt, tool
// chips with their details, two assistant messages in one reply, Markdown without raw HTML, the
// task pill and Stop, Escape while a turn runs, the API-key error sending the user to Settings,
// dropped files as "@" paths, the reply bubble of the companion and the stored chat row (read back
// with the sqlite3 shell). A turn after the first carries the bare text, so its text can name the
// fake's scenario ("scenario=board-NAME" acts out tests/fixtures/tavrin/NAME.jsonl).
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

export default async function lumis({ page, test, check, harness, shotsDir, env, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const dbPath = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db');
  const sqlite = (query) => JSON.parse(execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', dbPath, query], { encoding: 'utf8' }) || '[]');
  const poll = (fn, what, tries = 150) => pollUntil(fn, what, tries * 100);
  const panel = page.locator('[data-lumis-panel]');
  const input = panel.locator('[data-lumis-input]');
  const replies = panel.locator('[data-message="assistant"]');
  const ensureHarness = async () => {
    if (!(await page.evaluate(() => !!window.__vorneHarness))) await page.addScriptTag({ content: harness });
  };
  const openPanel = async () => {
    if (!(await panel.isVisible().catch(() => false))) {
      await page.locator('[data-desktop]').click({ position: { x: 5, y: 300 } });
      await page.keyboard.press('Control+l');
    }
    await panel.waitFor({ state: 'visible', timeout: 15_000 });
  };
  // Sends a message and answers the body of the claude_send it made.
  const ask = async (text) => {
    const req = page.waitForRequest((r) => r.url().endsWith('/ipc/claude_send'), { timeout: 10_000 });
    req.catch(() => {});
    await input.fill(text);
    await input.press('Enter');
    return JSON.parse((await req).postData());
  };
  const idle = () => panel.locator('[data-lumis-send]').waitFor({ timeout: 15_000 });

  await ensureHarness();

  await test('mod+L opens L.U.M.I.S; a first turn carries the system prompt and is stored as a Lumis chat', async () => {
    await openPanel();
    if (sqlite("SELECT COUNT(*) AS n FROM chats WHERE origin = 'lumis'")[0].n === 0) {
      await panel.locator('text=Ready when you are.').waitFor();
      await panel.locator('text=Catch me up on my day').waitFor();
      await shot('lumis-empty');
    }
    check(await input.evaluate((el) => el === document.activeElement), 'the input has no focus');
    const body = await ask('Read my notes');
    check(body.prompt.startsWith('You are L.U.M.I.S') && body.prompt.endsWith('\n\n---\n\nRead my notes'), `prompt ${body.prompt.slice(0, 80)}`);
    await idle();
    const reply = replies.last();
    await reply.locator('text=Reading "notes.md" — one moment.').waitFor();
    await reply.locator('[data-tool-chip="Read"][data-tool-state="ok"]').waitFor();
    await reply.locator('summary:has-text("thinking")').waitFor();
    check((await panel.locator('[data-lumis-cost]').innerText()) === '$0.0123', 'cost line');
    const [row] = await poll(() => {
      const r = sqlite("SELECT title, session_id, origin FROM chats WHERE origin = 'lumis' ORDER BY updated_at DESC LIMIT 1");
      return r.length && r[0].session_id ? r : null;
    }, 'the stored chat');
    check(row.title === 'Read my notes' && row.session_id === '5e0c2c8a-8d3b-4f0e-b1a4-3f9e7d6c5b40', `row ${JSON.stringify(row)}`);
  });

  await test('tool chips show their details; two assistant messages of a turn share one reply; Markdown has no raw HTML', async () => {
    await openPanel();
    const body = await ask('scenario=board-lumis_chips');
    check(body.prompt === 'scenario=board-lumis_chips', `the second turn carried ${body.prompt.slice(0, 60)}`);
    await idle();
    const reply = replies.last();
    await reply.locator('text=Searching your archive.').waitFor();
    await reply.locator('strong:has-text("two")').waitFor();
    check((await reply.locator('li').count()) === 2, 'list items');
    check((await reply.locator('b').count()) === 0, 'raw HTML was rendered');
    const chip = reply.locator('[data-tool-chip="vorne_search_archive"]');
    check((await chip.getAttribute('data-tool-state')) === 'ok', 'chip state');
    await chip.locator('button', { hasText: 'Show details' }).click();
    const result = await chip.locator('[data-tool-result]').innerText();
    check(result.includes('"title": "Onboarding plan"'), `result ${result}`);
    check((await chip.locator('[data-tool-details]').innerText()).includes('"query": "onboarding"'), 'input');
    // A link opens in the system's browser, never in the page.
    const opened = page.waitForRequest((r) => r.url().endsWith('/ipc/plugin%3Aopener%7Copen_url'), { timeout: 10_000 });
    opened.catch(() => {});
    const before = page.url();
    await reply.locator('a:has-text("the guide")').click();
    check(JSON.parse((await opened).postData()).url === 'https://example.com/guide', 'open_url');
    check(page.url() === before, 'the page navigated');
    await shot('lumis-panel');
  });

  await test('the API-key error offers Settings, which opens at API Key', async () => {
    await openPanel();
    await ask('scenario=board-lumis_key');
    const banner = panel.locator('[data-lumis-error]');
    await banner.waitFor({ timeout: 15_000 });
    check((await banner.innerText()).includes('Anthropic API key'), `banner ${await banner.innerText()}`);
    await banner.locator('[data-lumis-settings]').click();
    await panel.waitFor({ state: 'hidden' });
    const settings = page.locator('[data-settings-dialog]');
    await settings.waitFor();
    check((await settings.locator('[data-section="key"]').getAttribute('aria-current')) === 'page', 'not at API Key');
    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached' });
  });

  await test('two files dropped on the input become two "@" paths', async () => {
    await openPanel();
    await input.fill('compare');
    const zone = panel.locator('[data-drop-zone="lumis-input"]');
    const box = await zone.boundingBox();
    const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    const drag = (type) =>
      page.evaluate(([t, pt]) => {
        const dt = new DataTransfer();
        dt.items.add(new File(['x'], 'a.txt', { type: 'text/plain' }));
        return document.elementFromPoint(pt.x, pt.y).dispatchEvent(new DragEvent(t, { bubbles: true, cancelable: true, dataTransfer: dt, clientX: pt.x, clientY: pt.y }));
      }, [type, at]);
    await drag('dragenter');
    await drag('dragover');
    await poll(async () => (await zone.getAttribute('data-drop-hover')) !== null, 'the highlight');
    await drag('drop');
    await page.evaluate(() => window.__vorneHarness.invoke('plugin:event|emit', { event: 'vorne://file-drop', payload: { paths: ['/tmp/one.md', '/tmp/two words.md'] } }));
    await poll(async () => (await input.inputValue()) === 'compare @/tmp/one.md @/tmp/two words.md', `the input reads ${await input.inputValue()}`);
    await input.fill('');
  });

  await test('a reply that ends with the panel closed shows in the companion bubble', async () => {
    const companion = page.locator('[data-companion]');
    // The companion stands on the desktop under the windows: minimize them all, front first.
    for (let i = 0; i < 10; i++) {
      const at = await page.evaluate(() => {
        const wins = [...document.querySelectorAll('section[data-window]')];
        wins.sort((a, b) => Number(getComputedStyle(b).zIndex) - Number(getComputedStyle(a).zIndex));
        const r = wins[0]?.querySelector('[data-titlebar]')?.getBoundingClientRect();
        return r ? { x: r.left + 90, y: r.top + r.height / 2 } : null;
      });
      if (!at) break;
      await page.mouse.click(at.x, at.y);
      await page.keyboard.press('Control+m');
    }
    if ((await companion.count()) === 0) {
      await page.locator('[data-desktop]').click({ position: { x: 5, y: 300 } });
      await page.keyboard.press('Alt+r');
    }
    await companion.waitFor();
    await openPanel();
    // The fake answers at once; the send waits until the user has closed the panel.
    let release;
    const closed = new Promise((r) => (release = r));
    await page.route('**/ipc/claude_send', async (route) => {
      await closed;
      await route.continue();
    });
    await input.fill('scenario=board-lumis_chips');
    await input.press('Enter');
    await page.keyboard.press('Control+l');
    await panel.waitFor({ state: 'hidden' });
    release();
    const bubble = companion.locator('[data-companion-bubble]');
    await bubble.waitFor({ timeout: 15_000 });
    await page.unroute('**/ipc/claude_send');
    check((await bubble.innerText()).includes('Searching your archive. Found two notes: Onboarding plan Welcome kit See the guide.'), `bubble ${await bubble.innerText()}`);
    await shot('companion-bubble');
    await bubble.locator('button[title="Click to reply"]').click();
    await panel.waitFor({ state: 'visible' });
    await bubble.waitFor({ state: 'detached' });
    await page.keyboard.press('Escape');
  });

  await test('a running turn: chip "running…", Escape keeps the panel, the pill while closed, and Stop cancels', async () => {
    await openPanel();
    await ask('scenario=board-lumis_hang');
    const reply = replies.last();
    await reply.locator('[data-tool-chip="vorne_search_archive"]:has-text("running…")').waitFor({ timeout: 15_000 });
    check((await input.getAttribute('placeholder')) === 'Working…', 'placeholder while running');
    await page.keyboard.press('Escape');
    await page.waitForTimeout(200);
    check(await panel.isVisible(), 'Escape closed the panel during a turn');
    await page.keyboard.press('Control+l');
    await panel.waitFor({ state: 'hidden' });
    const pill = page.locator('[data-lumis-pill]');
    await pill.waitFor();
    check((await pill.locator('[data-lumis-activity]').innerText()) === 'running vorne_search_archive', 'pill activity');
    await shot('lumis-pill');
    await pill.locator('button[title="Open L.U.M.I.S"]').click();
    await panel.waitFor({ state: 'visible' });
    const cancel = page.waitForRequest((r) => r.url().endsWith('/ipc/claude_cancel'), { timeout: 10_000 });
    cancel.catch(() => {});
    await panel.locator('[data-lumis-stop]').click();
    await cancel;
    await idle();
    await poll(async () => (await replies.last().getAttribute('data-pending')) === null, 'the reply closed');
    check((await panel.locator('[data-lumis-error]').count()) === 0, 'a stop showed an error');
    // The stopped reply says so, keeps its tool chip, and nothing blinks any more.
    check((await replies.last().locator('[data-stopped]').innerText()) === 'Stopped', 'no stopped mark');
    check((await replies.last().locator('[data-tool-chip]').count()) === 1, 'the partial reply went');
    check((await panel.locator('[data-cursor]').count()) === 0, 'a cursor after the stop');
    await shot('lumis-stopped');
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'hidden' });
  });

  await test('the companion hides and comes back with alt+R', async () => {
    const companion = page.locator('[data-companion]');
    await companion.locator('button[title="Hide companion · summon again with Alt+R"]').click();
    await companion.waitFor({ state: 'detached' });
    await page.locator('[data-desktop]').click({ position: { x: 5, y: 300 } });
    await page.keyboard.press('Alt+r');
    await companion.waitFor();
  });

  await test('a stored L.U.M.I.S chat found in the Spotlight reopens in the panel', async () => {
    // Earlier toasts sit over the panel's header.
    for (const b of await page.locator('[data-toast] button[title="Dismiss"]').all()) await b.click({ timeout: 2000 }).catch(() => {});
    await openPanel();
    await panel.locator('button[title="New conversation"]').click();
    await panel.locator('text=Ready when you are.').waitFor();
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'hidden' });
    await page.locator('[data-desktop]').click({ position: { x: 5, y: 300 } });
    await page.keyboard.press('Control+k');
    await page.locator('[data-spotlight-input]').fill('Welcome kit');
    const hit = page.locator('[data-spotlight-item^="archive:chat:"]').first();
    await hit.waitFor({ timeout: 15_000 });
    await hit.click();
    await panel.waitFor({ state: 'visible', timeout: 10_000 });
    await panel.locator('[data-message="assistant"] li:has-text("Welcome kit")').first().waitFor();
    await page.keyboard.press('Escape');
  });

  await test('with voice replies on, the reply is spoken as plain text', async () => {
    // The system's speech is recorded, not played.
    await page.addInitScript(() => {
      const spoken = [];
      window.__spoken = spoken;
      Object.defineProperty(window, 'speechSynthesis', {
        configurable: true,
        value: {
          speak(u) {
            spoken.push({ text: u.text, rate: u.rate, pitch: u.pitch, volume: u.volume });
            setTimeout(() => u.onend && u.onend(), 0);
          },
          cancel() {},
          getVoices: () => [],
          addEventListener() {},
          removeEventListener() {},
        },
      });
    });
    await page.reload();
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    await ensureHarness();
    await openPanel();
    const tts = panel.locator('[data-lumis-tts]');
    if ((await tts.getAttribute('aria-pressed')) !== 'true') await tts.click();
    check((await tts.getAttribute('title')) === 'Voice replies: ON (click to mute)', `tts title ${await tts.getAttribute('title')}`);
    // A new thread's first turn: the fake's plain stream, whose reply has a thinking block and a tool call.
    await panel.locator('button[title="New conversation"]').click();
    await ask('Read my notes again');
    await idle();
    const spoken = await poll(() => page.evaluate(() => window.__spoken.at(-1)), 'the spoken reply');
    check(spoken.text === 'Reading "notes.md" — one moment.' && Math.abs(spoken.rate - 1.05) < 1e-6 && spoken.pitch === 1 && spoken.volume === 1,
      `spoken ${JSON.stringify(spoken)}`);
    check(sqlite("SELECT value FROM app_state WHERE key = 'lumis.ttsEnabled'")[0]?.value === 'true', 'the flag was not stored');
    await tts.click();
    await page.keyboard.press('Escape');
  });
}
