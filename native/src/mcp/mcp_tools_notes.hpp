#pragma once
// Tools on the pages of the notes app: read, create, rewrite the body of, delete and list pages,
// and create a project page with its subpages. Bodies arrive as Markdown and are stored as the
// editor's blocks.
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace mcp_server {

Result<std::string> tool_read_note(const nlohmann::json& args);
Result<std::string> tool_create_note(const nlohmann::json& args);
Result<std::string> tool_update_note_body(const nlohmann::json& args);
Result<std::string> tool_delete_note(const nlohmann::json& args);
Result<std::string> tool_list_recent_notes(const nlohmann::json& args);
Result<std::string> tool_create_project(const nlohmann::json& args);

}  // namespace mcp_server
