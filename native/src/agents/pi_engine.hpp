#pragma once
// The Command Center's side of the pi agent: streamed runs (`pi_send`, "cc:event" per event
// object and one "cc:exit"), their cancel, one-shot questions, the install and login check, and
// the read-only browser of the wiki vault that the agent writes.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace pi_engine {

using ojson = nlohmann::ordered_json;

inline constexpr const char* CANCELLED_BEFORE_START = "Cancelled before pi start";
inline constexpr const char* PROMPT_TOO_LONG = "Prompt is too long for the pi command line (more than 128 KiB)";
inline constexpr const char* ONESHOT_TIMED_OUT = "pi one-shot run timed out";
inline constexpr std::chrono::minutes ONESHOT_LIMIT{15};

// "cc:event": {runId, event}.
struct EventPayload {
  std::string runId;
  nlohmann::json event;
};
// "cc:exit": {runId, code, error}; code is null unless the child exited by itself.
struct ExitPayload {
  std::string runId;
  std::optional<int> code;
  std::optional<std::string> error;
};
struct PiOneshot {
  std::string result;
  double cost = 0;
};
struct PiStatus {
  bool installed = false;
  bool loggedIn = false;
  std::optional<std::string> version;
  std::string detail;
};
ojson to_json(const EventPayload& p);
ojson to_json(const ExitPayload& p);
ojson to_json(const PiOneshot& p);
ojson to_json(const PiStatus& p);

// The arguments of a pi child, in their fixed order; empty values are left out, the prompt is
// always last (after "--" when it could be taken for an option).
std::vector<std::string> pi_args(const std::string& model, const std::string& session_id,
                                 const std::string& system_append, const std::string& prompt);
std::string pi_detail(bool installed, bool logged_in);

struct SendArgs {
  std::string runId, prompt, model, sessionId, systemAppend, wikiRoot;
};
struct OneshotArgs {
  std::string prompt, model, systemAppend, wikiRoot;
};

// Runs one streamed run to its end: nothing when it ended without an error (whatever the exit
// code, or cancelled), else the error text, which equals the "cc:exit" error once one was sent.
asio::awaitable<Status> send(SendArgs args);
// Takes the run out of the registry and wakes it; an unknown id changes nothing.
void cancel(const std::string& run_id);
bool registered(const std::string& run_id);
asio::awaitable<Result<PiOneshot>> oneshot(OneshotArgs args, std::chrono::steady_clock::duration limit = ONESHOT_LIMIT);
asio::awaitable<PiStatus> status();
// Kills the process group of every running pi child, at the application's exit.
void kill_all();

// ---------------------------------------------------------------------------------------------
// The vault.

struct CcGraphNode {
  std::string id, title, kind, path;
};
struct CcGraphEdge {
  std::string from, to;
};
struct CcGraph {
  std::vector<CcGraphNode> nodes;
  std::vector<CcGraphEdge> edges;
};
struct CcPage {
  std::string title, path, kind;
  double mtime = 0;
};
ojson to_json(const CcGraph& g);
// The same as to_json(g).dump() with the dispatcher's settings, written directly.
std::string to_json_text(const CcGraph& g, bool ascii);
ojson to_json(const CcPage& p);

// The vault folder (created when missing) for `wikiRoot`: a blank one means "command-center"
// in the application data folder, an absolute one is used as it is.
Result<std::string> resolve_vault(const std::string& wiki_root);
std::string page_title(std::string_view text, const std::string& fallback);
std::string norm_key(std::string_view text);
std::uint64_t mtime_ms(const struct stat& st);

CcGraph vault_graph(const std::string& wiki_root);
std::vector<CcPage> vault_pages(const std::string& wiki_root, std::size_t limit);
std::vector<std::string> recent_artifacts(const std::string& wiki_root, double since_ms, std::size_t limit);
Result<std::string> read_image(const std::string& path);
Status open_path(const std::string& path, bool reveal);

void register_commands();

}  // namespace pi_engine
