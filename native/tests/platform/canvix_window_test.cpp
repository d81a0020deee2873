// Canvix with a page of thousands of layers in the real window under Xvfb: keys typed while the
// page works through select all, duplicate, undo and redo are each acted on, in order, and the
// page keeps drawing frames in between.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "xvfb_child.hpp"

namespace fs = std::filesystem;

namespace {

using xvfb_child::Child;
using xvfb_child::on_path;
using xvfb_child::Xvfb;
using xvfb_child::profile_env;

// Opening a large page on a busy machine drawing in software takes a minute or more: a limit, not a wait.
constexpr auto PAGE_LOADED = std::chrono::minutes(3);

// A stored project of N distinct layers in a grid of 40 px cells from (100, 100), every tenth
// cell a frame holding a dot; the page reloads once it is stored. Then the project is opened,
// the canvas is offered for a click, and the frames are watched from the first key on.
const char* canvix_page = R"JS(
  if (window.top !== window) return;
  const ipc = window.__VORNE_IPC__;
  const q = (s) => document.querySelector(s);
  const text = (s) => q(s)?.textContent ?? '';
  await until(() => q('[data-desktop], [data-first-run]'));
  await clickUntil(() => button('Skip sign-in'), () => q('[data-desktop]'));
  const shapes = [];
  let roots = 0;
  for (let i = 0; shapes.length < N; i++) {
    const x = 100 + (i % 40) * 40, y = 100 + Math.floor(i / 40) * 40, hue = (i * 37) % 360;
    roots++;
    if (i % 10 === 9 && shapes.length + 2 <= N) {
      shapes.push({ id: `c${i}`, name: `Card ${i}`, kind: 'frame', x, y, w: 30, h: 30, fill: `hsl(${hue}, 40%, 20%)`, parentId: null });
      shapes.push({ id: `c${i}-dot`, name: `Dot ${i}`, kind: 'rect', x: x + 8, y: y + 8, w: 14, h: 14, radius: 3, fill: `hsl(${(hue + 180) % 360}, 70%, 60%)`, parentId: `c${i}` });
      continue;
    }
    const kind = ['rect', 'ellipse', 'text'][i % 3];
    const s = { id: `c${i}`, name: `${kind} ${i}`, kind, x, y, w: 30, h: 30, fill: `hsl(${hue}, 70%, 55%)`, parentId: null };
    if (kind === 'text') Object.assign(s, { text: `T${i}`, fontSize: 12, h: 16 });
    shapes.push(s);
  }
  const ID = '01JTESTCANV1XB1GPAGE000000';
  const stored = await ipc.invoke('plugin:sql|select', { db: 'sqlite:vorne.db', query: "SELECT value FROM app_state WHERE key = 'canvix.projects'", values: [] });
  if (!JSON.stringify(stored ?? '').includes(ID)) {
    const put = (key, value) => ipc.invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', query: 'INSERT INTO app_state (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value', values: [key, JSON.stringify(value)] });
    const doc = { pages: [{ id: 'page-1', name: 'Page 1', shapes, past: [], future: [] }], activePageId: 'page-1', variables: [], modes: [{ id: 'mode-1', name: 'Default' }], activeModeId: 'mode-1', htmlArtifact: null };
    await put('canvix.project.' + ID, doc);
    await put('canvix.projects', { registry: [{ id: ID, name: 'Large', createdAt: Date.now(), updatedAt: Date.now() }] });
    location.reload();
    return;
  }
  // A dock tile minimizes its app's shown window: it is clicked only while the window is not shown.
  await clickUntil(() => !q('section[data-window="canvix"]') && q('nav[aria-label="Dock"] button[title="Canvix"]'), () => q('section[data-window="canvix"] [data-canvix-card]'));
  q('section[data-window="canvix"] button[title="Maximize"]')?.click();
  (await until(() => q('[aria-label="Open Large"]'))).click();
  await until(() => text('[data-canvix-status-count]') === N + ' layers');
  const selected = () => Number(text('[data-canvix-status] span:nth-child(2)').split(' ')[0]);
  const frames = [];
  let first = 0, last = 0, keys = 0;
  window.addEventListener('keydown', (e) => {
    if (!e.ctrlKey || e.key === 'Control' || e.key === 'Shift') return;
    keys++;
    if (!first) first = performance.now();
    last = performance.now();
  }, true);
  let prev = performance.now();
  const tick = (t) => { frames.push([prev, t]); prev = t; requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  const r = q('[data-canvix-svg]').getBoundingClientRect();
  report('canvas ' + Math.round(window.screenX + r.left + 40) + ' ' + Math.round(window.screenY + r.top + 40));
  // Select all, duplicate, undo, redo, select all: only all five in order end with twice the
  // layers and twice the top-level layers selected.
  await until(() => text('[data-canvix-status-count]') === 2 * N + ' layers' && selected() === 2 * roots && keys === 5);
  const gap = frames.filter(([a, b]) => b >= first).reduce((m, [a, b]) => Math.max(m, b - a), 0);
  report('acted ' + JSON.stringify({ layers: 2 * N, selected: 2 * roots, stall: Math.round(gap), lastKeyToResult: Math.round(performance.now() - last) }));
)JS";

}  // namespace

TEST(CanvixWindow, KeysOnAPageOfThousandsOfLayersAreEachActedOnUnderXvfb) {
  for (auto program : {"Xvfb", "xdotool"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
  }
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("canvix-large");
  test_support::write_file(dir / "page.js", std::string("(async function () {\nconst N = 5000;\n") + xvfb_child::page_helpers +
                                                canvix_page + "\n})().catch((e) => window.webkit.messageHandlers.vorneTest.postMessage('failed ' + e));\n");
  Child app({test_paths::EXE}, profile_env(x.display, dir));
  ASSERT_TRUE(app.wait_for("[test] canvas ", PAGE_LOADED)) << app.all();
  std::string at;
  for (auto& l : app.lines())
    if (auto p = l.find("[test] canvas "); p != std::string::npos) at = l.substr(p + 14);
  auto space = at.find(' ');
  ASSERT_NE(space, std::string::npos) << at;
  // A click on the empty canvas gives it the keys; the five keys then go out back to back.
  auto typed = test_support::run({"env", "DISPLAY=" + x.display, "xdotool", "mousemove", at.substr(0, space), at.substr(space + 1),
                                  "click", "1", "key", "ctrl+a", "ctrl+d", "ctrl+z", "ctrl+shift+z", "ctrl+a"});
  ASSERT_EQ(typed.exit_code, 0) << typed.err;
  ASSERT_TRUE(app.wait_for("[test] acted ", PAGE_LOADED)) << app.all();
  std::string line;
  for (auto& l : app.lines())
    if (auto p = l.find("[test] acted "); p != std::string::npos) line = l.substr(p + 13);
  auto acted = nlohmann::json::parse(line);
  std::fprintf(stderr, "canvix at 5,000 layers: %s\n", line.c_str());
  // A bound that holds on a machine at load 40 drawing in software; the figures on a quiet
  // machine are bench/flood/canvix's.
  EXPECT_LT(acted["stall"].get<int>(), 20000) << line;
  EXPECT_EQ(app.all().find("[test] failed"), std::string::npos) << app.all();
}
