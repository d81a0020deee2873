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

#include "app_paths.hpp"
#include "platform/x11_global_shortcuts.hpp"
#include "test_support.hpp"

extern char** environ;

namespace {

bool on_path(const std::string& program) {
  return test_support::run({"sh", "-c", "command -v \"$1\"", "sh", program}).exit_code == 0;
}

// A child whose standard error is read line by line; killed when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int keep_fd = -1) {
    int err[2];
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, devnull, 0);
    posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool overridden = false;
      for (auto& x : extra_env) overridden |= entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
      if (!overridden) env.push_back(entry);
    }
    for (auto& x : extra_env) env.push_back(x);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& x : env) envp.push_back(const_cast<char*>(x.c_str()));
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    ::close(devnull);
    fd_ = err[0];
  }
  ~Child() {
    kill9();
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads until a line contains `text`, the child ends, or a generous limit passes.
  bool wait_for(const std::string& text) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
      if (all().find(text) != std::string::npos) return true;
      if (!read_more(limit)) return false;
    }
  }

  // Waits for the child's end; its exit code, or -1 when a signal ended it.
  int wait_exit() {
    while (read_more(std::chrono::steady_clock::now() + std::chrono::seconds(90))) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // Reads what the child wrote for up to `ms`, so that a full pipe never stalls it.
  void drain(int ms) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (read_more(limit)) {
    }
  }

  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string all() const { return out_; }

 private:
  bool read_more(std::chrono::steady_clock::time_point limit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now()).count();
    if (left <= 0 || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    out_.append(buf, size_t(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

struct Xvfb {
  std::unique_ptr<Child> child;
  std::string display;
  Xvfb() {
    int p[2];
    if (::pipe(p) != 0) return;
    child = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
        std::vector<std::string>{}, p[1]);
    ::close(p[1]);
    std::string number;
    char c;
    pollfd pfd{p[0], POLLIN, 0};
    while (::poll(&pfd, 1, 30000) > 0 && ::read(p[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(p[0]);
    if (!number.empty()) display = ":" + number;
  }
};

// Shared by both runs: reporting, and waiting for the page to show something.
const char* helpers = R"JS(
  const report = (m) => window.webkit.messageHandlers.vorneTest.postMessage(String(m));
  const until = (find) => new Promise((resolve) => {
    const look = () => { const found = find(); if (found) resolve(found); else setTimeout(look, 50); };
    look();
  });
  const button = (text, root = document) =>
    [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
)JS";

// First run: once the desktop is up, a draft session holds a copy of an unsaved file.
const char* first_run = R"JS(
  until(() => document.querySelector('[data-desktop]')).then(async () => {
    const ipc = window.__VORNE_IPC__;
    const session = await ipc.invoke('drafts_begin', {});
    const json = JSON.stringify([{ kind: 'file', path: '/work/plan.txt', contents: 'unsaved words' }]);
    await ipc.invoke('drafts_write', { session, revision: 1, json });
    report('draft written');
  }).catch((e) => report('failed ' + e));
)JS";

// Second run: the start-up toast leads to the dialog, which shows the copy.
const char* second_run = R"JS(
  until(() => button('Review recovery')).then(async (review) => {
    report('toast shown');
    review.click();
    const dialog = await until(() => document.querySelector('[data-recovery-dialog]'));
    const copy = await until(() => button('File · /work/plan.txt', dialog));
    report('copy offered');
    copy.click();
    const shown = await until(() => dialog.querySelector('[data-recovery-selected] pre'));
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
  test_support::Run r;
  while (std::chrono::steady_clock::now() < limit) {
    r = test_support::run({"xwininfo", "-root", "-tree", "-display", display});
    if (r.out.find("\"" + name + "\"") != std::string::npos) return true;
    app.drain(100);
  }
  std::fprintf(stderr, "%s\n%s\n", r.out.c_str(), r.err.c_str());
  return false;
}

std::string top_frame_script(const char* body) {
  return std::string("(function () {\n  if (window.top !== window) return;\n") + helpers + body + "})();\n";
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
    Child app({VORNE_EXE}, env("first.js"));
    ASSERT_TRUE(app.wait_for("[test] draft written")) << app.all();
    app.kill9();
  }

  Child app({VORNE_EXE}, env("second.js"));
  ASSERT_TRUE(app.wait_for("[test] toast shown")) << app.all();
  ASSERT_TRUE(app.wait_for("[test] copy offered")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] copy reads unsaved words")) << app.all();
  EXPECT_EQ(app.all().find("[test] failed"), std::string::npos) << app.all();
}

TEST(DraftRecoveryShell, QuitWithRecoveryBrokenAsksInTheNativeMessageBox) {
  for (auto program : {"Xvfb", "xwininfo"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
  }
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("recovery-quit");
  test_support::write_file(dir / "page.js", top_frame_script(broken_recovery));
  // A file where the draft folder belongs: no session can begin.
  std::filesystem::remove_all(app_paths::config_dir() / "draft-recovery");
  test_support::write_file(app_paths::config_dir() / "draft-recovery", "not a folder");

  Child app({VORNE_EXE}, {"DISPLAY=" + x.display, "WAYLAND_DISPLAY=", "VORNE_SHELL_TEST_SCRIPT=" + (dir / "page.js").string()});
  ASSERT_TRUE(app.wait_for("[test] recovery unavailable shown")) << app.all();

  // "Keep working" (the window closed with Escape) keeps the app; the next quit asks again and
  // "Quit without saving", the default button, ends it.
  app.signal(SIGTERM);
  ASSERT_TRUE(app.wait_for("[test] quit requested")) << app.all();
  ASSERT_TRUE(window_appears(app, x.display, "Quit Vorne Davaduru?")) << app.all();
  ASSERT_TRUE(x11_shortcuts::press_for_test(x.display, {"Escape"}));
  ASSERT_TRUE(app.wait_for("[test] page unfrozen")) << app.all();
  app.signal(SIGTERM);
  ASSERT_TRUE(window_appears(app, x.display, "Quit Vorne Davaduru?")) << app.all();
  ASSERT_TRUE(x11_shortcuts::press_for_test(x.display, {"Return"}));
  EXPECT_EQ(app.wait_exit(), 0) << app.all();
}
