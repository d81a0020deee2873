// The tool catalogue: order, exact serialization and the owners of the tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "mcp/mcp_catalogue.hpp"
#include "mcp/mcp_server.hpp"

using nlohmann::json;

namespace {

// The order is part of the check: each catalogue entry must carry the name at the same place here.
// The numbers given to tool() below count from 1 in this list, so 25 is vorne_canvix_apply.
const std::vector<std::string> kNames = {
    "vorne_list_recent_notes", "vorne_search_archive", "vorne_list_projects", "vorne_create_note",
    "vorne_create_project", "vorne_update_note_body", "vorne_read_note", "vorne_open_app", "vorne_switch_project",
    "vorne_open_file", "vorne_apply_edit", "vorne_write_file", "vorne_read_file", "vorne_get_context",
    "vorne_search_files", "vorne_list_assets", "vorne_search_assets", "vorne_run_in_davaduru",
    "vorne_canvix_add_rect", "vorne_canvix_add_text", "vorne_canvix_add_ellipse", "vorne_canvix_add_frame",
    "vorne_canvix_get_canvas", "vorne_canvix_get_selection", "vorne_canvix_apply", "vorne_create_mood_board",
    "vorne_add_to_mood_board", "vorne_attach_tag", "vorne_delete_note", "vorne_tavrin_list_tasks",
    "vorne_tavrin_get_task", "vorne_tavrin_create_task", "vorne_tavrin_add_agent", "vorne_tavrin_update_task",
    "vorne_tavrin_move_task", "vorne_tavrin_decompose", "vorne_model_get_spec", "vorne_model_set_object_class",
    "vorne_model_set_complexity", "vorne_model_set_quality_contract", "vorne_model_scan_zones",
    "vorne_model_add_detail", "vorne_model_add_material", "vorne_model_add_material_override",
    "vorne_model_add_component", "vorne_model_add_local_feature", "vorne_model_add_repetition_system",
    "vorne_model_set_feature_targets", "vorne_model_set_anatomy", "vorne_model_validate",
    "vorne_model_solve_camera", "vorne_model_extract_pbr", "vorne_model_project_texture",
    "vorne_model_request_render", "vorne_model_submit_review", "vorne_recent_activity", "vorne_fx_get_scene",
    "vorne_fx_add_layer", "vorne_fx_add_custom_shader", "vorne_fx_set_params", "vorne_fx_patch_layer",
    "vorne_fx_set_binding", "vorne_fx_add_keyframe", "vorne_fx_remove_layer", "vorne_fx_move_layer",
    "vorne_fx_set_scene"};

// Takes a position counted from 1. at() throws for one outside the list, 0 included, since 0 - 1
// wraps round to the largest size_t.
const json& tool(const json& all, size_t number) { return all.at(number - 1); }

// Counts the characters of UTF-8 text by leaving out continuation bytes, those of the form
// 10xxxxxx: an arrow takes three bytes and counts once.
size_t code_points(const std::string& s) {
  return std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

}  // namespace

TEST(McpCatalogue, HoldsTheSixtySixToolsInOrder) {
  json all = mcp_server::tool_definitions();
  ASSERT_TRUE(all.is_array());
  // A wrong size has to end the test here, because the loop indexes kNames by the catalogue's
  // length.
  ASSERT_EQ(all.size(), 66u);
  std::set<std::string> seen;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& def = all[i];
    // Exactly name, description and inputSchema: a further member on any tool fails here.
    EXPECT_EQ(def.size(), 3u) << i;
    EXPECT_EQ(def["name"], kNames[i]) << "entry " << i + 1;
    EXPECT_TRUE(def["description"].is_string());
    EXPECT_EQ(def["inputSchema"]["type"], "object");
    EXPECT_TRUE(def["inputSchema"]["properties"].is_object());
    seen.insert(def["name"].get<std::string>());
  }
  EXPECT_EQ(seen.size(), 66u);
}

