/*
 * Runs real programs and small shell scripts through Command and checks what each one printed, how
 * it ended and which error a refused start gives. A test sets up a Command, spawns it, moves the
 * piped ends out of the child as Fd values and then waits for the exit status. The LineReader
 * tests hand such an end to a reader instead, and check line splitting, the length limit and
 * cancelling from another thread.
 */
#include "platform/child_process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/tasks.hpp"

using child_process::Command;
using child_process::Fd;
using child_process::LineReader;
using child_process::Stdio;

namespace {

// A read gives 0 only once every write end of the pipe is closed, so this blocks until the child
// and whatever inherited its output have let go. A read error ends the loop too, and what came
// before it is returned.
std::string read_all(Fd fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

// Runs the command to its end and returns its standard output.
std::string output_of(Command cmd) {
  cmd.stdout_mode(Stdio::Pipe);
  auto child = cmd.spawn();
  // The failure comes back as text, so the caller's comparison fails and shows the reason.
  if (!child) return "spawn failed: " + child.error();
  // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and
  // waiting first would hang.
  auto out = read_all(child->take_stdout());
  child->wait();
  return out;
}

std::filesystem::path tool_dir_with(const std::string& name, const std::string& script) {
  auto dir = test_support::fresh_dir("bin");
  test_support::write_file(dir / name, "#!/bin/sh\n" + script + "\n");
  ::chmod((dir / name).c_str(), 0755);
  return dir;
}

}  // namespace

TEST(ChildProcess, ProgramIsLookedUpOnTheChildsPath) {
  auto dir = tool_dir_with("vorne-only-here", "echo found");
  // Not on our own PATH, only on the child's.
  Command found("vorne-only-here");
  // The missing directory comes first, so the lookup has to go on past it to reach the script.
  found.env("PATH", "/nonexistent:" + dir.string());
  EXPECT_EQ(output_of(std::move(found)), "found\n");

  // On our PATH but not on the child's: not started.
  Command missing("sh");
  missing.env("PATH", dir.string());
  auto r = missing.spawn();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");

  // A non-executable file is skipped; when nothing else matches the error says so.
  auto plain = test_support::fresh_dir("plain");
  test_support::write_file(plain / "tool", "#!/bin/sh\n");
  Command denied("tool");
  denied.env("PATH", plain.string());
  auto d = denied.spawn();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "Permission denied");

  // An empty entry means the child's working directory.
  Command relative("vorne-only-here");
  // The trailing colon makes a second, empty entry, so the script can be found only through the
  // cwd.
  relative.env("PATH", "/nonexistent:").cwd(dir.string());
  EXPECT_EQ(output_of(std::move(relative)), "found\n");
}

TEST(ChildProcess, EnvironmentIsBuiltExplicitly) {
  ::setenv("VORNE_TEST_REMOVED", "secret", 1);
  ::setenv("VORNE_TEST_KEPT", "kept", 1);
  Command cmd("/usr/bin/env");
  // The added value holds an equals sign itself: only the first one separates name from value.
  cmd.env_remove("VORNE_TEST_REMOVED").env("VORNE_TEST_ADDED", "a=b");
  auto out = output_of(std::move(cmd));
  EXPECT_EQ(out.find("VORNE_TEST_REMOVED"), std::string::npos);
  EXPECT_NE(out.find("\nVORNE_TEST_KEPT=kept\n"), std::string::npos);
  EXPECT_NE(out.find("\nVORNE_TEST_ADDED=a=b\n"), std::string::npos);

  Command empty("/usr/bin/env");
  // With everything cleared, one exact line of output proves that nothing was inherited. The
  // program is given by its full path, so it needs no PATH.
  empty.env_clear().env("ONLY", "1");
  EXPECT_EQ(output_of(std::move(empty)), "ONLY=1\n");
}

