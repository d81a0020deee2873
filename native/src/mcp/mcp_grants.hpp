#pragma once
// Tool grants of one agent run: validation of the list the interface sends, and the scope that
// the MCP server applies. The server process receives the list as JSON text in VORNE_TOOL_GRANTS.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace mcp_grants {

// An absent list means unrestricted; a present empty list permits no MCP tool.
using Grants = std::optional<std::vector<std::string>>;

// Trims, checks and de-duplicates the grants, keeping the order of first occurrence.
Result<Grants> normalized(const Grants& grants);

// For engines that reach no MCP server but ours: refuses grants of other MCP servers.
Status vorne_only(const Grants& grants);

struct Scope {
  bool allow_all = false;
  std::set<std::string, std::less<>> permitted;

  // Parses a grant policy text (JSON null or an array of strings); no text means unrestricted.
  static Result<Scope> from_json(std::optional<std::string_view> text);
  bool allows(std::string_view tool) const;
};

// The scope of this process, read from VORNE_TOOL_GRANTS on every call.
Result<Scope> current_scope();

// Whether this process may run the tool; an unusable policy refuses everything.
bool permits(std::string_view tool);

// The definitions whose "name" the current scope permits, in their order; an array always.
nlohmann::json filter(const nlohmann::json& definitions);

}  // namespace mcp_grants
