// The real executable in a private X server: killed while a draft copy is held, the next start
// offers the copy in the page's recovery dialog; with recovery broken, a quit asks first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/app_paths.hpp"
#include "platform/x11_global_shortcuts.hpp"
#include "test_support.hpp"
#include "xvfb_child.hpp"

namespace {

using xvfb_child::Child;
using xvfb_child::on_path;
using xvfb_child::press_until;
using xvfb_child::Xvfb;

// First run: once the desktop is up, a draft session holds a copy of an unsaved file.
const char* first_run = R"JS(
  // A fresh profile offers a sign-in first; this run goes on without one.
  until(() => document.querySelector('[data-desktop], [data-first-run]')).then(async () => {
    const skip = button('Skip sign-in');
    if (skip) skip.click();
    await until(() => document.querySelector('[data-desktop]'));
    const ipc = window.__VORNE_IPC__;
    const session = await ipc.invoke('drafts_begin', {});
    const json = JSON.stringify([{ kind: 'file', path: '/work/plan.txt', contents: 'unsaved words' }]);
    await ipc.invoke('drafts_write', { session, revision: 1, json });
    report('draft written');
  }).catch((e) => report('failed ' + e));
)JS";

// Second run: the start-up toast leads to the dialog, which shows the copy.
const char* second_run = R"JS(
  until(() => button('Review recovery')).then(async () => {
    report('toast shown');
    const dialog = () => document.querySelector('[data-recovery-dialog]');
    await clickUntil(() => button('Review recovery'), dialog);
    const copy = () => dialog() && button('File · /work/plan.txt', dialog());
    await until(copy);
    report('copy offered');
    const shown = await clickUntil(copy, () => dialog()?.querySelector('[data-recovery-selected] pre'));
    report('copy reads ' + shown.textContent);
  }).catch((e) => report('failed ' + e));
)JS";

// Recovery cannot start: the page says so and keeps it as a reason not to quit silently.
const char* broken_recovery = R"JS(
  const err = console.error;
  console.error = (...a) => { report('console ' + a.map(String).join(' ')); err(...a); };
  window.__VORNE_IPC__.on('app:quit-requested', (id) => {
    report('quit requested ' + id);
    // The page stays frozen while it asks; a refusal lifts the freeze.
    until(() => document.body.inert).then(() => until(() => !document.body.inert)).then(() => report('page unfrozen'));
  });
  until(() => [...document.querySelectorAll('[data-toast]')].find((t) => t.textContent.includes('Draft recovery unavailable')))
    .then(() => report('recovery unavailable shown'));
)JS";

// Waits until a top-level window with this name exists on the display.
bool window_appears(Child& app, const std::string& display, const std::string& name) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Status focused = fail("not looked for yet");
  while (std::chrono::steady_clock::now() < limit) {
    // Focused by hand: a test display has no window manager to give the dialog the keyboard.
    focused = x11_shortcuts::focus_for_test(display, name);
    if (focused) return true;
    app.drain(100);
  }
  std::fprintf(stderr, "%s\n", focused.error().c_str());
  return false;
}

std::string top_frame_script(const char* body) {
  return std::string("(function () {\n  if (window.top !== window) return;\n") + xvfb_child::page_helpers + body + "})();\n";
}

}  // namespace

TEST(DraftRecoveryShell, KilledAppOffersItsDraftAtTheNextStart) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/bootstrap installs it)";
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("recovery-shell");
  test_support::write_file(dir / "first.js", top_frame_script(first_run));
  test_support::write_file(dir / "second.js", top_frame_script(second_run));
  auto env = [&](const char* script) {
    return std::vector<std::string>{"DISPLAY=" + x.display, "WAYLAND_DISPLAY=",
                                    "VORNE_SHELL_TEST_SCRIPT=" + (dir / script).string()};
  };

  {
    Child app({test_paths::EXE}, env("first.js"));
    ASSERT_TRUE(app.wait_for("[test] draft written")) << app.all();
    app.kill9();
  }

  Child app({test_paths::EXE}, env("second.js"));
  ASSERT_TRUE(app.wait_for("[test] toast shown")) << app.all();
  ASSERT_TRUE(app.wait_for("[test] copy offered")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] copy reads unsaved words")) << app.all();
  EXPECT_EQ(app.all().find("[test] failed"), std::string::npos) << app.all();
}

TEST(DraftRecoveryShell, QuitWithRecoveryBrokenAsksInTheNativeMessageBox) {
  for (auto program : {"Xvfb"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
  }
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("recovery-quit");
  test_support::write_file(dir / "page.js", top_frame_script(broken_recovery));
  // A file where the draft folder belongs: no session can begin.
  std::filesystem::remove_all(app_paths::config_dir() / "draft-recovery");
  test_support::write_file(app_paths::config_dir() / "draft-recovery", "not a folder");

  Child app({test_paths::EXE}, {"DISPLAY=" + x.display, "WAYLAND_DISPLAY=", "VORNE_SHELL_TEST_SCRIPT=" + (dir / "page.js").string()});
  ASSERT_TRUE(app.wait_for("[test] recovery unavailable shown")) << app.all();

  // "Keep working" (the window closed with Escape) keeps the app; the next quit asks again, and
  // "Quit without saving", reached with Tab from "Keep working", the default button, ends it.
  app.signal(SIGTERM);
  ASSERT_TRUE(app.wait_for("[test] quit requested")) << app.all();
  ASSERT_TRUE(window_appears(app, x.display, "Quit Vorne Davaduru?")) << app.all();
  using namespace std::chrono_literals;
  ASSERT_TRUE(press_until(x.display, {"Escape"}, [&] { return app.wait_for("[test] page unfrozen", 1s); })) << app.all();
  // Return alone keeps working.
  app.signal(SIGTERM);
  ASSERT_TRUE(window_appears(app, x.display, "Quit Vorne Davaduru?")) << app.all();
  auto asking = [&] { return bool(x11_shortcuts::focus_for_test(x.display, "Quit Vorne Davaduru?")); };
  // The key is handled when the toolkit gets to it: look for the question gone for a while after each press.
  auto gone = [&] {
    for (int i = 0; i < 20; ++i) {
      if (!asking()) return true;
      app.drain(100);
    }
    return false;
  };
  ASSERT_TRUE(press_until(x.display, {"Return"}, gone)) << app.all();
  EXPECT_FALSE(app.ended_within(2s)) << "Return took the destructive answer\n" << app.all();
  // Tab, then Return. A key sent before the new dialog has the keyboard is lost (no window manager
  // here), and a lost Tab makes the Return keep working: the question is asked again until it ends.
  bool ended = false;
  for (int i = 0; i < 20 && !ended; ++i) {
    if (!asking()) {
      app.signal(SIGTERM);
      ASSERT_TRUE(window_appears(app, x.display, "Quit Vorne Davaduru?")) << app.all();
    }
    ASSERT_TRUE(x11_shortcuts::press_for_test(x.display, {"Tab"}));
    ASSERT_TRUE(x11_shortcuts::press_for_test(x.display, {"Return"}));
    ended = app.ended_within(2s);
  }
  ASSERT_TRUE(ended) << app.all();
  EXPECT_EQ(app.wait_exit(), 0) << app.all();
}
