// Browser tests of Folderra: notes written in the block editor and kept across a reload, notes
// made by an agent tool, the page tree's drags, note links and backlinks, callouts, the model
// stand-in's error, and what bad input does.
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export default async function folderra({ page, test, check, harness, shotsDir, env, bridge, buildDir, pollUntil, repo }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const dbPath = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db');
  const sql = (kind, query, values = []) =>
    page.evaluate(([k, q, v]) => window.__vorneHarness.invoke(`plugin:sql|${k}`, { db: 'sqlite:vorne.db', query: q, values: v }), [kind, query, values]);
  const rows = async (query, values) => {
    const r = await sql('select', query, values);
    check(r.ok, `select failed: ${r.error}`);
    return r.value;
  };
  const poll = (fn, what, tries = 100) => pollUntil(fn, what, tries * 100);
  const win = page.locator('section[data-window="archives"]');
  const reload = async () => {
    await page.reload();
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    await page.addScriptTag({ content: harness });
  };
  const openFolderra = async () => {
    if ((await win.count()) === 0) await page.locator('nav[aria-label="Dock"] button[title="Folderra"]').click({ timeout: 10_000 });
    await win.locator('[data-archives]').waitFor({ timeout: 15_000 });
    // Room for the editor: the window fills the page.
    if ((await win.evaluate((el) => el.offsetWidth)) < 1300) await win.locator('button[title="Maximize"]').click();
  };
  const view = (name) => win.locator(`[data-view-entry="${name}"]`).click();
  // Makes a note of the kind through the toolbar and waits for its editor: an earlier suite may
  // have left another note open, whose title would otherwise take the typing.
  const createFromToolbar = async (kind, label) => {
    const known = new Set((await rows('SELECT id FROM notes WHERE kind = $1', [kind])).map((r) => r.id));
    await win.locator('[data-archives-toolbar] button', { hasText: label }).click();
    const made = await poll(async () => (await rows('SELECT id FROM notes WHERE kind = $1', [kind])).find((r) => !known.has(r.id))?.id, `the new ${kind}`);
    await win.locator(`[data-note-editor="${made}"] [data-note-title]`).waitFor({ timeout: 15_000 });
    return made;
  };
  // The native message box is the shell's; here the test answers it and checks what was asked.
  const answerDialogs = async (answer, seen) => {
    await page.route('**/ipc/plugin%3Adialog%7Cmessage', (route) => {
      seen.push(JSON.parse(route.request().postData()));
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
    });
    return () => page.unroute('**/ipc/plugin%3Adialog%7Cmessage');
  };
  const typeInBody = async (text) => {
    await win.locator('[data-note-body] .bn-editor').click();
    await page.keyboard.type(text);
  };

  // One MCP tool call through a real `vorne-terminal --mcp-serve` child, answered over the UI bridge.
  // `stale` stands for a client started from an earlier start's configuration: its bridge is gone.
  const tool = async (name, args, { stale = false } = {}) => {
    check(bridge, 'the test host did not announce its UI bridge');
    const reach = stale ? { VORNE_BRIDGE_PORT: '1', VORNE_BRIDGE_TOKEN: '0'.repeat(64) } : { VORNE_BRIDGE_PORT: bridge.port, VORNE_BRIDGE_TOKEN: bridge.token };
    const child = spawn(join(buildDir, 'vorne-terminal'), ['--mcp-serve'], {
      env: { ...env, ...reach, VORNE_DB_PATH: dbPath },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    const exited = new Promise((r) => child.once('exit', r));
    child.stdin.end(`${JSON.stringify({ jsonrpc: '2.0', id: 4, method: 'tools/call', params: { name, arguments: args } })}\n`);
    await exited;
    const reply = JSON.parse(out.trim().split('\n').pop());
    check(reply.result?.isError !== true, `${name} reply ${out}`);
    return reply;
  };

  await page.addScriptTag({ content: harness });

  let firstId = null;
  await test('a note written in Folderra is stored with its plain text and survives a reload', async () => {
    await openFolderra();
    await view('notes');
    // Other suites may have left notes behind; the empty state shows only without any.
    if (Number((await rows("SELECT COUNT(*) AS n FROM notes WHERE kind = 'note'"))[0].n) === 0) {
      await win.locator('text=No notes yet.').waitFor({ timeout: 10_000 });
    }
    await createFromToolbar('note', 'New note');
    const title = win.locator('[data-note-title]');
    await title.fill('Camping trip');
    await page.keyboard.press('Enter');
    await page.keyboard.type('Pack the stove and the blue tent');
    const stored = await poll(async () => {
      const r = await rows("SELECT id, title, plaintext FROM notes WHERE title = 'Camping trip'");
      return r[0]?.plaintext === 'Pack the stove and the blue tent' ? r[0] : null;
    }, 'the note to be written');
    firstId = stored.id;
    const cli = execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbPath, `SELECT plaintext FROM notes WHERE id = '${stored.id}'`], { encoding: 'utf8' }).trim();
    check(cli === 'Pack the stove and the blue tent', `sqlite3 shows ${JSON.stringify(cli)}`);
    await reload();
    await openFolderra();
    await view('notes');
    const card = win.locator(`[data-note-card="${stored.id}"]`);
    await card.waitFor({ timeout: 10_000 });
    check((await card.innerText()).includes('Pack the stove'), 'the card lost the text');
    await shot('folderra-notes');
    await card.click();
    await win.locator('[data-note-body]', { hasText: 'Pack the stove and the blue tent' }).waitFor({ timeout: 10_000 });
    check((await win.locator('[data-note-title]').inputValue()) === 'Camping trip', 'the title did not come back');
    // The visualizer is only a look; its switch is remembered.
    await win.locator('[data-visualizer-toggle]').click();
    await win.locator('[data-visualizer] g').first().waitFor({ timeout: 10_000 });
    await shot('folderra-visualizer');
    await poll(async () => (await rows("SELECT value FROM app_state WHERE key = 'note_visualizer'"))[0]?.value === '{"enabled":true}', 'the switch to be stored');
    await win.locator('[data-visualizer-toggle]').click();
    await win.locator('[data-visualizer]').waitFor({ state: 'detached' });
  });

  await test('a "[" link gives its target one linked reference', async () => {
    check(firstId, 'no first note');
    await win.locator('button[title="Back to notes"]').click();
    await createFromToolbar('note', 'New note');
    await win.locator('[data-note-title]').fill('Gear list');
    await page.keyboard.press('Enter');
    await page.keyboard.type('See [Camp');
    const item = page.locator('.bn-suggestion-menu-item', { hasText: 'Camping trip' });
    await item.waitFor({ timeout: 10_000 });
    await item.click();
    await poll(async () => {
      const r = await rows("SELECT blocks_json FROM notes WHERE title = 'Gear list'");
      return r[0]?.blocks_json.includes(`vorne://note/${firstId}`);
    }, 'the link to be stored');
    await win.locator('[data-note-body] a', { hasText: 'Camping trip' }).click();
    const panel = win.locator(`[data-open-note="${firstId}"] [data-backlinks]`);
    await panel.waitFor({ timeout: 10_000 });
    const header = await panel.locator('button[aria-expanded]').innerText();
    check(header.includes('1 linked reference') && !header.includes('references'), `backlinks header ${header}`);
    check((await panel.innerText()).includes('Gear list'), 'the linking note is not listed');
    await shot('folderra-backlinks');
  });

  await test('five clicks on a callout emoji bring back 💡; "Continue writing" reports the router text', async () => {
    // A subscription connector without its login: the engine's refusal comes back as the toast's text.
    await win.locator('[data-model-selector="archives"] > button').click();
    await win.locator('[data-model-option="provider:builtin%3Acodex-cli/gpt-5.5"]').click();
    await win.locator('[data-note-body] .bn-editor').click();
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.keyboard.type('/callout');
    await page.locator('.bn-suggestion-menu-item', { hasText: 'Callout' }).first().waitFor();
    await shot('folderra-slash-menu');
    await page.locator('.bn-suggestion-menu-item', { hasText: 'Callout' }).first().click();
    const emoji = win.locator('[data-callout-emoji]').first();
    await emoji.waitFor({ timeout: 10_000 });
    const seen = [];
    for (let i = 0; i < 5; i++) {
      seen.push(await emoji.innerText());
      await emoji.click();
    }
    check(JSON.stringify(seen) === JSON.stringify(['💡', 'ℹ️', '⚠️', '🔥', '📌']), `emoji cycle ${seen.join(' ')}`);
    check((await emoji.innerText()) === '💡', `after five clicks ${await emoji.innerText()}`);
    // The formatting toolbar carries the AI menu over a selection.
    await page.keyboard.type('Keep the fuel dry');
    await page.keyboard.press('Shift+Home');
    await page.locator('[data-ai-menu] button').first().click({ timeout: 10_000 });
    await page.locator('[role="menu"] button', { hasText: 'Fix spelling & grammar' }).waitFor();
    await shot('folderra-ai-menu');
    // The note changes while the menu is open (here its title, as a save or an agent's tool would
    // change it): the menu stays.
    const title = win.locator('[data-note-title]').first();
    const retitle = (text) => title.evaluate((el, t) => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, t);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, text);
    const titled = await title.inputValue();
    await retitle(`${titled} (draft)`);
    await win.locator('[data-note-title]').first().evaluate((el) => el.value).then((v) => check(v.endsWith('(draft)'), `title ${v}`));
    check(await page.locator('[role="menu"] button', { hasText: 'Make shorter' }).isVisible(), 'the AI menu closed when its note changed');
    await retitle(titled);
    await page.locator('[role="menu"] button', { hasText: 'Make shorter' }).click();
    const edit = page.locator('[data-toast="error"]', { hasText: 'AI edit failed' });
    await edit.waitFor({ timeout: 10_000 });
    check((await edit.innerText()).includes('ChatGPT subscription login is required.'), `toast ${await edit.innerText()}`);
    await edit.locator('button[title="Dismiss"]').click();
    check((await win.locator('[data-callout]').first().innerText()).includes('Keep the fuel dry'), 'a failed edit changed the text');
    await win.locator('[data-callout] .bn-inline-content').first().click();
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.keyboard.type('/continue');
    await page.locator('.bn-suggestion-menu-item', { hasText: 'Continue writing' }).click();
    const toast = page.locator('[data-toast="error"]', { hasText: 'AI continue failed' });
    await toast.waitFor({ timeout: 10_000 });
    check((await toast.innerText()).includes('ChatGPT subscription login is required.'), `toast ${await toast.innerText()}`);
    await toast.locator('button[aria-label="Dismiss"], button[title="Dismiss"]').first().click({ timeout: 5000 }).catch(() => {});
  });

  await test('a note made by the agent tool opens with its heading and unchecked item', async () => {
    const reply = await tool('vorne_create_note', { title: 'Trip plan', body: '# Plan\n- [ ] buy tent' });
    const id = JSON.parse(reply.result.content[0].text).id;
    const open = win.locator(`[data-open-note="${id}"]`);
    await open.waitFor({ timeout: 15_000 });
    await open.locator('[data-note-body] h1', { hasText: 'Plan' }).waitFor({ timeout: 10_000 });
    // The editor shows each stored block as the block type it was stored as.
    const [stored] = await rows('SELECT blocks_json FROM notes WHERE id = $1', [id]);
    const item = JSON.parse(stored.blocks_json).find((b) => JSON.stringify(b.content ?? []).includes('buy tent'));
    check(item, `no stored block holds the item: ${stored.blocks_json}`);
    const shown = open.locator(`[data-note-body] [data-content-type="${item.type}"]`, { hasText: 'buy tent' });
    await shown.waitFor({ timeout: 10_000 });
    if (item.type === 'checkListItem') check(!(await shown.locator('input[type="checkbox"]').isChecked()), 'the item came checked');
    await shot('folderra-agent-note');
    // Opening and leaving the note writes nothing: the stored blocks stay as the tool wrote them.
    await win.locator('button[title="Back to notes"]').click();
    await win.locator(`[data-note-card="${id}"]`).waitFor();
    const [after] = await rows('SELECT blocks_json FROM notes WHERE id = $1', [id]);
    check(after.blocks_json === stored.blocks_json, `the tool's blocks were rewritten: ${after.blocks_json}`);
    // A body the agent rewrites while the note is open shows in the editor.
    await win.locator(`[data-note-card="${id}"]`).click();
    await open.locator('[data-note-body]', { hasText: 'buy tent' }).waitFor({ timeout: 10_000 });
    await tool('vorne_update_note_body', { id, body: '# Plan\n- buy stakes' });
    await open.locator('[data-note-body]', { hasText: 'buy stakes' }).waitFor({ timeout: 10_000 });
    const [final] = await rows('SELECT plaintext FROM notes WHERE id = $1', [id]);
    check(final.plaintext.includes('buy stakes'), `stored ${final.plaintext}`);
  });

  await test('a note the agent tools delete leaves the running list at once', async () => {
    const reply = await tool('vorne_create_note', { title: 'Scratch pad', body: 'x' });
    const made = JSON.parse(reply.result.content[0].text);
    check(made.note === 'Archives opened to the new note for the user.', `create_note said ${made.note}`);
    await win.locator(`[data-open-note="${made.id}"]`).waitFor({ timeout: 15_000 });
    await win.locator('button[title="Back to notes"]').click();
    const card = win.locator(`[data-note-card="${made.id}"]`);
    await card.waitFor();
    await tool('vorne_delete_note', { id: made.id });
    await card.waitFor({ state: 'detached', timeout: 15_000 });
  });

  await test('notes another process writes and deletes, without reaching the bridge, show in the running list', async () => {
    await win.locator('button[title="Back to notes"]').click().catch(() => {});
    await view('notes');
    const reply = await tool('vorne_create_note', { title: 'Written from outside', body: 'by a stale client' }, { stale: true });
    const made = JSON.parse(reply.result.content[0].text);
    check(/UI bridge unavailable/.test(made.note), `create_note said ${made.note}`);
    const card = win.locator(`[data-note-card="${made.id}"]`);
    await card.waitFor({ timeout: 15_000 });
    await shot('folderra-outside-note');
    await tool('vorne_delete_note', { id: made.id }, { stale: true });
    await card.waitFor({ state: 'detached', timeout: 15_000 });
  });

  await test('a page dropped on its grandchild stays; dropped on "Projects" it becomes a root', async () => {
    const make = async (title, parent) => {
      const id = `E2E${title.toUpperCase().padEnd(23, '0')}`.slice(0, 26);
      const r = await sql('execute',
        "INSERT INTO notes (id, title, blocks_json, plaintext, parent_id, kind, created_at, updated_at) VALUES ($1, $2, '[]', '', $3, 'project', $4, $4)",
        [id, title, parent, Date.now()]);
      check(r.ok, `insert ${title}: ${r.error}`);
      return id;
    };
    const a = await make('alpha', null);
    const b = await make('beta', a);
    const c = await make('gamma', b);
    await win.locator('[data-archives-toolbar] button[title="More options"]').click();
    await page.locator('[role="menu"] button', { hasText: 'Refresh' }).click();
    await view('projects');
    const row = (id) => win.locator(`[data-project-row="${id}"]`);
    await row(a).waitFor({ timeout: 10_000 });
    await row(a).locator('button[title="Expand"]').click();
    await row(b).locator('button[title="Expand"]').click();
    await row(c).waitFor();
    await row(a).dragTo(row(c));
    await page.waitForTimeout(300);
    const parents = async () => Object.fromEntries((await rows('SELECT id, parent_id FROM notes WHERE id IN ($1, $2, $3)', [a, b, c])).map((r) => [r.id, r.parent_id]));
    let p = await parents();
    check(p[a] === null && p[b] === a && p[c] === b, `after the refused drop ${JSON.stringify(p)}`);
    await row(b).dragTo(win.locator('[data-projects-header]'));
    p = await poll(async () => {
      const now = await parents();
      return now[b] === null ? now : null;
    }, 'the page to become a root');
    check(p[c] === b && p[a] === null, `after the drop on Projects ${JSON.stringify(p)}`);
    await shot('folderra-projects');
    // A page's context menu opens where it was asked for.
    const rb = await row(c).boundingBox();
    await row(c).click({ button: 'right', position: { x: 40, y: 8 } });
    const menu = page.locator('[role="menu"]');
    await menu.waitFor();
    const mb = await menu.boundingBox();
    check(Math.abs(mb.x - (rb.x + 40)) < 2 && Math.abs(mb.y - (rb.y + 8)) < 2, `menu at ${JSON.stringify(mb)} for a click at ${rb.x + 40},${rb.y + 8}`);
    check(JSON.stringify(await menu.locator('[role="menuitem"]').allInnerTexts()) === JSON.stringify(['Open', 'Rename', 'Add to favorites', 'Export as Markdown…', 'New subpage', 'Delete']),
      `menu ${await menu.locator('[role="menuitem"]').allInnerTexts()}`);
    await shot('folderra-page-menu');
    await page.keyboard.press('Escape');
  });

  await test('a journal entry keeps its place; deleting asks the native box and removes the entry', async () => {
    await view('journal');
    if (Number((await rows("SELECT COUNT(*) AS n FROM notes WHERE kind = 'journal'"))[0].n) === 0) {
      await win.locator('text=Nothing in the journal yet.').waitFor({ timeout: 10_000 });
    }
    await createFromToolbar('journal', 'New entry');
    await win.locator('[data-note-title]').fill('Lake morning');
    // Return goes into the body; Backspace in its empty first block comes back to the title.
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement?.closest('[data-note-body]') !== null);
    await page.keyboard.press('Backspace');
    await page.waitForFunction(() => document.activeElement?.hasAttribute('data-note-title'));
    await win.locator('[data-location]').click();
    await win.locator('input[placeholder="Add a location"]').fill('  North shore  ');
    await page.keyboard.press('Enter');
    const entry = await poll(async () => {
      const r = await rows("SELECT id, location FROM notes WHERE kind = 'journal' AND title = 'Lake morning'");
      return r[0]?.location === 'North shore' ? r[0] : null;
    }, 'the location to be stored', 300).catch(async (e) => {
      await shot('folderra-journal-location-failed');
      throw e;
    });
    // Tags as typed: "#Road Trip" becomes road-trip, "c++" is dropped without a word.
    await win.locator('[data-tags] button[title="Add tag"]').click();
    await page.keyboard.type('#Road Trip');
    await page.keyboard.press('Enter');
    await page.keyboard.type('c++');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Escape');
    await win.locator('[data-tags] >> text=#road-trip').waitFor({ timeout: 10_000 });
    const tags = await rows('SELECT t.name AS name FROM note_tags nt JOIN tags t ON t.id = nt.tag_id WHERE nt.note_id = $1', [entry.id]);
    check(JSON.stringify(tags.map((t) => t.name)) === '["road-trip"]', `tags ${JSON.stringify(tags)}`);
    await shot('folderra-journal');
    const asked = [];
    const off = await answerDialogs(true, asked);
    try {
      await win.locator('[data-archives-toolbar] button[title="More options"]').click();
      await page.locator('[role="menu"] button', { hasText: 'Delete entry' }).click();
      await poll(async () => (await rows('SELECT id FROM notes WHERE id = $1', [entry.id])).length === 0, 'the entry to be deleted');
    } finally {
      await off();
    }
    check(asked.length === 1 && asked[0].title === 'Delete entry' && asked[0].message === 'Delete "Lake morning"? This cannot be undone.' && asked[0].kind === 'warning',
      `dialog ${JSON.stringify(asked)}`);
  });

  await test('past chats are listed, searched, resumed through the router and deleted after the native box', async () => {
    const now = Date.now();
    const put = (id, title, messages, project, cost, at) =>
      sql('execute', 'INSERT INTO chats (id, title, messages_json, searchable_text, session_id, project_id, total_cost_usd, origin, created_at, updated_at) ' +
        "VALUES ($1, $2, $3, '', NULL, $4, $5, $6, $7, $7)", [id, title, JSON.stringify(messages), project, cost, project ? 'vorne' : 'archives', at]);
    check((await sql('execute', "INSERT INTO projects (id, name, root_path, last_opened_at) VALUES ('E2EPROJ', 'tentmaker', '/tmp/tentmaker', 1)")).ok, 'project');
    check((await put('E2ECHAT1', 'Stove fuel', [{ role: 'user', content: 'How much gas?' }], null, 0.0123, now - 3 * 3600_000)).ok, 'chat 1');
    check((await put('E2ECHAT2', '', [], 'E2EPROJ', 0, now - 10_000)).ok, 'chat 2');
    const total = Number((await rows('SELECT COUNT(*) AS n FROM chats'))[0].n);
    await view('chats');
    const list = win.locator('[data-chats-view]');
    await list.locator(`text=${total} conversations · click to resume`).waitFor({ timeout: 10_000 });
    const one = await list.locator('[data-chat-row="E2ECHAT1"]').innerText();
    const two = await list.locator('[data-chat-row="E2ECHAT2"]').innerText();
    check(['Stove fuel', '3h ago', 'How much gas?', '#archives', '$0.012'].every((t) => one.includes(t)), `row 1: ${one}`);
    check(['Untitled thread', 'just now', '(no messages)', '#tentmaker'].every((t) => two.includes(t)) && !two.includes('$'), `row 2: ${two}`);
    await shot('folderra-chats');
    await list.locator('input[placeholder="Search threads…"]').fill('tentmaker');
    check((await list.locator('[data-chat-row]').count()) === 1, 'the project name did not narrow the list');
    await list.locator('input[placeholder="Search threads…"]').fill('zzz');
    await list.locator('text=Nothing matches "zzz".').waitFor();
    await list.locator('input[placeholder="Search threads…"]').fill('');
    await list.locator('[data-chat-row="E2ECHAT1"]').click();
    await win.locator('[data-chat-rail="archives"] [data-message="user"]', { hasText: 'How much gas?' }).waitFor({ timeout: 10_000 });
    const asked = [];
    const off = await answerDialogs(true, asked);
    try {
      await list.locator('[data-chat-row="E2ECHAT1"]').click({ button: 'right' });
      await page.locator('[role="menu"] button', { hasText: 'Delete' }).click();
      await list.locator('[data-chat-row="E2ECHAT1"]').waitFor({ state: 'detached', timeout: 10_000 });
    } finally {
      await off();
    }
    check(asked[0]?.title === 'Delete conversation' && asked[0]?.message === 'Delete "Stove fuel"? This cannot be undone.', `dialog ${JSON.stringify(asked)}`);
    check((await rows("SELECT id FROM chats WHERE id = 'E2ECHAT1'")).length === 0, 'the chat is still stored');
  });

  await test('bad input: an unreadable body stays as stored; open_note refuses a 129-character id', async () => {
    const bad = '{"type":"paragraph"}';
    const r = await sql('execute', "INSERT INTO notes (id, title, blocks_json, plaintext, kind, created_at, updated_at) VALUES ('E2EBADBODY0000000000000000', 'Broken', $1, 'kept text', 'note', 1, 1)", [bad]);
    check(r.ok, r.error);
    const answers = new Map();
    const onRequest = (req) => {
      if (!req.url().endsWith('/ipc/ui_bridge_respond')) return;
      const body = JSON.parse(req.postData());
      answers.set(body.requestId, body);
    };
    page.on('request', onRequest);
    // No native caller waits for these made-up requests: the test takes the page's claim itself.
    await page.route('**/ipc/ui_bridge_claim', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'true' }));
    const emit = (requestId, id) =>
      page.evaluate(([rid, nid]) => window.__vorneHarness.invoke('plugin:event|emit', {
        event: 'ui:action', payload: { requestId: rid, kind: 'open_note', payload: { id: nid }, runId: null, expiresAt: Date.now() + 10_000 },
      }), [requestId, id]);
    await emit('e2e-long', 'x'.repeat(129));
    await emit('e2e-bad', 'E2EBADBODY0000000000000000');
    await poll(() => answers.size >= 2, 'both answers');
    page.off('request', onRequest);
    check(answers.get('e2e-long').ok === false && answers.get('e2e-long').error === 'open_note: invalid id', `long id: ${JSON.stringify(answers.get('e2e-long'))}`);
    check(answers.get('e2e-bad').ok === true, `bad body: ${JSON.stringify(answers.get('e2e-bad'))}`);
    await win.locator('[data-note-read-error]').waitFor({ timeout: 10_000 });
    check((await win.locator('[data-note-read-error]').innerText()).includes("This note's stored body is invalid."), 'no read-error text');
    check((await win.locator('[data-open-note] [data-note-body]').count()) === 0, 'the broken note got an editor');
    const [kept] = await rows("SELECT blocks_json FROM notes WHERE id = 'E2EBADBODY0000000000000000'");
    check(kept.blocks_json === bad, `the stored body changed: ${kept.blocks_json}`);
    // A list holding a block type the editor does not know is reported the same way and kept.
    const odd = '[{"id":"b1","type":"hologram","props":{},"content":[],"children":[]}]';
    check((await sql('execute', "INSERT INTO notes (id, title, blocks_json, plaintext, kind, created_at, updated_at) VALUES ('E2EODDBODY0000000000000000', 'Odd', $1, '', 'note', 1, 1)", [odd])).ok, 'odd note');
    await emit('e2e-odd', 'E2EODDBODY0000000000000000');
    await win.locator('[data-open-note="E2EODDBODY0000000000000000"] [data-note-read-error]').waitFor({ timeout: 10_000 });
    const [oddKept] = await rows("SELECT blocks_json FROM notes WHERE id = 'E2EODDBODY0000000000000000'");
    check(oddKept.blocks_json === odd, `the odd body changed: ${oddKept.blocks_json}`);
    await page.unroute('**/ipc/ui_bridge_claim');
  });

  await test('a note of 15,000 blocks is edited a part of 1,000 blocks at a time: the first blocks at once, no typing until built, the rest stored unchanged', async () => {
    const id = 'E2ELONGNOTE000000000000000';
    const kinds = [
      (i) => ({ type: 'heading', props: { level: 2 }, content: [{ type: 'text', text: `Section ${i}`, styles: {} }] }),
      (i) => ({ type: 'paragraph', props: {}, content: [{ type: 'text', text: `Line ${i} with `, styles: {} }, { type: 'text', text: 'bold', styles: { bold: true } }] }),
      (i) => ({ type: 'codeBlock', props: { language: 'rust' }, content: [{ type: 'text', text: `fn f${i}() {}\n`, styles: {} }] }),
      (i) => ({ type: 'bulletListItem', props: {}, content: [{ type: 'text', text: `Item ${i}`, styles: {} }] }),
    ];
    const blocks = Array.from({ length: 15_000 }, (_, i) => ({ id: `long-${i}`, ...kinds[i % kinds.length](i), children: [] }));
    const body = JSON.stringify(blocks);
    check((await sql('execute', "INSERT INTO notes (id, title, blocks_json, plaintext, kind, created_at, updated_at) VALUES ($1, 'Long', $2, '', 'note', 1, 1)", [id, body])).ok, 'long note');
    await page.route('**/ipc/ui_bridge_claim', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'true' }));
    await page.evaluate((nid) => window.__vorneHarness.invoke('plugin:event|emit', {
      event: 'ui:action', payload: { requestId: 'e2e-long-note', kind: 'open_note', payload: { id: nid }, runId: null, expiresAt: Date.now() + 10_000 },
    }), id);
    const note = win.locator(`[data-open-note="${id}"]`);
    const outer = note.locator('.bn-editor > .bn-block-group > .bn-block-outer');
    const loadingLine = note.locator('[data-note-body-loading]');
    await loadingLine.waitFor({ timeout: 30_000 });
    check(await note.locator('[data-note-body]').getByText('Line 1 with').isVisible(), 'the first blocks are not shown while the rest loads');
    check(/Loading [\d,]+ of 1,000 blocks/.test(await loadingLine.innerText()), `loading line: ${await loadingLine.innerText()}`);
    check((await note.locator('[data-note-part]').innerText()).includes('Blocks 1–1,000 of 15,000 · part 1 of 15'), `part line: ${await note.locator('[data-note-part]').innerText()}`);
    check((await note.locator('.bn-container').getAttribute('inert')) !== null, 'the partly built body takes typing');
    await shot('folderra-long-note-loading');
    await loadingLine.waitFor({ state: 'detached', timeout: 300_000 });
    check((await outer.count()) === 1_000, `${await outer.count()} blocks built, not the part's 1,000`);
    check(((await note.locator('.bn-block-outer[data-id="long-999"]').textContent()) ?? '').includes('Item 999'), 'the last block of the part is missing');
    check((await note.locator('.bn-container').getAttribute('inert')) === null, 'the built body takes no typing');
    check((await note.locator('.bn-editor').getAttribute('contenteditable')) === 'true', 'the built body is not editable');
    const [kept] = await rows('SELECT blocks_json FROM notes WHERE id = $1', [id]);
    check(kept.blocks_json === body, 'opening the long note changed what is stored');
    // Building the part is no edit of the user's: undo takes back the paragraph a click below the
    // blocks added, and nothing of the part.
    await note.locator('[data-note-tail]').click();
    for (let i = 0; i < 3; i++) await page.keyboard.press('Control+z');
    check((await outer.count()) === 1_000, 'undo took back a part of the built body');
    // An edit of a part writes the whole note: the part between the stored blocks around it.
    const typeAtEnd = async (text) => {
      await note.locator('[data-note-tail]').click();
      await page.keyboard.type(text);
      return poll(async () => {
        const [r] = await rows('SELECT blocks_json FROM notes WHERE id = $1', [id]);
        return r.blocks_json.includes(text) ? JSON.parse(r.blocks_json) : null;
      }, `the edit "${text}" of the long note`, 300);
    };
    const textOf = (b) => (b.content ?? []).map((c) => c.text ?? '').join('');
    let saved = await typeAtEnd('end of the first part');
    check(saved.length === 15_001 && saved[999].id === 'long-999' && textOf(saved[1000]) === 'end of the first part' && saved[15_000].id === 'long-14999',
      `saved ${saved.length} blocks: ${JSON.stringify(saved.slice(998, 1002).map((b) => b.id))}`);
    // The next part holds the following 1,000 blocks of what is stored now.
    await note.locator('[data-note-part-next]').click();
    await note.locator('[data-note-part]').filter({ hasText: 'part 2 of 16' }).waitFor({ timeout: 30_000 });
    // The keys stay with the parts' bar: the button pressed is gone, and Tab goes on from there.
    check(await note.locator('[data-note-part-line]').evaluate((el) => el === document.activeElement), 'the part moved to does not take the keys');
    await page.keyboard.press('Tab');
    check(await note.locator('[data-note-part-previous]').evaluate((el) => el === document.activeElement), 'Tab from the parts bar does not reach "Previous part"');
    await loadingLine.waitFor({ state: 'detached', timeout: 300_000 });
    check((await note.locator('.bn-block-outer[data-id="long-1998"]').count()) === 1, 'the second part does not end with the stored block 2,000');
    check((await note.locator('.bn-block-outer[data-id="long-999"]').count()) === 0, 'the second part holds a block of the first');
    saved = await typeAtEnd('end of the second part');
    const at = (pred) => saved.findIndex(pred);
    check(saved.length === 15_002 && at((b) => b.id === 'long-1998') + 1 === at((b) => textOf(b) === 'end of the second part')
      && textOf(saved[1000]) === 'end of the first part' && saved[15_001].id === 'long-14999', `saved ${saved.length} blocks after the second edit`);
    await note.locator('[data-note-part-previous]').click();
    await note.locator('[data-note-part]').filter({ hasText: 'part 1 of 16' }).waitFor({ timeout: 30_000 });
    await note.locator('.bn-block-outer[data-id="long-0"]').waitFor({ timeout: 30_000 });
    // Printed, the note is whole: every part, in order, as one list of blocks.
    await page.evaluate(() => {
      window.__printed = [];
      const append = Element.prototype.append;
      Element.prototype.append = function (...nodes) {
        append.apply(this, nodes);
        for (const n of nodes) if (n instanceof HTMLIFrameElement && n.hasAttribute('data-print-frame')) n.contentWindow.print = () => window.__printed.push(n.contentDocument.documentElement.outerHTML);
      };
    });
    await win.locator('button[title="Share · import / export"]').click();
    await page.locator('[role="menu"] button', { hasText: 'Export as PDF…' }).click();
    const printed = await poll(() => page.evaluate(() => window.__printed[0]), 'the printed note', 600);
    const order = ['Line 1 with', 'Item 999<', 'end of the first part', 'Item 1003<', 'end of the second part', 'Item 14999<'].map((t) => printed.indexOf(t));
    check(order.every((at, i) => at > 0 && (i === 0 || at > order[i - 1])), `printed parts out of place: ${order.join(', ')}`);
    check(printed.match(/class="bn-block-group"/g)?.length === 1, 'the printed note is not one block group');
    await page.unroute('**/ipc/ui_bridge_claim');
  });

  await test('a body that starts with an image is built with nothing selected: the image toolbar shows only once the image is clicked', async () => {
    const id = 'E2EIMAGEFIRST0000000000000';
    const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEklEQVR4nGP4z8CAFWEXHbQSACj/P8Fu7N9hAAAAAElFTkSuQmCC';
    const blocks = [
      { id: 'img-0', type: 'image', props: { url: png, caption: 'Figure', name: 'f.png', showPreview: true, previewWidth: 200, textAlignment: 'left', backgroundColor: 'default' }, children: [] },
      ...Array.from({ length: 300 }, (_, i) => ({ id: `img-p${i}`, type: 'paragraph', props: {}, content: [{ type: 'text', text: `Line ${i}`, styles: {} }], children: [] })),
    ];
    check((await sql('execute', "INSERT INTO notes (id, title, blocks_json, plaintext, kind, created_at, updated_at) VALUES ($1, 'Figure first', $2, '', 'note', 1, 1)", [id, JSON.stringify(blocks)])).ok, 'figure note');
    await page.route('**/ipc/ui_bridge_claim', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'true' }));
    await page.evaluate((nid) => window.__vorneHarness.invoke('plugin:event|emit', {
      event: 'ui:action', payload: { requestId: 'e2e-image-first', kind: 'open_note', payload: { id: nid }, runId: null, expiresAt: Date.now() + 10_000 },
    }), id);
    const note = win.locator(`[data-open-note="${id}"]`);
    await note.locator('.bn-block-outer[data-id="img-p299"]').waitFor({ timeout: 60_000 });
    await note.locator('[data-note-body-loading]').waitFor({ state: 'detached', timeout: 60_000 });
    const toolbar = page.locator('.bn-formatting-toolbar');
    check((await toolbar.count()) === 0, 'the image toolbar showed while the body was built');
    await note.locator('.bn-block-outer[data-id="img-0"] img').click();
    await toolbar.waitFor({ timeout: 10_000 });
    await page.keyboard.press('Escape');
    await page.unroute('**/ipc/ui_bridge_claim');
  });

  await test("the menu bar's View menu switches Folderra's views and marks the current one", async () => {
    await win.locator('[data-titlebar]').click({ position: { x: 200, y: 12 } });
    await page.locator('header [data-menu="View"]').click();
    const menu = page.locator('header [role="menu"]');
    await menu.locator('[role="menuitem"]', { hasText: 'Journal' }).click();
    check((await win.locator('[data-trail]').innerText()) === 'Journal', 'the Journal view did not open');
    await page.locator('header [data-menu="View"]').click();
    check((await menu.locator('[role="menuitem"][aria-checked="true"]').innerText()).includes('Journal'), 'Journal is not marked');
    await page.keyboard.press('Escape');
  });

  await test('mod+n on the desktop makes a note and opens it in Notes with its hint', async () => {
    const before = Number((await rows("SELECT COUNT(*) AS n FROM notes WHERE kind = 'note'"))[0].n);
    await win.locator('[data-view-entry="today"]').click();
    await page.keyboard.press('Control+n');
    await win.locator('[data-hint]', { hasText: '[ NEW NOTE ]' }).waitFor({ timeout: 10_000 });
    await win.locator('[data-open-note] [data-note-title]').waitFor();
    check((await win.locator('[data-trail]').innerText()) === 'Notes', 'the Notes view did not open');
    await poll(async () => Number((await rows("SELECT COUNT(*) AS n FROM notes WHERE kind = 'note'"))[0].n) === before + 1, 'the new note row');
  });

  await test('"Export as Markdown…" in a note\'s context menu writes the same file as the share menu', async () => {
    await openFolderra();
    await view('notes');
    const id = await createFromToolbar('note', 'New note');
    await win.locator(`[data-note-editor="${id}"] [data-note-title]`).fill('Two exits');
    await page.keyboard.press('Enter');
    await page.keyboard.type('Both doors lead to one file');
    await poll(async () => (await rows('SELECT plaintext FROM notes WHERE id = $1', [id]))[0]?.plaintext === 'Both doors lead to one file',
      'the note to be written', 200);
    const dir = mkdtempSync(join(tmpdir(), 'folderra-export-'));
    const asked = [];
    let next = '';
    await page.route('**/ipc/plugin%3Adialog%7Csave', (route) => {
      asked.push(JSON.parse(route.request().postData()));
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(next) });
    });
    try {
      next = join(dir, 'from-share.md');
      await win.locator('button[title="Share · import / export"]').click();
      await page.locator('[role="menuitem"]', { hasText: 'Export "Two exits" as Markdown…' }).click();
      await poll(() => existsSync(next), 'the share menu\'s file', 200);

      next = join(dir, 'from-context-menu.md');
      await win.locator('button[title="Back to notes"]').click();
      const card = win.locator(`[data-note-card="${id}"]`);
      await card.click({ button: 'right' });
      const labels = await page.locator('[role="menu"] [role="menuitem"], [role="menu"] [role="separator"]')
        .evaluateAll((els) => els.map((e) => (e.getAttribute('role') === 'separator' ? '—' : e.textContent.trim())));
      check(labels.join('|') === 'Open|Rename|Add to favorites|Export as Markdown…|—|Delete', `context menu ${labels.join('|')}`);
      await shot('folderra-note-context-menu');
      await page.locator('[role="menuitem"]', { hasText: 'Export as Markdown…' }).click();
      await poll(() => existsSync(next), 'the context menu\'s file', 200);
    } finally {
      await page.unroute('**/ipc/plugin%3Adialog%7Csave');
    }
    const a = readFileSync(join(dir, 'from-share.md'), 'utf8');
    const b = readFileSync(join(dir, 'from-context-menu.md'), 'utf8');
    rmSync(dir, { recursive: true, force: true });
    check(a === b && a.includes('Two exits') && a.includes('Both doors lead to one file'), `files differ: ${JSON.stringify(a)} / ${JSON.stringify(b)}`);
    check(asked.length === 2 && JSON.stringify(asked[0]) === JSON.stringify(asked[1]), `save dialogs ${JSON.stringify(asked)}`);
  });

  await test('typing right after "New note", "New entry" or "New project" makes one item titled with the text; two presses at once make one', async () => {
    await openFolderra();
    const count = async (kind) => Number((await rows('SELECT COUNT(*) AS n FROM notes WHERE kind = $1', [kind]))[0].n);
    for (const [entry, label, kind, text] of [
      ['notes', 'New note', 'note', 'Hello world'],
      ['journal', 'New entry', 'journal', 'Hello journal'],
      ['projects', 'New project', 'project', 'Hello project'],
    ]) {
      await view(entry);
      const before = await count(kind);
      await win.locator('[data-archives-toolbar] button', { hasText: label }).click();
      await page.keyboard.type(text);
      const made = await poll(async () => (await rows('SELECT id FROM notes WHERE kind = $1 AND title = $2', [kind, text]))[0],
        `a ${kind} titled "${text}"`, 300);
      check((await count(kind)) === before + 1, `${label}: ${(await count(kind)) - before} new rows`);
      const focused = await win.locator(`[data-note-editor="${made.id}"] [data-note-title]`)
        .evaluate((el) => el === document.activeElement && el.selectionStart === el.value.length);
      check(focused, `${label}: the caret is not at the end of the new title`);
      if (kind === 'note') await shot('folderra-new-note-typed');
    }

    await view('notes');
    const before = await count('note');
    await win.locator('[data-archives-toolbar] button', { hasText: 'New note' }).evaluate((b) => {
      b.click();
      b.click();
    });
    await poll(async () => (await count('note')) > before, 'the new note', 200);
    await win.locator('[data-open-note] [data-note-title]').waitFor({ timeout: 15_000 });
    // The second press has had every chance to make its own note by now.
    await page.waitForFunction(() => document.activeElement?.matches('[data-note-title]'), undefined, { timeout: 15_000 });
    check((await count('note')) === before + 1, `two presses made ${(await count('note')) - before} notes`);
  });
  await test('an import cut short by a quit leaves no empty note; the next start finishes it and says so; importing the files again asks', async () => {
    // 300 small Markdown files of the packages the interface is built with.
    const dir = mkdtempSync(join(tmpdir(), 'folderra-import-'));
    const paths = [];
    const walk = (d) => {
      for (const e of readdirSync(d, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
        if (paths.length >= 300) return;
        const p = join(d, e.name);
        if (e.isDirectory() && !e.isSymbolicLink()) walk(p);
        else if (e.isFile() && /\.md$/i.test(e.name) && statSync(p).size > 200 && statSync(p).size < 16_384) {
          const to = join(dir, `${paths.length}-${e.name}`);
          copyFileSync(p, to);
          paths.push(to);
        }
      }
    };
    walk(join(repo, 'web/node_modules'));
    check(paths.length === 300, `only ${paths.length} Markdown files`);
    const since = Date.now();
    let savedBefore = 0;
    const ours = async (where = '1') => Number((await rows(`SELECT COUNT(*) AS n FROM notes WHERE kind = 'note' AND created_at >= $1 AND ${where}`, [since]))[0].n);
    await page.route('**/ipc/plugin%3Adialog%7Copen', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(paths) }));
    // The third batch of notes never comes back: the page is closed while it waits, as a quit would.
    let batches = 0;
    let held = null;
    await page.route('**/ipc/plugin%3Asql%7Cbatch', (route) => {
      if (!(route.request().postData() ?? '').includes('INSERT INTO notes')) return route.continue();
      if (++batches === 3) return void (held = route);
      return route.continue();
    });
    try {
      await openFolderra();
      await win.locator('button[title="Share · import / export"]').click();
      await page.locator('[role="menuitem"]', { hasText: 'Import notes' }).click();
      await poll(() => held !== null, 'the third batch of the import', 600);
      await win.locator('[data-import-progress]').waitFor({ timeout: 10_000 });
      // Batches of 100 notes (a batch the host refuses is written a note at a time).
      check((await ours()) >= 100, `${await ours()} notes written before the quit`);
      check((await ours("(blocks_json = '[]' OR plaintext = '')")) === 0, 'an imported note was written empty');
      await shot('folderra-import-before-quit');
      savedBefore = await ours();
      await page.unroute('**/ipc/plugin%3Asql%7Cbatch');
      await reload();
    } finally {
      await page.unroute('**/ipc/plugin%3Asql%7Cbatch').catch(() => {});
      await held?.abort().catch(() => {});
    }
    const notice = page.locator('[data-toast]', { hasText: 'An import was cut short' });
    await notice.waitFor({ timeout: 30_000 });
    const text = await notice.innerText();
    const said = /The app quit while 300 files were being imported; (\d+) notes were saved whole\. The other (\d+) files are being imported now\./.exec(text);
    check(said && Number(said[1]) >= savedBefore && Number(said[1]) + Number(said[2]) === 300, `notice: ${text}`);
    await shot('folderra-import-cut-short-notice');
    await poll(async () => (await ours()) === 300 && (await win.locator('[data-import-progress]').count()) === 0, 'the import finished', 1200);
    check((await ours("(blocks_json = '[]' OR plaintext = '')")) === 0, 'an imported note was written empty');
    check((await rows("SELECT key FROM app_state WHERE key = 'archives.importRun'")).length === 0, 'the import record is left');
    // The same files once more: asked first, and skipped.
    await win.locator('button[title="Share · import / export"]').click();
    await page.locator('[role="menuitem"]', { hasText: 'Import notes' }).click();
    const ask = page.locator('[data-choose-dialog]', { hasText: '300 files were imported before' });
    await ask.waitFor({ timeout: 15_000 });
    await shot('folderra-import-asks-before-twins');
    await ask.locator('[data-choice="skip"]').click();
    await ask.waitFor({ state: 'detached', timeout: 10_000 });
    check((await ours()) === 300, `${await ours()} notes after skipping the files imported before`);
    await page.unroute('**/ipc/plugin%3Adialog%7Copen');
    rmSync(dir, { recursive: true, force: true });
  });
}
