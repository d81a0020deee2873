#include "agents/cli_engine_auth.hpp"

#include <filesystem>
#include <vector>

#include "accounts/cli_auth.hpp"
#include "accounts/codex_subscription.hpp"
#include "accounts/connector_status.hpp"
#include "core/dispatcher.hpp"
#include "platform/child_process.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace cli_engine {
namespace {

// The program each connector's tool is started by.
const char* program_of(std::string_view connector) {
  if (connector == "claude") return "claude";
  if (connector == "codex_cli") return "codex";
  if (connector == "gemini_cli") return "gemini";
  return nullptr;
}

// The terminal window runs the script on its own: a session of its own (the login survives our
// terminal's hang-up), no streams of ours, and nobody waits for it; the child is reaped in the
// background when the window closes.
Status open_terminal(const std::string& script) {
  child_process::Command cmd("x-terminal-emulator");
  cmd.args({"-e", "/bin/sh", "-c", script})
      .stdin_mode(child_process::Stdio::Null)
      .stdout_mode(child_process::Stdio::Null)
      .stderr_mode(child_process::Stdio::Null)
      .new_session(true);
  auto child = cmd.spawn();
  if (!child) return fail("Could not open the login terminal.");
  return {};
}

bool login_file_present(const std::string& directory) {
  // The scope's fallback names no directory; a relative path must not be tried in our own cwd.
  if (directory == "default .gemini profile") return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(directory) / "oauth_creds.json", ec);
}

}  // namespace

asio::awaitable<std::optional<std::string>> probe_version(std::string program) {
  std::vector<std::string> args = {"--version"};
  auto r = co_await connector_status::probe(std::move(program), std::move(args));
  if (!r || !r->status.success()) co_return std::nullopt;
  co_return text::trim(utf8::decode_lossy(r->out));
}

nlohmann::ordered_json to_json(const CliStatus& s) {
  using j = nlohmann::ordered_json;
  return {{"installed", s.installed},
          {"loggedIn", s.loggedIn},
          {"version", s.version ? j(*s.version) : j(nullptr)},
          {"detail", s.detail},
          {"authMode", s.authMode ? j(*s.authMode) : j(nullptr)},
          {"subscriptionReady", s.subscriptionReady},
          {"imageReady", s.imageReady}};
}

std::string detail_for(bool gemini, bool installed, bool logged_in) {
  if (!installed)
    return gemini ? "Gemini CLI not found. Install: npm i -g @google/gemini-cli"
                  : "Codex CLI not found. Install: npm i -g @openai/codex";
  if (!logged_in)
    return gemini ? "Installed. Run `gemini` once and choose Login with Google."
                  : "Installed. Run `codex login` to sign in to ChatGPT.";
  return "Ready.";
}

asio::awaitable<Status> cli_login(std::string connector) {
  auto permit = cli_auth::change_account(connector);
  if (!permit) co_return fail(permit.error());
  // The permit is held to the end of this frame, whichever way it ends.
  std::string program = program_of(connector);
  auto version = co_await probe_version(program);
  if (!version) co_return fail(program + " CLI not found. Install it before connecting.");
  auto checked = co_await cli_auth::validate_login(connector);
  if (!checked) co_return fail(checked.error());
  auto script = cli_auth::davaduru_script(connector);
  if (!script) co_return fail(script.error());
  co_return open_terminal(*script);
}

asio::awaitable<CliStatus> cli_status(std::string connector) {
  CliStatus s;
  if (connector == "codex_cli") {
    std::string program = "codex";
    s.version = co_await probe_version(program);
    s.installed = s.version.has_value();
    if (s.installed) {
      std::vector<std::string> args = {"login", "status"};
      auto login = co_await connector_status::probe(program, std::move(args));
      if (login && login->status.success()) {
        // The login document may sit in the keychain: read off the main thread and the workers.
        auto sub = co_await tasks::blocking([] { return codex_subscription::status(); });
        s.loggedIn = true;
        s.detail = sub.detail;
        s.authMode = sub.auth_mode;
        s.subscriptionReady = sub.subscription_ready;
        s.imageReady = sub.image_ready;
        co_return s;
      }
    }
    s.detail = detail_for(false, s.installed, false);
    co_return s;
  }
  if (connector == "gemini_cli") {
    std::string program = "gemini";
    s.version = co_await probe_version(program);
    s.installed = s.version.has_value();
    auto scope = cli_auth::cli_auth_scope(connector);
    s.loggedIn = s.installed && scope && login_file_present(scope->directory);
    s.detail = detail_for(true, s.installed, s.loggedIn);
    co_return s;
  }
  s.detail = "unknown engine";
  co_return s;
}

void register_auth_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  using json = nlohmann::ordered_json;
  dispatcher::register_async("cli_login", [](Args a, Caller) -> asio::awaitable<Result<json>> {
    auto done = co_await cli_login(a.str("engine"));
    co_return dispatcher::null_or_error(done);
  });
  dispatcher::register_async("cli_status", [](Args a, Caller) -> asio::awaitable<Result<json>> {
    auto s = co_await cli_status(a.str("engine"));
    co_return to_json(s);
  });
}

}  // namespace cli_engine
