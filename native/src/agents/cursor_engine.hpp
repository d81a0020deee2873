#pragma once
// One chat turn of the Cursor agent (`cursor_send`), its cancel (`cursor_cancel`) and the
// checks that precede every turn: the user's own Node.js, the bridge script beside the
// executable, the managed SDK runtime and the stored key. The bridge `cursor-agent.mjs` runs
// under `node` in a process group of its own, reads one JSON request on standard input and
// prints JSON lines that the Cursor transcoder turns into "claude:event"; the turn ends with one
// "claude:exit". `cursor_status` reports the same checks to the Control Panel.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/run_registry.hpp"
#include "agents/turn_process.hpp"
#include "mcp/mcp_grants.hpp"
#include "util/result.hpp"
#include "util/tasks.hpp"

namespace cursor_engine {

inline constexpr const char* ALREADY_RUNNING = "A Cursor turn is already running or stopping for this chat";
inline constexpr const char* CANCELLED_BEFORE_START = "Cancelled before Cursor start";
inline constexpr const char* BAD_KEY_REF =
    "Cursor SDK currently supports the built-in Cursor account only. A different credential reference will not fall "
    "back to that account.";
inline constexpr const char* KEY_REF = "builtin:cursor-sdk";
inline constexpr const char* NO_RESTRICTED_RESUME =
    "Restricted Cursor turns must start fresh with text history, not restore older SDK tool state.";
inline constexpr const char* INSTALLING = "Cursor SDK is being installed; wait for setup to finish";
inline constexpr const char* NODE_TOO_OLD = "Cursor SDK requires Node 22.13 or newer. Upgrade Node and restart Vorne Davaduru.";
inline constexpr const char* NO_SCRIPT = "cursor-agent.mjs not found - rebuild the app or run from the project root";
inline constexpr const char* SDK_UNAVAILABLE = "Cursor SDK is unavailable. Use Install SDK in Control Panel \u2192 Providers.";
inline constexpr const char* NO_KEY = "Cursor API key not set - add one in Control Panel -> Providers";
inline constexpr const char* SDK_VERSION = "1.0.31";
inline constexpr const char* RUNTIME_DIR = "cursor-runtime";
inline constexpr auto CHECK_LIMIT = std::chrono::seconds(10);

// The chats with a running (or tearing down) turn; never destroyed.
extern run_registry::Registry& CURSOR_CHILDREN;
// Turns and status checks hold it shared, the installer exclusively; only ever tried.
tasks::RwLock& SDK_LIFECYCLE();

// "claude:event" and "claude:exit", in the shape every chat engine shares.
using EventPayload = turn_process::ChatEvent;
using ExitPayload = turn_process::ChatExit;
using turn_process::to_json;

// A turn's registration; dropping it removes the chat from CURSOR_CHILDREN.
class CursorRun : public run_registry::Registration {
 public:
  static Result<CursorRun> start(std::string chat_id);

 private:
  explicit CursorRun(Registration r) : Registration(std::move(r)) {}
};

struct CursorStatus {
  bool installed = false;
  bool keySaved = false;
  bool sdkReady = false;
  bool ready = false;
  std::optional<std::string> version;
  std::string detail;
};
nlohmann::ordered_json to_json(const CursorStatus& s);

// "cursor-runtime" in the configuration directory.
Result<std::filesystem::path> runtime_root();
// The bridge script in the executable's folder: "_up_/scripts/", "scripts/" or the folder itself.
std::optional<std::filesystem::path> resolve_script();
// `node --version`, trimmed, when it answers with status 0 in time.
asio::awaitable<std::optional<std::string>> probe_node_version();
// 22.13 or newer; leading "v"s are dropped, missing or odd numbers count as 0.
bool supported_node(std::string_view version);
// Whether the last line of the check's output reports the pinned SDK as ready.
bool check_output_ready(std::string_view output);
// The bridge's offline module check of the runtime's SDK, at most ten seconds.
asio::awaitable<bool> check_sdk(std::filesystem::path script, std::filesystem::path root);
std::string detail(bool installed, bool sdk_ready, bool key_saved);
asio::awaitable<CursorStatus> cursor_status();

struct TurnArgs {
  std::string chatId;
  std::string prompt;
  std::optional<std::string> projectRoot;
  std::optional<std::string> sessionId;
  std::string model;
  std::string systemAppend;
  std::string keyRef;
  mcp_grants::Grants allowedTools;
  std::optional<std::string> uiRunId;
};
// The request the bridge reads: compact, members sorted, no line end.
std::string turn_request(const TurnArgs& a, const mcp_grants::Grants& grants, const std::string& api_key,
                         const std::string& cwd, const nlohmann::json& server);

// Runs one turn to its end: nothing when it ended (whatever the exit code, or cancelled), else
// the error text, which equals the "claude:exit" error once one was sent.
asio::awaitable<Status> send(TurnArgs args);
void cancel(const std::string& chat_id);
// Kills the process group of every running bridge, at the application's exit.
void kill_all();

void register_commands();

}  // namespace cursor_engine
