/*
 * Puts one question to a `claude` child and turns the JSON envelope it prints into a reply. The
 * registered command awaits call(), which settles the model and the arguments and passes them to
 * run_once(). That starts call_here() on a new strand, where the child is spawned, given the
 * prompt on standard input and read to its end, and read_envelope() then judges the output.
 * Nothing is kept between calls, and a failure at any step travels back as the error text of a
 * Result.
 */
#include "providers/learn.hpp"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "core/dispatcher.hpp"
#include "providers/inline_edit.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "workspace/process_group.hpp"

namespace learn {

using json = nlohmann::json;

nlohmann::ordered_json to_json(const LearnReply& reply) {
  return nlohmann::ordered_json{{"result", reply.result}, {"cost", reply.cost}, {"model", reply.model}};
}

std::vector<std::string> arguments(const std::string& model, bool allow_web) {
  // Without tools beyond the web search it was allowed, the answer cannot read or run anything
  // under HOME. "--tools" names built-in tools only: without "--strict-mcp-config" every MCP
  // server of the user's settings would start, and its tools would be offered, web or not.
  std::vector<std::string> args = {"-p", "--output-format", "json"};
  if (allow_web)
    args.insert(args.end(), {"--allowedTools", "WebSearch", "--tools", "WebSearch"});
  else
    args.insert(args.end(), {"--tools", ""});
  args.insert(args.end(), {"--strict-mcp-config", "--model", model});
  return args;
}

namespace {

// Reported errors are looked at before the result, because a failed run can carry its reason in
// "result": {"is_error":true,"result":"quota"} becomes "claude returned error: quota". A missing
// or non-numeric cost reads as 0.0 and does not spoil the answer.
Result<LearnReply> read_envelope(const std::string& output, const std::string& model) {
  json envelope;
  try {
    envelope = json_read::parse(output);
  } catch (const std::exception& e) {
    return fail(std::string("bad claude envelope: ") + e.what());
  }
  // The pointers lead into `envelope`, so it must stay unchanged while they are in use. Valid JSON
  // that is no object, such as [1], gives null for each key and ends as "no .result in claude
  // envelope".
  auto member = [&](const char* key) -> const json* {
    if (!envelope.is_object()) return nullptr;
    auto it = envelope.find(key);
    return it == envelope.end() ? nullptr : &*it;
  };
  const json* is_error = member("is_error");
  const json* subtype = member("subtype");
  const json* result = member("result");
  const json* cost = member("total_cost_usd");
  // Either sign is enough. A missing subtype, or one that is not a string, does not count as an
  // error by itself.
  bool reported_error = (is_error && *is_error == true) || (subtype && subtype->is_string() && *subtype != "success");
  if (reported_error)
    return fail("claude returned error: " + (result && result->is_string() ? result->get<std::string>() : "unknown"));
  if (!result || !result->is_string()) return fail("no .result in claude envelope");
  return LearnReply{result->get<std::string>(), cost && cost->is_number() ? cost->get<double>() : 0.0, model};
}

asio::awaitable<Result<LearnReply>> call_here(std::vector<std::string> args, std::string prompt, std::string model,
                                              tasks::Clock::duration limit, std::string cwd) {
  auto cmd = inline_edit::claude_child::command(args);
  // With an empty `cwd` the directory that command() chose stays in force.
  if (!cwd.empty()) cmd.cwd(std::move(cwd));
  auto spawned = process_group::spawn(std::move(cmd));
  if (!spawned) co_return fail("spawn claude: " + spawned.error());
  auto output = co_await inline_edit::claude_child::run_to_end(std::move(*spawned), std::move(prompt), limit,
                                                               "claude", TIMED_OUT);
  if (!output) co_return fail(output.error());
  co_return read_envelope(*output, model);
}

}  // namespace

std::string model_or_default(std::string model) {
  // Only the test trims: "  " becomes DEFAULT_MODEL, while " x " is returned with its spaces.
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
  // Settled before the arguments are built, so that the command line and the reply name the same
  // model.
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
