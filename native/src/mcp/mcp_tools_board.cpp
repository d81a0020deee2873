/*
 * Keeps cards in tavrin_tasks and their agents in tavrin_agents, and serves tool calls that read
 * or change them. A handler checks its required arguments before it opens a connection, then
 * answers with compact JSON or a failed Result. An argument of the wrong JSON type takes another
 * way out, as a thrown tool_args::WrongType. New cards and agents start 'idle' and are placed
 * behind the last one in their column or task through next_position. Creating and moving pass the
 * column through is_placeable, which leaves out 'running', while decompose writes its cards to
 * 'backlog'.
 */
#include "mcp/mcp_tools_board.hpp"

#include "mcp/mcp_server.hpp"
#include "mcp/mcp_tools_common.hpp"
#include "util/text.hpp"
#include "util/ulid.hpp"

namespace mcp_server {
namespace {

using nlohmann::json;

// Counted in characters, not bytes; shortened applies it to the output of agents.
constexpr size_t kOutputChars = 4000;
// Binds, in order, id, title, prompt, column, position, parent id and time. The time fills both
// created_at and updated_at. tool_tavrin_create_task passes null as parent, tool_tavrin_decompose
// the id of the card being split.
constexpr const char* kInsertTask =
    "INSERT INTO tavrin_tasks (id, title, prompt, column_id, position, status, parent_id, created_by, created_at, "
    "updated_at, dispatched_at) VALUES (?1, ?2, ?3, ?4, ?5, 'idle', ?6, 'lumis', ?7, ?7, NULL)";
// Ends in a space because the caller appends WHERE or ORDER BY straight after it.
// tool_tavrin_list_tasks reads the columns by index, six texts and then the agent count, so a
// change of order here must be repeated there.
constexpr const char* kTaskSummary =
    "SELECT id, title, prompt, column_id, status, created_by, (SELECT COUNT(*) FROM tavrin_agents a WHERE a.task_id = "
    "tavrin_tasks.id) FROM tavrin_tasks ";

// An exact comparison without trimming or case folding, so "Ready" is refused. "running" is left
// out on purpose, which keeps creating and moving from dispatching a card.
bool is_placeable(std::string_view column) {
  return column == "backlog" || column == "ready" || column == "review" || column == "done" || column == "blocked";
}

// A missing value, a null and a blank string come out alike as "", so callers test for empty and
// not for presence. A value that is not a string still throws WrongType.
std::string trimmed_or_empty(const json& args, std::string_view key) {
  auto v = tool_args::text(args, key);
  return v ? text::trim(*v) : std::string();
}

// Where a new card or agent goes: after the last one; 0 when that cannot be read.
int64_t next_position(db::Connection& conn, std::string_view sql, const std::string& key) {
  // The statement must take one key and yield one number. Both statements used here wrap MAX in
  // COALESCE, so an empty column or task gives 0 and one whose highest position is 4 gives 5.
  auto rows = db::query(conn, sql, {key});
  if (!rows || rows->empty()) return 0;
  return row_int(rows->front(), 0).value_or(0);
}

constexpr std::string_view kNextInColumn = "SELECT COALESCE(MAX(position) + 1, 0) FROM tavrin_tasks WHERE column_id = ?1";

Result<bool> task_exists(db::Connection& conn, const std::string& id) {
  auto rows = db::query(conn, "SELECT COUNT(*) FROM tavrin_tasks WHERE id = ?1", {id});
  if (!rows) return fail(rows.error());
  return !rows->empty() && row_int(rows->front(), 0).value_or(0) > 0;
}

// Cuts on a character boundary, so that a multi-byte character is not split and the text stays
// valid UTF-8 if it was before.
std::string shortened(const std::string& s) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is C3 A9, and only
    // C3 adds to chars.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Here i is the first byte of character 4001, so the cut keeps exactly 4000 characters. A text
    // of exactly 4000 never gets here and is returned whole, without the marker.
    if (chars == kOutputChars) return s.substr(0, i) + "…[truncated]";
    ++chars;
  }
  return s;
}

}  // namespace

