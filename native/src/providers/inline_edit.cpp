#include "providers/inline_edit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/dispatcher.hpp"
#include "core/events.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/claude_cli.hpp"
#include "workspace/process_group.hpp"

namespace inline_edit {

using json = nlohmann::json;
using namespace std::chrono_literals;

Streams& STREAMS = *new Streams();

// ---------------------------------------------------------------------------------------------
// The context

namespace {

// How the command layer names a value of the wrong type.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

constexpr const char* FIELDS[] = {"path", "language", "selectionText", "contextBefore", "contextAfter", "extraContext"};

Result<std::string> text_field(const json& v) {
  if (!v.is_string()) return fail("invalid type: " + describe(v) + ", expected a string");
  return v.get<std::string>();
}

}  // namespace

Result<InlineEditCtx> read_ctx(const json& value) {
  std::vector<const json*> items(6, nullptr);
  if (value.is_object()) {
    for (int i = 0; i < 6; ++i) {
      auto it = value.find(FIELDS[i]);
      if (it != value.end()) items[i] = &*it;
    }
    for (int i = 0; i < 5; ++i)
      if (!items[i]) return fail(std::string("missing field `") + FIELDS[i] + "`");
  } else if (value.is_array()) {
    if (value.size() < 5) return fail("invalid length " + std::to_string(value.size()) +
                                      ", expected struct InlineEditCtx with 6 elements");
    if (value.size() > 6) return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    for (std::size_t i = 0; i < value.size(); ++i) items[i] = &value[i];
  } else {
    return fail("invalid type: " + describe(value) + ", expected struct InlineEditCtx");
  }
  InlineEditCtx ctx;
  std::string* texts[] = {&ctx.path, &ctx.language, &ctx.selectionText, &ctx.contextBefore, &ctx.contextAfter};
  for (int i = 0; i < 5; ++i) {
    auto t = text_field(*items[i]);
    if (!t) return fail(t.error());
    *texts[i] = std::move(*t);
  }
  if (items[5] && !items[5]->is_null()) {
    auto t = text_field(*items[5]);
    if (!t) return fail(t.error());
    ctx.extraContext = std::move(*t);
  }
  return ctx;
}

namespace {

// The last component of a path, or the whole path when it has none (empty, the root, "..").
std::string file_name(const std::string& path) {
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  bool first = true;
  while (!rest.empty() || first) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // "." stands for something only at the start of a relative path.
    if (!part.empty() && (part != "." || (first && path.front() != '/'))) parts.push_back(part);
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty() || parts.back() == "." || parts.back() == "..") return path;
  return std::string(parts.back());
}

}  // namespace

std::string build_user_message(const InlineEditCtx& ctx, const std::string& prompt, bool ask) {
  std::string out;
  out += "File: " + file_name(ctx.path) + "\n";
  out += "Language: " + ctx.language + "\n\n";
  out += "--- CONTEXT BEFORE ---\n" + ctx.contextBefore + "\n\n";
  out += std::string("--- ") + (ask ? "SELECTION (for reference)" : "SELECTION (replace this)") + " ---\n";
  out += ctx.selectionText + "\n\n";
  out += "--- CONTEXT AFTER ---\n" + ctx.contextAfter;
  if (ctx.extraContext && !text::trim(*ctx.extraContext).empty())
    out += "\n\n--- RELATED CODE (codebase search, read-only) ---\n" + *ctx.extraContext;
  out += std::string("\n\n--- ") + (ask ? "QUESTION" : "INSTRUCTION") + " ---\n" + prompt;
  return out;
}

std::string full_prompt(const InlineEditCtx& ctx, const std::string& prompt, bool ask) {
  return std::string(ask ? ASK_SYSTEM : EDIT_SYSTEM) + "\n\n" + build_user_message(ctx, prompt, ask);
}

std::string strip_code_fences(std::string_view text) {
  auto line_char = [](char c) { return c == '\n' || c == '\r'; };
  auto trim_lines_end = [&](std::string_view s) {
    while (!s.empty() && line_char(s.back())) s.remove_suffix(1);
    return s;
  };
  std::size_t start = 0;
  while (start < text.size() && line_char(text[start])) ++start;
  if (text.substr(start, 3) != "```") return std::string(text);
  auto nl = text.find('\n', start + 3);
  if (nl == std::string_view::npos || nl + 1 == text.size()) return std::string(text);
  auto body = trim_lines_end(text.substr(nl + 1));
  if (!body.ends_with("```")) return std::string(text);
  body.remove_suffix(3);
  return std::string(trim_lines_end(body));
}

