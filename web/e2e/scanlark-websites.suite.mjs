// Browser tests of Scanlark's Websites tab on a test host of its own, started in a user and mount
// namespace with the rip stand-ins (`node`, `npm`, `npx` and the fake `claude`) bound over
// /usr/local/bin, so real rips run end to end against the fake agent. The fake's scenario is read
// from a file at each start, so each test chooses how its rip goes. A loopback HTTP server stands
// for a clone's dev server; sqlite3 seeds and reads rows.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync, chmodSync } from 'node:fs';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';
import { join, resolve } from 'node:path';

/** The same port the interface gives a rip's dev server. */
const devServerPort = (id) => {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) >>> 0;
  return 4300 + (h % 400);
};

const SPEC = {
  title: 'Harbor Ledger', aesthetic: 'Quiet editorial fintech', designLanguage: 'Generous white space, one accent.',
  colors: [
    { name: 'Ink', role: 'text', hex: '#111418', ramp: ['#111418', '#5a6270', 'red'] },
    { name: 'Tide', role: 'accent', hex: '#1f6feb' },
    { name: 'Sneaky', role: 'injected', hex: 'url(http://127.0.0.1:9/x.png)' },
  ],
  typography: [
    { role: 'Display', family: 'Georgia', fallback: 'serif', sizePx: 96, weight: 600, sample: 'Ledger', usage: 'hero' },
    { role: 'Body', family: 'Inter' },
  ],
  spacing: { scale: [4, 8, '16', 120], notes: 'Sections breathe at 120.' },
  components: [{ name: 'Primary button', description: 'Solid accent.', preview: { kind: 'button', fillHex: '#1f6feb', textHex: '#ffffff', radiusPx: 6 } }],
  motion: '150 ms eases.', responsive: '', imagery: 'Duotone photography.', voice: 'Plain.', rebuildNotes: 'Start with the grid.',
};