// Without a column the cards of the whole board are listed, grouped by column. A column name is
// not checked against the known ones, so an unknown one gives an empty list and no error.
Result<std::string> tool_tavrin_list_tasks(const json& args) {
  auto column = tool_args::text(args, "column");
  auto conn = open_db();
  if (!conn) return fail(conn.error());
  auto rows = column ? db::query(*conn, std::string(kTaskSummary) + "WHERE column_id = ?1 ORDER BY position, created_at", {*column})
                     : db::query(*conn, std::string(kTaskSummary) + "ORDER BY column_id, position, created_at");
  if (!rows) return fail(rows.error());
  json tasks = json::array();
  for (const auto& row : *rows) {
    const std::string* t[6];
    bool readable = true;
    // The pointers refer to strings inside rows, so rows must outlive their use. After the first
    // column that is not text the && stops further reads and leaves later pointers unset, which is
    // why readable is tested before any of them is used.
    for (size_t i = 0; i < 6; ++i) readable = readable && (t[i] = row_text(row, i));
    auto count = row_int(row, 6);
    // A row with an unexpected type is passed over, so one such row does not fail the whole list.
    if (!readable || !count) continue;
    tasks.push_back(json{{"agent_count", *count},
                         {"column", *t[3]},
                         {"created_by", *t[5]},
                         {"id", *t[0]},
                         {"prompt", *t[2]},
                         {"status", *t[4]},
                         {"title", *t[1]}});
  }
  return compact(json{{"tasks", std::move(tasks)}});
}

// Reads the card first and then its agents, so an unknown id is reported as an error and not as a
// card without agents.
Result<std::string> tool_tavrin_get_task(const json& args) {
  auto id = tool_args::text(args, "id");
  if (!id) return fail("id required");
  auto conn = open_db();
  if (!conn) return fail(conn.error());
  auto task_rows = db::query(*conn, "SELECT id, title, prompt, column_id, status, created_by FROM tavrin_tasks WHERE id = ?1", {*id});
  if (!task_rows) return fail(task_rows.error());
  const std::string* t[6];
  // An empty result starts the flag at false, which skips the loop and its call to front(). A card
  // with a column that is not text ends in the same "no task" answer.
  bool readable = !task_rows->empty();
  for (size_t i = 0; readable && i < 6; ++i) readable = (t[i] = row_text(task_rows->front(), i));
  if (!readable) return fail("no task with id: " + *id);
  json task{{"column", *t[3]}, {"created_by", *t[5]}, {"id", *t[0]}, {"prompt", *t[2]}, {"status", *t[4]}, {"title", *t[1]}};

  auto agent_rows = db::query(
      *conn, "SELECT id, label, prompt, status, output, error FROM tavrin_agents WHERE task_id = ?1 ORDER BY position, created_at",
      {*id});
  if (!agent_rows) return fail(agent_rows.error());
  json agents = json::array();
  for (const auto& row : *agent_rows) {
    const std::string* a[6];
    bool ok = true;
    for (size_t i = 0; ok && i < 6; ++i) ok = (a[i] = row_text(row, i));
    if (!ok) continue;
    agents.push_back(json{{"error", *a[5]},
                          {"id", *a[0]},
                          {"label", *a[1]},
                          {"output", shortened(*a[4])},
                          {"prompt", *a[2]},
                          {"status", *a[3]}});
  }
  return compact(json{{"agents", std::move(agents)}, {"task", std::move(task)}});
}

