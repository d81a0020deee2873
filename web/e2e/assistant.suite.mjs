// Browser tests of Folderra's assistant pane on the connector router: turns on the fake Claude
// Code (streamed text, session, cost, the stored chat row read back with the sqlite3 shell), a
// resumed session, a reply stopped halfway, the model selector with providers and agents, a
// connector whose command has not landed, and a conversation reopened from Past chats.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const SESSION = '5e0c2c8a-8d3b-4f0e-b1a4-3f9e7d6c5b40';
const FAKE_REPLY = 'Reading "notes.md" — one moment.';

export default async function assistant({ page, test, check, harness, shotsDir, env, repo, scratch, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const dbPath = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db');
  const sqlite = (query) => JSON.parse(execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', dbPath, query], { encoding: 'utf8' }) || '[]');
  const sql = (query, values = []) =>
    page.evaluate(([q, v]) => window.__vorneHarness.invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', query: q, values: v }), [query, values]);
  const emit = (event, payload) =>
    page.evaluate(([e, p]) => window.__vorneHarness.invoke('plugin:event|emit', { event: e, payload: p }), [event, payload]);
  const poll = (fn, what, tries = 100) => pollUntil(fn, what, tries * 100);
  const win = page.locator('section[data-window="archives"]');
  const pane = win.locator('[data-chat-rail="archives"]');
  const input = pane.locator('[data-rail-input]');
  const selector = pane.locator('[data-model-selector="archives"] > button');
  const reload = async () => {
    await page.reload();
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    await page.addScriptTag({ content: harness });
  };
  const openPane = async () => {
    if ((await win.count()) === 0) await page.locator('nav[aria-label="Dock"] button[title="Folderra"]').click({ timeout: 10_000 });
    await win.locator('[data-archives]').waitFor({ timeout: 15_000 });
    if ((await win.evaluate((el) => el.offsetWidth)) < 1300) await win.locator('button[title="Maximize"]').click();
    if ((await pane.count()) === 0) await win.locator('button[title="Show assistant"]').click();
    await pane.waitFor({ timeout: 10_000 });
  };
  // Sends a message and answers the body of the send command it made.
  const ask = async (text, command = 'claude_send') => {
    const req = page.waitForRequest((r) => r.url().endsWith(`/ipc/${command}`), { timeout: 10_000 });
    req.catch(() => {});
    await input.fill(text);
    await input.press('Enter');
    return JSON.parse((await req).postData());
  };
  const idle = () => pane.locator('[data-rail-send]').waitFor({ timeout: 15_000 });
  const replies = () => pane.locator('[data-message="assistant"]:not([data-pending])').allInnerTexts();
  const choose = async (value) => {
    await selector.click();
    await pane.locator(`[data-model-option="${value}"]`).click();
    await poll(async () => (await selector.getAttribute('data-model-current')) === value, `the choice ${value}`);
  };

  let chatId = null;
  // An earlier reload may have dropped the harness.
  if (!(await page.evaluate(() => !!window.__vorneHarness))) await page.addScriptTag({ content: harness });

  await test('a pane turn on the fake Claude ends with its text, session and cost, stored as an "archives" chat', async () => {
    await openPane();
    check((await pane.locator('[data-rail-name]').innerText()) === 'Archive Assistant', 'persona name');
    const subtitle = await pane.locator('[data-rail-subtitle]').innerText();
    check(/^indexed · \d+ notes? · \d+ threads?$/.test(subtitle), `subtitle ${subtitle}`);
    check((await input.getAttribute('placeholder')) === 'Ask the archive…', 'placeholder');
    check((await selector.innerText()).includes('Use default AI'), `selector shows ${await selector.innerText()}`);
    check((await selector.getAttribute('title')) === 'Model or agent for this assistant', 'selector title');
    const threadsBefore = Number(/(\d+) threads?$/.exec(subtitle)[1]);

    const body = await ask('What did I write about tents?');
    chatId = body.chatId;
    check(body.sessionId === null && body.model === 'claude-opus-4-8' && body.allowedTools === null && body.projectRoot === null,
      `send ${JSON.stringify({ ...body, prompt: undefined })}`);
    check(body.prompt.startsWith('You are the AI assistant embedded in Folderra') && body.prompt.endsWith('\n\n---\n\nWhat did I write about tents?'),
      `prompt ${body.prompt}`);
    check(typeof body.uiRunId === 'string' && body.uiRunId.length === 26, `uiRunId ${body.uiRunId}`);
    await idle();
    check(JSON.stringify(await replies()) === JSON.stringify([FAKE_REPLY]), `replies ${await replies()}`);
    check((await pane.locator('[data-rail-cost]').innerText()) === '$0.0123', 'cost');

    // The row can be stored before the turn's end is: wait for the reply in it.
    const row = await poll(() => sqlite(`SELECT origin, session_id, total_cost_usd, title, project_id, searchable_text FROM chats WHERE id = '${chatId}'`)
      .find((r) => r.searchable_text.includes(FAKE_REPLY) && r.total_cost_usd !== null), 'the chat row with the reply and its cost');
    check(row.origin === 'archives' && row.session_id === SESSION && row.total_cost_usd === 0.0123 && row.project_id === null, `row ${JSON.stringify(row)}`);
    check(row.title === 'What did I write about tents?' && row.searchable_text === `What did I write about tents?\n${FAKE_REPLY}`, `row ${JSON.stringify(row)}`);
    await poll(async () => Number(/(\d+) threads?$/.exec(await pane.locator('[data-rail-subtitle]').innerText())[1]) === threadsBefore + 1, 'the thread count');
  });

  await test('the next turn resumes the session with the bare text', async () => {
    check(chatId, 'no first turn');
    const body = await ask('And the stove?');
    check(body.chatId === chatId && body.sessionId === SESSION && body.prompt === 'And the stove?', `send ${JSON.stringify(body)}`);
    await idle();
    check((await replies()).length === 2, `replies ${await replies()}`);
    check((await pane.locator('[data-rail-cost]').innerText()) === '$0.0246', 'cost adds up');
  });

  await test('a streaming reply shows as it arrives and the stop button cancels it', async () => {
    check(chatId, 'no first turn');
    // The resumed session sends the text alone, which makes the fake start and then hang.
    const body = await ask('scenario=hang');
    check(body.prompt === 'scenario=hang', `prompt ${body.prompt}`);
    const stop = pane.locator('[data-rail-stop]');
    await stop.waitFor({ timeout: 10_000 });
    check((await selector.getAttribute('title')) === 'Stop the current response before switching models' && (await selector.isDisabled()), 'selector during a turn');
    const partial = 'Checking the stove notes — fuel, burner, and the spare canister…';
    await emit('claude:event', { chatId, event: { type: 'assistant', message: { id: 'live', content: [{ type: 'text', text: partial }] } } });
    await pane.locator('[data-message="assistant"][data-pending]', { hasText: partial }).waitFor({ timeout: 10_000 });
    check(await pane.locator('[data-rail-thinking]').isVisible(), 'no thinking line');
    await shot('assistant-pane-mid-reply');
    const cancel = page.waitForRequest((r) => r.url().endsWith('/ipc/claude_cancel'), { timeout: 10_000 });
    cancel.catch(() => {});
    await stop.click();
    check(JSON.parse((await cancel).postData()).chatId === chatId, 'cancel of another chat');
    await idle();
    // The stopped reply keeps its text and says that it stopped.
    const last = pane.locator('[data-message="assistant"]:not([data-pending])').last();
    check((await replies()).at(-1)?.startsWith(partial), `after stop ${await replies()}`);
    check((await last.locator('[data-stopped]').count()) === 1, 'the stopped reply has no Stopped mark');
    check((await pane.locator('[data-rail-error]').count()) === 0, 'a stop shows an error');
    // The stopped reply is kept in the stored conversation too.
    await poll(() => sqlite(`SELECT messages_json FROM chats WHERE id = '${chatId}'`)[0]?.messages_json.includes('spare canister'), 'the stored stop');
  });

  // A loopback stand-in for an OpenAI-compatible provider.
  const record = join(mkdtempSync(join(scratch, 'standin-')), 'requests.jsonl');
  const standin = spawn(process.execPath, [join(repo, 'native/tests/fakes/provider_standin.mjs'), '--record', record], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    standin.once('exit', (c) => reject(new Error(`stand-in exited ${c}`)));
    createInterface({ input: standin.stdout }).on('line', (l) => {
      const m = /^listening (\d+)$/.exec(l.trim());
      if (m) resolve(Number(m[1]));
    });
  }).catch(() => null);

  try {
    await test('the selector lists providers and agents, stores the choice and runs an agent', async () => {
      check(port, 'the provider stand-in did not start');
      check((await sql("INSERT INTO providers (id, name, kind, base_url, models_json, key_ref, enabled, builtin, created_at) VALUES ('loop', 'Loopback', 'openai_compat', $1, $2, 'loop-key', 1, 0, $3)",
        [`http://127.0.0.1:${port}/v1`, JSON.stringify([{ id: 'tiny', label: 'Tiny' }]), Date.now()])).ok, 'provider row');
      check((await sql("INSERT INTO agents (id, name, role, accent, brain_model, action_model, skill_ids_json, created_at, updated_at) VALUES ('E2EAGENT', 'Scout', 'scout', '', 'claude-sonnet-5', '', '[]', 1, 1)")).ok, 'agent row');
      // A stored choice whose provider is gone.
      check((await sql("INSERT INTO app_state (key, value) VALUES ('models', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        [JSON.stringify({ archives: 'provider:ghost/none' })])).ok, 'models');
      await reload();
      await openPane();
      check((await selector.innerText()).includes('Choose a model · selection unavailable'), `selector shows ${await selector.innerText()}`);
      await selector.click();
      const list = pane.locator('[role="listbox"]');
      await list.waitFor();
      check((await list.locator('[role="option"][aria-disabled]').innerText()) === 'Choose a model · selection unavailable', 'no unavailable entry');
      const groups = await list.locator('[role="group"][aria-label]').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
      check(JSON.stringify(groups) === JSON.stringify(['Anthropic (Claude)', 'OpenAI (ChatGPT subscription)', 'Google Gemini (CLI)', 'Cursor (SDK)', 'Loopback', 'Your Agents']),
        `groups ${groups}`);
      check((await list.locator('[role="option"]').nth(1).innerText()).includes('Use default AI'), 'no default entry');
      await shot('assistant-selector-open');
      await page.keyboard.press('Escape');
      await list.waitFor({ state: 'detached' });

      await choose('agent:E2EAGENT');
      const stored = await poll(async () => {
        const r = await page.evaluate(() => window.__vorneHarness.invoke('plugin:sql|select', { db: 'sqlite:vorne.db', query: "SELECT value FROM app_state WHERE key = 'models'", values: [] }));
        const v = r.ok && r.value[0] ? JSON.parse(r.value[0].value) : null;
        return v?.archives === 'agent:E2EAGENT' ? v : null;
      }, 'the stored choice');
      check(stored.archives === 'agent:E2EAGENT', 'stored');
      await pane.locator('button[title="New chat"]').click();
      const body = await ask('Where is the tent?');
      check(body.model === 'claude-sonnet-5' && body.systemAppend === 'You are Scout, a scout.' && JSON.stringify(body.allowedTools) === '[]',
        `agent send ${JSON.stringify({ ...body, prompt: undefined })}`);
      await idle();
      check((await replies()).at(-1) === FAKE_REPLY, `reply ${await replies()}`);
    });

    await test('a turn on a loopback custom provider goes to the HTTP runtime', async () => {
      check(port, 'the provider stand-in did not start');
      await choose('provider:loop/tiny');
      const body = await ask('Hello loop', 'runtime_send');
      check(body.providerId === 'loop' && body.model === 'tiny' && JSON.stringify(body.allowedTools) === '["mcp__vorne"]', `runtime send ${JSON.stringify(body)}`);
      check(body.history.at(-1).content.endsWith('Hello loop'), `history ${JSON.stringify(body.history)}`);
      const error = pane.locator('[data-rail-error]');
      const answered = pane.locator('[data-message="assistant"]:not([data-pending])').last();
      await Promise.race([error.waitFor({ timeout: 15_000 }), idle()]);
      if ((await error.count()) > 0) {
        // Until the runtime lands, its own text is the thread's error, in the pane and its input.
        const text = await error.innerText();
        check(text === 'not available yet: runtime_send', `error ${text}`);
        check((await input.getAttribute('placeholder')) === text, 'placeholder keeps the error');
        check((await pane.locator('[data-message="assistant"]').count()) === 0 || !(await answered.innerText()).includes('Hello'), 'an answer without a runtime');
      } else {
        const lines = existsSync(record) ? readFileSync(record, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : [];
        check(lines.some((l) => l.kind === 'request' && l.path.endsWith('/chat/completions')), `stand-in saw ${JSON.stringify(lines)}`);
      }
      await choose('');
    });
  } finally {
    if (standin.exitCode === null) standin.kill('SIGTERM');
  }

  await test('Past chats find the conversation and reopen it in the pane', async () => {
    check(chatId, 'no first turn');
    await pane.locator('button[title="New chat"]').click();
    check((await pane.locator('[data-message="user"]').count()) === 0, 'the new chat is not empty');
    await win.locator('[data-view-entry="chats"]').click();
    const row = win.locator(`[data-chat-row="${chatId}"]`);
    await row.waitFor({ timeout: 10_000 });
    check((await row.innerText()).includes('What did I write about tents?'), `row ${await row.innerText()}`);
    await row.click();
    await pane.locator('[data-message="user"]', { hasText: 'And the stove?' }).waitFor({ timeout: 10_000 });
    check((await pane.locator('[data-message="user"]').count()) === 3, 'messages not restored');
    check((await page.locator('[data-toast="error"]').count()) === 0, 'an error toast');
  });

  await test('a stored conversation of 2,000 messages reopens at its end with only the rows in view drawn, and follows a new turn', async () => {
    // Varied messages: short and long, one line and many.
    const long = (i) => Array.from({ length: 1 + (i % 7) }, (_, k) => `line ${k} of message ${i} ${'word '.repeat((i * 13) % 40)}`).join('\n');
    const messages = Array.from({ length: 2000 }, (_, i) => ({ id: `big-${i}`, role: i % 2 ? 'assistant' : 'user', content: i % 5 ? `message ${i}` : long(i) }));
    const id = 'big-thread';
    const now = Date.now();
    await sql(
      'INSERT INTO chats (id, title, messages_json, searchable_text, session_id, project_id, total_cost_usd, origin, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, NULL, 0, $6, $7, $8)',
      // With its session the next turn resumes it instead of sending the whole conversation again.
      [id, 'A long conversation', JSON.stringify(messages), 'A long conversation', SESSION, 'archives', now, now],
    );
    await win.locator('[data-view-entry="notes"]').click();
    await win.locator('[data-view-entry="chats"]').click();
    await win.locator(`[data-chat-row="${id}"]`).click();
    const list = pane.locator('[data-rail-messages]');
    const message = (i) => pane.locator(`[data-message-id="big-${i}"]`);
    const inView = (i) => message(i).evaluate((el) => {
      const box = el.getBoundingClientRect();
      const view = el.closest('[data-rail-messages]').getBoundingClientRect();
      return box.bottom > view.top && box.top < view.bottom;
    });
    await message(1999).waitFor({ timeout: 15_000 });
    await poll(() => inView(1999), 'the last message in view');
    const drawn = await pane.locator('[data-message]').count();
    check(drawn > 0 && drawn < 200, `${drawn} messages drawn of 2,000`);
    check((await message(0).count()) === 0, 'the first message is drawn while the end shows');
    await shot('rail-long-end');

    // Read from the top: the first rows come, the last go, and the place holds while rows are measured.
    await list.evaluate((el) => { el.scrollTop = 0; });
    await message(0).waitFor({ timeout: 10_000 });
    await poll(async () => (await message(1999).count()) === 0, 'the end no longer drawn');
    const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await frames();
    check(await inView(0), 'the first message left the view after it was measured');
    // A new turn from anywhere brings the end; the rows drawn before stay the same elements.
    await list.evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await poll(() => inView(1999), 'the end in view again');
    await message(1998).evaluate((el) => { el.dataset.probe = 'kept'; });
    await ask('One more question');
    await idle();
    await pane.locator('[data-message="assistant"]:not([data-pending])', { hasText: FAKE_REPLY }).last().waitFor({ timeout: 15_000 });
    const last = pane.locator('[data-message="assistant"]').last();
    await poll(() => last.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const view = el.closest('[data-rail-messages]').getBoundingClientRect();
      return box.bottom <= view.bottom + 1 && box.bottom > view.top;
    }), 'the reply shown at the end');
    check((await message(1998).getAttribute('data-probe')) === 'kept', 'an earlier row was drawn anew');
    await shot('rail-long-followed');
  });
}
