#pragma once
// Read-only views for an agent: full-text search over everything the archive indexes, and the
// newest entries of the activity log with their ages in words.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace mcp_server {

Result<std::string> tool_search_archive(const nlohmann::json& args);
Result<std::string> tool_recent_activity(const nlohmann::json& args);

// "just now", "5m ago", "3h ago", "2d ago".
std::string humanize_age(int64_t age_ms);

// The FTS5 query for an agent's words: each word a quoted prefix term, all of them required.
// Empty when nothing is left to search.
std::string archive_match_query(std::string_view query);

}  // namespace mcp_server
