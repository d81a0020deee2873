// Tag, asset and mood-board tools on a migrated database, rows read back by the sqlite3 shell.
#include "mcp_tools_fixture.hpp"

using namespace mcp_tools_fixture;

namespace {

// Runs the tag, asset and mood-board tools through the server process against three assets and one
// note that are inserted before each test. Answers are compared first, then the linking tables are
// read with the sqlite3 shell to see what was stored. Several checks build on rows left by earlier
// calls in the same test, such as the positions on a board, so calls can't be reordered freely.
struct LibraryTest : ::testing::Test {
  // Has to come before env, which is built from it.
  fs::path db = migrated_db();
  std::vector<std::string> env{"VORNE_DB_PATH=" + db.string()};
  // The assets differ in what they lack: a2 has no title or path, a3 has an empty original name
  // and a quote in its kind. Tests count on exactly these three.
  void SetUp() override {
    sqlite(db,
           "INSERT INTO notes (id, title, blocks_json, created_at, updated_at) VALUES ('n1', 'N', '[]', 1, 1);"
           "INSERT INTO assets (id, kind, title, file_path, original_name, created_at) VALUES "
           "('a1', 'image', 'Sunset', '/p/a1.png', 'beach.png', 1),"
           "('a2', 'image', NULL, NULL, 'Mountain.JPG', 2),"
           "('a3', 'o''image', 'Quote', NULL, '', 3);");
  }
};

TEST_F(LibraryTest, AttachTagNormalisesAndLinksTheExistingTag) {
  json first = ok("vorne_attach_tag", {{"target_kind", "note"}, {"target_id", "n1"}, {"tag", "  Warm Colours "}}, env);
  EXPECT_EQ(first, json({{"attached", true}, {"ok", true}, {"tag", "warm colours"}}));
  // Trimmed and lower-cased, this is the tag already linked, so the call succeeds but reports that
  // nothing was attached.
  EXPECT_EQ(ok("vorne_attach_tag", {{"target_kind", "note"}, {"target_id", "n1"}, {"tag", "WARM colours"}}, env)["attached"], false);
  // A single row shows that neither the tag nor the link was doubled. A new tag's id is "tag-"
  // followed by the normalised name.
  EXPECT_EQ(sqlite(db, "SELECT t.id, t.name FROM note_tags nt JOIN tags t ON t.id = nt.tag_id;"), "tag-warm colours|warm colours\n");

  // A tag made elsewhere under another id is the one linked.
  sqlite(db, "INSERT INTO tags (id, name) VALUES ('t-legacy', 'sky');");
  EXPECT_EQ(ok("vorne_attach_tag", {{"target_kind", "asset"}, {"target_id", "a2"}, {"tag", "Sky"}}, env)["attached"], true);
  // The link uses the id found by name, not a freshly built "tag-sky".
  EXPECT_EQ(sqlite(db, "SELECT asset_id, tag_id FROM asset_tags;"), "a2|t-legacy\n");

  // A missing target fails whole: no tag row is left without its link.
  EXPECT_EQ(error("vorne_attach_tag", {{"target_kind", "asset"}, {"target_id", "nope"}, {"tag", "lonely"}}, env),
            "attach tag: FOREIGN KEY constraint failed");
  // The tag and its link stand or fall together.
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM tags WHERE name = 'lonely';"), "0\n");

  struct Case { json args; std::string text; };
  // Each case leaves out or spoils one argument. The target kind is matched with its case, unlike
  // the tag.
  for (const auto& c : std::vector<Case>{
           {{{"target_id", "n1"}, {"tag", "x"}}, "target_kind required"},
           {{{"target_kind", "note"}, {"tag", "x"}}, "target_id required"},
           {{{"target_kind", "note"}, {"target_id", "n1"}}, "tag required"},
           {{{"target_kind", "note"}, {"target_id", "n1"}, {"tag", " "}}, "tag cannot be blank"},
           {{{"target_kind", "Note"}, {"target_id", "n1"}, {"tag", "x"}}, "invalid target_kind: Note"},
       }) {
    EXPECT_EQ(error("vorne_attach_tag", c.args, env), c.text) << c.args;
  }
}

TEST_F(LibraryTest, ListAndSearchAssets) {
  json listed = ok("vorne_list_assets", json::object(), env);
  ASSERT_EQ(listed["assets"].size(), 3u);
  // A NULL title comes back as empty text, but a NULL file path stays null.
  EXPECT_EQ(listed["assets"][1], json({{"created_at", 2}, {"file_path", nullptr}, {"id", "a2"}, {"kind", "image"}, {"original_name", "Mountain.JPG"}, {"title", ""}}));
  // Zero is raised to one row.
  EXPECT_EQ(ok("vorne_list_assets", {{"limit", 0}}, env)["assets"].size(), 1u);
  // A fraction is refused, not rounded.
  EXPECT_EQ(error("vorne_list_assets", {{"limit", 2.5}}, env), "limit must be an integer");
  for (json l : {json(-5), json(10000)}) EXPECT_EQ(ok("vorne_list_assets", {{"limit", l}}, env)["assets"].size(), 3u) << l;
  // The kind is a bound value, matched as written.
  EXPECT_EQ(ok("vorne_list_assets", {{"kind", "o'image"}}, env)["assets"][0]["id"], "a3");
  // The kind must be equal, not just contained: "o'image" is left out.
  EXPECT_EQ(ok("vorne_list_assets", {{"kind", "image"}}, env)["assets"].size(), 2u);

  // Both names contain "sun" and both hang on a2, so a plain join would return that asset twice.
  sqlite(db, "INSERT INTO tags (id, name) VALUES ('t1', 'sunny'), ('t2', 'sunlit');"
             "INSERT INTO asset_tags (asset_id, tag_id) VALUES ('a2', 't1'), ('a2', 't2');");
  json found = ok("vorne_search_assets", {{"query", " SUN "}}, env);
  // The query is echoed trimmed but with its case kept, although matching ignores case.
  EXPECT_EQ(found["query"], "SUN");
  ASSERT_EQ(found["hits"].size(), 2u);  // a2 once, through two tags; then a1 by title
  EXPECT_EQ(found["hits"][0]["id"], "a2");
  EXPECT_FALSE(found["hits"][0].contains("created_at"));
  EXPECT_EQ(found["hits"][1]["id"], "a1");
  // Found through the original file name, since a2 has no title.
  EXPECT_EQ(ok("vorne_search_assets", {{"query", "mountain"}}, env)["hits"].size(), 1u);
  EXPECT_EQ(ok("vorne_search_assets", {{"query", "  "}}, env), json({{"hits", json::array()}}));
  EXPECT_EQ(error("vorne_search_assets", json::object(), env), "query required");
}

TEST_F(LibraryTest, MoodBoards) {
  // The number, the repeated a2 and the unknown "ghost" are skipped, which leaves two assets
  // added.
  json board = ok("vorne_create_mood_board", {{"title", " Calm "}, {"asset_ids", json::array({"a2", 5, "a2", "ghost", "a1"})}}, env);
  EXPECT_EQ(board["assets_added"], 2);
  EXPECT_EQ(board["title"], "Calm");
  std::string id = board["id"];
  // The cover is the first asset that was added.
  EXPECT_EQ(sqlite(db, "SELECT title, cover_asset_id, created_at = updated_at FROM mood_boards WHERE id = '" + id + "';"), "Calm|a2|1\n");
  // Positions follow the list after the number is dropped: a2, a2, ghost, a1. That puts a1 at 3
  // and leaves 1 and 2 unused, so positions on a board may have gaps.
  EXPECT_EQ(sqlite(db, "SELECT asset_id, position FROM mood_board_assets WHERE board_id = '" + id + "' ORDER BY position;"),
            "a2|0\na1|3\n");

  EXPECT_EQ(error("vorne_create_mood_board", {{"title", "Empty"}, {"asset_ids", "a1"}}, env), "asset_ids must be an array");
  json empty = ok("vorne_create_mood_board", {{"title", "Empty"}}, env);
  EXPECT_EQ(empty["assets_added"], 0);
  // Without assets there is no cover.
  EXPECT_EQ(sqlite(db, "SELECT cover_asset_id IS NULL FROM mood_boards WHERE id = '" + empty["id"].get<std::string>() + "';"), "1\n");

  EXPECT_EQ(ok("vorne_add_to_mood_board", {{"board_id", id}, {"asset_id", "a3"}}, env),
            json({{"added", true}, {"already_present", false}, {"ok", true}}));
  // One past the highest position, 3, and not the number of assets, which would give 2.
  EXPECT_EQ(sqlite(db, "SELECT position FROM mood_board_assets WHERE asset_id = 'a3';"), "4\n");
  // Adding the asset again is no error; the answer only says it was there.
  EXPECT_EQ(ok("vorne_add_to_mood_board", {{"board_id", id}, {"asset_id", "a3"}}, env)["already_present"], true);
  // The asset exists, so the unknown board is what breaks the foreign key.
  EXPECT_EQ(error("vorne_add_to_mood_board", {{"board_id", "nope"}, {"asset_id", "a3"}}, env),
            "insert membership: FOREIGN KEY constraint failed");
  EXPECT_EQ(error("vorne_add_to_mood_board", {{"board_id", id}}, env), "asset_id required");
  EXPECT_EQ(error("vorne_create_mood_board", {{"title", "\t"}}, env), "title cannot be blank");
  EXPECT_EQ(error("vorne_create_mood_board", json::object(), env), "title required");
}

}  // namespace
