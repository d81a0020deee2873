#pragma once
// Pieces every MCP tool handler shares: reading arguments the same way, the clock, the compact
// JSON of results, the system's error texts and typed reads of query rows.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "util/result.hpp"

namespace mcp_server {

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
int64_t chrono_like_millis();

namespace tool_args {

// The member `key` when the arguments are an object holding it with a value other than null,
// else null. Arguments that are not an object behave as an object without keys.
const nlohmann::json* member(const nlohmann::json& args, std::string_view key);

// A member given with the wrong JSON type: "<key> must be <kind>". Thrown by the typed reads
// below and turned into the tool's error text by `dispatch_tool`, so no handler takes a wrong
// type for a missing value or its default.
struct WrongType : std::runtime_error {
  WrongType(std::string_view key, std::string_view kind);
  std::string key, kind;
};

// Each read: none when the member is absent (or null), the value when it has the type, else
// WrongType.
std::optional<std::string> text(const nlohmann::json& args, std::string_view key);
// A JSON integer; one above the signed 64-bit range reads as its largest value.
std::optional<int64_t> integer(const nlohmann::json& args, std::string_view key);
// Any JSON number, as a double.
std::optional<double> number(const nlohmann::json& args, std::string_view key);
std::optional<bool> flag(const nlohmann::json& args, std::string_view key);
// The member itself when it is an array.
const nlohmann::json* array(const nlohmann::json& args, std::string_view key);

}  // namespace tool_args

// A result object as compact JSON, keys sorted; text that is not UTF-8 becomes U+FFFD.
std::string compact(const nlohmann::json& value);

// The system's message for an error number, followed by " (os error N)".
std::string os_error_text(int err);

// Reads of one value of a query row, strict about the type: a NULL is not text.
const std::string* row_text(const db::Row& row, size_t i);
std::optional<int64_t> row_int(const db::Row& row, size_t i);

}  // namespace mcp_server
