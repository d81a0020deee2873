/*
 * Parses the two embedded tool documents on first use and joins them into one array kept for the
 * life of the process. Both must be JSON arrays; anything else prints a message and aborts.
 */
#include "mcp/mcp_catalogue.hpp"

#include <cstdio>
#include <cstdlib>

namespace mcp_server {
namespace {

// The texts are part of the program: failing to parse them is a build defect, not a runtime case.
[[noreturn]] void broken_build(const char* what, const char* detail) {
  std::fprintf(stderr, "[mcp] %s: %s\n", what, detail);
  std::abort();
}

nlohmann::json parse_or_die(std::string_view text, const char* what) {
  try {
    auto value = nlohmann::json::parse(text);
    if (!value.is_array()) broken_build(what, "not a JSON array");
    return value;
  } catch (const nlohmann::json::exception& e) {
    broken_build(what, e.what());
  }
}

}  // namespace

const nlohmann::json& tool_catalogue() {
  // Initialising a function-local static is thread-safe, so concurrent first callers share one
  // parse.
  static const nlohmann::json all = [] {
    nlohmann::json tools = parse_or_die(mcp_catalogue::builtin_tools_text(), "checked-in tool schemas must be valid JSON");
    nlohmann::json fx = parse_or_die(mcp_catalogue::fx_tools_text(), "checked-in FX tool schemas must be valid JSON");
    // The underlying array type is fetched because reserve is not offered by the json class
    // itself.
    auto& items = tools.get_ref<nlohmann::json::array_t&>();
    items.reserve(items.size() + fx.size());
    for (auto& tool : fx) items.push_back(std::move(tool));
    return tools;
  }();
  return all;
}

// Returning by value copies the whole array, so callers may edit the result without touching the
// shared one.
nlohmann::json tool_definitions() { return tool_catalogue(); }

}  // namespace mcp_server
