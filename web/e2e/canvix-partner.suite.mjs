// Browser tests of the Canvix design partner and the Brand panel, on a test host of their own that
// runs in a private D-Bus session with gnome-keyring (so the image provider's key can be stored).
// Turns go to a loopback OpenAI-compatible stand-in that replays the fixture replies of
// fixtures/canvix-partner by the turn's brief; images come from the images stand-in
// (native/tests/fakes/chatgpt_standin.mjs on plain HTTP); a fetched site is the page's request
// answered with a fixture page; the exported deck is read back with python3's zipfile.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

// A 2×2 PNG, what the images stand-in returns for every generation.
const PNG_B64 = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNgYPj/n4GBgYGJgYEBAB3fAv/kTNPMAAAAAElFTkSuQmCC';

function lastUserText(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  const last = [...messages].reverse().find((m) => m.role === 'user');
  if (!last) return '';
  if (typeof last.content === 'string') return last.content;
  return (Array.isArray(last.content) ? last.content : []).map((p) => (typeof p?.text === 'string' ? p.text : '')).join('\n');
}

// The fixture reply for a turn: a repair gets the same faulty page again, the rest go by brief.
function replyFor(text, fixtures) {
  if (text.includes('The page below has these problems')) return fixtures('lorem.md');
  if (text.includes('Distill the canvas into a reusable design system')) return fixtures('designsystem.md');
  const brief = /BRIEF: (.*)$/m.exec(text)?.[1] ?? '';
  if (brief.includes('pricing page')) return fixtures('plan.md');
  if (brief.includes('privacy-first email')) return fixtures('lorem.md');
  if (brief.includes('pitch deck')) return fixtures('deck.md');
  if (brief.includes('mountain cabins')) return fixtures('gallery.md');
  if (brief.includes('three directions')) return fixtures('variations.md');
  if (brief.includes('aurora wave')) return fixtures('svg.md');
  if (brief.includes('row of badges')) return fixtures('commands.md');
  return 'I have no reply for this prompt.';
}

// A reply held after its first words until the test lets it go: the turn runs as long as it needs.
const heldReplies = { gate: null };