// ---------------------------------------------------------------------------------------------
// Registry

void cancel(const std::string& stream_id) {
  if (STREAMS.cancel(stream_id)) events::drop_stopped("inline", "streamId", stream_id);
}

void kill_all() { claude_child::kill_all(); }

// ---------------------------------------------------------------------------------------------
// The child's streams

namespace claude_child {

child_process::Command command(const std::vector<std::string>& args) {
  using child_process::Stdio;
  child_process::Command cmd("claude");
  cmd.args(args);
  const char* home = std::getenv("HOME");
  cmd.cwd(home && utf8::is_valid(home) ? std::string(home) : std::string("."));
  cmd.env("PATH", claude_cli::augmented_path()).env_remove("ANTHROPIC_API_KEY").env_remove("ANTHROPIC_AUTH_TOKEN");
  cmd.stdin_mode(Stdio::Pipe).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  cmd.kill_on_drop(true);
  return cmd;
}

std::shared_ptr<Drain> Drain::start(asio::any_io_executor ex, child_process::Fd fd, std::size_t cap, Over over) {
  auto self = std::make_shared<Drain>(ex, fd.release(), cap, over);
  asio::co_spawn(ex, read_all(self), asio::detached);
  return self;
}

asio::awaitable<void> Drain::read_all(std::shared_ptr<Drain> self) {
  char chunk[8192];
  while (!self->stopped_ && self->pipe_.is_open()) {
    std::error_code ec;
    std::size_t n = co_await self->pipe_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (self->stopped_) break;
    self->buf_.append(chunk, n);
    if (self->buf_.size() > self->cap_) {
      if (self->mode_ == Over::Stop) {
        self->over_ = true;
        break;
      }
      self->buf_.erase(0, self->buf_.size() - self->cap_);
      self->cut_ = true;
    }
    if (ec) {
      if (ec != asio::error::eof) self->error_ = ec.message() + " (os error " + std::to_string(ec.value()) + ")";
      break;
    }
  }
  std::error_code ignored;
  self->pipe_.close(ignored);
  self->finished_.send(true);
}

asio::awaitable<void> Drain::done() {
  if (!finished_.ready()) (void)co_await finished_.receive();
}

asio::awaitable<void> Drain::settle(tasks::Clock::duration grace) {
  (void)co_await tasks::with_timeout(done(), grace);
  stop();
}

void Drain::stop() {
  stopped_ = true;
  std::error_code ignored;
  pipe_.cancel(ignored);
}

std::string Drain::text() const {
  std::string_view s = buf_;
  // A cut may have split a character: its remaining bytes are no text.
  if (cut_)
    while (!s.empty() && (static_cast<unsigned char>(s.front()) & 0xC0) == 0x80) s.remove_prefix(1);
  return std::string(s);
}

std::shared_ptr<Feed> Feed::start(asio::any_io_executor ex, child_process::Fd fd, std::string bytes) {
  // A child that exits unread must fail this write with an error, not end the whole program.
  static const bool no_sigpipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)no_sigpipe;
  auto self = std::make_shared<Feed>(ex, fd.release());
  asio::co_spawn(ex, write_all(self, std::move(bytes)), asio::detached);
  return self;
}

asio::awaitable<void> Feed::write_all(std::shared_ptr<Feed> self, std::string bytes) {
  if (self->pipe_.is_open()) {
    std::error_code ec;
    co_await asio::async_write(self->pipe_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec && !self->stopped_) self->error_ = std::strerror(ec.value()) + std::string(" (os error ") + std::to_string(ec.value()) + ")";
  }
  std::error_code ignored;
  self->pipe_.close(ignored);
  self->finished_.send(true);
}

asio::awaitable<void> Feed::done() {
  if (!finished_.ready()) (void)co_await finished_.receive();
}

void Feed::stop() {
  stopped_ = true;
  std::error_code ignored;
  pipe_.cancel(ignored);
}

asio::awaitable<void> exited(child_process::Child& child) {
  int dup = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    (void)co_await child.async_wait();
    co_return;
  }
  asio::posix::stream_descriptor d(co_await asio::this_coro::executor, dup);
  co_await d.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

namespace {
struct LiveGroups {
  std::mutex m;
  std::set<pid_t> ids;
};
LiveGroups& live_groups() {
  static auto* g = new LiveGroups();  // never destroyed: the exit step may run during teardown
  return *g;
}
}  // namespace

