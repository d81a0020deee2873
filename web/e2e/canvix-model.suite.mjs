// Browser tests of Canvix's procedural 3D models: a new model project draws its viewport, a large
// reference image is stored as a PNG of at most 2,048 px, the agents' model tools build a sheet
// through a real MCP client and the render review returns a PNG comparison sheet, Model Assist
// runs its rounds on the fake Claude, and "Place in design" puts the snapshot into a design.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

/** Width and height from a PNG file's header; null when the bytes are not a PNG. */
function pngSize(bytes) {
  const sig = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (bytes.length < 24 || !sig.every((b, i) => bytes[i] === b) || bytes.toString('ascii', 12, 16) !== 'IHDR') return null;
  return { w: bytes.readUInt32BE(16), h: bytes.readUInt32BE(20) };
}

export default async function canvixModel({ page, test, check, harness, shotsDir, env, bridge, buildDir, repo, pollUntil }) {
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
  const studio = win.locator('[data-model-studio]');
  const openCanvix = async () => {
    if ((await win.count()) === 0) await page.locator('nav[aria-label="Dock"] button[title="Canvix"]').click({ timeout: 10_000 });
    await win.locator('[data-canvix-app], [data-canvix-loading]').first().waitFor({ timeout: 15_000 });
    if ((await win.evaluate((el) => el.offsetWidth)) < 1300) await win.locator('button[title="Maximize"]').click();
  };
  const activeId = () => win.locator('[data-canvix-tab].border-fuchsia-400\\/60').getAttribute('data-canvix-tab');
  const storedDoc = async (id) => {
    const v = await stateValue(`canvix.model.${id}`);
    return v ? JSON.parse(v) : null;
  };
  // Bright pixels of the viewport as a screenshot shows it (the model, not the dark backdrop and grid).
  const litPixels = async () => {
    const png = await studio.locator('[data-model-viewport]').screenshot();
    return page.evaluate(async (b64) => {
      const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${b64}`)).blob());
      const c = document.createElement('canvas');
      c.width = 96;
      c.height = 64;
      const g = c.getContext('2d');
      g.drawImage(bitmap, 0, 0, 96, 64);
      const d = g.getImageData(0, 0, 96, 64).data;
      let lit = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 150) lit++;
      return lit;
    }, png.toString('base64'));
  };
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
    const client = new Client({ name: 'canvix-model-e2e', version: '1.0.0' });
    await client.connect(transport);
    try {
      const r = await client.callTool({ name, arguments: args });
      const text = r.content?.[0]?.text ?? '';
      check(r.isError !== true, `${name}: ${text}`);
      return JSON.parse(text);
    } finally {
      await client.close();
    }
  };

  await page.addScriptTag({ content: harness });
  let modelId = null;

  await test('the 3D model card starts a model project with its viewport and Model Assist', async () => {
    await openCanvix();
    await win.locator('[data-canvix-start="model"]').click();
    await studio.waitFor({ timeout: 15_000 });
    modelId = await activeId();
    check(modelId, 'no active model tab');
    await studio.locator('[data-model-canvas]').waitFor();
    check((await studio.locator('[data-model-progress]').textContent()) === '0/8 passes · blockout', await studio.locator('[data-model-progress]').textContent());
    const assist = studio.locator('[data-model-assist]');
    check((await assist.textContent()).includes('blockout → structure → form → material → surface → lighting → interaction → optimization'), 'no pass order');
    check(await assist.locator('[data-model-assist-input]').isDisabled(), 'the input takes text without a reference');
    const doc = await poll(() => storedDoc(modelId), 'the stored model');
    check(doc.spec.schemaVersion === '2.0' && doc.reference === null, JSON.stringify(doc).slice(0, 200));
  });

  await test('a 3000 × 1500 reference is stored as a PNG of at most 2,048 px', async () => {
    const bytes = await page.evaluate(async () => {
      const c = document.createElement('canvas');
      c.width = 3000;
      c.height = 1500;
      const g = c.getContext('2d');
      g.fillStyle = '#e8e4dc';
      g.fillRect(0, 0, 3000, 1500);
      g.fillStyle = '#8a5a2b';
      g.fillRect(1000, 500, 1000, 700);
      g.fillStyle = '#c9a43a';
      g.fillRect(950, 380, 1100, 140);
      const blob = await new Promise((r) => c.toBlob(r, 'image/jpeg', 0.9));
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    });
    await studio.locator('[data-model-reference-input]').setInputFiles({ name: 'treasure-chest.jpg', mimeType: 'image/jpeg', buffer: Buffer.from(bytes) });
    const doc = await poll(async () => {
      const d = await storedDoc(modelId);
      return d?.reference ? d : null;
    }, 'the stored reference');
    check(doc.reference.w === 2048 && doc.reference.h === 1024, JSON.stringify(doc.reference));
    check(doc.spec.sourceImage.startsWith('data:image/png;base64,'), doc.spec.sourceImage.slice(0, 40));
    check(doc.spec.name === 'treasure-chest', doc.spec.name);
    check(existsSync(doc.reference.filePath), `no file at ${doc.reference.filePath}`);
    const size = pngSize(readFileSync(doc.reference.filePath));
    check(size && size.w === 2048 && size.h === 1024, `stored file ${JSON.stringify(size)}`);
    await win.getByRole('button', { name: 'Replace reference' }).waitFor();
  });

  await test('the model tools build the sheet and model_request_render returns a PNG comparison sheet', async () => {
    const tools = [
      ['vorne_model_set_object_class', { primaryType: 'treasure chest', primaryDomain: 'object' }],
      ['vorne_model_set_complexity', { tier: 'moderate' }],
      ['vorne_model_add_material', { id: 'wood', baseColor: '#8a5a2b', roughnessBase: 0.7 }],
      ['vorne_model_add_material', { id: 'gold', baseColor: '#c9a43a', roughnessBase: 0.3, metalness: 0.9 }],
      ['vorne_model_add_component', { name: 'Body', level: 'macro', primitive: 'box', materialId: 'wood', width: 1.4, height: 0.8, depth: 0.9 }],
      ['vorne_model_add_component', { name: 'Lid trim', level: 'macro', primitive: 'box', materialId: 'gold', position: [0, 0.5, 0], width: 1.5, height: 0.2, depth: 1 }],
    ];
    for (const [name, args] of tools) {
      check((await mcpCall(name, args)).ok === true, name);
      // An agent thinks between its calls; the first part waits here for its first drawing (the
      // software renderer of the tests compiles its shaders meanwhile).
      if (name === 'vorne_model_add_component') await poll(async () => (await litPixels()) > 50, 'the first part drawn', 150);
    }
    const missing = await mcpCall('vorne_model_add_material_override', { materialId: 'nope', kind: 'stain', region: { x: 0, y: 0, w: 1, h: 1 } });
    check(missing.ok === false && missing.error === 'unknown materialId', JSON.stringify(missing));
    // While the studio is idle it prepares the review shot, on a timer set when the model was
    // built; a timer of the page set now runs after it, and an idle callback after its work.
    await page.evaluate(() => new Promise((r) => setTimeout(() => requestIdleCallback(r, { timeout: 60_000 }), 2500)));
    const render = await mcpCall('vorne_model_request_render', { multiAngle: true });
    check(render.ok === true && render.pass === 'blockout', JSON.stringify(render).slice(0, 300));
    check(typeof render.divineEye?.silhouetteIoU === 'number' && typeof render.divineEye.overall === 'number', JSON.stringify(render.divineEye));
    check(render.multiAngle?.angles?.length === 3, JSON.stringify(render.multiAngle));
    check(/\.png$/.test(render.comparisonSheetPath) && existsSync(render.comparisonSheetPath), render.comparisonSheetPath);
    const size = pngSize(readFileSync(render.comparisonSheetPath));
    check(size && size.w > 1000 && size.h > 500, `sheet ${JSON.stringify(size)}`);
    const review = await mcpCall('vorne_model_submit_review', { fidelity: 0.8, action: 'continue', summary: 'masses match', aiVisionScore: 0.82 });
    check(review.ok && review.passCompleted === true && review.pipeline.currentPass === 'structural-pass', JSON.stringify(review).slice(0, 300));
    await poll(async () => (await studio.locator('[data-model-progress]').textContent()) === '1/8 passes · structural-pass', 'the progress line');
    const locked = await mcpCall('vorne_model_submit_review', { passId: 'surface-pass', fidelity: 0.8, action: 'continue', summary: '', aiVisionScore: 0.9 });
    check(locked.error === 'pass "surface-pass" is locked — current unlocked pass is "structural-pass"', JSON.stringify(locked));
    await studio.getByRole('button', { name: '◐ Overlay' }).waitFor();
    const lit = await litPixels();
    check(lit > 150, `the viewport draws ${lit} bright pixels`);
    check((await studio.locator('[data-model-chip="model_request_render"]').count()) === 1, 'no render chip');
    await studio.locator('[data-model-sheet] img').waitFor();
    await shot('canvix-model-render');
  });

  await test('a sheet past the surface pass draws materials, painted overrides, bevels and repetitions', async () => {
    await win.locator('[data-canvix-home-tab]').click();
    await win.locator('[data-canvix-start="model"]').click();
    await poll(async () => (await activeId()) !== modelId, 'a second model project');
    const doc = await storedDoc(modelId);
    const evidence = { action: 'continue', aiVisionScore: 0.9, estimatedFidelity: 0.9, renderScreenshot: '/r.png', comparisonImage: '/c.png' };
    const passes = ['blockout', 'structural-pass', 'form-refinement', 'material-pass', 'surface-pass'];
    doc.spec.reviewHistory = passes.map((passId) => ({ passId, ...evidence }));
    doc.spec.materials = [
      { id: 'wood', baseColor: '#8a5a2b', roughness: { base: 0.7, variation: 0.4 }, localOverrides: [
        { id: 'scuff', kind: 'scratch', region: { x: 0.1, y: 0.1, w: 0.5, h: 0.4 }, roughnessDelta: -0.3 },
        { id: 'grime', kind: 'stain', region: { x: 0.5, y: 0.5, w: 0.4, h: 0.4 }, dirtAmount: 0.8 },
      ] },
      { id: 'gold', baseColor: '#d4aa3a', roughness: { base: 0.25 }, metalness: 0.9, clearcoat: 0.5, localOverrides: [
        { id: 'gem', kind: 'emissive', region: { x: 0.45, y: 0.3, w: 0.1, h: 0.4 }, emissive: '#ff3355' },
      ] },
    ];
    doc.spec.components = [
      { id: 'body', level: 'macro', primitive: 'box', material: 'wood', dimensions: { width: 1.4, height: 0.8, depth: 0.9 }, geometryDescriptor: { edgeTreatment: { type: 'fillet', bevelRadius: 0.06, segments: 3 } } },
      { id: 'lid', level: 'macro', primitive: 'cylinder', material: 'wood', transform: { position: [0, 0.4, 0], rotation: [0, 0, 90] }, dimensions: { width: 0.9, height: 1.4, depth: 0.9 } },
      { id: 'trim', level: 'meso', primitive: 'box', material: 'gold', parent: 'body', transform: { position: [0, 0.42, 0.46] }, dimensions: { width: 1.45, height: 0.08, depth: 0.04 } },
      { id: 'handle', level: 'meso', primitive: 'torus', material: 'gold', parent: 'body', role: 'handle', attachment: { parentId: 'body', contactType: 'embedded' }, transform: { position: [0.72, 0.1, 0], rotation: [0, 90, 0] }, dimensions: { width: 0.25, height: 0.25, depth: 0.25 } },
      { id: 'stud', level: 'micro', primitive: 'sphere', material: 'gold', parent: 'body', transform: { position: [0, -0.3, 0.46] }, dimensions: { width: 0.06, height: 0.06, depth: 0.06 } },
    ];
    doc.spec.repetitionSystems = [{ id: 'studs', componentRef: 'stud', layout: 'linear', count: 7, seed: 3, spacing: 0.2, jitter: { positionJitter: 0, rotation: 0, scale: 0.1 } }];
    const put = await sql('execute', 'UPDATE app_state SET value = $1 WHERE key = $2', [JSON.stringify(doc), `canvix.model.${modelId}`]);
    check(put.ok, `update failed: ${put.error}`);
    await win.locator(`[data-canvix-tab="${modelId}"] button`).first().click();
    await poll(async () => (await studio.locator('[data-model-progress]').textContent()) === '5/8 passes · lighting-pass', 'the stored progress');
    await studio.getByRole('button', { name: '⟳ Turntable' }).click();
    await page.waitForTimeout(1500);
    const lit = await litPixels();
    check(lit > 200, `the viewport draws ${lit} bright pixels`);
    await shot('canvix-model-materials');
  });

  await test('Model Assist runs its rounds on the fake Claude and stops when no review comes', async () => {
    const assist = studio.locator('[data-model-assist]');
    await assist.locator('[data-model-assist-input]').fill('keep the gold trim on the lid');
    await assist.getByRole('button', { name: 'Send' }).click();
    await assist.locator('[data-model-stop]').waitFor({ timeout: 60_000 });
    const stop = await assist.locator('[data-model-stop]').textContent();
    check(stop.includes('two turns in a row with no recorded review'), stop);
    check((await assist.locator('[data-model-note]').allTextContents()).includes('→ continuing autonomously (round 2/12)…'), 'no second round');
    check((await assist.locator('[data-model-message="user"]').textContent()) === 'keep the gold trim on the lid', 'no user message');
    await assist.getByRole('button', { name: 'Send' }).waitFor();
    await shot('canvix-model-assist');
  });

  await test('"Place in design" puts the snapshot at its own aspect, 512 on its longer side, centred on (500, 350) in a design project', async () => {
    await studio.getByRole('button', { name: 'Place in design' }).click();
    await win.locator('[data-canvix-editor]').waitFor({ timeout: 15_000 });
    const shape = await poll(async () => {
      const r = await sql('select', "SELECT value FROM app_state WHERE key LIKE 'canvix.project.%'");
      for (const row of r.value ?? []) {
        const doc = JSON.parse(row.value);
        for (const p of doc.pages ?? []) for (const s of p.shapes ?? []) if (s.name === 'Model snapshot') return s;
      }
      return null;
    }, 'the placed snapshot');
    const head = readFileSync(shape.filePath).subarray(16, 24);
    const [pw, ph] = [head.readUInt32BE(0), head.readUInt32BE(4)];
    const k = 512 / Math.max(pw, ph);
    check(shape.kind === 'image' && shape.w === Math.round(pw * k) && shape.h === Math.round(ph * k) && shape.x === Math.round(500 - shape.w / 2) && shape.y === Math.round(350 - shape.h / 2),
      `${JSON.stringify(shape)} for a ${pw} × ${ph} snapshot`);
    check(/model-snapshot-\d+\.png$/.test(shape.filePath) || existsSync(shape.filePath), shape.filePath);
    const asset = await sql('select', 'SELECT original_name FROM assets WHERE id = $1', [shape.assetId]);
    check(/^model-snapshot-\d+\.png$/.test(asset.value[0]?.original_name ?? ''), JSON.stringify(asset.value));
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
