// The page's SQL access, called as the shells route it, checked with the sqlite3 shell.
#include "store/sql_access.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "core/app_paths.hpp"
#include "store/migrations.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using json = sql_access::json;

// The sqlite3 program reads the file in a process of its own, so the tests see what was really
// written and not what the tested connection believes. A non-zero exit marks the test as failed
// but lets it go on. The output keeps its final newline and parts columns with "|", as the
// expected strings show.
std::string shell(const fs::path& file, const std::string& sql) {
  auto r = test_support::run({"sqlite3", "-batch", file.string()}, sql);
  EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.err;
  return r.out;
}

// Each test gets an application folder of its own, so each starts without a database.
class SqlAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv answers null for an unset variable, and a std::string can't take null. This relies on
    // the global environment in test_support.cpp, which sets XDG_DATA_HOME before the first test.
    saved_ = std::getenv("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", test_support::fresh_dir("xdg").c_str(), 1);
  }
  void TearDown() override {
    // The tests share the address "sqlite:vorne.db" while the file behind it changes with
    // XDG_DATA_HOME. A database left loaded here could answer the next test from the previous
    // folder.
    sql_access::close_all();
    ::setenv("XDG_DATA_HOME", saved_.c_str(), 1);
  }
  Result<json> call(std::string_view command, json args) { return sql_access::handle(command, args); }
  fs::path app_db() { return app_paths::config_dir() / "vorne.db"; }

 private:
  std::string saved_;
};

}  // namespace

TEST_F(SqlAccess, LoadingTheAppDatabaseCreatesAndMigratesIt) {
  auto loaded = call("plugin:sql|load", {{"db", "sqlite:vorne.db"}});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, "sqlite:vorne.db");
  ASSERT_TRUE(fs::exists(app_db()));
  // The history holds one row for each migration, 30 now, and min(success) is 1 only when none of
  // them is marked as failed. A new migration changes this 30 and the 31 in
  // ANewerDatabaseIsRefusedAndNeverRewritten.
  EXPECT_EQ(shell(app_db(), std::string("SELECT count(*), min(success) FROM ") + migrations::HISTORY_TABLE + ";"), "30|1\n");
  // Loading an address that is already loaded must succeed as well.
  EXPECT_TRUE(call("plugin:sql|load", {{"db", "sqlite:vorne.db"}}));

  // Other databases get no schema.
  ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:other.db"}}));
  // sqlite_schema lists tables, indexes, views and triggers, so 0 means that not even the
  // migration history was created.
  EXPECT_EQ(shell(app_paths::config_dir() / "other.db", "SELECT count(*) FROM sqlite_schema;"), "0\n");
}

