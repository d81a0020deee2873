// Board tools on a migrated database, rows read back by the sqlite3 shell.
#include "mcp_tools_fixture.hpp"

using namespace mcp_tools_fixture;

namespace {

// Calls the board tools through the real server process and compares both the answers and the
// stored rows, so that a correct reply with a wrong write still fails. Each test has a database of
// its own, and the id a create call returns is passed to the calls after it, which makes the steps
// depend on their order. Refusals are compared by their exact text. This constant is the tail of
// one such text, put after the rejected column's name.
const std::string kCreateRunning = " — LUMIS cannot create in 'running' (dispatch is approval-gated)";

struct BoardTest : ::testing::Test {
  // The line below builds the environment from this path, so the two must keep their order.
  fs::path db = migrated_db();
  std::vector<std::string> env{"VORNE_DB_PATH=" + db.string()};
};

TEST_F(BoardTest, CreateMoveAndUpdateCards) {
  // Takes position 4 in the backlog, so the card made next must land on 5.
  sqlite(db, "INSERT INTO tavrin_tasks (id, title, column_id, position, created_at, updated_at) VALUES ('u1', 'mine', 'backlog', 4, 1, 1);");
  // No column is given, which means the backlog; the blanks around both texts are gone in the
  // stored row.
  json made = ok("vorne_tavrin_create_task", {{"title", " Write docs "}, {"prompt", " do it "}}, env);
  EXPECT_EQ(made["column"], "backlog");
  std::string id = made["id"];
  // The comparisons print 1 when true: no parent, not dispatched, and one time used for both
  // created_at and updated_at.
  EXPECT_EQ(sqlite(db, "SELECT title, prompt, column_id, position, status, parent_id IS NULL, created_by, dispatched_at IS NULL, "
                       "created_at = updated_at FROM tavrin_tasks WHERE id = '" + id + "';"),
            "Write docs|do it|backlog|5|idle|1|lumis|1|1\n");

  EXPECT_EQ(error("vorne_tavrin_create_task", {{"title", "x"}, {"column", "running"}}, env), "invalid column: running" + kCreateRunning);
  // A title of blanks and a missing title are told apart by their messages.
  EXPECT_EQ(error("vorne_tavrin_create_task", {{"title", "  "}}, env), "title cannot be blank");
  EXPECT_EQ(error("vorne_tavrin_create_task", json::object(), env), "title required");

  EXPECT_EQ(ok("vorne_tavrin_move_task", {{"id", id}, {"column", "done"}}, env), json({{"column", "done"}, {"id", id}, {"ok", true}}));
  // The "done" column was empty, so the card starts there at 0 instead of keeping its 5. Moving
  // leaves the status alone.
  EXPECT_EQ(sqlite(db, "SELECT column_id, position, status FROM tavrin_tasks WHERE id = '" + id + "';"), "done|0|idle\n");
  EXPECT_EQ(error("vorne_tavrin_move_task", {{"id", id}, {"column", "running"}}, env),
            "LUMIS can't move a task to 'running' — dispatching the swarm is approval-gated. Move it to 'ready' and the user will dispatch.");
  // Column names are matched with their case, so "Ready" is not "ready".
  EXPECT_EQ(error("vorne_tavrin_move_task", {{"id", id}, {"column", "Ready"}}, env), "invalid column: Ready");
  EXPECT_EQ(error("vorne_tavrin_move_task", {{"id", "zz"}, {"column", "ready"}}, env), "no task with id: zz");
  EXPECT_EQ(error("vorne_tavrin_move_task", {{"id", id}}, env), "column required");

  // Update stores the texts as given, blanks included.
  EXPECT_EQ(ok("vorne_tavrin_update_task", {{"id", id}, {"title", "   "}}, env), json({{"id", id}, {"ok", true}}));
  // The brackets make the stored blanks visible. The prompt was not passed and keeps its old
  // value.
  EXPECT_EQ(sqlite(db, "SELECT '[' || title || ']', prompt FROM tavrin_tasks WHERE id = '" + id + "';"), "[   ]|do it\n");
  // The answer is dropped, but ok() still fails the test if the call returns an error.
  ok("vorne_tavrin_update_task", {{"id", id}, {"prompt", "p2"}, {"title", "T"}}, env);
  EXPECT_EQ(sqlite(db, "SELECT title, prompt FROM tavrin_tasks WHERE id = '" + id + "';"), "T|p2\n");
  EXPECT_EQ(error("vorne_tavrin_update_task", {{"id", id}}, env), "nothing to update — pass title and/or prompt");
  EXPECT_EQ(error("vorne_tavrin_update_task", {{"id", "zz"}, {"title", "x"}}, env), "no task with id: zz");
}

TEST_F(BoardTest, AgentsListingAndReading) {
  std::string id = ok("vorne_tavrin_create_task", {{"title", "T"}, {"column", "ready"}}, env)["id"];
  // Only the label is given here and only the prompt in the next agent, so each row shows what a
  // missing text turns into.
  json agent = ok("vorne_tavrin_add_agent", {{"task_id", id}, {"label", " a "}}, env);
  EXPECT_EQ(agent["task_id"], id);
  ok("vorne_tavrin_add_agent", {{"task_id", id}, {"prompt", "second"}}, env);
  // The shell prints NULL and empty text alike, so the columns that must be NULL are tested with
  // IS NULL. Positions count up from 0 within the card.
  EXPECT_EQ(sqlite(db, "SELECT label, prompt, status, output, error, session_id IS NULL, position, started_at IS NULL FROM tavrin_agents "
                       "WHERE task_id = '" + id + "' ORDER BY position;"),
            "a||idle|||1|0|1\n|second|idle|||1|1|1\n");
  EXPECT_EQ(error("vorne_tavrin_add_agent", {{"task_id", "zz"}}, env), "no task with id: zz");
  // The refused agent left no row behind.
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM tavrin_agents;"), "2\n");

  // SQLite's printf repeats the character 5000 times, which is over the 4000 that reading returns.
  // The doubled quote stores the column name it's.
  sqlite(db, "UPDATE tavrin_agents SET output = printf('%.*c', 5000, 'x') WHERE position = 0;"
             "INSERT INTO tavrin_tasks (id, title, column_id, created_at, updated_at) VALUES ('q', 'quoted', 'it''s', 1, 1);");
  json got = ok("vorne_tavrin_get_task", {{"id", id}}, env);
  // The whole object is compared, so an added or missing key fails too.
  EXPECT_EQ(got["task"], json({{"column", "ready"}, {"created_by", "lumis"}, {"id", id}, {"prompt", ""}, {"status", "idle"}, {"title", "T"}}));
  // Stops the test here on a wrong size, since the lines below index into the list.
  ASSERT_EQ(got["agents"].size(), 2u);
  EXPECT_EQ(got["agents"][0]["output"], std::string(4000, 'x') + "…[truncated]");
  EXPECT_EQ(got["agents"][1]["prompt"], "second");
  EXPECT_EQ(error("vorne_tavrin_get_task", {{"id", "zz"}}, env), "no task with id: zz");

  json all = ok("vorne_tavrin_list_tasks", json::object(), env);
  ASSERT_EQ(all["tasks"].size(), 2u);
  // The card with the two agents comes second, after q.
  EXPECT_EQ(all["tasks"][1]["agent_count"], 2);
  // The column is a bound value: a quote inside is part of the name.
  EXPECT_EQ(ok("vorne_tavrin_list_tasks", {{"column", "it's"}}, env)["tasks"][0]["id"], "q");
  EXPECT_EQ(ok("vorne_tavrin_list_tasks", {{"column", "' OR ''='"}}, env)["tasks"], json::array());
  EXPECT_EQ(ok("vorne_tavrin_list_tasks", {{"column", "ready"}}, env)["tasks"].size(), 1u);
}

TEST_F(BoardTest, DecomposeIsAllOrNothing) {
  // The parent is in "review" and the backlog already reaches position 6, so the sub-tasks show
  // which column and which numbering they follow.
  sqlite(db, "INSERT INTO tavrin_tasks (id, title, column_id, position, created_at, updated_at) VALUES ('p', 'parent', 'review', 0, 1, 1),"
             "('b', 'other', 'backlog', 6, 1, 1);");
  // Of the four entries, the blank title and the bare string "x" are skipped without failing the
  // call.
  json done = ok("vorne_tavrin_decompose",
                 {{"parent_id", "p"}, {"subtasks", json::array({{{"title", "a"}, {"prompt", " pa "}}, {{"title", " "}}, "x", {{"title", "b"}}})}},
                 env);
  ASSERT_EQ(done["created"].size(), 2u);
  EXPECT_EQ(done["parent_id"], "p");
  // Sub-tasks go to the backlog, not to the parent's column. Skipped entries use up no position: a
  // gets 7 and b gets 8.
  EXPECT_EQ(sqlite(db, "SELECT title, prompt, column_id, position, parent_id, created_by FROM tavrin_tasks WHERE parent_id = 'p' ORDER BY position;"),
            "a|pa|backlog|7|p|lumis\nb||backlog|8|p|lumis\n");
  // One time is shared by the sub-tasks of a call.
  EXPECT_EQ(sqlite(db, "SELECT count(DISTINCT created_at) FROM tavrin_tasks WHERE parent_id = 'p';"), "1\n");

  EXPECT_EQ(error("vorne_tavrin_decompose", {{"parent_id", "zz"}, {"subtasks", json::array({{{"title", "a"}}})}}, env),
            "no parent task with id: zz");
  EXPECT_EQ(error("vorne_tavrin_decompose", {{"parent_id", "p"}, {"subtasks", json::array()}}, env), "subtasks is empty");
  EXPECT_EQ(error("vorne_tavrin_decompose", {{"parent_id", "p"}, {"subtasks", "a"}}, env), "subtasks must be an array");
  // Both arguments are wrong here, and the missing parent is the one reported.
  EXPECT_EQ(error("vorne_tavrin_decompose", {{"subtasks", json::array()}}, env), "parent_id required");

  // A sub-task the database refuses undoes the ones before it.
  sqlite(db, "CREATE TRIGGER refuse_boom BEFORE INSERT ON tavrin_tasks WHEN NEW.title = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // "fine" comes first and is accepted; the trigger then stops "boom", and its message follows the
  // "insert task: " prefix.
  EXPECT_EQ(error("vorne_tavrin_decompose", {{"parent_id", "p"}, {"subtasks", json::array({{{"title", "fine"}}, {{"title", "boom"}}})}}, env),
            "insert task: refused");
  // Still the two from the first call, so "fine" was rolled back as well.
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM tavrin_tasks WHERE parent_id = 'p';"), "2\n");
  // The board tools leave no trail of their own.
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM activity_log;"), "0\n");
}

}  // namespace
