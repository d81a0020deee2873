// Browser tests of Canvix: projects on the home screen and in tabs, drawing and gestures on the
// canvas, what survives a reload, a damaged project list, the agents' canvas tools through a real
// MCP client, the exports (checked by rsvg-convert and pngcheck) and the prototype player.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export default async function canvix({ page, test, check, harness, shotsDir, scratch, env, bridge, buildDir, repo, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const dbPath = join(env.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db');
  const sql = (kind, query, values = []) =>
    page.evaluate(([k, q, v]) => window.__vorneHarness.invoke(`plugin:sql|${k}`, { db: 'sqlite:vorne.db', query: q, values: v }), [kind, query, values]);
  const stateValue = async (key) => {
    const r = await sql('select', 'SELECT value FROM app_state WHERE key = $1', [key]);
    check(r.ok, `select failed: ${r.error}`);
    return r.value[0]?.value ?? null;
  };
  const registry = async () => JSON.parse((await stateValue('canvix.projects')) ?? '{"registry":[]}').registry;
  const poll = (fn, what, tries = 100) => pollUntil(fn, what, tries * 100);
  const win = page.locator('section[data-window="canvix"]');
  const reload = async () => {
    await page.reload();
    await page.waitForSelector('[data-desktop]', { timeout: 15_000 });
    await page.addScriptTag({ content: harness });
  };
  const openCanvix = async () => {
    if ((await win.count()) === 0) await page.locator('nav[aria-label="Dock"] button[title="Canvix"]').click({ timeout: 10_000 });
    await win.locator('[data-canvix-app], [data-canvix-loading]').first().waitFor({ timeout: 15_000 });
    if ((await win.evaluate((el) => el.offsetWidth)) < 1300) await win.locator('button[title="Maximize"]').click();
  };
  const activeId = () => win.locator('[data-canvix-tab].border-fuchsia-400\\/60').getAttribute('data-canvix-tab');
  const storedShapes = async (id) => {
    const v = await stateValue(`canvix.project.${id}`);
    if (!v) return null;
    const doc = JSON.parse(v);
    return doc.pages.find((p) => p.id === doc.activePageId).shapes;
  };
  const waitShapes = (id, pred, what) => poll(async () => {
    const s = await storedShapes(id);
    return s && pred(s) ? s : null;
  }, what);
  // Canvas units: the view starts at (0, 0) with zoom 1, so a canvas point is an offset in the drawing.
  const origin = async () => {
    const b = await win.locator('[data-canvix-svg]').boundingBox();
    return { x: b.x, y: b.y };
  };
  const drag = async (from, to, { steps = 8, shift = false } = {}) => {
    const o = await origin();
    await page.mouse.move(o.x + from.x, o.y + from.y);
    if (shift) await page.keyboard.down('Shift');
    await page.mouse.down();
    await page.mouse.move(o.x + to.x, o.y + to.y, { steps });
    await page.mouse.up();
    if (shift) await page.keyboard.up('Shift');
  };
  const tool = (id) => win.locator(`[data-canvix-tool="${id}"]`).click();
  const draw = async (kind, x, y, w, h) => {
    await tool(kind);
    await drag({ x, y }, { x: x + w, y: y + h });
  };

  // The official MCP SDK client over `vorne-terminal --mcp-serve`, joined to the host's UI bridge.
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
    const client = new Client({ name: 'canvix-e2e', version: '1.0.0' });
    await client.connect(transport);
    try {
      const r = await client.callTool({ name, arguments: args });
      return { isError: r.isError === true, text: r.content?.[0]?.text ?? '' };
    } finally {
      await client.close();
    }
  };

  await page.addScriptTag({ content: harness });

  await test('Canvix loads the shipped design systems and an active one at start-up, before any panel asks', async () => {
    // As on a fresh profile: no design system stored and none active.
    for (const q of ['DELETE FROM canvix_active_design_system', 'DELETE FROM canvix_design_systems']) {
      check((await sql('execute', q)).ok, `${q} failed`);
    }
    await reload();
    await openCanvix();
    const counts = async () => {
      const r = await sql('select',
        'SELECT (SELECT COUNT(*) FROM canvix_design_systems WHERE builtin = 1) AS builtin, ' +
        "(SELECT COUNT(*) FROM canvix_active_design_system WHERE ds_id IS NOT NULL AND ds_id IN (SELECT id FROM canvix_design_systems)) AS active");
      return r.ok ? r.value[0] : null;
    };
    const c = await poll(async () => {
      const v = await counts();
      return v && v.builtin === 20 && v.active === 1 ? v : null;
    }, 'twenty shipped systems and one active row', 300).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await counts())}`);
    });
    check(c.builtin === 20 && c.active === 1, `design systems ${JSON.stringify(c)}`);
    check((await win.locator('[data-canvix-home]').count()) === 1, 'Canvix is not on its home screen');
  });

  let first = null;
  let second = null;
  await test('Canvix shows its home screen; two unnamed projects are "Untitled" and "Untitled 2"', async () => {
    await openCanvix();
    await win.locator('[data-canvix-home]').waitFor({ timeout: 15_000 });
    await win.locator('text=Your design projects, all in one place.').waitFor();
    for (const t of ['Blank canvas', 'Webpage', 'Slide deck', 'Motion', 'Image generator', '3D model']) {
      check((await win.locator(`[data-canvix-start] >> text="${t}"`).count()) === 1, `start card ${t} missing`);
    }
    if ((await registry()).length === 0) await win.locator('[data-canvix-no-projects]').waitFor();
    await shot('canvix-home');
    await win.locator('[data-canvix-new-project]').click();
    await poll(async () => (await registry()).some((e) => e.name === 'Untitled'), 'the first project');
    await win.locator('[data-canvix-new-project]').click();
    const reg = await poll(async () => {
      const r = await registry();
      return r.some((e) => e.name === 'Untitled 2') ? r : null;
    }, 'the second project');
    first = reg.find((e) => e.name === 'Untitled').id;
    second = reg.find((e) => e.name === 'Untitled 2').id;
    check(reg[0].id === second, 'the newest project is not first in the list');
    check((await activeId()) === second, 'the new project is not the active tab');
    const cli = execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbPath, "SELECT json_extract(value, '$.registry[0].name') FROM app_state WHERE key = 'canvix.projects'"], { encoding: 'utf8' }).trim();
    check(cli === 'Untitled 2', `sqlite3 reads ${JSON.stringify(cli)}`);
  });

  await test('a 3 × 10 drag with the rectangle tool creates nothing; a real drag draws one', async () => {
    await win.locator('[data-canvix-editor]').waitFor();
    await draw('rect', 200, 200, 3, 10);
    await page.waitForTimeout(600);
    check((await win.locator('[data-canvix-status-count]').innerText()) === '0 layers', 'a tiny drag made a layer');
    check((await win.locator('[data-canvix-tool="select"]').getAttribute('aria-pressed')) === 'true', 'the tool did not return to select');
    await draw('rect', 60, 60, 100, 60);
    await win.locator('[data-canvix-status-count]:text("1 layer")').waitFor();
    const shapes = await waitShapes(second, (s) => s.length === 1, 'the rectangle to be saved');
    check(shapes[0].kind === 'rect' && shapes[0].w === 100 && shapes[0].h === 60 && shapes[0].fill === '#d9d9d9', `stored ${JSON.stringify(shapes[0])}`);
  });

  await test('a frame drawn around two loose shapes adopts both, but not a shape inside another frame', async () => {
    await draw('ellipse', 220, 80, 60, 40);
    await draw('frame', 400, 60, 200, 160);
    await draw('rect', 440, 100, 50, 50);
    // The rectangle drawn inside the first frame is not its child yet; a frame adopts only at its drawing.
    await draw('frame', 380, 40, 240, 200);
    const inner = await waitShapes(second, (s) => s.filter((x) => x.kind === 'frame').length === 2, 'two frames');
    const [innerFrame, outer] = inner.filter((x) => x.kind === 'frame');
    const small = inner.find((x) => x.kind === 'rect' && x.w === 50);
    check(small.parentId === outer.id && innerFrame.parentId == null, 'setup: the small rect joins the second frame');
    await draw('frame', 40, 30, 620, 240);
    const all = await waitShapes(second, (s) => s.filter((x) => x.kind === 'frame').length === 3, 'the enclosing frame');
    const big = all.find((x) => x.kind === 'frame' && x.w === 620);
    const kids = all.filter((x) => x.parentId === big.id).map((x) => x.kind).sort();
    check(JSON.stringify(kids) === '["ellipse","rect"]', `adopted ${JSON.stringify(kids)}`);
    check(all.find((x) => x.id === small.id).parentId === outer.id, 'the shape inside the other frame changed parent');
  });

  await test('moving shows snap guides; Shift-rotating 22° stores 15° and turning 200° stores -160°', async () => {
    // A fresh page keeps the earlier shapes out of the way.
    await win.locator('[data-canvix-section="Pages"] button[aria-label="New page"]').click();
    await draw('rect', 100, 300, 80, 80);
    await draw('rect', 300, 100, 80, 80);
    // Drag the second square so that its left edge comes within the snap distance of the first's.
    const o = await origin();
    await page.mouse.move(o.x + 340, o.y + 140);
    await page.mouse.down();
    await page.mouse.move(o.x + 145, o.y + 160, { steps: 10 });
    await win.locator('[data-canvix-guide]').first().waitFor({ state: 'attached', timeout: 5_000 });
    await shot('canvix-canvas-guides');
    await page.mouse.up();
    const rotate = async (degrees, shift) => {
      const handle = await win.locator('[data-handle="rotate"]').boundingBox();
      const outline = await win.locator('[data-canvix-outline]').first().boundingBox();
      const c = { x: outline.x + outline.width / 2, y: outline.y + outline.height / 2 };
      const h = { x: handle.x + handle.width / 2, y: handle.y + handle.height / 2 };
      const r = Math.hypot(h.x - c.x, h.y - c.y);
      const a0 = Math.atan2(h.y - c.y, h.x - c.x);
      await page.mouse.move(h.x, h.y);
      if (shift) await page.keyboard.down('Shift');
      await page.mouse.down();
      const n = Math.ceil(Math.abs(degrees) / 5);
      for (let i = 1; i <= n; i++) {
        const a = a0 + ((degrees * i) / n) * (Math.PI / 180);
        await page.mouse.move(c.x + r * Math.cos(a), c.y + r * Math.sin(a));
      }
      await page.mouse.up();
      if (shift) await page.keyboard.up('Shift');
    };
    const pageId = async () => JSON.parse(await stateValue(`canvix.project.${second}`)).activePageId;
    const selectedShape = async () => {
      const doc = JSON.parse(await stateValue(`canvix.project.${second}`));
      return doc.pages.find((p) => p.id === doc.activePageId).shapes;
    };
    await poll(async () => (await pageId()) !== undefined && (await selectedShape()).length === 2, 'the page to be saved');
    // Autosave may store a turn half-way; the last stored angle is the one that counts.
    const settled = async (id, want) => {
      let last;
      await poll(async () => {
        last = (await selectedShape()).find((x) => (id ? x.id === id : x.rotation))?.rotation;
        return last !== undefined && Math.abs(last - want) < 1.5;
      }, `rotation ${want}`).catch(() => check(false, `stored rotation ${last}, wanted ${want}`));
      return last;
    };
    const [a, b] = await selectedShape();
    await rotate(22, true);
    check(Math.abs((await settled(null, 15)) - 15) < 1e-6, 'Shift did not round to 15°');
    const turned = (await selectedShape()).find((x) => x.rotation);
    const other = turned.id === a.id ? b : a;
    await win.locator(`[data-canvix-layer="${other.id}"]`).click();
    await rotate(200, false);
    await settled(other.id, -160);
    await win.locator('[data-canvix-canvas]').click({ position: { x: 700, y: 500 } });
  });

  await test('the pen commits a path on Enter; Shift-resize keeps the ratio; keys duplicate, nudge and delete', async () => {
    const doc = async () => {
      const d = JSON.parse(await stateValue(`canvix.project.${second}`));
      return d.pages.find((p) => p.id === d.activePageId).shapes;
    };
    const before = (await doc()).length;
    await tool('pen');
    const o = await origin();
    await page.mouse.click(o.x + 500, o.y + 300);
    await page.mouse.click(o.x + 600, o.y + 300);
    await page.mouse.move(o.x + 600, o.y + 400);
    await page.mouse.down();
    await page.mouse.move(o.x + 640, o.y + 420, { steps: 4 });
    await page.mouse.up();
    await page.keyboard.press('Enter');
    const path = (await waitShapes(second, (s) => s.some((x) => x.kind === 'path'), 'the pen path')).find((x) => x.kind === 'path');
    check(path.closed === false && path.points.length === 3 && path.fill === 'transparent', `path ${JSON.stringify(path)}`);
    check(path.points[2].cpOutX !== undefined && path.points.every((p) => p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1), 'control points or normalisation');

    await draw('rect', 500, 480, 100, 50);
    const handle = await win.locator('[data-handle="se"]').boundingBox();
    await page.mouse.move(handle.x + 4, handle.y + 4);
    await page.keyboard.down('Shift');
    await page.mouse.down();
    await page.mouse.move(handle.x + 54, handle.y + 10, { steps: 6 });
    await page.mouse.up();
    await page.keyboard.up('Shift');
    const resized = await waitShapes(second, (s) => s.some((x) => x.kind === 'rect' && Math.round(x.w) === 150), 'the resize');
    const r = resized.find((x) => x.kind === 'rect' && Math.round(x.w) === 150);
    check(Math.round(r.h) === 75 && r.x === 500 && r.y === 480, `resized to ${JSON.stringify([r.x, r.y, r.w, r.h])}`);

    await page.keyboard.press('Control+d');
    const dup = await waitShapes(second, (s) => s.length === before + 3, 'the duplicate');
    const copy = dup[dup.length - 1];
    check(copy.x === 512 && copy.y === 492, `copy at ${copy.x}, ${copy.y}`);
    await page.keyboard.press('Shift+ArrowRight');
    await waitShapes(second, (s) => s.find((x) => x.id === copy.id)?.x === 522, 'the nudge');
    await page.keyboard.press('Delete');
    await waitShapes(second, (s) => s.length === before + 2 && !s.some((x) => x.id === copy.id), 'the delete');
    await page.keyboard.press('Control+z');
    await waitShapes(second, (s) => s.some((x) => x.id === copy.id), 'the undo of the delete');
  });

  await test('shapes survive a reload', async () => {
    const before = JSON.parse(await stateValue(`canvix.project.${second}`));
    await reload();
    await openCanvix();
    await win.locator('[data-canvix-home]').waitFor({ timeout: 15_000 });
    await win.locator(`[aria-label="Open Untitled 2"]`).click();
    await win.locator('[data-canvix-editor]').waitFor();
    const count = before.pages.find((p) => p.id === before.activePageId).shapes.length;
    await win.locator(`[data-canvix-status-count]:text("${count} layers")`).waitFor({ timeout: 10_000 });
    await shot('canvix-canvas-page2');
    check((await win.locator('[data-canvix-page]').count()) === 2, 'the pages did not come back');
    await win.locator(`[data-canvix-page="${before.pages[0].id}"]`).click();
    await win.locator('[data-canvix-status-count]:text("6 layers")').waitFor({ timeout: 10_000 });
    await shot('canvix-canvas');
  });

  await test('the agents’ canvas tools: payload errors, an unknown action beside applied ones, one undo step', async () => {
    const bad = await mcpCall('vorne_canvix_add_text', { x: 10, y: 10, text: 'Hi', fontSize: 0 });
    check(bad.isError && bad.text.includes('fontSize must be greater than zero and at most 1000'), `add_text: ${JSON.stringify(bad)}`);
    const big = await mcpCall('vorne_canvix_add_rect', { x: 0, y: 0, w: 200000, h: 5 });
    check(big.isError && big.text.includes('w must be greater than zero and at most 100000'), `add_rect: ${JSON.stringify(big)}`);
    const before = JSON.parse((await mcpCall('vorne_canvix_get_canvas', {})).text);
    const applied = await mcpCall('vorne_canvix_apply', {
      ops: [
        { action: 'addRect', x: 700, y: 40, w: 60, h: 60, name: 'Agent box' },
        { action: 'x' },
        { action: 'addStar', cx: 820, cy: 80, outerR: 40, innerR: 16 },
      ],
    });
    check(!applied.isError, `apply failed: ${applied.text}`);
    const res = JSON.parse(applied.text);
    check(res.applied === 2, `applied ${res.applied}`);
    check(res.results[1].ok === false && res.results[1].error === 'unknown action: x', `results ${JSON.stringify(res.results)}`);
    const after = JSON.parse((await mcpCall('vorne_canvix_get_canvas', {})).text);
    check(after.shapes.length === before.shapes.length + 2, `shape count ${before.shapes.length} -> ${after.shapes.length}`);
    const sel = JSON.parse((await mcpCall('vorne_canvix_get_selection', {})).text);
    check(sel.selection.length === 2 && sel.shapes.some((s) => s.name === 'Agent box'), `selection ${JSON.stringify(sel.selection)}`);
    await win.locator('[data-canvix-canvas]').focus();
    await page.keyboard.press('Control+z');
    const undone = JSON.parse((await mcpCall('vorne_canvix_get_canvas', {})).text);
    check(undone.shapes.length === before.shapes.length, `after one undo ${undone.shapes.length}`);
  });

  await test('exports: the SVG renders in rsvg-convert; a remote image and a 17-megapixel PNG are refused', async () => {
    await win.locator('[data-canvix-canvas]').focus();
    await page.keyboard.press('Escape');
    const download = page.waitForEvent('download', { timeout: 15_000 });
    await win.locator('[data-canvix-export="svg"]').click();
    const file = join(scratch, 'canvix-export.svg');
    await (await download).saveAs(file);
    const svg = readFileSync(file, 'utf8');
    check(svg.includes('viewBox=') && !svg.includes('data-canvix-overlay'), 'the export kept the overlay');
    const png = join(scratch, 'canvix-export.png');
    execFileSync('rsvg-convert', ['-o', png, file]);
    execFileSync('pngcheck', [png]);

    // A PNG of a plain selection is written and passes pngcheck.
    const pngDownload = page.waitForEvent('download', { timeout: 15_000 });
    await win.locator('[data-canvix-export="png"]').click();
    const pngFile = join(scratch, 'canvix-shot.png');
    await (await pngDownload).saveAs(pngFile);
    check(/canvix-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.png$/.test((await pngDownload).suggestedFilename()), `file name ${(await pngDownload).suggestedFilename()}`);
    execFileSync('pngcheck', [pngFile]);

    const ids = JSON.parse(
      (await mcpCall('vorne_canvix_apply', { ops: [{ action: 'addRect', x: 3000, y: 0, w: 2100, h: 2100, name: 'Huge' }, { action: 'addRect', x: 3000, y: 2200, w: 50, h: 50, name: 'Remote' }] })).text,
    ).results.map((r) => r.id);
    await mcpCall('vorne_canvix_apply', { ops: [{ action: 'update', id: ids[1], fillImage: 'https://example.com/a.png' }, { action: 'select', ids: [ids[0]] }] });
    await win.locator('[data-canvix-export="png"]').click();
    await page.locator('[data-toast="error"]', { hasText: 'Export exceeds 16 megapixels. Export a smaller selection.' }).waitFor({ timeout: 10_000 });
    await mcpCall('vorne_canvix_apply', { ops: [{ action: 'select', ids: [ids[1]] }] });
    await win.locator('[data-canvix-export="svg"]').click();
    await page.locator('[data-toast="error"]', { hasText: 'Import remote images locally before exporting. Unsupported image reference.' }).waitFor({ timeout: 10_000 });
    await mcpCall('vorne_canvix_apply', { ops: [{ action: 'delete', id: ids[0] }, { action: 'delete', id: ids[1] }] });
  });

  await test('an SVG image blocks no export: a selection beside it exports alone, and with it the SVG keeps it as SVG', async () => {
    const file = join(scratch, 'logo.svg');
    writeFileSync(file, '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><circle cx="20" cy="20" r="18" fill="#ff3ea5"/></svg>');
    const box = await win.locator('[data-canvix-canvas]').boundingBox();
    const dpr = await page.evaluate(() => window.devicePixelRatio);
    const position = { x: (box.x + box.width / 2) * dpr, y: (box.y + box.height / 2) * dpr };
    const r = await page.evaluate((p) => window.__vorneHarness.invoke('plugin:event|emit', { event: 'vorne://file-drop', payload: p }), { paths: [file], position });
    check(r.ok, `emit: ${r.error}`);
    const logo = await poll(async () => JSON.parse((await mcpCall('vorne_canvix_get_canvas', {})).text).shapes.find((s) => s.kind === 'image' && s.name === 'logo.svg'), 'the dropped logo');
    const [rect] = JSON.parse((await mcpCall('vorne_canvix_apply', { ops: [{ action: 'addRect', x: logo.x + logo.w + 40, y: logo.y, w: 60, h: 40, name: 'Beside' }] })).text).results.map((x) => x.id);
    const failures = () => page.locator('[data-toast="error"]').count();
    const failedBefore = await failures();
    const exported = async (kind, ids, name) => {
      await mcpCall('vorne_canvix_apply', { ops: [{ action: 'select', ids }] });
      const download = page.waitForEvent('download', { timeout: 15_000 });
      await win.locator(`[data-canvix-export="${kind}"]`).click();
      const path = join(scratch, name);
      await (await download).saveAs(path);
      return path;
    };
    // The rectangle alone: the logo is neither read nor drawn.
    const alone = readFileSync(await exported('svg', [rect], 'beside.svg'), 'utf8');
    check(!alone.includes('<image') && alone.includes('<rect'), 'the export of the rectangle drew the logo');
    execFileSync('pngcheck', [await exported('png', [rect], 'beside.png')]);
    // Both: the logo stays an SVG image, drawn by rsvg-convert and in the PNG.
    const both = await exported('svg', [rect, logo.id], 'both.svg');
    check(readFileSync(both, 'utf8').includes('href="data:image/svg+xml;base64,'), 'the logo was not kept as SVG');
    execFileSync('rsvg-convert', ['-o', join(scratch, 'both-rsvg.png'), both]);
    execFileSync('pngcheck', [await exported('png', [rect, logo.id], 'both.png')]);
    check((await failures()) === failedBefore, 'an export failed');
    await mcpCall('vorne_canvix_apply', { ops: [{ action: 'delete', id: rect }, { action: 'delete', id: logo.id }] });
  });

  await test('a BMP image the canvas draws is exported as PNG instead of failing the export', async () => {
    const file = join(scratch, 'photo.bmp');
    // 2 x 1 pixels, 24 bits, rows padded to four bytes: one red and one blue pixel.
    const bmp = Buffer.alloc(62);
    bmp.write('BM', 0, 'latin1');
    bmp.writeUInt32LE(62, 2);
    bmp.writeUInt32LE(54, 10);
    bmp.writeUInt32LE(40, 14);
    bmp.writeInt32LE(2, 18);
    bmp.writeInt32LE(1, 22);
    bmp.writeUInt16LE(1, 26);
    bmp.writeUInt16LE(24, 28);
    bmp.writeUInt32LE(8, 34);
    Buffer.from([0, 0, 255, 255, 0, 0, 0, 0]).copy(bmp, 54);
    writeFileSync(file, bmp);
    const box = await win.locator('[data-canvix-canvas]').boundingBox();
    const dpr = await page.evaluate(() => window.devicePixelRatio);
    const position = { x: (box.x + box.width / 2) * dpr, y: (box.y + box.height / 2) * dpr };
    const r = await page.evaluate((p) => window.__vorneHarness.invoke('plugin:event|emit', { event: 'vorne://file-drop', payload: p }), { paths: [file], position });
    check(r.ok, `emit: ${r.error}`);
    const photo = await poll(async () => JSON.parse((await mcpCall('vorne_canvix_get_canvas', {})).text).shapes.find((s) => s.kind === 'image' && s.name === 'photo.bmp'), 'the dropped photo');
    await mcpCall('vorne_canvix_apply', { ops: [{ action: 'select', ids: [photo.id] }] });
    const download = page.waitForEvent('download', { timeout: 15_000 });
    await win.locator('[data-canvix-export="svg"]').click();
    const path = join(scratch, 'photo.svg');
    await (await download).saveAs(path);
    check(readFileSync(path, 'utf8').includes('href="data:image/png;base64,'), 'the BMP was not carried as PNG');
    execFileSync('rsvg-convert', ['-o', join(scratch, 'photo-rsvg.png'), path]);
    await mcpCall('vorne_canvix_apply', { ops: [{ action: 'delete', id: photo.id }] });
  });

  await test('the text tool types into a box in place, picking no tool; the exported SVG draws the words inside the box', async () => {
    await tool('text');
    const o = await origin();
    await page.mouse.click(o.x + 60, o.y + 440);
    const editor = win.locator('[data-canvix-text-editor]');
    await editor.waitFor({ timeout: 5000 });
    // "o", "i", "t" and "p" are tool keys on the canvas; here they are letters.
    await page.keyboard.type('Hi top', { delay: 20 });
    check((await editor.inputValue()) === 'Hi top', `editor holds ${await editor.inputValue()}`);
    await page.keyboard.press('Escape');
    await editor.waitFor({ state: 'detached', timeout: 5000 });
    const text = await poll(async () => JSON.parse((await mcpCall('vorne_canvix_get_canvas', {})).text).shapes.find((x) => x.kind === 'text' && x.text === 'Hi top'), 'the typed text');
    check(text && Math.round(text.x) === 60 && Math.round(text.y) === 440, `text shape ${JSON.stringify(text)}`);
    const status = await win.locator('[data-canvix-status]').innerText();
    check(status.includes('Select') && !(await page.locator('[data-canvix-image-picker], [role="dialog"]').count()), `status ${status}`);

    // The exported SVG of the text alone, rendered by rsvg-convert: every inked row lies within the box.
    const download = page.waitForEvent('download', { timeout: 15_000 });
    await win.locator('[data-canvix-export="svg"]').click();
    const file = join(scratch, 'canvix-text.svg');
    await (await download).saveAs(file);
    const png = join(scratch, 'canvix-text.png');
    execFileSync('rsvg-convert', ['-o', png, file]);
    const rows = await page.evaluate(async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      const inked = [];
      for (let y = 0; y < c.height; y++) {
        let n = 0;
        for (let x = 0; x < c.width; x++) if (d[(y * c.width + x) * 4 + 3] > 64) n++;
        if (n) inked.push(y);
      }
      return { w: img.width, h: img.height, first: inked[0], last: inked[inked.length - 1], count: inked.length };
    }, readFileSync(png).toString('base64'));
    // The export adds an 8-unit margin around the box, at one pixel per unit.
    const top = 8;
    const bottom = 8 + text.h;
    check(rows.count > 5 && rows.first >= top - 1 && rows.last <= bottom + 1, `inked rows ${JSON.stringify(rows)} outside the box ${top}..${bottom}`);
    await mcpCall('vorne_canvix_apply', { ops: [{ action: 'delete', id: text.id }] });
  });

  await test('a text of three lines shows them all while typed, grows to hold them, and its PNG draws all three', async () => {
    await tool('text');
    const o = await origin();
    await page.mouse.click(o.x + 60, o.y + 440);
    const editor = win.locator('[data-canvix-text-editor]');
    await editor.waitFor({ timeout: 5000 });
    await page.keyboard.type('Top', { delay: 20 });
    await page.keyboard.press('Enter');
    await page.keyboard.type('Mid', { delay: 20 });
    await page.keyboard.press('Enter');
    await page.keyboard.type('End', { delay: 20 });
    // The editor shows every line it holds, none scrolled away.
    const fits = await editor.evaluate((el) => ({ scroll: el.scrollHeight, client: el.clientHeight, top: el.scrollTop }));
    check(fits.scroll <= fits.client + 1 && fits.top === 0, `the editor hides lines ${JSON.stringify(fits)}`);
    await page.keyboard.press('Escape');
    await editor.waitFor({ state: 'detached', timeout: 5000 });
    const text = await poll(async () => JSON.parse((await mcpCall('vorne_canvix_get_canvas', {})).text).shapes.find((x) => x.kind === 'text' && x.text === 'Top\nMid\nEnd'), 'the typed text');
    const line = (text.fontSize ?? 16) * (text.lineHeight ?? 1.25);
    check(text.h >= 3 * line - 1, `the box did not grow to three lines: ${JSON.stringify(text)}`);
    await mcpCall('vorne_canvix_apply', { ops: [{ action: 'select', ids: [text.id] }] });
    const download = page.waitForEvent('download', { timeout: 15_000 });
    await win.locator('[data-canvix-export="png"]').click();
    const file = join(scratch, 'canvix-three-lines.png');
    await (await download).saveAs(file);
    // Bands of rows with light ink on the dark background: one per line, all inside the image.
    const bands = await page.evaluate(async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      const out = [];
      let inBand = false;
      for (let y = 0; y < c.height; y++) {
        let ink = false;
        for (let x = 0; x < c.width && !ink; x++) ink = d[(y * c.width + x) * 4] + d[(y * c.width + x) * 4 + 1] + d[(y * c.width + x) * 4 + 2] > 360;
        if (ink && !inBand) out.push([y, y]);
        if (ink) out[out.length - 1][1] = y;
        inBand = ink;
      }
      return { h: img.height, bands: out };
    }, readFileSync(file).toString('base64'));
    check(bands.bands.length === 3 && bands.bands[2][1] < bands.h - 1, `ink bands ${JSON.stringify(bands)}`);
    await mcpCall('vorne_canvix_apply', { ops: [{ action: 'delete', id: text.id }] });
  });

  await test('an X typed for two selected layers moves them as one, keeping their layout', async () => {
    const made = JSON.parse((await mcpCall('vorne_canvix_apply', {
      ops: [{ action: 'addRect', x: 700, y: 420, w: 40, h: 40, name: 'Pair A' }, { action: 'addRect', x: 780, y: 470, w: 60, h: 30, name: 'Pair B' }],
    })).text).results.map((r) => r.id);
    await mcpCall('vorne_canvix_apply', { ops: [{ action: 'select', ids: made }] });
    const props = win.locator('[data-canvix-props-name]');
    await win.locator('[data-canvix-props-name]:text("2 layers")').waitFor({ timeout: 5000 });
    check((await props.innerText()) === '2 layers', 'the selection');
    const field = (label) => win.locator(`input[aria-label="${label}"]`).first();
    check((await field('X').inputValue()) === '700' && (await field('W').inputValue()) === '140' && (await field('H').inputValue()) === '80',
      `bounds ${await field('X').inputValue()} ${await field('W').inputValue()} ${await field('H').inputValue()}`);
    await field('X').click();
    await field('X').press('Control+a');
    await field('X').pressSequentially('650');
    await field('X').press('Enter');
    const moved = await poll(async () => {
      const shapes = JSON.parse((await mcpCall('vorne_canvix_get_canvas', {})).text).shapes;
      const a = shapes.find((x) => x.id === made[0]);
      const b = shapes.find((x) => x.id === made[1]);
      return a.x === 650 ? [a, b] : null;
    }, 'the moved pair');
    check(moved[1].x === 730 && moved[0].y === 420 && moved[1].y === 470 && moved[1].w === 60, `pair ${JSON.stringify(moved.map((x) => [x.x, x.y, x.w, x.h]))}`);
    await mcpCall('vorne_canvix_apply', { ops: made.map((id) => ({ action: 'delete', id })) });
  });

  await test('an image file dropped on the canvas joins the media library and the page', async () => {
    const file = join(scratch, 'dropped-photo.png');
    writeFileSync(file, readFileSync(join(scratch, 'canvix-shot.png')));
    const box = await win.locator('[data-canvix-canvas]').boundingBox();
    const dpr = await page.evaluate(() => window.devicePixelRatio);
    const position = { x: (box.x + box.width / 2) * dpr, y: (box.y + box.height / 2) * dpr };
    const r = await page.evaluate((p) => window.__vorneHarness.invoke('plugin:event|emit', { event: 'vorne://file-drop', payload: p }), { paths: [file], position });
    check(r.ok, `emit: ${r.error}`);
    const image = await poll(async () => {
      const c = JSON.parse((await mcpCall('vorne_canvix_get_canvas', {})).text);
      return c.shapes.find((s) => s.kind === 'image' && s.name === 'dropped-photo.png');
    }, 'the dropped image on the page');
    check(image.assetId && image.w <= 600 && image.h <= 600 && Math.abs(image.x + image.w / 2 - 500) < 1e-6, `placed ${JSON.stringify(image)}`);
    const rows = await sql('select', 'SELECT kind FROM assets WHERE id = $1', [image.assetId]);
    check(rows.ok && rows.value[0]?.kind === 'image', `asset row ${JSON.stringify(rows)}`);
    await mcpCall('vorne_canvix_apply', { ops: [{ action: 'delete', id: image.id }] });
  });

  await test('the prototype player follows a link and goes back', async () => {
    const pageId = JSON.parse((await mcpCall('vorne_canvix_apply', { ops: [{ action: 'addPage', name: 'Prototype' }] })).text).results[0].id;
    await mcpCall('vorne_canvix_apply', { ops: [{ action: 'switchPage', id: pageId }] });
    const frames = JSON.parse(
      (await mcpCall('vorne_canvix_apply', {
        ops: [
          { action: 'addFrame', x: 0, y: 600, w: 360, h: 240, name: 'Home screen', fill: '#10171d' },
          { action: 'addFrame', x: 400, y: 600, w: 360, h: 240, name: 'Details', fill: '#060a0f' },
          { action: 'addText', x: 24, y: 624, text: 'Welcome', fontSize: 28 },
          { action: 'addRect', x: 24, y: 760, w: 140, h: 44, radius: 10, fill: '#00e0ff', stroke: 'transparent', name: 'Next button' },
        ],
      })).text,
    ).results.map((r) => r.id);
    const [home, details, text, button] = frames;
    await mcpCall('vorne_canvix_apply', {
      ops: [
        { action: 'reparent', id: text, parentId: home },
        { action: 'reparent', id: button, parentId: home },
        { action: 'update', id: button, prototype: { trigger: 'click', action: 'navigate', target: details, transition: 'dissolve' } },
      ],
    });
    await win.locator('button[title="Present prototype"]').click();
    const player = win.locator('[data-canvix-player]');
    await player.waitFor();
    await player.locator('[data-canvix-player-screen]:text("Home screen")').waitFor({ timeout: 5_000 });
    await poll(async () => {
      for (const b of await page.locator('[data-toast] button[aria-label="Dismiss"]').all()) await b.click({ timeout: 2000 }).catch(() => {});
      return (await page.locator('[data-toast]').count()) === 0;
    }, 'the toasts to go');
    await shot('canvix-player');
    await player.locator(`[data-shape-id="${button}"]`).click();
    await player.locator('[data-canvix-player-screen]:text("Details")').waitFor({ timeout: 5_000 });
    check((await player.getAttribute('data-navigations')) === '1', 'the navigation was not counted');
    await page.keyboard.press('ArrowLeft');
    await player.locator('[data-canvix-player-screen]:text("Home screen")').waitFor({ timeout: 5_000 });
    await page.keyboard.press('Escape');
    await player.waitFor({ state: 'detached' });
  });

  await test('a project deleted from its card leaves the list, its document and its tab', async () => {
    await win.locator('[data-canvix-home-tab]').click();
    await win.locator(`[aria-label="Open Untitled"]`).click();
    await poll(async () => (await activeId()) === first, 'the first project to open');
    check((await win.locator(`[data-canvix-tab="${second}"]`).count()) === 1, 'the second project has no tab');
    await win.locator('[data-canvix-home-tab]').click();
    await win.locator(`[data-canvix-card="${second}"] button:has-text("Delete")`).click();
    await page.locator('[data-confirm-dialog]').waitFor();
    check((await page.locator('[data-confirm-dialog]').innerText()).includes('Delete "Untitled 2"?'), 'confirm text');
    await page.locator('[data-confirm-dialog] button:has-text("Delete")').click();
    await page.locator('text=Deleted "Untitled 2"').waitFor({ timeout: 10_000 });
    const reg = await registry();
    check(!reg.some((e) => e.id === second), 'the project stayed in the list');
    check((await stateValue(`canvix.project.${second}`)) === null, 'its document stayed');
    check((await win.locator(`[data-canvix-tab="${second}"]`).count()) === 0, 'its tab stayed');
  });

  await test('a project list with a duplicate id is refused and left as it is', async () => {
    const good = await stateValue('canvix.projects');
    const reg = JSON.parse(good).registry;
    const bad = JSON.stringify({ registry: [...reg, { ...reg[0], name: 'Copy' }] });
    const put = (v) => sql('execute', "UPDATE app_state SET value = $1 WHERE key = 'canvix.projects'", [v]);
    check((await put(bad)).ok, 'bad registry not stored');
    await reload();
    await openCanvix();
    await win.locator('[data-canvix-load-error]').waitFor({ timeout: 15_000 });
    check((await win.locator('[data-canvix-load-error]').innerText()) === 'The Canvix project list is invalid. Restore a database backup; it has not been overwritten.', 'error text');
    check(await win.locator('button:has-text("Retry loading projects")').isVisible(), 'no retry');
    await page.waitForTimeout(800);
    check((await stateValue('canvix.projects')) === bad, 'the damaged list was rewritten');
    await shot('canvix-invalid-list');
    check((await put(good)).ok, 'registry not restored');
    await win.locator('button:has-text("Retry loading projects")').click();
    await win.locator('[data-canvix-home]').waitFor({ timeout: 15_000 });
  });

  await test('a page of 5,000 layers: select all and duplicate keep the page answering, and only what shows is drawn', async () => {
    // Distinct layers on a grid, every tenth a frame holding one.
    const shapes = [];
    for (let i = 0; shapes.length < 5000; i++) {
      const x = 100 + (i % 40) * 40;
      const y = 100 + Math.floor(i / 40) * 40;
      if (i % 10 === 9) {
        shapes.push({ id: `big-${i}`, name: `Card ${i}`, kind: 'frame', x, y, w: 30, h: 30, fill: `hsl(${i % 360}, 40%, 20%)`, parentId: null });
        shapes.push({ id: `big-${i}-dot`, name: `Dot ${i}`, kind: 'rect', x: x + 8, y: y + 8, w: 14, h: 14, fill: '#ff3ea5', parentId: `big-${i}` });
      } else shapes.push({ id: `big-${i}`, name: `${i % 2 ? 'ellipse' : 'rect'} ${i}`, kind: i % 2 ? 'ellipse' : 'rect', x, y, w: 30, h: 30, fill: `hsl(${i % 360}, 70%, 55%)`, parentId: null });
    }
    const roots = shapes.filter((s) => !s.parentId).length;
    const id = '01JB1GPAGE0000000000000000';
    const doc = { pages: [{ id: 'page-default', name: 'Page 1', shapes, past: [], future: [] }], activePageId: 'page-default', variables: [], modes: [{ id: 'mode-default', name: 'Default' }], activeModeId: 'mode-default', htmlArtifact: null };
    const now = Date.now();
    const reg = await registry();
    const put = (k, v) => sql('execute', 'INSERT INTO app_state (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value', [k, JSON.stringify(v)]);
    check((await put(`canvix.project.${id}`, doc)).ok, 'big page not stored');
    check((await put('canvix.projects', { registry: [...reg, { id, name: 'Big page', createdAt: now, updatedAt: now }] })).ok, 'registry not stored');
    await reload();
    await openCanvix();
    await win.locator('[aria-label="Open Big page"]').click();
    const count = win.locator('[data-canvix-status-count]');
    const selected = win.locator('[data-canvix-status] span:nth-child(2)');
    await win.locator('[data-canvix-status-count]:text("5000 layers")').waitFor({ timeout: 60_000 });
    await win.locator('[data-canvix-canvas]').focus();
    // The keys go in one after another without waiting: each is acted on, in order.
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Control+d');
    await page.keyboard.press('Control+=');
    await poll(async () => (await count.innerText()) === '10000 layers', 'the duplicate');
    await poll(async () => (await selected.innerText()) === `${roots} selected`, 'the copies selected');
    await poll(async () => (await win.locator('[data-canvix-status] span:nth-child(4)').innerText()) === '120%', 'the zoom after the duplicate');
    // Only what is near the view is drawn, only the rows that show are in the layers panel.
    const drawn = await win.locator('[data-canvix-world] > [data-shape-id]').count();
    check(drawn > 0 && drawn < 2000, `${drawn} top-level layers drawn of ${2 * roots}`);
    const rows = await win.locator('[data-canvix-layer]').count();
    check(rows > 0 && rows < 200, `${rows} layer rows in the panel`);
    // The panel scrolled to its end shows the back-most layers.
    await win.locator('[data-canvix-layers]').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await win.locator('[data-canvix-layer="big-0"]').waitFor({ timeout: 10_000 });
    await page.keyboard.press('Control+z');
    await poll(async () => (await count.innerText()) === '5000 layers', 'the undo');
    await poll(async () => (await stateValue('canvix.project.' + id)) && JSON.parse(await stateValue('canvix.project.' + id)).pages[0].shapes.length === 5000 && (await win.locator('[data-canvix-save-state]').innerText()) === '', 'the page saved');
    await shot('canvix-5000-layers');
    await win.locator(`[data-canvix-tab="${id}"] [aria-label="Close Big page"]`).click();
    await win.locator(`[data-canvix-tab="${id}"]`).waitFor({ state: 'detached', timeout: 30_000 });
  });

  // Later tests load Canvix's code afresh: the window closes and the page starts again without it.
  await win.click({ position: { x: 200, y: 10 } });
  await page.locator('header [data-menu="Window"]').click();
  await page.locator('header [role="menu"] button:has-text("Close Window")').click();
  await win.waitFor({ state: 'detached', timeout: 10_000 });
  await poll(async () => !JSON.parse((await stateValue('shell.windows')) ?? '[]').some((w) => w.app === 'canvix'), 'the closed window to be stored');
  await reload();
}