export default async function scanlarkWebsites({ page: desktopPage, test, check, Skip, harness, shotsDir, scratch, env: baseEnv, repo, buildDir, pollUntil }) {
  const dir = join(scratch, 'scanlark-websites');
  const home = join(dir, 'home');
  const bin = join(dir, 'bin');
  const record = join(dir, 'record');
  const env = {
    ...baseEnv,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_STATE_HOME: join(home, '.local/state'),
  };
  for (const d of [env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_CACHE_HOME, env.XDG_STATE_HOME, bin, record]) mkdirSync(d, { recursive: true });
  const fakes = resolve(repo, 'native/tests/fakes');
  for (const tool of ['node', 'npm', 'npx']) symlinkSync(join(fakes, 'rip-bin', tool), join(bin, tool));
  const scenarioFile = join(dir, 'scenario');
  const claudeLog = join(dir, 'claude.log');
  writeFileSync(scenarioFile, 'rip-rip');
  writeFileSync(join(bin, 'claude'), `#!/bin/sh\nFAKE_CLAUDE_SCENARIO="$(cat '${scenarioFile}')" exec '${join(fakes, 'claude')}' "$@"\n`);
  chmodSync(join(bin, 'claude'), 0o755);
  const dataDir = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru');
  const dbPath = join(dataDir, 'vorne.db');
  Object.assign(env, { FAKE_RIP_DB: dbPath, FAKE_CLAUDE_LOG: claudeLog, FAKE_RIP_RECORD: record });
  const distDir = resolve(repo, process.env.VORNE_WEB_OUT || 'dist');

  let page = null;
  let host = null;
  let devServer = null;
  let ready = false;
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const sqlite = (query) => {
    const out = execFileSync('sqlite3', ['-cmd', '.timeout 5000', '-json', dbPath, query], { encoding: 'utf8' }).trim();
    return out ? JSON.parse(out) : [];
  };
  const claudeCalls = () => (existsSync(claudeLog) ? readFileSync(claudeLog, 'utf8').split('\n').filter((l) => l.includes('--print') || l.includes('-p ')) : []);
  const poll = (fn, what, tries = 300) => pollUntil(fn, what, tries * 100);
  const win = () => page.locator('section[data-window="archives"]');
  const view = () => win().locator('[data-websites]');
  const card = (id) => view().locator(`[data-website-card="${id}"]`);
  const toast = (text) => page.locator(`text=${text}`).first();
  const consoleErrors = [];

  const rip = async (url) => {
    const input = win().locator('[data-website-input]');
    await input.fill(url);
    await win().locator('[data-website-rip]').click();
  };
  const reopen = async () => {
    await page.reload();
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    // A reload brings the window back where it was; the dock opens it only when it is not there.
    for (let i = 0; ; i++) {
      if (await win().locator('[data-archives]').waitFor({ timeout: 4000 }).then(() => true, () => false)) break;
      if (i === 3) throw new Error('Folderra did not open');
      await page.locator('nav[aria-label="Dock"] button[title="Folderra"]').click({ timeout: 10_000 });
    }
    if ((await win().evaluate((el) => el.offsetWidth)) < 1300) await win().locator('button[title="Maximize"]').click();
    await win().locator('[data-view-entry="scanlark"]').click();
    await win().locator('[data-scanlark] [role="tab"]', { hasText: 'Websites' }).click();
    await view().waitFor({ timeout: 10_000 });
  };

  try {
    await test('the Websites tab starts empty and refuses an address it cannot read', async () => {
      if (execFileSync('sh', ['-c', 'unshare -rm true && echo ok || true'], { encoding: 'utf8' }).trim() !== 'ok') throw new Skip('no user and mount namespaces here');
      host = spawn('unshare', ['-rm', 'sh', '-c', 'mount --bind "$1" /usr/local/bin && shift && exec "$0" "$@"',
        join(buildDir, 'vorne-test-host'), bin, '--dist', distDir], { cwd: repo, env, stdio: ['ignore', 'pipe', 'inherit'] });
      process.once('exit', () => host.exitCode === null && host.kill('SIGKILL'));
      const port = await new Promise((res, rej) => {
        host.once('exit', (code) => rej(new Error(`vorne-test-host exited with ${code}`)));
        createInterface({ input: host.stdout }).on('line', (line) => {
          const m = /^listening on 127\.0\.0\.1:(\d+)$/.exec(line.trim());
          if (m) res(Number(m[1]));
        });
      });
      page = await desktopPage.context().newPage();
      await page.setViewportSize({ width: 1600, height: 1000 });
      page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
      page.on('pageerror', (e) => consoleErrors.push(String(e)));
      await page.addInitScript(() => {
        window.__vorneEmbeddingHub = 'http://127.0.0.1:9/';
      });
      await page.goto(`http://127.0.0.1:${port}/`);
      await page.waitForSelector('[data-desktop], [data-first-run]', { timeout: 20_000 });
      if (await page.locator('[data-first-run]').count()) await page.locator('[data-first-run] button:has-text("Skip sign-in")').click();
      await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
      await page.addScriptTag({ content: harness });
      const probe = await page.evaluate(() => window.__vorneHarness.invoke('scanlark_website_cancel', { id: 'rip_none' }));
      if (!probe.ok && String(probe.error).startsWith('not available yet:')) throw new Skip(probe.error);
      sqlite(`INSERT INTO providers (id, name, kind, base_url, models_json, key_ref, enabled, builtin, created_at)
        VALUES ('rip-claude', 'Claude (rips)', 'anthropic', '', '[{"id":"claude-x","label":"Claude X"}]', '', 1, 0, 1)`);
      const prefs = { model: { default_model: 'provider:rip-claude/claude-x', per_part: {} }, tone: 'neutral' };
      sqlite(`INSERT OR REPLACE INTO app_state (key, value) VALUES ('scanlark', '${JSON.stringify(prefs)}')`);
      await reopen();
      await view().locator('[data-website-empty]:has-text("Clone any website")').waitFor({ timeout: 10_000 });
      check((await view().locator('[data-website-empty]').innerText()).includes('For learning and personal use only'), 'no notice');
      const field = win().locator('[data-website-input]');
      check((await field.getAttribute('placeholder')) === 'Paste a URL…', `placeholder ${await field.getAttribute('placeholder')}`);
      await rip('localhost');
      await toast('Enter a valid URL').waitFor({ timeout: 5000 });
      ready = true;
    });
    if (!ready) return;

    let firstId = null;
    await test('a rip through the fake agent shows its card and thumbnail and ends with "Website clone finished"', async () => {
      writeFileSync(scenarioFile, 'rip-rip');
      await rip('www.Example.com/a');
      const row = await poll(() => sqlite('SELECT id FROM scanlark_websites')[0], 'the rip row');
      firstId = row.id;
      await card(firstId).waitFor({ timeout: 10_000 });
      await toast('Website clone finished').waitFor({ timeout: 60_000 });
      await poll(async () => (await card(firstId).getAttribute('data-status')) === 'done', 'the card to be done');
      // The fake agent's screenshot is only a PNG signature: the card keeps its placeholder.
      const stored = await poll(() => sqlite(`SELECT thumbnail_path FROM scanlark_websites WHERE id = '${firstId}'`)[0].thumbnail_path, 'the stored thumbnail');
      check(stored?.endsWith('/docs/design-references/home-desktop.png'), `thumbnail ${stored}`);
      await card(firstId).locator('[data-website-placeholder]').waitFor({ timeout: 5000 });
      writeFileSync(stored, await page.screenshot({ clip: { x: 0, y: 0, width: 720, height: 450 } }));
      await reopen();
      const thumb = card(firstId).locator('[data-website-thumb]');
      await thumb.waitFor({ timeout: 10_000 });
      // The card is drawn before its picture has arrived: wait for the load, not for the element.
      await poll(() => thumb.evaluate((img) => img.complete && img.naturalWidth > 0), 'the thumbnail to load');
      check((await card(firstId).locator('[data-website-badge]').innerText()) === 'Done', 'badge is not Done');
      const log = sqlite(`SELECT log FROM scanlark_websites WHERE id = '${firstId}'`)[0].log;
      check(log.includes('▸ '), `no tool step in the log: ${log}`);
    });

    await test('Stop reaches the running agent and the card shows "Cancelled"; a second rip waits for the first', async () => {
      writeFileSync(scenarioFile, 'rip-hang');
      const before = claudeCalls().length;
      await rip('hang.example');
      const id = await poll(() => sqlite("SELECT id FROM scanlark_websites WHERE hostname = 'hang.example'")[0]?.id, 'the hanging rip');
      const panel = view().locator(`[data-website-progress="${id}"]`);
      await panel.locator('[data-website-log] div', { hasText: 'Waiting on the browser.' }).waitFor({ timeout: 60_000 });
      check(claudeCalls().length > before, 'the fake agent was not started');
      await rip('other.example');
      await toast('A rip is already running').waitFor({ timeout: 5000 });
      await panel.locator('button', { hasText: 'Stop' }).click();
      await poll(async () => (await card(id).getAttribute('data-status')) === 'cancelled', 'the cancelled card');
      check(sqlite(`SELECT status FROM scanlark_websites WHERE id = '${id}'`)[0].status === 'cancelled', 'the row is not cancelled');
      check((await card(id).locator('[data-website-badge]').innerText()) === 'Cancelled', 'badge is not Cancelled');
    });

    await test('a paused rip shows its log with tool steps and errors styled apart, and Continue resumes its session', async () => {
      const project = join(dataDir, 'scanlark/websites/rip_paused/project');
      mkdirSync(project, { recursive: true });
      const log = ['Starting recon.', '▸ Bash  npm run build', '✗ Bash failed', '', 'Working.'].join('\n');
      sqlite(`INSERT INTO scanlark_websites (id, url, hostname, status, phase, project_path, log, session_id, model, created_at, updated_at)
        VALUES ('rip_paused', 'https://paused.example/', 'paused.example', 'paused', 'qa', '${project}', '${log}', 'sess-paused', 'provider:rip-claude/claude-x', 2, ${Date.now()})`);
      await reopen();
      const panel = view().locator('[data-website-progress="rip_paused"]');
      await panel.waitFor({ timeout: 10_000 });
      check((await panel.locator('[data-website-phase]').innerText()) === 'Visual QA', 'phase label');
      check((await panel.locator('[data-website-paused]').innerText()) === 'Paused', 'a paused rip reads as paused');
      const lines = await panel.locator('[data-website-log] div').evaluateAll((ds) => ds.map((d) => [d.textContent, d.dataset.line, getComputedStyle(d).color]));
      check(lines.length === 4, `lines ${JSON.stringify(lines)}`);
      check(lines[1][1] === 'tool' && lines[2][1] === 'error' && lines[0][1] === 'text', `kinds ${JSON.stringify(lines)}`);
      check(new Set(lines.map((l) => l[2])).size === 3, `colours ${JSON.stringify(lines)}`);
      await panel.scrollIntoViewIfNeeded();
      await shot('scanlark-websites-progress');
      writeFileSync(scenarioFile, 'rip-successexit');
      const before = claudeCalls().length;
      await panel.locator('button', { hasText: 'Continue' }).click();
      await poll(() => claudeCalls().length > before, 'the resumed agent');
      check(claudeCalls().at(-1).includes('sess-paused'), `not resumed: ${claudeCalls().at(-1)}`);
      await poll(async () => ['done', 'error'].includes(await card('rip_paused').getAttribute('data-status')), 'the continued rip to end');
    });

    await test('Delete asks first, naming the host; cancelled keeps the card and folder, confirmed removes both', async () => {
      const id = sqlite("SELECT id FROM scanlark_websites WHERE hostname = 'hang.example'")[0].id;
      const folder = join(dataDir, 'scanlark/websites', id);
      check(existsSync(folder), `no folder ${folder}`);
      const del = async () => {
        await card(id).click({ button: 'right' });
        await page.locator('[role="menu"] >> text=Delete').click();
        const dialog = page.locator('dialog[open]').filter({ hasText: 'hang.example' });
        await dialog.waitFor({ timeout: 5000 });
        return dialog;
      };
      let dialog = await del();
      await dialog.locator('button', { hasText: 'Cancel' }).click();
      await page.waitForTimeout(300);
      check(await card(id).count() === 1 && existsSync(folder), 'cancel removed something');
      dialog = await del();
      await dialog.locator('button', { hasText: 'Delete' }).click();
      await card(id).waitFor({ state: 'detached', timeout: 10_000 });
      await poll(() => !existsSync(folder), 'the folder to go');
      check(sqlite(`SELECT id FROM scanlark_websites WHERE id = '${id}'`).length === 0, 'the row stayed');
    });

    await test('Open in Vorne without src/app/page.tsx opens README.md, the dev server terminal and the preview, which reloads', async () => {
      const project = sqlite(`SELECT project_path FROM scanlark_websites WHERE id = '${firstId}'`)[0].project_path;
      rmSync(join(project, 'src/app/page.tsx'), { force: true });
      const port = devServerPort(firstId);
      const hits = [];
      devServer = createServer((req, res) => {
        hits.push(req.url);
        res.writeHead(200, { 'content-type': 'text/html', 'cache-control': 'no-store' });
        res.end('<h1>Clone dev server</h1>');
      });
      await new Promise((r) => devServer.listen(port, '127.0.0.1', r));
      await card(firstId).click();
      await toast('Starting the clone').waitFor({ timeout: 5000 });
      const editor = page.locator('section[data-window="vorne"]');
      await editor.waitFor({ timeout: 15_000 });
      await editor.locator('[data-tab="README.md"]').first().waitFor({ timeout: 15_000 });
      await editor.locator('[data-tab="dev server"]').first().waitFor({ timeout: 15_000 });
      check(await editor.locator('[data-tab="page.tsx"]').count() === 0, 'a page.tsx tab opened');
      await poll(() => hits.length >= 1, 'the preview to load the dev server', 100);
      await poll(() => hits.length >= 2, 'a reload of the preview', 250);
      await shot('scanlark-websites-open-in-vorne');
      await editor.locator('button[title="Close"]').first().click();
      await editor.waitFor({ state: 'hidden', timeout: 5000 }).catch(() => {});
    });

    await test('a stored design shows as a board: capped specimen, capped spacing bar, no style from non-hex colours', async () => {
      sqlite(`UPDATE scanlark_websites SET design_json = '${JSON.stringify(SPEC).replace(/'/g, "''")}', design_at = ${Date.now() - 5 * 60_000} WHERE id = '${firstId}'`);
      await reopen();
      await card(firstId).locator('[data-website-design][title="Has a design MD"]').waitFor({ timeout: 10_000 });
      await shot('scanlark-websites-rips');
      await view().locator('[data-website-subtab="designs"]').click();
      const dcard = view().locator(`[data-website-design-card="${firstId}"]`);
      check((await dcard.locator('[data-website-age]').innerText()) === '5m ago', 'age');
      await dcard.click();
      const board = view().locator('[data-board]');
      await board.waitFor({ timeout: 5000 });
      const size = await board.locator('[data-board-type="Display"] [data-specimen]').evaluate((e) => getComputedStyle(e).fontSize);
      check(size === '64px', `specimen ${size}`);
      const bar = await board.locator('[data-spacing-bar="120"]').evaluate((e) => e.getBoundingClientRect().width);
      check(Math.round(bar) === 300, `bar ${bar}`);
      const sneaky = board.locator('[data-board-color="Sneaky"]');
      check((await sneaky.locator('[data-chip]').first().getAttribute('data-chip')) === 'neutral', 'a non-hex colour reached CSS');
      check((await sneaky.innerText()).includes('url(http://127.0.0.1:9/x.png)'), 'the value is not shown as text');
      await shot('scanlark-websites-board');
      await view().locator('[data-board-copy]').click();
      await toast('Markdown copied').waitFor({ timeout: 5000 }).catch(() => {});
      sqlite(`UPDATE scanlark_websites SET design_json = 'no json here' WHERE id = '${firstId}'`);
      await reopen();
      await view().locator('[data-website-subtab="designs"]').click();
      await view().locator(`[data-website-design-card="${firstId}"]`).click();
      await view().locator('text=Could not parse this design spec. Try re-extracting.').waitFor({ timeout: 5000 });
    });

    await test('the Websites page logged no uncaught error', async () => {
      const real = consoleErrors.filter((t) => !t.includes('Failed to load resource'));
      check(real.length === 0, real.join('\n'));
    });
  } finally {
    await page?.close().catch(() => {});
    if (host && host.exitCode === null) host.kill('SIGTERM');
    devServer?.close();
  }
}
