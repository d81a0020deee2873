// Note and project tools through the real server, with the rows read back by the sqlite3 shell.
#include "mcp_tools_fixture.hpp"

using namespace mcp_tools_fixture;

namespace {

// googletest builds a new fixture object for each test, so migrated_db() runs again every time and
// no test sees another's rows. db has to stay declared above env, whose initializer reads it.
struct NotesTest : ::testing::Test {
  fs::path db = migrated_db();
  std::vector<std::string> env{"VORNE_DB_PATH=" + db.string()};

  // Rows go in through the shell, past the server, so a test can choose ids and update times.
  // parent is pasted in as raw SQL and has to bring its own quotes, as in "'n1'", while the other
  // texts are quoted here; a value holding a single quote would break the statement.
  void add_note(const std::string& id, const std::string& title, const std::string& plain, int64_t updated,
                const std::string& parent = "NULL", const std::string& kind = "note") {
    sqlite(db, "INSERT INTO notes (id, title, blocks_json, plaintext, parent_id, kind, created_at, updated_at) VALUES ('" +
                   id + "', '" + title + "', '[]', '" + plain + "', " + parent + ", '" + kind + "', 1, " +
                   std::to_string(updated) + ");");
  }
};

TEST_F(NotesTest, CreateNoteStoresBlocksPlaintextAndKind) {
  json made = ok("vorne_create_note", {{"title", "  Garden  "}, {"body", "  **a** and *b*\n"}}, env);
  EXPECT_EQ(made["title"], "Garden");
  EXPECT_EQ(made["kind"], "note");
  // Without a desktop to show it, the answer says so instead of claiming it was shown.
  EXPECT_EQ(made["note"], "The note is saved; Archives could not show it (VORNE_BRIDGE_PORT not set — UI bridge unavailable).");
  std::string id = made["id"];
  EXPECT_EQ(id.size(), 26u);
  // The shell prints NULL as nothing, which gives the gap between "note" and the first 1 for
  // location. The last three columns are SQL tests that print 1 when they hold, so the row can be
  // compared without knowing the clock.
  std::string row = sqlite(db, "SELECT title, plaintext, kind, location, parent_id IS NULL, collection_id IS NULL, created_at = updated_at FROM notes WHERE id = '" + id + "';");
  EXPECT_EQ(row, "Garden|**a** and *b*|note||1|1|1\n");
  json blocks = json::parse(sqlite(db, "SELECT blocks_json FROM notes WHERE id = '" + id + "';"));
  // An assertion rather than an expectation, because the next check indexes into the array.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]["content"], json::parse(R"([{"styles":{"bold":true},"text":"a","type":"text"},
      {"styles":{},"text":" and ","type":"text"},{"styles":{"italic":true},"text":"b","type":"text"}])"));
  // The search index follows through the database's own triggers.
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM search_index WHERE entity_id = '" + id + "';"), "1\n");

  // A subpage is a project page whatever kind was asked; an empty body stores no blocks.
  json sub = ok("vorne_create_note", {{"title", "Sub"}, {"kind", "journal"}, {"parent_id", id}}, env);
  EXPECT_EQ(sub["kind"], "project");
  // The shell separates columns with a bar, so "[]||" followed by the id reads as an empty block
  // list, an empty plaintext and the parent.
  EXPECT_EQ(sqlite(db, "SELECT blocks_json, plaintext, parent_id FROM notes WHERE id = '" + sub["id"].get<std::string>() + "';"),
            "[]||" + id + "\n");
  // A kind that is not a string falls back to the default, whereas a string outside the list is
  // refused in the next test.
  EXPECT_EQ(ok("vorne_create_note", {{"title", "N"}, {"kind", 5}}, env)["kind"], "note");
}

