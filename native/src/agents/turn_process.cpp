/*
 * Carries one engine run from a started child to its reported end. ChildOutput hands out
 * standard-output lines until the child exits, is cancelled or fails, while StderrLines reads the
 * other pipe in a coroutine of its own, and both lean on GroupKill to end what the child started.
 * LiveGroups lets the application's exit reach the same groups, so group ids are shared under its
 * mutex. The chat emitters count bytes per chat id in one locked table, which an exit event
 * clears, so the exit must be a turn's last event.
 */
#include "agents/turn_process.hpp"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/event_room.hpp"
#include "core/events.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace turn_process {

std::string OutputEnd::killed_text(int signal) {
  // sigabbrev_np answers without the prefix, "KILL" for 9, and null for a number it does not know,
  // which is then printed as digits.
  const char* name = ::sigabbrev_np(signal);
  return "The agent stopped unexpectedly (killed by a signal: " +
         (name ? std::string("SIG") + name : std::to_string(signal)) + ").";
}

using json = nlohmann::json;
using run_registry::CancelSignal;
using run_registry::Next;

nlohmann::ordered_json to_json(const ChatEvent& p) { return {{"chatId", p.chatId}, {"event", p.event}}; }

// Both arms of each conditional are wrapped in json because the operator needs one common type,
// and an int or a string has none with nullptr.
nlohmann::ordered_json to_json(const ChatExit& p) {
  return {{"chatId", p.chatId},
          {"code", p.code ? json(*p.code) : json(nullptr)},
          {"error", p.error ? json(*p.error) : json(nullptr)}};
}

void write_event(std::string& out, std::string_view chat_id, const json& event) {
  out += "{\"chatId\":";
  events::append_string(out, chat_id);
  out += ",\"event\":";
  events::append_json(out, event);
  out += '}';
}

// Chat "c1" with code 0 and no error gives {"chatId":"c1","code":0,"error":null}; the keys are
// written by hand, so their order must be kept equal to that of to_json.
void write_exit(std::string& out, std::string_view chat_id, std::optional<int> code,
                const std::optional<std::string>& error) {
  out += "{\"chatId\":";
  events::append_string(out, chat_id);
  out += ",\"code\":";
  out += code ? std::to_string(*code) : "null";
  out += ",\"error\":";
  if (error) events::append_string(out, *error);
  else out += "null";
  out += '}';
}

std::string cut_mark() { return "output cut at " + std::to_string(MAX_TURN_OUTPUT / (1024 * 1024)) + " MB"; }

namespace {

// Bytes each running turn has sent, by chat id; absent once its exit went out.
struct Sent {
  std::mutex m;
  std::unordered_map<std::string, std::size_t> bytes;
};
Sent& sent() {
  static Sent s;
  return s;
}
// Marks a turn whose output was already cut. A real total stops at MAX_TURN_OUTPUT, so it can't be
// mistaken for this value.
constexpr std::size_t CUT = std::size_t(-1);

}  // namespace

void emit_chat_event(const std::string& chat_id, const json& event) {
  thread_local std::string text;
  text.clear();
  write_event(text, chat_id, event);
  bool cut = false;
  {
    // The lock covers only the counting; building the mark and emitting happen after it is
    // released.
    std::lock_guard lock(sent().m);
    // A chat id not seen before starts at zero here.
    std::size_t& total = sent().bytes[chat_id];
    if (total == CUT) return;
    // Compared by subtraction, which can't wrap because total is at most MAX_TURN_OUTPUT here.
    // With 16,777,000 bytes sent, 216 are left: an event of 216 bytes still goes out, one of 300
    // sets CUT and is replaced by the mark.
    if (text.size() > MAX_TURN_OUTPUT - total) {
      total = CUT;
      cut = true;
    } else {
      total += text.size();
    }
  }
  if (cut) {
    json mark = {{"type", "assistant"},
                 {"message",
                  {{"id", "output-cut"}, {"role", "assistant"}, {"content", {{{"type", "text"}, {"text", cut_mark()}}}}}}};
    text.clear();
    write_event(text, chat_id, mark);
  }
  events::emit_text("claude:event", text);
  // The buffer of a long line is not kept for the thread's life.
  if (text.capacity() > 1024 * 1024) std::string().swap(text);
}

Status emit_chat_exit(const std::string& chat_id, std::optional<int> code, std::optional<std::string> error,
                      bool stopped) {
  {
    std::lock_guard lock(sent().m);
    // Forgets the count, and a CUT mark with it, so the next turn of this chat starts with the
    // full allowance.
    sent().bytes.erase(chat_id);
  }
  std::string& text = events::detail::buffer();
  write_exit(text, chat_id, code, error);
  if (stopped) events::emit_stopped_end("claude:exit", text);
  else events::emit_text("claude:exit", text);
  events::detail::release(text);
  // The error is moved out only now, after write_exit has copied its text into the payload.
  if (error) return fail(std::move(*error));
  return {};
}

