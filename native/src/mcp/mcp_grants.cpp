/*
 * Turns the grant policy in VORNE_TOOL_GRANTS into a Scope and answers from it which tools may
 * run. current_scope hands the text to Scope::from_json, which parses it, passes the list through
 * normalized and maps the surviving grants to tool names. permits and filter both ask that Scope,
 * and when any step fails there is none, so the one refuses and the other returns an empty array.
 */
#include "mcp/mcp_grants.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "mcp/mcp_json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace mcp_grants {
namespace {

constexpr size_t kMaxGrants = 256;
constexpr size_t kMaxGrantBytes = 200;
constexpr size_t kMaxPolicyBytes = 65536;

constexpr std::array<std::string_view, 8> kAgentWords = {"Read",  "Edit",     "Grep",     "Glob",
                                                         "Bash",  "Write",    "WebFetch", "WebSearch"};

// ASCII letters, digits, dot, hyphen and underscore only. Brackets, colons and the bytes of
// accented letters fail, so a grant such as "Bash(ls)" is refused.
bool allowed_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool accepted_form(std::string_view g) {
  if (std::find(kAgentWords.begin(), kAgentWords.end(), g) != kAgentWords.end()) return true;
  return g.starts_with("vorne_") || g.starts_with("mcp__");
}

}  // namespace

Result<Grants> normalized(const Grants& grants) {
  // Absent must stay absent: an empty list here would turn "unrestricted" into "nothing
  // permitted".
  if (!grants) return Grants{};
  // Counted before blanks are dropped, so a flood of blanks is refused too.
  if (grants->size() > kMaxGrants) return fail("Too many tool grants");
  std::vector<std::string> out;
  for (const auto& raw : *grants) {
    std::string g = text::trim(raw);
    if (g.empty()) continue;
    // One bad entry refuses the whole list instead of being dropped. The length is taken after
    // trimming, so 200 bytes pass and 201 fail.
    if (g.size() > kMaxGrantBytes || !std::all_of(g.begin(), g.end(), allowed_byte) || !accepted_form(g)) {
      return fail("Unsupported tool grant");
    }
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(std::move(g));
  }
  return Grants{std::move(out)};
}

Status vorne_only(const Grants& grants) {
  if (!grants) return {};
  for (const auto& g : *grants) {
    if (!g.starts_with("mcp__")) continue;
    // The second double underscore marks the end of the server name: "mcp__vorne__x" is ours,
    // while "mcp__vorne_x" names another server and is refused.
    if (g == "mcp__vorne" || g.starts_with("mcp__vorne__")) continue;
    return fail("This connector supports Vorne MCP only, not the selected external MCP server.");
  }
  return {};
}

Result<Scope> Scope::from_json(std::optional<std::string_view> text) {
  Grants grants;
  if (text) {
    if (text->size() > kMaxPolicyBytes) return fail("MCP grant policy is too large");
    auto parsed = mcp_json::parse(*text);
    if (!parsed) return fail("Invalid MCP grant policy");
    const nlohmann::json& value = *parsed;
    if (value.is_array()) {
      std::vector<std::string> list;
      for (const auto& item : value) {
        if (!item.is_string()) return fail("Invalid MCP grant policy");
        list.push_back(item.get<std::string>());
      }
      grants = std::move(list);
    } else if (!value.is_null()) {
      return fail("Invalid MCP grant policy");
    }
  }
  auto norm = normalized(grants);
  if (!norm) return fail(norm.error());

  Scope scope;
  const Grants& list = *norm;
  // A present empty list leaves allow_all false and permitted empty, so allows refuses every name.
  // When allow_all is true, permitted may still be filled below, but allows does not consult it.
  scope.allow_all = !list || std::find(list->begin(), list->end(), "mcp__vorne") != list->end();
  if (!list) return scope;
  for (const auto& g : *list) {
    if (g == "Read") {
      scope.permitted.insert("vorne_read_file");
    } else if (g == "Edit") {
      scope.permitted.insert("vorne_apply_edit");
    } else if (g == "Grep" || g == "Glob") {
      scope.permitted.insert("vorne_search_files");
    } else if (g == "Write") {
      scope.permitted.insert("vorne_write_file");
    } else if (g.starts_with("mcp__vorne__")) {
      // Keeps only the bare tool name, the form allows compares: "mcp__vorne__vorne_read_note"
      // becomes "vorne_read_note".
      scope.permitted.insert(g.substr(std::string_view("mcp__vorne__").size()));
    } else if (g.starts_with("vorne_")) {
      scope.permitted.insert(g);
    }
    // Bash, WebFetch, WebSearch and other MCP servers grant nothing here.
  }
  return scope;
}

bool Scope::allows(std::string_view tool) const {
  return allow_all || permitted.find(tool) != permitted.end();
}

Result<Scope> current_scope() {
  const char* value = std::getenv("VORNE_TOOL_GRANTS");
  if (!value) return Scope::from_json(std::nullopt);
  std::string_view policy(value);
  if (!utf8::is_valid(policy)) return fail("Invalid MCP grant policy");
  return Scope::from_json(policy);
}

bool permits(std::string_view tool) {
  auto scope = current_scope();
  return scope && scope->allows(tool);
}

nlohmann::json filter(const nlohmann::json& definitions) {
  auto out = nlohmann::json::array();
  auto scope = current_scope();
  if (!scope || !definitions.is_array()) return out;
  for (const auto& def : definitions) {
    if (!def.is_object()) continue;
    auto name = def.find("name");
    // A definition without a text name cannot be checked against the scope, so it is left out.
    if (name == def.end() || !name->is_string()) continue;
    if (scope->allows(name->get_ref<const std::string&>())) out.push_back(def);
  }
  return out;
}

}  // namespace mcp_grants
