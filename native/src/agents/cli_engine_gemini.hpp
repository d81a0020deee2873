#pragma once
// How a Gemini turn starts the `gemini` tool: its arguments, and the private system settings
// file (this executable's MCP server as the only one, personal OAuth enforced, the editing
// tools excluded, and for a turn with grants the core tools and no hooks) that lives as long
// as the plan.
#include <optional>
#include <string>
#include <vector>

#include "agents/cli_engine_codex.hpp"

namespace cli_engine::config {
// The settings document: sorted keys, two-space indent, no final newline.
std::string gemini_mcp_config(const VorneServer& server, const mcp_grants::Grants& grants);
}  // namespace cli_engine::config

namespace cli_engine::gemini {

inline constexpr const char* SETTINGS_DIR = "cli-engines";
inline constexpr const char* SETTINGS_PREFIX = "gemini-settings";
// One argument of Linux holds at most 128 KiB, and the turn text is one argument.
inline constexpr const char* PROMPT_TOO_LONG = "Prompt is too long for the Gemini CLI (more than 128 KiB)";

std::vector<std::string> gemini_args(const std::string& model, const std::string& turn_text,
                                     const std::optional<std::string>& session_id);
// "[Assistant instructions]\n<trimmed append>\n\n<prompt>", or the prompt alone.
std::string turn_text(const std::string& prompt, const std::string& system_append);

Result<LaunchPlan> prepare(const app_handle::Handle& app, const std::string& prompt,
                           const std::optional<std::string>& project_root, const std::optional<std::string>& session_id,
                           const std::string& model, const std::string& system_append, const mcp_grants::Grants& grants,
                           const std::optional<std::string>& ui_run_id);

}  // namespace cli_engine::gemini
