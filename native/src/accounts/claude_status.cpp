#include "accounts/claude_status.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "accounts/connector_status.hpp"
#include "core/dispatcher.hpp"
#include "platform/child_process.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/claude_cli.hpp"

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

asio::awaitable<bool> installed() {
  std::string program = "claude";
  std::vector<std::string> args = {"--version"};
  auto version = co_await probe(std::move(program), std::move(args));
  co_return version && version->status.success();
}

std::string missing_text(std::string_view program) {
  if (program == "claude") return CLAUDE_MISSING;
  if (program == "codex") return "Codex CLI not found. Install: npm i -g @openai/codex";
  if (program == "gemini") return "Gemini CLI not found. Install: npm i -g @google/gemini-cli";
  return std::string(program) + " CLI not found. Install it before connecting.";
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
  return logged != doc.end() && logged->is_boolean() && logged->get<bool>() && method != doc.end() &&
         method->is_string() && method->get<std::string>() == "oauth";
}

asio::awaitable<ClaudeStatus> claude_status() {
  ClaudeStatus s;
  std::string program = "claude";
  std::vector<std::string> args = {"--version"};
  auto version = co_await probe(std::move(program), std::move(args));
  if (!version || !version->status.success()) {
    s.detail = CLAUDE_MISSING;
    co_return s;
  }
  s.installed = true;
  s.version = text::trim(utf8::decode_lossy(version->out));
  bool logged = co_await logged_in();
  s.loggedIn = logged;
  s.detail = s.loggedIn ? CLAUDE_CONNECTED : CLAUDE_LOGIN_NEEDED;
  co_return s;
}

// Whether the agent CLIs' search path (or the path itself) names an executable `program`.
static bool findable(std::string_view program) {
  std::string name(program);
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  return static_cast<bool>(child_process::find_program(name, claude_cli::augmented_path(), ""));
}

std::string cli_start_failed(std::string_view program, std::string_view error) {
  // "No such file" is also what a missing working directory gives: the tool is missing only
  // when the search finds nothing.
  if (!findable(program)) return missing_text(program) + " " + FIX_IN_PROVIDERS;
  std::string name = program == "claude" ? "Claude" : std::string(program);
  return name + " could not be started: " + std::string(error) + ".";
}

std::string unreadable_answer(std::string_view detail) {
  return "The answer from Claude could not be read.\nDetails: " + std::string(detail);
}

asio::awaitable<Status> require_claude_subscription() {
  bool ok = co_await logged_in();
  Status answer;
  if (ok) co_return answer;
  // Without the tool there is no login to ask for: say what is really missing.
  bool there = co_await installed();
  answer = fail(there ? std::string(CLAUDE_SUBSCRIPTION_REQUIRED) : missing_text("claude") + " " + FIX_IN_PROVIDERS);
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