TEST_F(NotesTest, CreateNoteRefusesBadInput) {
  struct Case { json args; std::string text; };
  // A title of the wrong type counts as missing, but a blank one has its own message. Kind is
  // compared exactly, neither trimmed nor lowercased, so " note" fails and its space shows up
  // doubled in the text. The unknown parent is caught by the database itself, which requires
  // foreign keys to be switched on for the server's connection, since SQLite normally leaves them
  // off.
  for (const auto& c : std::vector<Case>{
           {json::object(), "title required"},
           {{{"title", 3}}, "title required"},
           {{{"title", "  "}}, "title cannot be blank"},
           {{{"title", "t"}, {"kind", "Note"}}, "invalid kind: Note (must be note|journal|project)"},
           {{{"title", "t"}, {"kind", " note"}}, "invalid kind:  note (must be note|journal|project)"},
           {{{"title", "t"}, {"parent_id", "nope"}}, "insert note: FOREIGN KEY constraint failed"},
       }) {
    EXPECT_EQ(error("vorne_create_note", c.args, env), c.text) << c.args;
  }
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM notes;"), "0\n");
}

TEST_F(NotesTest, ReadNoteByIdOrTitle) {
  // Each pair has a decoy that a wildcard would also match: "100%" would reach "100x done" and
  // "e_c" would reach "snakeXcase". The decoys carry the later update time, so they would win if
  // the pattern were not escaped.
  add_note("n1", "100% done", "first", 10);
  add_note("n2", "100x done", "second", 20, "NULL", "journal");
  add_note("n3", "snake_case", "third", 30, "'n1'", "project");
  add_note("n4", "snakeXcase", "fourth", 40);

  // The id is trimmed and takes precedence: "100" matches two other titles, yet n3 comes back.
  json n = ok("vorne_read_note", {{"id", " n3 "}, {"title", "100"}}, env);
  EXPECT_EQ(n, json({{"body", "third"}, {"id", "n3"}, {"kind", "project"}, {"parent_id", "n1"}, {"title", "snake_case"}, {"truncated", false}}));
  // Percent and underscore are matched as written, not as wildcards.
  EXPECT_EQ(ok("vorne_read_note", {{"id", "  "}, {"title", "100%"}}, env)["id"], "n1");
  EXPECT_EQ(ok("vorne_read_note", {{"title", "e_c"}}, env)["id"], "n3");
  // Case is ignored, so both n1 (updated at 10) and n2 (updated at 20) match, and the most
  // recently updated one is returned.
  EXPECT_EQ(ok("vorne_read_note", {{"title", "DONE"}}, env)["id"], "n2");
  EXPECT_EQ(ok("vorne_read_note", {{"title", "DONE"}}, env)["parent_id"], nullptr);

  EXPECT_EQ(error("vorne_read_note", {{"id", "zz"}}, env), "no note with id: zz");
  // As a pattern, 1%x would find "100x done". The message repeats the title after trimming.
  EXPECT_EQ(error("vorne_read_note", {{"title", " 1%x "}}, env), "no note matching title: 1%x");
  // Arguments sent as an array instead of an object are treated as if neither field had been
  // given.
  EXPECT_EQ(error("vorne_read_note", json::array(), env), "id or title required");
  // A database that cannot be read is not reported as a missing page.
  sqlite(db, "DROP TRIGGER IF EXISTS notes_search_delete; ALTER TABLE notes RENAME TO notes_gone;");
  // The row still exists under the renamed table, so "no note with id" would be a false answer.
  // Only the start is compared because the rest is SQLite's own wording.
  EXPECT_TRUE(error("vorne_read_note", {{"id", "n1"}}, env).starts_with("read note: no such table"));
}

