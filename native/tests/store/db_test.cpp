// The connection factory, checked against files made by the sqlite3 shell.
#include "store/db.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// A separate process reads the file, so it sees what was committed to disk and not what the tested
// connection believes.
std::string shell(const fs::path& file, const std::string& sql) {
  auto r = test_support::run({"sqlite3", "-batch", file.string()}, sql);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// The file comes from the sqlite3 program, so the factory is tested on a database it did not write
// itself.
fs::path shell_db(const std::string& sql) {
  auto file = test_support::fresh_dir("db") / "t.db";
  shell(file, sql);
  return file;
}

}  // namespace

TEST(Db, OpenModesNeverCreateWhereTheFileMustExist) {
  auto dir = test_support::fresh_dir("db");
  for (auto mode : {db::OpenMode::MustExist, db::OpenMode::ReadOnly, db::OpenMode::ReadOnlyImmutable}) {
    auto conn = db::open(dir / "missing.db", mode);
    ASSERT_FALSE(conn);
    // The message has to name the full path, because SQLite's own text for a failed open does not.
    EXPECT_NE(conn.error().find((dir / "missing.db").string()), std::string::npos) << conn.error();
  }
  EXPECT_TRUE(fs::is_empty(dir));

  auto created = db::open(dir / "new.db", db::OpenMode::CreateOrOpen);
  ASSERT_TRUE(created) << created.error();
  // SQLite may put off touching the file until it is first used, so a table is created before
  // looking for it.
  ASSERT_TRUE(db::execute(*created, "CREATE TABLE t(x)"));
  EXPECT_TRUE(fs::exists(dir / "new.db"));
}

TEST(Db, EveryConnectionEnforcesForeignKeysWithoutRecursiveTriggers) {
  auto file = shell_db(
      "CREATE TABLE p(id TEXT PRIMARY KEY);"
      "CREATE TABLE c(id TEXT PRIMARY KEY, p TEXT REFERENCES p(id) ON DELETE CASCADE);"
      "INSERT INTO p VALUES('a'); INSERT INTO c VALUES('x','a');");
  for (auto mode : {db::OpenMode::MustExist, db::OpenMode::ReadOnly, db::OpenMode::ReadOnlyImmutable}) {
    auto conn = db::open(file, mode);
    ASSERT_TRUE(conn) << conn.error();
    auto rows = db::query(*conn, "SELECT * FROM pragma_foreign_keys, pragma_recursive_triggers");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ((*rows)[0], (db::Row{int64_t{1}, int64_t{0}}));
  }
  auto conn = db::open(file, db::OpenMode::MustExist);
  // No row in p has the id 'nope', so the insert fails if the keys are enforced.
  auto bad = db::execute(*conn, "INSERT INTO c VALUES('y', 'nope')");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("FOREIGN KEY"), std::string::npos) << bad.error();
  // Deleting the parent takes its child along through ON DELETE CASCADE, which also depends on
  // that setting.
  ASSERT_TRUE(db::execute(*conn, "DELETE FROM p"));
  EXPECT_EQ(shell(file, "SELECT count(*) FROM c;"), "0\n");
}

TEST(Db, ReadOnlyConnectionsWriteNothing) {
  auto file = shell_db("CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  for (auto mode : {db::OpenMode::ReadOnly, db::OpenMode::ReadOnlyImmutable}) {
    auto conn = db::open(file, mode);
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_FALSE(db::execute(*conn, "INSERT INTO t VALUES(2)"));
  }
  // The failed inserts are confirmed from outside: the one original row is still alone.
  EXPECT_EQ(shell(file, "SELECT count(*) FROM t;"), "1\n");
}

TEST(Db, ImmutableOpenHandlesPathsThatNeedEscaping) {
  // SQLite takes the immutable flag through a file URI, where "?" starts the parameters, "#" the
  // fragment and "%" an escape. Unescaped, this folder name would cut the path at "a b".
  auto dir = test_support::fresh_dir("db") / "a b?c#d%e";
  fs::create_directories(dir);
  shell(dir / "x.db", "CREATE TABLE t(x); INSERT INTO t VALUES(7);");
  auto conn = db::open(dir / "x.db", db::OpenMode::ReadOnlyImmutable);
  ASSERT_TRUE(conn) << conn.error();
  auto rows = db::query(*conn, "SELECT x FROM t");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)[0][0], db::Value{int64_t{7}});
}

