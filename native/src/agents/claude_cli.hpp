#pragma once
// One headless Claude Code turn of a chat (`claude_send`), its cancel (`claude_cancel`) and the
// run registry between them. The child runs in a process group of its own on the user's own
// subscription login; every JSON line it prints goes to the page as "claude:event", its
// standard-error lines as "stderr" events, and the turn ends with one "claude:exit".
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/run_registry.hpp"
#include "agents/turn_process.hpp"
#include "mcp/mcp_grants.hpp"
#include "util/result.hpp"

namespace claude_cli {

inline constexpr const char* DEFAULT_MODEL = "claude-opus-4-8";
inline constexpr const char* ALREADY_RUNNING = "A Claude turn is already running or stopping for this chat";
inline constexpr const char* CANCELLED_BEFORE_START = "Cancelled before Claude start";
inline constexpr const char* INVALID_RUN_ID = "Invalid UI run identity";
inline constexpr const char* SYSTEM_APPEND_TOO_LONG = "System prompt addition is too long (more than 128 KiB)";

// The chats with a running (or tearing down) turn. Never destroyed: a turn may still be ending
// on a worker thread while the process exits.
extern run_registry::Registry& CHILDREN;

// "claude:event" and "claude:exit", in the shape every chat engine shares.
using EventPayload = turn_process::ChatEvent;
using ExitPayload = turn_process::ChatExit;
using turn_process::to_json;

// A turn's registration; dropping it removes the chat from CHILDREN.
class ClaudeRun : public run_registry::Registration {
 public:
  static Result<ClaudeRun> start(std::string chat_id);

 private:
  explicit ClaudeRun(Registration r) : Registration(std::move(r)) {}
};

// The tool arguments of a turn: the system-prompt addition, then the built-in tools and the
// allowed tool names that the grants stand for. Grants are already normalized.
std::vector<std::string> agent_args(const std::optional<std::string>& system_append, const mcp_grants::Grants& grants);

struct TurnArgs {
  std::string chatId;
  std::string prompt;
  std::optional<std::string> projectRoot;
  std::optional<std::string> sessionId;
  std::optional<std::string> imagePath;
  std::optional<std::string> model;
  std::optional<std::string> systemAppend;
  mcp_grants::Grants allowedTools;
  std::optional<std::string> uiRunId;
};

// Runs one turn to its end: nothing when it ended (whatever the exit code, or cancelled while
// streaming), else the error text, which equals the "claude:exit" error once one was sent.
asio::awaitable<Status> send(TurnArgs args);
// Wakes the chat's turn, if there is one; never fails.
void cancel(const std::string& chat_id);
// Kills the process group of every running turn, at the application's exit; a turn whose child
// exited normally has left its group alone and is not touched.
void kill_all();

void register_commands();

}  // namespace claude_cli
