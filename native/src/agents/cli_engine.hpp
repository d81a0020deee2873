#pragma once
// One headless turn of a chat on the Codex or Gemini command-line tool (`cli_send`), its cancel
// (`cli_cancel`) and the run registry between them. The child runs in a process group of its
// own on the user's own subscription login; its output lines go through the engine's
// transcoder to the page as "claude:event", its standard-error lines as "stderr" events, and
// the turn ends with one "claude:exit". A non-zero exit code fails the command.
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

namespace cli_engine {

inline constexpr const char* ALREADY_RUNNING = "A CLI turn is already running or stopping for this chat";
inline constexpr const char* CANCELLED_BEFORE_START = "Cancelled before CLI start";
inline constexpr const char* INVALID_RUN_ID = "Invalid UI run identity";
inline constexpr const char* UNREVIEWED_VERSION =
    "Restricted tool grants require a reviewed CLI version: Codex 0.154.x or Gemini 0.47.x. No model request was "
    "started.";
inline constexpr const char* CHATGPT_REQUIRED =
    "ChatGPT subscription login is required. Connect in Providers; API-key authentication will not be used for this "
    "subscription connector.";
inline constexpr const char* NO_GEMINI_IMAGES = "Image attachments are not supported by this CLI connector yet.";
inline constexpr const char* IMAGE_TOO_LARGE = "Image attachment must be a file smaller than 20 MB.";
inline constexpr std::uintmax_t MAX_IMAGE_BYTES = 20 * 1024 * 1024;
// How much of standard error the exit text may quote, and how much of one diagnostic.
inline constexpr std::size_t STDERR_HEAD_BYTES = 16384;
inline constexpr std::size_t DIAGNOSTIC_CHARS = 2048;

// The chats with a running (or tearing down) turn. Never destroyed: a turn may still be ending
// on a worker thread while the process exits.
extern run_registry::Registry& CLI_CHILDREN;

// "claude:event" and "claude:exit", in the shape every chat engine shares.
using EventPayload = turn_process::ChatEvent;
using ExitPayload = turn_process::ChatExit;
using turn_process::to_json;

// A turn's registration; dropping it removes the chat from CLI_CHILDREN.
class CliRun : public run_registry::Registration {
 public:
  static Result<CliRun> start(std::string chat_id);

 private:
  explicit CliRun(Registration r) : Registration(std::move(r)) {}
};

// Whether a turn with grants may run on this "--version" answer: Codex 0.154.N, Gemini 0.47.N.
bool reviewed_restricted_version(bool is_gemini, std::string_view version);
// The detail of a transcoded "stderr" event: its "/error/message" when the text is such a JSON
// document, else the text, cut to 2,048 characters.
std::optional<std::string> protocol_diagnostic(const nlohmann::json& event);
// Adds one standard-error line to the head the exit text may quote.
void collect_stderr_head(std::string& head, std::string_view line);
// "Codex CLI exited with code 2: boom"; the detail is trimmed and left out when empty.
std::string exit_text(bool is_gemini, int code, const std::string& diagnostic, const std::string& stderr_head);

struct TurnArgs {
  std::string engine;
  std::string chatId;
  std::string prompt;
  std::optional<std::string> projectRoot;
  std::optional<std::string> sessionId;
  std::string model;
  std::string systemAppend;
  std::optional<std::string> imagePath;
  mcp_grants::Grants allowedTools;
  std::optional<std::string> uiRunId;
};

// Runs one turn to its end: nothing when it ended well (code 0, a signal, cancelled while
// streaming), else the error text, which equals the "claude:exit" error once one was sent.
asio::awaitable<Status> send(TurnArgs args);
// Wakes the chat's turn, if there is one; never fails.
void cancel(const std::string& chat_id);
// Kills the process group of every running turn, at the application's exit.
void kill_all();

void register_commands();

}  // namespace cli_engine
