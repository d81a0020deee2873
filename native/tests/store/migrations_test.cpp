// The schema migrations and their runner, checked with the sqlite3 shell and openssl.
#include "store/migrations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path fixtures = fs::path(test_paths::FIXTURES) / "schema";
const fs::path migration_dir = fs::path(test_paths::FIXTURES) / ".." / ".." / "migrations";

// Runs the SQL in a separate sqlite3 process, so it sees only what the test's own connections have
// committed. Output is in the shell's list form: columns joined by `|`, one row per line, NULL
// printed as nothing, which is why some queries wrap a column in `quote()`. A failed script is
// reported but does not stop the test.
std::string shell(const fs::path& file, const std::string& sql) {
  auto r = test_support::run({"sqlite3", "-batch", file.string()}, sql);
  EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.err;
  return r.out;
}

// Passing a shorter list, such as `first(28)`, builds a database as it stood after migration 28,
// which a test can fill with rows before `apply_to` brings it up to date. The connection is local,
// so callers go on with the path alone.
fs::path migrated(std::span<const migrations::Migration> list = migrations::database_migrations()) {
  auto file = test_support::fresh_dir("mig") / "vorne.db";
  auto conn = db::open(file, db::OpenMode::CreateOrOpen);
  EXPECT_TRUE(conn) << conn.error();
  auto done = migrations::apply(*conn, list);
  EXPECT_TRUE(done) << done.error();
  return file;
}

// Returns the status instead of asserting on it, because the forged-history test needs the refusal
// and its message. It uses the default migration list, so a database built from a shorter list is
// completed here.
Status apply_to(const fs::path& file) {
  auto conn = db::open(file, db::OpenMode::MustExist);
  if (!conn) return fail(conn.error());
  return migrations::apply(*conn);
}

// "KEYS|MISMATCHES": the number of keys, and of keys and index rows that do not pair up one to one.
std::string index_matches_keys(const fs::path& file) {
  // The LEFT JOIN yields NULLs for a key without an index row, and `IS NOT` counts those as a
  // mismatch where `<>` would give NULL and drop them. The difference of the two counts adds index
  // rows that have no key. With 2 well-paired keys and 3 index rows the result is `2|1`.
  return shell(file,
               "SELECT (SELECT count(*) FROM search_keys), "
               "(SELECT count(*) FROM search_keys k LEFT JOIN search_index s ON s.rowid = k.doc "
               " WHERE s.entity_id IS NOT k.entity_id OR s.entity_type IS NOT k.entity_type) "
               "+ abs((SELECT count(*) FROM search_index) - (SELECT count(*) FROM search_keys));");
}

std::string lines_of(const std::vector<std::string>& items) {
  std::string out;
  for (auto& i : items) out += i + "\n";
  return out;
}

}  // namespace

