// What the desktop's watch reads of its database: a note, task or collection row that another
// process writes moves its kind's figures, and only that kind is announced.
#include "mcp/db_watch.hpp"

#include "mcp_tools_fixture.hpp"

using namespace mcp_tools_fixture;

namespace {

TEST(DbWatch, AnotherProcessesWritesMoveTheirKindOnly) {
  fs::path path = migrated_db();
  auto conn = db::open(path, db::OpenMode::ReadOnly);
  ASSERT_TRUE(conn) << conn.error();
  auto before = db_watch::read_figures(*conn);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->at("notes"), (db_watch::Figures{0, 0}));
  EXPECT_TRUE(db_watch::changed(*before, *before).empty());

  // Written through the sqlite3 shell: another process, as a client of an earlier start is.
  sqlite(path, "INSERT INTO notes (id, title, blocks_json, plaintext, created_at, updated_at) "
               "VALUES ('n1', 'From outside', '[]', '', 5, 700);");
  auto after = db_watch::read_figures(*conn);
  ASSERT_TRUE(after) << after.error();
  auto moved = db_watch::changed(*before, *after);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved.at("notes"), (db_watch::Figures{1, 700}));

  // An edit moves the latest change time; a deletion the count.
  sqlite(path, "UPDATE notes SET updated_at = 900 WHERE id = 'n1';");
  auto edited = db_watch::read_figures(*conn);
  EXPECT_EQ(db_watch::changed(*after, *edited).at("notes"), (db_watch::Figures{1, 900}));
  sqlite(path, "INSERT INTO tavrin_tasks (id, title, created_at, updated_at) VALUES ('t1', 'x', 1, 2); DELETE FROM notes;");
  auto last = db_watch::read_figures(*conn);
  auto both = db_watch::changed(*edited, *last);
  EXPECT_EQ(both.size(), 2u);
  EXPECT_EQ(both.at("notes"), (db_watch::Figures{0, 0}));
  EXPECT_EQ(both.at("tasks"), (db_watch::Figures{1, 2}));
}

}  // namespace
