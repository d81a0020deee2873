// Browser tests of the Tavrin board on the real board runner of the test host, whose `claude` is
// the fake CLI acting out the board fixtures an agent's instruction names: a swarm streams on the
// Floor and files its report, a turn limit pauses and continue runs on, a failure shows its
// error, the Running column takes no drops, and a stopped swarm ends STOPPED. The sqlite3 shell
// reads what the native side stored.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

export default async function tavrin({ page, test, check, harness, shotsDir, env, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const dbPath = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db');
  const sqlite = (query) => JSON.parse(execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', dbPath, query], { encoding: 'utf8' }) || '[]');
  const sql = (query, values = []) =>
    page.evaluate(([q, v]) => window.__vorneHarness.invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', query: q, values: v }), [query, values]);
  const poll = (fn, what, tries = 150) => pollUntil(fn, what, tries * 100);
  const win = page.locator('section[data-window="tavrin"]');
  const taskWindow = win.locator('[data-task-window]');
  const floor = win.locator('[data-tavrin-floor]');
  const card = (agentId) => win.locator(`[data-agent-card="${agentId}"]`);
  const agentRow = (taskId) => sqlite(`SELECT id, status, error, output FROM tavrin_agents WHERE task_id = '${taskId}' ORDER BY position`);

  const openTavrin = async () => {
    if ((await win.count()) === 0) await page.locator('nav[aria-label="Dock"] button[title="Tavrin"]').click({ timeout: 10_000 });
    await win.locator('[data-tavrin-header]').waitFor({ timeout: 15_000 });
    // The board wants the whole page: its default size is wider than the test's page.
    const fits = await win.evaluate((el) => el.getBoundingClientRect().right <= window.innerWidth && el.offsetWidth >= 1300);
    if (!fits) await win.locator('button[title="Maximize"]').click();
  };
  const view = (name) => win.locator(`[data-tavrin-view="${name}"]`).click();
  const fillField = async (name, text) => {
    const f = taskWindow.locator(`[data-field="${name}"]`);
    await f.fill(text);
    await f.blur();
  };
  // "New task" opens the task window on a backlog card with one empty agent; answers its id.
  const newTask = async (title, instruction, goal = '') => {
    // A toast left by an earlier suite (a plug-in start the last reload cut short) can lie over the
    // board's header: it is dismissed first.
    for (const dismiss of await page.locator('[data-toast-stack] [aria-label="Dismiss"]').all()) await dismiss.click().catch(() => {});
    await win.locator('[data-tavrin-new]').click();
    await taskWindow.waitFor({ timeout: 10_000 });
    await fillField('title', title);
    if (goal) await fillField('goal', goal);
    if (instruction) await fillField('instruction', instruction);
    const [task] = await poll(() => {
      const r = sqlite(`SELECT id FROM tavrin_tasks WHERE title = '${title}'`);
      return r.length ? r : null;
    }, `the task ${title}`);
    if (instruction) {
      await poll(() => sqlite(`SELECT 1 FROM tavrin_agents WHERE task_id = '${task.id}' AND prompt = '${instruction}'`).length, 'the instruction stored');
    }
    return task.id;
  };
  const stage = async (taskId) => {
    await taskWindow.locator('[data-field="column"]').selectOption('ready');
    await poll(() => sqlite(`SELECT column_id FROM tavrin_tasks WHERE id = '${taskId}'`)[0]?.column_id === 'ready', 'the task in Ready');
  };
  const dispatchAndClose = async (taskId, count = 1) => {
    const dispatchedAt = () => sqlite(`SELECT dispatched_at FROM tavrin_tasks WHERE id = '${taskId}'`)[0]?.dispatched_at ?? null;
    const before = dispatchedAt();
    const button = taskWindow.locator('[data-task-action="dispatch"]');
    // An added agent is stored before the window counts it: wait for the count, not the row.
    const want = `Dispatch swarm (${count})`;
    let text = null;
    await poll(async () => (text = await button.textContent()) === want, `the dispatch button to read ${want}`)
      .catch((e) => { throw new Error(`${e.message}; it reads ${text}`); });
    check((await button.getAttribute('title')) === 'Run all agents in parallel', 'dispatch tooltip');
    await button.click();
    // The click is taken once the native side has stamped the task as dispatched; a fast agent
    // may already be done by then, so the window's buttons tell nothing.
    await poll(() => {
      const at = dispatchedAt();
      return at !== null && at !== before;
    }, 'the task stamped as dispatched');
    await page.keyboard.press('Escape');
    await taskWindow.waitFor({ state: 'detached' });
  };
  const settled = (taskId, status) =>
    poll(() => sqlite(`SELECT status FROM tavrin_tasks WHERE id = '${taskId}'`)[0]?.status === status, `the task ${status}`);

  await page.addScriptTag({ content: harness });

  await test('Tavrin, once enabled, opens on the Floor with its header and empty state', async () => {
    // A first run leaves Tavrin off; the user turns it on.
    const r = await sql(
      "INSERT INTO app_state (key, value) VALUES ('plugins.state', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      [JSON.stringify({ version: 1, disabled: [] })],
    );
    check(r.ok, `plugins.state: ${r.error}`);
    await page.reload();
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    await page.addScriptTag({ content: harness });
    await openTavrin();
    const header = await win.locator('[data-tavrin-header]').innerText();
    check(/TAVRIN\s*\/\/\s*CMD/.test(header), `header ${header}`);
    check((await win.locator('[data-tavrin-view="floor"]').getAttribute('aria-pressed')) === 'true', 'the app did not open on the Floor');
    check(/^\d\d:\d\d:\d\d LOCAL$/.test((await win.locator('[data-tavrin-clock]').innerText()).trim()), 'clock');
    if (sqlite('SELECT COUNT(*) AS n FROM tavrin_agents')[0].n === 0) {
      check((await win.locator('[data-tavrin-active]').innerText()).replace(/\s+/g, ' ') === 'Active 00 /0', 'active count');
      check((await win.locator('[data-tavrin-reports]').innerText()).replace(/\s+/g, ' ') === 'Reports 000', 'reports count');
      check((await win.locator('[data-tavrin-live]').innerText()).trim() === 'Idle', 'live pill');
      await floor.locator('text=No agents on the floor.').waitFor();
      await win.locator('text=No reports filed yet.').waitFor();
    }
  });

  let reportTask = null;
  await test('a staged task dispatches its swarm; the card ends DONE and its report opens rendered', async () => {
    reportTask = await newTask('Cache survey', 'scenario=board-report survey the cache');
    const [agent] = agentRow(reportTask);
    await stage(reportTask);
    await dispatchAndClose(reportTask);
    await settled(reportTask, 'completed');
    const c = card(agent.id);
    await c.locator('[data-status-tag="completed"]').waitFor({ timeout: 15_000 });
    check((await c.locator('[data-status-tag]').innerText()) === 'DONE', 'status tag');
    check((await c.locator('[data-agent-footer]').innerText()) === 'report ready', 'footer');
    check((await c.locator('[data-feed-line="dispatch"]').count()) > 0, `no tool line in the feed: ${await c.locator('[data-agent-feed]').innerText()}`);
    check((await c.locator('[data-agent-instruction]').innerText()) === '▸ scenario=board-report survey the cache', 'instruction line');
    check(/· opus-4\.8$/.test(await c.locator('.font-mono.text-\\[11px\\]').first().innerText()), 'task and model line');
    // Settled by the native side: completed agents send the card to Review.
    const [t] = sqlite(`SELECT column_id, status FROM tavrin_tasks WHERE id = '${reportTask}'`);
    check(t.column_id === 'review' && t.status === 'completed', `stored ${JSON.stringify(t)}`);
    check((await win.locator(`[data-report-entry="${agent.id}"]`).innerText()).includes('Cache survey'), 'reports rail entry');

    await c.locator('[data-agent-action="report"]').click();
    const viewer = win.locator('[data-report-viewer]');
    await viewer.waitFor();
    const body = viewer.locator('[data-report-body]');
    check((await body.locator('h2').innerText()) === 'Cache survey', 'heading');
    check((await body.locator('strong').innerText()) === 'every', 'bold');
    check((await body.locator('ul > li').count()) === 2, 'list');
    check((await body.locator('blockquote').innerText()) === 'insight: keys differ by case', 'quote');
    check((await body.locator('pre code').innerText()).includes('npm test  # 42 passed'), 'code block');
    check((await viewer.innerText()).includes('Agent 1 · report'), 'viewer head');
    await shot('tavrin-report');
    await page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached' });
  });

  await test('a turn limit pauses the agent, and continue runs it on to DONE', async () => {
    const task = await newTask('Long refactor', 'scenario=board-max_turns');
    const [agent] = agentRow(task);
    await stage(task);
    await dispatchAndClose(task);
    await settled(task, 'paused');
    const c = card(agent.id);
    await c.locator('[data-status-tag="paused"]').waitFor({ timeout: 15_000 });
    check((await c.locator('[data-agent-footer]').innerText()) === 'paused — turn limit', 'footer');
    check(sqlite(`SELECT session_id FROM tavrin_agents WHERE id = '${agent.id}'`)[0].session_id === 'sess-max', 'session kept');
    await c.locator('[data-agent-action="continue"]').click();
    // The resumed turn is the fake's plain stream, which ends with a result.
    await poll(() => agentRow(task)[0].status === 'completed', 'the continued agent completed');
    await c.locator('[data-status-tag="completed"]').waitFor({ timeout: 15_000 });
  });

  await test('an agent refused a permission is not filed as done: it waits for the user, the tool named', async () => {
    const task = await newTask('Run the tests', 'scenario=board-refused');
    const [agent] = agentRow(task);
    await stage(task);
    await dispatchAndClose(task);
    await settled(task, 'paused');
    const c = card(agent.id);
    await c.locator('[data-status-tag="paused"]').waitFor({ timeout: 15_000 });
    check((await c.locator('[data-agent-footer]').innerText()) === 'paused — permission refused', 'footer');
    check((await c.locator('[data-feed-line="error"]').first().innerText()).includes('Permission refused for Bash'), 'the refused tool is named');
    check((await c.locator('[data-agent-action="continue"]').count()) === 1, 'continue offered');
    await shot('tavrin-refused');
  });

  await test('a failing agent shows the first line of its error', async () => {
    const task = await newTask('Broken build', 'scenario=board-exit1_stderr');
    const [agent] = agentRow(task);
    await stage(task);
    await dispatchAndClose(task);
    await settled(task, 'failed');
    const stored = agentRow(task)[0].error;
    check(stored.includes('\n'), `the stored error has one line: ${JSON.stringify(stored)}`);
    const c = card(agent.id);
    await c.locator('[data-status-tag="failed"]').waitFor({ timeout: 15_000 });
    const line = c.locator('[data-feed-line="error"]');
    check((await line.innerText()) === stored.trim().split('\n')[0], `error line ${await line.innerText()} for ${JSON.stringify(stored)}`);
    check((await c.locator('[data-agent-footer]').innerText()) === 'failed', 'footer');
  });

  await test('a failed agent that edited a file shows its error above its feed, here and in its window', async () => {
    const task = await newTask('Slow delay', 'scenario=board-edit_then_fail');
    const [agent] = agentRow(task);
    await stage(task);
    await dispatchAndClose(task);
    await settled(task, 'failed');
    const c = card(agent.id);
    await c.locator('[data-status-tag="failed"]').waitFor({ timeout: 15_000 });
    const lines = await c.locator('[data-agent-feed] [data-feed-line]').evaluateAll((els) => els.map((e) => [e.dataset.feedLine, e.textContent]));
    check(lines[0][0] === 'error' && lines[0][1].includes('overloaded'), `first feed line: ${JSON.stringify(lines)}`);
    check(lines.slice(1).some(([, t]) => t.includes('delay.ts')), `the edit is not in the feed: ${JSON.stringify(lines)}`);
    await c.click();
    const error = win.locator('[data-transcript-error]');
    await error.waitFor({ timeout: 15_000 });
    check((await error.innerText()).includes('overloaded'), `window error: ${await error.innerText()}`);
    check((await win.locator('[data-transcript]').innerText()).includes('delay.ts'), 'the transcript shows what the agent did');
    await page.keyboard.press('Escape');
  });

  await test('a card dropped on Running stays where it was; another column takes it at the end', async () => {
    const task = await newTask('Triage inbox', '');
    await page.keyboard.press('Escape');
    await view('board');
    const board = win.locator('[data-tavrin-board]');
    await board.waitFor();
    const taskCard = board.locator(`[data-task-card="${task}"]`);
    check((await taskCard.locator('xpath=ancestor::section[@data-column]').getAttribute('data-column')) === 'backlog', 'new task not in backlog');
    await taskCard.dragTo(board.locator('[data-column="running"]'));
    await page.waitForTimeout(300);
    check(sqlite(`SELECT column_id FROM tavrin_tasks WHERE id = '${task}'`)[0].column_id === 'backlog', 'Running took the drop');
    check((await taskCard.locator('xpath=ancestor::section[@data-column]').getAttribute('data-column')) === 'backlog', 'the card moved');
    await taskCard.dragTo(board.locator('[data-column="review"]'));
    await poll(() => sqlite(`SELECT column_id FROM tavrin_tasks WHERE id = '${task}'`)[0].column_id === 'review', 'the drop on Review');
    const review = board.locator('[data-column="review"] [data-task-card]');
    await poll(async () => (await review.last().getAttribute('data-task-card')) === task, 'the card at the end of Review');
    check((await board.locator('[data-column="running"] [data-column-count]').innerText()) === '—', 'running count');
  });

  await test('a running swarm streams on the Floor, and Stop swarm ends it STOPPED', async () => {
    const task = await newTask('Hunt TODOs', '', 'scenario=board-floor look for TODOs');
    await taskWindow.locator('[data-task-action="add-agent"]').click();
    await poll(() => agentRow(task).length === 2, 'the second agent');
    await stage(task);
    await dispatchAndClose(task, 2);
    await view('floor');
    const agents = agentRow(task);
    for (const a of agents) {
      await card(a.id).locator('text=Found three TODOs; reading the board next.').waitFor({ timeout: 15_000 });
    }
    check((await win.locator('[data-tavrin-live]').innerText()).trim() === 'Live', 'live pill');
    check((await floor.locator(`[data-floor-chip="${task}"]`).innerText()).includes('Hunt TODOs'), 'task chip');
    // Running cards come first on the floor.
    check((await floor.locator('[data-agent-card]').first().getAttribute('data-agent-status')) === 'running', 'floor order');
    await shot('tavrin-floor');
    await view('board');
    await win.locator(`[data-task-card="${task}"] [data-card-action="stop"]`).waitFor();
    // A running card cannot be dragged.
    check((await win.locator(`[data-task-card="${task}"]`).getAttribute('draggable')) === 'false', 'running card draggable');
    await shot('tavrin-board');
    await view('floor');

    await card(agents[0].id).click();
    await taskWindow.waitFor();
    // The column a running task is in cannot be chosen, but it is the one shown.
    const column = taskWindow.locator('[data-field="column"]');
    check((await column.inputValue()) === 'running' && (await column.isDisabled()), 'column of a running task');
    await taskWindow.locator('[data-task-action="stop"]').click();
    await settled(task, 'cancelled');
    for (const a of agents) await card(a.id).locator('[data-status-tag="cancelled"]').waitFor({ timeout: 15_000 });
    check((await card(agents[0].id).locator('[data-status-tag]').innerText()) === 'STOPPED', 'stopped tag');
    await taskWindow.locator('[data-task-action="dispatch"]').waitFor();
    await shot('tavrin-task-window');
    await page.keyboard.press('Escape');
  });

  await test('the task window keeps its top as agents are added; a Ready card keeps its Dispatch inside', async () => {
    const task = await newTask('Many hands', 'scenario=board-report count hands');
    const box = async () => taskWindow.boundingBox();
    const first = await box();
    const page0 = await win.locator('[data-tavrin-backdrop]').boundingBox();
    for (let n = 2; n <= 9; n++) {
      await taskWindow.locator('[data-task-action="add-agent"]').click();
      await poll(async () => (await taskWindow.locator('[data-task-meta]').innerText()).startsWith(`${n} agents`), `${n} agents shown`);
      const now = await box();
      check(Math.abs(now.y - first.y) < 1, `the window moved from ${first.y} to ${now.y} at ${n} agents`);
      check(now.y + now.height <= page0.y + page0.height + 1, `the window runs past the page at ${n} agents`);
    }
    await shot('tavrin-task-window-grown');
    await stage(task);
    await page.keyboard.press('Escape');
    await taskWindow.waitFor({ state: 'detached' });
    await view('board');
    const taskCard = win.locator(`[data-task-card="${task}"]`);
    const action = taskCard.locator('[data-card-action="dispatch"]');
    await action.waitFor();
    const [c, a] = [await taskCard.boundingBox(), await action.boundingBox()];
    check(a.x >= c.x && a.x + a.width <= c.x + c.width && a.y + a.height <= c.y + c.height, `Dispatch ${JSON.stringify(a)} outside its card ${JSON.stringify(c)}`);
  });

  await test('deleting a task removes it with its agents', async () => {
    const task = await newTask('Throwaway', '');
    await taskWindow.locator('[data-task-action="delete"]').click();
    await taskWindow.waitFor({ state: 'detached' });
    await poll(() => sqlite(`SELECT COUNT(*) AS n FROM tavrin_tasks WHERE id = '${task}'`)[0].n === 0, 'the task deleted');
    check(sqlite(`SELECT COUNT(*) AS n FROM tavrin_agents WHERE task_id = '${task}'`)[0].n === 0, 'agents left behind');
  });

  await test('a board tool\'s result refreshes the board; a task planned by L.U.M.I.S wears its badge', async () => {
    await view('board');
    // As the board tool does: the row is written outside the page.
    const r = await sql(
      "INSERT INTO tavrin_tasks (id, title, prompt, column_id, position, status, created_by, created_at, updated_at) VALUES ('01TOOLTASK0000000000000000', 'Planned by the assistant', 'Split the work', 'ready', 9, 'idle', 'lumis', 1, 1)",
    );
    check(r.ok, `insert: ${r.error}`);
    const emit = (event) => page.evaluate((e) => window.__vorneHarness.invoke('plugin:event|emit', { event: 'claude:event', payload: e }), event);
    await emit({ chatId: 'tool-chat', event: { type: 'assistant', message: { content: [{ type: 'tool_use', id: 'tu-board', name: 'mcp__vorne__vorne_tavrin_create_task', input: {} }] } } });
    await emit({ chatId: 'tool-chat', event: { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 'tu-board', content: 'ok' }] } } });
    const planned = win.locator('[data-task-card="01TOOLTASK0000000000000000"]');
    await planned.waitFor({ timeout: 10_000 });
    check((await planned.locator('[data-lumis-badge]').innerText()) === 'LUMIS', 'badge');
    check((await planned.locator('xpath=ancestor::section[@data-column]').getAttribute('data-column')) === 'ready', 'column');
    await shot('tavrin-board-planned');
  });

  await test('the Task menu\'s "New Task" puts a card in the backlog', async () => {
    await view('board');
    const before = sqlite("SELECT COUNT(*) AS n FROM tavrin_tasks WHERE column_id = 'backlog' AND title = 'New task'")[0].n;
    await win.locator('[data-titlebar]').click({ position: { x: 200, y: 10 } });
    await page.locator('header [data-menu="Task"]').click();
    await page.locator('header [role="menu"] [role="menuitem"]', { hasText: 'New Task' }).click();
    await poll(() => sqlite("SELECT COUNT(*) AS n FROM tavrin_tasks WHERE column_id = 'backlog' AND title = 'New task'")[0].n === before + 1, 'the new card stored');
    await win.locator('[data-column="backlog"] [data-task-card]', { hasText: 'New task' }).first().waitFor();
    check((await taskWindow.count()) === 0, 'the menu opened the task window');
  });
}
