#pragma once
// Website rips: each rip is one row of `scanlark_websites`, followed by the page through the
// event "scanlark:website". This module resolves a rip's model, keeps the row (its own
// connection for every piece of work), the registry of running rips with their cancel signals,
// cancel and delete, the start-up repair of rips cut off by a restart, the feed lines of an
// agent's output and the watcher that picks a rip's thumbnail.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/run_registry.hpp"
#include "store/db.hpp"
#include "util/result.hpp"

namespace scanlark_website {

inline constexpr const char* EVENT = "scanlark:website";

inline constexpr const char* INVALID_ID = "Invalid website project ID";
inline constexpr const char* STOP_FIRST = "Stop the website agent and wait for it to finish before deleting its project.";
inline constexpr const char* ALREADY_RUNNING = "This website agent is already running.";

// ---------------------------------------------------------------------------------------------
// Model resolution

enum class RipEngine { Claude, Codex };

struct ResolvedRipModel {
  std::string model;      // the model id as the provider lists it
  RipEngine engine;
  std::string selection;  // "provider:" + encoded provider id + "/" + encoded model id
};

// The enabled provider that offers the selected model (a bare model id, or one qualified with
// its provider) and the agent tool that runs it. Reads the providers table only.
Result<ResolvedRipModel> resolve_rip_model(const std::optional<std::string>& selection);

// ---------------------------------------------------------------------------------------------
// The row, its event and the rips' folders

// "vorne.db" of the configuration folder, created when missing; busy time-out 5 seconds. One
// connection per piece of work, never shared between threads.
Result<db::Connection> open_conn();
// Milliseconds since the Unix epoch; 0 before it.
int64_t now_ms();
// "scanlark/websites" in the configuration folder, created when missing.
Result<std::filesystem::path> websites_root();

// The payload of "scanlark:website". Absent optional values are left out, never null.
struct WebsiteEvent {
  std::string id;
  std::string status;
  std::string phase;
  std::optional<std::string> log_delta;
  std::optional<std::string> thumbnail_path;
  std::optional<std::string> session_id;
};
// The keys in the order id, status, phase, logDelta, thumbnailPath, sessionId.
nlohmann::ordered_json to_json(const WebsiteEvent& event);

void emit(const std::string& id, const std::string& status, const std::string& phase,
          const std::optional<std::string>& log_text = std::nullopt,
          const std::optional<std::string>& thumbnail_path = std::nullopt,
          const std::optional<std::string>& session_id = std::nullopt);
// A terminal status: replaces `error` (null without a text), keeps a stored session id when none
// is given; the event goes out whether or not the row could be written.
void mark(const std::string& id, const std::string& status, const std::optional<std::string>& error,
          const std::optional<std::string>& session_id);
void set_phase(const std::string& id, const std::string& status, const std::string& phase);
// Stores the run's whole log; no event.
void persist_log(const std::string& id, const std::string& log);
// "building", "foundation", "qa" or "running", from the words the log mentions.
std::string infer_phase(std::string_view log);

// 1 to 128 ASCII letters, digits, "-" and "_".
bool valid_rip_id(std::string_view id);
// The rip folder (the stored project path's parent) once it is known to be the id's own folder
// directly under the websites root and not a link or special file.
Result<std::filesystem::path> checked_rip_directory(const std::filesystem::path& root, const std::string& id,
                                                    const std::string& project_path);
// The per-rip Codex home older versions used; nothing creates it any more.
Result<std::filesystem::path> rip_codex_home(const std::string& id);

// Marks every rip still "running" as failed ("interrupted by restart"); no event. Does nothing
// when the database or its table is missing, and never creates the file.
void reconcile_on_boot(const std::filesystem::path& database);

// ---------------------------------------------------------------------------------------------
// Running rips

// Rip id to the cancel signal of its run. An entry is removed only by the run that put it
// there (compared by its signal), or by a cancel, which also wakes it. The lock is held for one
// map operation, never across I/O.
class RipRegistry {
 public:
  // Enters the run, replacing (without waking) an earlier entry under the id.
  void insert(const std::string& id, const run_registry::CancelSignal& signal);
  // Removes the entry and wakes it; false when the id is not registered.
  bool cancel(const std::string& id);
  // Removes the entry only while it still holds this signal.
  void finish(const std::string& id, const run_registry::CancelSignal& signal);
  bool contains(const std::string& id) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, run_registry::CancelSignal, std::less<>> runs_;
};

// Never destroyed: runs may end while the process exits.
extern RipRegistry& RIPS;

void cancel(const std::string& id);
asio::awaitable<Status> delete_rip(std::string id);

// ---------------------------------------------------------------------------------------------
// Feed lines

// The text trimmed, with each run of white space made one space; beyond 72 characters, its first
// 72 characters and "…".
std::string truncate_one_line(std::string_view text);

using SeenSet = std::set<std::string>;
using ToolNames = std::unordered_map<std::string, std::string>;

// One agent event (Claude stream shape) as feed lines: "▸ name  argument" per new tool call,
// "✗ name failed — text" per failed tool result, then the event's text; nothing when it has
// none of these. `seen` and `names` belong to one agent run.
std::optional<std::string> tavrin_style_feed_line(const nlohmann::json& event, SeenSet& seen, ToolNames& names);

// ---------------------------------------------------------------------------------------------
// Thumbnail watcher

// Whether the name's extension is png, jpg, jpeg or webp, in any case.
bool is_image(std::string_view name);

struct DirEntry {
  std::string name;
  uint64_t modified_ms = 0;
};
// The image not in the baseline with the oldest modification time (ties: the smaller name).
std::optional<std::string> earliest_new_image(const std::vector<DirEntry>& entries, const std::set<std::string>& baseline);

// Watches the project's docs/design-references for the first screenshot of this run, while the
// rip is registered; stores it as the thumbnail unless the rip has one, and announces it.
void spawn_thumbnail_watcher(const std::string& id, const std::string& project_path);
// Tests only: the pause between two polls (2 seconds otherwise).
void set_poll_interval_for_tests(std::chrono::milliseconds interval);
// ---------------------------------------------------------------------------------------------
// Starting and continuing a rip (scanlark_website_run.cpp)

inline constexpr const char* SCAFFOLD = "website-cloner-scaffold";
// The Playwright server both agents get.
inline constexpr const char* PLAYWRIGHT_PACKAGE = "@playwright/mcp@0.0.80";

// The host of a URL as the rip list shows it: schemes, path and leading "www." removed.
std::string host_name(std::string_view url);
// "v24.1.0" -> 24; nothing for text that is no version.
std::optional<uint32_t> parse_node_major(std::string_view text);
// The agent tool is there, and for Codex signed in with ChatGPT.
asio::awaitable<Status> preflight_agent(RipEngine engine);
// The scaffold among the resources beside the executable, else the source tree's.
Result<std::filesystem::path> scaffold_dir();
// A recursive copy (links copied as the files they point to); the first error stops it.
Status copy_dir_all(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes the project's ".rip-mcp.json" (mode 0600); answers its path.
Result<std::string> write_rip_mcp(const std::string& project_path);

// npm install, the scaffold commit and the browser download, one after another; each command
// leads its own process group, which a wake of `stop` kills. True when stopped.
asio::awaitable<Result<bool>> run_setup_commands(const std::string& project_path, const run_registry::CancelSignal& stop);

std::string clone_prompt(std::string_view url, RipEngine engine);
std::vector<std::string> rip_codex_args(const std::string& model, const std::string& cwd,
                                        const std::optional<std::string>& session_id);

// One run of the rip's agent until it ends; stores the final status itself, except for a
// failure, whose text it answers (the caller marks the rip "error" with it). `stop` is the
// rip's registered signal.
asio::awaitable<Status> run_agent(std::string id, std::string url, std::string project_path, std::string selection,
                                  std::string mcp_config, std::optional<std::string> session_id,
                                  run_registry::CancelSignal stop);
// The background preparation of a new rip and then its agent run.
asio::awaitable<void> setup_and_run(std::string id, std::string url, std::string project_path, std::string selection);

// The commands: a new rip's id, or the error that left no row.
asio::awaitable<Result<std::string>> start_rip(std::string url, std::optional<std::string> model);
asio::awaitable<Status> continue_rip(std::string id);

// Kills the process groups of every rip's running child, at the application's exit.
void kill_all();

void register_commands();

}  // namespace scanlark_website