// Title and column are checked before the id is made and the database opened, so a refused call
// leaves nothing behind. The title is trimmed before the blank test, so "  " is refused and " Plan
// " is stored as "Plan".
Result<std::string> tool_tavrin_create_task(const json& args) {
  auto title_arg = tool_args::text(args, "title");
  if (!title_arg) return fail("title required");
  std::string title = text::trim(*title_arg);
  if (title.empty()) return fail("title cannot be blank");
  std::string prompt = trimmed_or_empty(args, "prompt");
  std::string column = tool_args::text(args, "column").value_or("backlog");
  if (!is_placeable(column)) {
    return fail("invalid column: " + column + " — LUMIS cannot create in 'running' (dispatch is approval-gated)");
  }
  std::string id = ulid::generate();
  int64_t now = chrono_like_millis();
  auto conn = open_db();
  if (!conn) return fail(conn.error());
  int64_t position = next_position(*conn, kNextInColumn, column);
  // The null is the parent id: a card made here belongs to no other card.
  auto inserted = db::execute(*conn, kInsertTask, {id, title, prompt, column, position, nullptr, now});
  if (!inserted) return fail("insert task: " + inserted.error());
  return compact(json{{"column", column}, {"id", id}, {"ok", true}});
}

// Prompt and label are optional and stored as empty strings when left out. The task is looked up
// before the insert, so an agent is not added to a task that is not there.
Result<std::string> tool_tavrin_add_agent(const json& args) {
  auto task_id = tool_args::text(args, "task_id");
  if (!task_id) return fail("task_id required");
  std::string prompt = trimmed_or_empty(args, "prompt");
  std::string label = trimmed_or_empty(args, "label");
  auto conn = open_db();
  if (!conn) return fail(conn.error());
  auto exists = task_exists(*conn, *task_id);
  if (!exists || !*exists) return fail("no task with id: " + *task_id);
  std::string id = ulid::generate();
  int64_t now = chrono_like_millis();
  // Agents are numbered within their own task, so the key is the task id and not a column.
  int64_t position = next_position(*conn, "SELECT COALESCE(MAX(position) + 1, 0) FROM tavrin_agents WHERE task_id = ?1", *task_id);
  auto inserted = db::execute(*conn,
                              "INSERT INTO tavrin_agents (id, task_id, label, prompt, status, output, error, session_id, "
                              "position, created_at, updated_at, started_at, finished_at) VALUES (?1, ?2, ?3, ?4, 'idle', "
                              "'', '', NULL, ?5, ?6, ?6, NULL, NULL)",
                              {id, *task_id, label, prompt, position, now});
  if (!inserted) return fail("insert agent: " + inserted.error());
  return compact(json{{"id", id}, {"ok", true}, {"task_id", *task_id}});
}

// Writes only the fields that were passed. Presence decides, not content: an empty prompt clears
// the stored one, while null or a missing key leaves it as it is.
Result<std::string> tool_tavrin_update_task(const json& args) {
  auto id = tool_args::text(args, "id");
  if (!id) return fail("id required");
  auto title = tool_args::text(args, "title");
  auto prompt = tool_args::text(args, "prompt");
  if (!title && !prompt) return fail("nothing to update — pass title and/or prompt");
  int64_t now = chrono_like_millis();
  auto conn = open_db();
  if (!conn) return fail(conn.error());
  Result<int64_t> changed;
  // Each statement numbers its own parameters, so the time is ?4 when both fields change and ?3
  // when one does. The value lists must follow that order.
  if (title && prompt) {
    changed = db::execute(*conn, "UPDATE tavrin_tasks SET title = ?2, prompt = ?3, updated_at = ?4 WHERE id = ?1", {*id, *title, *prompt, now});
  } else if (title) {
    changed = db::execute(*conn, "UPDATE tavrin_tasks SET title = ?2, updated_at = ?3 WHERE id = ?1", {*id, *title, now});
  } else {
    changed = db::execute(*conn, "UPDATE tavrin_tasks SET prompt = ?2, updated_at = ?3 WHERE id = ?1", {*id, *prompt, now});
  }
  if (!changed) return fail("update task: " + changed.error());
  // SQLite counts the rows an UPDATE matches even when the new values equal the old ones, so 0
  // means that no card has this id.
  if (*changed == 0) return fail("no task with id: " + *id);
  return compact(json{{"id", *id}, {"ok", true}});
}