void drop_chat_events(const std::string& chat_id) { events::drop_stopped("claude", "chatId", chat_id); }

json stderr_event(std::string text) { return json{{"text", std::move(text)}, {"type", "stderr"}}; }

// ---------------------------------------------------------------------------------------------
// Process groups

void LiveGroups::kill_all() {
  // The ids are copied so that no signal is sent under the lock. killed_all_ is set before the
  // first signal, so a run that sees its child die from it finds ended_by_exit() true.
  std::set<pid_t> ids;
  {
    std::lock_guard lock(m_);
    ids = ids_;
    killed_all_ = true;
  }
  for (pid_t id : ids) ::kill(-id, SIGKILL);
}

// Zero is refused because ::kill(-0) would signal this program's own group, and a negative id
// because its negation would name a single process.
GroupKill::GroupKill(LiveGroups& live, std::optional<pid_t> pgid)
    : live_(live), pgid_(pgid && *pgid > 0 ? pgid : std::nullopt) {
  if (!pgid_) return;
  std::lock_guard lock(live_.m_);
  live_.ids_.insert(*pgid_);
}

bool GroupKill::ended_by_exit() {
  std::lock_guard lock(live_.m_);
  return live_.killed_all_;
}

void GroupKill::kill() {
  if (auto id = forget()) ::kill(-*id, SIGKILL);
}

// Emptying pgid_ first makes a later kill(), the destructor's included, find nothing: the number
// may belong to another group by then.
std::optional<pid_t> GroupKill::forget() {
  auto id = std::exchange(pgid_, std::nullopt);
  if (id) {
    std::lock_guard lock(live_.m_);
    live_.ids_.erase(*id);
  }
  return id;
}

// The child is also killed directly, which covers a GroupKill that holds no id. Without the wait
// at the end it would stay a zombie.
asio::awaitable<void> kill_and_reap(GroupKill& group, child_process::Child& child) {
  group.kill();
  (void)child.kill();
  (void)co_await child.async_wait();
}

// ---------------------------------------------------------------------------------------------
// Standard input and standard error

asio::awaitable<void> write_stdin(child_process::Fd fd, std::string payload) {
  // A child that exits unread must end this write with an error, not the whole program.
  static const bool no_sigpipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)no_sigpipe;
  // The descriptor owns the pipe from here and closes it when the coroutine ends, which is how the
  // child sees the end of its input. The payload is a by-value parameter so that it lives through
  // the suspended write.
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, fd.release());
  std::error_code ec;
  co_await asio::async_write(in, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
}

// Shared by the StderrLines object and its detached reader, so the reader can still wake up after
// the object is gone.
struct StderrLines::State {
  State(asio::any_io_executor ex, int fd, OnLine f) : pipe(ex, fd), on_line(std::move(f)) {}
  asio::posix::stream_descriptor pipe;
  OnLine on_line;
  bool stopped = false;
  tasks::OneShot<bool> done;

  void stop() {
    // Set before the cancel, so the reader woken by it sees the flag and leaves without calling
    // on_line, which is empty by then. Clearing on_line also frees what the callback captured.
    stopped = true;
    on_line = nullptr;
    std::error_code ignored;
    pipe.cancel(ignored);
  }
};

StderrLines::StderrLines(asio::any_io_executor strand, child_process::Fd fd, OnLine on_line)
    : s_(std::make_shared<State>(strand, fd.release(), std::move(on_line))) {
  asio::co_spawn(strand, read(s_), asio::detached);
}

StderrLines::~StderrLines() { s_->stop(); }

asio::awaitable<void> StderrLines::finish(std::chrono::steady_clock::duration drain) {
  // Ends on whichever comes first, the reader's done signal or the time limit; the stop that
  // follows is needed for the second case.
  co_await tasks::with_timeout(s_->done.receive(), drain);
  s_->stop();
}

