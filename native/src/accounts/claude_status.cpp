/*
 * Finds out whether the `claude` program runs and has a subscription login by starting it through
 * `probe` and judging its exit status and output. The full report asks for the version first and
 * for the login only if that worked, while the check before a turn asks for the login alone. Both
 * share one login test, so they apply the same rule.
 */
#include "accounts/claude_status.hpp"

#include "accounts/connector_status.hpp"
#include "core/dispatcher.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace connector_status {
namespace {

// The login check: "claude auth status --json" finished, succeeded and reports a subscription.
asio::awaitable<bool> logged_in() {
  // Named arguments: g++ 12 mishandles string literals inside a co_await expression.
  std::string program = "claude";
  std::vector<std::string> args = {"auth", "status", "--json"};
  auto r = co_await probe(std::move(program), std::move(args));
  co_return r && r->status.success() && subscription_connected(r->out);
}

}  // namespace

nlohmann::ordered_json to_json(const ClaudeStatus& s) {
  return {{"installed", s.installed},
          {"loggedIn", s.loggedIn},
          {"version", s.version ? nlohmann::ordered_json(*s.version) : nlohmann::ordered_json(nullptr)},
          {"detail", s.detail}};
}

bool subscription_connected(std::string_view output) {
  auto doc = json_read::parse_or_discarded(output);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto logged = doc.find("loggedIn");
  auto method = doc.find("authMethod");
  // Each type is checked before its `get`, which throws on a mismatch. A "loggedIn" holding the
  // string "true" or an "authMethod" other than "oauth" therefore gives false.
  return logged != doc.end() && logged->is_boolean() && logged->get<bool>() && method != doc.end() &&
         method->is_string() && method->get<std::string>() == "oauth";
}

asio::awaitable<ClaudeStatus> claude_status() {
  ClaudeStatus s;
  std::string program = "claude";
  std::vector<std::string> args = {"--version"};
  auto version = co_await probe(std::move(program), std::move(args));
  // A failed version probe ends the report early, leaving both flags false and the version empty,
  // which becomes null in the JSON.
  if (!version || !version->status.success()) {
    s.detail = CLAUDE_MISSING;
    co_return s;
  }
  s.installed = true;
  // The output may hold any bytes, and the JSON library throws by default when it writes out
  // invalid UTF-8, so it is decoded first.
  s.version = text::trim(utf8::decode_lossy(version->out));
  bool logged = co_await logged_in();
  s.loggedIn = logged;
  s.detail = s.loggedIn ? CLAUDE_CONNECTED : CLAUDE_LOGIN_NEEDED;
  co_return s;
}

asio::awaitable<Status> require_claude_subscription() {
  // With no version probe here, a missing program gets the same refusal as a missing login.
  bool ok = co_await logged_in();
  Status answer;
  if (!ok) answer = fail(CLAUDE_SUBSCRIPTION_REQUIRED);
  co_return answer;
}

void register_claude_commands() {
  dispatcher::register_async("claude_status",
                             [](dispatcher::Args args, dispatcher::Caller caller) -> asio::awaitable<Result<dispatcher::ojson>> {
                               (void)args;
                               (void)caller;
                               auto status = co_await claude_status();
                               co_return to_json(status);
                             });
}

}  // namespace connector_status
