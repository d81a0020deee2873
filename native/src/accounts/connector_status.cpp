#include "accounts/connector_status.hpp"

#include <atomic>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "accounts/cli_auth.hpp"
#include "util/result.hpp"
#include "util/tasks.hpp"
#include "workspace/claude_cli.hpp"

namespace connector_status {
namespace {

using child_process::Child;
using child_process::Command;
using child_process::Fd;
using child_process::Stdio;

// A probe answers with a version line or a small JSON document; a program that floods its
// output is read to the end but only this much of each stream is kept.
constexpr size_t kCaptureLimit = 1 << 20;

std::atomic<std::chrono::steady_clock::rep> default_limit{
    std::chrono::steady_clock::duration(std::chrono::seconds(10)).count()};

asio::awaitable<Result<std::string>> read_all(asio::posix::stream_descriptor& d) {
  std::string out;
  char buf[16384];
  for (;;) {
    std::error_code ec;
    size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf, std::min(n, kCaptureLimit - std::min(kCaptureLimit, out.size())));
    if (ec == asio::error::eof) co_return out;
    if (ec) co_return fail(ec.message());
  }
}

// Both streams are read at once, so a child that fills one pipe is never stuck on the other.
asio::awaitable<std::optional<ProbeResult>> collect(Child& child, Fd out_fd, Fd err_fd) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, out_fd.release()), err(ex, err_fd.release());
  auto [o, e] = co_await (read_all(out) && read_all(err));
  if (!o || !e) co_return std::nullopt;
  auto status = co_await child.async_wait();
  if (!status) co_return std::nullopt;
  co_return ProbeResult{*status, std::move(*o), std::move(*e)};
}

// Kills the probe's whole process group unless the probe finished: on time-out, and when the
// caller stops awaiting. A background process the program left behind goes with it.
struct GroupKill {
  Child* child;
  bool armed = true;
  ~GroupKill() {
    if (armed) (void)child->kill_group(9);
  }
};

}  // namespace

void set_default_limit(std::chrono::steady_clock::duration limit) { default_limit = limit.count(); }

asio::awaitable<std::optional<ProbeResult>> probe(std::string program, std::vector<std::string> args,
                                                  std::optional<std::chrono::steady_clock::duration> limit) {
  Command cmd(program);
  cmd.args(args).env("PATH", claude_cli::augmented_path());
  for (const char* key : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "NODE_OPTIONS", "NODE_PATH"}) cmd.env_remove(key);
  cmd.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).kill_on_drop(true);
  cmd.process_group(0);
  cli_auth::apply_profile(cmd);
  // Only the bare name: a path that happens to end in "claude" keeps these.
  if (program == "claude") {
    for (const char* key : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "CLAUDE_CODE_USE_BEDROCK",
                            "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY", "NODE_OPTIONS", "NODE_PATH"})
      cmd.env_remove(key);
  }
  auto child = cmd.spawn();
  if (!child) co_return std::nullopt;
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  GroupKill group{&*child};
  auto finished = co_await tasks::with_timeout(collect(*child, std::move(out), std::move(err)),
                                              limit.value_or(std::chrono::steady_clock::duration(default_limit.load())));
  if (!finished || !*finished) co_return std::nullopt;
  group.armed = false;
  co_return std::move(**finished);
}

}  // namespace connector_status
