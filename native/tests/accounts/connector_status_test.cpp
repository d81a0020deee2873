/*
 * Runs the connector probe against throwaway shell scripts and checks what it returns and which
 * processes it leaves behind. Each case writes a script with tool(), runs it through the blocking
 * probe() wrapper, then inspects the optional result: a value carries the exit status and both
 * captured streams, while nothing means the program could not be found or ran past its limit. The
 * time-limit cases pass a process id out through a file, because a timed-out probe returns no
 * output to read it from.
 */
#include "accounts/connector_status.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/tasks.hpp"

extern "C" {
#include <sys/pidfd.h>
}

using namespace std::chrono_literals;

namespace {

std::optional<connector_status::ProbeResult> probe(const std::string& program, std::vector<std::string> args,
                                                   tasks::Clock::duration limit = 10s) {
  // Blocks the test thread until the coroutine finishes on the shared executor; get() also
  // rethrows an exception that escapes it.
  return asio::co_spawn(tasks::executor(), connector_status::probe(program, std::move(args), limit), asio::use_future)
      .get();
}

// A tool in the user's ~/.local/bin, which is on the probe's search path.
std::string tool(const std::string& name, const std::string& body) {
  auto bin = test_support::home() / ".local/bin";
  std::filesystem::create_directories(bin);
  test_support::write_file(bin / name, "#!/bin/sh\n" + body + "\n");
  ::chmod((bin / name).c_str(), 0755);
  return (bin / name).string();
}

// Prints the name of each listed variable that is set, even to an empty value, so expected outputs
// must follow this list's order.
const char* kEnvDump =
    "for v in ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN ANTHROPIC_BASE_URL CLAUDE_CODE_USE_BEDROCK NODE_OPTIONS "
    "VORNE_KEPT; do eval \"[ -n \\\"\\${$v+x}\\\" ] && echo $v\"; done";

}  // namespace

TEST(Probe, ReportsStatusAndBothOutputs) {
  // The first argument becomes the exit code, 0 without one. The blank after v1.2 shows that
  // output comes back untrimmed.
  tool("vorne-version", "echo 'v1.2 '; echo warn >&2; exit ${1:-0}");
  auto ok = probe("vorne-version", {});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->status.success());
  EXPECT_EQ(ok->out, "v1.2 \n");
  EXPECT_EQ(ok->err, "warn\n");

  auto failing = probe("vorne-version", {"1"});
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->status.code, 1);
  EXPECT_EQ(failing->out, "v1.2 \n");

  EXPECT_FALSE(probe("vorne-not-installed", {"--version"}));

  // Large output on both streams at once does not stall either.
  tool("vorne-chatty", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2");
  // A megabyte exceeds a pipe's default capacity, so draining one stream to its end before the
  // other could leave the script blocked on a write.
  auto chatty = probe("vorne-chatty", {});
  ASSERT_TRUE(chatty);
  EXPECT_EQ(chatty->out.size(), 1000000u);
  EXPECT_EQ(chatty->err.size(), 1000000u);

  // A background process that keeps the output open is waited for.
  tool("vorne-lingers", "(sleep 0.3; echo late) & echo early");
  auto lingers = probe("vorne-lingers", {});
  ASSERT_TRUE(lingers);
  EXPECT_EQ(lingers->out, "early\nlate\n");
}

TEST(Probe, CleansTheEnvironment) {
  const std::pair<const char*, const char*> vars[] = {
      {"ANTHROPIC_API_KEY", "secret"}, {"ANTHROPIC_AUTH_TOKEN", "secret"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:1"},
      {"CLAUDE_CODE_USE_BEDROCK", "1"}, {"NODE_OPTIONS", "--x"}, {"VORNE_KEPT", "1"}};
  for (auto [k, v] : vars) ::setenv(k, v, 1);
  // Later tests in this process start node, which refuses the bogus NODE_OPTIONS.
  struct Unset {
    // A destructor does the cleanup because a failing ASSERT_TRUE returns from the test early.
    const std::pair<const char*, const char*> (&vars)[6];
    ~Unset() {
      for (auto [k, v] : vars) ::unsetenv(k);
    }
  } unset{vars};
  auto path = tool("claude", kEnvDump);
  tool("other", kEnvDump);
  struct Case {
    std::string program, visible;
  };
  // The same script run by full path keeps two variables that the bare name claude loses.
  for (const auto& [program, visible] : {Case{"claude", "VORNE_KEPT\n"},
                                         Case{path, "ANTHROPIC_BASE_URL\nCLAUDE_CODE_USE_BEDROCK\nVORNE_KEPT\n"},
                                         Case{"other", "ANTHROPIC_BASE_URL\nCLAUDE_CODE_USE_BEDROCK\nVORNE_KEPT\n"}}) {
    auto r = probe(program, {});
    ASSERT_TRUE(r) << program;
    EXPECT_EQ(r->out, visible) << program;
  }
}

TEST(Probe, TimeLimitKillsTheProgram) {
  auto pidfile = test_support::fresh_dir("probe") / "pid";
  // exec keeps the shell's pid, so the recorded number is that of sleep itself.
  tool("vorne-hangs", "echo $$ > '" + pidfile.string() + "'; exec sleep 1000");
  EXPECT_FALSE(probe("vorne-hangs", {}, 300ms));
  pid_t pid = std::stoi(test_support::read_file(pidfile));
  // Failure here normally means the process is already gone and reaped. Otherwise the descriptor
  // turns readable once it exits, and poll returns 0 after a minute if it has not.
  int fd = ::pidfd_open(pid, 0);
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 60'000), 1) << "the timed-out program still runs";
    ::close(fd);
  }
}

// A program that exits but leaves a background process holding its output: the probe gives up
// at the limit and the background process goes with the probe's process group.
TEST(Probe, TimeLimitKillsWhatTheProgramLeftBehind) {
  auto pidfile = test_support::fresh_dir("probe") / "pid";
  tool("vorne-detaches", "sleep 1000 & echo $! > '" + pidfile.string() + "'; echo 1.0.0");
  EXPECT_FALSE(probe("vorne-detaches", {}, 500ms));
  pid_t pid = std::stoi(test_support::read_file(pidfile));
  int fd = ::pidfd_open(pid, 0);
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 60'000), 1) << "the background process still runs";
    ::close(fd);
  }
}

TEST(Probe, KeepsAtMostOneMebibyteOfEachStream) {
  tool("vorne-floods", "head -c 3000000 /dev/zero | tr '\\0' x; echo done >&2");
  // Output past 1,048,576 bytes must still be drained: if reading merely stopped, the pipeline
  // would block and "done" would never be written.
  auto r = probe("vorne-floods", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), size_t(1) << 20);
  EXPECT_EQ(r->err, "done\n");
}