TEST_F(NotesTest, ReadNoteTruncatesLongBodies) {
  std::string exact;
  // Each round adds two characters in three bytes, giving 16000 characters and 24000 bytes. That
  // text must come back whole, which a limit of 16000 bytes would not allow; one more "z" tips it
  // over.
  for (int i = 0; i < 8000; ++i) exact += "é" "a";
  add_note("exact", "e", exact, 1);
  add_note("long", "l", exact + "z", 2);
  json e = ok("vorne_read_note", {{"id", "exact"}}, env);
  EXPECT_EQ(e["body"], exact);
  EXPECT_EQ(e["truncated"], false);
  json l = ok("vorne_read_note", {{"id", "long"}}, env);
  EXPECT_EQ(l["body"], exact + "…[truncated]");
  EXPECT_EQ(l["truncated"], true);
}

TEST_F(NotesTest, UpdateDeleteAndList) {
  add_note("a", "", "old", 5);
  add_note("b", "Bee", "x", 6);
  add_note("c", "Sea", "x", 7, "'b'", "project");

  // Unlike creation, an update stores the body as sent: the leading spaces and the final newline
  // survive in plaintext, and the title stays empty.
  json up = ok("vorne_update_note_body", {{"id", "a"}, {"body", "  # Hi\n"}}, env);
  EXPECT_EQ(up["id"], "a");
  // The returned time is compared inside the query, so the answer and the row have to agree to the
  // last digit. The line break in the expected text belongs to the stored body.
  EXPECT_EQ(sqlite(db, "SELECT plaintext, title, updated_at = " + std::to_string(up["updated_at"].get<int64_t>()) + " FROM notes WHERE id = 'a';"),
            "  # Hi\n||1\n");
  EXPECT_EQ(json::parse(sqlite(db, "SELECT blocks_json FROM notes WHERE id='a';"))[0]["props"]["level"], 1);
  EXPECT_EQ(error("vorne_update_note_body", {{"id", "q"}, {"body", "x"}}, env), "no note with id: q");
  EXPECT_EQ(error("vorne_update_note_body", {{"id", "a"}}, env), "body required");

  // The update above moved "a" from 5 to the current time, so it leads, "c" at 7 follows, and "b"
  // at 6 is cut off by the limit.
  json listed = ok("vorne_list_recent_notes", {{"limit", 2}}, env);
  ASSERT_EQ(listed["notes"].size(), 2u);
  EXPECT_EQ(listed["notes"][0]["id"], "a");
  // The placeholder belongs to the listing alone; the stored title was read as empty a few lines
  // up.
  EXPECT_EQ(listed["notes"][0]["title"], "Untitled");
  EXPECT_EQ(listed["notes"][1], json({{"id", "c"}, {"kind", "project"}, {"title", "Sea"}, {"updated_at", 7}}));
  // Zero and negative limits are raised to one.
  for (json limit : {json(0), json(-5)}) EXPECT_EQ(ok("vorne_list_recent_notes", {{"limit", limit}}, env)["notes"].size(), 1u);
  // A fractional limit is tolerated here, while vorne_search_files refuses one.
  EXPECT_EQ(ok("vorne_list_recent_notes", {{"limit", 20.5}}, env)["notes"].size(), 3u);

  // A page with subpages stays until they are gone.
  EXPECT_EQ(error("vorne_delete_note", {{"id", "b"}}, env), "delete note: FOREIGN KEY constraint failed");
  // The order matters: "c" is the child of "b", so removing it first is what lets the next call
  // succeed.
  EXPECT_EQ(ok("vorne_delete_note", {{"id", "c"}}, env), json({{"id", "c"}, {"ok", true}}));
  EXPECT_EQ(ok("vorne_delete_note", {{"id", "b"}}, env)["ok"], true);
  EXPECT_EQ(error("vorne_delete_note", {{"id", "b"}}, env), "no note with id: b");
  EXPECT_EQ(sqlite(db, "SELECT id FROM notes;"), "a\n");
}

