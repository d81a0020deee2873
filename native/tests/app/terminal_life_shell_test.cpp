// The real executable in a private X server: a program running in a terminal of the code editor
// outlives every change of the screen around it. After the right rail and the sidebar are hidden
// and shown, and after the screen is locked and unlocked, the same process runs, what it wrote
// before is still on the terminal's screen and what it writes next arrives there.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/sql_access.hpp"
#include "test_support.hpp"
#include "xvfb_child.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using xvfb_child::Child;
using xvfb_child::on_path;
using xvfb_child::Xvfb;

// Both page scripts use it: the first run creates the account with it and the second unlocks the
// screen with it. It is pasted unescaped into a single-quoted JavaScript string, so it must hold
// no quote, backslash or line break.
const char* password = "correct horse battery";

// First run: a fresh profile signs in with a new account, so that the screen can be locked later.
const char* sign_up = R"JS(
  const setValue = (el, v) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, v);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const field = (name) => document.querySelector(`[data-first-run] input[aria-label="${name}"]`);
  until(() => field('Username')).then(async (name) => {
    setValue(name, 'tess');
    await clickUntil(() => button('Next'), () => field('Password'));
    setValue(field('Password'), PASSWORD);
    await clickUntil(() => button('Enter Vorne Davaduru'), () => document.querySelector('[data-desktop]'));
    report('signed up');
  }).catch((e) => report('failed ' + e));
)JS";

// Second run: the stored project opens with its terminal; each change of the screen is made the
// way the user makes it (menus, Spotlight, the lock screen) and reported as "step N"; the test then
// checks the process and lets the program write "tick N+1", which must show before the next step.
const char* changes = R"JS(
  const setValue = (el, v) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, v);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const win = () => document.querySelector('section[data-window="vorne"]');
  const term = () => win()?.querySelector('[data-terminal][data-state="open"]');
  // The rows as the emulator's DOM renderer draws them; without its GPU context it draws no other way.
  const screen = () => {
    const t = term();
    if (!t) return '';
    t.querySelectorAll('canvas').forEach((c) => c.getContext('webgl2')?.getExtension('WEBGL_lose_context')?.loseContext());
    return [...t.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent).join('\n');
  };
  const shows = (...texts) => { const s = screen(); return texts.every((t) => s.includes(t)); };
  const panel = (role) => win()?.querySelector(`[data-panel][data-role="${role}"]`);
  const item = (text) => [...document.querySelectorAll('[role="menuitem"]')].find((m) => m.textContent.includes(text));
  const menu = async (title, text) => {
    (await clickUntil(() => document.querySelector(`button[data-menu="${title}"]`), () => item(text))).click();
  };
  const lock = async () => {
    const input = () => document.querySelector('[data-spotlight-input]');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));
    setValue(await until(input), '>lock');
    (await until(() => document.querySelector('[data-spotlight-item*="auth.lock"]'))).click();
  };
  const unlock = async () => {
    setValue(await until(() => document.querySelector('[data-lock-screen] input[aria-label="Password"]')), PASSWORD);
    (await until(() => { const b = button('Unlock'); return b && !b.disabled && b; })).click();
  };
  const steps = [
    ['right rail hidden', () => menu('View', 'Toggle Right Rail'), () => win() && !panel('claude')],
    ['right rail shown', () => menu('View', 'Toggle Right Rail'), () => panel('claude')],
    ['sidebar hidden', () => menu('View', 'Toggle Sidebar'), () => win() && !panel('explorer')],
    ['sidebar shown', () => menu('View', 'Toggle Sidebar'), () => panel('explorer')],
    ['locked', lock, () => document.querySelector('[data-lock-screen]')],
    ['unlocked', unlock, () => term()],
  ];
  until(() => document.querySelector('[data-desktop]')).then(async () => {
    await clickUntil(() => document.querySelector('nav[aria-label="Dock"] button[title="Vorne"]'), win);
    await until(() => shows('started'));
    report('step 0 started');
    for (let i = 0; i < steps.length; i++) {
      const [name, act, done] = steps[i];
      if (name !== 'unlocked') await until(() => shows('started', `tick ${i + 1}`));
      await act();
      await until(done);
      report(`step ${i + 1} ${name}`);
    }
    await until(() => shows('started', `tick ${steps.length}`, `tick ${steps.length + 1}`));
    report('done');
  }).catch((e) => report('failed ' + e));
)JS";

