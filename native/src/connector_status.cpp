#include "connector_status.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "claude_cli.hpp"
#include "util/result.hpp"
#include "util/tasks.hpp"

namespace connector_status {
namespace {

using child_process::Child;
using child_process::Command;
using child_process::Fd;
using child_process::Stdio;

asio::awaitable<Result<std::string>> read_all(asio::posix::stream_descriptor& d) {
  std::string out;
  char buf[16384];
  for (;;) {
    std::error_code ec;
    size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf, n);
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

}  // namespace

asio::awaitable<std::optional<ProbeResult>> probe(std::string program, std::vector<std::string> args,
                                                  std::chrono::steady_clock::duration limit) {
  Command cmd(program);
  cmd.args(args).env("PATH", claude_cli::augmented_path());
  for (const char* key : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "NODE_OPTIONS", "NODE_PATH"}) cmd.env_remove(key);
  cmd.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).kill_on_drop(true);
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
  auto finished = co_await tasks::with_timeout(collect(*child, std::move(out), std::move(err)), limit);
  // On time-out the child is dropped here, and so killed; programs it started are left alone.
  if (!finished) co_return std::nullopt;
  co_return std::move(*finished);
}

}  // namespace connector_status