TEST_F(NotesTest, CreateProjectWithSubpages) {
  json made = ok("vorne_create_project",
                 {{"title", " Plan "}, {"overview", "intro"},
                  {"pages", json::array({{{"title", "One"}, {"body", "b1"}}, {{"title", " "}}, 7, {{"title", "Three"}}})}},
                 env);
  EXPECT_EQ(made["note"], "Project created with subpages; Archives could not show it (VORNE_BRIDGE_PORT not set — UI bridge unavailable).");
  // Of the four elements, the blank title and the bare number are passed over without failing the
  // call.
  ASSERT_EQ(made["subpages"].size(), 2u);
  std::string id = made["id"];
  EXPECT_EQ(sqlite(db, "SELECT title, kind, plaintext FROM notes WHERE id = '" + id + "';"), "Plan|project|intro\n");
  // Subpages are stamped t + their place in the list, skipped elements included.
  EXPECT_EQ(sqlite(db, "SELECT n.title, n.kind, n.created_at - p.created_at FROM notes n JOIN notes p ON p.id = n.parent_id "
                       "WHERE p.id = '" + id + "' ORDER BY n.created_at;"),
            "One|project|0\nThree|project|3\n");
  EXPECT_EQ(ok("vorne_create_project", {{"title", "Solo"}}, env)["subpages"], json::array());
  EXPECT_EQ(error("vorne_create_project", {{"title", "  "}}, env), "title required");
}

TEST_F(NotesTest, CreateProjectLeavesNothingWhenASubpageFails) {
  // The trigger fires on the second subpage, when the project and "fine" have already been
  // inserted. ABORT undoes only its own statement, so the count of zero below holds only if the
  // tool puts all its inserts in one transaction.
  sqlite(db, "CREATE TRIGGER refuse_boom BEFORE INSERT ON notes WHEN NEW.title = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  std::string text = error("vorne_create_project",
                           {{"title", "P"}, {"pages", json::array({{{"title", "fine"}}, {{"title", "boom"}}})}}, env);
  EXPECT_EQ(text, "insert subpage: refused");
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM notes;"), "0\n");
}

TEST_F(NotesTest, WithoutDatabaseEveryToolSaysSo) {
  // The empty list leaves out VORNE_DB_PATH, and the tool answers with an error that names the
  // variable.
  EXPECT_EQ(error("vorne_create_note", {{"title", "t"}}, {}), "VORNE_DB_PATH env var not set");
}

TEST_F(NotesTest, TheDesktopOpensWhatWasMadeAndHearsOfEveryWrite) {
  FakeBridge bridge;
  auto with_bridge = joined(env, bridge.env());
  json made = ok("vorne_create_note", {{"title", "Shown"}}, with_bridge);
  EXPECT_EQ(made["note"], "Archives opened to the new note for the user.");
  ok("vorne_update_note_body", {{"id", made["id"]}, {"body", "x"}}, with_bridge);
  error("vorne_update_note_body", {{"id", "missing"}, {"body", "x"}}, with_bridge);
  ok("vorne_read_note", {{"id", made["id"]}}, with_bridge);
  // Requests also carry a token and a run id, so each is cut down to its kind and payload before
  // comparing. The failed update and the read must leave no entry, and creation sends open_note
  // ahead of tool_wrote.
  std::vector<json> sent;
  for (const auto& r : bridge.requests()) sent.push_back({r["kind"], r["payload"]});
  EXPECT_EQ(sent, (std::vector<json>{{"open_note", {{"id", made["id"]}, {"kind", "note"}}},
                                     {"tool_wrote", {{"tool", "vorne_create_note"}}},
                                     {"tool_wrote", {{"tool", "vorne_update_note_body"}}}}));
  // A page that refuses is named, and the note stays saved.
  bridge.set_reply(R"({"ok":false,"error":"Archives plugin is disabled"})");
  made = ok("vorne_create_note", {{"title", "Hidden"}}, with_bridge);
  EXPECT_EQ(made["note"], "The note is saved; Archives could not show it (Archives plugin is disabled).");
  // Two rows: the refused display came after the save and did not undo it.
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM notes;"), "2\n");
}

}  // namespace
