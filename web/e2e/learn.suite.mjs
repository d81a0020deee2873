// Browser tests of Learn in Folderra against a loopback OpenAI-compatible provider chosen for the
// "learn" surface, which answers by the kind of prompt (map, lesson, grade, figure, tutor).
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { join } from 'node:path';

const LESSON = {
  objective: 'Given a position, the learner names the three opening principles with no mistakes.',
  concept_chunks: [
    { tag: 'Centre', body: 'Control the **centre** early: pawns on e4 and d4.' },
    { tag: 'Development', body: 'Bring out knights before bishops.\n\n- one move each\n- no early queen' },
  ],
  worked_example: { title: 'The Italian', steps: [{ text: '1. e4 e5', why: 'Claims the centre.' }, { text: '2. Nf3', why: 'Develops and attacks e5.' }] },
  key_terms: ['centre', 'tempo'],
  suggested_resources: [{ type: 'video', title: 'Opening basics', search_query: 'chess opening principles' }],
  recall_check: [{ prompt: 'Name the opening principles.', expected: 'Centre, development, king safety.', concept: 'principles' }],
  visuals: [
    { kind: 'flow', title: 'Plan', chunk: 0, caption: 'In order', steps: [{ label: 'Centre' }, { label: 'Develop' }, { label: 'Castle' }] },
    { kind: 'cycle', title: 'Tempo', chunk: 1, steps: [{ label: 'Threat' }, { label: 'Reply' }] },
    { kind: 'tree', title: 'Pieces', chunk: -1, nodes: [{ label: 'Minor', parent: null }, { label: 'Knight', parent: 0 }, { label: 'Bishop', parent: 0 }] },
    { kind: 'compare', title: 'Knights or bishops', leftLabel: 'Knight', rightLabel: 'Bishop', rows: [{ aspect: 'Range', left: 'short', right: 'long' }] },
    { kind: 'analogy', title: 'Like a city', pairs: [{ familiar: 'Town square', concept: 'Centre', note: 'everyone passes it' }] },
    { kind: 'timeline', title: 'History', steps: [{ label: '1500s' }, { label: '1800s' }] },
  ],
};

function answerFor(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  const all = messages.map((m) => (typeof m.content === 'string' ? m.content : JSON.stringify(m.content))).join('\n');
  if (all.includes('warm, patient tutor')) return 'What does a knight attack from f3?';
  if (all.includes('curriculum architect')) {
    if (all.includes('"Tiny"')) return JSON.stringify({ summary: 'One idea.', nodes: [{ key: 'only', title: 'The only idea', level: 'basics', prereqs: [] }] });
    return `Here is the map:\n${JSON.stringify({
      summary: 'How to play chess well.',
      nodes: [
        { key: 'opening', title: 'Opening principles', objective: 'Name them.', bloom_level: 'remember', level: 'basics', prereqs: [] },
        { key: 'tactics', title: 'Forks and pins', level: 'intermediate', prereqs: ['opening'] },
        { key: 'endgame', title: 'Endgames', level: 'advanced', prereqs: ['tactics', 'nowhere'] },
      ],
    })}`;
  }
  if (all.includes('silhouette')) {
    const n = Number(/exactly (\d+) anchor/.exec(all)?.[1] ?? 1);
    const outline = Array.from({ length: 12 }, (_, i) => ({ x: 0.5 + 0.4 * Math.cos((i * Math.PI) / 6), y: 0.5 + 0.45 * Math.sin((i * Math.PI) / 6) }));
    const anchors = Array.from({ length: n }, (_, i) => ({ x: 0.25 + (0.5 * i) / Math.max(1, n - 1), y: 0.3 + 0.2 * (i % 2) }));
    return JSON.stringify({ name: 'Knight', outline, anchors });
  }
  if (all.includes('fair and generous grader')) return '```json\n{"correct":true,"partial":false,"missed_concepts":[]}\n```';
  if (all.includes('expert teacher')) return JSON.stringify(LESSON);
  return 'I do not know this prompt.';
}

