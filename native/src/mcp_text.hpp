#pragma once
// Small text checks shared by the MCP server and the tool grants.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp_text {
// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes);
// Removes Unicode white space (the White_Space property) from both ends.
std::string_view trim(std::string_view text);
// Exactly one JSON value, optionally followed by spaces, tabs, CR or LF. Refuses a byte-order mark
// and arrays or objects nested 128 levels deep or more.
std::optional<nlohmann::json> parse_json(std::string_view text);
}  // namespace mcp_text
