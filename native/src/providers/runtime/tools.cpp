/*
 * Builds the tool list a provider turn may offer and renders it for two request formats. The list
 * starts in filter_tools or filter_catalogue, which narrow the MCP catalogue to the turn's grants;
 * the resulting ToolDef vector then goes unchanged to openai_tools or gemini_tools. The functions
 * keep no state between calls, and the renderers apply no grant check of their own.
 */
#include "providers/runtime/tools.hpp"

#include <algorithm>

#include "mcp/mcp_server.hpp"

namespace runtime::tools {

using nlohmann::json;

std::vector<ToolDef> filter_catalogue(const json& catalogue, const std::vector<std::string>& grants) {
  bool whole = std::find(grants.begin(), grants.end(), WHOLE_SERVER) != grants.end();
  std::vector<ToolDef> out;
  if (!catalogue.is_array()) return out;
  for (auto& entry : catalogue) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    // Names are compared whole and case-sensitively with the grants, so an empty grant list offers
    // nothing. Entries without a usable name are skipped rather than failing the list.
    if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    const auto& n = name->get_ref<const std::string&>();
    if (!whole && std::find(grants.begin(), grants.end(), n) == grants.end()) continue;
    ToolDef def{n, "", json::object({{"properties", json::object()}, {"type", "object"}})};
    if (auto d = entry.find("description"); d != entry.end() && d->is_string()) def.description = *d;
    if (auto s = entry.find("inputSchema"); s != entry.end()) def.input_schema = *s;
    out.push_back(std::move(def));
  }
  return out;
}

std::vector<ToolDef> filter_tools(const std::vector<std::string>& grants) {
  return filter_catalogue(mcp_server::available_tool_definitions(), grants);
}

json openai_tools(const std::vector<ToolDef>& tools) {
  json out = json::array();
  for (auto& t : tools)
    out.push_back({{"function", {{"description", t.description}, {"name", t.name}, {"parameters", t.input_schema}}},
                   {"type", "function"}});
  return out;
}

json gemini_tools(const std::vector<ToolDef>& tools) {
  json decls = json::array();
  for (auto& t : tools) {
    json d = {{"description", t.description}, {"name", t.name}};
    const json& s = t.input_schema;
    if (s.is_object()) {
      // A tool without arguments is declared without "parameters": a schema whose "properties" is
      // missing or empty is left out here, while openai_tools passes it on.
      auto p = s.find("properties");
      if (p != s.end() && p->is_object() && !p->empty()) d["parameters"] = s;
    }
    decls.push_back(std::move(d));
  }
  json wrapper = json::object();
  wrapper["functionDeclarations"] = std::move(decls);
  json out = json::array();
  out.push_back(std::move(wrapper));
  return out;
}

}  // namespace runtime::tools