TEST(Migrations, FreshDatabaseHasEveryTableColumnIndexAndForeignKey) {
  auto file = migrated();

  // The second pattern leaves out the tables FTS5 creates behind `search_index`. It needs at least
  // one character after `search_index`, so the virtual table itself stays in the list and needs a
  // fixture.
  auto tables = shell(file,
                      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                      "AND name NOT LIKE 'search_index_%' ORDER BY name;");
  std::vector<std::string> expected_tables;
  for (auto& entry : fs::directory_iterator(fixtures))
    if (entry.path().extension() == ".txt" && entry.path().stem() != "indexes" && entry.path().stem() != "foreign_keys")
      expected_tables.push_back(entry.path().stem().string());
  // Checked before the history table joins the list, so it counts fixtures only. A migration that
  // adds a table must come with a new fixture file and a higher number here.
  ASSERT_EQ(expected_tables.size(), 40u);
  expected_tables.push_back(migrations::HISTORY_TABLE);
  // Directory iteration has no defined order. Sorting by bytes gives the same order as `ORDER BY
  // name` under SQLite's default collation.
  std::sort(expected_tables.begin(), expected_tables.end());
  EXPECT_EQ(tables, lines_of(expected_tables));

  for (auto& table : expected_tables) {
    if (table == migrations::HISTORY_TABLE) continue;
    // `table_info` prints position, name, type, NOT NULL, default and primary key for a column, so
    // even a changed column order fails.
    EXPECT_EQ(shell(file, "PRAGMA table_info(" + table + ");"), test_support::read_file(fixtures / (table + ".txt")))
        << table;
  }
  // `sql IS NOT NULL` skips the indexes SQLite makes by itself for UNIQUE and PRIMARY KEY. `key =
  // 1` drops the extra columns `index_xinfo` reports, such as the rowid at the end. An index on
  // (a, b DESC) is listed as `a,b DESC`, so both column order and direction are compared.
  EXPECT_EQ(shell(file,
                  "SELECT s.name, s.tbl_name, (SELECT group_concat(x.name || CASE x.desc WHEN 1 THEN ' DESC' ELSE '' END, ',') "
                  "FROM (SELECT * FROM pragma_index_xinfo(s.name) WHERE key = 1 ORDER BY seqno) x) "
                  "FROM sqlite_schema s WHERE s.type = 'index' AND s.sql IS NOT NULL ORDER BY s.name;"),
            test_support::read_file(fixtures / "indexes.txt"));
  EXPECT_EQ(shell(file,
                  "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete FROM sqlite_schema m, "
                  "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY 1, 2;"),
            test_support::read_file(fixtures / "foreign_keys.txt"));
  // The full list is compared, so a trigger that a later migration replaces under a new name must
  // also be dropped.
  EXPECT_EQ(shell(file, "SELECT name FROM sqlite_schema WHERE type = 'trigger' ORDER BY name;"),
            "assets_search_delete\nassets_search_insert\nassets_search_update\n"
            "chats_search_delete\nchats_search_insert\nchats_search_update\n"
            "notes_search_delete\nnotes_search_insert\nnotes_search_update\n");
}

TEST(Migrations, HistoryRecordsEveryMigrationWithTheDigestOfItsFile) {
  auto file = migrated();
  // `length(checksum)` tells a raw digest from its hex spelling: SHA-384 is 48 bytes as a blob but
  // 96 characters as text.
  auto history = shell(file, std::string("SELECT version, success, hex(checksum), length(checksum), execution_time >= 0 FROM ") +
                                 migrations::HISTORY_TABLE + " ORDER BY version;");
  std::vector<fs::path> files;
  for (auto& entry : fs::directory_iterator(migration_dir))
    if (entry.path().extension() == ".sql") files.push_back(entry.path());
  // The position in this sorted list becomes the version below, so file names must sort in version
  // order without gaps.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 30u);
  std::string expected;
  for (size_t i = 0; i < files.size(); ++i) {
    // The digest comes from openssl, independently of the code under test. With `-r` the hex
    // digits come first on the line and the file name after them, so the first 96 characters are
    // the digest.
    auto digest = test_support::run({"openssl", "dgst", "-sha384", "-r", files[i].string()});
    ASSERT_EQ(digest.exit_code, 0) << digest.err;
    std::string hex = digest.out.substr(0, 96);
    // openssl prints lower-case digits and SQLite's `hex()` upper-case ones. The cast to unsigned
    // char is there because `toupper` is undefined for negative values.
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expected += std::to_string(i + 1) + "|1|" + hex + "|48|1\n";
  }
  EXPECT_EQ(history, expected);
  EXPECT_EQ(shell(file, std::string("SELECT description FROM ") + migrations::HISTORY_TABLE +
                            " WHERE version IN (1, 13, 29, 30) ORDER BY version;"),
            "init schema\nrename chat origin core -> lumis\ncanvix: design systems (brand contracts)\n"
            "search index rows keyed by entity (search_keys)\n");
}

