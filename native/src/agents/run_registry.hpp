#pragma once
// What every agent engine shares: the cancel signal of a run, the per-engine run registry (an
// id to the signal of its running job, at most one run per id) with a run's registration in it,
// and the one wait of every output loop, `next_line_or_cancel`.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "platform/child_process.hpp"
#include "util/result.hpp"

namespace run_registry {

// A shared wake-up. A wake while a wait is pending goes to that wait; a wake while nobody
// waits is stored as one permit (several wakes still store one) that the next wait takes.
// Copies refer to the same signal; any thread may wake it.
class CancelSignal {
 public:
  class Wait;

  CancelSignal();
  void wake() const;
  bool same(const CancelSignal& other) const { return s_ == other.s_; }

 private:
  struct State;
  struct Waiter;
  std::shared_ptr<State> s_;
};

// One wait on a signal; make a fresh one for every wait. A wake handed to a wait that is then
// dropped without taking it passes on to the next wait, or is stored, so none is lost.
class CancelSignal::Wait {
 public:
  explicit Wait(const CancelSignal& signal);
  ~Wait();
  Wait(const Wait&) = delete;
  Wait& operator=(const Wait&) = delete;

  // Takes a stored permit or a wake handed to this wait; false when there is none.
  bool try_take();
  // Returns once a wake is there to take (it does not take it); cancellable.
  asio::awaitable<void> ready();

 private:
  std::shared_ptr<State> s_;
  std::shared_ptr<Waiter> w_;
};

// Takes a wake that is waiting to be taken; false when there is none.
inline bool take_cancel(const CancelSignal& signal) { return CancelSignal::Wait(signal).try_take(); }

// The result of `op`, or nothing when a wake comes first (before `op` starts or while it runs;
// `op` is then dropped or cancelled).
template <class T>
asio::awaitable<std::optional<T>> unless_cancelled(const CancelSignal& signal, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  CancelSignal::Wait wait(signal);
  if (wait.try_take()) co_return std::nullopt;
  auto first = co_await (wait.ready() || std::move(op));
  if (first.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(first));
}

// One engine's runs: id (compared byte for byte) to the signal of the running job. The lock is
// held for one map operation at a time, never across a wait or any I/O.
class Registry {
 public:
  // A new signal under `id`, or nothing when the id is taken (running or still tearing down).
  std::optional<CancelSignal> start(const std::string& id);
  // Wakes the run under `id`, which stays registered until it ends; false when there is none.
  bool cancel(const std::string& id);
  // Removes the entry and then wakes it, for engines whose stop frees the id at once.
  bool stop(const std::string& id);
  // Removes the entry only while it still holds this run's own signal.
  void finish(const std::string& id, const CancelSignal& signal);
  bool contains(const std::string& id) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, CancelSignal, std::less<>> runs_;
};

// A run's entry in a registry, from its start until it is dropped; a moved-from one holds
// nothing. Each engine derives its own (ClaudeRun, ...) with the text it refuses a taken id with.
class Registration {
 public:
  Registration(Registration&& o) noexcept
      : registry_(o.registry_), id_(std::move(o.id_)), cancel_(std::exchange(o.cancel_, std::nullopt)) {}
  Registration& operator=(Registration&&) = delete;
  Registration(const Registration&) = delete;
  ~Registration();
  const CancelSignal& cancel() const { return *cancel_; }

 protected:
  // Registers `id`, or the refusal text when the id is taken.
  static Result<Registration> enter(Registry& registry, std::string id, const char* refusal);

 private:
  Registration(Registry& registry, std::string id, CancelSignal cancel)
      : registry_(&registry), id_(std::move(id)), cancel_(std::move(cancel)) {}
  Registry* registry_;
  std::string id_;
  std::optional<CancelSignal> cancel_;  // empty once moved from
};

// The longest line of an agent's output that is handed on, in bytes. An agent may show back a
// 20 MiB image it was given, which takes about 27 MiB as Base64 in one JSON line.
inline constexpr std::size_t MAX_LINE_BYTES = 32 * 1024 * 1024;

// Lines of a child's output pipe: split at "\n", with the "\n" and a "\r" before it removed;
// a last line without "\n" counts too. A line that is not UTF-8 is a read error, unless the
// reader was told to decode lossily. A line longer than `max_line` is a read error too, found
// before more than `max_line` of it is held; its buffer is given back at once.
class OutputLines {
 public:
  OutputLines(asio::any_io_executor ex, child_process::Fd fd, std::size_t chunk = 8192,
              std::size_t max_line = MAX_LINE_BYTES);
  // Also watches the child's exit: once it has exited, a pipe with nothing left to read counts
  // as ended, since a background process that inherited the pipe may keep it open for ever.
  void end_when_exited(int pidfd);
  // Lines that are not UTF-8 come out with U+FFFD in place of the bad bytes.
  void decode_lossily() { lossy_ = true; }

  struct Item {
    enum Kind { Line, End, Error } kind;
    std::string text;  // the line, or the error text
  };
  // The next item if one can be had without waiting.
  std::optional<Item> try_next();
  // Returns when the pipe is readable or the child has exited; cancellable.
  asio::awaitable<void> ready();

 private:
  // Forgets what was read up to `end`, giving back the memory of a buffer grown large.
  void consume(std::size_t end);
  // The read error of a line over the cap, kept for every later read.
  Item too_long();

  asio::posix::stream_descriptor pipe_;
  std::optional<asio::posix::stream_descriptor> exit_;
  std::size_t chunk_;
  std::size_t max_line_;
  std::string buf_;
  std::size_t pos_ = 0;      // start of the unread part of buf_
  std::size_t scanned_ = 0;  // buf_ holds no "\n" between pos_ and here
  bool eof_ = false;
  bool lossy_ = false;
  std::optional<std::string> error_;
};

struct Next {
  enum Kind { Cancelled, Line, End, Error } kind;
  std::string text;
};

// The first of: the run was cancelled, or the output has its next item. When both are ready
// the winner is drawn at random (anew on every poll), so neither a flood of output nor a
// pending cancel can starve the other. A half-read line stays in the reader for the next call.
asio::awaitable<Next> next_line_or_cancel(const CancelSignal& signal, OutputLines& lines);

}  // namespace run_registry
