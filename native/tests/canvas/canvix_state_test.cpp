/*
 * Runs batches of project state writes against a real SQLite file and compares the returned
 * message, or the rows left behind, with exact text. Tests start from a Profile, which points
 * XDG_DATA_HOME at a fresh folder and may create the database there. Some call commit_at with the
 * path; others go through the canvix_state_commit command, which is given no path and must find
 * the same file from the environment. Rows are read back with the sqlite3 shell, a separate
 * process, so what it shows has really been committed.
 */
#include "canvas/canvix_state.hpp"

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace fs = std::filesystem;
using canvix_state::StateWrite;
using nlohmann::json;

namespace {

// Has 26 characters. The key cases derive bad ids from it by dropping the first character, adding
// one, or ending it in U.
const std::string ID = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string REG = "{\"registry\":[]}";

// A configuration folder with a database holding `app_state`, made by the sqlite3 shell.
struct Profile {
  // Members are built in this order: env and db both read base, so base has to stay first.
  fs::path base = test_support::fresh_dir("state-home");
  test_support::EnvVar env{"XDG_DATA_HOME", base.string()};
  // Must match the path the command works out for itself; NeverCreatesTheDatabase compares that
  // path in the error text.
  fs::path db = base / "dev.vorne.davaduru" / "vorne.db";

