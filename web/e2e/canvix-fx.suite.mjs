// Browser tests of Canvix's motion effects: a new FX project renders its gradient, a preset
// replaces the scene, the inspector binds and keys a param, an image dropped on the stage becomes
// a layer, the agents' FX tools through a real MCP client, and the exported HTML page plays on
// its own in a fresh page.
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

export default async function canvixFx({ page, test, check, harness, shotsDir, scratch, env, bridge, buildDir, repo }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const dbPath = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db');
  const sql = (kind, query, values = []) =>
    page.evaluate(([k, q, v]) => window.__vorneHarness.invoke(`plugin:sql|${k}`, { db: 'sqlite:vorne.db', query: q, values: v }), [kind, query, values]);
  const stateValue = async (key) => {
    const r = await sql('select', 'SELECT value FROM app_state WHERE key = $1', [key]);
    check(r.ok, `select failed: ${r.error}`);
    return r.value[0]?.value ?? null;
  };
  const poll = async (fn, what, tries = 100) => {
    for (let i = 0; i < tries; i++) {
      const v = await fn();
      if (v) return v;
      await page.waitForTimeout(100);
    }
    throw new Error(`timed out waiting for ${what}`);
  };
  const win = page.locator('section[data-window="canvix"]');
  const studio = win.locator('[data-fx-studio]');
  const openCanvix = async () => {
    if ((await win.count()) === 0) await page.locator('nav[aria-label="Dock"] button[title="Canvix"]').click({ timeout: 10_000 });
    await win.locator('[data-canvix-app], [data-canvix-loading]').first().waitFor({ timeout: 15_000 });
    if ((await win.evaluate((el) => el.offsetWidth)) < 1300) await win.locator('button[title="Maximize"]').click();
  };
  const activeId = () => win.locator('[data-canvix-tab].border-fuchsia-400\\/60').getAttribute('data-canvix-tab');
  const storedScene = async (id) => {
    const v = await stateValue(`canvix.fx.${id}`);
    return v ? JSON.parse(v).scene : null;
  };
  // Pixels of the stage canvas that differ from the scene background.
  const litPixels = () =>
    studio.locator('[data-fx-canvas]').evaluate((cv) => {
      const c = document.createElement('canvas');
      c.width = 64;
      c.height = 36;
      const g = c.getContext('2d');
      g.drawImage(cv, 0, 0, 64, 36);
      const d = g.getImageData(0, 0, 64, 36).data;
      let lit = 0;
      for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - 10) + Math.abs(d[i + 1] - 10) + Math.abs(d[i + 2] - 18) > 24) lit++;
      return lit;
    });
  const mcpCall = async (name, args) => {
    check(bridge, 'the test host did not announce its UI bridge');
    const sdk = join(repo, 'native/tests/peers/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/client');
    const { Client } = await import(join(sdk, 'index.js'));
    const { StdioClientTransport } = await import(join(sdk, 'stdio.js'));
    const transport = new StdioClientTransport({
      command: join(buildDir, 'vorne-terminal'),
      args: ['--mcp-serve'],
      env: { ...env, VORNE_BRIDGE_PORT: bridge.port, VORNE_BRIDGE_TOKEN: bridge.token, VORNE_DB_PATH: dbPath },
      stderr: 'pipe',
    });
    const client = new Client({ name: 'canvix-fx-e2e', version: '1.0.0' });
    await client.connect(transport);
    try {
      const r = await client.callTool({ name, arguments: args });
      return { isError: r.isError === true, text: r.content?.[0]?.text ?? '' };
    } finally {
      await client.close();
    }
  };

  await page.addScriptTag({ content: harness });
  let fxId = null;

  await test('the Motion card starts an FX project whose gradient layer draws on the stage', async () => {
    await openCanvix();
    await win.locator('[data-canvix-start="fx"]').click();
    await studio.waitFor({ timeout: 15_000 });
    fxId = await activeId();
    check(fxId, 'no active FX tab');
    check((await studio.locator('[data-fx-layer]').allTextContents()).join('|').includes('Gradient'), 'no Gradient layer');
    const lit = await poll(async () => ((await litPixels()) > 500 ? await litPixels() : 0), 'gradient pixels');
    check(lit > 500, `only ${lit} lit pixels`);
    const scene = await poll(() => storedScene(fxId), 'the stored scene');
    check(scene.layers.length === 1 && scene.layers[0].effectId === 'gradient', `stored ${JSON.stringify(scene.layers)}`);
  });

  await test('"Synthwave sunset" from the effect browser loads four layers', async () => {
    await studio.getByRole('button', { name: 'Add layer' }).click();
    const browser = studio.locator('[data-fx-browser]');
    await browser.waitFor();
    await shot('canvix-fx-browser');
    await browser.getByRole('button', { name: '✦ Presets' }).click();
    await browser.locator('[data-fx-preset="Synthwave sunset"]').click();
    await poll(async () => (await studio.locator('[data-fx-layer]').count()) === 4, 'four layers');
    const scene = await poll(async () => {
      const s = await storedScene(fxId);
      return s?.layers.length === 4 ? s : null;
    }, 'the stored preset');
    check(scene.background === '#0b0220', `background ${scene.background}`);
    await page.waitForTimeout(1200);
    check((await litPixels()) > 500, 'the preset draws nothing');
    await shot('canvix-fx-synthwave');
  });

  await test('the inspector binds a param and keys it; the chips show on the stored layer', async () => {
    await studio.locator('[data-fx-layer="Bloom"]').click();
    const row = studio.locator('[data-fx-param="intensity"]');
    await row.locator('button[title="Bind to mouse / hover / appear"]').click();
    await studio.locator('[data-fx-binding="intensity"]').waitFor();
    await row.locator('button[title="Add keyframe at the current time"]').click();
    const layer = await poll(async () => {
      const s = await storedScene(fxId);
      const l = s?.layers.find((x) => x.effectId === 'bloom');
      return l?.bindings?.intensity && l?.keyframes?.intensity ? l : null;
    }, 'the stored binding and key');
    check(layer.bindings.intensity.source === 'mouseX' && layer.bindings.intensity.amount === 0.5, JSON.stringify(layer.bindings));
    check(row.locator('button', { hasText: '◆ ' }).first(), 'no keyframe chip');
    await shot('canvix-fx-inspector');
  });

  await test('a dropped PNG becomes an image layer named after it', async () => {
    const png = Buffer.from(
      'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFklEQVR4nGP8z8DwnwEIGBkZGRgYGQAfAAQBAXk5yc8AAAAASUVORK5CYII=',
      'base64',
    );
    const dt = await page.evaluateHandle((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const d = new DataTransfer();
      d.items.add(new File([bytes], 'dot.png', { type: 'image/png' }));
      return d;
    }, png.toString('base64'));
    await studio.locator('[data-drop-zone="canvix-fx-artboard"]').dispatchEvent('drop', { dataTransfer: dt });
    await studio.locator('[data-fx-layer="dot.png"]').waitFor({ timeout: 10_000 });
  });

  await test('the FX tools answer through the UI bridge', async () => {
    const add = await mcpCall('vorne_fx_add_layer', { effectId: 'vignette', params: { amount: 7 } });
    check(!add.isError, add.text);
    const r = JSON.parse(add.text);
    check(r.ok && r.layerId, add.text);
    const got = JSON.parse((await mcpCall('vorne_fx_get_scene', {})).text);
    const v = got.layers.find((l) => l.id === r.layerId);
    check(v && v.params.amount === 1 && v.name === 'Vignette 2', JSON.stringify(v));
    const bad = JSON.parse((await mcpCall('vorne_fx_add_layer', { effectId: 'nope' })).text);
    check(bad.ok === false && bad.error === 'unknown effectId "nope" — see the catalog', JSON.stringify(bad));
  });

  await test('the exported HTML page renders the scene in a fresh page', async () => {
    const dir = join(scratch, 'fx-export');
    mkdirSync(dir, { recursive: true });
    const file = join(dir, 'fx-scene.html');
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 15_000 }),
      (async () => {
        await studio.getByRole('button', { name: 'Export / import' }).click();
        await studio.getByRole('button', { name: 'HTML embed (standalone)' }).click();
      })(),
    ]);
    await download.saveAs(file);
    const page2Html = readFileSync(file, 'utf8');
    const fresh = await page.context().newPage();
    try {
      await fresh.setContent(page2Html);
      await fresh.waitForTimeout(1500);
      check(await fresh.evaluate(() => !!window.__FX_DATA__ && !!document.getElementById('fx')), 'no player data');
      const lit = await fresh.locator('#fx').evaluate((cv) => {
        const c = document.createElement('canvas');
        c.width = 64;
        c.height = 36;
        const g = c.getContext('2d');
        g.drawImage(cv, 0, 0, 64, 36);
        const d = g.getImageData(0, 0, 64, 36).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 60) n++;
        return n;
      });
      check(lit > 200, `the exported page drew ${lit} lit pixels`);
      await fresh.screenshot({ path: join(shotsDir, 'canvix-fx-export.png') });
    } finally {
      await fresh.close();
    }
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
