// Browser tests of Canvix's motion effects: a new FX project renders its gradient, a preset
// replaces the scene, the inspector binds and keys a param, an image dropped on the stage becomes
// a layer that moves with its handles, the shader editor checks a custom layer, FX Assist answers,
// the agents' FX tools through a real MCP client, the exported HTML page plays on its own in a
// fresh page, a video layer plays its clip, the recorded loop is a video ffprobe reads, and a
// snapshot lands in a design project.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export default async function canvixFx({ page, test, check, harness, shotsDir, scratch, env, bridge, buildDir, repo, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const dbPath = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db');
  const sql = (kind, query, values = []) =>
    page.evaluate(([k, q, v]) => window.__vorneHarness.invoke(`plugin:sql|${k}`, { db: 'sqlite:vorne.db', query: q, values: v }), [kind, query, values]);
  const stateValue = async (key) => {
    const r = await sql('select', 'SELECT value FROM app_state WHERE key = $1', [key]);
    check(r.ok, `select failed: ${r.error}`);
    return r.value[0]?.value ?? null;
  };
  const poll = (fn, what, tries = 100) => pollUntil(fn, what, tries * 100);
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
  // Pixels the stage drew that differ from the scene background.
  const litPixels = () =>
    studio.locator('[data-fx-canvas]').evaluate((cv) => {
      const c = document.createElement('canvas');
      c.width = 64;
      c.height = 36;
      const g = c.getContext('2d');
      g.drawImage(cv, 0, 0, 64, 36);
      const d = g.getImageData(0, 0, 64, 36).data;
      let lit = 0;
      // Neither the scene background nor the black of a canvas never drawn on.
      for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - 10) + Math.abs(d[i + 1] - 10) + Math.abs(d[i + 2] - 18) > 24 && d[i] + d[i + 1] + d[i + 2] > 40) lit++;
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
    // The thumbnails render a few at a time; the shot waits until the first screenful shows.
    await poll(async () => (await browser.locator('[data-fx-thumb="ready"]').count()) >= 16, 'effect thumbnails', 600);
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
    // Two keys a moment apart on the running clock.
    await row.locator('button[title="Add keyframe at the current time"]').click();
    await page.waitForTimeout(700);
    await row.locator('button[title="Add keyframe at the current time"]').click();
    const layer = await poll(async () => {
      const s = await storedScene(fxId);
      const l = s?.layers.find((x) => x.effectId === 'bloom');
      return l?.bindings?.intensity && l?.keyframes?.intensity?.length === 2 ? l : null;
    }, 'the stored binding and keys');
    check(layer.bindings.intensity.source === 'mouseX' && layer.bindings.intensity.amount === 0.5, JSON.stringify(layer.bindings));
    check((await row.locator('[data-fx-key]').count()) === 2, 'the keyframe chips are missing');
    await shot('canvix-fx-inspector');
  });

  await test('number fields take a value typed digit by digit whose first digits lie below the minimum', async () => {
    await studio.getByRole('button', { name: 'Add layer' }).click();
    await studio.locator('[data-fx-effect="metaballs"]').click();
    const metaballs = await poll(async () => (await storedScene(fxId))?.layers.find((l) => l.effectId === 'metaballs'), 'the metaballs layer');
    // field, typed text, stored value, where the stored value is read
    const cases = [
      [studio.locator('[data-fx-param="size"] input[aria-label="Size"]'), '0.15', 0.15, (s) => s.layers.find((l) => l.id === metaballs.id)?.params.size],
      [studio.locator('[data-fx-timeline] input[aria-label="Loop duration"]'), '0.75', 0.75, (s) => s.duration],
      // Above the range: clamped once, when the edit is committed.
      [studio.locator('[data-fx-param="size"] input[aria-label="Size"]'), '0.9', 0.3, (s) => s.layers.find((l) => l.id === metaballs.id)?.params.size],
    ];
    for (const [field, typed, want, read] of cases) {
      await field.click();
      await field.press('Control+a');
      await field.pressSequentially(typed, { delay: 30 });
      check((await field.inputValue()) === typed, `while typing ${typed} the field shows ${await field.inputValue()}`);
      await field.press('Tab');
      await poll(async () => read(await storedScene(fxId)) === want, `${typed} stored as ${want}`);
    }
  });

  await test('a dropped PNG joins the media library and becomes an image layer named after it', async () => {
    const file = join(scratch, 'dot.png');
    writeFileSync(file, readFileSync(join(shotsDir, 'canvix-fx-synthwave.png')));
    const box = await studio.locator('[data-fx-canvas]').boundingBox();
    const dpr = await page.evaluate(() => window.devicePixelRatio);
    const position = { x: (box.x + box.width / 2) * dpr, y: (box.y + box.height / 2) * dpr };
    const r = await page.evaluate((p) => window.__vorneHarness.invoke('plugin:event|emit', { event: 'vorne://file-drop', payload: p }), { paths: [file], position });
    check(r.ok, `emit: ${r.error}`);
    await studio.locator('[data-fx-layer="dot.png"]').waitFor({ timeout: 10_000 });
    const layer = await poll(async () => (await storedScene(fxId))?.layers.find((l) => l.name === 'dot.png'), 'the stored image layer');
    check(layer.effectId === 'srcImage' && !layer.params.file.startsWith('data:'), `stored ${JSON.stringify(layer.params).slice(0, 200)}`);
    const rows = await sql('select', 'SELECT kind FROM assets WHERE file_path = $1', [layer.params.file]);
    check(rows.ok && rows.value[0]?.kind === 'image', `asset row ${JSON.stringify(rows)}`);
  });

  await test('dragging the selected image layer on the stage moves it; its corner scales it', async () => {
    const move = studio.locator('[data-fx-handles="dot.png"] [data-fx-handle="move"]');
    await move.waitFor({ timeout: 10_000 });
    const canvas = await studio.locator('[data-fx-canvas]').boundingBox();
    const b = await move.boundingBox();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    await page.mouse.down();
    await page.mouse.move(b.x + b.width / 2 + canvas.width * 0.2, b.y + b.height / 2 - canvas.height * 0.1, { steps: 5 });
    await page.mouse.up();
    const moved = await poll(async () => {
      const l = (await storedScene(fxId))?.layers.find((x) => x.name === 'dot.png');
      return l && Math.abs(l.params.x - 0.7) < 0.02 ? l : null;
    }, 'the moved layer');
    check(Math.abs(moved.params.y - 0.6) < 0.02, `moved to ${moved.params.x}, ${moved.params.y}`);
    const corner = await studio.locator('[data-fx-handles="dot.png"] [data-fx-handle="corner"]').last().boundingBox();
    await page.mouse.move(corner.x + corner.width / 2, corner.y + corner.height / 2);
    await page.mouse.down();
    const c = { x: canvas.x + canvas.width * 0.7, y: canvas.y + canvas.height * 0.4 };
    const half = b.height / 4;
    await page.mouse.move(c.x + half, c.y + half, { steps: 5 });
    await page.mouse.up();
    const scaled = await poll(async () => {
      const l = (await storedScene(fxId))?.layers.find((x) => x.name === 'dot.png');
      return l && l.params.scale < 0.6 ? l : null;
    }, 'the scaled layer');
    check(scaled.params.scale > 0.4, `scale ${scaled.params.scale}`);
  });

  await test('a custom layer opens in the shader editor, which checks its code and keeps it when generation fails', async () => {
    const add = JSON.parse((await mcpCall('vorne_fx_add_custom_shader', {
      name: 'Tint', glsl: 'vec4 fxMain(vec2 uv) { vec4 c = texture(uTex, uv); return vec4(c.rgb * u_colorA, 1.0); }',
    })).text);
    check(add.ok, JSON.stringify(add));
    await studio.locator('[data-fx-layer="Tint"]').click();
    await studio.getByRole('button', { name: 'Edit shader… (GLSL / Claude)' }).click();
    const editor = studio.locator('[data-fx-shader-editor]');
    await editor.locator('.monaco-editor').waitFor({ timeout: 20_000 });
    await editor.getByRole('button', { name: 'Validate' }).click();
    await poll(async () => (await editor.locator('[data-fx-compile-log]').textContent()).includes('compiles clean'), 'a clean check');
    await shot('canvix-fx-shader-editor');
    try {
      // The stand-in model gives no usable answer: the failure shows and the code stays.
      await editor.getByPlaceholder('Describe an effect — e.g. “melting VHS glitch with magenta ghosting”').fill('melting VHS glitch');
      await editor.getByRole('button', { name: 'Generate' }).click();
      await page.locator('[data-toast="error"]', { hasText: 'Shader generation failed' }).waitFor({ timeout: 30_000 });
      check((await editor.locator('.monaco-editor .view-lines').textContent()).includes('u_colorA'), 'the code changed');
    } finally {
      // The error toast sits over the dialog's close button and later the Assist panel's.
      const dismiss = page.locator('[data-toast="error"] button[title="Dismiss"]');
      for (let i = 0; i < 5 && (await dismiss.count()); i++) await dismiss.first().click({ timeout: 2000 }).catch(() => {});
      await editor.getByRole('button', { name: 'Close' }).click();
      await editor.waitFor({ state: 'detached' });
    }
  });

  await test('FX Assist sends an example and shows the reply', async () => {
    await studio.getByRole('button', { name: '✦ Assist' }).click();
    const panel = studio.locator('[data-fx-assist]');
    await panel.waitFor();
    await panel.getByRole('button', { name: 'glitchy VHS nightclub loop' }).click();
    await panel.locator('[data-fx-assist-item="user"]').waitFor();
    await panel.locator('[data-fx-assist-item="assistant"]').waitFor({ timeout: 30_000 });
    await poll(async () => (await panel.getByRole('button', { name: 'Stop response' }).count()) === 0, 'the turn to end');
    await shot('canvix-fx-assist');
    await panel.getByRole('button', { name: 'Close' }).click();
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

  await test('one loop records as a video file ffprobe reads', async () => {
    // A small scene keeps the software-rendered frames coming during the recording.
    await studio.getByLabel('Width').fill('320');
    await studio.getByLabel('Width').press('Enter');
    await studio.getByLabel('Height').fill('180');
    await studio.getByLabel('Height').press('Enter');
    await studio.locator('input[title="Loop duration (seconds)"]').fill('2');
    await studio.locator('input[title="Loop duration (seconds)"]').press('Enter');
    await poll(async () => {
      const s = await storedScene(fxId);
      return s?.duration === 2 && s.width === 320 && s.height === 180;
    }, 'the smaller, shorter scene');
    const downloaded = page.waitForEvent('download', { timeout: 30_000 });
    await studio.getByRole('button', { name: 'Export / import' }).click();
    await studio.getByRole('button', { name: 'Video (one loop)' }).click();
    // A refusal shows as an error toast long before the download would time out.
    const refused = page.locator('[data-toast="error"]').first().waitFor({ timeout: 30_000 }).then(async () => {
      const text = await page.locator('[data-toast="error"]').first().textContent();
      const frames = await page.evaluate(() => new Promise((r) => {
        let n = 0;
        const f = () => { n++; requestAnimationFrame(f); };
        requestAnimationFrame(f);
        setTimeout(() => r(n), 1000);
      }));
      throw new Error(`video export refused: ${text} (${frames} animation frames a second)`);
    }, () => new Promise(() => {}));
    const download = await Promise.race([downloaded, refused]);
    const name = download.suggestedFilename();
    check(/^fx-scene\.(webm|mp4)$/.test(name), `file ${name}`);
    const file = join(scratch, name);
    await download.saveAs(file);
    const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_format', '-show_streams', '-of', 'json', file], { encoding: 'utf8' }));
    const video = probe.streams.find((s) => s.codec_type === 'video');
    check(video && video.width === 320 && video.height === 180, `streams ${JSON.stringify(probe.streams)}`);
    check(probe.format.format_name.includes(name.endsWith('.webm') ? 'webm' : 'mp4'), `format ${probe.format.format_name}`);
  });

  await test('the exported HTML page renders the scene in a fresh page', async () => {
    const dir = join(scratch, 'fx-export');
    mkdirSync(dir, { recursive: true });
    const file = join(dir, 'fx-scene.html');
    const [download] = await Promise.all([
      // The page's sources are drawn and encoded first, which takes a while on a busy software renderer.
      page.waitForEvent('download', { timeout: 60_000 }),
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
      check(await fresh.evaluate(() => !!window.__FX_DATA__ && !!document.getElementById('fx')), 'no player data');
      // The player draws once its scene is built, which a busy software renderer takes a while for.
      const litPixels = () => fresh.locator('#fx').evaluate((cv) => {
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
      await poll(async () => (await litPixels()) > 200, 'more than 200 lit pixels on the exported page');
      await fresh.screenshot({ path: join(shotsDir, 'canvix-fx-export.png') });
    } finally {
      await fresh.close();
      // The desktop page went to the background behind the fresh one; its stage draws only in front.
      await page.bringToFront();
    }
  });

  await test('a video layer plays its stored file on the stage', async () => {
    const clip = join(scratch, 'red.webm');
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=red:size=160x90:rate=10', '-t', '2', '-c:v', 'libvpx', '-y', clip]);
    const stored = await page.evaluate((p) => window.__vorneHarness.invoke('asset_store_file', { sourcePath: p }), clip);
    check(stored.ok && stored.value.kind === 'video', JSON.stringify(stored));
    const add = JSON.parse((await mcpCall('vorne_fx_add_layer', { effectId: 'srcVideo', params: { file: stored.value.filePath, scale: 2 } })).text);
    check(add.ok, JSON.stringify(add));
    // On top of the stack and filling the stage, the clip's red is what the stage shows.
    await poll(() => studio.locator('[data-fx-canvas]').evaluate((cv) => {
      const c = document.createElement('canvas');
      c.width = 16;
      c.height = 9;
      const g = c.getContext('2d');
      g.drawImage(cv, 0, 0, 16, 9);
      const [r, gr, b] = g.getImageData(8, 4, 1, 1).data;
      return r > 180 && gr < 80 && b < 80;
    }), 'the red clip on the stage', 300);
    check((await mcpCall('vorne_fx_remove_layer', { layerId: add.layerId })).text.includes('"ok":true'), 'the video layer stayed');
  });

  await test('"Place in design canvas" puts the snapshot at its own aspect, 512 on its longer side, centred on (500, 350) in a design project', async () => {
    await studio.getByRole('button', { name: 'Export / import' }).click();
    await studio.getByRole('button', { name: 'Place in design canvas' }).click();
    await win.locator('[data-canvix-canvas]').waitFor({ timeout: 15_000 });
    const designId = await activeId();
    check(designId && designId !== fxId, 'no design project became active');
    const image = await poll(async () => {
      const v = await stateValue(`canvix.project.${designId}`);
      if (!v) return null;
      const doc = JSON.parse(v);
      return doc.pages.find((p) => p.id === doc.activePageId).shapes.find((s) => s.kind === 'image' && /^fx-snapshot-\d+\.png$/.test(s.name));
    }, 'the placed snapshot');
    // The stored PNG's own size: the placed box keeps its aspect.
    const head = readFileSync(image.filePath).subarray(16, 24);
    const [pw, ph] = [head.readUInt32BE(0), head.readUInt32BE(4)];
    const k = 512 / Math.max(pw, ph);
    check(image.w === Math.round(pw * k) && image.h === Math.round(ph * k) && image.x === Math.round(500 - image.w / 2) && image.y === Math.round(350 - image.h / 2),
      `placed ${JSON.stringify(image)} for a ${pw} × ${ph} snapshot`);
    const rows = await sql('select', 'SELECT kind, original_name FROM assets WHERE id = $1', [image.assetId]);
    check(rows.ok && rows.value[0]?.kind === 'image' && rows.value[0].original_name === image.name, `asset row ${JSON.stringify(rows)}`);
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