Group::Group(std::optional<pid_t> pgid) : pgid_(pgid && *pgid > 0 ? pgid : std::nullopt) {
  if (!pgid_) return;
  std::lock_guard lock(live_groups().m);
  live_groups().ids.insert(*pgid_);
}

void Group::kill() {
  auto id = std::exchange(pgid_, std::nullopt);
  if (!id) return;
  {
    std::lock_guard lock(live_groups().m);
    live_groups().ids.erase(*id);
  }
  ::kill(-*id, SIGKILL);
}

void kill_all() {
  std::set<pid_t> ids;
  {
    std::lock_guard lock(live_groups().m);
    ids = live_groups().ids;
  }
  for (pid_t id : ids) ::kill(-id, SIGKILL);
}

std::string status_text(const child_process::ExitStatus& status) { return child_process::status_text(status); }

namespace {

constexpr std::size_t ONE_SHOT_OUTPUT = 16 * 1024 * 1024;
constexpr std::size_t ONE_SHOT_STDERR_KEPT = 64 * 1024;
// How long the pipes may still drain once the child's group is gone.
constexpr auto ONE_SHOT_GRACE = 2s;

// Returns when the child has exited, or as soon as its output passes the limit.
asio::awaitable<void> until_end(Drain& out, child_process::Child& child) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (out.done() || exited(child));
  if (first.index() == 0 && !out.over()) co_await exited(child);
}

}  // namespace

asio::awaitable<Result<std::string>> run_to_end(process_group::Spawned spawned, std::string input,
                                                tasks::Clock::duration limit, std::string name,
                                                std::string timed_out) {
  child_process::Child child = std::move(spawned.child);
  // Declared after the child: on every way out the group is killed before the child is dropped.
  Group group{spawned.pgid};
  auto ex = co_await asio::this_coro::executor;

  // The input is written while the output is read, all under the one limit, so a child that
  // never reads its input cannot hold the call.
  auto feed = Feed::start(ex, child.take_stdin(), std::move(input));
  auto out = Drain::start(ex, child.take_stdout(), ONE_SHOT_OUTPUT, Drain::Over::Stop);
  auto err = Drain::start(ex, child.take_stderr(), ONE_SHOT_STDERR_KEPT, Drain::Over::KeepTail);
  bool ended = co_await tasks::with_timeout(until_end(*out, child), limit);

  // Whatever is left of the group goes: the child on a time-out or a flood, background
  // processes after its exit.
  group.kill();
  (void)child.kill();
  auto status = co_await child.async_wait();
  (void)co_await tasks::with_timeout(feed->done(), ONE_SHOT_GRACE);
  feed->stop();
  co_await out->settle(ONE_SHOT_GRACE);
  co_await err->settle(ONE_SHOT_GRACE);

  if (!ended) co_return fail(std::move(timed_out));
  // Before the exit status: a child cut off from its output dies of the broken pipe.
  if (out->over()) co_return fail(name + " output too large");
  if (feed->error()) co_return fail(*feed->error());
  if (!status) co_return fail(status.error());
  if (!status->success())
    co_return fail(name + " exited " + child_process::status_text(*status) + ": " +
                   text::trim(utf8::decode_lossy(err->text())));
  if (out->error()) co_return fail(*out->error());
  co_return out->text();
}

}  // namespace claude_child

// ---------------------------------------------------------------------------------------------
// The run