TEST(Migrations, OlderDatabaseReceivesOnlyWhatIsMissing) {
  auto all = migrations::database_migrations();
  auto file = migrated(all.first(28));
  EXPECT_EQ(shell(file, "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'canvix_%';"), "0\n");
  // The install time and duration are included because they would change if an old migration were
  // run or recorded again.
  auto before = shell(file, std::string("SELECT version, installed_on, execution_time FROM ") + migrations::HISTORY_TABLE + ";");

  ASSERT_TRUE(apply_to(file));
  EXPECT_EQ(shell(file, "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'canvix_%';"), "2\n");
  auto after = shell(file, std::string("SELECT version, installed_on, execution_time FROM ") + migrations::HISTORY_TABLE + ";");
  // The query has no ORDER BY, so this prefix comparison relies on the old rows being read back
  // ahead of the two new ones.
  EXPECT_EQ(after.substr(0, before.size()), before);  // the 28 earlier rows are untouched
  EXPECT_EQ(shell(file, std::string("SELECT count(*) FROM ") + migrations::HISTORY_TABLE + ";"), "30\n");

  // Applying again is a no-op.
  ASSERT_TRUE(apply_to(file));
  EXPECT_EQ(shell(file, std::string("SELECT count(*) FROM ") + migrations::HISTORY_TABLE + ";"), "30\n");
}

TEST(Migrations, SearchIndexRebuildKeepsTheCurrentTextOfEachEntity) {
  // The triggers of migration 3 added a row on every update; later ones can meet rows written
  // around them. Either way the rebuilt index holds one current row per entity and nothing else.
  for (size_t base : {3u, 29u}) {
    // Base 3 has the first search triggers, and base 29 is the state just before the last
    // migration, which rebuilds the index.
    auto file = migrated(migrations::database_migrations().first(base));
    shell(file,
          "INSERT INTO notes(id, title, blocks_json, created_at, updated_at, plaintext) VALUES ('n1', 'first draft', '[]', 1, 1, 'body');"
          "UPDATE notes SET title = 'second draft' WHERE id = 'n1';"
          "UPDATE notes SET title = 'final version' WHERE id = 'n1';"
          "INSERT INTO assets(id, kind, title, url, metadata_json, created_at) VALUES ('a1', 'image', 'pic', 'http://x', '{}', 1);"
          "UPDATE assets SET title = 'picture' WHERE id = 'a1';"
          "INSERT INTO chats(id, title, messages_json, created_at, updated_at) VALUES ('c1', 'talk', '[]', 1, 1);"
          // A second row of a live entity, and a row whose entity is gone.
          "INSERT INTO search_index VALUES ('n1', 'note', 'first draft', 'body');"
          "INSERT INTO search_index VALUES ('ghost', 'note', 'ghost', '');");
    // Guards the setup: if n1 had a single row here, the rebuild would have no duplicate to remove
    // and the checks below would prove nothing.
    ASSERT_NE(shell(file, "SELECT count(*) FROM search_index WHERE entity_id = 'n1';"), "1\n") << base;

    ASSERT_TRUE(apply_to(file));
    EXPECT_EQ(shell(file, "SELECT entity_id, entity_type, title, body FROM search_index ORDER BY entity_type, entity_id;"),
              "a1|asset|picture|http://x {}\nc1|chat|talk|\nn1|note|final version|body\n")
        << base;
    EXPECT_EQ(shell(file, "SELECT entity_type, entity_id FROM search_keys ORDER BY 1, 2;"), "asset|a1\nchat|c1\nnote|n1\n")
        << base;
  }
}

TEST(Migrations, ChatOriginCoreBecomesLumis) {
  // Stops at 12 because migration 13 does the rename, so the rows must exist before it runs.
  auto file = migrated(migrations::database_migrations().first(12));
  shell(file,
        "INSERT INTO chats(id, title, messages_json, created_at, updated_at, origin) VALUES "
        "('a', '', '[]', 1, 1, 'core'), ('b', '', '[]', 1, 1, 'vorne'), ('c', '', '[]', 1, 1, NULL), ('d', '', '[]', 1, 1, 'Core');");
  ASSERT_TRUE(apply_to(file));
  // Only the exact value `core` changes: `Core` shows that the comparison respects case, and NULL
  // stays NULL. `quote()` keeps NULL apart from an empty string in the output.
  EXPECT_EQ(shell(file, "SELECT id, quote(origin) FROM chats ORDER BY id;"), "a|'lumis'\nb|'vorne'\nc|NULL\nd|'Core'\n");
}

