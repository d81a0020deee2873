// Browser tests of the Spotlight, the Control Panel with its own pages, the monitor and music
// widgets, the Skill Library and the Agent Forge. Stored values are read back with the sqlite3
// shell; the generated MCP configuration is read from the file the native writer made; the music
// commands that have not landed are answered by routing the page's requests.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

export default async function controlPanel({ page, test, check, harness, shotsDir, env, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const dataDir = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru');
  const dbPath = join(dataDir, 'vorne.db');
  const sqlite = (query) => JSON.parse(execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', dbPath, query], { encoding: 'utf8' }) || '[]');
  const poll = (fn, what, tries = 100) => pollUntil(fn, what, tries * 100);
  const reload = async () => {
    await page.reload();
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    await page.addScriptTag({ content: harness });
  };
  const panel = page.locator('[data-control-panel]');
  const openSection = async (key) => {
    if ((await panel.count()) === 0) {
      await page.locator('[data-desktop]').click({ position: { x: 5, y: 400 } });
      await page.keyboard.press('Control+,');
      await panel.waitFor({ timeout: 5000 });
    }
    await panel.locator(`nav [data-section="${key}"]`).click();
    await page.waitForFunction((k) => document.querySelector(`[data-control-panel] [data-section="${k}"]`)?.getAttribute('aria-current') === 'page', key);
  };
  const closePanel = async () => {
    if ((await panel.count()) === 0) return;
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
  };
  const appconfig = () => {
    const rows = sqlite("SELECT value FROM app_state WHERE key = 'appconfig'");
    return rows.length ? JSON.parse(rows[0].value) : null;
  };

  await reload();
  // Every app's page needs its app on the desktop; a first run leaves some plug-ins off.
  await page.evaluate(() => window.__vorneHarness.invoke('plugin:sql|execute', {
    db: 'sqlite:vorne.db',
    query: "INSERT INTO app_state (key, value) VALUES ('plugins.state', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
    values: [JSON.stringify({ version: 1, disabled: [] })],
  }));
  await reload();

  await test('mod+K finds Canvix by "canv" and Enter opens it; ">" lists commands only', async () => {
    await page.locator('[data-desktop]').click({ position: { x: 5, y: 400 } });
    await page.keyboard.press('Control+k');
    const spot = page.locator('[data-spotlight]');
    await spot.waitFor({ timeout: 5000 });
    const input = spot.locator('[data-spotlight-input]');
    await poll(() => input.evaluate((el) => document.activeElement === el), 'the input to take focus');
    check((await input.getAttribute('placeholder')) === 'Search apps, files, commands…', 'placeholder');
    const titles = await spot.locator('[data-spotlight-section]').evaluateAll((els) => els.map((e) => e.getAttribute('data-spotlight-section')));
    check(titles[0] === 'Applications' && titles.includes('Commands'), `sections ${titles}`);
    await shot('spotlight');
    await input.fill('>');
    check((await input.getAttribute('placeholder')) === 'Search commands…', 'command-mode placeholder');
    const kinds = await spot.locator('[data-spotlight-item]').evaluateAll((els) => els.map((e) => e.getAttribute('data-spotlight-item').split(':')[0]));
    check(kinds.length > 0 && kinds.length <= 20 && kinds.every((k) => k === 'command'), `command mode ${kinds}`);
    await input.fill('qqqzzzxxv');
    await spot.locator('text=No results.').waitFor();
    await input.fill('canv');
    // Canvix's own commands ("Canvix: …", hint "Canvix") rank beside the app: the arrows reach it.
    const app = spot.locator('[data-spotlight-item="app:canvix"]');
    await app.waitFor({ timeout: 5000 });
    const at = Number(await app.getAttribute('data-index'));
    for (let i = 0; i < at; i++) await input.press('ArrowDown');
    await spot.locator('[data-spotlight-item="app:canvix"][aria-selected="true"]').waitFor({ timeout: 5000 });
    await shot('spotlight-canv');
    await input.press('Enter');
    await spot.waitFor({ state: 'detached' });
    await page.waitForSelector('section[data-window="canvix"]', { timeout: 10_000 });
    // Later tests load Canvix's chunk afresh.
    await page.locator('header [data-menu="Window"]').click();
    await page.locator('header [role="menu"] button:has-text("Close Window")').click();
    await page.waitForSelector('section[data-window="canvix"]', { state: 'detached' });
  });

  await test('an app named exactly comes first, once: "canvix" and Enter opens Canvix, "tavrin" lists "Open Tavrin" once', async () => {
    const spot = page.locator('[data-spotlight]');
    const input = spot.locator('[data-spotlight-input]');
    const labels = () => spot.locator('[data-spotlight-item]').evaluateAll((els) => els.map((e) => e.getAttribute('data-spotlight-item')));
    await page.locator('[data-desktop]').click({ position: { x: 5, y: 400 } });
    await page.keyboard.press('Control+k');
    await poll(() => input.evaluate((el) => document.activeElement === el).catch(() => false), 'the input to take focus');
    await input.fill('tavrin');
    await spot.locator('[data-spotlight-item="app:tavrin"]').waitFor({ timeout: 5000 });
    // Hits in the archive (notes and chats of the suites before) keep their place before the rest.
    const matches = async () => (await labels()).filter((l) => !l.startsWith('archive:'));
    const items = await matches();
    check(items[0] === 'app:tavrin' && !items.includes('command:app.openTavrin'), `"tavrin" lists ${items.join(', ')}`);
    await input.fill('');
    await page.keyboard.type('canvix');
    await poll(async () => (await matches())[0] === 'app:canvix', `"canvix" first lists ${(await labels()).join(', ')}`);
    // Down past the archive hits, however late they come, to the app.
    const selected = () => spot.locator('[data-spotlight-item][aria-selected="true"]').getAttribute('data-spotlight-item');
    await poll(async () => {
      const at = await selected();
      if (at?.startsWith('archive:')) await page.keyboard.press('ArrowDown');
      return at === 'app:canvix';
    }, `the app selected (${await selected()})`);
    await page.keyboard.press('Enter');
    await spot.waitFor({ state: 'detached' });
    await page.waitForSelector('section[data-window="canvix"]', { timeout: 10_000 });
    await page.locator('header [data-menu="Window"]').click();
    await page.locator('header [role="menu"] button:has-text("Close Window")').click();
    await page.waitForSelector('section[data-window="canvix"]', { state: 'detached' });
  });

  await test('archive hits come first and open where they belong: a note in Folderra, a Canvix chat in Canvix', async () => {
    const now = Date.now();
    const exec = (query, values) => page.evaluate(([q, v]) => window.__vorneHarness.invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', query: q, values: v }), [query, values]);
    await exec('INSERT INTO notes (id, title, blocks_json, plaintext, kind, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $6)',
      ['01JSPOTNOTE000000000000000', 'Zephyrine plans', '[]', 'the zephyrine rollout', 'note', now]);
    await exec('INSERT INTO chats (id, title, messages_json, searchable_text, origin, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $6)',
      ['01JSPOTCHAT000000000000000', 'Quillfeather card', JSON.stringify([{ id: 'm1', role: 'user', content: 'make a quillfeather card' }, { role: 'assistant', content: 'Done.' }]),
        'make a quillfeather card', 'canvix', now]);
    await reload();
    const spot = page.locator('[data-spotlight]');
    const search = async (text) => {
      await page.locator('[data-desktop]').click({ position: { x: 5, y: 400 } });
      await page.keyboard.press('Control+k');
      await spot.locator('[data-spotlight-input]').fill(text);
      await spot.locator('[data-spotlight-section="Archive"]').waitFor({ timeout: 15_000 });
    };
    await search('zephyrine');
    check((await spot.locator('[data-index="0"]').getAttribute('data-spotlight-item')) === 'archive:note:01JSPOTNOTE000000000000000', 'the note is not first');
    check((await spot.locator('[data-index="0"]').innerText()).includes('the zephyrine rollout'), 'the hint lost its snippet');
    await shot('spotlight-archive');
    await page.keyboard.press('Enter');
    await page.waitForSelector('section[data-window="archives"]', { timeout: 10_000 });
    await search('quillfeather');
    await page.keyboard.press('Enter');
    await page.waitForSelector('section[data-window="canvix"]', { timeout: 10_000 });
    for (const app of ['canvix', 'archives']) {
      await page.locator(`section[data-window="${app}"] [data-titlebar]`).click({ position: { x: 200, y: 10 } });
      await page.locator('header [data-menu="Window"]').click();
      await page.locator('header [role="menu"] button:has-text("Close Window")').click();
      await page.waitForSelector(`section[data-window="${app}"]`, { state: 'detached' });
    }
  });

  await test('the Control Panel traps Tab, wraps past the last control and gives focus back when closed', async () => {
    await page.locator('[data-dock-tile="controlpanel"]').focus();
    await page.keyboard.press('Enter');
    await panel.waitFor({ timeout: 5000 });
    const inPanel = () => page.evaluate(() => document.querySelector('[data-control-panel]')?.contains(document.activeElement) ?? false);
    check(await inPanel(), 'the panel did not take focus');
    await openSection('about');
    const first = await page.evaluate(() => {
      const list = [...document.querySelectorAll('[data-control-panel] button, [data-control-panel] input, [data-control-panel] textarea, [data-control-panel] select, [data-control-panel] a[href]')]
        .filter((el) => !el.disabled && el.getClientRects().length > 0);
      list.at(-1).focus();
      return list[0].outerHTML;
    });
    await page.keyboard.press('Tab');
    check(await page.evaluate(() => document.activeElement.outerHTML) === first, 'Tab past the last control did not wrap to the first');
    await page.keyboard.press('Shift+Tab');
    check(await inPanel(), 'Shift+Tab left the panel');
    await shot('control-panel-about');
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    check(await page.evaluate(() => document.activeElement?.getAttribute('data-dock-tile')) === 'controlpanel', 'focus did not return to the dock tile');
  });

  await test('a cleared assistant name shows the shipped name and stores no name key', async () => {
    await openSection('app-vorne');
    const name = panel.locator('input[aria-label="Assistant name"]');
    await name.fill('Robo');
    await name.blur();
    await poll(() => appconfig()?.vorne?.name === 'Robo', 'the name to be stored');
    await name.fill('   ');
    await name.blur();
    await poll(async () => (await name.inputValue()) === 'Vornix', 'the shipped name');
    const stored = await poll(() => {
      const v = appconfig();
      return v && v.vorne && !('name' in v.vorne) ? v : null;
    }, 'the name key to go');
    check(stored.vorne.systemPromptEnabled === true && Array.isArray(stored.vorne.skillIds), `vorne entry ${JSON.stringify(stored.vorne)}`);
    // Ticking a tool turns the restriction on and stores only that grant.
    await panel.locator('label:has-text("Read files") input').check();
    const tools = await poll(() => appconfig()?.vorne?.toolsCustomized === true && appconfig().vorne, 'the restriction');
    check(JSON.stringify(tools.tools) === JSON.stringify([{ kind: 'builtin', name: 'Read' }]), `tools ${JSON.stringify(tools.tools)}`);
    await shot('control-panel-app-vorne');
    await openSection('app-archives');
    await panel.locator('[data-card="Learn — AI tutor"]').waitFor();
    await shot('control-panel-app-archives');
    await openSection('app-canvix');
    await panel.locator('[data-image-model="none"], [data-image-model="ready"]').waitFor({ timeout: 10_000 });
    await shot('control-panel-app-canvix');
    await panel.locator('button:has-text("Reset all to defaults")').click();
  });

  await test('a typed setting commits on Enter and Tab, Escape puts the stored text back, and it survives a reload', async () => {
    await openSection('app-canvix');
    const subtitle = panel.locator('input[aria-label="Subtitle"]');
    const name = panel.locator('input[aria-label="Assistant name"]');
    await subtitle.fill('beside the board');
    await subtitle.press('Enter');
    await poll(() => appconfig()?.canvix?.subtitle === 'beside the board', 'the subtitle stored on Enter');
    // Escape in an edited field undoes the draft and leaves the panel open.
    await subtitle.fill('never kept');
    await subtitle.press('Escape');
    check(await subtitle.inputValue() === 'beside the board', `subtitle after Escape: ${await subtitle.inputValue()}`);
    check(await panel.count() === 1, 'Escape in an edited field closed the panel');
    await name.fill('Studio Mate');
    await name.press('Tab');
    await poll(() => appconfig()?.canvix?.name === 'Studio Mate', 'the name stored on Tab');
    check(appconfig().canvix.subtitle === 'beside the board', 'the undone draft reached the store');
    await closePanel();
    await reload();
    await openSection('app-canvix');
    check(await panel.locator('input[aria-label="Subtitle"]').inputValue() === 'beside the board', 'the subtitle after a reload');
    check(await panel.locator('input[aria-label="Assistant name"]').inputValue() === 'Studio Mate', 'the name after a reload');
    await panel.locator('button:has-text("Reset all to defaults")').click();
    await poll(() => !appconfig()?.canvix?.name, 'the reset');
    await closePanel();
  });

  await test('what is typed in the system prompt and the subtitle is kept while typing, before the field is left', async () => {
    await openSection('app-canvix');
    const prompt = panel.locator('textarea[aria-label="System prompt"]');
    const subtitle = panel.locator('input[aria-label="Subtitle"]');
    await prompt.fill('');
    await page.keyboard.type('Answer in short sentences.');
    await poll(() => appconfig()?.canvix?.systemPrompt === 'Answer in short sentences.', 'the prompt stored while its field has focus');
    check(await prompt.evaluate((el) => el === document.activeElement), 'the prompt field lost focus when its text was kept');
    await subtitle.click();
    await subtitle.fill('');
    await page.keyboard.type('typed, never left');
    await poll(() => appconfig()?.canvix?.subtitle === 'typed, never left', 'the subtitle stored while its field has focus');
    // A reload ends the page without leaving the field or closing the panel, as a kill would.
    await reload();
    await openSection('app-canvix');
    check(await subtitle.inputValue() === 'typed, never left', `the subtitle after a reload: ${await subtitle.inputValue()}`);
    check(await prompt.inputValue() === 'Answer in short sentences.', `the prompt after a reload: ${JSON.stringify(await prompt.inputValue())}`);
    await panel.locator('button:has-text("Reset all to defaults")').click();
    await poll(() => !appconfig()?.canvix?.subtitle, 'the reset');
    await closePanel();
  });

  await test('MCP servers: a duplicate name is refused; only enabled servers reach the generated configuration', async () => {
    await openSection('mcp');
    await panel.locator('text=No custom servers yet. Vorne\'s own tools are always available.').waitFor();
    const addServer = async (name, command) => {
      await panel.locator('button:has-text("Add MCP server")').click();
      await panel.locator('input[aria-label="Name"]').fill(name);
      await panel.locator('input[aria-label="Command"]').fill(command);
    };
    await addServer('Linear (prod)', 'npx  -y   linear-mcp');
    await panel.locator('input[aria-label="Command"]').press('Enter');
    await panel.locator('[data-mcp-server="linear_prod"]').waitFor();
    await addServer('linear prod', 'other');
    await panel.locator('button:has-text("Add server")').click();
    await panel.locator('text=A server named linear_prod already exists.').waitFor();
    await panel.locator('button:has-text("Cancel")').click();
    await addServer('Off Server', 'off-mcp');
    await panel.locator('button:has-text("Add server")').click();
    await panel.locator('[data-mcp-server="off_server"] [role="switch"]').click();
    const stored = await poll(() => {
      const rows = sqlite("SELECT value FROM app_state WHERE key = 'mcp.servers'");
      const v = rows.length ? JSON.parse(rows[0].value) : [];
      return v.length === 2 && v[1].enabled === false ? v : null;
    }, 'two servers, the second off');
    check(JSON.stringify(stored[0].config) === JSON.stringify({ command: 'npx', args: ['-y', 'linear-mcp'] }), `config ${JSON.stringify(stored[0].config)}`);
    await shot('control-panel-mcp');
    // The native writer puts the servers a turn may use into the turn's own configuration file,
    // which lives while the agent runs; the fake agent here waits until it is cancelled.
    await page.evaluate(() => {
      window.__mcpTurn = window.__vorneHarness.invoke('claude_send', {
        chatId: 'mcp-check', prompt: 'scenario=hang', projectRoot: null, sessionId: null, imagePath: null, model: null,
        systemAppend: null, allowedTools: ['mcp__linear_prod', 'mcp__off_server'], uiRunId: null,
      });
    });
    let doc;
    try {
      const file = await poll(() => readdirSync(dataDir).find((f) => /^vorne-mcp-[0-9A-Z]{26}\.json$/.test(f)), 'the turn\'s MCP configuration');
      doc = JSON.parse(readFileSync(join(dataDir, file), 'utf8'));
    } finally {
      await page.evaluate(() => window.__vorneHarness.invoke('claude_cancel', { chatId: 'mcp-check' }));
      await page.evaluate(() => window.__mcpTurn);
    }
    const servers = Object.keys(doc.mcpServers);
    check(servers.includes('linear_prod') && !servers.includes('off_server'), `servers ${servers}`);
    check(JSON.stringify(doc.mcpServers.linear_prod.args) === JSON.stringify(['-y', 'linear-mcp']), `entry ${JSON.stringify(doc.mcpServers.linear_prod)}`);
  });

  await test('Shortcuts list the hotkeys by group with Linux key names; About names the data folder', async () => {
    await openSection('shortcuts');
    await panel.locator('[data-shortcut-group="View"] li:has-text("Open Spotlight") kbd:text-is("Ctrl+K")').waitFor();
    await shot('control-panel-shortcuts');
    await openSection('about');
    await panel.locator('[data-about="identifier"]:text-is("dev.vorne.davaduru")').waitFor();
    check((await panel.locator('[data-about="db"]').innerText()).endsWith('/vorne.db'), 'database path');
  });

  await test('saving a built-in skill stores a custom copy and leaves the original as it was', async () => {
    await openSection('skills');
    await panel.locator('[data-skill="Web Research"]').click();
    const editor = panel.locator('[data-skill-editor]');
    check((await editor.locator('input[aria-label="Skill name"]').inputValue()) === 'Web Research (copy)', 'copy name');
    await shot('control-panel-skill-editor');
    await editor.locator('button:has-text("Save skill")').click();
    const rows = await poll(() => {
      const r = sqlite("SELECT id, name, builtin, instructions FROM skills WHERE name LIKE 'Web Research%' ORDER BY builtin DESC");
      return r.length === 2 ? r : null;
    }, 'the copy');
    check(rows[0].id === 'builtin:web-research' && rows[0].builtin === 1 && rows[0].name === 'Web Research', `original ${JSON.stringify(rows[0])}`);
    check(rows[1].name === 'Web Research (copy)' && rows[1].builtin === 0 && rows[1].instructions === rows[0].instructions, `copy ${JSON.stringify(rows[1])}`);
    await panel.locator('[data-skill="Web Research (copy)"]').waitFor();
    await shot('control-panel-skills');
  });

  await test('every Tab stop of the Agent Forge shows that it has the keys, the portrait too', async () => {
    await openSection('agents');
    await panel.locator('nav [data-section="agents"]').focus();
    // What a stop looks like with the keys and without them; a clip path on it or around it cuts
    // its ring away.
    const look = () => page.evaluate(() => {
      const a = document.activeElement;
      const seen = (el) => { const s = getComputedStyle(el); return [s.outlineStyle, s.outlineColor, s.borderColor, s.boxShadow, s.color].join('|'); };
      const focused = seen(a);
      a.blur();
      const plain = seen(a);
      a.focus();
      let clipped = false;
      for (let e = a; e && !e.matches('[data-control-panel]'); e = e.parentElement) clipped ||= getComputedStyle(e).clipPath !== 'none';
      return { name: a.getAttribute('aria-label') ?? a.textContent.trim().slice(0, 30), inForge: !!a.closest('[data-agent-forge]'), shows: focused !== plain, clipped };
    });
    const stops = [];
    for (let i = 0; i < 60 && !stops.some((s) => s.name === 'Forge Agent'); i++) {
      await page.keyboard.press('Tab');
      const stop = await look();
      if (stop.inForge) stops.push(stop);
    }
    check(stops.some((s) => s.name === 'Choose a portrait'), `the portrait is no stop: ${JSON.stringify(stops.map((s) => s.name))}`);
    const hidden = stops.filter((s) => !s.shows || s.clipped);
    check(hidden.length === 0, `stops that do not show the keys: ${JSON.stringify(hidden)}`);
    await closePanel();
  });

  await test('an agent whose brain model belongs to a disabled provider is not saved', async () => {
    const now = Date.now();
    await page.evaluate((t) => window.__vorneHarness.invoke('plugin:sql|execute', {
      db: 'sqlite:vorne.db',
      query: 'INSERT INTO providers (id, name, kind, base_url, models_json, key_ref, enabled, builtin, created_at) VALUES ($1, $2, $3, $4, $5, $6, 0, 0, $7)',
      values: ['prov-off', 'Sleepy', 'openai_compat', 'http://127.0.0.1:9/v1', JSON.stringify([{ id: 'zz-1', label: 'ZZ One' }]), '', t],
    }), now);
    await reload();
    await openSection('agents');
    const forge = panel.locator('[data-agent-forge]');
    await forge.locator('input[aria-label="Agent name"]').fill('Pathfinder');
    await forge.locator('select[aria-label="Brain · thinks"]').selectOption('provider:builtin%3Aanthropic/claude-sonnet-5');
    await forge.locator('button:has-text("Forge Agent")').click();
    await panel.locator('[data-agent="Pathfinder"]').waitFor({ timeout: 5000 });
    check(sqlite("SELECT name FROM agents WHERE name = 'Pathfinder'").length === 1, 'Pathfinder not stored');
    await shot('control-panel-agent-forge');
    // Editing it to a model of the disabled provider cannot be saved.
    await panel.locator('[data-agent="Pathfinder"] button:has-text("Edit")').click();
    await page.evaluate(() => {
      const sel = document.querySelector('[data-agent-forge] select[aria-label="Brain · thinks"]');
      const opt = document.createElement('option');
      opt.value = 'provider:prov-off/zz-1';
      sel.append(opt);
    });
    await forge.locator('select[aria-label="Brain · thinks"]').selectOption('provider:prov-off/zz-1');
    await forge.locator('button:has-text("Forge Agent")').click();
    const toast = page.locator('[data-toast="error"]:has-text("Agent was not saved")');
    await toast.waitFor({ timeout: 5000 });
    check((await toast.innerText()).includes('Choose available models and give the agent a name.'), await toast.innerText());
    check(sqlite("SELECT brain_model FROM agents WHERE name = 'Pathfinder'")[0].brain_model === 'provider:builtin%3Aanthropic/claude-sonnet-5', 'the stored agent changed');
    await toast.locator('button[title="Dismiss"]').click();
    await closePanel();
  });

  // The desktop's widgets sit beneath the windows.
  const closeWindows = async () => {
    while ((await page.locator('section[data-window]').count()) > 0) {
      await page.locator('header [data-menu="Window"]').click();
      await page.locator('header [role="menu"] button:has-text("Close Window")').click();
    }
  };

  await test('the monitor polls while shown, makes no call while the page is hidden, and keeps its place', async () => {
    await closeWindows();
    // Another suite may have folded it away.
    if (await page.locator('[data-monitor="collapsed"]').count()) await page.locator('[data-monitor="collapsed"]').click();
    const card = page.locator('[data-monitor="expanded"]');
    await card.waitFor({ timeout: 5000 });
    await page.waitForSelector('[data-monitor-cpu]:not(:text-is("—"))', { timeout: 10_000 });
    await poll(async () => (await card.locator('[data-monitor-session]').innerText()) === 'n/a', 'n/a for an unavailable quota');
    await shot('monitor');
    let calls = 0;
    const count = (r) => r.url().endsWith('/ipc/system_stats') && calls++;
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    page.on('request', count);
    await page.waitForTimeout(4500);
    page.off('request', count);
    check(calls === 0, `${calls} system_stats calls while hidden`);
    await page.evaluate(() => {
      delete document.visibilityState;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    // Collapsing stores the flag; the collapsed button comes back after a reload.
    await card.locator('button[title="Collapse"]').click();
    await poll(() => {
      const r = sqlite("SELECT value FROM app_state WHERE key = 'widget.monitor'");
      return r.length && JSON.parse(r[0].value).collapsed === true;
    }, 'the collapsed flag');
    await reload();
    await closeWindows();
    await page.locator('[data-monitor="collapsed"]').click();
    await card.waitFor();
  });

  await test('a monitor placed on a larger screen shows wholly on a smaller page after a start, and stays on it as the page shrinks', async () => {
    const size = page.viewportSize();
    const inside = async (what) => {
      const card = page.locator('[data-monitor="expanded"]');
      await card.waitFor({ timeout: 5000 });
      const { width, height } = page.viewportSize();
      await poll(async () => {
        const b = await card.boundingBox();
        return b && b.x >= 0 && b.y >= 28 && b.x + b.width <= width && b.y + b.height <= height;
      }, `${what}: the whole card on the ${width} x ${height} page (${JSON.stringify(await card.boundingBox())})`);
    };
    try {
      // Where it was left on a 2560 x 1440 screen, bottom right.
      await page.evaluate(() => window.__vorneHarness.invoke('plugin:sql|execute', {
        db: 'sqlite:vorne.db',
        query: "INSERT INTO app_state (key, value) VALUES ('widget.monitor', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        values: [JSON.stringify({ pos: { x: 2280, y: 1300 }, collapsed: false })],
      }));
      await page.setViewportSize({ width: 1024, height: 700 });
      await reload();
      await closeWindows();
      await inside('after a start at 1024 px');
      await shot('monitor-smaller-start');
      await page.setViewportSize({ width: 700, height: 500 });
      await inside('after the page shrank');
      // Its place is the user's: nothing but a drag stores another.
      const stored = JSON.parse(sqlite("SELECT value FROM app_state WHERE key = 'widget.monitor'")[0].value);
      check(stored.pos.x === 2280 && stored.pos.y === 1300, `the stored place changed: ${JSON.stringify(stored)}`);
    } finally {
      await page.setViewportSize(size);
    }
  });

  await test('the music pill: "Connect Spotify" while the player needs a new sign-in; a track plays, skips and seeks', async () => {
    let now = { connected: true, needs_reauth: true, active: false, is_playing: false };
    const controls = [];
    await page.route(/\/ipc\/spotify_(status|now_playing|control|seek)$/, async (route) => {
      const cmd = route.request().url().split('/ipc/')[1];
      if (cmd === 'spotify_status') return route.fulfill({ status: 200, body: JSON.stringify({ connected: true }) });
      if (cmd === 'spotify_now_playing') return route.fulfill({ status: 200, body: JSON.stringify(now) });
      controls.push([cmd, JSON.parse(route.request().postData() || '{}')]);
      return route.fulfill({ status: 200, body: 'null' });
    });
    await reload();
    const pill = page.locator('[data-music-pill]');
    const label = pill.locator('[data-music-label]');
    await poll(async () => (await label.count()) && (await label.innerText()) === 'Connect Spotify', 'Connect Spotify');
    await pill.click();
    await page.locator('[data-music-link] >> text=Link Spotify').waitFor();
    await shot('music-link');
    await page.keyboard.press('Escape');
    now = {
      connected: true, active: true, is_playing: true, track: 'Night Drive', artist: 'The Testers', album: 'Loopback',
      artwork_url: null, duration_ms: 200_000, position_s: 50, url: null, needs_reauth: false,
    };
    await poll(async () => (await label.innerText()) === 'Night Drive', 'the track', 60);
    check((await pill.getAttribute('title')) === 'Night Drive — The Testers', `title ${await pill.getAttribute('title')}`);
    await pill.click();
    const p = page.locator('[data-music-panel]');
    await p.locator('button[title="Next"]').click();
    const bar = await p.locator('[data-music-scrub]').boundingBox();
    await page.mouse.click(bar.x + bar.width / 2, bar.y + bar.height / 2);
    await poll(() => controls.length >= 2, 'next and seek');
    check(JSON.stringify(controls[0]) === JSON.stringify(['spotify_control', { action: 'next' }]), `control ${JSON.stringify(controls[0])}`);
    check(controls[1][0] === 'spotify_seek' && Math.abs(controls[1][1].positionS - 100) <= 2, `seek ${JSON.stringify(controls[1])}`);
    await shot('music-panel');
    await page.keyboard.press('Escape');
    // The global media keys reach the same control.
    await page.evaluate(() => window.__vorneHarness.invoke('plugin:event|emit', { event: 'spotify:hotkey', payload: 'playpause' }));
    await poll(() => controls.some(([c, a]) => c === 'spotify_control' && a.action === 'playpause'), 'the hotkey');
    await page.unroute(/\/ipc\/spotify_(status|now_playing|control|seek)$/);
  });

  // The suites after this one start from the profile as it was: no test notes, agents, servers or
  // assistant settings of this suite.
  await page.evaluate(async () => {
    const run = (query) => window.__vorneHarness.invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', query, values: [] });
    await run("DELETE FROM notes WHERE id = '01JSPOTNOTE000000000000000'");
    await run("DELETE FROM chats WHERE id = '01JSPOTCHAT000000000000000'");
    await run("DELETE FROM agents WHERE name = 'Pathfinder'");
    await run("DELETE FROM providers WHERE id = 'prov-off'");
    await run("DELETE FROM skills WHERE builtin = 0 AND name = 'Web Research (copy)'");
    await run("DELETE FROM app_state WHERE key IN ('appconfig', 'mcp.servers', 'widget.monitor')");
  });
  await reload();
}