function startChatStandin(requests, fixtures) {
  const server = createServer(async (req, res) => {
    let raw = '';
    for await (const c of req) raw += c;
    let body = {};
    try {
      body = JSON.parse(raw);
    } catch {}
    const text = lastUserText(body);
    requests.push({ path: req.url, text });
    const reply = replyFor(text, fixtures);
    // The design plan streams slowly enough to be seen arriving.
    const gap = reply.includes('```cx-design') ? 150 : 0;
    const chunk = (delta, finish = null) =>
      `data: ${JSON.stringify({ id: 'cx1', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    // The reply arrives in pieces, as a model streams it.
    const pieces = reply.match(/[\s\S]{1,400}/g) ?? [''];
    res.write(chunk({ role: 'assistant', content: '' }));
    if (reply.includes('"Badge A"') && heldReplies.gate) await heldReplies.gate;
    for (const p of pieces) {
      res.write(chunk({ content: p }));
      if (gap) await new Promise((r) => setTimeout(r, gap));
    }
    res.end(chunk({}, 'stop') + 'data: [DONE]\n\n');
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

export default async function canvixPartner({ page, test, check, Skip, harness, shotsDir, env, repo, buildDir, pollUntil }) {
  const scratch = mkdtempSync(join(tmpdir(), 'vorne-e2e-partner-'));
  const home = join(scratch, 'home');
  const pidFile = join(scratch, 'host.pid');
  const hostEnv = {
    ...env,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_STATE_HOME: join(home, '.local/state'),
  };
  for (const d of [hostEnv.XDG_DATA_HOME, hostEnv.XDG_CONFIG_HOME, hostEnv.XDG_CACHE_HOME, hostEnv.XDG_STATE_HOME]) mkdirSync(d, { recursive: true });
  const distDir = resolve(repo, process.env.VORNE_WEB_OUT || 'dist');
  const fixtureDir = join(repo, 'web/e2e/fixtures/canvix-partner');
  const fixtures = (name) => readFileSync(join(fixtureDir, name), 'utf8');

  const chatRequests = [];
  const chat = await startChatStandin(chatRequests, fixtures);
  const imageRecord = join(scratch, 'images.jsonl');
  const imageScript = join(scratch, 'images.json');
  writeFileSync(imageRecord, '');
  writeFileSync(imageScript, JSON.stringify({ '/v1/images/generations': [{ json: { data: [{ b64_json: PNG_B64 }] }, delayMs: 500 }] }));
  const images = spawn(process.execPath, [join(repo, 'native/tests/fakes/chatgpt_standin.mjs'), '--record', imageRecord, '--script', imageScript], { stdio: ['ignore', 'pipe', 'inherit'] });
  const imagePort = await new Promise((ok) => {
    images.once('exit', () => ok(null));
    createInterface({ input: images.stdout }).on('line', (l) => {
      const m = /^listening (\d+)$/.exec(l.trim());
      if (m) ok(Number(m[1]));
    });
  });
  const imageRequests = () => readFileSync(imageRecord, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));

  let host = null;
  let tab = null;
  const tabErrors = [];
  const stop = async () => {
    await tab?.close().catch(() => {});
    try {
      process.kill(Number(readFileSync(pidFile, 'utf8')), 'SIGTERM');
    } catch {
      // not started
    }
    if (host && host.exitCode === null) {
      await Promise.race([new Promise((r) => host.once('exit', r)), new Promise((r) => setTimeout(r, 5000))]);
      if (host.exitCode === null) host.kill('SIGTERM');
    }
    if (images.exitCode === null) images.kill('SIGTERM');
    chat.close();
    rmSync(scratch, { recursive: true, force: true });
  };

  const started = await new Promise((ok) => {
    host = spawn(join(repo, 'native/tests/fakes/keyring-session'), [
      '--unlocked', 'sh', '-c', `echo $$ > "${pidFile}"; exec "${join(buildDir, 'vorne-test-host')}" --dist "${distDir}"`,
    ], { env: hostEnv, stdio: ['ignore', 'pipe', 'ignore'] });
    host.once('error', () => ok(null));
    host.once('exit', () => ok(null));
    createInterface({ input: host.stdout }).on('line', (line) => {
      const m = /^listening on 127\.0\.0\.1:(\d+)$/.exec(line.trim());
      if (m) ok(Number(m[1]));
    });
  });

  const dbPath = join(hostEnv.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db');
  const sqlite = (query) => JSON.parse(execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', dbPath, query], { encoding: 'utf8' }) || '[]');
  const shot = (name) => tab.screenshot({ path: join(shotsDir, `${name}.png`) });
  const invoke = (cmd, args) => tab.evaluate(([c, a]) => window.__vorneHarness.invoke(c, a), [cmd, args]);
  const sql = (query, values = []) => invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', query, values });
  const poll = (fn, what, tries = 150) => pollUntil(fn, what, tries * 100);
  const win = () => tab.locator('section[data-window="canvix"]');
  const panel = () => win().locator('[data-cx-partner]');
  const toastWith = (kind, title) => tab.locator(`[data-toast="${kind}"]`, { has: tab.locator(`text="${title}"`) });
  const registry = () => JSON.parse(sqlite("SELECT value FROM app_state WHERE key = 'canvix.projects'")[0]?.value ?? '{"registry":[]}').registry;
  let projectId = null;
  const storedDoc = () => {
    const v = sqlite(`SELECT value FROM app_state WHERE key = 'canvix.project.${projectId}'`)[0]?.value;
    return v ? JSON.parse(v) : null;
  };
  const ready = async () => {
    await tab.waitForSelector('[data-desktop], [data-first-run]', { timeout: 20_000 });
    if (await tab.locator('[data-first-run]').count()) await tab.locator('[data-first-run] button:has-text("Skip sign-in")').click();
    await tab.waitForSelector('[data-desktop]', { timeout: 20_000 });
    await tab.addScriptTag({ content: harness });
  };
  const openCanvix = async () => {
    if ((await win().count()) === 0) await tab.locator('nav[aria-label="Dock"] button[title="Canvix"]').click({ timeout: 10_000 });
    await win().locator('[data-canvix-app]').waitFor({ timeout: 20_000 });
    if ((await win().evaluate((el) => el.offsetWidth)) < 1300) await win().locator('button[title="Maximize"]').click();
  };
  const openPartner = async () => {
    const closed = win().locator('[data-cx-partner-open]');
    if ((await panel().count()) === 0) await closed.click({ timeout: 10_000 });
    await panel().waitFor({ timeout: 10_000 });
  };
  // One brief sent in a mode; resolves once the turn has ended.
  const send = async (mode, brief) => {
    await panel().locator(`[data-cx-mode="${mode}"]`).click();
    const input = panel().locator('[data-cx-partner-input]');
    await input.fill(brief);
    await input.press('Enter');
  };
  const idle = () => panel().locator('button[type="submit"]:has-text("Send")').waitFor({ timeout: 20_000 });
  const closeOverlay = async () => {
    const overlay = win().locator('[data-cx-webpage]');
    if (await overlay.count()) await overlay.locator('button:text-is("Close")').first().click();
    await overlay.waitFor({ state: 'detached', timeout: 5000 });
  };
  const shapesNow = () => {
    const d = storedDoc();
    return d ? d.pages.find((p) => p.id === d.activePageId).shapes : [];
  };
  const dismissToasts = () => tab.evaluate(() => document.querySelectorAll('[data-toast] button[aria-label="Dismiss"]').forEach((b) => b.click()));

  // Each test starts without a page overlay left by one that failed.
  const need = async () => {
    if (!started) throw new Skip('the keyring test host did not start');
    if (!imagePort) throw new Skip('the images stand-in did not start');
    if (projectId && (await win().locator('[data-cx-webpage]').count())) await closeOverlay();
  };

  try {
    if (started) {
      tab = await page.context().newPage();
      tab.on('console', (m) => m.type() === 'error' && tabErrors.push(m.text()));
      tab.on('pageerror', (e) => tabErrors.push(String(e)));
      await tab.setViewportSize({ width: 1440, height: 900 });
      await tab.goto(`http://127.0.0.1:${started}/`);
      await ready();
    }

    await test('the design partner opens over a new design on the loopback provider', async () => {
      await need();
      const chatBase = `http://127.0.0.1:${chat.address().port}/v1`;
      const imageBase = `http://127.0.0.1:${imagePort}/v1`;
      const t = Date.now();
      check((await sql("INSERT INTO providers (id, name, kind, base_url, models_json, key_ref, enabled, builtin, created_at) VALUES ('cxchat', 'Design loop', 'openai_compat', $1, $2, '', 1, 0, $3)",
        [chatBase, JSON.stringify([{ id: 'tiny', label: 'Tiny' }]), t])).ok, 'chat provider row');
      // The image provider starts switched off: the first test runs without one.
      check((await sql("INSERT INTO providers (id, name, kind, base_url, models_json, key_ref, enabled, builtin, created_at) VALUES ('cximg', 'Pictures loop', 'openai_compat', $1, $2, 'cximg-key', 0, 0, $3)",
        [imageBase, JSON.stringify([{ id: 'tiny', label: 'Tiny' }]), t])).ok, 'image provider row');
      check((await sql("INSERT INTO app_state (key, value) VALUES ('models', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        [JSON.stringify({ canvix: 'provider:cxchat/tiny' })])).ok, 'models');
      await tab.reload();
      await ready();
      await openCanvix();
      await win().locator('[data-canvix-new-project]').click();
      await poll(() => registry().some((e) => e.name === 'Untitled'), 'the new project');
      projectId = registry().find((e) => e.name === 'Untitled').id;
      const ask = win().locator('[data-cx-partner-open]');
      await ask.waitFor({ timeout: 10_000 });
      check((await ask.innerText()).trim() === 'Ask Design Partner' && (await ask.getAttribute('title')) === 'Design Partner', `closed panel ${await ask.innerText()}`);
      await openPartner();
      const tips = await panel().locator('[data-cx-mode]').evaluateAll((els) => els.map((e) => e.getAttribute('title')));
      check(tips.length === 10 && tips[6] === 'Generate image — ChatGPT subscription or an image API provider', `modes ${JSON.stringify(tips)}`);
      // An empty chat greets and offers the starter chips (both switched on by default).
      const greeting = await panel().locator('[data-cx-partner-greeting]').innerText();
      check(greeting.startsWith('Tell me what to make'), `greeting ${greeting}`);
      const chips = await panel().locator('[data-cx-partner-chips] button').allInnerTexts();
      check(chips.length === 4 && chips[0] === 'Make a glass card with a title', `chips ${JSON.stringify(chips)}`);
    });

    await test('with no image provider, "Generate image" only shows the provider hint', async () => {
      await need();
      await send('image', 'a dark moody mountain range at dusk');
      const hint = toastWith('warning', 'No image provider');
      await hint.waitFor({ timeout: 10_000 });
      check((await hint.innerText()).includes('Connect ChatGPT or add an image-capable OpenAI/Google key in Control Panel → Providers.'), `hint ${await hint.innerText()}`);
      await tab.waitForTimeout(500);
      check((await tab.locator('[data-toast]', { hasText: 'Generating image…' }).count()) === 0, 'a generation toast without a provider');
      check(chatRequests.length === 0 && imageRequests().length === 0, `requests: chat ${chatRequests.length}, images ${imageRequests().length}`);
      check((await panel().locator('[data-cx-partner-messages] > [data-role]').count()) === 0, 'the brief went into the conversation');
      await dismissToasts();
    });

    await test('a reply with a design plan builds the design and ignores its canvas commands', async () => {
      await need();
      await send('generate', 'a pricing page for a dev tool, dark & bold');
      // Mid-reply: the sentence shows, the plan arriving behind it does not.
      const streaming = panel().locator('[data-cx-partner-messages] > [data-role="assistant"]', { hasText: 'A bold, dark pricing page' });
      await streaming.waitFor({ timeout: 20_000 });
      let midShot = false;
      if (await panel().locator('button:text-is("Stop")').count()) {
        check(!(await streaming.innerText()).includes('```'), `streamed text ${await streaming.innerText()}`);
        await shot('canvix-partner-mid-conversation');
        midShot = true;
      }
      await toastWith('success', 'Design generated').waitFor({ timeout: 20_000 });
      await idle();
      const user = panel().locator('[data-cx-partner-messages] > [data-role="user"]').last();
      check((await user.innerText()) === '✦ Generate a design — a pricing page for a dev tool, dark & bold', `user line ${await user.innerText()}`);
      // The session's first turn carries the shipped system prompt with the canvas tool and operations.
      const first = chatRequests[0]?.text ?? '';
      check(first.startsWith('You are the Design Partner inside Canvix') && first.includes('vorne_canvix_get_canvas') && first.includes('addRect {x, y, w, h'),
        `first turn ${first.slice(0, 200)}`);
      check(await panel().locator('[data-cx-partner-greeting], [data-cx-partner-chips]').count() === 0, 'the greeting stayed over a conversation');
      const said = await panel().locator('[data-cx-partner-messages] > [data-role="assistant"]').last().innerText();
      check(said.startsWith('A bold, dark pricing page') && !said.includes('cx-design') && !said.includes('canvas-command'), `chat text ${said}`);
      const doc = await poll(() => {
        const d = storedDoc();
        const shapes = d?.pages.find((p) => p.id === d.activePageId).shapes ?? [];
        return shapes.some((s) => s.name === 'Pricing') ? d : null;
      }, 'the stored design');
      const shapes = doc.pages.find((p) => p.id === doc.activePageId).shapes;
      const root = shapes.find((s) => s.name === 'Pricing');
      check(root.kind === 'frame' && root.x === 120 && root.y === 120 && root.w === 1440, `root ${JSON.stringify({ ...root, children: undefined })}`);
      check(!shapes.some((s) => s.kind === 'rect' && s.w === 10 && s.h === 10), 'the canvas command ran too');
      check(shapes.some((s) => s.kind === 'text' && s.text === 'Ship faster. Pay for what you build.'), 'no headline');
      const names = doc.variables.map((v) => v.name).sort().join();
      check(names === 'accent,bg,ink,muted,surface', `variables ${names}`);
      const accent = doc.variables.find((v) => v.name === 'accent');
      check(root.fill === `var:${doc.variables.find((v) => v.name === 'bg').id}` && Object.values(accent.values)[0] === '#00e0ff', `fill ${root.fill}`);
      if (!midShot) await shot('canvix-partner-mid-conversation');
      // The whole design, with the panel closed.
      await panel().locator('button[title="Close"]').click();
      await win().locator('[data-canvix-svg]').click({ position: { x: 5, y: 5 } });
      await tab.keyboard.press('Shift+Digit1');
      await tab.waitForTimeout(400);
      await shot('canvix-partner-generated-design');
      await openPartner();
    });

    await test('two plans land side by side and undo together; an SVG becomes an illustration; an extracted system becomes active', async () => {
      await need();
      const before = shapesNow().length;
      // New content goes to free space: it covers nothing that was on the page before.
      const overlaps = (a, list) => list.some((b) => b.id !== a.id && !b.parentId && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h);
      const earlier = shapesNow();
      await send('variations', 'a membership page in three directions');
      const toast = toastWith('success', '2 directions generated');
      await toast.waitFor({ timeout: 20_000 });
      check((await toast.innerText()).includes('Keep the one you like · Ctrl+Z to undo'), `toast ${await toast.innerText()}`);
      await idle();
      const roots = await poll(() => {
        const s = shapesNow();
        const a = s.find((x) => x.name === 'Direction A');
        const b = s.find((x) => x.name === 'Direction B');
        return a && b ? [a, b] : null;
      }, 'the two directions');
      check(roots[1].x === roots[0].x + 1200 + 160 && roots[0].y === roots[1].y && !roots.some((r) => overlaps(r, earlier)), `placed at ${roots.map((r) => `${r.x},${r.y}`)}`);
      await win().locator('[data-titlebar]').click({ position: { x: 200, y: 10 } });
      await tab.keyboard.press('Control+KeyZ');
      await poll(() => !shapesNow().some((x) => x.name.startsWith('Direction')) && shapesNow().length === before, 'both directions undone at once');

      await send('illustrate', 'an abstract aurora wave, depth, brand colors');
      const art = await poll(() => shapesNow().find((x) => x.name === 'Illustration'), 'the illustration');
      check(art.kind === 'image' && art.w === 420 && art.h === 210 && !overlaps(art, earlier) && art.fillImage.startsWith('data:image/svg+xml;utf8,%3Csvg'),
        `illustration ${JSON.stringify({ ...art, fillImage: art.fillImage.slice(0, 40) })}`);
      await idle();
      const said = await panel().locator('[data-cx-partner-messages] > [data-role="assistant"]').last().innerText();
      check(said === "A layered aurora in the brand's colours.", `chat text ${said}`);

      await panel().locator('[data-cx-mode="extractBrand"]').click();
      const extracted = toastWith('success', 'Brand extracted');
      await extracted.waitFor({ timeout: 20_000 });
      check((await extracted.innerText()).includes('"Pricing Night" is now active'), `toast ${await extracted.innerText()}`);
      const row = await poll(() => sqlite("SELECT id, data_json, builtin FROM canvix_design_systems WHERE name = 'Pricing Night'")[0], 'the extracted system');
      check(/^ds-[0-9A-HJKMNP-TV-Z]{26}$/.test(row.id) && row.builtin === 0 && JSON.parse(row.data_json).colors.length === 3, `row ${JSON.stringify(row)}`);
      await poll(() => sqlite("SELECT ds_id FROM canvix_active_design_system WHERE k = 'active'")[0]?.ds_id === row.id, 'the active system');
      await idle();
      await dismissToasts();
    });

    await test('a reply without the block its mode expects leaves the canvas as it was and shows its text', async () => {
      await need();
      const before = JSON.stringify(shapesNow());
      await send('illustrate', 'a quiet morning');
      await panel().locator('[data-cx-partner-messages] > [data-role="assistant"]', { hasText: 'I have no reply for this prompt.' }).waitFor({ timeout: 20_000 });
      await idle();
      await tab.waitForTimeout(1200);
      check(JSON.stringify(shapesNow()) === before, 'the canvas changed');
    });

    await test('a page with "lorem ipsum" is repaired once; the second faulty reply lands with "Page may need a tweak"', async () => {
      await need();
      const before = chatRequests.length;
      await send('webpage', 'a landing page for a privacy-first email app');
      await tab.locator('[data-toast]', { hasText: 'Polishing the page…' }).waitFor({ timeout: 20_000 });
      const warning = toastWith('warning', 'Page may need a tweak');
      await warning.waitFor({ timeout: 20_000 });
      check((await warning.innerText()).includes('placeholder (lorem ipsum)'), `warning ${await warning.innerText()}`);
      await win().locator('[data-cx-webpage-title]:text-is("Quiet Mail")').waitFor({ timeout: 10_000 });
      await idle();
      // Nothing further is asked once the page has landed.
      await tab.waitForTimeout(1500);
      const sent = chatRequests.slice(before);
      check(sent.length === 2, `the stand-in recorded ${sent.length} requests`);
      check(sent[0].text.includes('BRIEF: a landing page for a privacy-first email app') && sent[1].text.includes('placeholder (lorem ipsum)') && sent[1].text.includes('<title>Quiet Mail</title>'),
        `repair request ${sent[1].text.slice(-400)}`);
      const users = await panel().locator('[data-cx-partner-messages] > [data-role="user"]').allInnerTexts();
      check(users.at(-1) === 'Polish & fix the page', `last user line ${users.at(-1)}`);
      const stored = await poll(() => storedDoc()?.htmlArtifact?.title === 'Quiet Mail' && storedDoc().htmlArtifact, 'the stored page');
      check(stored.html.includes('Email that stays private'), 'the stored page');
      await closeOverlay();
      await dismissToasts();
    });

    await test('a three-slide deck exports an editable .pptx with three titled slides', async () => {
      await need();
      await send('deck', 'a seed pitch deck for an AI design tool');
      const overlay = win().locator('[data-cx-webpage]');
      await overlay.locator('[data-cx-webpage-title]:text-is("Loom & Line seed deck")').waitFor({ timeout: 20_000 });
      await idle();
      const download = tab.waitForEvent('download', { timeout: 15_000 });
      await overlay.locator('button[title="Export editable .pptx"]').click();
      const file = join(scratch, 'deck.pptx');
      const got = await download;
      check(got.suggestedFilename() === 'loom-line-seed-deck.pptx', `file name ${got.suggestedFilename()}`);
      await got.saveAs(file);
      await toastWith('success', 'Exported PPTX').waitFor({ timeout: 10_000 });
      const read = execFileSync('python3', ['-c', `
import json, re, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = sorted((n for n in z.namelist() if re.fullmatch(r'ppt/slides/slide\\d+\\.xml', n)), key=lambda n: int(re.search(r'(\\d+)', n).group(1)))
slides = [re.findall(r'<a:t>([^<]*)</a:t>', z.read(n).decode('utf-8')) for n in names]
size = re.search(r'<p:sldSz[^>]*cx="(\\d+)"[^>]*cy="(\\d+)"', z.read('ppt/presentation.xml').decode('utf-8')).groups()
print(json.dumps({"slides": slides, "size": size}))
`, file], { encoding: 'utf8' });
      const { slides, size } = JSON.parse(read);
      check(slides.length === 3, `slides ${JSON.stringify(slides)}`);
      check(JSON.stringify(slides.map((s) => s[0])) === JSON.stringify(['Loom &amp; Line', 'The problem', 'Why now']), `titles ${JSON.stringify(slides.map((s) => s[0]))}`);
      check(JSON.stringify(slides[2].slice(1)) === JSON.stringify(['Models can read a whole design system', 'Teams ship pages weekly, not yearly', 'Seed round: $2.5M for 18 months']), `bullets ${JSON.stringify(slides[2])}`);
      check(slides[0][1] === 'Design tools that learn your brand.', `first slide ${JSON.stringify(slides[0])}`);
      check(size[0] === '12191695' && size[1] === '6858000', `slide size ${size}`);
      await closeOverlay();
      await dismissToasts();
    });

    await test('with an image provider, a page with five image placeholders generates four and the raster mode places one', async () => {
      await need();
      check((await invoke('provider_key_set', { keyRef: 'cximg-key', key: 'sk-pictures' })).ok, 'the image key');
      check((await sql("UPDATE providers SET enabled = 1 WHERE id = 'cximg'")).ok, 'image provider on');
      await tab.reload();
      await ready();
      await openCanvix();
      await win().locator('[data-canvix-home], [data-canvix-editor]').first().waitFor({ timeout: 15_000 });
      if (await win().locator('[data-canvix-home]').count()) await win().locator('[aria-label="Open Untitled"]').click();
      await win().locator('[data-canvix-editor]').waitFor({ timeout: 15_000 });
      // The deck's page may come back open if the reload came before the project's autosave.
      await closeOverlay();
      await openPartner();
      await send('webpage', 'a gallery page for mountain cabins');
      await tab.locator('[data-toast]', { hasText: 'Generating 4 images…' }).waitFor({ timeout: 20_000 });
      await win().locator('[data-cx-webpage-title]:text-is("North Ridge Cabins")').waitFor({ timeout: 20_000 });
      await idle();
      const gens = imageRequests().filter((r) => r.path === '/v1/images/generations');
      check(gens.length === 4, `the images stand-in recorded ${gens.length} generations`);
      check(gens.every((g) => g.headers.some(([k, v]) => k.toLowerCase() === 'authorization' && v === 'Bearer sk-pictures')), 'the key was not sent');
      const prompts = gens.map((g) => JSON.parse(g.body).prompt).sort();
      check(!prompts.some((p) => p.includes('starry sky')), `the fifth placeholder was generated: ${prompts}`);
      const stored = await poll(() => storedDoc()?.htmlArtifact?.title === 'North Ridge Cabins' && storedDoc().htmlArtifact, 'the stored page');
      check(stored.html.split(`data:image/png;base64,${PNG_B64}`).length - 1 === 4 && stored.html.includes('data:image/svg+xml') && !stored.html.includes('{{IMG'),
        'the stored page does not hold four images and one fallback');
      check((await tab.locator('[data-toast]', { hasText: 'Generating 4 images…' }).count()) === 0, 'the sticky toast stayed');
      await closeOverlay();

      await send('image', 'a dark moody mountain range at dusk');
      await toastWith('success', 'Image generated').waitFor({ timeout: 20_000 });
      const placed = await poll(() => {
        const d = storedDoc();
        return d?.pages.find((p) => p.id === d.activePageId).shapes.find((s) => s.name === 'Generated image');
      }, 'the placed image');
      check(placed.kind === 'image' && placed.w === 420 && placed.h === 420 && placed.x >= 290 && placed.assetId, `placed ${JSON.stringify(placed)}`);
      check(sqlite(`SELECT original_name FROM assets WHERE id = '${placed.assetId}'`)[0]?.original_name === 'generated.png', 'the media library row');
      check(JSON.parse(imageRequests().at(-1).body).prompt.startsWith('a dark moody mountain range at dusk'), 'the raster prompt');
      await dismissToasts();
    });

    await test('the Brand panel lists the systems, edits one and applies it to the document', async () => {
      await need();
      await panel().locator('[data-cx-brand-toggle]').click();
      const brand = panel().locator('[data-cx-brand]');
      await brand.waitFor();
      const listed = await brand.locator('[data-cx-ds]').count();
      check((await brand.locator('[data-cx-ds][data-builtin]').count()) === 20 && listed === 21, `listed ${listed}`);
      check((await brand.locator('[data-cx-ds][data-active]').count()) === 1, 'not exactly one active');
      await shot('canvix-partner-brand-panel');

      await brand.locator('[data-cx-ds-new]').click();
      const editor = panel().locator('[data-cx-ds-editor]');
      await editor.waitFor();
      const newId = await editor.getAttribute('data-cx-ds-editor');
      check(/^ds-[0-9A-HJKMNP-TV-Z]{26}$/.test(newId), `new id ${newId}`);
      check((await editor.locator('[aria-label="Name"]').inputValue()) === 'Brand 22', 'new name');
      await editor.locator('[aria-label="Name"]').fill('Harbour Night');
      for (let i = 0; i < 2; i++) await editor.locator('button:text-is("+ Colour")').click();
      await editor.locator('[aria-label="Colour 1 name"]').fill('bg');
      await editor.locator('[aria-label="Colour 1 value"]').fill('#0b1622');
      // A role reads whole in its field, also the two-word roles the shipped systems use, and the
      // hex value beside it stays whole too.
      const cut = (name) => editor.locator(`[aria-label="Colour 1 ${name}"]`).evaluate((el) => el.scrollWidth > el.clientWidth);
      for (const role of ['accent', 'primary accent', 'secondary accent', 'background']) {
        await editor.locator('[aria-label="Colour 1 role"]').fill(role);
        check(!(await cut('role')) && !(await cut('value')), `role "${role}": role cut ${await cut('role')}, value cut ${await cut('value')}`);
      }
      await editor.locator('[aria-label="Colour 2 name"]').fill('line');
      await editor.locator('[aria-label="Colour 2 value"]').fill('seafoam');
      await editor.locator('[aria-label="Spacing"]').fill('4, 8, 16, 24');
      await editor.locator('[aria-label="Principles"]').fill('Calm first\nSay less');
      await editor.locator('button:text-is("Save")').click();
      const error = editor.locator('[data-cx-ds-error]');
      check((await error.innerText()) === 'Colour "line" needs a hex or rgba value, not "seafoam".', `error ${await error.innerText()}`);
      check(sqlite(`SELECT name FROM canvix_design_systems WHERE id = '${newId}'`)[0].name === 'Brand 22', 'saved while wrong');
      await editor.locator('[aria-label="Colour 2 value"]').fill('rgba(255,255,255,0.12)');
      await shot('canvix-partner-brand-editor');
      await editor.locator('button:text-is("Save")').click();
      await editor.waitFor({ state: 'detached' });
      const row = await poll(() => sqlite(`SELECT name, data_json, builtin FROM canvix_design_systems WHERE id = '${newId}'`).find((r) => r.name === 'Harbour Night'), 'the saved system');
      const data = JSON.parse(row.data_json);
      check(row.builtin === 0 && JSON.stringify(data.colors) === JSON.stringify([{ name: 'bg', value: '#0b1622', role: 'background' }, { name: 'line', value: 'rgba(255,255,255,0.12)' }]),
        `stored colours ${row.data_json}`);
      check(JSON.stringify(data.spacing) === '[4,8,16,24]' && JSON.stringify(data.principles) === '["Calm first","Say less"]', `stored ${row.data_json}`);

      const item = brand.locator(`[data-cx-ds="${newId}"]`);
      await item.locator('button:has-text("Duplicate")').click();
      await poll(() => sqlite("SELECT id FROM canvix_design_systems WHERE name = 'Harbour Night copy' AND builtin = 0").length === 1, 'the copy');
      await item.locator('button[title="Seed these tokens as document variables"]').click();
      const applied = toastWith('success', 'Brand applied to document');
      await applied.waitFor({ timeout: 5000 });
      check((await applied.innerText()).includes('2 token(s) → variables'), `toast ${await applied.innerText()}`);
      const vars = await poll(() => {
        const v = storedDoc()?.variables ?? [];
        return v.some((x) => x.name === 'line') ? v : null;
      }, 'the applied variables');
      check(Object.values(vars.find((v) => v.name === 'bg').values)[0] === '#0b1622', 'bg replaced the existing variable of that name');
      check(vars.filter((v) => v.name === 'bg').length === 1, 'a second bg variable');

      await item.locator('button:has-text("Delete")').click();
      await tab.locator('[data-confirm-dialog] button:has-text("Delete")').click();
      await item.waitFor({ state: 'detached' });
      check(sqlite(`SELECT COUNT(*) AS n FROM canvix_design_systems WHERE id = '${newId}'`)[0].n === 0, 'the row stayed');
      check((await brand.locator('[data-cx-ds][data-builtin] button:has-text("Delete")').count()) === 0, 'a built-in offers Delete');
      await dismissToasts();
    });

    await test('"Brand from a website" reads the fetched page into an active system; a failed fetch shows its text', async () => {
      await need();
      const brand = panel().locator('[data-cx-brand]');
      const form = brand.locator('[data-cx-brand-website]');
      let asked = null;
      await tab.route('**/ipc/canvix_fetch_url', (route) => {
        asked = JSON.parse(route.request().postData());
        route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(fixtures('site.html')) });
      });
      await form.locator('[aria-label="Site URL"]').fill('https://www.harbour.example/');
      await form.locator('button:text-is("Extract")').click();
      const done = toastWith('success', 'Brand extracted');
      await done.waitFor({ timeout: 10_000 });
      await tab.unroute('**/ipc/canvix_fetch_url');
      check(asked.url === 'https://www.harbour.example/', `fetched ${JSON.stringify(asked)}`);
      check((await done.innerText()).includes('"Harbour Coffee" is now active'), `toast ${await done.innerText()}`);
      const active = brand.locator('[data-cx-ds][data-active]');
      check((await active.locator('button[aria-pressed="true"]').innerText()) === 'Harbour Coffee', 'the active system');
      const stored = JSON.parse(sqlite("SELECT data_json FROM canvix_design_systems WHERE name = 'Harbour Coffee'")[0].data_json);
      check(stored.colors[0].value === '#c2410c' && stored.fonts.display === 'Fraunces', `extracted ${JSON.stringify(stored)}`);
      check(sqlite("SELECT ds_id FROM canvix_active_design_system WHERE k = 'active'")[0].ds_id === stored.id, 'the stored active id');
      check((await tab.locator('[data-ran]').count()) === 0, 'the fetched page ran in the live document');

      await tab.route('**/ipc/canvix_fetch_url', (route) => route.fulfill({ status: 400, contentType: 'text/plain; charset=utf-8', body: 'HTTP 404 Not Found' }));
      await form.locator('[aria-label="Site URL"]').fill('nowhere.example');
      await form.locator('button:text-is("Extract")').click();
      const failed = toastWith('error', "Couldn't extract brand");
      await failed.waitFor({ timeout: 10_000 });
      await tab.unroute('**/ipc/canvix_fetch_url');
      check((await failed.innerText()).includes('HTTP 404 Not Found'), `failure ${await failed.innerText()}`);
      check((await form.locator('[aria-label="Site URL"]').inputValue()) === 'nowhere.example', 'the typed URL was lost');
      await dismissToasts();
    });
    await test('the Slide deck and Image generator start cards open a new design with the partner waiting for their brief', async () => {
      await need();
      for (const [card, mode] of [['deck', 'deck'], ['image', 'image']]) {
        const before = (await registry()).length;
        await win().locator('[data-canvix-home-tab]').click();
        await win().locator(`[data-canvix-start="${card}"]`).click();
        await poll(async () => (await registry()).length === before + 1, `the project of the ${card} card`);
        await win().locator('[data-canvix-editor]').waitFor({ timeout: 15_000 });
        await panel().locator(`[data-cx-mode="${mode}"][aria-pressed="true"]`).waitFor({ timeout: 10_000 });
        await panel().locator('[data-cx-partner-input]').waitFor();
      }
      check(!(await panel().innerText()).includes('Generating image'), 'the image card started a generation without a brief');
    });

    await test('the panel docks to the side of the canvas and floats back, its place kept under "cx-rail-ui"', async () => {
      await need();
      const stored = () => tab.evaluate(() => JSON.parse(localStorage.getItem('cx-rail-ui')));
      const floating = await panel().boundingBox();
      await panel().locator('[data-cx-partner-dock]').click();
      await panel().and(tab.locator('[data-docked]')).waitFor();
      const canvas = await win().locator('[data-canvix-svg]').boundingBox();
      const docked = await panel().boundingBox();
      check(Math.abs(docked.x + docked.width - (canvas.x + canvas.width)) <= 1 && docked.height > floating.height, `docked at ${JSON.stringify(docked)} over ${JSON.stringify(canvas)}`);
      await poll(async () => (await stored())?.docked === true, 'the stored dock');
      await shot('canvix-partner-docked');
      await tab.reload();
      await ready();
      await openCanvix();
      if (await win().locator('[data-canvix-home]').count()) await win().locator('[aria-label="Open Untitled"]').click();
      await panel().and(tab.locator('[data-docked]')).waitFor({ timeout: 15_000 });
      await panel().locator('[data-cx-partner-dock]').click();
      await poll(async () => (await stored())?.docked === false, 'the stored float');
      const back = await panel().boundingBox();
      check(Math.round(back.x) === Math.round(floating.x) && Math.round(back.width) === Math.round(floating.width), `floats at ${JSON.stringify(back)}, was ${JSON.stringify(floating)}`);

      // Ctrl+L belongs to Lumis: with Canvix focused it leaves the partner's panel as it is.
      // The key goes in as a page event: Chromium keeps a real Ctrl+L for its own location bar.
      await win().locator('[data-titlebar]').click({ position: { x: 200, y: 10 } });
      await tab.locator('section[data-window="canvix"][data-focused]').waitFor({ timeout: 5000 });
      await tab.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'l', code: 'KeyL', ctrlKey: true, bubbles: true, cancelable: true })));
      check((await panel().count()) === 1 && (await win().locator('[data-cx-partner-open]').count()) === 0, 'Ctrl+L closed the partner');
    });

    await test('keys typed during a turn stay in the field; failed canvas commands are shown; new shapes are brought into view', async () => {
      await need();
      await closeOverlay().catch(() => {});
      // A selected layer that Backspace on the canvas would delete, and the canvas's own keys.
      await win().locator('[data-canvix-svg]').click({ position: { x: 5, y: 5 } });
      await tab.keyboard.press('Control+KeyA');
      const before = shapesNow().length;
      const selected = await win().locator('[data-canvix-status] span:nth-child(2)').innerText();
      check(before > 0 && selected !== '0 selected', `nothing to select: ${before} shapes, ${selected}`);
      let release;
      heldReplies.gate = new Promise((r) => (release = r));
      try {
        await send('generate', 'a row of badges');
        await panel().locator('button:text-is("Stop")').waitFor({ timeout: 10_000 });
        const input = panel().locator('[data-cx-partner-input]');
        // Typed into the field while the partner works: a tool key, Delete's twin and more words.
        await tab.keyboard.type('i then r');
        await tab.keyboard.press('Backspace');
        await tab.keyboard.press('Escape');
        check(await input.evaluate((el) => el === document.activeElement), 'the field lost the keyboard during the turn');
        check((await input.inputValue()) === 'i then ', `field holds "${await input.inputValue()}"`);
        await tab.keyboard.press('Enter');
        check((await input.inputValue()) === 'i then ', 'Enter during the turn sent or cleared what waits');
        check((await tab.locator('text="Place image from Archives"').count()) === 0, 'the image picker opened');
        check((await win().locator('[data-canvix-status] span:nth-child(2)').innerText()) === selected, 'the selection changed');
        check(shapesNow().length === before && (await win().locator('[data-canvix-status] span:nth-child(3)').innerText()) === 'Select', 'a key reached the canvas');
      } finally {
        release?.();
        heldReplies.gate = null;
      }
      await idle();
      check(chatRequests.filter((r) => r.text.includes('row of badges')).length === 1, 'a second turn was sent');
      const warned = toastWith('warning', '2 canvas commands failed');
      await warned.waitFor({ timeout: 10_000 });
      const body = await warned.innerText();
      check(body.includes('addHexagon: unknown action: addHexagon') && body.includes('update: shape not found: no-such-shape'), `warning ${body}`);
      const badge = await poll(() => shapesNow().find((s) => s.name === 'Badge B'), 'the badges');
      // Far right of everything, yet in view once the turn ends.
      const drawn = await poll(async () => {
        const el = win().locator(`[data-shape-id="${badge.id}"]`);
        if (!(await el.count())) return null;
        const [b, c] = [await el.boundingBox(), await win().locator('[data-canvix-svg]').boundingBox()];
        return b && c && b.x >= c.x && b.y >= c.y && b.x + b.width <= c.x + c.width && b.y + b.height <= c.y + c.height ? b : null;
      }, 'Badge B inside the canvas view');
      check(drawn.width > 0, 'Badge B drawn empty');
      await shot('canvix-partner-failed-commands');
      // A mode chosen with the mouse hands the keyboard to the brief: the next key is no tool key.
      await panel().locator('[data-cx-partner-input]').fill('');
      await panel().locator('[data-cx-mode="variations"]').click();
      await tab.keyboard.type('r');
      check((await panel().locator('[data-cx-partner-input]').inputValue()) === 'r', 'the key after choosing a mode missed the brief');
      check((await win().locator('[data-canvix-status] span:nth-child(3)').innerText()) === 'Select', 'the key after choosing a mode chose a tool');
      await panel().locator('[data-cx-partner-input]').fill('');
      await dismissToasts();
    });

    await test('no uncaught error in the partner\'s tab', async () => {
      await need();
      const real = tabErrors.filter((t) => !t.includes('Failed to load resource'));
      check(real.length === 0, real.join('\n'));
    });
  } finally {
    await stop();
  }
}
