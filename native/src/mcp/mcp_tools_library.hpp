#pragma once
// Tools on the asset library and its organisation: tags on notes and assets, listing and
// searching assets, and mood boards.
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace mcp_server {

Result<std::string> tool_attach_tag(const nlohmann::json& args);
Result<std::string> tool_list_assets(const nlohmann::json& args);
Result<std::string> tool_search_assets(const nlohmann::json& args);
Result<std::string> tool_create_mood_board(const nlohmann::json& args);
Result<std::string> tool_add_to_mood_board(const nlohmann::json& args);

}  // namespace mcp_server
