#pragma once
// The real executable under test in a private X server: a child whose standard error is read line
// by line (killed when dropped), and an Xvfb on a display number the server picks itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/x11_global_shortcuts.hpp"
#include "test_support.hpp"

extern char** environ;

namespace xvfb_child {

inline bool on_path(const std::string& program) {
  return test_support::run({"sh", "-c", "command -v \"$1\"", "sh", program}).exit_code == 0;
}

class Child {
 public:
  // `extra_env` entries replace inherited variables of the same name; `keep_fd` becomes fd 3.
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
    auto name_of = [](const std::string& e) { return e.substr(0, e.find('=') + 1); };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool overridden = false;
      for (auto& x : extra_env) overridden |= name_of(entry) == name_of(x);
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
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    kill9();
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads until a line seen so far contains `text`, the child ends, or a generous limit passes
  // (so a broken build cannot hang the suite). Returns whether it was seen.
  bool wait_for(const std::string& text, std::chrono::milliseconds within = std::chrono::seconds(90)) {
    auto limit = std::chrono::steady_clock::now() + within;
    for (;;) {
      for (auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      if (partial_.find(text) != std::string::npos) return true;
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
    if (WIFSIGNALED(status)) std::fprintf(stderr, "child signal %d\n", WTERMSIG(status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid() const { return pid_; }

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Reads what the child writes for up to `ms`, so that a full pipe never stalls it.
  void drain(int ms) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (read_more(limit)) {
    }
  }

  // Whether the child closed its standard error (it ended) within `within`.
  bool ended_within(std::chrono::milliseconds within) {
    auto limit = std::chrono::steady_clock::now() + within;
    while (read_more(limit)) {
    }
    return fd_ < 0;
  }

  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  const std::vector<std::string>& lines() const { return lines_; }
  std::string all() const {
    std::string out;
    for (auto& l : lines_) out += l + "\n";
    return out + partial_;
  }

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
      if (!partial_.empty()) lines_.push_back(std::move(partial_));
      partial_.clear();
      return false;
    }
    partial_.append(buf, size_t(n));
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::vector<std::string> lines_;
  std::string partial_;
};

// A private X server; `display` stays empty when it could not start.
struct Xvfb {
  std::unique_ptr<Child> child;
  std::string display;
  explicit Xvfb(const std::string& screen = "1600x1000x24") {
    int p[2];
    if (::pipe(p) != 0) return;
    child = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"},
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

// Presses `keys` until `done()` holds, at most `tries` times: without a window manager a key sent
// before a newly opened dialog has the focus is lost, which is not what a test checks.
template <class Done>
bool press_until(const std::string& display, const std::vector<std::string>& keys, Done done, int tries = 30) {
  for (int i = 0; i < tries; ++i) {
    auto pressed = x11_shortcuts::press_for_test(display, keys);
    if (!pressed) {
      ADD_FAILURE() << pressed.error();
      return false;
    }
    if (done()) return true;
  }
  return false;
}

// Page script shared by the real-window tests: `report` sends a line the test reads as "[test] ...",
// `until` waits for what `find` returns, and `clickUntil` clicks the element as it is now until
// its effect shows (a render may replace the element found a moment ago, and a click on the old
// one goes nowhere).
inline constexpr const char* page_helpers = R"JS(
  const report = (m) => window.webkit.messageHandlers.vorneTest.postMessage(String(m));
  const until = (find) => new Promise((resolve) => {
    const look = () => { const found = find(); if (found) resolve(found); else setTimeout(look, 50); };
    look();
  });
  const button = (text, root = document) =>
    [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const clickUntil = (find, done) => until(() => {
    const d = done();
    if (d) return d;
    const b = find();
    if (b && !b.disabled) b.click();
    return null;
  });
)JS";

// The environment of a desktop window on `display` with a profile of its own under `dir`/home,
// running the page script `dir`/page.js.
inline std::vector<std::string> profile_env(const std::string& display, const std::filesystem::path& dir) {
  auto home = dir / "home";
  std::filesystem::create_directories(home);
  return {"DISPLAY=" + display, "WAYLAND_DISPLAY=", "HOME=" + home.string(),
          "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
          "XDG_CACHE_HOME=" + (home / "cache").string(), "VORNE_SHELL_TEST_SCRIPT=" + (dir / "page.js").string()};
}

}  // namespace xvfb_child