TEST_F(SqlAccess, PlaceholdersBindByTheirNumber) {
  ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:vorne.db"}}));
  // The numbers are out of order on purpose. SQLite treats $3 as a name and gives it index 1
  // because it comes first, so binding by SQLite's index would put "Title" into id. Taken by
  // number, $3 is "N1", $1 is "Title", $2 is null, and $5 fills both time columns from one value.
  auto insert = call("plugin:sql|execute",
                     {{"db", "sqlite:vorne.db"},
                      {"query", "INSERT INTO notes(id, title, blocks_json, parent_id, created_at, updated_at, favorite) "
                                "VALUES ($3, $1, $4, $2, $5, $5, $6)"},
                      {"values", json::array({"Title", nullptr, "N1", json::array({json{{"type", "p"}}}), 1700000000000, true})}});
  ASSERT_TRUE(insert) << insert.error();
  EXPECT_EQ((*insert)["rowsAffected"], 1);
  // The note's own id is the text "N1"; lastInsertId is SQLite's numeric rowid, 1 for the first
  // note.
  EXPECT_EQ((*insert)["lastInsertId"], 1);
  // The shell prints NULL as nothing, which would look like an empty string, so quote() spells it
  // out. The array arrives as compact JSON text and true as 1.
  EXPECT_EQ(shell(app_db(), "SELECT id, title, blocks_json, quote(parent_id), created_at, updated_at, favorite FROM notes;"),
            "N1|Title|[{\"type\":\"p\"}]|NULL|1700000000000|1700000000000|1\n");

  auto rows = call("plugin:sql|select",
                   {{"db", "sqlite:vorne.db"},
                    {"query", "SELECT title, parent_id, favorite, 1.5 AS half, x'00ff' AS raw FROM notes WHERE id = $1 AND title = ?2"},
                    {"values", json::array({"N1", "Title"})}});
  ASSERT_TRUE(rows) << rows.error();
  // Comparing the dumped text checks the column order too: a json type that sorts its keys would
  // put favorite first. SQLite has no boolean, so favorite comes back as 1, and the blob x'00ff'
  // becomes the list of its byte values, 0 and 255.
  EXPECT_EQ(rows->dump(), R"([{"title":"Title","parent_id":null,"favorite":1,"half":1.5,"raw":[0,255]}])");

  // Comparing with a bound NULL matches nothing, as in SQL.
  auto none = call("plugin:sql|select", {{"db", "sqlite:vorne.db"}, {"query", "SELECT id FROM notes WHERE parent_id = $1"},
                                         {"values", json::array({nullptr})}});
  ASSERT_TRUE(none);
  // The note's parent_id is NULL, yet NULL = NULL isn't true in SQL. A select without rows answers
  // an empty array, not null.
  EXPECT_EQ(*none, json::array());

  auto update = call("plugin:sql|execute", {{"db", "sqlite:vorne.db"}, {"query", "UPDATE notes SET title = $1"},
                                            {"values", json::array({"New"})}});
  ASSERT_TRUE(update);
  EXPECT_EQ((*update)["rowsAffected"], 1);
  // A statement that changes no rows reports none, not the previous statement's count.
  auto ddl = call("plugin:sql|execute", {{"db", "sqlite:vorne.db"}, {"query", "CREATE TABLE scratch(x)"}});
  ASSERT_TRUE(ddl);
  // SQLite's change counter keeps the count of the last INSERT, UPDATE or DELETE, so reading it
  // after CREATE TABLE without a check would give the UPDATE's 1.
  EXPECT_EQ((*ddl)["rowsAffected"], 0);
}