namespace {

using child_process::Fd;

const char* SPAWN_FAILED = "failed to spawn `claude` — is the CLI on PATH? (";
constexpr std::size_t MAX_LINE = 16 * 1024 * 1024;
constexpr std::size_t STDERR_KEPT = 64 * 1024;
// How long the standard-error reader may still drain once the child's group is gone.
constexpr auto STDERR_GRACE = 2s;

// The child's output as lines: split at "\n", a "\r" before it removed, a last line without
// "\n" counted. Once the child has exited, an empty pipe counts as ended, since a process
// that escaped its group may keep the pipe open.
class Lines {
 public:
  Lines(asio::any_io_executor ex, Fd fd, int pidfd) : pipe_(ex) {
    int raw = fd.release();
    ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) | O_NONBLOCK);
    pipe_.assign(raw);
    int dup = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) exit_.emplace(ex, dup);
  }

  struct Next {
    enum Kind { Line, End, Error, Cancelled } kind;
    std::string text;
  };

  asio::awaitable<Next> next(CancelSignal& cancel) {
    using namespace asio::experimental::awaitable_operators;
    using asio::posix::descriptor_base;
    for (;;) {
      if (cancel.woken()) co_return Next{Next::Cancelled, {}};
      if (auto item = try_next()) co_return std::move(*item);
      std::error_code pipe_ec, exit_ec;
      auto wait_pipe = pipe_.async_wait(descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, pipe_ec));
      if (exit_) {
        co_await (cancel.wait() || std::move(wait_pipe) ||
                  exit_->async_wait(descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, exit_ec)));
      } else {
        co_await (cancel.wait() || std::move(wait_pipe));
      }
    }
  }

 private:
  std::optional<Next> try_next() {
    bool exit_seen = false;
    for (;;) {
      if (error_) return Next{Next::Error, *error_};
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = scanned_ = nl + 1;
        if (pos_ * 2 > buf_.size()) {
          buf_.erase(0, pos_);
          pos_ = scanned_ = 0;
        }
        return checked(std::move(line));
      }
      scanned_ = buf_.size();
      if (buf_.size() - pos_ > MAX_LINE) {
        error_ = "claude output line longer than 16 MiB";
        continue;
      }
      if (eof_) {
        if (pos_ == buf_.size()) return Next{Next::End, {}};
        std::string line = buf_.substr(pos_);
        buf_.clear();
        pos_ = scanned_ = 0;
        return checked(std::move(line));
      }
      std::size_t had = buf_.size();
      buf_.resize(had + 8192);
      ssize_t n = ::read(pipe_.native_handle(), buf_.data() + had, 8192);
      int err = errno;
      buf_.resize(had + std::size_t(std::max<ssize_t>(n, 0)));
      if (n > 0) continue;
      if (n == 0) {
        eof_ = true;
        continue;
      }
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        error_ = std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")";
        continue;
      }
      // Whatever the child wrote before its exit is in the pipe already: after the exit, one
      // more empty read ends the output.
      if (!exit_seen && exit_) {
        pollfd p{exit_->native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          exit_seen = true;
          continue;
        }
      }
      if (exit_seen) {
        eof_ = true;
        continue;
      }
      return std::nullopt;
    }
  }

  static Next checked(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!utf8::is_valid(line)) return Next{Next::Error, "stream did not contain valid UTF-8"};
    return Next{Next::Line, std::move(line)};
  }

  asio::posix::stream_descriptor pipe_;
  std::optional<asio::posix::stream_descriptor> exit_;
  std::string buf_;
  std::size_t pos_ = 0, scanned_ = 0;
  bool eof_ = false;
  std::optional<std::string> error_;
};

void emit_text(const char* name, const std::string& id, const std::string& text) {
  events::emit(name, {{"streamId", id}, {"text", text}});
}

// The run's registry entry, removed (if still its own) on every way out.
struct Registration {
  std::string id;
  std::shared_ptr<CancelSignal> signal;
  bool finished = false;
  // True when the entry was still this run's own: no cancel took it.
  bool finish() {
    if (finished) return false;
    finished = true;
    return STREAMS.finish(id, signal);
  }
  ~Registration() { finish(); }
};

// What one output line adds to the streamed text and the best complete assistant text.
void take_line(const std::string& id, const std::string& line, std::string& streamed, std::string& best) {
  auto v = json_read::parse_or_discarded(line);
  if (!v.is_object()) return;
  auto type = v.find("type");
  if (type == v.end() || !type->is_string()) return;
  if (*type == "stream_event") {
    auto event = v.find("event");
    if (event == v.end() || !event->is_object() || event->value("type", json()) != "content_block_delta") return;
    auto delta = event->find("delta");
    if (delta == event->end() || !delta->is_object() || delta->value("type", json()) != "text_delta") return;
    auto text = delta->find("text");
    if (text == delta->end() || !text->is_string()) return;
    const auto& piece = text->get_ref<const std::string&>();
    streamed += piece;
    emit_text("inline:delta", id, piece);
  } else if (*type == "assistant") {
    auto message = v.find("message");
    if (message == v.end() || !message->is_object()) return;
    auto content = message->find("content");
    if (content == message->end() || !content->is_array() || content->empty()) return;
    std::string joined;
    for (const auto& block : *content) {
      if (!block.is_object() || block.value("type", json()) != "text") continue;
      auto text = block.find("text");
      if (text != block.end() && text->is_string()) joined += text->get_ref<const std::string&>();
    }
    if (joined.size() > best.size()) best = std::move(joined);
  }
}