  // With false, neither the file nor its parent folder exists.
  explicit Profile(bool with_db = true) {
    if (!with_db) return;
    fs::create_directories(db.parent_path());
    sql("CREATE TABLE app_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);");
  }
  // A failing shell command is recorded as a test failure, but the test goes on with whatever was
  // printed.
  std::string sql(const std::string& text) const {
    auto r = test_support::run({"sqlite3", db.string(), text});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // The shell separates columns with a bar, so a row reads key|=|value. Sorting by key keeps the
  // text independent of the order of insertion.
  std::string rows() const { return sql("SELECT key, '=', value FROM app_state ORDER BY key;"); }
};

// A write with a value stores it; one holding nullopt, as del builds it, removes the key.
StateWrite up(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
StateWrite del(std::string key) { return {std::move(key), std::nullopt}; }

std::string outcome(const Status& s) { return s ? "ok" : s.error(); }

// Gives arrays nested depth levels deep: nested(2) is "[[]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// The cases share one database, so accepted batches leave their rows for later cases. The first
// case stores a registry, yet a later batch with just a project is still refused: the registry has
// to be in the batch itself, before or after the other writes.
TEST(CanvixState, ChecksTheWholeBatchBeforeWriting) {
  Profile p;
  const std::string project = "canvix.project." + ID;
  const std::string size = "Invalid project transaction size", key = "Invalid project state key";
  const std::string registry = "Invalid project registry", bad_json = "Invalid project JSON";
  struct Case {
    std::vector<StateWrite> writes;
    std::string want;
  };
  // Five writes with bad keys report the size, so the count is tested before the keys. A repeated
  // `registry` member is judged by its last value, an escaped name counts once decoded, and a
  // nested one does not count. Naming one key twice in a batch is a key error. In the JSON, 1e400
  // overflows and is refused while 1e-400 passes, and 127 nested arrays pass while 128 do not. The
  // value with a NUL needs its explicit length 3, or the string would end before it.
  const std::vector<Case> cases = {
      {{up("canvix.projects", REG)}, "ok"},
      {{}, size},
      {{up("nope", "1"), up("nope2", "1"), up("nope3", "1"), up("nope4", "1"), up("nope5", "1")}, size},
      {{up(project, "{}")}, "Project transaction requires its registry"},
      {{up(project, "{}"), up("canvix.projects", REG)}, "ok"},
      {{del("canvix.projects")}, "Project registry cannot be deleted"},
      {{up("canvix.projects", "{\"registry\":{}}")}, registry},
      {{up("canvix.projects", "[]")}, registry},
      {{up("canvix.projects", "{}")}, registry},
      {{up("canvix.projects", "{\"registry\":[1,{}],\"other\":{\"registry\":5}}")}, "ok"},
      {{up("canvix.projects", "{\"regis\\u0074ry\":[]}")}, "ok"},
      {{up("canvix.projects", "{\"registry\":[],\"registry\":1}")}, registry},
      {{up("canvix.projects", "{\"a\":{\"registry\":[]}}")}, registry},
      {{up("canvix.fx." + ID.substr(1), "{}"), up("canvix.projects", REG)}, key},
      {{up("canvix.fx." + ID + "0", "{}"), up("canvix.projects", REG)}, key},
      {{up("canvix.fx.01ARZ3NDEKTSV4RRFFQ69G5FAU", "{}"), up("canvix.projects", REG)}, key},
      {{up("canvix.projectsX", REG)}, key},
      {{up("canvix.model.zzzzzzzzzzzzzzzzzzzzzzzzzz", "{}"), up("canvix.projects", REG)}, "ok"},
      {{del(project), up(project, "{}"), up("canvix.projects", REG)}, key},
      {{up("canvix.projects", "  {\"registry\":[]}\n")}, "ok"},
      {{up("canvix.projects", REG), up(project, "{}x")}, bad_json},
      {{up("canvix.projects", REG), up(project, "\f{}")}, bad_json},
      {{up("canvix.projects", REG), up(project, "")}, bad_json},
      {{up("canvix.projects", REG), up(project, "{} {}")}, bad_json},
      {{up("canvix.projects", REG), up(project, "[1,]")}, bad_json},
      {{up("canvix.projects", REG), up(project, "\"\\ud800\"")}, bad_json},
      {{up("canvix.projects", REG), up(project, "1e400")}, bad_json},
      {{up("canvix.projects", REG), up(project, "[1e-400,-0.5E+3,\"\\ud83d\\ude00\\n\"]")}, "ok"},
      {{up("canvix.projects", REG), up(project, std::string("{}\0", 3))}, bad_json},
      {{up("canvix.projects", REG), up(project, "[\"caf\xc3\xa9 \xf0\x9f\x8c\x85\"]")}, "ok"},
      {{up("canvix.projects", REG), up(project, "\"\xed\xa0\x80\"")}, bad_json},
      {{up("canvix.projects", REG), up(project, "\"\xff\"")}, bad_json},
      {{up("canvix.projects", REG), up(project, "\"\xe2\x82\"")}, bad_json},
      {{up("canvix.projects", REG), up(project, "[1,\xc3\xa9]")}, bad_json},
      {{up("canvix.projects", REG), up(project, nested(127))}, "ok"},
      {{up("canvix.projects", REG), up(project, nested(128))}, bad_json},
      {{up("canvix.projects", REG), del("canvix.fx." + ID)}, "ok"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Cut to 40 characters so that the deeply nested values do not flood a failure message.
    for (const auto& w : c.writes) shown += w.key + "=" + w.value.value_or("<delete>").substr(0, 40) + "; ";
    EXPECT_EQ(outcome(canvix_state::commit_at(p.db.string(), c.writes)), c.want) << shown;
  }
}

TEST(CanvixState, SizeCapCountsValuesInBatchOrder) {
  Profile p;
  const std::string fx = "canvix.fx." + ID, model = "canvix.model." + ID;
  // Exactly at the cap: a JSON string filling what the registry leaves.
  std::string fill = "\"" + std::string(canvix_state::BATCH_LIMIT - REG.size() - 2, 'a') + "\"";
  // REG has 15 bytes and fill has BATCH_LIMIT - 15, quotes included, so the values add up to the
  // limit exactly. Keys are therefore not counted.
  EXPECT_EQ(outcome(canvix_state::commit_at(p.db.string(), {up("canvix.projects", REG), up(fx, fill)})), "ok");
  // length() counts characters, which equals bytes here because the value is plain ASCII.
  EXPECT_EQ(p.sql("SELECT length(value) FROM app_state WHERE key='" + fx + "';"), std::to_string(fill.size()) + "\n");
  // Goes in after the opening quote, so the text stays valid JSON and is one byte too long.
  fill.insert(1, "a");
  EXPECT_EQ(outcome(canvix_state::commit_at(p.db.string(), {up("canvix.projects", REG), up(fx, fill)})),
            "Project transaction exceeds 64MB");
  // The first failing write decides.
  EXPECT_EQ(outcome(canvix_state::commit_at(p.db.string(), {up("canvix.projects", "{x"), up(fx, fill)})),
            "Invalid project JSON");
  // At BATCH_LIMIT + 2 bytes this exceeds the cap alone, so the batch fails on its first write,
  // before the malformed model value is reached.
  std::string over = "\"" + std::string(canvix_state::BATCH_LIMIT, 'a') + "\"";
  EXPECT_EQ(outcome(canvix_state::commit_at(p.db.string(), {up(fx, over), up(model, "{x"), up("canvix.projects", REG)})),
            "Project transaction exceeds 64MB");
}

TEST(CanvixState, CommandStoresTextAsGivenAndDecodesBothEntryShapes) {
  Profile p;
  // A lower-case id is accepted, and the rows below show that its key is stored without changing
  // case.
  const std::string lower = "canvix.project." + std::string("01arz3ndektsv4rrffq69g5fav");
  // An entry may be an object, whose extra members are ignored, or a [key, value] pair. A null
  // value means delete, and deleting a key that has no row succeeds.
  json writes = json::array({{{"key", "canvix.projects"}, {"value", " {\"registry\":[\"a\"]} "}, {"extra", 1}},
                             json::array({lower, "{\"name\":\"Poster\"}"}),
                             json::array({"canvix.fx." + ID, nullptr})});
  auto r = test_support::call("canvix_state_commit", {{"writes", writes}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  // The spaces around the registry survive, so the given text is stored and not a re-serialised
  // copy. The project row sorts first because '.' comes before 's'.
  EXPECT_EQ(p.rows(), "canvix.project.01arz3ndektsv4rrffq69g5fav|=|{\"name\":\"Poster\"}\n"
                      "canvix.projects|=| {\"registry\":[\"a\"]} \n");

  const std::string prefix = "invalid args `writes` for command `canvix_state_commit`: ";
  // Wrong entry shapes: a value that is an object or a number, a missing key, pairs of one and
  // three items, and a bare string.
  for (const json& bad : {json(json::array({{{"key", "canvix.projects"}, {"value", {{"registry", json::array()}}}}})),
                          json(json::array({{{"key", "canvix.projects"}, {"value", 5}}})),
                          json(json::array({{{"value", REG}}})),
                          json(json::array({json::array({"canvix.projects"})})),
                          json(json::array({json::array({"canvix.projects", REG, 1})})),
                          json(json::array({"canvix.projects"})),
                          json({{"key", "canvix.projects"}})}) {
    auto refused = test_support::call("canvix_state_commit", {{"writes", bad}});
    ASSERT_FALSE(refused) << bad.dump();
    EXPECT_TRUE(refused.error().starts_with(prefix)) << refused.error();
  }
  EXPECT_FALSE(test_support::call("canvix_state_commit", json::object()));
}

TEST(CanvixState, AFailingStatementLeavesNothingBehind) {
  Profile p;
  // The trigger makes SQLite refuse effect rows. RAISE(ABORT) undoes just the failing statement,
  // so earlier writes of the same transaction vanish only if the commit code rolls back.
  p.sql("INSERT INTO app_state VALUES ('canvix.projects', 'old');"
        "CREATE TRIGGER no_fx BEFORE INSERT ON app_state WHEN NEW.key LIKE 'canvix.fx.%' "
        "BEGIN SELECT RAISE(ABORT, 'effects are read-only'); END;");
  auto r = canvix_state::commit_at(p.db.string(), {up("canvix.projects", REG), up("canvix.project." + ID, "{}"),
                                                   up("canvix.fx." + ID, "{}")});
  EXPECT_EQ(outcome(r), "effects are read-only");
  // The old registry is back and no project row remains.
  EXPECT_EQ(p.rows(), "canvix.projects|=|old\n");
}

TEST(CanvixState, AHeldWriteLockEndsInTheBusyErrorAndChangesNothing) {
  Profile p;
  // The sqlite3 shell holds the write lock until its input says otherwise.
  FILE* shell = ::popen(("sqlite3 '" + p.db.string() + "' >/dev/null 2>&1").c_str(), "w");
  ASSERT_NE(shell, nullptr);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write.
  std::fputs("BEGIN IMMEDIATE;\n", shell);
  // The pipe is buffered, so without the flush the shell would not see the command yet.
  std::fflush(shell);
  bool held = false;
  for (int i = 0; i < 6000 && !held; ++i) {  // the shell may start slowly on a busy machine
    // A zero timeout makes the probe report a held lock at once instead of waiting for it.
    auto probe = db::open(p.db, db::OpenMode::MustExist, db::Options{.busy_timeout_ms = 0});
    ASSERT_TRUE(probe);
    // The probe failing to begin is the sign that the shell has the lock. If it begins, it must
    // roll back so as not to hold the lock itself.
    held = !db::exec_script(*probe, "BEGIN IMMEDIATE");
    if (!held) {
      (void)db::exec_script(*probe, "ROLLBACK");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(held) << "the shell never took the lock";
  auto r = test_support::call("canvix_state_commit", {{"writes", json::array({{{"key", "canvix.projects"}, {"value", REG}}})}});
  // Ends the shell before the assertions, since a failing ASSERT returns early and would leave it
  // running.
  std::fputs("ROLLBACK;\n.quit\n", shell);
  ::pclose(shell);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("database is locked"), std::string::npos) << r.error();
  EXPECT_EQ(p.rows(), "");
}

TEST(CanvixState, NeverCreatesTheDatabase) {
  Profile p(false);
  // The batch itself is valid, so the missing file is the sole reason to refuse.
  auto r = test_support::call("canvix_state_commit", {{"writes", json::array({{{"key", "canvix.projects"}, {"value", REG}}})}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "database file does not exist: " + p.db.string());
  EXPECT_FALSE(fs::exists(p.db));
  // Even a batch that would be refused reports the missing database first.
  auto refused = test_support::call("canvix_state_commit", {{"writes", json::array()}});
  EXPECT_EQ(refused ? "ok" : refused.error(), "database file does not exist: " + p.db.string());
}