TEST(Migrations, ForgedHistoriesAreRefusedAndTheFileIsLeftUntouched) {
  const std::string h = migrations::HISTORY_TABLE;
  struct Case {
    const char* name;
    std::string forge;
    const char* error_part;
  };
  // Each forgery breaks one rule of the history. The text checksum spells the same digest in hex,
  // so it is refused only if the stored bytes are compared as they are. Version 31 is one past the
  // last known migration, and the half-applied row keeps its correct checksum, so only the success
  // flag gives it away.
  std::vector<Case> cases = {
      {"changed checksum", "UPDATE " + h + " SET checksum = zeroblob(48) WHERE version = 5;", "migration 5 was modified"},
      {"checksum stored as text", "UPDATE " + h + " SET checksum = hex(checksum) WHERE version = 7;", "migration 7 was modified"},
      {"missing middle row", "DELETE FROM " + h + " WHERE version = 15;", "missing version 15"},
      {"unknown later row", "INSERT INTO " + h + " VALUES (31, 'future', CURRENT_TIMESTAMP, 1, zeroblob(48), 0);",
       "migration 31 is unknown"},
      {"half applied", "UPDATE " + h + " SET success = 0 WHERE version = 30;", "migration 30 was left half applied"},
  };
  auto pristine = migrated();
  for (auto& c : cases) {
    auto file = test_support::fresh_dir("forged") / "vorne.db";
    // Every case starts from a fresh copy, so forgeries do not add up and each error has a single
    // cause.
    fs::copy_file(pristine, file);
    shell(file, c.forge);
    // Read after the forgery, so the comparison below shows only what `apply_to` itself wrote.
    // Even a change to the file header would be noticed.
    auto bytes = test_support::read_file(file);
    auto done = apply_to(file);
    ASSERT_FALSE(done) << c.name;
    EXPECT_NE(done.error().find(c.error_part), std::string::npos) << c.name << ": " << done.error();
    EXPECT_EQ(test_support::read_file(file), bytes) << c.name;
    EXPECT_FALSE(fs::exists(file.string() + "-journal")) << c.name;
  }
}

TEST(Migrations, AFailingMigrationIsRolledBackAndEarlierOnesStay) {
  // Migration 2 fails in its second statement, after `CREATE TABLE b` has succeeded. A missing `b`
  // therefore proves a rollback of the whole script, and a missing `c` proves that the run stopped
  // there.
  const migrations::Migration list[] = {
      {1, "one", "CREATE TABLE a(x);"},
      {2, "two", "CREATE TABLE b(x); INSERT INTO nowhere VALUES (1);"},
      {3, "three", "CREATE TABLE c(x);"},
  };
  auto file = test_support::fresh_dir("mig") / "t.db";
  auto conn = db::open(file, db::OpenMode::CreateOrOpen);
  ASSERT_TRUE(conn);
  auto done = migrations::apply(*conn, list);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("no such table: nowhere"), std::string::npos) << done.error();
  // `conn` is still open, so the separate shell process also shows that table `a` and its history
  // row were committed before migration 2 failed. The failed migration leaves no history row at
  // all, not even one with success 0.
  EXPECT_EQ(shell(file, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name;"),
            "a\n" + std::string(migrations::HISTORY_TABLE) + "\n");
  EXPECT_EQ(shell(file, std::string("SELECT version, success FROM ") + migrations::HISTORY_TABLE + ";"), "1|1\n");
}

