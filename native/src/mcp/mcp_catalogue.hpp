#pragma once
// The fixed catalogue of tools that the MCP server lists and the provider runtime offers.
// The definitions are JSON documents under resources/tools, compiled in by the build.
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp_catalogue {
// Tools 1 to 56 in catalogue order.
std::string_view builtin_tools_text();
// The ten effects tools, kept as one checked-in document and appended after the others.
std::string_view fx_tools_text();
}  // namespace mcp_catalogue

namespace mcp_server {
// The 66 tool definitions in catalogue order, read once per process.
const nlohmann::json& tool_catalogue();
// The same definitions as a new, independent value on every call.
nlohmann::json tool_definitions();
}  // namespace mcp_server
