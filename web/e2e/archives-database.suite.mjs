// Browser tests of Folderra's collections: a collection made in the sidebar, opened as a
// database; typed properties and cells in the table; a board grouped by a Status property with a
// card dragged across; a calendar placing a note on its date; the delete warning.
import { join } from 'node:path';

export default async function archivesDatabase({ page, test, check, harness, shotsDir, pollUntil }) {
  const shot = (name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });
  const sql = (kind, query, values = []) =>
    page.evaluate(([k, q, v]) => window.__vorneHarness.invoke(`plugin:sql|${k}`, { db: 'sqlite:vorne.db', query: q, values: v }), [kind, query, values]);
  const rows = async (query, values) => {
    const r = await sql('select', query, values);
    check(r.ok, `select failed: ${r.error}`);
    return r.value;
  };
  const exec = async (query, values) => {
    const r = await sql('execute', query, values);
    check(r.ok, `execute failed: ${r.error}`);
  };
  const poll = (fn, what, tries = 100) => pollUntil(fn, what, tries * 100);
  const win = page.locator('section[data-window="archives"]');
  const openFolderra = async () => {
    if ((await win.count()) === 0) await page.locator('nav[aria-label="Dock"] button[title="Folderra"]').click({ timeout: 10_000 });
    await win.locator('[data-archives]').waitFor({ timeout: 15_000 });
    if ((await win.evaluate((el) => el.offsetWidth)) < 1300) await win.locator('button[title="Maximize"]').click();
  };
  const menuItem = (label) => page.locator('[role="menu"] button', { hasText: label }).first();
  const prompt = async (text) => {
    const input = page.locator('[data-prompt-dialog] input');
    await input.waitFor({ timeout: 10_000 });
    await input.fill(text);
    await input.press('Enter');
  };
  const refresh = async () => {
    await win.locator('button[title="More options"]').click();
    await menuItem('Refresh').click();
  };

  await page.addScriptTag({ content: harness });
  const name = `Trips ${Date.now() % 100000}`;
  let collectionId = null;
  const ids = {};

  await test('a collection made in the sidebar filters the notes and opens as a database with one table view', async () => {
    await openFolderra();
    await win.locator('[data-collections-section] button[title="New collection"]').click();
    const field = win.locator('[data-collections-section] input[placeholder="Name…"]');
    check(await win.locator('[data-collections-section] button', { hasText: 'Create' }).isDisabled(), 'Create is enabled for a blank name');
    await field.fill(`  ${name}  `);
    await field.press('Enter');
    const row = win.locator(`[data-collection-row="${name}"]`);
    await row.waitFor({ timeout: 10_000 });
    collectionId = (await poll(async () => (await rows('SELECT id FROM collections WHERE name = $1', [name]))[0], 'the collection row')).id;
    // Three notes in it, one outside, written as an agent tool would and read back by Refresh.
    const now = Date.now();
    for (const [i, title] of ['Lisbon', 'Porto', 'Faro', 'Elsewhere'].entries()) {
      const id = `01J${String(now).slice(-8)}${'ABCDEFGHJK'[i]}${'0'.repeat(14)}`.slice(0, 26);
      ids[title] = id;
      await exec(
        "INSERT INTO notes (id, title, blocks_json, plaintext, kind, location, collection_id, favorite, created_at, updated_at) VALUES ($1, $2, '[]', $3, 'note', '', $4, 0, $5, $5)",
        [id, title, `${title} trip notes`, title === 'Elsewhere' ? null : collectionId, now + i],
      );
    }
    await refresh();
    await win.locator('[data-view-entry="notes"]').click();
    await row.locator('button', { hasText: name }).click();
    await poll(async () => (await win.locator('[data-note-card]').count()) === 3, 'three notes in the collection');
    await row.locator('button', { hasText: name }).click();
    await row.hover();
    await row.locator('button[title="Open as database"]').click();
    await win.locator('[data-database-view="table"]').waitFor({ timeout: 10_000 });
    await poll(async () => (await win.locator('[data-db-row]').count()) === 3, 'the three notes in the table');
    const views = await rows('SELECT name, type FROM collection_views WHERE collection_id = $1', [collectionId]);
    check(JSON.stringify(views) === '[{"name":"Table","type":"table"}]', `views ${JSON.stringify(views)}`);
  });

  await test('a Status property gets two options from the cells; a cleared text cell loses its row', async () => {
    await win.locator('button[title="Add property"]').click();
    await menuItem('Status').click();
    await win.locator('[data-property-header="Status"]').waitFor({ timeout: 10_000 });
    const statusCell = (title) => win.locator(`[data-db-row="${title}"] [data-cell="Status"] button`);
    await statusCell('Lisbon').click();
    await menuItem('+ New option…').click();
    await prompt('Planned');
    await poll(async () => (await statusCell('Lisbon').innerText()).includes('Planned'), 'the first option chosen');
    await statusCell('Porto').click();
    await menuItem('+ New option…').click();
    await prompt('Booked');
    await poll(async () => (await statusCell('Porto').innerText()).includes('Booked'), 'the second option chosen');
    const [prop] = await rows("SELECT id, options_json FROM collection_properties WHERE collection_id = $1 AND type = 'status'", [collectionId]);
    const options = JSON.parse(prop.options_json);
    check(options.map((o) => o.name).join() === 'Planned,Booked', `options ${prop.options_json}`);

    await win.locator('button[title="Add property"]').click();
    await menuItem('Text').click();
    const cell = win.locator(`[data-db-row="Faro"] [data-cell="Text"] button`);
    await cell.click();
    await win.locator(`[data-db-row="Faro"] [data-cell="Text"] input`).fill('ferry at 9');
    await page.keyboard.press('Enter');
    const textValue = () => rows("SELECT v.value FROM note_property_values v JOIN collection_properties p ON p.id = v.property_id WHERE p.name = 'Text' AND v.note_id = $1", [ids.Faro]);
    await poll(async () => (await textValue()).length === 1, 'the text value row');
    await shot('archives-database-table');
    await cell.click();
    await win.locator(`[data-db-row="Faro"] [data-cell="Text"] input`).fill('   ');
    await page.keyboard.press('Enter');
    await poll(async () => (await textValue()).length === 0, 'the cleared value row to go');
  });

  await test('a board grouped by Status moves a dragged card to the option it lands on', async () => {
    await win.locator('button[title="Add view"]').click();
    await menuItem('Board').click();
    await win.locator('text=Add a Select or Status property, then group this board by it.').waitFor({ timeout: 10_000 });
    await win.locator('button[title="Configure view"]').click();
    await menuItem('Status').click();
    await win.locator('[data-board-column="Planned"]').waitFor({ timeout: 10_000 });
    const columns = await win.locator('[data-board-column]').evaluateAll((els) => els.map((e) => e.getAttribute('data-board-column')));
    check(columns.join() === 'Planned,Booked,No Status', `columns ${columns.join()}`);
    await win.locator('[data-board-card="Faro"]').dragTo(win.locator('[data-board-column="Booked"]'));
    const [prop] = await rows("SELECT id, options_json FROM collection_properties WHERE collection_id = $1 AND type = 'status'", [collectionId]);
    const booked = JSON.parse(prop.options_json).find((o) => o.name === 'Booked').id;
    await poll(async () => (await rows('SELECT value FROM note_property_values WHERE note_id = $1 AND property_id = $2', [ids.Faro, prop.id]))[0]?.value === booked,
      'the option id stored for the dragged card');
    await win.locator('[data-board-column="Booked"] [data-board-card="Faro"]').waitFor({ timeout: 5_000 });
    // Back to no value: the row goes.
    await win.locator('[data-board-card="Lisbon"]').dragTo(win.locator('[data-board-column="No Status"]'));
    await poll(async () => (await rows('SELECT 1 FROM note_property_values WHERE note_id = $1 AND property_id = $2', [ids.Lisbon, prop.id])).length === 0,
      'the value row of a card dropped on "No Status" to go');
    await shot('archives-database-board');
  });

  await test('a calendar places a note on the local day of its date', async () => {
    await win.locator('[data-view-tab="Table"]').click();
    await win.locator('button[title="Add property"]').click();
    await menuItem('Date').click();
    // An empty date reads "—" like any empty cell; a click shows the field.
    const dateCell = win.locator(`[data-db-row="Porto"] [data-cell="Date"]`);
    check((await dateCell.innerText()).trim() === '—', `empty date cell ${JSON.stringify(await dateCell.innerText())}`);
    await dateCell.locator('button').click();
    // The field is written when it is left (here with Return), not on each field typed.
    await dateCell.locator('input').fill('2026-03-05');
    await dateCell.locator('input').press('Enter');
    await poll(async () => (await rows("SELECT v.value FROM note_property_values v JOIN collection_properties p ON p.id = v.property_id WHERE p.type = 'date'")).some((r) => r.value === '2026-03-05'), 'the date value');
    await win.locator('button[title="Add view"]').click();
    await menuItem('Calendar').click();
    await win.locator('button[title="Configure view"]').click();
    await menuItem('Date').click();
    const title = win.locator('[data-calendar-title]');
    await title.waitFor({ timeout: 10_000 });
    // The calendar opens on this month; step to March 2026.
    const now = new Date();
    const steps = (now.getFullYear() - 2026) * 12 + now.getMonth() - 2;
    for (let i = 0; i < Math.abs(steps); i++) await win.locator(steps > 0 ? 'button[title="Previous month"]' : 'button[title="Next month"]').click();
    check((await title.innerText()) === 'March 2026', `calendar shows ${await title.innerText()}`);
    await win.locator('[data-day="2026-03-05"] button', { hasText: 'Porto' }).waitFor({ timeout: 5_000 });
    await shot('archives-database-calendar');
  });

  await test('sorting and filtering from the view bar; deleting the collection asks and uncollects its notes', async () => {
    await win.locator('[data-view-tab="Table"]').click();
    await win.locator('button', { hasText: 'Filter' }).first().click();
    await menuItem('Status: Booked').click();
    await poll(async () => (await win.locator('[data-db-row]').count()) === 2, 'two booked notes');
    check((await win.locator('[data-filter-chip]').innerText()).includes('Status: Booked'), 'filter chip text');
    await win.locator('[data-filter-chip] button[title="Remove filter"]').click();
    await win.locator('button', { hasText: 'Sort' }).first().click();
    await menuItem('Name (title)').click();
    // The sorted rows come from the native side a moment later.
    const order = () => win.locator('[data-db-row]').evaluateAll((els) => els.map((e) => e.getAttribute('data-db-row')).join());
    await poll(async () => (await order()) === 'Faro,Lisbon,Porto', 'the rows sorted by title');

    await win.locator('button[title="Add view"]').click();
    await menuItem('Gallery').click();
    await win.locator('[data-gallery-tile="Porto"]').waitFor({ timeout: 5_000 });
    check((await win.locator('[data-gallery-tile="Porto"]').innerText()).includes('Status: Booked'), 'the gallery tile lists its set values');
    const row = win.locator(`[data-collection-row="${name}"]`);
    await row.locator('button[title="Change color"]').click();
    await row.locator('[role="menu"] button').nth(3).click();
    await poll(async () => (await rows('SELECT color FROM collections WHERE id = $1', [collectionId]))[0]?.color === 'var(--neon-magenta)', 'the new colour stored');
    await shot('archives-database-gallery');

    const seen = [];
    await page.route('**/ipc/plugin%3Adialog%7Cmessage', (route) => {
      seen.push(JSON.parse(route.request().postData()));
      route.fulfill({ status: 200, contentType: 'application/json', body: 'true' });
    });
    await row.hover();
    await row.locator('button[title="Delete"]').click();
    await poll(async () => (await rows('SELECT id FROM collections WHERE id = $1', [collectionId])).length === 0, 'the collection to go');
    await page.unroute('**/ipc/plugin%3Adialog%7Cmessage');
    check(seen[0]?.message === `Delete collection "${name}"? Items stay; they just become uncollected.` && seen[0]?.kind === 'warning',
      `asked ${JSON.stringify(seen)}`);
    const left = await rows('SELECT COUNT(*) AS n FROM notes WHERE collection_id = $1', [collectionId]);
    check(Number(left[0].n) === 0, 'notes still in the deleted collection');
    await win.locator('[data-view-entry="notes"]').click();
  });

  await test('a collection of 50,000 rows opens with its count, draws only the rows in view, sorts, filters and scrolls to the end', async () => {
    const big = `Big ${Date.now() % 100000}`;
    await win.locator('[data-collections-section] button[title="New collection"]').click();
    await win.locator('[data-collections-section] input[placeholder="Name…"]').fill(big);
    await page.keyboard.press('Enter');
    const row = win.locator(`[data-collection-row="${big}"]`);
    await row.waitFor({ timeout: 10_000 });
    const cid = (await poll(async () => (await rows('SELECT id FROM collections WHERE name = $1', [big]))[0], 'the big collection'))?.id;
    // Rows written as an import or an agent would: a number, a status and a date each.
    const options = ['Todo', 'Doing', 'Done', 'Later'].map((name, i) => ({ id: `bigopt${i}`, name, color: '#39ff88' }));
    await exec("INSERT INTO collection_properties (id, collection_id, name, type, options_json, position, created_at) VALUES ('bigstatus', $1, 'Stage', 'status', $2, 0, 0), ('bignum', $1, 'Score', 'number', '[]', 1, 0), ('bigdate', $1, 'Due', 'date', '[]', 2, 0)",
      [cid, JSON.stringify(options)]);
    await exec(
      'WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 50000) ' +
        "INSERT INTO notes (id, title, blocks_json, plaintext, kind, location, collection_id, favorite, created_at, updated_at) " +
        "SELECT printf('BIGROW%06d', i), printf('Row %05d', i), '[]', printf('Body of row %d', i), 'note', '', $1, 0, i, i FROM seq",
      [cid],
    );
    await exec(
      "INSERT INTO note_property_values (note_id, property_id, value) SELECT id, 'bigstatus', 'bigopt' || (created_at % 4) FROM notes WHERE collection_id = $1 " +
        "UNION ALL SELECT id, 'bignum', CAST(created_at % 1000 AS TEXT) FROM notes WHERE collection_id = $1 " +
        "UNION ALL SELECT id, 'bigdate', printf('2026-%02d-%02d', 1 + created_at % 12, 1 + created_at % 28) FROM notes WHERE collection_id = $1",
      [cid],
    );
    await row.hover();
    await row.locator('button[title="Open as database"]').click();
    await win.locator('[data-database-view="table"]').waitFor({ timeout: 10_000 });
    const count = () => win.locator('[data-item-count]').innerText().catch(() => '');
    await poll(async () => (await count()) === '50,000 items', 'the count of 50,000 items');
    await win.locator('[data-db-row="Row 50000"]').waitFor({ timeout: 10_000 });
    const drawn = () => win.locator('[data-db-row], [data-db-pending]').count();
    check((await drawn()) < 80, `${await drawn()} rows drawn of 50,000`);

    const scroller = win.locator('[data-database-scroller]');
    await scroller.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await win.locator('[data-db-row="Row 00001"]').waitFor({ timeout: 10_000 });
    check((await drawn()) < 80, `${await drawn()} rows drawn at the end`);

    await win.locator('button', { hasText: 'Sort' }).first().click();
    await menuItem('Score').click();
    await win.locator('button', { hasText: 'Sort' }).first().click();
    await menuItem('Score ↑').click();
    await scroller.evaluate((el) => el.scrollTo(0, 0));
    // Highest score first; of equal scores the newest row.
    await poll(async () => (await win.locator('[data-db-row]').first().getAttribute('data-db-row')) === 'Row 49999', 'the highest score first');

    await win.locator('button', { hasText: 'Filter' }).first().click();
    await menuItem('Stage: Done').click();
    await poll(async () => (await count()) === '12,500 items', 'the count of the filtered rows');
    const first = win.locator('[data-db-row]').first();
    check((await first.locator('[data-cell="Stage"]').innerText()).includes('Done'), 'a filtered row of another stage');

    // A cell edited among 50,000 rows is written, and the row stays.
    const title = await first.getAttribute('data-db-row');
    const id = `BIGROW${title.slice(4).padStart(6, '0')}`;
    await first.locator('[data-cell="Score"] button').click();
    await first.locator('[data-cell="Score"] input').fill('5000');
    await page.keyboard.press('Enter');
    await poll(async () => (await rows("SELECT value FROM note_property_values WHERE note_id = $1 AND property_id = 'bignum'", [id]))[0]?.value === '5000',
      'the edited score stored');
    await poll(async () => (await win.locator('[data-db-row]').first().getAttribute('data-db-row')) === title, 'the edited row first');

    await win.locator('button[title="Add view"]').click();
    await menuItem('Board').click();
    await win.locator('button[title="Configure view"]').click();
    await menuItem('Stage').click();
    const done = win.locator('[data-board-column="Done"]');
    await poll(async () => (await done.locator('[data-column-count]').innerText()) === '12,500', 'the Done column count');
    await poll(async () => (await done.locator('[data-board-card]').count()) > 0, 'cards in the Done column');
    check((await win.locator('[data-board-card]').count()) < 120, `${await win.locator('[data-board-card]').count()} cards drawn`);
    await shot('archives-database-large');

    // Leave the shared profile as it was for the suites after this one.
    await exec("DELETE FROM note_property_values WHERE property_id IN ('bigstatus', 'bignum', 'bigdate')");
    await exec('DELETE FROM notes WHERE collection_id = $1', [cid]);
    await exec('DELETE FROM collection_properties WHERE collection_id = $1', [cid]);
    await exec('DELETE FROM collection_views WHERE collection_id = $1', [cid]);
    await exec('DELETE FROM collections WHERE id = $1', [cid]);
    await refresh();
    await win.locator('[data-view-entry="notes"]').click();
  });
}