TEST(Db, ValuesRoundTripByIndex) {
  auto conn = db::open(test_support::fresh_dir("db") / "v.db", db::OpenMode::CreateOrOpen);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(db::execute(*conn, "CREATE TABLE t(a, b, c, d, e, f)"));
  // Covers the values that are easily lost: text with a NUL in the middle, given with its length
  // of 3, a blob with a zero byte, and an empty blob.
  std::vector<db::Value> values = {nullptr, int64_t{-5}, 2.5, std::string("t\0x", 3), db::Blob{{0, 255}}, db::Blob{}};
  // Placeholders out of order still bind by their number.
  auto n = db::execute(*conn, "INSERT INTO t(f, e, d, c, b, a) VALUES(?6, ?5, ?4, ?3, ?2, ?1)", values);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1);
  // typeof tells an empty blob from NULL. SQLite binds NULL when it is given a null pointer for a
  // blob, so an empty one needs care.
  auto rows = db::query(*conn, "SELECT a, b, c, d, e, f, typeof(f) FROM t");
  ASSERT_TRUE(rows) << rows.error();
  auto expected = values;
  expected.push_back(std::string("blob"));
  EXPECT_EQ((*rows)[0], expected);
}

TEST(Db, StatementErrorsAreErrorsNeverShortResults) {
  auto conn = db::open(test_support::fresh_dir("db") / "e.db", db::OpenMode::CreateOrOpen);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(db::exec_script(*conn, "CREATE TABLE t(x); INSERT INTO t VALUES(1),(2),(3),(4);"));
  // The third row fails at run time, after two rows were already produced.
  auto rows = db::query(*conn, "SELECT CASE WHEN x = 3 THEN abs(-9223372036854775807 - 1) ELSE x END FROM t ORDER BY x");
  // The expression gives the smallest 64-bit integer, whose absolute value does not fit. A loop
  // that took any end of stepping for success would return rows 1 and 2 as the full result.
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().find("integer overflow"), std::string::npos) << rows.error();

  struct Case {
    const char* sql;
    const char* error_part;
  };
  for (auto c : std::vector<Case>{{"SELECT * FROM nowhere", "no such table"},
                                  {"SELECT 1; SELECT 2", "one SQL statement"},
                                  {"  -- only a comment", "no SQL statement"},
                                  {"SELEC 1", "syntax error"}}) {
    auto r = db::query(*conn, c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.sql << ": " << r.error();
  }
  // A trailing semicolon and comment are one statement.
  EXPECT_TRUE(db::query(*conn, "SELECT 1; -- done"));
}

TEST(Db, TransactionCommitsAllOrNothing) {
  auto file = test_support::fresh_dir("db") / "tx.db";
  auto conn = db::open(file, db::OpenMode::CreateOrOpen);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(db::execute(*conn, "CREATE TABLE t(x PRIMARY KEY)"));
  // The first insert succeeds and the second breaks the primary key. A count of 0 below shows that
  // the first was rolled back with it.
  auto failed = db::transaction(*conn, [](db::Connection& c) -> Status {
    if (auto r = db::execute(c, "INSERT INTO t VALUES(1)"); !r) return fail(r.error());
    if (auto r = db::execute(c, "INSERT INTO t VALUES(1)"); !r) return fail(r.error());
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("UNIQUE"), std::string::npos);
  EXPECT_EQ(shell(file, "SELECT count(*) FROM t;"), "0\n");

  // The same connection works again after the rollback, so no transaction was left open.
  auto done = db::transaction(*conn, [](db::Connection& c) -> Status {
    if (auto r = db::execute(c, "INSERT INTO t VALUES(?1)", {int64_t{2}}); !r) return fail(r.error());
    return {};
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(shell(file, "SELECT x FROM t;"), "2\n");
}
