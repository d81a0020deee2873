// A Folderra collection of 50,000 rows opened as a database in the real window under Xvfb: it
// says how many rows there are, draws only the rows in view, and shows its last rows when
// scrolled to the end, sorted by a property.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "xvfb_child.hpp"

namespace {

using xvfb_child::Child;
using xvfb_child::on_path;
using xvfb_child::profile_env;
using xvfb_child::Xvfb;

// Storing 50,000 notes and opening Folderra on them on a busy machine drawing in software takes
// minutes: a limit, not a wait.
constexpr auto OPENED = std::chrono::minutes(6);

// The script runs twice. The first load stores the rows, sets a sessionStorage flag, which
// survives a reload, and reloads; the second finds the flag and opens the collection. Each note's
// created_at is its row number i, from which its score is computed. As 37 and 50000 share no
// factor, all scores differ, so the sorted order has exactly one first and one last row: 27027 *
// 37 = 999999 leaves 49999, and 50000 * 37 leaves 0. Choosing Score and then its arrow entry turns
// the sort to descending. Rows still pending count as drawn.
const char* collection_page = R"JS(
  if (window.top !== window) return;
  const ipc = window.__VORNE_IPC__;
  const sql = (query, values = []) => ipc.invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', query, values });
  const q = (s) => document.querySelector(s);
  const drawn = () => document.querySelectorAll('[data-db-row], [data-db-pending]').length;
  await until(() => q('[data-desktop], [data-first-run]'));
  await clickUntil(() => button('Skip sign-in'), () => q('[data-desktop]'));
  const cid = '01JTESTC0LLECT10NWINDOW000';
  if (!sessionStorage.getItem('stored')) {
    await sql("INSERT INTO collections (id, name, color, created_at, updated_at) VALUES ($1, 'Large', 'var(--neon-cyan)', 0, 0)", [cid]);
    await sql("INSERT INTO collection_properties (id, collection_id, name, type, options_json, position, created_at) VALUES ('wscore', $1, 'Score', 'number', '[]', 0, 0)", [cid]);
    await sql('WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 50000) ' +
      "INSERT INTO notes (id, title, blocks_json, plaintext, kind, location, collection_id, favorite, created_at, updated_at) " +
      "SELECT printf('WROW%022d', i), printf('Row %05d', i), '[]', printf('Body of row %d', i), 'note', '', $1, 0, i, i FROM seq", [cid]);
    await sql("INSERT INTO note_property_values (note_id, property_id, value) SELECT id, 'wscore', CAST((created_at * 37) % 50000 AS TEXT) FROM notes WHERE collection_id = $1", [cid]);
    // Loaded again, Folderra reads what was stored.
    sessionStorage.setItem('stored', '1');
    location.reload();
    return;
  }
  // A first run may open Folderra itself; its dock tile would minimize it then.
  await clickUntil(() => !q('section[data-window="archives"]') && q('nav[aria-label="Dock"] button[title="Folderra"]'),
    () => q('[data-collection-row="Large"] button[title="Open as database"]'));
  q('[data-collection-row="Large"] button[title="Open as database"]').click();
  await until(() => q('[data-db-row="Row 50000"]'));
  await until(() => q('[data-item-count]')?.textContent === '50,000 items');
  report('opened ' + JSON.stringify({ count: q('[data-item-count]').textContent, drawn: drawn() }));
  // Sorted by Score, descending: (i * 37) % 50000 is highest, 49999, at i = 27027.
  const menu = (label) => [...document.querySelectorAll('[role="menu"] button')].find((b) => b.textContent.trim() === label);
  for (const label of ['Score', 'Score ↑']) {
    await clickUntil(() => button('Sort', q('[data-database-bar]')), () => menu(label));
    menu(label).click();
  }
  await until(() => q('[data-db-row]')?.getAttribute('data-db-row') === 'Row 27027');
  // Scrolled to the end: the lowest score, 0, at i = 50000, is the last row.
  const scroller = q('[data-database-scroller]');
  scroller.scrollTop = scroller.scrollHeight;
  await until(() => q('[data-db-row="Row 50000"]') && scroller.scrollTop > 0);
  report('end ' + JSON.stringify({ drawn: drawn(), last: [...document.querySelectorAll('[data-db-row]')].at(-1).getAttribute('data-db-row') }));
)JS";

// Gives the text after "[test] <what> " on the first line that holds it, or an empty string when
// none does. The 8 is the seven characters of "[test] " and the space after the name: for "end"
// the text starts 3 + 8 = 11 characters on.
std::string reported(const Child& app, const std::string& what) {
  for (auto& l : app.lines())
    if (auto p = l.find("[test] " + what + " "); p != std::string::npos) return l.substr(p + what.size() + 8);
  return {};
}

}  // namespace

TEST(CollectionWindow, FiftyThousandRowsOpenWithTheirCountAndOnlyTheRowsInViewAreDrawnUnderXvfb) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/bootstrap installs it)";
  // Declared before the app, so it is destroyed after it and the window does not lose its display
  // while the app is still running.
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("collection-window");
  // The shared helpers go in front because the page script calls until, clickUntil, button and
  // report without defining them. The async function around both allows await and the early
  // returns, and its catch turns a thrown error into the "failed" line looked for at the end.
  test_support::write_file(dir / "page.js", std::string("(async function () {\n") + xvfb_child::page_helpers + collection_page +
                                                "\n})().catch((e) => window.webkit.messageHandlers.vorneTest.postMessage('failed ' + e));\n");
  Child app({test_paths::EXE}, profile_env(x.display, dir));
  ASSERT_TRUE(app.wait_for("[test] opened ", OPENED)) << app.all();
  // The wait above has to come first: without the line, reported gives an empty string, which the
  // JSON parser rejects by throwing.
  auto opened = nlohmann::json::parse(reported(app, "opened"));
  EXPECT_EQ(opened["count"], "50,000 items");
  // A screenful and the rows drawn beyond each edge, whatever the count.
  EXPECT_LT(opened["drawn"].get<int>(), 80) << opened.dump();
  // This line comes only after the page has sorted by score and scrolled down, so it covers both
  // steps.
  ASSERT_TRUE(app.wait_for("[test] end ", OPENED)) << app.all();
  auto end = nlohmann::json::parse(reported(app, "end"));
  EXPECT_EQ(end["last"], "Row 50000") << end.dump();
  // Checked again at the end, since rows passed while scrolling must not stay in the page and add
  // up.
  EXPECT_LT(end["drawn"].get<int>(), 80) << end.dump();
  EXPECT_EQ(app.all().find("[test] failed"), std::string::npos) << app.all();
}