// Moving puts the card at the end of the target column and leaves the positions of the others
// alone.
Result<std::string> tool_tavrin_move_task(const json& args) {
  auto id = tool_args::text(args, "id");
  if (!id) return fail("id required");
  auto column = tool_args::text(args, "column");
  if (!column) return fail("column required");
  // Tested ahead of is_placeable, which would refuse "running" too, so that the agent is told to
  // use 'ready' instead of getting the plain "invalid column" text.
  if (*column == "running") {
    return fail(
        "LUMIS can't move a task to 'running' — dispatching the swarm is approval-gated. Move it to 'ready' and the "
        "user will dispatch.");
  }
  if (!is_placeable(*column)) return fail("invalid column: " + *column);
  int64_t now = chrono_like_millis();
  auto conn = open_db();
  if (!conn) return fail(conn.error());
  // The maximum includes the card itself when it is already in this column. With cards at 0, 1 and
  // 2, moving the first to its own column gives it 3, which puts it last and leaves a gap at 0.
  int64_t position = next_position(*conn, kNextInColumn, *column);
  auto changed = db::execute(*conn, "UPDATE tavrin_tasks SET column_id = ?2, position = ?3, updated_at = ?4 WHERE id = ?1",
                             {*id, *column, position, now});
  if (!changed) return fail("move task: " + changed.error());
  if (*changed == 0) return fail("no task with id: " + *id);
  return compact(json{{"column", *column}, {"id", *id}, {"ok", true}});
}

// Creates one 'backlog' card for each sub-task with a title and answers with the new ids in the
// order given.
Result<std::string> tool_tavrin_decompose(const json& args) {
  auto parent_id = tool_args::text(args, "parent_id");
  if (!parent_id) return fail("parent_id required");
  const json* subtasks = tool_args::array(args, "subtasks");
  if (!subtasks) return fail("subtasks (array) required");
  if (subtasks->empty()) return fail("subtasks is empty");
  auto conn = open_db();
  if (!conn) return fail(conn.error());

  json created = json::array();
  // One transaction: either every sub-task card is there or none is.
  auto done = db::transaction(*conn, [&](db::Connection& c) -> Status {
    auto exists = task_exists(c, *parent_id);
    if (!exists || !*exists) return fail("no parent task with id: " + *parent_id);
    int64_t now = chrono_like_millis();
    // Read once and then counted up in the loop, so the new cards stay together in the order of
    // the array.
    int64_t position = next_position(c, kNextInColumn, "backlog");
    for (size_t i = 0; i < subtasks->size(); ++i) {
      const json& sub = (*subtasks)[i];
      std::string title, prompt;
      try {
        title = trimmed_or_empty(sub, "title");
        prompt = trimmed_or_empty(sub, "prompt");
      } catch (const tool_args::WrongType& e) {
        // Rethrown with the index, because a bare "title must be a string" would not tell which
        // element is wrong. For the third one the key becomes "subtasks[2].title".
        throw tool_args::WrongType("subtasks[" + std::to_string(i) + "]." + e.key, e.kind);
      }
      // An element without a title is passed over and takes no position. If the next free position
      // is 4 and the second of three titles is blank, the cards get 4 and 5. An element that is
      // not an object has no keys and is passed over too.
      if (title.empty()) continue;
      std::string id = ulid::generate();
      auto inserted = db::execute(c, kInsertTask, {id, title, prompt, "backlog", position, *parent_id, now});
      if (!inserted) return fail("insert task: " + inserted.error());
      created.push_back(id);
      ++position;
    }
    return {};
  });
  // Must come before created is reported, since the list may already hold ids from a transaction
  // that then failed.
  if (!done) return fail(done.error());
  return compact(json{{"created", std::move(created)}, {"ok", true}, {"parent_id", *parent_id}});
}

}  // namespace mcp_server
