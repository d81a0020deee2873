#include "workspace/lsp.hpp"

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/dispatcher.hpp"
#include "core/event_room.hpp"
#include "core/events.hpp"
#include "platform/child_process.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/claude_cli.hpp"

namespace lsp {
namespace {

using child_process::Child;
using child_process::Command;
using child_process::Fd;
using child_process::Stdio;
using json = nlohmann::json;

VersionProbe& version_probe() {
  static VersionProbe probe = [](std::string, std::vector<std::string>) -> asio::awaitable<bool> { co_return false; };
  return probe;
}

struct Input {
  Input(asio::any_io_executor ex, int fd) : pipe(ex, fd) {}
  asio::posix::stream_descriptor pipe;
  tasks::Semaphore lock{1};  // one frame at a time
};

// What tells why a server ended: the tail of its standard error, and the reason this side gave
// when it stopped the server itself.
struct Ending {
  std::mutex mutex;
  std::string errors;       // the last few kilobytes of standard error
  std::string stop_reason;  // set by `stop_for`
  std::atomic<bool> errors_closed{false};

  void add_errors(std::string_view text) {
    std::lock_guard lock(mutex);
    errors.append(text);
    constexpr size_t keep = 4096;
    if (errors.size() > keep) errors.erase(0, errors.size() - keep);
  }
};

struct LspProc {
  uint64_t generation = 0;
  std::unique_ptr<Child> child;  // killed when dropped before it was waited for
  std::shared_ptr<Input> input;
  std::shared_ptr<Ending> ending = std::make_shared<Ending>();
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<LspProc>> map;
};

Registry& SERVERS() {
  static Registry* r = new Registry();
  return *r;
}

std::atomic<uint64_t> next_generation{1};

std::shared_ptr<LspProc> lookup(const std::string& id) {
  std::lock_guard lock(SERVERS().mutex);
  auto it = SERVERS().map.find(id);
  return it == SERVERS().map.end() ? nullptr : it->second;
}

// The value of the header block's first "Content-Length:" line; nothing when there is no such
// line or its value is not an unsigned decimal number.
std::optional<uint64_t> content_length(std::string_view header_bytes) {
  std::string header = utf8::decode_lossy(header_bytes);
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find('\n', start);
    std::string_view line(header.data() + start, (end == std::string::npos ? header.size() : end) - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= 15 && line.starts_with("Content-Length:")) {
      std::string value = text::trim(line.substr(15));
      std::string_view digits = value;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
      return n;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// The program's name, as the user knows the server.
std::string server_name(const std::string& cmd) {
  auto slash = cmd.find_last_of('/');
  return slash == std::string::npos ? cmd : cmd.substr(slash + 1);
}

}  // namespace

std::string exit_reason(const std::string& errors, const std::string& status) {
  // The line that names the fault: the last one that speaks of an error, else the last one.
  std::string last, last_error;
  size_t start = 0;
  while (start < errors.size()) {
    size_t end = errors.find('\n', start);
    if (end == std::string::npos) end = errors.size();
    std::string line = text::trim(std::string_view(errors).substr(start, end - start));
    if (!line.empty()) {
      last = line;
      if (line.find("rror") != std::string::npos || line.find("annot ") != std::string::npos) last_error = line;
    }
    start = end + 1;
  }
  std::string line = last_error.empty() ? last : last_error;
  constexpr size_t max_line = 300;
  if (line.size() > max_line) {
    size_t cut = max_line;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line = line.substr(0, cut) + "…";
  }
  line = utf8::decode_lossy(line);
  return line.empty() ? status : line + " (" + status + ")";
}

namespace {

asio::awaitable<void> read_output(std::string id, std::shared_ptr<LspProc> proc, std::string name, Fd fd) {
  const uint64_t generation = proc->generation;
  asio::posix::stream_descriptor out(co_await asio::this_coro::executor, fd.release());
  std::string buf;
  buf.reserve(65536);
  char chunk[16384];
  std::optional<std::string> refused;
  OutputRate rate;
  ReadPace pace;
  while (!refused) {
    // While the page is behind the server's output waits in its pipe (diagnostics still merge).
    co_await events::room();
    if (auto wait = pace.wait(std::chrono::steady_clock::now()); wait.count() > 0) {
      co_await tasks::sleep(wait);
      if (pace.held(std::chrono::steady_clock::now(), wait)) {
        refused = flood_text(name, rate.total());
        break;
      }
    }
    std::error_code ec;
    size_t n = co_await out.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    const auto now = std::chrono::steady_clock::now();
    pace.take(now, n);
    if (rate.add(now, n)) {
      refused = flood_text(name, rate.total());
      break;
    }
    buf.append(chunk, n);
    size_t pos = 0;
    while (buf.size() - pos > 3) {
      size_t header_end = buf.find("\r\n\r\n", pos);
      if (header_end == std::string::npos) {
        if (buf.size() - pos > MAX_HEADER_BYTES) refused = name + " stopped: its output is not language-server messages";
        break;
      }
      size_t body = header_end + 4;
      auto length = content_length(std::string_view(buf).substr(pos, header_end - pos));
      if (!length) {
        // A malformed header is dropped through its blank line; what follows is a new header.
        pos = body;
        continue;
      }
      if (*length > MAX_MESSAGE_BYTES) {
        // Refused before its body is read: a message this size would be held whole, here and in the page.
        refused = over_limit_text(name, *length);
        break;
      }
      if (buf.size() - body < *length) break;
      std::string_view message = std::string_view(buf).substr(body, *length);
      auto write = [&](std::string& out) {
        out += "{\"serverId\":";
        events::append_string(out, id);
        out += ",\"message\":";
        events::append_string(out, message);
        out += '}';
      };
      if (auto key = merge_key(message)) {
        std::string& text = events::detail::buffer();
        write(text);
        events::emit_keyed("lsp:message", id + '\0' + *key, text);
        events::detail::release(text);
      } else {
        events::emit_written("lsp:message", write);
      }
      pos = body + *length;
    }
    buf.erase(0, pos);
    // A large message's buffer is not kept for the server's life, nor its pages by the allocator.
    if (buf.capacity() > (size_t(4) << 20) && buf.size() < 65536) {
      std::string(buf).swap(buf);
      ::malloc_trim(0);
    }
  }
  if (buf.capacity() > (size_t(4) << 20)) {
    std::string().swap(buf);
    ::malloc_trim(0);
  }
  if (refused) {
    std::fprintf(stderr, "[lsp:%s] %s\n", id.c_str(), refused->c_str());
    {
      std::lock_guard lock(proc->ending->mutex);
      proc->ending->stop_reason = *refused;
    }
    (void)proc->child->kill(SIGKILL);
  }
  // Only this run's entry is removed. When the id already belongs to a newer server, its
  // "lsp:exit" would tell the page that the live server ended, so none is sent then.
  bool superseded = false;
  std::shared_ptr<LspProc> own;
  {
    std::lock_guard lock(SERVERS().mutex);
    auto it = SERVERS().map.find(id);
    if (it != SERVERS().map.end()) {
      if (it->second->generation == generation) {
        own = std::move(it->second);
        SERVERS().map.erase(it);
      } else {
        superseded = true;
      }
    }
  }
  if (superseded) co_return;
  std::string reason;
  if (own) {
    // It closed its output by itself: give it a moment to exit and to finish its last words on
    // standard error, which say why. A server that lingers is killed.
    for (int i = 0; i < 20 && !(own->child->exited() && own->ending->errors_closed); ++i) {
      co_await tasks::sleep(std::chrono::milliseconds(100));
    }
    if (!own->child->exited()) (void)own->child->kill(SIGKILL);
    auto status = co_await own->child->async_wait();
    std::lock_guard lock(own->ending->mutex);
    reason = !own->ending->stop_reason.empty()
                 ? own->ending->stop_reason
                 : exit_reason(own->ending->errors, status ? child_process::status_text(*status) : status.error());
  } else {
    std::lock_guard lock(proc->ending->mutex);
    reason = proc->ending->stop_reason;
  }
  const bool stopped = !own;
  own.reset();
  proc.reset();
  // A newer server of this id started meanwhile: its page client must not hear of this end.
  if (lookup(id)) co_return;
  // A server that was stopped (no longer registered) has its exit go ahead of what still waits.
  events::emit_end("lsp:exit", {{"serverId", id}, {"reason", reason}}, stopped);
}

asio::awaitable<void> pump_errors(std::string id, std::shared_ptr<Ending> ending, Fd fd) {
  asio::posix::stream_descriptor err(co_await asio::this_coro::executor, fd.release());
  char chunk[4096];
  for (;;) {
    std::error_code ec;
    size_t n = co_await err.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) {
      ending->errors_closed = true;
      co_return;
    }
    ending->add_errors(std::string_view(chunk, n));
    std::string line = "[lsp:" + id + "] " + utf8::decode_lossy(std::string_view(chunk, n)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

asio::awaitable<Result<dispatcher::ojson>> start(dispatcher::Args args, dispatcher::Caller) {
  const std::string id = args.str("serverId");
  const std::string cmd = args.str("cmd");
  if (lookup(id)) co_return json(nullptr);

  Command command(cmd);
  command.args(args.strings("args"))
      .cwd(args.str("root"))
      .env("PATH", claude_cli::augmented_path())
      .stdin_mode(Stdio::Pipe)
      .stdout_mode(Stdio::Pipe)
      .stderr_mode(Stdio::Pipe)
      .kill_on_drop(true);
  auto child = command.spawn();
  if (!child) co_return fail("failed to spawn " + cmd + ": " + child.error());
  Fd in = child->take_stdin();
  if (!in) co_return fail("no stdin");
  Fd out = child->take_stdout();
  if (!out) co_return fail("no stdout");
  Fd err = child->take_stderr();

  auto proc = std::make_shared<LspProc>();
  proc->generation = next_generation++;
  proc->child = std::make_unique<Child>(std::move(*child));
  proc->input = std::make_shared<Input>(co_await asio::this_coro::executor, in.release());
  {
    std::lock_guard lock(SERVERS().mutex);
    // Another start for this id got here first: keep that one, drop (and kill) this one.
    if (!SERVERS().map.emplace(id, proc).second) co_return json(nullptr);
  }
  // Started after the registration; anything the server wrote meanwhile waits in the pipe.
  if (err) tasks::spawn(pump_errors(id, proc->ending, std::move(err)), "lsp");
  else proc->ending->errors_closed = true;
  tasks::spawn(read_output(id, proc, server_name(cmd), std::move(out)), "lsp");
  co_return json(nullptr);
}

asio::awaitable<Result<dispatcher::ojson>> send(dispatcher::Args args, dispatcher::Caller) {
  auto proc = lookup(args.str("serverId"));
  if (!proc) co_return fail("server not running");
  auto input = proc->input;
  proc.reset();
  const std::string& message = args.str("message");
  std::string frame = "Content-Length: " + std::to_string(message.size()) + "\r\n\r\n" + message;
  auto permit = co_await input->lock.acquire();
  std::error_code ec;
  co_await asio::async_write(input->pipe, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  co_return json(nullptr);
}

asio::awaitable<Result<dispatcher::ojson>> stop(dispatcher::Args args, dispatcher::Caller) {
  std::shared_ptr<LspProc> proc;
  {
    std::lock_guard lock(SERVERS().mutex);
    auto it = SERVERS().map.find(args.str("serverId"));
    if (it != SERVERS().map.end()) {
      proc = std::move(it->second);
      SERVERS().map.erase(it);
    }
  }
  if (proc) events::drop_stopped("lsp", "serverId", args.str("serverId"));
  if (proc && proc->child->kill(SIGKILL)) co_await proc->child->async_wait();
  co_return json(nullptr);
}

asio::awaitable<Result<dispatcher::ojson>> probe(dispatcher::Args args, dispatcher::Caller) {
  std::string cmd = args.str("cmd");
  std::string program = cmd == "pyright-langserver" ? "pyright" : cmd;
  // Built before the co_await: g++ 12 cannot keep an initializer list alive across one.
  std::vector<std::string> version_args;
  version_args.push_back("--version");
  VersionProbe run = version_probe();
  bool ok = co_await run(std::move(program), std::move(version_args));
  co_return json(ok);
}

}  // namespace

std::string over_limit_text(const std::string& name, uint64_t bytes) {
  constexpr uint64_t MB = 1024 * 1024;
  return name + " stopped: a message of " + std::to_string((bytes + MB - 1) / MB) + " MB is over the " +
         std::to_string(MAX_MESSAGE_BYTES / MB) + " MB limit";
}

std::string flood_text(const std::string& name, uint64_t bytes) {
  constexpr uint64_t MB = 1024 * 1024;
  return name + " stopped: it sent " + std::to_string(bytes / MB) + " MB within " + std::to_string(FLOOD_WINDOW.count()) +
         " s, more than the editor can take";
}

void ReadPace::refill(clock::time_point now) {
  if (last_) room_ = std::min(double(PACE_BURST), room_ + std::chrono::duration<double>(now - *last_).count() * double(PACE_RATE));
  last_ = now;
}

std::chrono::milliseconds ReadPace::wait(clock::time_point now) {
  refill(now);
  if (room_ > 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(int64_t(-room_ * 1000.0 / double(PACE_RATE)) + 1);
}

void ReadPace::take(clock::time_point now, uint64_t bytes) {
  refill(now);
  room_ -= double(bytes);
}

bool ReadPace::held(clock::time_point now, std::chrono::milliseconds waited) {
  while (!waits_.empty() && waits_.front().first <= now - FLOOD_WINDOW) {
    held_ -= waits_.front().second;
    waits_.pop_front();
  }
  waits_.emplace_back(now, waited);
  held_ += waited;
  return held_ >= PACE_HELD;
}

bool OutputRate::add(std::chrono::steady_clock::time_point now, uint64_t bytes) {
  const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  while (!seconds_.empty() && seconds_.front().first <= second - FLOOD_WINDOW.count()) {
    total_ -= seconds_.front().second;
    seconds_.pop_front();
  }
  if (!seconds_.empty() && seconds_.back().first == second) seconds_.back().second += bytes;
  else seconds_.emplace_back(second, bytes);
  total_ += bytes;
  return total_ > FLOOD_BYTES;
}

std::optional<std::string> merge_key(std::string_view message) {
  // Only the notifications that carry a latest value are looked into; the rest pass unparsed.
  const bool diagnostics = message.find("\"textDocument/publishDiagnostics\"") != std::string_view::npos;
  const bool progress = !diagnostics && message.find("\"$/progress\"") != std::string_view::npos;
  if (!diagnostics && !progress) return std::nullopt;
  auto value = json::parse(message.begin(), message.end(), nullptr, false);
  if (!value.is_object() || value.contains("id")) return std::nullopt;
  auto method = value.find("method");
  auto params = value.find("params");
  if (method == value.end() || params == value.end() || !params->is_object()) return std::nullopt;
  if (*method == "textDocument/publishDiagnostics") {
    auto uri = params->find("uri");
    if (uri == params->end() || !uri->is_string()) return std::nullopt;
    return std::string("diagnostics") + '\0' + uri->get<std::string>();
  }
  if (*method == "$/progress") {
    // Only a report replaces a report: the begin and end of a task each count.
    auto token = params->find("token");
    auto v = params->find("value");
    if (token == params->end() || v == params->end() || !v->is_object() || v->value("kind", "") != "report")
      return std::nullopt;
    return std::string("progress") + '\0' + token->dump();
  }
  return std::nullopt;
}

void kill_all() {
  std::map<std::string, std::shared_ptr<LspProc>> all;
  {
    std::lock_guard lock(SERVERS().mutex);
    all.swap(SERVERS().map);
  }
  for (auto& [id, proc] : all) (void)proc->child->kill(SIGKILL);
}

bool is_running(const std::string& server_id) { return lookup(server_id) != nullptr; }

bool stop_for(const std::string& server_id, const std::string& reason) {
  auto proc = lookup(server_id);
  if (!proc) return false;
  {
    std::lock_guard lock(proc->ending->mutex);
    if (proc->ending->stop_reason.empty()) proc->ending->stop_reason = reason;
  }
  return proc->child->kill(SIGKILL).has_value();
}

void register_commands(VersionProbe version) {
  version_probe() = std::move(version);
  // A server that dies while we write to it must give EPIPE, not end the application.
  ::signal(SIGPIPE, SIG_IGN);
  dispatcher::register_async("lsp_start", start);
  dispatcher::register_async("lsp_send", send);
  dispatcher::register_async("lsp_stop", stop);
  dispatcher::register_async("lsp_probe", probe);
}

}  // namespace lsp
