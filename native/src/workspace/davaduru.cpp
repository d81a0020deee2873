#include "workspace/davaduru.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/dispatcher.hpp"
#include "core/events.hpp"
#include "platform/child_process.hpp"
#include "util/utf8.hpp"
#include "workspace/claude_cli.hpp"

namespace davaduru {
namespace {

using child_process::Child;
using child_process::Command;
using child_process::Fd;
using json = nlohmann::json;

// Input that a program does not read waits here; beyond this a write is refused rather than
// growing without bound.
constexpr size_t kMaxQueuedInput = 64 * 1024 * 1024;
constexpr size_t kReadChunk = 8192;

std::string errno_text(int err) { return std::strerror(err); }

// One open terminal. The I/O thread owns reading and the draining of queued input; the
// registry entry only lets commands reach it.
struct Pty {
  std::string id;
  uint64_t generation = 0;
  Fd master;  // non-blocking controller side
  Fd wake;    // wakes the I/O thread when input is queued or the terminal is hung up
  pid_t pgid = 0;
  std::shared_ptr<Child> child;

  std::mutex input_mutex;
  std::string input;  // queued bytes not yet accepted by the terminal
  bool hung_up = false;

  void poke() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Pty>> map;
};

Registry& PTYS() {
  static Registry* r = new Registry();  // outlives the I/O threads at process exit
  return *r;
}

std::atomic<uint64_t> next_generation{1};

std::mutex writer_mutex;
std::function<Result<std::string>()> mcp_writer;

// Removes the entry only when it still belongs to this run: a terminal re-opened under the
// same id must not be dropped by the end of the earlier one.
void remove_own(const Pty& pty) {
  std::lock_guard lock(PTYS().mutex);
  auto it = PTYS().map.find(pty.id);
  if (it != PTYS().map.end() && it->second->generation == pty.generation) PTYS().map.erase(it);
}

std::shared_ptr<Pty> lookup(const std::string& id) {
  std::lock_guard lock(PTYS().mutex);
  auto it = PTYS().map.find(id);
  return it == PTYS().map.end() ? nullptr : it->second;
}

// Sends SIGHUP to the terminal's process group and to whatever group is in its foreground,
// and lets stopped jobs run so that they see it.
void hang_up(Pty& pty) {
  {
    std::lock_guard lock(pty.input_mutex);
    pty.hung_up = true;
    pty.input.clear();
  }
  pid_t fg = ::tcgetpgrp(pty.master.get());
  for (pid_t group : {pty.pgid, fg}) {
    if (group <= 0) continue;
    ::kill(-group, SIGHUP);
    ::kill(-group, SIGCONT);
  }
  pty.poke();
}

// The length of an incomplete UTF-8 sequence at the end of `bytes` (0 to 3).
size_t incomplete_tail(const std::string& bytes) {
  size_t n = bytes.size();
  for (size_t i = 1; i <= 3 && i <= n; ++i) {
    unsigned char b = bytes[n - i];
    if (b < 0x80) return 0;
    if (b >= 0xC0) {
      size_t len = b <= 0xDF ? 2 : b <= 0xEF ? 3 : 4;
      return i < len ? i : 0;
    }
  }
  return 0;
}

void emit_data(const std::string& id, std::string_view bytes) {
  events::emit("davaduru:data", json{{"ptyId", id}, {"data", utf8::decode_lossy(bytes)}});
}

// Moves queued input into the terminal as far as it accepts it now.
void drain_input(Pty& pty) {
  std::lock_guard lock(pty.input_mutex);
  while (!pty.input.empty()) {
    ssize_t n = ::write(pty.master.get(), pty.input.data(), pty.input.size());
    if (n > 0) {
      pty.input.erase(0, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Full for now, or the terminal is gone (then nobody will read it).
      if (n < 0 && errno != EAGAIN) pty.input.clear();
      return;
    }
  }
}

bool has_input(Pty& pty) {
  std::lock_guard lock(pty.input_mutex);
  return !pty.input.empty();
}

bool is_hung_up(Pty& pty) {
  std::lock_guard lock(pty.input_mutex);
  return pty.hung_up;
}

// One read; emits everything up to an incomplete trailing character, which stays pending.
ssize_t read_some(Pty& pty, char (&buf)[kReadChunk], std::string& pending) {
  ssize_t n = ::read(pty.master.get(), buf, sizeof buf);
  if (n <= 0) return n;
  pending.append(buf, size_t(n));
  size_t tail = incomplete_tail(pending);
  if (tail == pending.size()) return n;
  emit_data(pty.id, std::string_view(pending).substr(0, pending.size() - tail));
  pending.erase(0, pending.size() - tail);
  return n;
}

// Reads the output until it ends, one event per read; writes queued input when the terminal
// takes it; notices the child's exit through its pidfd. Reading only as fast as the events go
// out is the back-pressure: a flooding program blocks on its full terminal.
void io_thread(std::shared_ptr<Pty> pty) {
  char buf[kReadChunk];
  std::string pending;
  bool child_running = true;
  for (;;) {
    pollfd fds[3] = {{pty->master.get(), short(POLLIN | (has_input(*pty) ? POLLOUT : 0)), 0},
                     {pty->wake.get(), POLLIN, 0},
                     {child_running ? pty->child->pidfd() : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The child's exit ends the entry; the output may go on while others hold the terminal.
    if (fds[2].revents && pty->child->exited()) {
      child_running = false;
      remove_own(*pty);
    }
    if (fds[1].revents) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(pty->wake.get(), &v, sizeof v);
    }
    if (is_hung_up(*pty)) {
      // Deliver what the terminal already holds, then let go of it: dropping the controller
      // side hangs the terminal up for every process still on it, also one that missed the
      // signal (its reads end), so the end never depends on a program's signal handling.
      for (int i = 0; i < 64 && read_some(*pty, buf, pending) > 0; ++i) {
      }
      break;
    }
    if (fds[0].revents & POLLOUT) drain_input(*pty);
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read_some(*pty, buf, pending);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;  // every holder has gone (EIO)
    }
  }
  if (!pending.empty()) emit_data(pty->id, pending);
  // Removed before "davaduru:exit" goes out, so that a page re-opening the id on that event
  // gets a new terminal instead of the one that just ended.
  remove_own(*pty);
  events::emit("davaduru:exit", json{{"ptyId", pty->id}});
}

struct OpenPty {
  Fd master;
  std::string slave_path;
};

Result<OpenPty> open_pty(uint16_t cols, uint16_t rows) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return fail(errno_text(errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return fail(errno_text(errno));
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return fail(errno_text(rc));
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return fail(errno_text(errno));
  return OpenPty{std::move(master), name};
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// The working directory and environment of every terminal's program.
void standard_env(Command& cmd, const std::string& cwd) {
  cmd.cwd(cwd);
  if (auto home = env_text("HOME")) cmd.env("HOME", *home);
  if (auto term = env_text("TERM"))
    cmd.env("TERM", *term);
  else
    cmd.env("TERM", "xterm-256color");
  cmd.env("PATH", claude_cli::augmented_path());
}

Result<json> spawn_pty_with(const std::string& id, Command cmd, uint16_t cols, uint16_t rows) {
  if (lookup(id)) return json(nullptr);  // already open: nothing started, size untouched

  auto pty = open_pty(cols, rows);
  if (!pty) return fail(pty.error());
  cmd.controlling_terminal(pty->slave_path);
  auto child = cmd.spawn();
  if (!child) return fail(child.error());
  ::fcntl(pty->master.get(), F_SETFL, ::fcntl(pty->master.get(), F_GETFL) | O_NONBLOCK);

  auto entry = std::make_shared<Pty>();
  entry->id = id;
  entry->generation = next_generation++;
  entry->master = std::move(pty->master);
  entry->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  entry->pgid = child->pid();  // a new session: the child leads its own group
  entry->child = std::make_shared<Child>(std::move(*child));
  if (!entry->wake) {
    int err = errno;
    hang_up(*entry);
    return fail(errno_text(err));
  }
  {
    std::lock_guard lock(PTYS().mutex);
    PTYS().map[id] = entry;
  }
  try {
    std::thread(io_thread, entry).detach();
  } catch (const std::system_error& e) {
    remove_own(*entry);
    hang_up(*entry);
    return fail(e.what());
  }
  return json(nullptr);
}

Result<json> open_shell(const dispatcher::Args& args, const dispatcher::Caller&) {
  std::string program = env_text("SHELL").value_or("/bin/bash");
  Command cmd(program);
  standard_env(cmd, args.str("cwd"));
  return spawn_pty_with(args.str("ptyId"), std::move(cmd), uint16_t(args.uint("cols")), uint16_t(args.uint("rows")));
}

Result<json> open_agent(const std::string& agent, const dispatcher::Args& args) {
  Command cmd("claude");
  if (agent == "pi") {
    cmd = Command("pi");
  } else if (agent == "tavrin") {
    cmd = Command("hermes");
    cmd.arg("chat");
  } else {
    cmd.args({"--model", "claude-opus-4-8"});
    // Written afresh at every call, also when the id is already open.
    std::function<Result<std::string>()> writer;
    {
      std::lock_guard lock(writer_mutex);
      writer = mcp_writer;
    }
    if (writer) {
      if (auto path = writer()) cmd.args({"--mcp-config", *path});
    }
  }
  standard_env(cmd, args.str("cwd"));
  cmd.env("TERM_PROGRAM", "VorneDavaduru");
  return spawn_pty_with(args.str("ptyId"), std::move(cmd), uint16_t(args.uint("cols")), uint16_t(args.uint("rows")));
}

Result<json> write(const dispatcher::Args& args, const dispatcher::Caller&) {
  const auto& id = args.str("ptyId");
  auto pty = lookup(id);
  if (!pty) return fail("no pty: " + id);
  const auto& data = args.str("data");
  if (data.empty()) return json(nullptr);
  std::lock_guard lock(pty->input_mutex);
  if (pty->hung_up) return fail("no pty: " + id);
  if (pty->input.size() + data.size() > kMaxQueuedInput)
    return fail("terminal input is full: the program is not reading what was sent");
  size_t off = 0;
  if (pty->input.empty()) {
    // Straight in when the terminal takes it; never waits.
    while (off < data.size()) {
      ssize_t n = ::write(pty->master.get(), data.data() + off, data.size() - off);
      if (n > 0) {
        off += size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno != EAGAIN) {
        return fail(errno_text(errno));
      } else {
        break;
      }
    }
  }
  if (off < data.size()) {
    pty->input.append(data, off);
    pty->poke();
  }
  return json(nullptr);
}

Result<json> resize(const dispatcher::Args& args, const dispatcher::Caller&) {
  const auto& id = args.str("ptyId");
  auto pty = lookup(id);
  if (!pty) return fail("no pty: " + id);
  winsize ws{};
  ws.ws_row = uint16_t(args.uint("rows"));
  ws.ws_col = uint16_t(args.uint("cols"));
  if (::ioctl(pty->master.get(), TIOCSWINSZ, &ws) != 0) return fail(errno_text(errno));
  return json(nullptr);
}

Result<json> kill(const dispatcher::Args& args, const dispatcher::Caller&) {
  std::shared_ptr<Pty> pty;
  {
    std::lock_guard lock(PTYS().mutex);
    auto it = PTYS().map.find(args.str("ptyId"));
    if (it != PTYS().map.end()) {
      pty = std::move(it->second);
      PTYS().map.erase(it);
    }
  }
  if (pty) hang_up(*pty);
  return json(nullptr);
}

}  // namespace

void kill_all() {
  std::map<std::string, std::shared_ptr<Pty>> all;
  {
    std::lock_guard lock(PTYS().mutex);
    all.swap(PTYS().map);
  }
  for (auto& [id, pty] : all) hang_up(*pty);
}

void set_mcp_config_writer(std::function<Result<std::string>()> writer) {
  std::lock_guard lock(writer_mutex);
  mcp_writer = std::move(writer);
}

bool is_open(const std::string& pty_id) { return lookup(pty_id) != nullptr; }

void register_commands() {
  dispatcher::register_sync("davaduru_open", open_shell);
  dispatcher::register_sync("davaduru_open_agent", [](const dispatcher::Args& a, const dispatcher::Caller&) {
    return open_agent(a.str("agent"), a);
  });
  dispatcher::register_sync("davaduru_open_claude", [](const dispatcher::Args& a, const dispatcher::Caller&) {
    return open_agent("claude", a);
  });
  dispatcher::register_sync("davaduru_write", write);
  dispatcher::register_sync("davaduru_resize", resize);
  dispatcher::register_sync("davaduru_kill", kill);
}

}  // namespace davaduru