TEST(Migrations, DeclaredForeignKeysActOnEveryConnection) {
  auto file = migrated();
  // SQLite enforces foreign keys per connection. The deletes below must go through this
  // connection, since the shell is a separate one with its own setting.
  auto conn = db::open(file, db::OpenMode::MustExist);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(db::exec_script(*conn,
                              "INSERT INTO assets(id, kind, created_at) VALUES ('a', 'image', 1);"
                              "INSERT INTO tags VALUES ('t', 'red');"
                              "INSERT INTO asset_tags VALUES ('a', 't');"
                              "INSERT INTO mood_boards(id, title, cover_asset_id, created_at, updated_at) VALUES ('b', 'B', 'a', 1, 1);"
                              "INSERT INTO mood_board_assets VALUES ('b', 'a', 0, 1);"
                              "INSERT INTO collections VALUES ('k', 'K', '#000000', 1, 1);"
                              "INSERT INTO notes(id, title, blocks_json, created_at, updated_at, collection_id) VALUES ('p', 'P', '[]', 1, 1, 'k');"
                              "INSERT INTO notes(id, title, blocks_json, parent_id, created_at, updated_at) VALUES ('c', 'C', '[]', 'p', 1, 1);"
                              "INSERT INTO note_tags VALUES ('c', 't');"));
  // One delete checks three effects: the link rows in `asset_tags` and `mood_board_assets` go with
  // the asset, the board stays with its cover set to NULL, and the delete trigger clears the
  // search row.
  ASSERT_TRUE(db::execute(*conn, "DELETE FROM assets WHERE id = 'a'"));
  EXPECT_EQ(shell(file,
                  "SELECT (SELECT count(*) FROM asset_tags), (SELECT count(*) FROM mood_board_assets), "
                  "(SELECT quote(cover_asset_id) FROM mood_boards), (SELECT count(*) FROM search_index WHERE entity_type = 'asset');"),
            "0|0|NULL|0\n");
  ASSERT_TRUE(db::execute(*conn, "DELETE FROM collections"));
  EXPECT_EQ(shell(file, "SELECT quote(collection_id) FROM notes WHERE id = 'p';"), "NULL\n");

  // Note `c` still names `p` as its parent, and that reference blocks the delete instead of
  // cascading. The link from `c` to its tag does cascade, as the next delete shows.
  auto parent = db::execute(*conn, "DELETE FROM notes WHERE id = 'p'");
  ASSERT_FALSE(parent);
  EXPECT_NE(parent.error().find("FOREIGN KEY"), std::string::npos);
  ASSERT_TRUE(db::execute(*conn, "DELETE FROM tags"));
  EXPECT_EQ(shell(file, "SELECT count(*) FROM note_tags;"), "0\n");

  ASSERT_TRUE(db::execute(*conn, "INSERT INTO projects VALUES ('pr', 'P', '/x', 1)"));
  ASSERT_TRUE(db::execute(*conn, "INSERT INTO chats(id, title, messages_json, created_at, updated_at, project_id) VALUES ('ch', '', '[]', 1, 1, 'pr')"));
  // The chat still points to the project, so this delete must be refused.
  EXPECT_FALSE(db::execute(*conn, "DELETE FROM projects"));
}

