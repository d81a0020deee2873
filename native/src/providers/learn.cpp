#include "providers/learn.hpp"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/dispatcher.hpp"
#include "providers/inline_edit.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/process_group.hpp"

namespace learn {

using json = nlohmann::json;
using namespace std::chrono_literals;
using inline_edit::claude_child::Drain;
using inline_edit::claude_child::Feed;

nlohmann::ordered_json to_json(const LearnReply& reply) {
  return nlohmann::ordered_json{{"result", reply.result}, {"cost", reply.cost}, {"model", reply.model}};
}

std::vector<std::string> arguments(const std::string& model, bool allow_web) {
  // Without tools beyond the web search it was allowed, the answer cannot read or run anything
  // under HOME; no MCP server of the user's settings is started either.
  std::vector<std::string> args = {"-p", "--output-format", "json"};
  if (allow_web)
    args.insert(args.end(), {"--allowedTools", "WebSearch", "--tools", "WebSearch"});
  else
    args.insert(args.end(), {"--tools", ""});
  args.insert(args.end(), {"--strict-mcp-config", "--model", model});
  return args;
}

namespace {

constexpr std::size_t MAX_OUTPUT = 16 * 1024 * 1024;
constexpr std::size_t STDERR_KEPT = 64 * 1024;
// How long the pipes may still drain once the child's group is gone.
constexpr auto GRACE = 2s;

// Returns when the child has exited, or as soon as its output passes the limit.
asio::awaitable<void> until_end(Drain& out, child_process::Child& child) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (out.done() || inline_edit::claude_child::exited(child));
  if (first.index() == 0 && !out.over()) co_await inline_edit::claude_child::exited(child);
}

Result<LearnReply> read_envelope(const std::string& output, const std::string& model) {
  json envelope;
  try {
    envelope = json_read::parse(output);
  } catch (const std::exception& e) {
    return fail(std::string("bad claude envelope: ") + e.what());
  }
  auto member = [&](const char* key) -> const json* {
    if (!envelope.is_object()) return nullptr;
    auto it = envelope.find(key);
    return it == envelope.end() ? nullptr : &*it;
  };
  const json* is_error = member("is_error");
  const json* subtype = member("subtype");
  const json* result = member("result");
  const json* cost = member("total_cost_usd");
  bool reported_error = (is_error && *is_error == true) || (subtype && subtype->is_string() && *subtype != "success");
  if (reported_error)
    return fail("claude returned error: " + (result && result->is_string() ? result->get<std::string>() : "unknown"));
  if (!result || !result->is_string()) return fail("no .result in claude envelope");
  return LearnReply{result->get<std::string>(), cost && cost->is_number() ? cost->get<double>() : 0.0, model};
}

asio::awaitable<Result<LearnReply>> call_here(std::vector<std::string> args, std::string prompt, std::string model,
                                              tasks::Clock::duration limit, std::string cwd) {
  auto cmd = inline_edit::claude_child::command(args);
  if (!cwd.empty()) cmd.cwd(std::move(cwd));
  auto spawned = process_group::spawn(std::move(cmd));
  if (!spawned) co_return fail("spawn claude: " + spawned.error());
  child_process::Child child = std::move(spawned->child);
  // Declared after the child: on every way out the group is killed before the child is dropped.
  inline_edit::claude_child::Group group{spawned->pgid};
  auto ex = co_await asio::this_coro::executor;

  // The prompt is written while the output is read, all under the one limit, so a child that
  // never reads its input cannot hold the call.
  auto feed = Feed::start(ex, child.take_stdin(), std::move(prompt));
  auto out = Drain::start(ex, child.take_stdout(), MAX_OUTPUT, Drain::Over::Stop);
  auto err = Drain::start(ex, child.take_stderr(), STDERR_KEPT, Drain::Over::KeepTail);
  bool ended = co_await tasks::with_timeout(until_end(*out, child), limit);

  // Whatever is left of the group goes: the child on a time-out or a flood, background
  // processes after its exit.
  group.kill();
  (void)child.kill();
  auto status = co_await child.async_wait();
  (void)co_await tasks::with_timeout(feed->done(), GRACE);
  feed->stop();
  co_await out->settle(GRACE);
  co_await err->settle(GRACE);

  if (!ended) co_return fail(TIMED_OUT);
  // Before the exit status: a child cut off from its output dies of the broken pipe.
  if (out->over()) co_return fail("claude output too large");
  if (feed->error()) co_return fail(*feed->error());
  if (!status) co_return fail(status.error());
  if (!status->success())
    co_return fail("claude exited " + inline_edit::claude_child::status_text(*status) + ": " +
                   text::trim(utf8::decode_lossy(err->text())));
  if (out->error()) co_return fail(*out->error());
  co_return read_envelope(out->text(), model);
}

}  // namespace

std::string model_or_default(std::string model) {
  if (text::trim(model).empty()) return DEFAULT_MODEL;
  return model;
}

asio::awaitable<Result<LearnReply>> run_once(std::vector<std::string> args, std::string prompt, std::string model,
                                             tasks::Clock::duration limit, std::string cwd) {
  // On a strand of its own, shared with the readers and the writer of the child's streams.
  auto strand = asio::make_strand(tasks::executor());
  co_return co_await asio::co_spawn(strand, call_here(std::move(args), std::move(prompt), std::move(model), limit, std::move(cwd)),
                                    asio::use_awaitable);
}

asio::awaitable<Result<LearnReply>> call(std::string prompt, std::string model, bool allow_web,
                                         tasks::Clock::duration limit) {
  model = model_or_default(std::move(model));
  auto args = arguments(model, allow_web);
  co_return co_await run_once(std::move(args), std::move(prompt), std::move(model), limit);
}

void register_commands() {
  using Answer = decltype(dispatcher::null_or_error(Status{}));
  dispatcher::register_async("learn_claude_call", [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Answer> {
    auto reply = co_await call(args.str("prompt"), args.str("model"), args.flag("allowWeb"));
    if (!reply) co_return fail(reply.error());
    co_return Answer(to_json(*reply));
  });
}

}  // namespace learn
