// The keyboard around a plug-in's window in the real window under Xvfb: a plug-in page lives in a
// sandboxed frame inside a relay frame, and the engine gives a page no way to move the keys into
// another's frame. Keys typed into the plug-in land in its field; after the Spotlight brings
// another window forward from it, the keys go to that window and the covered plug-in gets none
// (nor comes forward again); after the Spotlight brings the plug-in back, they go on in its field,
// before and after a click into it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "xvfb_child.hpp"

namespace fs = std::filesystem;

namespace {

using xvfb_child::Child;
using xvfb_child::on_path;
using xvfb_child::profile_env;
using xvfb_child::Xvfb;

// The plug-in keeps what its field holds in its storage, which the page reads from disk.
const char* plugin_page = R"HTML(<!doctype html><html><body>
<input id="field" style="position:fixed;left:20px;top:20px;width:300px;height:40px;font-size:18px">
<script>
  const field = document.getElementById('field');
  field.addEventListener('input', () => vorne.storage.set('typed', field.value));
  vorne.storage.set('typed', '');
</script>
</body></html>)HTML";

// The page installs the plug-in and loads again to start it, opens its window, and then answers
// the test's steps: each `step` waits for the test's file, each report says what the test waits
// for next. Keys reaching this page (not the plug-in's frame) are counted by where they landed.
const char* keys_page = R"JS(
  const ipc = window.__VORNE_IPC__;
  await until(() => document.querySelector('[data-desktop], [data-first-run]'));
  await clickUntil(() => button('Skip sign-in'), () => document.querySelector('[data-desktop]'));
  const installed = JSON.stringify(await ipc.invoke('plugin_list_installed', {}));
  if (!installed.includes('"keys-pad"')) {
    const source = DIR + '/pad.vorne-plugin';
    const found = await ipc.invoke('plugin_inspect_directory', { sourcePath: source });
    await ipc.invoke('plugin_install_directory', { sourcePath: source, expectedFingerprint: found.fingerprint, approvedPermissions: ['storage.plugin'] });
    location.reload();
    return;
  }
  const hex = [...new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode('keys-pad')))]
    .map((b) => b.toString(16).padStart(2, '0')).join('');
  const storage = `${DIR}/home/data/dev.vorne.davaduru/plugins/storage/${hex}.json`;
  const settled = async (find) => {
    for (;;) {
      const found = await find();
      if (found) return found;
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const typed = async () => {
    try {
      return JSON.parse(await ipc.invoke('read_file', { path: storage })).typed ?? '';
    } catch {
      return '';
    }
  };
  const step = async (name) => {
    for (;;) {
      if (JSON.stringify(await ipc.invoke('read_dir_tree', { path: DIR })).includes(name)) return;
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const front = () => document.querySelector('section[data-window][data-focused]')?.dataset.window ?? '';
  let atPage = '';
  window.addEventListener('keydown', (e) => {
    if (!e.isTrusted || e.key.length !== 1 || e.ctrlKey || document.activeElement?.matches('[data-spotlight-input]')) return;
    atPage += `${e.key}@${front().startsWith('community:') ? 'plugin' : front()} `;
  }, true);
  const tile = await until(() => document.querySelector('[data-dock-tile^="community:"]'));
  await clickUntil(() => !front().startsWith('community:') && tile, () => front().startsWith('community:'));
  const frame = await until(() => document.querySelector('section[data-window^="community:"] iframe[data-plugin-frame="ui"]'));
  // The plug-in's page has run once it stored its empty field.
  await settled(async () => {
    try {
      return JSON.parse(await ipc.invoke('read_file', { path: storage })).typed === '';
    } catch {
      return false;
    }
  });
  await frames();
  const r = frame.getBoundingClientRect();
  report(`field ${Math.round(r.left + 170)} ${Math.round(r.top + 40)}`);
  // The Spotlight is opened by the test's keys: the page says when its field has them.
  const spotlight = async (after) => {
    await until(() => document.activeElement?.matches('[data-spotlight-input]'));
    report('spotlight ' + after);
  };
  await spotlight('1');
  await until(() => front() === 'archives' && !document.querySelector('[data-spotlight]'));
  await frames();
  report('archives in front');
  await step('typed-zz');
  await frames();
  report(`after zz: plugin ${JSON.stringify(await typed())} page ${JSON.stringify(atPage)} front ${front()}`);
  await spotlight('2');
  await until(() => front().startsWith('community:') && !document.querySelector('[data-spotlight]'));
  await frames();
  report('plugin in front');
  await settled(async () => (await typed()).length >= 4);
  report(`after cd: plugin ${JSON.stringify(await typed())} page ${JSON.stringify(atPage)}`);
  await settled(async () => (await typed()).length >= 6);
  report(`after click: plugin ${JSON.stringify(await typed())} page ${JSON.stringify(atPage)}`);
)JS";

std::string page(const fs::path& dir) {
  return "(function () {\nif (window.top !== window) return;\nconst DIR = " + nlohmann::json(dir.string()).dump() + ";\n" +
         xvfb_child::page_helpers + "(async () => {\n" + keys_page + "\n})().catch((e) => report('failed ' + e));\n})();\n";
}

test_support::Run xdotool(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), {"env", "DISPLAY=" + display, "xdotool"});
  return test_support::run(args);
}

TEST(KeysWindow, KeysFollowAPluginWindowThatTheSpotlightBringsForwardOrCoversUnderXvfb) {
  for (auto program : {"Xvfb", "xdotool"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
  }
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("keys-plugin");
  auto package = dir / "pad.vorne-plugin";
  fs::create_directories(package);
  test_support::write_file(package / "vorne-plugin.json", R"({
  "id": "keys-pad", "name": "Keypad", "version": "1.0.0", "apiVersion": "1", "engines": { "vorne": "^0.1.0" },
  "publisher": "Tests", "entrypoints": { "ui": "index.html" },
  "contributes": { "apps": [{ "id": "main", "name": "Keypad", "description": "One field", "accent": "green",
                              "window": { "title": "KEYPAD", "subtitle": "keys", "width": 720, "height": 520 } }] },
  "permissions": ["storage.plugin"]
})");
  test_support::write_file(package / "index.html", plugin_page);
  test_support::write_file(dir / "page.js", page(dir));

  Child app({test_paths::EXE}, profile_env(x.display, dir));
  ASSERT_TRUE(app.wait_for("[test] field ", std::chrono::minutes(3))) << app.all();
  int fx = 0, fy = 0;
  for (auto& l : app.lines())
    if (l.rfind("[test] field ", 0) == 0) std::sscanf(l.c_str(), "[test] field %d %d", &fx, &fy);
  auto type = [&](const std::string& text) { return xdotool(x.display, {"type", "--delay", "40", text}).exit_code; };
  auto key = [&](const std::string& name) { return xdotool(x.display, {"key", name}).exit_code; };

  // Into the plug-in's field by a click.
  ASSERT_EQ(xdotool(x.display, {"mousemove", std::to_string(fx), std::to_string(fy), "click", "1"}).exit_code, 0);
  ASSERT_EQ(type("ab"), 0);
  // From the plug-in, the Spotlight brings Folderra forward; what is typed next goes there.
  ASSERT_EQ(key("ctrl+k"), 0);
  ASSERT_TRUE(app.wait_for("[test] spotlight 1")) << app.all();
  ASSERT_EQ(type("Folderra"), 0);
  ASSERT_EQ(key("Return"), 0);
  ASSERT_TRUE(app.wait_for("[test] archives in front")) << app.all();
  ASSERT_EQ(type("zz"), 0);
  test_support::write_file(dir / "typed-zz", "");
  ASSERT_TRUE(app.wait_for("[test] after zz")) << app.all();
  EXPECT_NE(app.all().find(R"([test] after zz: plugin "ab" page "z@archives z@archives " front archives)"), std::string::npos)
      << app.all();
  // The Spotlight brings the plug-in back: its field has the keys again, and after a click too.
  ASSERT_EQ(key("ctrl+k"), 0);
  ASSERT_TRUE(app.wait_for("[test] spotlight 2")) << app.all();
  ASSERT_EQ(type("Keypad"), 0);
  ASSERT_EQ(key("Return"), 0);
  ASSERT_TRUE(app.wait_for("[test] plugin in front")) << app.all();
  ASSERT_EQ(type("cd"), 0);
  ASSERT_TRUE(app.wait_for("[test] after cd")) << app.all();
  EXPECT_NE(app.all().find(R"([test] after cd: plugin "abcd" page "z@archives z@archives ")"), std::string::npos) << app.all();
  ASSERT_EQ(xdotool(x.display, {"mousemove", std::to_string(fx + 100), std::to_string(fy), "click", "1"}).exit_code, 0);
  ASSERT_EQ(type("ef"), 0);
  ASSERT_TRUE(app.wait_for("[test] after click")) << app.all();
  EXPECT_NE(app.all().find(R"([test] after click: plugin "abcdef" page "z@archives z@archives ")"), std::string::npos)
      << app.all();
  EXPECT_EQ(app.all().find("[test] failed"), std::string::npos) << app.all();
}

}  // namespace
