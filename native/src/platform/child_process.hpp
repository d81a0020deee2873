#pragma once
// Child processes over posix_spawn. The environment is built explicitly, a program named
// without "/" is looked up along the child's own PATH, the exit is observed through a pidfd
// (never waitpid(-1), so other children of the process are left alone), and the child may be
// put into a process group of its own so that one signal stops everything it started.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "util/result.hpp"

namespace child_process {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class Stdio { Inherit, Null, Pipe };

// Linux refuses a single argument or environment entry of this many bytes or more
// (the limit counts the terminating NUL).
inline constexpr std::size_t max_arg_bytes = 128 * 1024;

struct ExitStatus {
  std::optional<int> code;  // set when the program exited normally
  int signal = 0;           // set when a signal ended it
  bool success() const { return code && *code == 0; }
};

// How an exit reads in messages: "exit status: 2", or "signal: 9 (SIGKILL)" (the number alone
// for a signal without a name).
std::string status_text(const ExitStatus& status);

// Looks `program` up the way a child with this PATH and working directory would: a name with
// "/" is taken as it is; otherwise each PATH entry is tried (an empty entry means the working
// directory). Returns the path, or the system's error text.
Result<std::string> find_program(const std::string& program, const std::optional<std::string>& path,
                                 const std::string& cwd = {});

class Child;

class Command {
 public:
  explicit Command(std::string program);

  Command& arg(std::string a);
  Command& args(const std::vector<std::string>& list);
  Command& cwd(std::string dir);

  // The environment starts as a copy of this process's own; env_clear() empties it.
  Command& env_clear();
  Command& env(const std::string& key, std::string value);
  Command& env_remove(const std::string& key);

  Command& stdin_mode(Stdio s);
  Command& stdout_mode(Stdio s);
  Command& stderr_mode(Stdio s);

  // 0 puts the child into a new group that it leads; another id joins that group.
  Command& process_group(std::optional<pid_t> pgid);
  // A new session whose controlling terminal is the terminal at `path`, opened as the
  // child's standard input, output and error (overrides the three stream modes).
  Command& controlling_terminal(std::string path);
  // A new session (and group) without a controlling terminal, for a program that must outlive
  // our own terminal's hang-up, such as a terminal window of its own.
  Command& new_session(bool on);
  // SIGKILL the child when its Child handle is dropped before it was waited for.
  Command& kill_on_drop(bool on);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  std::optional<std::string> env_value(const std::string& key) const;
  const std::map<std::string, std::string>& environment() const { return env_; }
  std::optional<pid_t> process_group() const { return pgroup_; }

  // Starts the program; the error is the system's error text (or the argument-size refusal).
  Result<Child> spawn() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::string cwd_;
  std::map<std::string, std::string> env_;
  Stdio in_ = Stdio::Inherit, out_ = Stdio::Inherit, err_ = Stdio::Inherit;
  std::optional<pid_t> pgroup_;
  std::string terminal_;
  bool kill_on_drop_ = false;
  bool new_session_ = false;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills (when asked to) and reaps a child that was never waited for, in the background.
  ~Child();

  pid_t pid() const;
  // Becomes readable when the child exits (for poll loops); owned by the Child.
  int pidfd() const;
  // The group id when the child was started as the leader of a new group.
  std::optional<pid_t> pgid() const;

  // The parent's ends of the piped streams; empty when not piped or already taken.
  Fd take_stdin();
  Fd take_stdout();
  Fd take_stderr();

  // Blocks until the child exits; safe to call again afterwards (returns the same status).
  Result<ExitStatus> wait();
  // The same, with a deadline; nothing when it passed first.
  Result<std::optional<ExitStatus>> wait_until(std::chrono::steady_clock::time_point deadline);
  // Waits on the runtime without blocking a thread; cancellable.
  asio::awaitable<Result<ExitStatus>> async_wait();
  bool exited() const;

  // Signals the child itself (through its pidfd, so a reused pid is never hit).
  Status kill(int sig = 9);
  // Signals the whole group (the negated group id); fails when there is no own group.
  Status kill_group(int sig = 9);

  // Shared handle for another thread that only needs to signal or reap.
  struct State;
  std::shared_ptr<State> state() const { return s_; }

 private:
  friend class Command;
  explicit Child(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// Reads lines from a pipe. next() blocks until a whole line, the end of the stream, or
// cancel() from any thread. A line longer than the cap is refused with an error and the rest
// of it is skipped.
class LineReader {
 public:
  explicit LineReader(Fd fd, std::size_t max_line = 16 * 1024 * 1024);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // A line without its "\n" (a last line without one is returned too); nothing at the end;
  // an error text when cancelled, on a read error or for an over-long line.
  Result<std::optional<std::string>> next();
  void cancel();

 private:
  Fd fd_;
  Fd wake_;
  std::size_t max_;
  std::string buf_;
  bool eof_ = false;
  bool skipping_ = false;
};

}  // namespace child_process
