// Archive search and the recent-activity trail on a migrated database.
#include "mcp/mcp_tools_archive.hpp"
#include "mcp_tools_fixture.hpp"

using namespace mcp_tools_fixture;

namespace {

// Checks the age wording and the query builder as plain function calls, then the archive search
// and the recent-activity list through the real server process. The fixture makes a migrated
// database and the environment that points the server at it. The process-based tests write rows
// with the sqlite3 shell first, then call the tool and compare the JSON it answers. Later steps in
// a test change the same database, so their order matters: the search index is replaced and the
// plugin is disabled only after the normal answers were checked.
TEST(ArchiveTools, AgesInWords) {
  struct Case { int64_t ms; const char* text; };
  // The values sit on both sides of each change of unit. Remainders are dropped, so 3'599'999 ms
  // is 59 whole minutes, and a negative age, from a time ahead of the clock, reads "just now".
  for (const auto& c : std::vector<Case>{{-5000, "just now"}, {59'999, "just now"}, {60'000, "1m ago"}, {3'599'999, "59m ago"},
                                         {3'600'000, "1h ago"}, {86'399'999, "23h ago"}, {86'400'000, "1d ago"},
                                         {10 * 86'400'000LL + 5, "10d ago"}}) {
    EXPECT_EQ(mcp_server::humanize_age(c.ms), c.text) << c.ms;
  }
}

TEST(ArchiveTools, EachWordIsAQuotedPrefixTerm) {
  struct Case { const char* query; const char* match; };
  // Blanks and parentheses split words, while hyphens, colons and apostrophes stay inside the
  // quotes. Quoting makes AND a word to look for instead of an operator. With no word left, as for
  // "(*)" or the wide space U+3000, the match text is empty.
  for (const auto& c : std::vector<Case>{{"  foo  bar ", R"("foo"* "bar"*)"},
                                         {"ab(cd", R"("ab"* "cd"*)"},
                                         {"e-mail body:cats", R"("e-mail"* "body:cats"*)"},
                                         {"AND don't", R"("AND"* "don't"*)"},
                                         {"(*)", ""},
                                         {"\t\u3000", ""}}) {
    EXPECT_EQ(mcp_server::archive_match_query(c.query), c.match) << c.query;
  }
}

struct ArchiveTest : ::testing::Test {
  // Must stay declared before env, whose initializer reads it; members are initialized in
  // declaration order.
  fs::path db = migrated_db();
  std::vector<std::string> env{"VORNE_DB_PATH=" + db.string()};
};

TEST_F(ArchiveTest, SearchFindsNotesAndAssetsWithoutQuerySyntax) {
  // Only notes and assets are written here; the hits below depend on search_index being filled
  // from these rows.
  sqlite(db,
         "INSERT INTO notes (id, title, blocks_json, plaintext, kind, created_at, updated_at) VALUES "
         "('n1', 'Mail', '[]', 'send the e-mail to Ann about 1.5 cats', 'note', 1, 1),"
         "('j1', '', '[]', 'garden plan and more', 'journal', 1, 1);"
         "INSERT INTO assets (id, kind, title, url, created_at) VALUES ('a1', 'image', NULL, 'garden-photo', 1);");
  auto ids = [&](const std::string& query) {
    json found = ok("vorne_search_archive", {{"query", query}}, env);
    std::vector<std::string> out;
    for (const auto& h : found["hits"]) out.push_back(h["id"]);
    // Sorted so that the comparisons below don't depend on the order of the hits.
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids("e-mail"), V{"n1"});
  // Becomes "1.5"* "cat"*: both terms must match, and "cat" reaches "cats" as a prefix.
  EXPECT_EQ(ids("1.5 cat"), V{"n1"});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(ids("gard"), (V{"a1", "j1"}));
  // The asset has "garden" but not "plan", so it drops out.
  EXPECT_EQ(ids("garden plan"), V{"j1"});
  EXPECT_EQ(ids("AND"), V{"j1"});
  // Read as a column filter this would find n1, whose text contains "cats"; as a quoted term it
  // finds nothing.
  EXPECT_EQ(ids("body:cats"), V{});
  EXPECT_EQ(ids("\"unclosed"), V{});

  // The tool's text as the agent reads it: keys sorted at every level.
  EXPECT_EQ(call("vorne_search_archive", {{"query", "  plan "}}, env).text,
            R"({"hits":[{"id":"j1","note_kind":"journal","snippet":"garden [plan] and more","title":"Untitled",)"
            R"("type":"note"}],"query":"  plan "})");
  json asset = ok("vorne_search_archive", {{"query", "photo"}}, env)["hits"][0];
  EXPECT_EQ(asset["note_kind"], nullptr);
  EXPECT_EQ(asset["title"], "Untitled");

  // Nothing to search: no database is needed at all.
  for (json q : {json("(*)"), json("  "), json("")}) EXPECT_EQ(ok("vorne_search_archive", {{"query", q}}, env), json({{"hits", json::array()}}));
  EXPECT_EQ(error("vorne_search_archive", {{"query", 5}}, env), "query must be a string");
  // A database that fails while rows are read is an error, not an empty result.
  sqlite(db, "DROP TABLE search_index; CREATE TABLE search_index (entity_id, entity_type, title, body);");
  EXPECT_FALSE(error("vorne_search_archive", {{"query", "plan"}}, env).empty());
}

TEST_F(ArchiveTest, RecentActivityFiltersLimitsAndAges) {
  // Taken once, so the offsets below share one base. The server reads the clock a little later,
  // which only adds to the ages: c, exactly two hours old here, still reads "2h ago".
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string rows;
  // Values are pasted into the SQL unescaped, so ids and sources given here must not contain a
  // single quote.
  auto add = [&](const std::string& id, int64_t ts, const std::string& source) {
    rows += "INSERT INTO activity_log (id, ts, source, kind, title, summary) VALUES ('" + id + "', " + std::to_string(ts) + ", '" +
            source + "', 'k', 't-" + id + "', 's');";
  };
  // Added out of time order on purpose for the index checks: newest first they are f, a, x, c, C,
  // then the old ones.
  add("a", now - 10'000, "archives");
  add("c", now - 2 * 3'600'000, "canvix");
  add("C", now - 3 * 86'400'000LL, "Canvix");
  add("x", now - 5'000'000, "elsewhere");
  add("f", now + 7'200'000, "vorne");
  // With the five above this makes 245 rows, more than the largest limit of 200, so the cap can be
  // seen.
  for (int i = 0; i < 240; ++i) add("old" + std::to_string(i), now - 30 * 86'400'000LL - i, "tavrin");
  sqlite(db, rows);

  json all = ok("vorne_recent_activity", json::object(), env);
  // Without a limit, 30 entries come back.
  EXPECT_EQ(all["count"], 30);
  EXPECT_EQ(all["activity"][0], json({{"kind", "k"}, {"source", "vorne"}, {"summary", "s"}, {"title", "t-f"}, {"when", "just now"}}));
  EXPECT_EQ(all["activity"][2]["when"], "1h ago");
  EXPECT_EQ(all["activity"][3]["when"], "2h ago");
  EXPECT_EQ(all["activity"][4]["when"], "3d ago");
  EXPECT_EQ(ok("vorne_recent_activity", {{"limit", 500}}, env)["count"], 200);
  EXPECT_EQ(ok("vorne_recent_activity", {{"limit", 0}}, env)["count"], 1);
  // 1.5 hours is 5'400'000 ms: x, 5'000'000 ms old, is inside and c, 7'200'000 ms old, is not. A
  // value cut to one whole hour would lose x.
  EXPECT_EQ(ok("vorne_recent_activity", {{"since_hours", 1.5}}, env)["count"], 3);  // f, a, x
  EXPECT_EQ(ok("vorne_recent_activity", {{"since_hours", -1}}, env)["count"], 1);   // only the future entry
  // The filter is a bound value: quotes are data, never SQL.
  EXPECT_EQ(ok("vorne_recent_activity", {{"source", "x' OR '1'='1"}}, env)["count"], 0);

  sqlite(db, R"(INSERT INTO app_state (key, value) VALUES ('plugins.state', '{"version":1,"disabled":["@vorne/canvix"]}');)");
  json without = ok("vorne_recent_activity", {{"limit", 10}}, env);
  for (const auto& e : without["activity"]) EXPECT_NE(e["source"], "canvix");
  // With c hidden the order is f, a, x, C. The capital letter makes "Canvix" a different source
  // from the disabled one.
  EXPECT_EQ(without["activity"][3]["source"], "Canvix");
  // Asking for the disabled source by name is an error, not an empty list.
  EXPECT_EQ(error("vorne_recent_activity", {{"source", "canvix"}}, env), "plugin disabled: @vorne/canvix");
  EXPECT_EQ(ok("vorne_recent_activity", {{"source", "Canvix"}}, env)["count"], 1);
}

}  // namespace
