// Browser tests of the Canvix webpage overlay: the page in its isolated preview frames (external
// and module scripts, the host's commands out of reach), edit mode storing its edits in the design
// document, the external-link prompt, the video export and the overlay at Desktop and Mobile.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const PROJECT = '01JWEBPAGE0000000000000000';
const NAME = 'Webpage checks';

export default async function canvixWebpage({ page, test, check, harness, shotsDir, repo, origin, pollUntil, withoutCompanion }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const sql = (kind, query, values = []) =>
    page.evaluate(([k, q, v]) => window.__vorneHarness.invoke(`plugin:sql|${k}`, { db: 'sqlite:vorne.db', query: q, values: v }), [kind, query, values]);
  const stateValue = async (key) => {
    const r = await sql('select', 'SELECT value FROM app_state WHERE key = $1', [key]);
    check(r.ok, `select failed: ${r.error}`);
    return r.value[0]?.value ?? null;
  };
  const putState = async (key, value) => {
    const r = await sql('execute', 'INSERT INTO app_state (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value', [key, JSON.stringify(value)]);
    check(r.ok, `storing ${key}: ${r.error}`);
  };
  const poll = (fn, what, tries = 100) => pollUntil(fn, what, tries * 100);
  const parts = (p) => {
    const win = p.locator('section[data-window="canvix"]');
    const guard = p.frameLocator('[data-cx-webpage-frame]');
    return { win, overlay: win.locator('[data-cx-webpage]'), guard, content: guard.frameLocator('iframe') };
  };
  const { win, overlay, content } = parts(page);
  const storedPage = async () => JSON.parse((await stateValue(`canvix.project.${PROJECT}`)) ?? 'null')?.htmlArtifact ?? null;

  // The project with `html` as its open webpage, opened after a reload (of `p`) as a user would.
  const showPage = async (html, title, p = page) => {
    await page.addScriptTag({ content: harness });
    const stored = JSON.parse((await stateValue('canvix.projects')) ?? '{"registry":[]}');
    const now = Date.now();
    const registry = [{ id: PROJECT, name: NAME, createdAt: now, updatedAt: now }, ...stored.registry.filter((e) => e.id !== PROJECT)];
    await putState('canvix.projects', { ...stored, registry });
    await putState(`canvix.project.${PROJECT}`, {
      pages: [{ id: 'page-default', name: 'Page 1', shapes: [], past: [], future: [] }],
      activePageId: 'page-default',
      variables: [],
      modes: [{ id: 'mode-default', name: 'Default' }],
      activeModeId: 'mode-default',
      htmlArtifact: { version: 1, html, title, open: true },
    });
    if (p === page) await p.reload();
    else await p.goto(`${origin}/`);
    await p.waitForSelector('[data-desktop], [data-first-run]', { timeout: 15_000 });
    if (await p.locator('[data-first-run]').count()) await p.locator('[data-first-run] button:has-text("Skip sign-in")').click();
    await p.waitForSelector('[data-desktop]', { timeout: 15_000 });
    if (p === page) await page.addScriptTag({ content: harness });
    const { win: w, overlay: o } = parts(p);
    if ((await w.count()) === 0) await p.locator('nav[aria-label="Dock"] button[title="Canvix"]').click({ timeout: 10_000 });
    await w.locator('[data-canvix-app], [data-canvix-loading]').first().waitFor({ timeout: 15_000 });
    if ((await w.evaluate((el) => el.offsetWidth)) < 1300) await w.locator('button[title="Maximize"]').click();
    await w.locator(`[aria-label="Open ${NAME}"]`).click({ timeout: 15_000 });
    await o.waitFor({ timeout: 15_000 });
  };
  const editButton = overlay.locator('[data-cx-webpage-edit]');
  // The browser routes a click into the preview's frames by the last frame it drew; after a change
  // of layout a screenshot makes it draw one first.
  const clickInPreview = async (locator) => {
    await page.screenshot();
    await locator.click();
  };
  const waitReady = () => poll(async () => (await editButton.count()) === 1 && !(await editButton.isDisabled()), 'the preview to be ready');

  // In a browser of its own, with the content-security policies in force (the shared test browser
  // bypasses them) and the refusals they log kept off the main page's console.
  await test('the preview runs the page without its external and module scripts, shows its data images, and the page cannot reach the host', async () => {
    const { chromium } = await import('playwright-core');
    const browser = await chromium.launch({
      executablePath: process.env.VORNE_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const tab = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
    const { overlay, guard, content } = parts(tab);
    const requests = [];
    const onRequest = (r) => requests.push(r.url());
    tab.on('request', onRequest);
    const leak = 'canvix-webpage-leak';
    const html = `<!doctype html><html><head><meta name="viewport" content="width=device-width"><title>Isolation</title>
<script src="${origin}/assets/outside-script.js"></script></head>
<body><p id="out">waiting</p><p id="inline">waiting</p><p id="fetch">waiting</p>
<img id="pic" alt="dot" src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNgYPj/n4GBgYGJgYEBAB3fAv/kTNPMAAAAAElFTkSuQmCC">
<script>
  document.getElementById('out').textContent = 'page script ran';
  var s = document.createElement('script');
  s.textContent = "document.getElementById('inline').textContent = 'inserted script ran'";
  document.head.appendChild(s);
  if (document.getElementById('inline').textContent === 'waiting') document.getElementById('inline').textContent = 'inserted script blocked';
  fetch(${JSON.stringify(origin)} + '/ipc/plugin%3Asql%7Cexecute', { method: 'POST', body: JSON.stringify({ db: 'sqlite:vorne.db', query: "INSERT INTO app_state (key, value) VALUES ('${leak}', '1')", values: [] }) })
    .then(function (r) { document.getElementById('fetch').textContent = 'answered ' + r.status; }, function () { document.getElementById('fetch').textContent = 'fetch blocked'; });
</script>
<script type="module">import { x } from './x.js'; document.getElementById('out').textContent = x;</script>
</body></html>`;
    try {
      await withoutCompanion(tab, async () => {
        await showPage(html, 'Isolation', tab);
        await content.locator('#out').filter({ hasText: 'page script ran' }).waitFor({ timeout: 10_000 });
        await overlay.locator('[data-cx-webpage-error]').filter({ hasText: 'Isolated previews require standalone JavaScript, not module imports.' }).waitFor({ timeout: 10_000 });
        await content.locator('#fetch').filter({ hasText: /fetch blocked|answered/ }).waitFor({ timeout: 10_000 });
        check((await content.locator('#fetch').textContent()) === 'fetch blocked', `the page's fetch: ${await content.locator('#fetch').textContent()}`);
        check((await content.locator('script[src]').count()) === 0, 'the external script is still in the page');
        check((await content.locator('#inline').textContent()) === 'inserted script blocked', `an inserted inline script: ${await content.locator('#inline').textContent()}`);
        check(!requests.some((u) => u.includes('outside-script.js')), 'the external script was requested');
        // The page's own data images show: the content frame keeps the guard's policy too.
        await content.locator('#pic').waitFor();
        const pic = await poll(async () => {
          const p = await content.locator('#pic').evaluate((img) => ({ complete: img.complete, width: img.naturalWidth }));
          return p.complete && p;
        }, 'the data image to load or fail');
        check(pic.width === 2, `the data image did not load (natural width ${pic.width})`);
        check((await stateValue(leak)) === null, 'the page wrote to the database through the host');
        // Neither frame can read the studio: both run in opaque origins.
        check((await guard.locator('iframe').getAttribute('sandbox')) === 'allow-scripts', 'the content frame is not sandboxed to scripts only');
        check((await overlay.locator('[data-cx-webpage-frame]').getAttribute('sandbox')) === 'allow-scripts', 'the guard frame is not sandboxed to scripts only');
        await tab.screenshot({ path: join(shotsDir, 'canvix-webpage-isolation.png') });
      });
    } catch (e) {
      // This browser is not the runner's page: keep what it showed for the failure.
      await tab.screenshot({ path: join(shotsDir, 'canvix-webpage-isolation-failed.png') }).catch(() => {});
      throw e;
    } finally {
      await browser.close();
    }
  });

  const landing = readFileSync(join(repo, 'web/e2e/fixtures/canvix-webpage/landing.html'), 'utf8');

  await test('the overlay shows the page at Desktop and Mobile widths, saved in the project', async () => {
    await showPage(landing, 'Quillmail — private email');
    await waitReady();
    await content.locator('h1').waitFor();
    check((await overlay.locator('[data-cx-webpage-title]').textContent()) === 'Quillmail — private email', 'title');
    await overlay.locator('[data-cx-webpage-save]').filter({ hasText: 'Page saved in project' }).waitFor();
    check((await overlay.locator('button', { hasText: '⇩ Export' }).count()) === 1, 'no HTML export for a page');
    check((await overlay.locator('button', { hasText: 'Video' }).count()) === 0, 'a page without a canvas offers a video');
    await shot('canvix-webpage-desktop');
    await overlay.locator('button', { hasText: 'Mobile' }).click();
    const width = await overlay.locator('[data-cx-webpage-frame]').evaluate((el) => el.getBoundingClientRect().width);
    check(Math.round(width) === 390, `mobile width ${width}`);
    await poll(async () => !(await content.locator('nav .links').isVisible()), 'the mobile layout');
    await shot('canvix-webpage-mobile');
    await overlay.locator('button', { hasText: 'Desktop' }).click();
  });

  await test('"Bigger" on a 16 px paragraph stores 18px in the design document, without what the page script added', async () => {
    await waitReady();
    await editButton.click();
    await poll(async () => (await editButton.textContent()) === 'Editing', 'edit mode');
    await clickInPreview(content.locator('#lead'));
    const toolbar = overlay.locator('[data-cx-edit-toolbar]');
    await toolbar.waitFor({ timeout: 10_000 });
    await overlay.locator('[data-cx-inspector]').waitFor();
    check((await overlay.locator('[data-cx-inspector] label:has-text("Size") input').inputValue()) === '16px', 'the inspector does not show 16px');
    // The toolbar follows the paragraph as the page reflows beside the inspector.
    await poll(async () => {
      const lead = await content.locator('#lead').boundingBox();
      const bar = await toolbar.boundingBox();
      return Math.abs(lead.y - 42 - bar.y) <= 1;
    }, 'the toolbar 42 px above the paragraph', 30);
    await shot('canvix-webpage-editing');
    await toolbar.locator('button', { hasText: 'Bigger' }).click();
    const stored = await poll(async () => {
      const p = await storedPage();
      return p && /<p id="lead" style="font-size: 18px;">/.test(p.html) ? p : null;
    }, 'the edited page in the design document');
    check(stored.html.startsWith('<!doctype html>'), 'the stored page has no doctype');
    const extra = /data-vorne|vorne-preview|contenteditable|<div id="script-made"|<body[^>]*data-enhanced/.exec(stored.html);
    check(!extra, `the stored page carries ${extra?.[0]}`);
    check(/<script>\s*document\.body\.setAttribute/.test(stored.html), 'the page script lost its own type');
    check(stored.title === 'Quillmail — private email', `title ${stored.title}`);
    check(Math.round(parseFloat(await content.locator('#lead').evaluate((el) => getComputedStyle(el).fontSize))) === 18, 'the preview did not grow');
    await overlay.locator('[data-cx-webpage-save]').filter({ hasText: 'Page saved in project' }).waitFor({ timeout: 10_000 });
    await editButton.click();
    await overlay.locator('[data-cx-edit-toolbar]').waitFor({ state: 'detached' });
  });

  await test('an external link asks first; an in-page link only scrolls', async () => {
    // Leaving edit mode widens the page again; the links show once it has reflowed.
    const pricing = content.locator('a', { hasText: 'Pricing' });
    await poll(async () => {
      const a = await pricing.boundingBox();
      await page.waitForTimeout(150);
      const b = await pricing.boundingBox();
      return a && b && a.x === b.x && a.y === b.y;
    }, 'the links to settle');
    await clickInPreview(pricing);
    const dialog = page.locator('[data-confirm-dialog]');
    await dialog.locator('text=Open external link?').waitFor({ timeout: 5000 });
    check((await dialog.textContent()).includes('https://example.test/pricing'), 'the dialog does not name the link');
    await dialog.locator('button', { hasText: 'Cancel' }).click();
    await page.locator('[data-confirm-dialog]').waitFor({ state: 'detached' });
    await clickInPreview(content.locator('a', { hasText: 'See how it works' }));
    await poll(async () => (await content.locator('html').evaluate(() => window.scrollY)) > 100, 'the scroll to the features');
    check((await page.locator('[data-confirm-dialog]').count()) === 0, 'an in-page link asked to leave');
  });

  await test('a canvas animation is recorded to a video file', async () => {
    const motion = `<!doctype html><html><head><meta name="viewport" content="width=device-width"><title>Aurora Loop</title>
<style>html,body{margin:0;height:100%;background:#000}canvas{width:100%;height:100%;display:block}</style></head>
<body><canvas id="scene" width="320" height="180"></canvas><script>
var c = document.getElementById('scene'), g = c.getContext('2d'), t = 0;
function frame() { t += 1; g.fillStyle = 'hsl(' + (t % 360) + ',80%,50%)'; g.fillRect(0, 0, 320, 180); requestAnimationFrame(frame); }
frame();
</script></body></html>`;
    await showPage(motion, 'Aurora Loop');
    check((await editButton.count()) === 0, 'a canvas animation offers editing');
    const video = overlay.locator('[data-cx-webpage-video]');
    await poll(async () => (await content.locator('canvas').count()) === 1, 'the canvas');
    await page.waitForTimeout(500);
    const download = page.waitForEvent('download', { timeout: 30_000 });
    await video.click();
    await poll(async () => (await video.textContent()) === 'Recording…', 'the recording state');
    const file = await download;
    const name = file.suggestedFilename();
    check(/^aurora-loop\.(webm|mp4)$/.test(name), `file name ${name}`);
    const bytes = readFileSync(await file.path());
    const webm = bytes.subarray(0, 4).toString('hex') === '1a45dfa3';
    const mp4 = bytes.subarray(4, 8).toString('latin1') === 'ftyp';
    check(name.endsWith('.webm') ? webm : mp4, `the file is not a ${name.split('.').pop()} video`);
    check(bytes.length > 1000, `only ${bytes.length} bytes`);
    await page.locator('text=Exported video').waitFor({ timeout: 10_000 });
  });

  await test('a page that navigates away is reported after the guard gets no answer', async () => {
    const away = `<!doctype html><html><head><meta name="viewport" content="width=device-width"><title>Runaway</title></head>
<body><p>Leaving…</p><script>setTimeout(function () { location.href = 'about:blank'; }, 300);</script></body></html>`;
    await showPage(away, 'Runaway');
    const error = overlay.locator('[data-cx-webpage-error]');
    await error.filter({ hasText: 'Preview stopped responding or navigated away. Close and reopen it to retry.' }).waitFor({ timeout: 15_000 });
  });

  // Later tests load Canvix's code afresh: the window closes and the page starts again without it.
  await win.click({ position: { x: 200, y: 10 } });
  await page.locator('header [data-menu="Window"]').click();
  await page.locator('header [role="menu"] button:has-text("Close Window")').click();
  await win.waitFor({ state: 'detached', timeout: 10_000 });
  await poll(async () => !JSON.parse((await stateValue('shell.windows')) ?? '[]').some((w) => w.app === 'canvix'), 'the closed window to be stored');
  await page.reload();
  await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
  await page.addScriptTag({ content: harness });
}