// Wraps a script body in a function that runs at once and returns early in any frame but the top
// one, so an embedded frame does not perform the steps a second time. PASSWORD and the shared
// helpers come before the body, in the same scope.
std::string page_script(const char* body) {
  return std::string("(function () {\n  if (window.top !== window) return;\n  const PASSWORD = '") + password + "';\n" +
         xvfb_child::page_helpers + body + "})();\n";
}

// A file that does not exist gives an empty list, so a program that has not started shows as a
// count of 0 and not as an error.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Whether the process runs (a zombie or a missing entry does not).
bool alive(const std::string& pid) {
  // The stat line reads "pid (name) state ...". The name may itself hold spaces and parentheses,
  // so the search is for the last ')'; the state letter stands two characters after it, as the S
  // in "42 (sh) S 1".
  std::string stat = test_support::read_file("/proc/" + pid + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

}  // namespace

// Two runs of the application share one profile. The first creates the account, then the test
// writes a project and its layout straight into the database, and the second run opens that
// project. From there page, test and shell script take turns: the page reports a step, the test
// checks the process and creates a step file, and the script answers with a tick the page waits
// for.
TEST(TerminalLifeShell, AProgramOutlivesRailsSidebarAndLock) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/bootstrap installs it)";
  // Declared ahead of both application processes, so it is destroyed after them and the display
  // outlasts its clients.
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("terminal-life");
  test_support::write_file(dir / "sign-up.js", page_script(sign_up));
  test_support::write_file(dir / "changes.js", page_script(changes));
  auto project = dir / "project";
  fs::create_directories(project);
  // The layout below opens this file in the editor tab, so it has to exist before the second run.
  test_support::write_file(project / "hello.py", "print('hello')\n");

  // The terminal's program: notes each start, then writes "tick N" once the test lets it.
  test_support::write_file(dir / "shell.sh", "#!/bin/sh\n"
                                             "cd \"$(dirname \"$0\")\"\n"
                                             "echo $$ >> starts\n"
                                             "printf 'started\\r\\n'\n"
                                             "n=1\n"
                                             "while :; do\n"
                                             "  until [ -e step-$n ]; do sleep 0.05; done\n"
                                             "  printf 'tick %s\\r\\n' $n\n"
                                             "  n=$((n+1))\n"
                                             "done\n");
  // The script is started directly as the user's shell, which needs the execute permission.
  fs::permissions(dir / "shell.sh", fs::perms::owner_all);
  // SHELL makes the terminal start the script above in place of a real shell. The empty
  // WAYLAND_DISPLAY keeps the window on the private X server even when the tests run inside a
  // Wayland session.
  auto env = [&](const char* script) {
    return std::vector<std::string>{"DISPLAY=" + x.display, "WAYLAND_DISPLAY=", "VORNE_SHELL_TEST_SCRIPT=" + (dir / script).string(),
                                    "SHELL=" + (dir / "shell.sh").string()};
  };

  {
    // This block ends the first run before the test opens the same database itself.
    Child app({test_paths::EXE}, env("sign-up.js"));
    ASSERT_TRUE(app.wait_for("[test] signed up", std::chrono::seconds(300))) << app.all();
    app.kill9();
  }

  // The project: the sidebar, the file and the terminal under it, and the right rail.
  const json db = "sqlite:vorne.db";
  // Runs one statement through the application's own SQL handler. The assertion inside returns
  // from the lambda alone: a failed statement is reported as a fatal failure, but the statements
  // after it still run.
  auto sql = [&](const std::string& query, json values) {
    auto r = sql_access::handle("plugin:sql|execute", {{"db", db}, {"query", query}, {"values", values}});
    ASSERT_TRUE(r) << query << ": " << r.error();
  };
  ASSERT_TRUE(sql_access::handle("plugin:sql|load", {{"db", db}}));
  // The same id ties three rows together: the project, its layout and the last_project_id entry
  // that makes the second run open it.
  const std::string id = "01TERMLIFETEST000000000000";
  // Builds a panel with a single tab; the tab's id is repeated as activeTabId, so that tab is the
  // one in front.
  auto panel = [](const char* pid, const char* role, const char* tid, json descriptor, const char* label) {
    return json{{"kind", "panel"}, {"id", pid}, {"role", role}, {"activeTabId", tid},
                {"tabs", json::array({{{"id", tid}, {"descriptor", descriptor}, {"label", label}}})}};
  };
  // Three columns take 20, 55 and 25 percent, and the middle one is split 60 to 40 with the
  // terminal below the editor. The roles "explorer" and "claude" must stay as they are, because
  // the page script finds the sidebar and the right rail by them.
  json layout = {
      {"kind", "split"}, {"id", "S1"}, {"direction", "horizontal"}, {"sizes", {20, 55, 25}},
      {"children",
       {panel("P1", "explorer", "T1", {{"kind", "files-tree"}}, "Explorer"),
        {{"kind", "split"}, {"id", "S2"}, {"direction", "vertical"}, {"sizes", {60, 40}},
         {"children", {panel("P2", "editor", "T2", {{"kind", "file"}, {"path", (project / "hello.py").string()}}, "hello.py"),
                       panel("P3", "davaduru", "T3", {{"kind", "terminal"}, {"id", "life"}}, "Davaduru")}}},
        panel("P4", "claude", "T4", {{"kind", "claude"}}, "Vornix")}}};
  // The values are bound by position: the braces become a JSON array whose first element is $1 and
  // whose second is $2.
  sql("INSERT INTO projects (id, name, root_path, last_opened_at) VALUES ($1, 'life', $2, 1)", {id, project.string()});
  sql("INSERT INTO workspace_layouts (project_id, layout_json, focused_panel_id, updated_at) VALUES ($1, $2, 'P3', 0)",
      {id, layout.dump()});
  // Values are stored as JSON text, so the project id is written with its quotes and the empty
  // window list as "[]". The upsert is needed because the first run may already have written these
  // keys.
  for (auto& [key, value] : std::vector<std::pair<std::string, json>>{{"last_project_id", id}, {"shell.windows", json::array()}})
    sql("INSERT INTO app_state (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value", {key, value.dump()});
  // Closes this process's connections before the second run opens the same database file.
  sql_access::close_all();

  Child app({test_paths::EXE}, env("changes.js"));
  // Names and order must match the page script's own list, shifted by one: index 0 is the report
  // made before any change, so index 1 waits for "step 1 right rail hidden".
  const std::vector<std::string> steps = {"started",  "right rail hidden", "right rail shown", "sidebar hidden",
                                          "sidebar shown", "locked",       "unlocked"};
  std::string pid;
  // Pass i waits for report i and then releases tick i+1. Seven passes release ticks 1 to 7. Tick
  // 6 is written while the screen is locked, so the page does not wait for it before unlocking; it
  // looks for ticks 6 and 7 together at the end, which shows that output written behind the lock
  // screen is kept.
  for (size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(app.wait_for("[test] step " + std::to_string(i) + " " + steps[i], std::chrono::seconds(300))) << app.all();
    // The script appends its process id once per start, so a second line means that a change of
    // the screen started the program again.
    auto starts = lines_of(dir / "starts");
    ASSERT_EQ(starts.size(), 1u) << "the program started again after: " << steps[i];
    // Kept from the first pass, so that every later check asks about the same process.
    if (pid.empty()) pid = starts[0];
    EXPECT_TRUE(alive(pid)) << "the program ended after: " << steps[i];
    // The script tests just for the file's existence; its content does not matter.
    test_support::write_file(dir / ("step-" + std::to_string(i + 1)), "");
  }
  EXPECT_TRUE(app.wait_for("[test] done", std::chrono::seconds(300))) << app.all();
  // Checked once more because the last tick was released after the loop's final check.
  EXPECT_EQ(lines_of(dir / "starts").size(), 1u);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(app.all().find("[test] failed"), std::string::npos) << app.all();
}
