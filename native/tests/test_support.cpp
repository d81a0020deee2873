/*
 * Gives the test process a private home folder, runs child programs and sends commands through the
 * dispatcher. Two initialisers run before main: one hands the dispatcher its handlers, the other
 * registers the environment whose SetUp creates the home, so home() is empty until GoogleTest
 * starts the run. fresh_dir makes its folders inside that home. call and call_text turn the
 * dispatcher's callback into a blocking call by waiting on a promise.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

#include "app/commands.hpp"

namespace test_support {
namespace {

// Calls through the dispatcher find every module's handlers, as in the application.
const bool wired = (dispatcher::set_wiring(commands::register_all), true);

// A static inside a function is built on first use, so the order in which files initialise their
// globals doesn't matter.
std::filesystem::path& home_dir() {
  static std::filesystem::path p;
  return p;
}

class PrivateHome : public ::testing::Environment {
 public:
  // SIGPIPE is ignored because run() may write to a child that has already closed its input; the
  // write then returns an error instead of ending the test process. Children started by run()
  // inherit the ignored signal.
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vorne-test-XXXXXX";
    char* dir = ::mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    home_dir() = dir;
    for (auto sub : {".local/share", ".config", ".cache", "runtime"})
      std::filesystem::create_directories(home_dir() / sub);
    ::chmod((home_dir() / "runtime").c_str(), 0700);
    ::setenv("HOME", dir, 1);
    ::setenv("XDG_DATA_HOME", (home_dir() / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_dir() / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_dir() / ".cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_dir() / "runtime").c_str(), 1);
    ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    std::error_code ec;
    // With an error code given, a file that can't be removed doesn't throw at the end of the run.
    std::filesystem::remove_all(home_dir(), ec);
  }
};

// GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] auto* const private_home = ::testing::AddGlobalTestEnvironment(new PrivateHome);

}  // namespace

std::filesystem::path home() { return home_dir(); }

std::filesystem::path fresh_dir(const std::string& hint) {
  static std::atomic<int> counter{0};
  // The counter is raised before use, so the first call with "xdg" gives "xdg-1". It is atomic and
  // shared by all hints, so no number repeats within the process.
  auto p = home_dir() / (hint + "-" + std::to_string(++counter));
  std::filesystem::create_directories(p);
  return p;
}

Run run(const std::vector<std::string>& argv, const std::string& input, const std::vector<std::string>& extra_env) {
  int in[2], out[2], err[2];
  // With O_CLOEXEC the child keeps only the copies made as 0, 1 and 2. If it also inherited in[1],
  // it would hold its own input open and wait for an end that doesn't come.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A variable given in extra_env replaces the inherited one: getenv takes the first match, so
  // appending a second copy would leave the inherited value in force.
  auto name_of = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
                                [&](const std::string& x) { return name_of(x) == name_of(entry); });
    if (!replaced) env_store.emplace_back(entry);
  }
  for (auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
  // The parent drops its copies of the child's ends. While it held out[1] or err[1] open, the read
  // loop below wouldn't see the end of the output.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Run result;
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawnp returns the error number itself and doesn't report it through errno.
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }
  // Input is written on a second thread while this one reads. A child that fills its output pipe
  // before it has read all its input would otherwise block, with the parent stuck in write.
  // Closing the descriptor afterwards is what tells the child that its input has ended.
  auto writer = std::async(std::launch::async, [fd = in[1], input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::close(fd);
  });
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data has to reach read() too, because its result of 0 is what closes the
      // slot.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream is left out while the other is
        // still read.
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? result.out : result.err).append(buf, size_t(n));
      }
    }
  }
  writer.wait();
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Result<nlohmann::json> call(const std::string& name, nlohmann::json args, const std::string& window) {
  std::promise<Result<nlohmann::json>> answer;
  auto future = answer.get_future();
  dispatcher::Call c;
  c.name = name;
  c.payload = std::move(args);
  c.caller.window = window;
  // Compared as plain values here; key order is checked through call_text.
  c.resolve = [&answer](Result<dispatcher::ojson> r) {
    // The conversion to plain json sorts the keys, so two answers that differ only in key order
    // compare equal.
    answer.set_value(r ? Result<nlohmann::json>(nlohmann::json(*r)) : fail(r.error()));
  };
  dispatcher::dispatch_or_reject(std::move(c));
  return future.get();
}

Result<std::string> call_text(const std::string& name, nlohmann::json args, const std::string& window) {
  std::promise<Result<std::string>> answer;
  auto future = answer.get_future();
  dispatcher::Call c;
  c.name = name;
  c.payload = std::move(args);
  c.caller.window = window;
  c.resolve = [&answer](Result<dispatcher::ojson> r) {
    // Bytes that aren't valid UTF-8 are replaced in the text; the default handler would throw
    // inside the callback.
    answer.set_value(r ? Result<std::string>(r->dump(-1, ' ', false, dispatcher::ojson::error_handler_t::replace))
                       : fail(r.error()));
  };
  // A command may answer with a value or with finished JSON text, so both callbacks fill the same
  // promise. The text is passed on as it came.
  c.resolve_text = [&answer](Result<std::string> r) { answer.set_value(std::move(r)); };
  dispatcher::dispatch_or_reject(std::move(c));
  return future.get();
}

EnvVar::EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
  // old_ stays empty when the variable was unset, which the destructor tells apart from a variable
  // set to "". Only the pointer to the name is kept, so the name must outlive this object.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

EnvVar::~EnvVar() {
  if (old_)
    ::setenv(name_, old_->c_str(), 1);
  else
    ::unsetenv(name_);
}

void write_file(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << contents;
}

// A file that can't be opened reads as an empty string, without an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace test_support
