#pragma once
// Tools on the user's project files and on the workspace around them: open, read, edit and write
// files, find files by name, list and switch code projects, type into the terminal, read the
// interface's context and open an app.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace mcp_server {

// An absolute path as given; a relative one joined to the active project's root from the
// context snapshot.
Result<std::string> resolve_path(std::string_view path);
// Creates missing parent directories, then replaces the file whole.
Status write_atomic(const std::string& path, std::string_view bytes);

Result<std::string> tool_open_file(const nlohmann::json& args);
Result<std::string> tool_read_file(const nlohmann::json& args);
Result<std::string> tool_apply_edit(const nlohmann::json& args);
Result<std::string> tool_write_file(const nlohmann::json& args);

Result<std::string> tool_search_files(const nlohmann::json& args);
Result<std::string> tool_list_projects(const nlohmann::json& args);
Result<std::string> tool_switch_project(const nlohmann::json& args);
Result<std::string> tool_run_in_davaduru(const nlohmann::json& args);
Result<std::string> tool_get_context(const nlohmann::json& args);
Result<std::string> tool_open_app(const nlohmann::json& args);

}  // namespace mcp_server
