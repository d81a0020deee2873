#include "mcp/mcp_json.hpp"

#include "util/json_read.hpp"

namespace mcp_json {
namespace {

// The protocol's own bound, well inside the shared one: 128 levels or more is a malformed line.
constexpr int kMaxDepth = 127;
static_assert(kMaxDepth <= json_read::MAX_DEPTH);

}  // namespace

std::optional<nlohmann::json> parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || json_read::deeper_than(text, kMaxDepth)) return std::nullopt;
  try {
    return json_read::parse(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace mcp_json