function startStandin(requests) {
  const server = createServer(async (req, res) => {
    let raw = '';
    for await (const c of req) raw += c;
    let body = {};
    try {
      body = JSON.parse(raw);
    } catch {}
    requests.push({ path: req.url, body });
    const text = answerFor(body);
    const chunk = (delta, finish = null) =>
      `data: ${JSON.stringify({ id: 'l1', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.end(chunk({ role: 'assistant', content: text }) + chunk({}, 'stop') + 'data: [DONE]\n\n');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

export default async function learn({ page, test, check, harness, shotsDir, env, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const dbPath = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db');
  const sqlite = (query) => {
    const out = execFileSync('sqlite3', ['-cmd', '.timeout 5000', '-json', dbPath, query], { encoding: 'utf8' }).trim();
    return out ? JSON.parse(out) : [];
  };
  const sql = (query, values = []) =>
    page.evaluate(([q, v]) => window.__vorneHarness.invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', query: q, values: v }), [query, values]);
  const poll = (fn, what, tries = 150) => pollUntil(fn, what, tries * 100);
  const win = page.locator('section[data-window="archives"]');
  const view = win.locator('[data-learn]');
  const requests = [];
  const server = await startStandin(requests);
  const port = server.address().port;

  const answerRecall = async (times) => {
    for (let i = 0; i < times; i++) {
      const q = view.locator('[data-recall="1"]');
      await q.locator('textarea').fill('Centre, development and castling early.');
      await q.locator('button', { hasText: 'Submit' }).click();
      await q.locator('[data-recall-result]:has-text("Correct!")').waitFor({ timeout: 15_000 });
      if (i < times - 1) await q.locator('button', { hasText: 'Try again' }).click();
    }
  };
  const revealAll = async () => {
    const more = view.locator('button', { hasText: 'Continue' });
    for (let i = 0; i < 6 && (await more.count()); i++) await more.click();
  };

  // A suite before this one may have left its network routes behind; this one starts without any.
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  try {
    await test('Learn opens in Folderra on the loopback provider and shows its empty view', async () => {
      await page.addScriptTag({ content: harness });
      check((await sql("INSERT OR REPLACE INTO providers (id, name, kind, base_url, models_json, key_ref, enabled, builtin, created_at) VALUES ('learnloop', 'Learn loop', 'openai_compat', $1, $2, 'learnloop-key', 1, 0, $3)",
        [`http://127.0.0.1:${port}/v1`, JSON.stringify([{ id: 'tiny', label: 'Tiny' }]), Date.now()])).ok, 'provider row');
      const stored = sqlite("SELECT value FROM app_state WHERE key = 'models'")[0]?.value;
      const models = { ...(stored ? JSON.parse(stored) : {}), learn: 'provider:learnloop/tiny' };
      check((await sql("INSERT INTO app_state (key, value) VALUES ('models', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value", [JSON.stringify(models)])).ok, 'models');
      await page.reload();
      await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
      await page.addScriptTag({ content: harness });
      if ((await win.count()) === 0) await page.locator('nav[aria-label="Dock"] button[title="Folderra"]').click({ timeout: 10_000 });
      await win.locator('[data-archives]').waitFor({ timeout: 15_000 });
      if ((await win.evaluate((el) => el.offsetWidth)) < 1300) await win.locator('button[title="Maximize"]').click();
      const monitor = page.locator('[data-monitor="expanded"] button[title="Collapse"]');
      // Toasts may cover its button meanwhile; the fold is not what is tested here.
    if (await monitor.count()) await monitor.evaluate((b) => b.click());
      await win.locator('[data-view-entry="learn"]').click();
      await view.locator('[data-learn-empty]:has-text("Name something you want to learn")').waitFor({ timeout: 10_000 });
      await shot('learn-empty');
    });

    await test('a topic from the map shows its hexagons and figure; a locked one says why it does not open', async () => {
      await view.getByPlaceholder('Learn something new…').fill('Chess');
      await view.getByPlaceholder('Learn something new…').press('Enter');
      await view.locator('[data-learn-node]').nth(2).waitFor({ timeout: 20_000 });
      const statuses = await view.locator('[data-learn-node]').evaluateAll((els) => els.map((e) => `${e.getAttribute('data-learn-node')}:${e.getAttribute('data-status')}`));
      check(statuses.join() === 'Opening principles:ready,Forks and pins:locked,Endgames:locked', `nodes ${statuses}`);
      await view.locator('[data-figure]').waitFor({ timeout: 15_000 });
      const topic = sqlite("SELECT id, figure_json FROM learn_topics WHERE title = 'Chess'")[0];
      check(topic && JSON.parse(topic.figure_json).anchors.length === 3, `figure ${JSON.stringify(topic)}`);
      check(sqlite(`SELECT COUNT(*) AS n FROM learn_edges WHERE topic_id = '${topic.id}'`)[0].n === 2, 'edges');
      await page.waitForTimeout(800);
      await shot('learn-constellation');
      await view.locator('[data-learn-node="Endgames"] path').click();
      await page.locator('[data-toast]:has-text("Master its prerequisites first.")').waitFor({ timeout: 5000 });
      check((await view.locator('[data-lesson]').count()) === 0, 'a locked node opened');
    });

    await test('a lesson reveals its chunks with Continue and draws every diagram kind', async () => {
      await view.locator('[data-learn-node="Opening principles"] path').click();
      await view.locator('[data-chunk="0"]').waitFor({ timeout: 20_000 });
      check((await view.locator('[data-chunk]').count()) === 1, 'more than one chunk before Continue');
      await view.locator('button', { hasText: 'Continue' }).click();
      await view.locator('[data-chunk="1"]').waitFor();
      const kinds = await view.locator('[data-diagram]').evaluateAll((els) => els.map((e) => e.getAttribute('data-diagram')).sort());
      check(kinds.join() === 'analogy,compare,cycle,flow,timeline,tree', `diagrams ${kinds}`);
      await view.locator('text=Visualize It').waitFor();
      check(sqlite("SELECT status FROM learn_nodes WHERE title = 'Opening principles'")[0].status === 'in_progress', 'not in progress');
      // The lesson keeps a readable column beside the rail, whose buttons stay where they were.
      const lessonWidth = await view.locator('[data-lesson]').evaluate((el) => el.getBoundingClientRect().width);
      check(lessonWidth >= 400, `the lesson column is ${Math.round(lessonWidth)} px wide`);
      check(await view.locator('[data-learn-rail] button', { hasText: '★ Trophies' }).isVisible(), 'the rail lost its Trophies button');
      await shot('learn-lesson');
    });

    await test('three graded answers master the node, stored with its 3 attempts', async () => {
      await answerRecall(3);
      await page.locator('[data-toast]:has-text("Node mastered — Opening principles")').waitFor({ timeout: 10_000 });
      const row = sqlite("SELECT status, attempts FROM learn_nodes WHERE title = 'Opening principles'")[0];
      check(row.status === 'mastered' && row.attempts === 3, `node ${JSON.stringify(row)}`);
      check(sqlite("SELECT status FROM learn_nodes WHERE title = 'Forks and pins'")[0].status === 'ready', 'the dependant did not unlock');
      await shot('learn-result');
    });

    await test('"Hint" asks the tutor for a hint and shows its reply', async () => {
      const before = requests.length;
      await view.locator('[data-tutor] button', { hasText: 'Hint' }).click();
      await view.locator('[data-tutor-message="assistant"]:not([data-pending]):has-text("What does a knight attack from f3?")').waitFor({ timeout: 15_000 });
      const sent = requests.slice(before).find((r) => JSON.stringify(r.body).includes('warm, patient tutor'));
      check(sent, 'the tutor turn did not reach the provider');
      const last = sent.body.messages.at(-1);
      check(last.role === 'user' && String(last.content).includes('Give me a hint.'), `last message ${JSON.stringify(last)}`);
      await shot('learn-tutor');
    });

    await test('the notepad keeps notes and saves them as a Folderra note', async () => {
      await view.getByRole('button', { name: 'Back', exact: true }).click();
      await view.locator('[data-notepad="launcher"]').click();
      const card = view.locator('[data-notepad="card"]');
      await card.locator('textarea').fill('Centre first\nKnights before bishops');
      await card.locator('[data-notepad-count]:has-text("chars")').waitFor();
      await card.locator('button', { hasText: 'Save as note' }).click();
      // The note is made, then titled, then filled: its blocks are the last write.
      const note = await poll(() => sqlite("SELECT blocks_json FROM notes WHERE title = 'Chess — Notes' AND blocks_json LIKE '%Knights before bishops%'")[0], 'the saved note with its blocks');
      const blocks = JSON.parse(note.blocks_json);
      check(blocks.length === 2 && blocks[1].content[0].text === 'Knights before bishops', `blocks ${note.blocks_json}`);
      await poll(() => sqlite("SELECT value FROM app_state WHERE key = 'learn_scratchpad'")[0]?.value.includes('Knights before bishops'), 'the stored scratchpad');
      await shot('learn-notepad');
      await card.locator('button', { hasText: 'Close' }).click();
      await view.locator('[data-notepad="launcher"]').waitFor();
    });

    await test('mastering a whole topic shows the celebration and fills the trophy shelf', async () => {
      await view.getByPlaceholder('Learn something new…').fill('Tiny');
      await view.getByPlaceholder('Learn something new…').press('Enter');
      await view.locator('[data-learn-node="The only idea"] path').click({ timeout: 20_000 });
      await view.locator('[data-chunk="0"]').waitFor({ timeout: 20_000 });
      await revealAll();
      await answerRecall(3);
      await view.locator('[data-celebration]:has-text("TOPIC MASTERED")').waitFor({ timeout: 10_000 });
      await shot('learn-celebration');
      await view.locator('[data-celebration] button', { hasText: 'Dismiss' }).click();
      await view.locator('button', { hasText: '★ Trophies' }).click();
      await view.locator('[data-trophy="Tiny"]:has-text("1 nodes · 1/1")').waitFor({ timeout: 10_000 });
      await view.locator('[data-trophy="Chess"]:has-text("1 nodes · 1/3")').waitFor();
      await shot('learn-trophies');
      await view.locator('button', { hasText: '★ Trophies' }).click();
    });

    await test('deleting a topic asks first, then removes every row of it', async () => {
      const id = sqlite("SELECT id FROM learn_topics WHERE title = 'Chess'")[0].id;
      const row = view.locator('[data-learn-topic="Chess"]');
      await row.hover();
      await row.locator('button[title="Delete topic"]').click();
      const dialog = page.locator('[data-confirm-dialog]');
      await dialog.waitFor();
      await dialog.locator('button[data-danger]').click();
      await row.waitFor({ state: 'detached', timeout: 10_000 });
      const left = sqlite(`SELECT (SELECT COUNT(*) FROM learn_topics WHERE id = '${id}') + (SELECT COUNT(*) FROM learn_nodes WHERE topic_id = '${id}') +
        (SELECT COUNT(*) FROM learn_edges WHERE topic_id = '${id}') + (SELECT COUNT(*) FROM learn_achievements WHERE topic_id = '${id}') AS n`)[0].n;
      check(left === 0, `${left} rows of the topic are left`);
    });
  } finally {
    server.close();
  }
}
