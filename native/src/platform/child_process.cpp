/*
 * Starts programs with posix_spawn and follows them until they are reaped. A Command gathers the
 * settings; spawn() resolves the program, wires the descriptors and gives the Child a shared State
 * with the pidfd, the pipe ends and the exit status. The waits of a Child and the background
 * thread all collect the exit through State::try_reap, which stores it once under a mutex, so they
 * may overlap. A Child dropped while running hands its State to one detached Reaper thread.
 * LineReader stands apart: it cuts a descriptor's bytes into lines and can be woken from another
 * thread.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

extern char** environ;

namespace child_process {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// The new descriptor must differ from the held one: the old one is closed first, so the same
// number would be kept closed.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string status_text(const ExitStatus& status) {
  if (status.code) return "exit status: " + std::to_string(*status.code);
  std::string text = "signal: " + std::to_string(status.signal);
  if (const char* name = ::sigabbrev_np(status.signal)) text += std::string(" (SIG") + name + ")";
  return text;
}

// ---------------------------------------------------------------------------------------------
// Program lookup

Result<std::string> find_program(const std::string& program, const std::optional<std::string>& path,
                                 const std::string& cwd) {
  if (program.empty()) return fail(errno_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;

  std::string search;
  if (path) {
    search = *path;
  } else {
    // The C library's default for a child without PATH.
    char buf[256];
    // confstr returns the size it needs, NUL included, so a result above 256 means a truncated
    // value and the fixed list is used.
    size_t n = ::confstr(_CS_PATH, buf, sizeof buf);
    search = n > 0 && n <= sizeof buf ? std::string(buf) : "/bin:/usr/bin";
  }

  // Becomes EACCES once a regular file without execute permission is met, so that error survives
  // later entries that hold nothing.
  int last = ENOENT;
  size_t start = 0;
  for (;;) {
    size_t end = search.find(':', start);
    // "/usr/bin::/opt" gives "/usr/bin", "" and "/opt"; for a program "tool" the empty entry
    // becomes "./tool".
    std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    // A relative entry is relative to the child's working directory, not ours.
    std::string probe = candidate[0] != '/' && !cwd.empty() ? cwd + "/" + candidate : candidate;
    struct stat st{};
    // Directories can pass the X_OK check too, so only regular files count.
    if (::stat(probe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // The candidate is returned, not the probe, because the child changes directory before it
      // executes: with cwd "/w" and entry "bin", "/w/bin/tool" is tested and "bin/tool" returned.
      if (::access(probe.c_str(), X_OK) == 0) return candidate;
      last = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(errno_text(last));
}

// ---------------------------------------------------------------------------------------------
// Child state and reaping

struct Child::State {
  pid_t pid = 0;
  Fd pidfd;
  std::optional<pid_t> pgid;
  bool kill_on_drop = false;
  Fd in, out, err;

  // Guards reaped and status; status means something only once reaped is true.
  std::mutex mutex;
  bool reaped = false;
  ExitStatus status;

  // Collects the exit status when the child has exited; never blocks.
  bool try_reap() {
    // Held across waitid and the store: a second thread collecting at the same time would get
    // ECHILD and replace the real status with an empty one.
    std::lock_guard lock(mutex);
    if (reaped) return true;
    siginfo_t info{};
    int rc = ::waitid(P_PIDFD, id_t(pidfd.get()), &info, WEXITED | WNOHANG);
    if (rc != 0) {
      if (errno == EINTR) return false;
      // ECHILD: someone else reaped it; the status is lost but the child is gone.
      reaped = true;
      status = ExitStatus{};
      return true;
    }
    // With WNOHANG, waitid also succeeds while the child is running and leaves the pid zero.
    if (info.si_pid == 0) return false;
    reaped = true;
    // si_status holds the exit code or the signal number depending on si_code: exit(2) sets code
    // to 2, a SIGKILL sets signal to 9.
    if (info.si_code == CLD_EXITED)
      status.code = info.si_status;
    else
      status.signal = info.si_status;
    return true;
  }

  bool is_reaped() {
    std::lock_guard lock(mutex);
    return reaped;
  }
};

namespace {

// Reaps dropped children so that none stays a zombie, without tying up a thread per child.
class Reaper {
 public:
  static Reaper& get() {
    static Reaper* r = new Reaper();  // never destroyed: the thread outlives static teardown
    return *r;
  }

  void add(std::shared_ptr<Child::State> s) {
    {
      // Queued before the wake-up is written; in the other order the thread could consume the
      // wake-up, find nothing and sleep without watching this child.
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(s));
    }
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<std::shared_ptr<Child::State>> watched;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (auto& s : pending_) watched.push_back(std::move(s));
        pending_.clear();
      }
      // Rebuilt each round, since the watched set changes; the wake-up descriptor keeps index 0.
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      for (auto& s : watched) fds.push_back({s->pidfd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        uint64_t v;
        // Reading resets the counter; otherwise poll would return at once from then on.
        [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);
      }
      std::erase_if(watched, [](auto& s) { return s->try_reap(); });
    }
  }

  int wake_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Child::State>> pending_;
};

}  // namespace

Child::Child(std::shared_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The old child goes through the destructor, so it is killed if asked and reaped; overwriting
    // s_ alone would skip both.
    Child old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

Child::~Child() {
  if (!s_) return;
  // A child that has already ended is collected here and needs neither the signal nor the thread.
  if (s_->try_reap()) return;
  if (s_->kill_on_drop) ::pidfd_send_signal(s_->pidfd.get(), SIGKILL, nullptr, 0);
  // Pipe ends nobody took stay open in the State at least until the child is reaped.
  Reaper::get().add(std::move(s_));
}

pid_t Child::pid() const { return s_->pid; }
int Child::pidfd() const { return s_->pidfd.get(); }
std::optional<pid_t> Child::pgid() const { return s_->pgid; }
Fd Child::take_stdin() { return std::move(s_->in); }
Fd Child::take_stdout() { return std::move(s_->out); }
Fd Child::take_stderr() { return std::move(s_->err); }

// Also collects the status when the child has ended, so it changes the State despite being const.
bool Child::exited() const { return s_->try_reap(); }

Result<std::optional<ExitStatus>> Child::wait_until(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Checked before the deadline, so a deadline already past still reports a child that has
    // exited.
    if (s_->try_reap()) {
      std::lock_guard lock(s_->mutex);
      return std::optional<ExitStatus>(s_->status);
    }
    // Rounded up: 0.3 ms left becomes 1 ms, where rounding down would give 0 and report the
    // deadline too early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    pollfd p{s_->pidfd.get(), POLLIN, 0};
    // Capped to fit poll's int; a longer wait just goes round again, as with the 86,400,000 ms
    // that wait() asks for.
    int timeout = left.count() > 1'000'000 ? 1'000'000 : int(left.count());
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return fail(errno_text(errno));
  }
}

Result<ExitStatus> Child::wait() {
  for (;;) {
    auto r = wait_until(std::chrono::steady_clock::now() + std::chrono::hours(24));
    if (!r) return fail(r.error());
    if (*r) return **r;
  }
}

asio::awaitable<Result<ExitStatus>> Child::async_wait() {
  // Keeps the State alive in the coroutine even if the Child is moved or dropped during the wait.
  auto s = s_;
  // The stream descriptor closes what it is given, so it gets a duplicate and the State keeps its
  // own pidfd.
  int dup = ::fcntl(s->pidfd.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) co_return fail(errno_text(errno));
  asio::posix::stream_descriptor d(co_await asio::this_coro::executor, dup);
  while (!s->try_reap()) {
    std::error_code ec;
    co_await d.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // Cancellation leaves as an exception, while a failed wait is returned as an error.
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) co_return fail(ec.message());
  }
  std::lock_guard lock(s->mutex);
  co_return s->status;
}

Status Child::kill(int sig) {
  if (::pidfd_send_signal(s_->pidfd.get(), sig, nullptr, 0) != 0) return fail(errno_text(errno));
  return {};
}

Status Child::kill_group(int sig) {
  // Negating 0 would signal the caller's own group, and negating a negative id would signal a
  // single process.
  if (!s_->pgid || *s_->pgid <= 0) return fail("the child has no process group of its own");
  if (::kill(-*s_->pgid, sig) != 0) return fail(errno_text(errno));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Command

Command::Command(std::string program) : program_(std::move(program)) {
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Splits at the first "=", so "A=b=c" becomes A with "b=c"; entries without a name are left
    // out.
    if (eq == std::string::npos || eq == 0) continue;
    env_.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
}

Command& Command::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}
Command& Command::args(const std::vector<std::string>& list) {
  args_.insert(args_.end(), list.begin(), list.end());
  return *this;
}
Command& Command::cwd(std::string dir) {
  cwd_ = std::move(dir);
  return *this;
}
Command& Command::env_clear() {
  env_.clear();
  return *this;
}
Command& Command::env(const std::string& key, std::string value) {
  env_[key] = std::move(value);
  return *this;
}
Command& Command::env_remove(const std::string& key) {
  env_.erase(key);
  return *this;
}
Command& Command::stdin_mode(Stdio s) {
  in_ = s;
  return *this;
}
Command& Command::stdout_mode(Stdio s) {
  out_ = s;
  return *this;
}
Command& Command::stderr_mode(Stdio s) {
  err_ = s;
  return *this;
}
Command& Command::process_group(std::optional<pid_t> pgid) {
  pgroup_ = pgid;
  return *this;
}
Command& Command::controlling_terminal(std::string path) {
  terminal_ = std::move(path);
  return *this;
}
Command& Command::new_session(bool on) {
  new_session_ = on;
  return *this;
}
Command& Command::kill_on_drop(bool on) {
  kill_on_drop_ = on;
  return *this;
}

std::optional<std::string> Command::env_value(const std::string& key) const {
  auto it = env_.find(key);
  if (it == env_.end()) return std::nullopt;
  return it->second;
}

namespace {

// Ties both spawn objects to the scope, so each early return in spawn() releases them.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

std::string too_long(const std::string& what, size_t bytes) {
  return what + " is " + std::to_string(bytes) + " bytes long; Linux accepts at most " +
         std::to_string(max_arg_bytes - 1) + " bytes in one argument";
}

}  // namespace

Result<Child> Command::spawn() const {
  // The limit counts the NUL, so 131,071 bytes pass and 131,072 are refused, with a message naming
  // the culprit instead of the system's general error.
  if (program_.size() + 1 > max_arg_bytes) return fail(too_long("the program name", program_.size()));
  for (size_t i = 0; i < args_.size(); ++i)
    if (args_[i].size() + 1 > max_arg_bytes) return fail(too_long("argument " + std::to_string(i + 1), args_[i].size()));
  // Owns the strings that envp points into, so it must live until posix_spawn returns.
  std::vector<std::string> env_store;
  env_store.reserve(env_.size());
  for (auto& [k, v] : env_) {
    env_store.push_back(k + "=" + v);
    if (env_store.back().size() + 1 > max_arg_bytes)
      return fail(too_long("the environment variable " + k, env_store.back().size()));
  }

  // Uses the PATH set on this Command; after env_clear() there is none and the system default
  // applies.
  auto path = find_program(program_, env_value("PATH"), cwd_);
  if (!path) return fail(path.error());

  Fd parent[3], child_end[3];
  const Stdio modes[3] = {in_, out_, err_};
  SpawnSetup setup;
  // File actions run in the order added, so a relative terminal path is resolved in the new
  // directory.
  if (!cwd_.empty()) posix_spawn_file_actions_addchdir_np(&setup.fa, cwd_.c_str());
  if (!terminal_.empty()) {
    // The new session exists before file actions run, so opening the terminal without O_NOCTTY
    // makes it the controlling one.
    posix_spawn_file_actions_addopen(&setup.fa, 0, terminal_.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&setup.fa, 0, 1);
    posix_spawn_file_actions_adddup2(&setup.fa, 0, 2);
  } else {
    // Inherit adds no action, which leaves the child our own descriptor of that number.
    for (int i = 0; i < 3; ++i) {
      if (modes[i] == Stdio::Pipe) {
        int p[2];
        // Close-on-exec keeps both ends out of other programs started meanwhile; the dup2 copy in
        // the child does not carry the flag.
        if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_text(errno));
        // Index 0 is the child's standard input: it reads, we write.
        parent[i].reset(i == 0 ? p[1] : p[0]);
        child_end[i].reset(i == 0 ? p[0] : p[1]);
        posix_spawn_file_actions_adddup2(&setup.fa, child_end[i].get(), i);
      } else if (modes[i] == Stdio::Null) {
        posix_spawn_file_actions_addopen(&setup.fa, i, "/dev/null", O_RDWR, 0);
      }
    }
  }
  // Descriptors that other parts of the process forgot to mark close-on-exec stay here.
  posix_spawn_file_actions_addclosefrom_np(&setup.fa, 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask lets the child receive signals that the calling thread has blocked.
  posix_spawnattr_setsigmask(&setup.attr, &none);
  // Ignored signals (SIGPIPE in particular) would otherwise be inherited through exec.
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  // A session leader already leads its own group and may not change it, so the group setting is
  // ignored here.
  if (!terminal_.empty() || new_session_) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (pgroup_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, *pgroup_);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  // argv[0] stays the name as given, while the path found is what gets executed.
  argv.push_back(const_cast<char*>(program_.c_str()));
  for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &setup.fa, &setup.attr, argv.data(), envp.data());
  // Our copies must go: a write end kept open here would stop the reader of the child's output
  // from ever seeing the end.
  for (auto& c : child_end) c.reset();
  if (rc != 0) return fail(errno_text(rc));

  // A child that has already exited stays a zombie until it is waited for, so the pid still names
  // it.
  int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(errno_text(err));
  }

  auto s = std::make_shared<Child::State>();
  s->pid = pid;
  s->pidfd.reset(pidfd);
  // A leader's group id equals its pid; a joined group is recorded too, so kill_group then reaches
  // all its members.
  if (!terminal_.empty() || new_session_ || (pgroup_ && *pgroup_ == 0))
    s->pgid = pid;
  else if (pgroup_)
    s->pgid = *pgroup_;
  s->kill_on_drop = kill_on_drop_;
  s->in = std::move(parent[0]);
  s->out = std::move(parent[1]);
  s->err = std::move(parent[2]);
  return Child(std::move(s));
}

// ---------------------------------------------------------------------------------------------
// Line reader

LineReader::LineReader(Fd fd, std::size_t max_line)
    : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), max_(max_line) {
  // With O_NONBLOCK a read after a spurious wake-up returns EAGAIN instead of blocking where
  // cancel() could not reach it.
  if (fd_) ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
}

LineReader::~LineReader() = default;

void LineReader::cancel() {
  // The counter is never read back, so cancellation is permanent: later calls to next() fail too,
  // even with lines still buffered.
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

Result<std::optional<std::string>> LineReader::next() {
  char chunk[65536];
  for (;;) {
    pollfd cancelled{wake_.get(), POLLIN, 0};
    if (::poll(&cancelled, 1, 0) > 0) return fail("cancelled");

    if (skipping_) {
      auto nl = buf_.find('\n');
      if (nl == std::string::npos) {
        buf_.clear();
      } else {
        buf_.erase(0, nl + 1);
        skipping_ = false;
        continue;
      }
    } else {
      auto nl = buf_.find('\n');
      size_t line_len = nl == std::string::npos ? buf_.size() : nl;
      // With a cap of 10, ten bytes pass and eleven are refused. If the newline is already
      // buffered only that line is dropped; otherwise skipping_ discards input up to it in later
      // calls.
      if (line_len > max_) {
        if (nl == std::string::npos) {
          buf_.clear();
          skipping_ = true;
        } else {
          buf_.erase(0, nl + 1);
        }
        return fail("line longer than " + std::to_string(max_) + " bytes");
      }
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return std::optional<std::string>(std::move(line));
      }
    }
    // An unfinished last line is handed out once and empties the buffer, so the following call
    // reports the end.
    if (eof_) {
      if (buf_.empty() || skipping_) return std::optional<std::string>();
      return std::optional<std::string>(std::exchange(buf_, {}));
    }

    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (fds[1].revents) return fail("cancelled");
    // Read without looking at the pipe's revents, so a hang-up surfaces as 0 bytes after the
    // remaining data.
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, size_t(n));
    } else if (n == 0) {
      eof_ = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      return fail(errno_text(errno));
    }
  }
}

}  // namespace child_process
