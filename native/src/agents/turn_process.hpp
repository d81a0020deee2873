#pragma once
// What the engines' runs share once their child is started: the process groups an engine kills
// at the application's exit and a run's hold on its own group, the standard-input writer, the
// standard-error line reader, the output loop up to the child's end, and the two events of the
// chat engines, "claude:event" and "claude:exit".
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/run_registry.hpp"
#include "platform/child_process.hpp"
#include "util/result.hpp"

namespace turn_process {

// "claude:event": {"chatId", "event"}.
struct ChatEvent {
  std::string chatId;
  nlohmann::json event;
};
// "claude:exit": {"chatId", "code", "error"}; code is null unless the child exited by itself.
struct ChatExit {
  std::string chatId;
  std::optional<int> code;
  std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const ChatEvent& p);
nlohmann::ordered_json to_json(const ChatExit& p);
// The payloads' JSON text, members in their declared order, as the emitters write them.
void write_event(std::string& out, std::string_view chat_id, const nlohmann::json& event);
void write_exit(std::string& out, std::string_view chat_id, std::optional<int> code,
                const std::optional<std::string>& error);
// A turn's events go out up to MAX_TURN_OUTPUT bytes of payload; the event that would pass it
// is replaced by one assistant message with the text cut_mark(), and the rest of the turn's
// events are dropped up to its "claude:exit", so a turn that writes without end cannot grow
// the page without end.
inline constexpr std::size_t MAX_TURN_OUTPUT = 16 * 1024 * 1024;
std::string cut_mark();  // "output cut at 16 MB"
void emit_chat_event(const std::string& chat_id, const nlohmann::json& event);
// Emits the turn's one "claude:exit" and answers with its error, if it has one. The exit of a
// stopped turn goes ahead of what waits for the page, and what the turn sent that still waits is
// dropped (its exit then says "cut":true).
Status emit_chat_exit(const std::string& chat_id, std::optional<int> code, std::optional<std::string> error,
                      bool stopped = false);
// Drops what a running turn sent that the page has not yet taken, when its stop is asked for.
void drop_chat_events(const std::string& chat_id);
// {"text", "type": "stderr"}, the event of one standard-error line.
nlohmann::json stderr_event(std::string text);

// The process groups of one engine's running children. An engine keeps one for ever: the
// exit step may run during static teardown.
class LiveGroups {
 public:
  // SIGKILL to every group still known, at the application's exit.
  void kill_all();

 private:
  friend class GroupKill;
  std::mutex m_;
  std::set<pid_t> ids_;
  bool killed_all_ = false;
};

// A run's process group: SIGKILL to all of it at most once, by kill() or when dropped, unless
// forget() (the child's normal exit) left the group alone. Known to its LiveGroups meanwhile.
// Declare it after the child, so the group is killed before the child is dropped.
class GroupKill {
 public:
  // A missing or non-positive id holds nothing.
  GroupKill(LiveGroups& live, std::optional<pid_t> pgid);
  GroupKill(const GroupKill&) = delete;
  GroupKill& operator=(const GroupKill&) = delete;
  ~GroupKill() { kill(); }
  // Whether the application's exit killed every group: a child it ended was stopped, not failed.
  bool ended_by_exit();

  void kill();
  std::optional<pid_t> forget();

 private:
  LiveGroups& live_;
  std::optional<pid_t> pgid_;
};

// Kills the group and the child, then reaps the child.
asio::awaitable<void> kill_and_reap(GroupKill& group, child_process::Child& child);

// Hands the payload to the child's standard input, then closes it; a failed write (a child
// that exits unread) is dropped.
asio::awaitable<void> write_stdin(child_process::Fd fd, std::string payload);

// A child's standard error, read to its end: each line, without "\n" and a "\r" before it and
// decoded lossily, goes to `on_line`; a line longer than `run_registry::MAX_LINE_BYTES` is
// dropped. The reader runs on the executor it is given, which must be the run's strand, so the
// run can stop it between two lines.
class StderrLines {
 public:
  using OnLine = std::function<void(std::string line)>;
  StderrLines(asio::any_io_executor strand, child_process::Fd fd, OnLine on_line);
  StderrLines(const StderrLines&) = delete;
  StderrLines& operator=(const StderrLines&) = delete;
  // Stops the reader if finish() has not.
  ~StderrLines();

  // Lets the reader take what the group still left in the pipe, for `drain` at most (a
  // background process may hold the pipe open), then stops it: no line reaches `on_line` after.
  asio::awaitable<void> finish(std::chrono::steady_clock::duration drain);

 private:
  struct State;
  static asio::awaitable<void> read(std::shared_ptr<State> r);
  std::shared_ptr<State> s_;
};

// How a child's output ended.
struct OutputEnd {
  enum Kind { Exited, Cancelled, ReadFailed, WaitFailed } kind = Cancelled;
  child_process::ExitStatus status;  // Exited
  std::string error;                 // ReadFailed, WaitFailed

  // The exit code, when the child exited by itself.
  std::optional<int> code() const { return kind == Exited ? status.code : std::nullopt; }
  // The read or wait error; or, since a cancel is told apart, a child that a signal from
  // outside ended: to the user that is a failure, not an empty answer.
  std::optional<std::string> failure() const {
    if (kind == Exited && !status.code) return killed_text(status.signal);
    return kind == ReadFailed || kind == WaitFailed ? std::optional(error) : std::nullopt;
  }
  // "The agent stopped unexpectedly (killed by a signal: SIGKILL)."
  static std::string killed_text(int signal);
};

// A child's output lines, to the end of the run: the child's own exit, waited for once the
// output has ended (a cancel still wins, the child may outlive its output); a cancel; or a read
// error. A cancel or a read error kills the group and reaps the child before the end is told;
// the child's own exit kills the group too, so nothing it started outlives the run; a failed
// wait leaves both to the caller. A background process that inherited the pipe does not keep the run
// once the child is gone.
class ChildOutput {
 public:
  ChildOutput(asio::any_io_executor ex, child_process::Fd out, const run_registry::CancelSignal& cancel,
              GroupKill& group, child_process::Child& child, std::size_t chunk = 8192);
  // The next line; nothing once the output has ended, and end() tells how.
  asio::awaitable<std::optional<std::string>> next_line();
  const OutputEnd& end() const { return end_; }

 private:
  asio::awaitable<void> wait_for_exit();

  run_registry::OutputLines lines_;
  const run_registry::CancelSignal& cancel_;
  GroupKill& group_;
  child_process::Child& child_;
  OutputEnd end_;
  bool ended_ = false;
};

// Runs a turn on a strand of its own: its standard-error reader shares it, so stopping that
// reader cannot interleave with a line it is handing on.
asio::awaitable<Status> on_own_strand(asio::awaitable<Status> turn);
asio::awaitable<void> on_own_strand(asio::awaitable<void> turn);

// Where a chat's child runs: the project root when it is not blank, else HOME when it is
// UTF-8, else ".".
std::string working_directory(const std::optional<std::string>& project_root);

}  // namespace turn_process