TEST(McpCatalogue, SerializesWithSortedMembersAtEveryLevel) {
  json all = mcp_server::tool_definitions();
  // Object members come out sorted by key, but arrays keep their own order: the enum has note
  // before journal.
  EXPECT_EQ(tool(all, 4)["inputSchema"].dump(),
            R"({"properties":{"body":{"description":"Markdown body, rendered to styled blocks.","type":"string"},)"
            R"("kind":{"enum":["note","journal","project"],"type":"string"},)"
            R"("parent_id":{"description":"Existing project id to nest this page under as a subpage.","type":"string"},)"
            R"("title":{"type":"string"}},"required":["title"],"type":"object"})");
  // The effects tools are written name-first in their document; that order does not survive.
  for (size_t n : {1u, 57u, 66u}) {
    // rfind with position 0 tries only the start of the text, so this asks whether description is
    // the first member.
    std::string text = tool(all, n).dump();
    EXPECT_EQ(text.rfind(R"({"description":)", 0), 0u) << n;
    EXPECT_LT(text.find(R"("inputSchema":)"), text.find(R"("name":")")) << n;
  }
  // The last piece needs the raw string delimiter j: its text holds a closing bracket followed by
  // a quote, after "value", which would end a plain raw string early.
  EXPECT_EQ(tool(all, 58)["inputSchema"]["properties"].dump(),
            R"({"blend":{"enum":["normal","add","screen","multiply","overlay","softlight","difference","lighten","darken"],"type":"string"},)"
            R"("effectId":{"description":"Registry effect id","type":"string"},"name":{"type":"string"},)"
            R"j("opacity":{"type":"number"},"params":{"description":"Param overrides (key → value)","type":"object"}})j");
  // null stands both in the enum and in the type list, so the schema admits null as well as the
  // named sources.
  EXPECT_EQ(tool(all, 62)["inputSchema"]["properties"]["source"].dump(),
            R"({"enum":["mouseX","mouseY","mouseSpeed","hover","appear","audio",null],"type":["string","null"]})");
  EXPECT_EQ(tool(all, 36)["inputSchema"].dump(),
            R"({"properties":{"parent_id":{"type":"string"},"subtasks":{"items":{"properties":{"prompt":{"type":"string"},)"
            R"("title":{"type":"string"}},"required":["title"],"type":"object"},"type":"array"}},)"
            R"("required":["parent_id","subtasks"],"type":"object"})");
}

TEST(McpCatalogue, RequiredAndEmptyPropertiesAreExact) {
  json all = mcp_server::tool_definitions();
  // The sets hold positions counted from 1 and keep three cases of "required" apart: absent,
  // present but empty, and filled. Tool 57 has neither properties nor required names, while 66 has
  // properties of which none is required.
  const std::set<size_t> no_required = {1, 3, 7, 14, 16, 23, 24, 30, 37, 40, 50, 51, 54, 56};
  const std::set<size_t> empty_required = {57, 66};
  const std::set<size_t> empty_properties = {3, 14, 23, 24, 37, 51, 57};
  for (size_t n = 1; n <= 66; ++n) {
    const json& schema = tool(all, n)["inputSchema"];
    if (no_required.contains(n)) {
      EXPECT_FALSE(schema.contains("required")) << n;
    } else if (empty_required.contains(n)) {
      EXPECT_EQ(schema["required"], json::array()) << n;
    } else {
      // at() throws when the member is absent, so a tool that loses its required list fails here
      // too, not only one whose list is empty.
      EXPECT_FALSE(schema.at("required").empty()) << n;
    }
    EXPECT_EQ(schema["properties"].empty(), empty_properties.contains(n)) << n;
  }
  // Arrays compare in order, so the required names must also come in this sequence.
  EXPECT_EQ(tool(all, 11)["inputSchema"]["required"], json({"path", "old_string", "new_string"}));
  // Objects compare by content, so it does not matter that this text has type before items.
  EXPECT_EQ(tool(all, 25)["inputSchema"]["properties"]["ops"], json::parse(R"({"type":"array","items":{"type":"object"}})"));
}

TEST(McpCatalogue, LongDescriptionsSurviveByteForByte) {
  json all = mcp_server::tool_definitions();
  std::string apply = tool(all, 25)["description"];
  // 1642 bytes against 1626 characters: the 16 extra bytes come from characters outside ASCII, so
  // the two counts together notice when such a character is lost or replaced.
  EXPECT_EQ(apply.size(), 1642u);
  EXPECT_EQ(code_points(apply), 1626u);
  EXPECT_EQ(std::count(apply.begin(), apply.end(), '\n'), 14);
  // The search runs over the serialized tool, where the quotes of the description are escaped, so
  // the backslashes belong to the expected text.
  EXPECT_NE(tool(all, 25).dump().find(R"(update {id, fill:\"var:<varId>\"})"), std::string::npos);

  std::string_view fx = mcp_catalogue::fx_tools_text();
  EXPECT_EQ(fx.size(), 6270u);
  EXPECT_EQ(std::count(fx.begin(), fx.end(), '\n'), 272);
  EXPECT_TRUE(fx.ends_with("]\n"));
  // Each of these phrases holds a character outside ASCII (an arrow, a long dash, a true minus
  // sign), which must come through unchanged.
  for (const char* ch : {"bottom→top", "— fix and retry", "amount −1..1"}) EXPECT_NE(fx.find(ch), std::string::npos) << ch;
}

TEST(McpCatalogue, EachCallReturnsAnIndependentValue) {
  json first = mcp_server::tool_definitions();
  json second = mcp_server::tool_definitions();
  EXPECT_EQ(first, second);
  // Emptying one result must not show in the next call or in the copy already taken.
  first.clear();
  EXPECT_EQ(mcp_server::tool_definitions(), second);
  EXPECT_EQ(second.size(), 66u);
}

TEST(McpCatalogue, OwnersOfTools) {
  // The prefixes vorne_fx_ and vorne_model_ settle the owner even for names that the catalogue
  // lacks, but an unknown vorne_canvix_ name has none. Matching is case-sensitive, so the
  // upper-case name has no owner either.
  struct Case {
    const char* name;
    std::optional<std::string_view> plugin;
  };
  const Case cases[] = {
      {"vorne_read_note", "@vorne/archives"},   {"vorne_list_projects", "@vorne/editor"},
      {"vorne_read_file", "@vorne/editor"},     {"vorne_canvix_apply", "@vorne/canvix"},
      {"vorne_tavrin_decompose", "@vorne/tavrin"}, {"vorne_recent_activity", std::nullopt},
      {"vorne_open_app", std::nullopt},         {"vorne_get_context", std::nullopt},
      {"vorne_fx_not_in_catalogue", "@vorne/canvix"}, {"vorne_model_", "@vorne/canvix"},
      {"vorne_fx_", "@vorne/canvix"},           {"VORNE_READ_NOTE", std::nullopt},
      {"vorne_canvix_unknown", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_server::plugin_for_tool(c.name), c.plugin) << c.name;
  // Every catalogue tool but three has an owner.
  size_t unowned = 0;
  // Adds 1 for each tool without an owner. The three are those in the table above:
  // vorne_recent_activity, vorne_open_app and vorne_get_context.
  for (const auto& def : mcp_server::tool_definitions()) unowned += !mcp_server::plugin_for_tool(def["name"].get<std::string>());
  EXPECT_EQ(unowned, 3u);
}