TEST(ChildProcess, StreamsDirectoryAndExitStatus) {
  auto dir = test_support::fresh_dir("cwd");
  Command pwd("/bin/pwd");
  pwd.cwd(dir.string());
  EXPECT_EQ(output_of(std::move(pwd)), dir.string() + "\n");

  Command cat("/bin/cat");
  // cat copies its input until the end; a null input ends at once, so the output is empty.
  cat.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe);
  auto c = cat.spawn();
  ASSERT_TRUE(c);
  EXPECT_EQ(read_all(c->take_stdout()), "");

  Command echo("/bin/cat");
  echo.stdin_mode(Stdio::Pipe).stdout_mode(Stdio::Pipe);
  auto e = echo.spawn();
  ASSERT_TRUE(e);
  {
    // The block closes the write end before the output is read. While it stayed open, cat would
    // wait for more input and read_all would never return.
    Fd in = e->take_stdin();
    ASSERT_EQ(::write(in.get(), "ping", 4), 4);
  }
  EXPECT_EQ(read_all(e->take_stdout()), "ping");

  Command exit3("/bin/sh");
  exit3.args({"-c", "exit 3"});
  auto x = exit3.spawn();
  ASSERT_TRUE(x);
  auto st = x->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_FALSE(st->success());
  EXPECT_EQ(x->wait()->code, 3);  // waiting again gives the same answer
  EXPECT_EQ(child_process::status_text(*st), "exit status: 3");

  // A signal is reported as such; the child is killed through its pidfd.
  Command sleeper("/bin/sleep");
  sleeper.arg("1000");
  auto s = sleeper.spawn();
  ASSERT_TRUE(s);
  // A deadline of now makes this a poll: the call succeeds but holds no status, because the
  // sleeper is still running.
  EXPECT_FALSE(s->wait_until(std::chrono::steady_clock::now())->has_value());
  ASSERT_TRUE(s->kill(SIGTERM));
  auto fut = asio::co_spawn(tasks::executor(), s->async_wait(), asio::use_future);
  auto ended = fut.get();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_FALSE(ended->code);
  EXPECT_EQ(child_process::status_text(*ended), "signal: 15 (SIGTERM)");
  EXPECT_EQ(child_process::status_text({std::nullopt, SIGKILL}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(child_process::status_text({0, 0}), "exit status: 0");
  // A real-time signal has no name to print, and SIGRTMIN is not a fixed number, so the expected
  // text is built here.
  EXPECT_EQ(child_process::status_text({std::nullopt, SIGRTMIN + 2}), "signal: " + std::to_string(SIGRTMIN + 2));
  EXPECT_FALSE(s->kill(SIGTERM));  // already reaped: nothing else can be hit
}

TEST(ChildProcess, DroppedChildIsKilledWhenAsked) {
  Command cmd("/bin/sleep");
  cmd.arg("1000").stdout_mode(Stdio::Pipe).kill_on_drop(true);
  // Declared outside the block so that the read end outlives the child object.
  Fd out;
  {
    auto child = cmd.spawn();
    ASSERT_TRUE(child);
    out = child->take_stdout();
  }
  // The pipe ends only when the sleeper is gone.
  EXPECT_EQ(read_all(std::move(out)), "");
}

TEST(ChildProcess, RefusesArgumentsLongerThanLinuxAllows) {
  struct Case {
    size_t bytes;
    bool accepted;
  };
  // Tries both sides of the limit: 131071 bytes start, 131072 are refused. Linux counts the
  // terminating zero byte as part of the argument.
  for (auto [bytes, accepted] : {Case{child_process::max_arg_bytes - 1, true}, Case{child_process::max_arg_bytes, false}}) {
    Command cmd("/bin/true");
    cmd.arg("x").arg(std::string(bytes, 'a'));
    auto child = cmd.spawn();
    EXPECT_EQ(bool(child), accepted) << bytes;
    if (child) {
      EXPECT_TRUE(child->wait()->success());
    } else {
      EXPECT_EQ(child.error(), "argument 2 is 131072 bytes long; Linux accepts at most 131071 bytes in one argument");
    }
  }
}

TEST(LineReader, ReadsLinesAndRefusesOverlongOnes) {
  Command cmd("/bin/sh");
  // The third line is 40 zeros, over the reader's limit of 32, and the last one has no newline.
  cmd.args({"-c", "printf 'one\\ntwo\\r\\n'; printf '%040d\\n' 0; printf 'three\\nlast'"}).stdout_mode(Stdio::Pipe);
  auto child = cmd.spawn();
  ASSERT_TRUE(child);
  LineReader reader(child->take_stdout(), 32);
  // ASSERT inside the lambda leaves only the lambda, so the test goes on to the next line.
  auto expect_line = [&](const std::string& text) {
    auto r = reader.next();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, text);
  };
  expect_line("one");
  expect_line("two\r");
  auto too_long = reader.next();
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "line longer than 32 bytes");
  // The rest of the overlong line was skipped, so reading resumes at the line after it.
  expect_line("three");
  expect_line("last");
  auto end = reader.next();
  ASSERT_TRUE(end);
  // The end of the stream is a success without a line, distinct from an error.
  EXPECT_FALSE(*end);
}

TEST(LineReader, BlockedReadEndsOnCancel) {
  Command cmd("/bin/sleep");
  cmd.arg("1000").stdout_mode(Stdio::Pipe).kill_on_drop(true);
  auto child = cmd.spawn();
  ASSERT_TRUE(child);
  LineReader reader(child->take_stdout());
  std::promise<void> started;
  auto result = std::async(std::launch::async, [&] {
    // Signalled just before the read, so the cancel may land before it or during it; both must end
    // as cancelled.
    started.set_value();
    return reader.next();
  });
  started.get_future().wait();
  reader.cancel();
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
}