asio::awaitable<Status> run_here(std::string id, std::string prompt, InlineEditCtx ctx, bool ask) {
  using namespace asio::experimental::awaitable_operators;
  auto signal = STREAMS.start(id);
  if (!signal) co_return fail(ALREADY_RUNNING);
  Registration reg{id, signal};
  auto failed = [&](std::string message) -> Status {
    reg.finish();
    events::emit("inline:error", {{"streamId", id}, {"message", message}});
    return fail(std::move(message));
  };

  // The prompt goes on standard input: with its context it may pass the 128 KiB that Linux
  // allows one argument, and an argument is readable by every local user. Without tools, a
  // prompt carrying file text cannot make the child act in HOME.
  auto cmd = claude_child::command({"--print", "--output-format", "stream-json", "--verbose",
                                    "--include-partial-messages", "--tools", "", "--strict-mcp-config", "--model",
                                    MODEL});
  auto spawned = process_group::spawn(std::move(cmd));
  if (!spawned) co_return failed(SPAWN_FAILED + spawned.error() + ")");
  child_process::Child child = std::move(spawned->child);
  // Declared after the child: on every way out the group is killed before the child is dropped.
  claude_child::Group group{spawned->pgid};
  auto ex = co_await asio::this_coro::executor;

  auto out_fd = child.take_stdout();
  if (!out_fd) co_return failed("no stdout from claude");
  auto feed = claude_child::Feed::start(ex, child.take_stdin(), full_prompt(ctx, prompt, ask));
  auto err = claude_child::Drain::start(ex, child.take_stderr(), STDERR_KEPT, claude_child::Drain::Over::KeepTail);

  std::string streamed, best;
  std::optional<std::string> read_error;
  {
    Lines lines(ex, std::move(out_fd), child.pidfd());
    for (;;) {
      auto next = co_await lines.next(*signal);
      if (next.kind == Lines::Next::Line) {
        take_line(id, next.text, streamed, best);
        continue;
      }
      if (next.kind == Lines::Next::Error) read_error = std::move(next.text);
      // The output is over; the child may still linger, and a cancel still ends it.
      if (next.kind == Lines::Next::End && !signal->woken()) (void)co_await (signal->wait() || claude_child::exited(child));
      break;
    }
  }

  // Whatever is left of the group goes: the child after a cancel or a read error, background
  // processes after a normal exit.
  group.kill();
  (void)child.kill();
  (void)co_await child.async_wait();
  feed->stop();
  co_await err->settle(STDERR_GRACE);
  std::string stderr_text = err->text();
  if (!utf8::is_valid(stderr_text)) stderr_text.clear();

  if (read_error) co_return failed(*read_error);
  if (!reg.finish()) co_return Status{};  // cancelled: nothing more goes out

  std::string final_text = strip_code_fences(best.size() >= streamed.size() ? best : streamed);
  if (final_text.empty()) {
    auto trimmed = text::trim(stderr_text);
    co_return failed(trimmed.empty() ? "claude returned no output" : trimmed);
  }
  emit_text("inline:final", id, final_text);
  events::emit("inline:done", {{"streamId", id}});
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> run(std::string stream_id, std::string prompt, InlineEditCtx ctx, bool ask) {
  // On a strand of its own, shared with the readers and the writer of the child's streams.
  auto strand = asio::make_strand(tasks::executor());
  co_return co_await asio::co_spawn(strand, run_here(std::move(stream_id), std::move(prompt), std::move(ctx), ask),
                                    asio::use_awaitable);
}

void register_commands() {
  using Answer = decltype(dispatcher::null_or_error(Status{}));
  dispatcher::register_async("inline_edit_run", [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Answer> {
    auto ctx = read_ctx(args.value("ctx"));
    if (!ctx) co_return fail("invalid args `ctx` for command `inline_edit_run`: " + ctx.error());
    auto mode = args.opt_str("mode");
    auto done = co_await run(args.str("streamId"), args.str("prompt"), std::move(*ctx), mode && *mode == "ask");
    co_return dispatcher::null_or_error(done);
  });
  dispatcher::register_sync("inline_edit_cancel", [](const dispatcher::Args& args, const dispatcher::Caller&) -> Answer {
    cancel(args.str("streamId"));
    return dispatcher::null_or_error(Status{});
  });
}

}  // namespace inline_edit
