// Tool grants: validation of the list and the scope that the server applies.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mcp/mcp_grants.hpp"

using mcp_grants::Grants;
using nlohmann::json;

namespace {

// The two iterators cannot convert to std::string, so the braces pick the iterator-range
// constructor and each item becomes one string. list({}) is an empty list, which the tests keep
// apart from std::nullopt, no list at all.
std::vector<std::string> list(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

// Sets VORNE_TOOL_GRANTS for one scope of a test, or removes it.
struct GrantsEnv {
  // A null value removes the variable, while "" sets it to empty text. The tests need both, since
  // an absent policy restricts nothing and an empty one is invalid.
  explicit GrantsEnv(const char* value) {
    if (value) {
      ::setenv("VORNE_TOOL_GRANTS", value, 1);
    } else {
      ::unsetenv("VORNE_TOOL_GRANTS");
    }
  }
  // Removes the variable instead of restoring an earlier value, so these scopes have to follow one
  // another and not nest.
  ~GrantsEnv() { ::unsetenv("VORNE_TOOL_GRANTS"); }
};

}  // namespace

TEST(McpGrants, NormalizedTrimsChecksAndDeduplicates) {
  // The result has two layers: the call succeeds, and the value inside is still "no list".
  EXPECT_EQ(mcp_grants::normalized(std::nullopt).value(), std::nullopt);

  struct Case {
    std::vector<std::string> in;
    std::optional<std::vector<std::string>> out;  // none: "Unsupported tool grant"
  };
  // Trimming also covers U+00A0 and U+3000, given here as UTF-8 bytes. The literal is split before
  // "Edit" because a hex escape would otherwise take in the E and d as further digits. Duplicates
  // keep the place of their first occurrence, and one bad name rejects the whole list.
  const Case cases[] = {
      {list({" ", "\t\n", ""}), list({})},
      {list({"  Read ", "\xC2\xA0" "Edit\xE3\x80\x80"}), list({"Read", "Edit"})},
      {list({"Read", "Read", "Edit", "Read"}), list({"Read", "Edit"})},
      {list({"WebSearch", "vorne_", "mcp__", "mcp__some.server-1__tool_x", "vorne_read_note"}),
       list({"WebSearch", "vorne_", "mcp__", "mcp__some.server-1__tool_x", "vorne_read_note"})},
      {list({"read"}), std::nullopt},
      {list({"Read", "Bash ls"}), std::nullopt},
      {list({"vorne_a/b"}), std::nullopt},
      {list({"Task"}), std::nullopt},
      {list({"vorne_read_nöte"}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = mcp_grants::normalized(c.in);
    if (c.out) {
      // The error text is streamed only when the assertion fails, so error() is not called on a
      // success.
      ASSERT_TRUE(got.has_value()) << c.in[0] << ": " << got.error();
      EXPECT_EQ(*got, c.out);
    } else {
      EXPECT_EQ(got.error(), "Unsupported tool grant") << c.in[0];
    }
  }

  // The prefix has 6 bytes, so 6 + 194 = 200 is the longest accepted name and 201 is refused.
  std::string at_limit = "vorne_" + std::string(194, 'x');
  EXPECT_TRUE(mcp_grants::normalized(std::vector{at_limit}).has_value());
  EXPECT_EQ(mcp_grants::normalized(std::vector{at_limit + "x"}).error(), "Unsupported tool grant");

  // The count is taken before blanks are dropped.
  EXPECT_EQ(mcp_grants::normalized(std::vector<std::string>(256, " ")).value(), std::vector<std::string>{});
  EXPECT_EQ(mcp_grants::normalized(std::vector<std::string>(257, " ")).error(), "Too many tool grants");
}

TEST(McpGrants, VorneOnlyRefusesOtherServers) {
  EXPECT_TRUE(mcp_grants::vorne_only(std::nullopt).has_value());
  EXPECT_TRUE(mcp_grants::vorne_only(list({})).has_value());
  EXPECT_TRUE(mcp_grants::vorne_only(list({"Read", "mcp__vorne", "mcp__vorne__vorne_read_note", "vorne_x"})).has_value());
  // The server name has to match as a whole: "mcp__vorne_x" and "mcp__vornex__tool" share the
  // prefix but are other servers. One such entry is enough to refuse the list, even next to
  // "Read".
  for (const char* bad : {"mcp__vorne_x", "mcp__other", "mcp__", "mcp__vornex__tool"}) {
    EXPECT_EQ(mcp_grants::vorne_only(list({"Read", bad})).error(),
              "This connector supports Vorne MCP only, not the selected external MCP server.")
        << bad;
  }
}

TEST(McpGrants, PolicyTextBecomesAScope) {
  struct Case {
    std::optional<std::string> text;
    bool allow_all;
    std::set<std::string, std::less<>> permitted;
  };
  // An absent policy or a JSON null is unrestricted, while "[]" permits nothing. Bash and WebFetch
  // are valid names that add no tool here. "mcp__vorne" opens everything, yet the mapped names are
  // still collected. Cutting the server prefix from "mcp__vorne__" leaves the empty name in the
  // set.
  const Case cases[] = {
      {std::nullopt, true, {}},
      {"null", true, {}},
      {" null\r\n", true, {}},
      {"[]", false, {}},
      {R"(["Read","Bash"])", false, {"vorne_read_file"}},
      {R"(["Grep","Glob","Edit","Write","WebFetch"])", false, {"vorne_search_files", "vorne_apply_edit", "vorne_write_file"}},
      {R"(["mcp__vorne","Read"])", true, {"vorne_read_file"}},
      {R"(["mcp__vorne__vorne_read_note","mcp__vorne__","mcp__other__vorne_x"])", false, {"vorne_read_note", ""}},
      {R"(["vorne_list_projects"," vorne_list_projects "])", false, {"vorne_list_projects"}},
  };
  for (const auto& c : cases) {
    auto scope = mcp_grants::Scope::from_json(c.text);
    // Stops the test on failure, because the next lines dereference scope.
    ASSERT_TRUE(scope.has_value()) << c.text.value_or("(none)") << ": " << scope.error();
    EXPECT_EQ(scope->allow_all, c.allow_all) << c.text.value_or("(none)");
    EXPECT_EQ(scope->permitted, c.permitted) << c.text.value_or("(none)");
  }

  for (const char* bad : {"", "  ", "{}", "[1]", R"(["Read",null])", R"(["Read"] x)", "\xEF\xBB\xBF[]", "\"Read\"", "[\"Read\"]]"}) {
    EXPECT_EQ(mcp_grants::Scope::from_json(std::string_view(bad)).error(), "Invalid MCP grant policy") << bad;
  }
  // Well-formed JSON with an unknown name reports the name check's message, not the policy one.
  EXPECT_EQ(mcp_grants::Scope::from_json(R"(["Read","read"])").error(), "Unsupported tool grant");

  // Exactly 64 KiB is accepted, one byte more is not.
  std::string big = "[\"Read\"" + std::string(65536 - 8, ' ') + "]";
  // The parts are 7 + 65528 + 1 bytes. The padding is plain JSON whitespace, so size alone
  // separates the two outcomes.
  ASSERT_EQ(big.size(), 65536u);
  EXPECT_TRUE(mcp_grants::Scope::from_json(big).has_value());
  EXPECT_EQ(mcp_grants::Scope::from_json(big + " ").error(), "MCP grant policy is too large");
}

TEST(McpGrants, PermitsAndFilterReadTheEnvironmentEveryTime) {
  // Entries 2 and 3 have no string name; the expectations below pick from the others by index.
  json defs = json::array({json{{"name", "vorne_read_file"}}, json{{"name", "vorne_read_note"}}, json{{"name", 5}},
                           json{{"description", "no name"}}, json{{"name", "vorne_list_projects"}}});
  {
    GrantsEnv env(nullptr);
    EXPECT_TRUE(mcp_grants::permits("anything"));
    // A definition without a string name is dropped even for an unrestricted run.
    EXPECT_EQ(mcp_grants::filter(defs),
              json::array({defs[0], defs[1], defs[4]}));
    EXPECT_EQ(mcp_grants::filter(json::object({{"name", "vorne_read_file"}})), json::array());
  }
  {
    GrantsEnv env(R"(["Read","Bash"])");
    EXPECT_TRUE(mcp_grants::permits("vorne_read_file"));
    EXPECT_FALSE(mcp_grants::permits("vorne_read_note"));
    EXPECT_FALSE(mcp_grants::permits("VORNE_READ_FILE"));
    EXPECT_EQ(mcp_grants::filter(defs), json::array({defs[0]}));
    ::setenv("VORNE_TOOL_GRANTS", R"(["vorne_read_note"])", 1);
    // The variable changed within the same scope, so a cached policy would still list defs[0]
    // here.
    EXPECT_EQ(mcp_grants::filter(defs), json::array({defs[1]}));
  }
  // An unusable policy refuses everything and lists nothing.
  for (const char* bad : {"", "{}", "[5]", "[\"\xff\"]"}) {
    GrantsEnv env(bad);
    EXPECT_FALSE(mcp_grants::permits("vorne_read_file")) << bad;
    EXPECT_EQ(mcp_grants::filter(defs), json::array()) << bad;
  }
  {
    GrantsEnv env("\xff");
    // The error itself is visible only here; permits and filter turn it into a refusal and an
    // empty list.
    EXPECT_EQ(mcp_grants::current_scope().error(), "Invalid MCP grant policy");
  }
}