TEST_F(SqlAccess, ErrorsReachTheCallerAsText) {
  // The database is loaded first so that the cases using it fail for their own reason and not with
  // "is not loaded".
  ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:vorne.db"}}));
  struct Case {
    const char* name;
    const char* command;
    json args;
    // Only this piece has to occur in the error, so the text around it may change.
    const char* error_part;
  };
  // In the "missing value" case SQLite numbers the lone $2 as its parameter 1, and the list does
  // hold one value. The error therefore shows that the number in the name is what counts. In the
  // "constraint" case one null fills both columns through the repeated $1.
  std::vector<Case> cases = {
      {"statement error", "plugin:sql|select", {{"db", "sqlite:vorne.db"}, {"query", "SELECT * FROM nowhere"}}, "no such table: nowhere"},
      {"constraint", "plugin:sql|execute",
       {{"db", "sqlite:vorne.db"}, {"query", "INSERT INTO tags VALUES ($1, $1)"}, {"values", json::array({nullptr})}},
       "NOT NULL constraint failed"},
      {"missing value", "plugin:sql|execute", {{"db", "sqlite:vorne.db"}, {"query", "SELECT $2"}, {"values", json::array({1})}},
       "no value for placeholder $2"},
      {"named placeholder", "plugin:sql|select", {{"db", "sqlite:vorne.db"}, {"query", "SELECT :x"}}, "unsupported placeholder :x"},
      {"two statements", "plugin:sql|execute", {{"db", "sqlite:vorne.db"}, {"query", "SELECT 1; SELECT 2"}}, "one SQL statement"},
      {"not loaded", "plugin:sql|select", {{"db", "sqlite:later.db"}, {"query", "SELECT 1"}}, "is not loaded"},
      {"outside the folder", "plugin:sql|load", {{"db", "sqlite:../x.db"}}, "inside the application folder"},
      {"absolute path", "plugin:sql|load", {{"db", "sqlite:/tmp/x.db"}}, "inside the application folder"},
      {"other scheme", "plugin:sql|load", {{"db", "postgres://x"}}, "unsupported database address"},
      {"values not a list", "plugin:sql|select", {{"db", "sqlite:vorne.db"}, {"query", "SELECT 1"}, {"values", "x"}},
       "invalid args `values` for command `plugin:sql|select`: expected an array"},
      {"no query", "plugin:sql|execute", {{"db", "sqlite:vorne.db"}}, "invalid args `query` for command `plugin:sql|execute`"},
      {"unknown command", "plugin:sql|drop", {{"db", "sqlite:vorne.db"}}, "Command plugin:sql|drop not found"},
  };
  for (auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
  // The refused select on later.db must not have created the file on its way to the error.
  EXPECT_FALSE(fs::exists(app_paths::config_dir() / "later.db"));
}

TEST_F(SqlAccess, AFailedBatchChangesNothing) {
  ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:vorne.db"}}));
  auto insert_tag = [](const char* id, const char* name) {
    return json{{"query", "INSERT INTO tags(id, name) VALUES ($1, $2)"}, {"values", json::array({id, name})}};
  };
  // The third insert repeats the name "one" and breaks the unique rule on tags.name after two
  // inserts have succeeded. A count of 0 below shows that those two were undone.
  auto failed = call("plugin:sql|batch", {{"db", "sqlite:vorne.db"},
                                          {"statements", json::array({insert_tag("a", "one"), insert_tag("b", "two"),
                                                                      insert_tag("c", "one"), insert_tag("d", "four")})}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("UNIQUE constraint failed: tags.name"), std::string::npos) << failed.error();
  EXPECT_EQ(shell(app_db(), "SELECT count(*) FROM tags;"), "0\n");

  auto done = call("plugin:sql|batch", {{"db", "sqlite:vorne.db"},
                                        {"statements", json::array({insert_tag("a", "one"), insert_tag("b", "two")})}});
  ASSERT_TRUE(done) << done.error();
  // A batch answers with one result per statement, in their order, so index 1 belongs to the
  // insert of "b".
  EXPECT_EQ(done->size(), 2u);
  EXPECT_EQ((*done)[1]["rowsAffected"], 1);
  EXPECT_EQ(shell(app_db(), "SELECT id FROM tags ORDER BY id;"), "a\nb\n");
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_TRUE(call("plugin:sql|execute", {{"db", "sqlite:vorne.db"}, {"query", "DELETE FROM tags"}}));
  EXPECT_EQ(shell(app_db(), "SELECT count(*) FROM tags;"), "0\n");

  // A statement that would end the batch's transaction early is refused, so nothing before it
  // becomes permanent.
  for (const char* control : {"COMMIT", "END", "ROLLBACK", "SAVEPOINT s", "RELEASE s", "BEGIN"}) {
    // If a COMMIT got through, the tag "a" would be permanent before the missing table stops the
    // batch, and the count would be 1. Looking for "not allowed" makes sure that the control
    // statement was refused, since the last statement would fail anyway, with another text.
    auto split = call("plugin:sql|batch",
                      {{"db", "sqlite:vorne.db"},
                       {"statements", json::array({insert_tag("a", "one"), json{{"query", control}},
                                                   json{{"query", "INSERT INTO no_such_table VALUES (1)"}}})}});
    ASSERT_FALSE(split) << control;
    EXPECT_NE(split.error().find("not allowed"), std::string::npos) << control << ": " << split.error();
    EXPECT_EQ(shell(app_db(), "SELECT count(*) FROM tags;"), "0\n") << control;
  }
  // The refusal covers batches only; a single execute may still use savepoints. RELEASE fails on a
  // connection without that savepoint, so both calls must reach the same one.
  EXPECT_TRUE(call("plugin:sql|execute", {{"db", "sqlite:vorne.db"}, {"query", "SAVEPOINT outside"}}));
  EXPECT_TRUE(call("plugin:sql|execute", {{"db", "sqlite:vorne.db"}, {"query", "RELEASE outside"}}));
}

TEST_F(SqlAccess, ANewerDatabaseIsRefusedAndNeverRewritten) {
  // db::open is called directly here, without a load before it, so the test makes the folder
  // itself.
  fs::create_directories(app_paths::config_dir());
  {
    // The inner block ends the connection's life before the shell writes to the file and its bytes
    // are read.
    auto conn = db::open(app_db(), db::OpenMode::CreateOrOpen);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(migrations::apply(*conn));
  }
  // Version 31 is one above the 30 known migrations. The row is marked as successful, so the
  // refusal comes from the version and not from a failed migration.
  shell(app_db(), std::string("INSERT INTO ") + migrations::HISTORY_TABLE +
                      " VALUES (31, 'from the future', CURRENT_TIMESTAMP, 1, zeroblob(48), 0);");
  // Read after the shell's insert, so the comparison at the end covers just what the load and the
  // select do to the file.
  auto bytes = test_support::read_file(app_db());

  auto loaded = call("plugin:sql|load", {{"db", "sqlite:vorne.db"}});
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("newer version"), std::string::npos) << loaded.error();
  // Every later call fails with the same text.
  auto later = call("plugin:sql|select", {{"db", "sqlite:vorne.db"}, {"query", "SELECT 1"}});
  ASSERT_FALSE(later);
  // The cause of the failed load is kept for the address; without that, the select would report
  // "is not loaded" instead.
  EXPECT_EQ(later.error(), loaded.error());
  EXPECT_EQ(test_support::read_file(app_db()), bytes);
}

TEST_F(SqlAccess, CloseAndTheAsyncEntry) {
  EXPECT_TRUE(sql_access::handles("plugin:sql|batch"));
  EXPECT_FALSE(sql_access::handles("read_file"));

  std::promise<Result<json>> answer;
  // The callback holds a reference to the local promise, which is sound because get() below waits
  // until the answer has been set. An answer that didn't come would hang the test.
  sql_access::handle_async("plugin:sql|load", {{"db", "sqlite:vorne.db"}}, [&](Result<json> r) { answer.set_value(std::move(r)); });
  auto loaded = answer.get_future().get();
  ASSERT_TRUE(loaded) << loaded.error();

  auto closed = call("plugin:sql|close", {{"db", "sqlite:vorne.db"}});
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, true);
  // A closed database isn't opened again by a select; it needs a new load, as the next step does.
  auto after = call("plugin:sql|select", {{"db", "sqlite:vorne.db"}, {"query", "SELECT 1"}});
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().find("is not loaded"), std::string::npos);

  ASSERT_TRUE(call("plugin:sql|load", {{"db", "sqlite:vorne.db"}}));
  std::promise<Result<json>> all_closed;
  // Without a "db" argument, close applies to the loaded databases as a whole, so vorne.db must be
  // gone afterwards.
  sql_access::handle_async("plugin:sql|close", json::object(), [&](Result<json> r) { all_closed.set_value(std::move(r)); });
  EXPECT_TRUE(all_closed.get_future().get());
  EXPECT_FALSE(call("plugin:sql|select", {{"db", "sqlite:vorne.db"}, {"query", "SELECT 1"}}));

  std::promise<Result<json>> refused;
  // A "db" that is a number must still be answered through the callback, or get() would wait
  // forever.
  sql_access::handle_async("plugin:sql|execute", {{"db", 5}}, [&](Result<json> r) { refused.set_value(std::move(r)); });
  EXPECT_FALSE(refused.get_future().get());
}