TEST(Migrations, SearchIndexFollowsNotesAssetsAndChats) {
  auto file = migrated();
  struct Case {
    const char* type;
    std::string insert, rename, remove;
  };
  // Each rename goes through a middle title, so a trigger that adds a row without removing the
  // previous one leaves `draft` findable. The asset has a NULL url, and joining NULL with `||`
  // gives NULL in SQL, so its caption is found only if the trigger allows for that.
  std::vector<Case> cases = {
      {"note",
       "INSERT INTO notes(id, title, blocks_json, created_at, updated_at, plaintext) VALUES ('e', 'Garden', '[]', 1, 1, 'the gardeners were running late');",
       "UPDATE notes SET title = 'Orchard draft' WHERE id = 'e'; UPDATE notes SET title = 'Orchard' WHERE id = 'e';", "DELETE FROM notes WHERE id = 'e';"},
      {"asset",
       "INSERT INTO assets(id, kind, title, url, metadata_json, created_at) VALUES ('e', 'image', 'Garden', NULL, '{\"caption\":\"the gardeners were running late\"}', 1);",
       "UPDATE assets SET title = 'Orchard draft' WHERE id = 'e'; UPDATE assets SET title = 'Orchard' WHERE id = 'e';", "DELETE FROM assets WHERE id = 'e';"},
      {"chat",
       "INSERT INTO chats(id, title, messages_json, created_at, updated_at, searchable_text) VALUES ('e', 'Garden', '[]', 1, 1, 'the gardeners were running late');",
       "UPDATE chats SET title = 'Orchard draft' WHERE id = 'e'; UPDATE chats SET title = 'Orchard' WHERE id = 'e';", "DELETE FROM chats WHERE id = 'e';"},
  };
  // Prints one line per hit, so a duplicate index row shows up as a second line and fails the
  // comparison. The query is pasted into a quoted SQL string and must not contain a single quote.
  auto find = [&](const std::string& query) {
    return shell(file, "SELECT entity_id || ':' || entity_type FROM search_index WHERE search_index MATCH '" + query + "';");
  };
  for (auto& c : cases) {
    std::string hit = std::string("e:") + c.type + "\n";
    shell(file, c.insert);
    EXPECT_EQ(find("run"), hit) << c.type;            // stemmed: running -> run
    EXPECT_EQ(find("GARDENER"), hit) << c.type;       // case folded, plural stemmed
    EXPECT_EQ(find("garden"), hit) << c.type;         // the title
    shell(file, c.rename);
    EXPECT_EQ(find("orchard"), hit) << c.type;
    // The column filter is needed because the body still contains `gardeners`, which has the same
    // stem as `garden`, so a bare search would still hit.
    EXPECT_EQ(find("title:garden"), "") << c.type;
    EXPECT_EQ(find("draft"), "") << c.type;
    EXPECT_EQ(shell(file, "SELECT count(*) FROM search_index;"), "1\n") << c.type;
    EXPECT_EQ(index_matches_keys(file), "1|0\n") << c.type;
    shell(file, c.remove);
    EXPECT_EQ(find("orchard"), "") << c.type;
    EXPECT_EQ(shell(file, "SELECT count(*) FROM search_index;"), "0\n") << c.type;
    EXPECT_EQ(index_matches_keys(file), "0|0\n") << c.type;
  }
}

TEST(Migrations, SearchIndexKeepsOneRowPerNoteThroughReplaceAndChangedIds) {
  // A REPLACE deletes the row it displaces without running its delete trigger.
  auto file = migrated();
  shell(file,
        "INSERT INTO notes(id, title, blocks_json, created_at, updated_at, plaintext) VALUES ('a', 'A', '[]', 1, 1, 'apple');"
        "INSERT INTO notes(id, title, blocks_json, created_at, updated_at, plaintext) VALUES ('b', 'B', '[]', 1, 1, 'banana');"
        "INSERT OR REPLACE INTO notes(id, title, blocks_json, created_at, updated_at, plaintext) VALUES ('a', 'A', '[]', 1, 2, 'cherry');");
  // The insert trigger has to remove the old `apple` row itself, as no delete trigger ran for it.
  EXPECT_EQ(shell(file, "SELECT entity_id, body FROM search_index ORDER BY 1;"), "a|cherry\nb|banana\n");
  shell(file, "UPDATE notes SET id = 'c' WHERE id = 'a';");
  EXPECT_EQ(shell(file, "SELECT entity_id, body FROM search_index ORDER BY 1;"), "b|banana\nc|cherry\n");
  // Here the update displaces note `b` silently, so the trigger must clear the rows of both the
  // old id `c` and the new id `b`. Otherwise `banana` would remain beside `cherry`.
  shell(file, "UPDATE OR REPLACE notes SET id = 'b' WHERE id = 'c';");
  EXPECT_EQ(shell(file, "SELECT entity_id, body FROM search_index ORDER BY 1;"), "b|cherry\n");
  EXPECT_EQ(index_matches_keys(file), "1|0\n");
}

