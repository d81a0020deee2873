#pragma once
// The strict JSON reading of the MCP server and the grant policy.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp_json {
// Exactly one JSON value, optionally followed by spaces, tabs, CR or LF. Refuses a byte-order mark
// and arrays or objects nested 128 levels deep or more.
std::optional<nlohmann::json> parse(std::string_view text);
}  // namespace mcp_json
