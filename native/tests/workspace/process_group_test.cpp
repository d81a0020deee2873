#include "workspace/process_group.hpp"

#include <poll.h>
#include <signal.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"

using child_process::Command;
using child_process::Stdio;

namespace {

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// True once the process has exited; waits at most a generous while so a fault fails instead
// of hanging the suite.
bool ends(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 60'000) == 1;
}

}  // namespace

TEST(ProcessGroup, KillingTheGroupEndsTheGrandchild) {
  Command cmd("/bin/sh");
  cmd.args({"-c", "sleep 1000 & echo $!; wait"}).stdout_mode(Stdio::Pipe);
  auto spawned = process_group::spawn(std::move(cmd));
  ASSERT_TRUE(spawned) << spawned.error();
  ASSERT_TRUE(spawned->pgid);
  EXPECT_EQ(*spawned->pgid, spawned->child.pid());
  EXPECT_EQ(::getpgid(spawned->child.pid()), spawned->child.pid());

  auto out = spawned->child.take_stdout();
  pid_t grandchild = std::stoi(read_line(out.get()));
  EXPECT_EQ(::getpgid(grandchild), *spawned->pgid);
  child_process::Fd watch(::pidfd_open(grandchild, 0));
  ASSERT_TRUE(watch);

  {
    process_group::Guard guard(spawned->pgid);
    guard.kill();
    EXPECT_FALSE(guard.pgid());  // cleared: a second kill sends nothing
  }
  auto status = spawned->child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(ends(watch.get()));
}

TEST(ProcessGroup, StartFailureReturnsTheSystemError) {
  Command cmd("vorne-no-such-program");
  cmd.env("PATH", "/nonexistent-dir");
  auto spawned = process_group::spawn(std::move(cmd));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "No such file or directory");
}