TEST(Migrations, KeyedSearchIndexAnswersEveryQueryAsBefore) {
  auto file = migrated(migrations::database_migrations().first(29));
  // Many notes of equal text, so that hits of equal rank show their order; saves and a delete
  // leave the index's rows out of the notes' order.
  shell(file,
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 60) "
        "INSERT INTO notes(id, title, blocks_json, created_at, updated_at, plaintext, kind) "
        "SELECT printf('n%02d', i), 'Note ' || (i % 4), '[]', i, i, "
        "'the ' || CASE i % 3 WHEN 0 THEN 'garden' WHEN 1 THEN 'kitchen' ELSE 'budget' END || ' plan for week ' || (i % 5), "
        "CASE i % 5 WHEN 0 THEN 'journal' ELSE 'note' END FROM c;"
        "UPDATE notes SET plaintext = plaintext || ' revised' WHERE id IN ('n07', 'n30');"
        "UPDATE notes SET title = 'Garden notes' WHERE id = 'n12';"
        "UPDATE notes SET title = 'Note 2' WHERE id = 'n03';"
        "DELETE FROM notes WHERE id = 'n20';"
        "INSERT INTO assets(id, kind, title, url, metadata_json, created_at) VALUES ('a1', 'image', 'garden plan', 'http://x', '{}', 1);"
        "INSERT INTO chats(id, title, messages_json, created_at, updated_at, searchable_text) "
        "VALUES ('c1', 'Kitchen', '[]', 1, 1, 'a plan for the garden, week 3');");
  const std::vector<std::string> queries = {"\"garden\"*", "\"plan\"* \"week\"*", "title:garden", "\"revised\"*",
                                            "\"kit\"*", "\"note\"* \"2\"*", "\"nothing\"*"};
  // `ORDER BY rank` leaves ties in the order the index yields them, so comparing the text also
  // compares the order of equal hits. Column 3, counted from 0, is the body. `kind` comes from the
  // notes join and is NULL for assets and chats.
  auto answers = [&] {
    std::string out;
    for (auto& q : queries)
      out += q + "\n" +
             shell(file,
                   "SELECT s.entity_id, s.entity_type, s.title, snippet(search_index, 3, '[', ']', '...', 16), n.kind "
                   "FROM search_index s LEFT JOIN notes n ON n.id = s.entity_id AND s.entity_type = 'note' "
                   "WHERE search_index MATCH '" + q + "' ORDER BY rank;");
    return out;
  };
  auto before = answers();
  // Makes sure the queries really hit: the seven echoed query lines alone would compare equal
  // without proving anything.
  ASSERT_GT(std::count(before.begin(), before.end(), '\n'), 100);
  // This copy stays at migration 29 and serves as the reference for the saves made further down.
  auto unmigrated = test_support::fresh_dir("mig-before") / "vorne.db";
  fs::copy_file(file, unmigrated);

  ASSERT_TRUE(apply_to(file));
  EXPECT_EQ(answers(), before);
  // 60 notes less the deleted `n20`, plus one asset and one chat, make 61.
  EXPECT_EQ(index_matches_keys(file), "61|0\n");

  // Later saves order hits of equal rank as the earlier triggers did.
  auto after_saves = [&](const fs::path& f) {
    // `n41` and `n05` held `budget` before, so the update brings them into the `garden` hits, with
    // the same text as the new `n99`. Their place among the ties depends on how the triggers
    // rewrite index rows.
    shell(f,
          "UPDATE notes SET plaintext = 'the garden plan for week 1' WHERE id IN ('n41', 'n05');"
          "INSERT INTO notes(id, title, blocks_json, created_at, updated_at, plaintext) VALUES ('n99', 'Note', '[]', 1, 1, 'the garden plan for week 1');"
          "DELETE FROM notes WHERE id = 'n06';");
    return shell(f, "SELECT entity_id FROM search_index WHERE search_index MATCH 'garden' ORDER BY rank;");
  };
  EXPECT_EQ(after_saves(file), after_saves(unmigrated));
}
