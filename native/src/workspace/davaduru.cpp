#include "workspace/davaduru.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/dispatcher.hpp"
#include "core/events.hpp"
#include "platform/child_process.hpp"
#include "util/utf8.hpp"
#include "workspace/claude_cli.hpp"
#include "workspace/pty_backlog.hpp"

namespace davaduru {
namespace {

using child_process::Child;
using child_process::Command;
using child_process::Fd;
using json = nlohmann::json;

// Input that a program does not read waits here; beyond this a write is refused rather than
// growing without bound.
constexpr size_t kMaxQueuedInput = 64 * 1024 * 1024;
// The terminal hands over at most a few KiB per read. While a program floods, reads are
// gathered into events of up to kMaxEvent bytes, each held at most kHoldFor after its first
// byte (one event per read cost the page more than the output itself); a short read, as of an
// echo or a prompt, sends what is held at once, so typing is never delayed.
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kMaxEvent = 256 * 1024;
constexpr size_t kFloodRead = 4000;  // a read this large means more is on its way
constexpr auto kHoldFor = std::chrono::milliseconds(8);
// The page acknowledges the output its emulator has taken ("davaduru_ack"). At most
// kUnreadLimit UTF-16 units are out unacknowledged; further output waits in the backlog, where
// lines the emulator could never show are dropped (see PtyBacklog), and beyond kBacklogLimit
// held bytes the terminal is not read, so the program blocks on it. Without this a flood ran
// ahead of the page without bound and the event stream lost its end.
constexpr int64_t kUnreadLimit = 1024 * 1024;
constexpr size_t kBacklogLimit = 4 * 1024 * 1024;
// A page that stops acknowledging (it went away, or lost events) holds nothing up for longer.
constexpr auto kAckPatience = std::chrono::seconds(10);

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

  std::atomic<int64_t> unread{0};        // UTF-16 units sent and not yet acknowledged
  std::atomic<uint64_t> acks{0};         // acknowledgements so far
  std::atomic<uint32_t> scrollback{0};   // lines the page's emulator keeps; 0 until it says
  std::atomic<uint16_t> rows{0};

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

// Whether `bytes` are ASCII, eight at a time: terminal output nearly always is.
bool is_ascii(std::string_view bytes) {
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) & 0x80) return false;
  return true;
}

// The length of valid UTF-8 text in UTF-16 units, as the page counts it.
int64_t utf16_units(std::string_view text) {
  int64_t units = 0;
  for (unsigned char b : text) units += ((b & 0xC0) != 0x80) + (b >= 0xF0);
  return units;
}

