#pragma once
// The code editor's inline assistant: one `claude` child in print mode with streamed JSON output
// per run, its text deltas sent on as "inline:delta", one final text without its code fence as
// "inline:final". Runs are keyed by a stream id that the page chooses and can cancel.
#include <sys/types.h>

#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"
#include "providers/run_streams.hpp"
#include "util/result.hpp"
#include "util/tasks.hpp"
#include "workspace/process_group.hpp"

namespace inline_edit {

inline constexpr const char* MODEL = "claude-opus-4-8";
inline constexpr const char* ALREADY_RUNNING = "An inline edit is already running for this stream";

inline constexpr std::string_view EDIT_SYSTEM =
    "You are a precise code-editing assistant. Output ONLY the replacement code for the SELECTION region. No "
    "explanations, no markdown fences, no surrounding text. The output must be a drop-in substitute for the "
    "selection — preserve indentation style and trailing newline behavior of the surrounding file.";
inline constexpr std::string_view ASK_SYSTEM =
    "You are a concise senior engineer answering a question about the SELECTION region of a file. Answer directly "
    "in plain prose (no markdown headings, no code fences unless code is essential). Keep it short — a few "
    "sentences unless the question demands more.";

struct InlineEditCtx {
  std::string path;
  std::string language;
  std::string selectionText;
  std::string contextBefore;
  std::string contextAfter;
  std::optional<std::string> extraContext;
};

// The context as an object (unknown keys ignored) or as an array of its values in field order,
// five or six of them. The error is the reason text of an argument error.
Result<InlineEditCtx> read_ctx(const nlohmann::json& value);

// The user part of the prompt, and the whole prompt (system text, blank line, user part).
std::string build_user_message(const InlineEditCtx& ctx, const std::string& prompt, bool ask);
std::string full_prompt(const InlineEditCtx& ctx, const std::string& prompt, bool ask);

// Removes one Markdown code fence around the whole text; anything else comes back unchanged.
std::string strip_code_fences(std::string_view text);

using run_streams::CancelSignal;
using run_streams::Streams;  // keyed by stream id

// Never destroyed: a run may still be finishing on a worker thread while the process exits.
extern Streams& STREAMS;

// One run to its end: nothing after success and after a cancel, else the text that went out as
// "inline:error" (or the refusal of a stream id in use, which sends no event).
asio::awaitable<Status> run(std::string stream_id, std::string prompt, InlineEditCtx ctx, bool ask);
void cancel(const std::string& stream_id);
// Kills the children of running inline edits and learning answers, at the application's exit.
void kill_all();

void register_commands();

// What the one-shot `claude` children (inline edits and learning answers) and other one-shot
// model command-line tools share. Every object here lives on one strand: the run's coroutine
// and the background readers and writers it starts share that executor, so none of their state
// needs a lock.
namespace claude_child {

// `claude` with these arguments, started in HOME (else here), with the search path for external
// programs and without the API-key variables, so it runs on the user's command-line login;
// the three streams are pipes.
child_process::Command command(const std::vector<std::string>& args);

// Reads a pipe to its end in the background. Holds at most `cap` bytes: past that it either
// keeps the last ones (and starts its text at a character boundary) or stops and reports it.
class Drain {
 public:
  enum class Over { KeepTail, Stop };
  static std::shared_ptr<Drain> start(asio::any_io_executor ex, child_process::Fd fd, std::size_t cap, Over over);

  // Returns at the end of the stream, at a read error, at the cap (Stop) or after stop().
  asio::awaitable<void> done();
  // done(), but no longer than `grace`; then the reading stops where it is.
  asio::awaitable<void> settle(tasks::Clock::duration grace);
  void stop();

  std::string text() const;
  bool over() const { return over_; }
  const std::optional<std::string>& error() const { return error_; }

  Drain(asio::any_io_executor ex, int fd, std::size_t cap, Over mode) : pipe_(ex, fd), cap_(cap), mode_(mode) {}

 private:
  static asio::awaitable<void> read_all(std::shared_ptr<Drain> self);
  asio::posix::stream_descriptor pipe_;
  std::size_t cap_;
  Over mode_;
  std::string buf_;
  bool cut_ = false, over_ = false, stopped_ = false;
  std::optional<std::string> error_;
  tasks::OneShot<bool> finished_;
};

// Writes the bytes to a pipe in the background and closes it; a child that never reads only
// keeps this writer waiting until stop().
class Feed {
 public:
  static std::shared_ptr<Feed> start(asio::any_io_executor ex, child_process::Fd fd, std::string bytes);
  asio::awaitable<void> done();
  void stop();
  // Set once the write failed: the system's error text.
  const std::optional<std::string>& error() const { return error_; }

  Feed(asio::any_io_executor ex, int fd) : pipe_(ex, fd) {}

 private:
  static asio::awaitable<void> write_all(std::shared_ptr<Feed> self, std::string bytes);
  asio::posix::stream_descriptor pipe_;
  bool stopped_ = false;
  std::optional<std::string> error_;
  tasks::OneShot<bool> finished_;
};

// The process group of a running child: SIGKILL to all of it at most once, by kill() or when
// dropped. Known to kill_all() while it lives.
class Group {
 public:
  explicit Group(std::optional<pid_t> pgid);
  ~Group() { kill(); }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  void kill();

 private:
  std::optional<pid_t> pgid_;
};

// Kills the groups of every running child, at the application's exit.
void kill_all();

// Returns once the child has exited, leaving it unreaped, so that its group id cannot have
// been handed on yet when the group is killed after it; cancellable.
asio::awaitable<void> exited(child_process::Child& child);

// "exit status: N" or "signal: N (SIGNAME)".
std::string status_text(const child_process::ExitStatus& status);

// Runs a started child to its end, all under `limit`: `input` is written to its standard input
// while its output (at most 16 MiB) and the tail of its error stream are read; then whatever is
// left of its group is killed. Answers the whole output, or the first fault: `timed_out`,
// "NAME output too large", the write's error, "NAME exited STATUS: ERRORS", the read's error.
asio::awaitable<Result<std::string>> run_to_end(process_group::Spawned spawned, std::string input,
                                                tasks::Clock::duration limit, std::string name,
                                                std::string timed_out);

}  // namespace claude_child

}  // namespace inline_edit
