#pragma once
// MCP configuration that points agent tools back at this executable's "--mcp-serve" mode: the
// shared "vorne-mcp.json", private per-run files, and the in-memory entry for engines that pass
// the server another way. Also the interface's context snapshot "vorne-context.json".
// Everything lives in the configuration directory, beside "vorne.db".
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "mcp/mcp_grants.hpp"
#include "util/result.hpp"

namespace mcp_config {

inline constexpr const char* SHARED_FILE = "vorne-mcp.json";
inline constexpr const char* SCOPED_PREFIX = "vorne-mcp";
inline constexpr const char* CONTEXT_FILE = "vorne-context.json";
inline constexpr const char* UNAVAILABLE = "Vorne MCP bridge is unavailable. Restart the app before sending.";

// The built-in server entry for one run. `env` keeps the order VORNE_DB_PATH,
// VORNE_CONTEXT_PATH, VORNE_BRIDGE_PORT, VORNE_BRIDGE_TOKEN, VORNE_TOOL_GRANTS, VORNE_UI_RUN_ID;
// the optional ones appear only when present.
struct VorneServer {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// Owns one per-run file and deletes it when destroyed (a failed delete is ignored).
class ConfigFile {
 public:
  explicit ConfigFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~ConfigFile();
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A shared handle to a per-run file: copy freely; the file goes when the last copy does.
class ScopedConfig {
 public:
  // Writes `bytes` privately as `<dir>/<prefix>-<ULID>.json`, creating `dir` when missing.
  static Result<ScopedConfig> write(const std::filesystem::path& dir, std::string_view prefix,
                                    std::string_view bytes);
  const std::filesystem::path& path() const { return file_->path(); }

 private:
  explicit ScopedConfig(std::shared_ptr<ConfigFile> file) : file_(std::move(file)) {}
  std::shared_ptr<ConfigFile> file_;
};

// The shared file for agent terminals and the agent board; nothing when it cannot be written
// (the caller then starts its agent without it).
std::optional<std::string> write(const app_handle::Handle& app);

// The built-in entry for one run. Grants are normalized here; a run id must be 1 to 128 ASCII
// letters, digits or hyphens.
Result<VorneServer> scoped_server(const app_handle::Handle& app, const mcp_grants::Grants& grants,
                                  const std::optional<std::string>& run_id);

// The per-run file for the `claude` engine: the built-in entry plus the user's servers that
// the grants name (all of them when there are no grants).
Result<ScopedConfig> write_scoped(const app_handle::Handle& app, const mcp_grants::Grants& grants,
                                  const std::optional<std::string>& run_id);

// Replaces `path` with `bytes` so that no other user can read it and no reader sees it half
// written: a 0600 temporary sibling, flushed, then renamed over the target.
Status write_private(const std::filesystem::path& path, std::string_view bytes);

// The enabled servers of app_state "mcp.servers" as (name, config); empty on any trouble.
std::vector<std::pair<std::string, nlohmann::json>> read_user_mcp_servers(const std::filesystem::path& db_path);

// Stores the page's context snapshot byte for byte, replacing the file atomically.
Status context_snapshot_write(std::string_view text);

// The entry as it appears in a configuration document.
nlohmann::json to_json(const VorneServer& server);

void register_commands();

}  // namespace mcp_config