// Sends `bytes` as text; valid UTF-8 goes out as it is, without a copy.
void emit_data(Pty& pty, std::string bytes) {
  if (bytes.empty()) return;
  bool ascii = is_ascii(bytes);
  if (!ascii && !utf8::is_valid(bytes)) bytes = utf8::decode_lossy(bytes);
  pty.unread += ascii ? int64_t(bytes.size()) : utf16_units(bytes);
  events::emit_written("davaduru:data", [&](std::string& out) {
    out += "{\"ptyId\":";
    events::append_string(out, pty.id);
    out += ",\"data\":";
    events::append_string(out, bytes);
    out += '}';
  });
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

// Output read but not yet sent, and when its first byte came.
struct Held {
  PtyBacklog bytes;
  std::chrono::steady_clock::time_point since;
};

bool page_keeps_up(const Pty& pty) { return pty.unread.load() < kUnreadLimit; }

// Reads what the terminal holds now, until it would block, an event's worth came or the
// backlog is full. Answers the last read's result and adds how many bytes came to `got`.
ssize_t read_available(Pty& pty, Held& held, size_t& got) {
  ssize_t n = 0;
  int err = 0;
  while (held.bytes.size() < kBacklogLimit) {
    if (held.bytes.empty()) held.since = std::chrono::steady_clock::now();
    n = held.bytes.append_with(kReadChunk, [&](char* data, size_t room) {
      ssize_t r = ::read(pty.master.get(), data, room);
      err = errno;
      return r;
    });
    if (n <= 0) break;
    got += size_t(n);
    if (got >= kMaxEvent) break;
  }
  if (uint32_t lines = pty.scrollback.load()) {
    held.bytes.set_rows(pty.rows.load());
    held.bytes.compact(PtyBacklog::lines_to_keep(lines, pty.rows.load()));
  }
  errno = err;
  return n;
}

// Sends what is held, in events of at most kMaxEvent bytes, while the page keeps up (or all of
// it when `all`), up to an incomplete trailing character, which stays held.
void send_held(Pty& pty, Held& held, bool all = false) {
  while (all || page_keeps_up(pty)) {
    const std::string& bytes = held.bytes.bytes();
    size_t n = std::min(bytes.size() - incomplete_tail(bytes), kMaxEvent);
    while (n > 0 && n < bytes.size() && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) --n;
    if (n == 0) return;
    emit_data(pty, held.bytes.take(n));
    held.since = std::chrono::steady_clock::now();
  }
}

// Reads the output until it ends; writes queued input when the terminal takes it; notices the
// child's exit through its pidfd. Output goes out as fast as the page takes it; a flooding
// program blocks on its full terminal once the backlog is full.
void io_thread(std::shared_ptr<Pty> pty) {
  using clock = std::chrono::steady_clock;
  Held held;
  bool child_running = true;
  // Since when the page has been behind, and its acknowledgements then.
  std::optional<clock::time_point> behind_since;
  uint64_t acks_then = 0;
  for (;;) {
    auto now = clock::now();
    bool keeps_up = page_keeps_up(*pty);
    if (keeps_up) {
      behind_since.reset();
    } else if (!behind_since || pty->acks.load() != acks_then) {
      behind_since = now;
      acks_then = pty->acks.load();
    } else if (now - *behind_since >= kAckPatience) {
      pty->unread = 0;  // nobody is reading: stop waiting for them
      continue;
    }
    int wait = -1;
    if (!keeps_up) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*behind_since + kAckPatience - now);
      wait = int(std::max<int64_t>(left.count() + 1, 0));
    } else if (held.bytes.size() > incomplete_tail(held.bytes.bytes())) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held.since + kHoldFor - now);
      wait = int(std::clamp<int64_t>(left.count() + 1, 0, kHoldFor.count() + 1));
    }
    short want = short((held.bytes.size() < kBacklogLimit ? POLLIN : 0) | (has_input(*pty) ? POLLOUT : 0));
    pollfd fds[3] = {{pty->master.get(), want, 0},
                     {pty->wake.get(), POLLIN, 0},
                     {child_running ? pty->child->pidfd() : -1, POLLIN, 0}};
    int ready = ::poll(fds, 3, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      send_held(*pty, held);  // held long enough (or the page still behind: then nothing)
      continue;
    }
    // The child's exit ends the entry; the output may go on while others hold the terminal.
    if (fds[2].revents && pty->child->exited()) {
      child_running = false;
      remove_own(*pty);
    }
    if (fds[1].revents) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(pty->wake.get(), &v, sizeof v);
      // An acknowledgement: what waited for the page goes out now.
      if (held.bytes.size() >= kMaxEvent || clock::now() >= held.since + kHoldFor) send_held(*pty, held);
    }
    if (is_hung_up(*pty)) {
      // Deliver what the terminal already holds, then let go of it: dropping the controller
      // side hangs the terminal up for every process still on it, also one that missed the
      // signal (its reads end), so the end never depends on a program's signal handling.
      size_t got = 0;
      for (int i = 0; i < 64 && read_available(*pty, held, got) > 0; ++i) send_held(*pty, held, true);
      break;
    }
    if (fds[0].revents & POLLOUT) drain_input(*pty);
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      size_t got = 0;
      ssize_t n = read_available(*pty, held, got);
      bool ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);  // every holder has gone (EIO)
      if (ended) break;
      // A short read means the program paused (an echo, a prompt): it is sent at once.
      if (got < kFloodRead || held.bytes.size() >= kMaxEvent || clock::now() >= held.since + kHoldFor)
        send_held(*pty, held);
    }
  }
  // The program has ended: the rest goes out whether the page keeps up or not (it is bounded by
  // the backlog's limit), with an incomplete character at the very end as U+FFFD.
  send_held(*pty, held, true);
  if (!held.bytes.empty()) emit_data(*pty, held.bytes.take(held.bytes.size()));
  // Removed before "davaduru:exit" goes out, so that a page re-opening the id on that event
  // gets a new terminal instead of the one that just ended.
  remove_own(*pty);
  // A terminal that was closed has its exit go ahead of what still waits for the page.
  events::emit_end("davaduru:exit", {{"ptyId", pty->id}}, is_hung_up(*pty));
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
  if (auto open = lookup(id)) {
    // Already open: nothing started, size untouched. The page taking it over (after a reload)
    // has read nothing of what went before, so nothing is waited for.
    open->unread = 0;
    open->poke();
    return json(nullptr);
  }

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
  entry->rows = rows;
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
  // The largest height counts: rows written while taller still have to scroll away.
  pty->rows = std::max(pty->rows.load(), ws.ws_row);
  return json(nullptr);
}

// The page's emulator has taken `read` more UTF-16 units of the output and keeps `scrollback`
// lines beyond its screen.
Result<json> ack(const dispatcher::Args& args, const dispatcher::Caller&) {
  auto pty = lookup(args.str("ptyId"));
  if (!pty) return json(nullptr);  // ended meanwhile: nothing waits
  int64_t read = int64_t(std::min<uint64_t>(args.uint("read"), uint64_t(INT64_MAX)));
  int64_t left = pty->unread.load();
  while (!pty->unread.compare_exchange_weak(left, std::max<int64_t>(left - read, 0))) {
  }
  pty->scrollback = uint32_t(std::min<uint64_t>(args.uint("scrollback"), UINT32_MAX));
  ++pty->acks;
  pty->poke();
  return json(nullptr);
}

// Whether a program other than the terminal's own first process holds its foreground: a shell
// at its prompt is idle, a shell running `top` or a server is busy. An ended terminal is idle.
Result<json> busy(const dispatcher::Args& args, const dispatcher::Caller&) {
  auto pty = lookup(args.str("ptyId"));
  if (!pty) return json(false);
  pid_t fg = ::tcgetpgrp(pty->master.get());
  return json(fg > 0 && fg != pty->pgid);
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
  if (pty) {
    hang_up(*pty);
    events::drop_stopped("davaduru", "ptyId", pty->id);
  }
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
  dispatcher::register_sync("davaduru_ack", ack);
  dispatcher::register_sync("davaduru_resize", resize);
  dispatcher::register_sync("davaduru_kill", kill);
  dispatcher::register_sync("davaduru_busy", busy);
}

}  // namespace davaduru
