#pragma once
// The agent CLIs' own accounts as the interface sees them: the version probe, the login in a
// terminal window (`cli_login`) and the installed/logged-in report (`cli_status`). The account
// locks, the login check, the login script and the sign-out live in accounts/cli_auth.
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace cli_engine {

// `program --version` through the one-shot probe: its standard output, decoded lossily and
// trimmed, when it exits 0 within the probe's limit; nothing otherwise. Never fails.
asio::awaitable<std::optional<std::string>> probe_version(std::string program);

struct CliStatus {
  bool installed = false;
  bool loggedIn = false;
  std::optional<std::string> version;
  std::string detail;
  std::optional<std::string> authMode;
  bool subscriptionReady = false;
  bool imageReady = false;
};
nlohmann::ordered_json to_json(const CliStatus& s);

// The sentence shown for a Codex or Gemini CLI that is missing, logged out or ready.
std::string detail_for(bool gemini, bool installed, bool logged_in);

// Checks the tool and its login command under the account's exclusive permit, then opens
// `x-terminal-emulator -e /bin/sh -c SCRIPT` with the login script and returns without waiting
// for the login; the permit is released once the terminal has started.
asio::awaitable<Status> cli_login(std::string connector);

// "codex_cli" and "gemini_cli"; any other id answers "unknown engine". Takes no permit.
asio::awaitable<CliStatus> cli_status(std::string connector);

// `cli_login` and `cli_status`.
void register_auth_commands();

}  // namespace cli_engine
