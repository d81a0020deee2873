#pragma once
// Whether Claude Code is installed and logged in with a subscription, asked through the
// one-shot probe: the command `claude_status` and the check before a Claude agent turn.
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace connector_status {

inline constexpr const char* CLAUDE_MISSING =
    "Claude CLI not found. Install Claude Code, then connect your subscription.";
inline constexpr const char* CLAUDE_LOGIN_NEEDED =
    "Subscription login needed. API keys for inline edits are configured separately.";
inline constexpr const char* CLAUDE_CONNECTED =
    "Subscription connected. A live request is needed to verify model access.";
inline constexpr const char* CLAUDE_SUBSCRIPTION_REQUIRED =
    "Claude subscription login is required. Connect in Providers; API-key authentication will not be used for this "
    "subscription connector.";

struct ClaudeStatus {
  bool installed = false;
  bool loggedIn = false;
  std::optional<std::string> version;
  std::string detail;
};
nlohmann::ordered_json to_json(const ClaudeStatus& s);

// True only for one JSON object (white space around it allowed) whose "loggedIn" is true and
// whose "authMethod" is exactly "oauth".
bool subscription_connected(std::string_view auth_status_output);

asio::awaitable<ClaudeStatus> claude_status();
// Succeeds only with a subscription login; otherwise CLAUDE_SUBSCRIPTION_REQUIRED.
asio::awaitable<Status> require_claude_subscription();

void register_claude_commands();

}  // namespace connector_status