asio::awaitable<void> StderrLines::read(std::shared_ptr<State> r) {
  std::string pending;
  bool skipping = false;  // inside a line over the cap, discarding up to its "\n"
  char chunk[8192];
  auto take_line = [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    r->on_line(utf8::decode_lossy(raw));
  };
  // Stopped before its first read (the run ended at once): nothing more to read or send.
  while (!r->stopped) {
    std::error_code ec;
    std::size_t n = co_await r->pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // The run may have stopped the reader during the wait, so the flag is checked again before the
    // bytes are used.
    if (r->stopped) break;
    // A long line gets room up to the cap at once rather than copies at every doubling.
    if (pending.size() + n > pending.capacity() && pending.size() >= 1024 * 1024)
      pending.reserve(run_registry::MAX_LINE_BYTES + 2 * sizeof chunk);
    pending.append(chunk, n);
    std::size_t start = 0;
    // With "a\nb\nc" pending, "a" and "b" are handed on, start ends at 4, and the erase below
    // leaves "c" for the next read.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // A line over the cap is dropped, as standard output drops one.
      if (!skipping && nl - start <= run_registry::MAX_LINE_BYTES)
        take_line(std::string_view(pending).substr(start, nl - start));
      // This newline ended the oversized line, so the next line counts again.
      skipping = false;
    }
    pending.erase(0, start);
    // The unfinished line is already too long: its bytes are thrown away now and on later reads
    // until a newline turns skipping off.
    if (pending.size() > run_registry::MAX_LINE_BYTES) skipping = true;
    if (skipping) pending.clear();
    // Gives back the memory of a long line once it is done with.
    if (pending.capacity() >= 1024 * 1024 && pending.size() <= sizeof chunk) pending = std::string(pending);
    if (ec) {
      // A last line without a newline still counts. The tail of an oversized one was cleared above
      // and is not sent.
      if (!pending.empty()) take_line(pending);
      break;
    }
  }
  r->done.send(true);
}

// ---------------------------------------------------------------------------------------------
// Standard output

ChildOutput::ChildOutput(asio::any_io_executor ex, child_process::Fd out, const CancelSignal& cancel, GroupKill& group,
                         child_process::Child& child, std::size_t chunk)
    : lines_(std::move(ex), std::move(out), chunk), cancel_(cancel), group_(group), child_(child) {
  lines_.end_when_exited(child_.pidfd());
}

asio::awaitable<std::optional<std::string>> ChildOutput::next_line() {
  if (ended_) co_return std::nullopt;
  // While the page is behind the pipe is not read: the agent waits on its full pipe, and this
  // process holds no more than the event budget. A stop still ends the wait at once.
  if (!events::has_room()) {
    using namespace asio::experimental::awaitable_operators;
    CancelSignal::Wait wait(cancel_);
    // Which side ended the wait is not looked at, since the call below is given the cancel signal
    // as well.
    co_await (wait.ready() || events::room());
  }
  auto next = co_await run_registry::next_line_or_cancel(cancel_, lines_);
  if (next.kind == Next::Line) co_return std::move(next.text);
  // Set before the child is waited for, so a further call answers nothing and leaves the pipe and
  // end_ alone.
  ended_ = true;
  if (next.kind == Next::End) {
    co_await wait_for_exit();
  } else if (next.kind == Next::Error) {
    co_await kill_and_reap(group_, child_);
    end_.kind = OutputEnd::ReadFailed;
    end_.error = std::move(next.text);
  } else {
    co_await kill_and_reap(group_, child_);
    end_.kind = OutputEnd::Cancelled;
  }
  co_return std::nullopt;
}

asio::awaitable<void> ChildOutput::wait_for_exit() {
  using namespace asio::experimental::awaitable_operators;
  CancelSignal::Wait wait(cancel_);
  // A cancel that is already there wins over an exit that may be ready too.
  if (wait.try_take()) {
    co_await kill_and_reap(group_, child_);
    end_.kind = OutputEnd::Cancelled;
    co_return;
  }
  auto first = co_await (wait.ready() || child_.async_wait());
  if (first.index() == 0) {
    co_await kill_and_reap(group_, child_);
    end_.kind = OutputEnd::Cancelled;
  } else if (auto& status = std::get<1>(first); status) {
    group_.kill();  // a normal exit: what the child started and left running ends with the run
    // A child killed by kill_all() has no exit code and killed_all_ is true, so it counts as
    // Cancelled. The same signal from elsewhere stays Exited, and failure() reports it; a child
    // with an exit code is Exited in both cases.
    end_.kind = !status->code && group_.ended_by_exit() ? OutputEnd::Cancelled : OutputEnd::Exited;
    end_.status = *status;
  } else {
    end_.kind = OutputEnd::WaitFailed;
    end_.error = status.error();
  }
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<Status> on_own_strand(asio::awaitable<Status> turn) {
  // An asio coroutine does not start until it is awaited or spawned, so the turn's first step
  // already runs on the new strand. The caller resumes on its own executor.
  auto strand = asio::make_strand(tasks::executor());
  co_return co_await asio::co_spawn(strand, std::move(turn), asio::use_awaitable);
}

asio::awaitable<void> on_own_strand(asio::awaitable<void> turn) {
  auto strand = asio::make_strand(tasks::executor());
  co_await asio::co_spawn(strand, std::move(turn), asio::use_awaitable);
}

std::string working_directory(const std::optional<std::string>& project_root) {
  // Trimming only decides whether the root is blank; the path is returned untrimmed.
  if (project_root && !text::trim(*project_root).empty()) return *project_root;
  const char* home = std::getenv("HOME");
  if (home && utf8::is_valid(home)) return home;
  return ".";
}

}  // namespace turn_process
