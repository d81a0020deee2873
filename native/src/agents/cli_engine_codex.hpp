#pragma once
// How a Codex turn starts the `codex` tool: the launch plan both command-line engines return,
// the tool's arguments, and the overrides that register this executable's MCP server with it
// (names of its variables only; their values travel in the child's environment).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app_handle.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_grants.hpp"
#include "util/result.hpp"

namespace cli_engine {

namespace config {
using VorneServer = mcp_config::VorneServer;
}

// How one agent tool is started for one turn. The per-run files live exactly as long as the plan.
struct LaunchPlan {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set after the driver's removals
  std::string cwd;
  std::vector<mcp_config::ScopedConfig> files;
  std::optional<std::string> stdin_payload;  // none: standard input is the null device
};

// The project root when not blank (untrimmed), else HOME when set, else ".".
std::string working_directory(const std::optional<std::string>& project_root);

}  // namespace cli_engine

namespace cli_engine::codex {

inline constexpr const char* VORNE_ONLY =
    "This connector supports Vorne MCP only, not the selected external MCP server.";
inline constexpr const char* NO_RESTRICTED_RESUME =
    "Restricted Codex turns must start fresh with text history, not resume an older sandbox policy.";
inline constexpr const char* NO_FETCH_ONLY =
    "Codex cannot enforce a fetch-only web grant. Choose a connector with separate WebFetch support.";

// "exec ... -" for a new turn, "exec resume ID ... -" for a non-empty session id.
std::vector<std::string> codex_args(const std::string& model, const std::string& cwd,
                                    const std::optional<std::string>& session_id);
// The six "-c mcp_servers.vorne.KEY=VALUE" pairs.
std::vector<std::string> mcp_overrides(const config::VorneServer& server);
// The overrides of a turn with a grant list: no approvals, web search by grant, the tool's own
// extras off, and without "Bash" no shell tool.
std::vector<std::string> restricted_overrides(const std::vector<std::string>& grants);
// "[System instructions]\n<trimmed append>\n\n<prompt>", or the prompt alone.
std::string turn_text(const std::string& prompt, const std::string& system_append);

Result<LaunchPlan> prepare(const app_handle::Handle& app, const std::string& prompt,
                           const std::optional<std::string>& project_root, const std::optional<std::string>& session_id,
                           const std::string& model, const std::string& system_append, const mcp_grants::Grants& grants,
                           const std::optional<std::string>& ui_run_id);

}  // namespace cli_engine::codex
