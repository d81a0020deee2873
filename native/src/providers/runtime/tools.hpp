#pragma once
// The tools a provider turn offers: the MCP catalogue narrowed to the turn's grants, rendered
// for each provider family. The same list authorizes every call of the turn.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/runtime/provider.hpp"

namespace runtime::tools {

// The grant that offers the whole catalogue.
inline constexpr const char* WHOLE_SERVER = "mcp__vorne";

// The catalogue entries named by a grant (bare tool names), in catalogue order.
std::vector<ToolDef> filter_catalogue(const nlohmann::json& catalogue, const std::vector<std::string>& grants);
// The same over the application's available tool definitions.
std::vector<ToolDef> filter_tools(const std::vector<std::string>& grants);

nlohmann::json openai_tools(const std::vector<ToolDef>& tools);
nlohmann::json gemini_tools(const std::vector<ToolDef>& tools);

}  // namespace runtime::tools
