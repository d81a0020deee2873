/*
 * Stores how a board run starts and ends, announces it to the page and settles the task from its
 * agents' rows. Dispatch reads the startable agents, set_agent_running marks one, and finish_agent
 * stores its end state. maybe_finalize_task must come after finish_agent, because it judges by the
 * stored statuses and would still count the ending agent as running. Functions that take a
 * connection use the caller's; the others open their own, so runs share no connection, only the
 * activity counter.
 */
#include "agents/tavrin_store.hpp"

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "agents/tavrin_feed.hpp"
#include "core/app_paths.hpp"
#include "core/events.hpp"

namespace tavrin {

using json = nlohmann::json;

std::atomic<uint64_t> ACTIVITY_SEQ{0};

namespace {

// Both limits count code points, not bytes, since first_chars applies them.
constexpr std::size_t TITLE_CHARS = 200;
constexpr std::size_t SUMMARY_CHARS = 400;

// Null for SQL NULL as well as for a number. The pointer refers into the row, so the query result
// must outlive it.
const std::string* text_of(const db::Value& v) { return std::get_if<std::string>(&v); }

}  // namespace

int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // Clamped because activity_id prints the time as unsigned: a clock before 1970 would otherwise
  // give a huge value.
  return ms.count() < 0 ? 0 : int64_t(ms.count());
}

// Runs that end together write through separate connections; the time-out lets one wait for the
// other's lock instead of failing at once.
Result<db::Connection> open_conn() {
  return db::open(app_paths::config_dir() / "vorne.db", db::OpenMode::MustExist, db::Options{.busy_timeout_ms = 5000});
}

void emit_task(const std::string& task_id, const std::string& status, const std::string& column_id) {
  events::emit("tavrin:task", {{"taskId", task_id}, {"status", status}, {"columnId", column_id}});
}

void emit_agent_status(const std::string& task_id, const std::string& agent_id, const std::string& status,
                       const std::string& output, const std::string& error,
                       const std::optional<std::string>& session_id) {
  events::emit("tavrin:agentStatus", {{"taskId", task_id},
                                      {"agentId", agent_id},
                                      {"status", status},
                                      {"output", output},
                                      {"error", error},
                                      {"sessionId", session_id ? nlohmann::ordered_json(*session_id) : nullptr}});
}

void emit_agent_text(const std::string& task_id, const std::string& agent_id, std::string_view text) {
  // The whole feed goes out at every change: written straight from the feed, never copied.
  events::emit_written("tavrin:agent", [&](std::string& out) {
    // The pieces written here hold no quotes around the values, so append_string has to supply
    // them along with the escaping. A new field needs its own comma and key in the same manner.
    out += "{\"taskId\":";
    events::append_string(out, task_id);
    out += ",\"agentId\":";
    events::append_string(out, agent_id);
    out += ",\"text\":";
    events::append_string(out, text);
    out += '}';
  });
}

// Time 255 and counter 16 give "ff10". Two 64-bit values take at most 16 digits each, so 32 digits
// and the terminator fit the buffer.
std::string activity_id(int64_t ts, uint64_t seq) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%llx%llx", static_cast<unsigned long long>(ts), static_cast<unsigned long long>(seq));
  return buf;
}

// The summary is collapsed before it is cut, so runs of white space do not use up its 400
// characters; the title is only cut and keeps its line breaks.
void log_activity(db::Connection& conn, std::string_view kind, std::string_view title, std::string_view summary,
                  std::string_view ref_id) {
  int64_t ts = now_ms();
  // fetch_add gives every caller a different number, also when several runs log at the same
  // moment.
  uint64_t seq = ACTIVITY_SEQ.fetch_add(1);
  (void)db::execute(conn,
                    "INSERT INTO activity_log (id, ts, source, kind, title, summary, ref_id) "
                    "VALUES (?1, ?2, 'tavrin', ?3, ?4, ?5, ?6)",
                    {activity_id(ts, seq), ts, std::string(kind), first_chars(title, TITLE_CHARS),
                     first_chars(collapse_whitespace(summary), SUMMARY_CHARS), std::string(ref_id)});
}

// NULLIF turns an empty agent prompt into NULL and COALESCE then takes the task's: '' with the
// task prompt 'Fix login' starts with 'Fix login'. A prompt of spaces counts as the agent's own.
// Paused and completed agents are not selected, so dispatching a task again leaves them alone.
Result<std::vector<DispatchAgent>> read_dispatch_agents(db::Connection& conn, const std::string& task_id) {
  auto rows = db::query(conn,
                        "SELECT a.id, COALESCE(NULLIF(a.prompt, ''), t.prompt), a.session_id, a.model, a.output "
                        "FROM tavrin_agents a JOIN tavrin_tasks t ON t.id = a.task_id "
                        "WHERE a.task_id = ?1 AND a.status IN ('idle', 'failed', 'cancelled') "
                        "ORDER BY a.position, a.created_at",
                        {task_id});
  if (!rows) return fail(rows.error());
  std::vector<DispatchAgent> out;
  for (const auto& row : *rows) {
    auto id = text_of(row[0]);
    auto prompt = text_of(row[1]);
    auto session = text_of(row[2]);
    auto model = text_of(row[3]);
    // A row whose columns are not of these kinds is no agent we can start.
    if (!id || !prompt || (!session && !std::holds_alternative<std::nullptr_t>(row[2])) ||
        (!model && !std::holds_alternative<std::nullptr_t>(row[3])))
      continue;
    // A run that a restart cut short and that has no session to resume starts again knowing what
    // it had already changed.
    std::string given = *prompt;
    // Only without a session: a resumed one already carries its own history, so the prompt goes in
    // unchanged.
    if (auto output = text_of(row[4]); output && !session) given = prompt_after_interruption(*output, given);
    out.push_back({*id, std::move(given), session ? std::optional(*session) : std::nullopt, model ? *model : std::string()});
  }
  return out;
}

// Takes agents of every status and in no set order, unlike read_dispatch_agents.
Result<std::vector<std::string>> read_agent_ids(db::Connection& conn, const std::string& task_id) {
  auto rows = db::query(conn, "SELECT id FROM tavrin_agents WHERE task_id = ?1", {task_id});
  if (!rows) return fail(rows.error());
  std::vector<std::string> out;
  for (const auto& row : *rows)
    if (auto id = text_of(row[0])) out.push_back(*id);
  return out;
}

// Clears the error of an earlier run but leaves its output until finish_agent replaces it. The
// number of changed rows is not looked at, so success does not prove that the agent still exists.
Status set_agent_running(const std::string& agent_id, int64_t now) {
  auto conn = open_conn();
  if (!conn) return fail(conn.error());
  auto done = db::execute(*conn,
                          "UPDATE tavrin_agents SET status = 'running', started_at = ?2, error = '', updated_at = ?2 "
                          "WHERE id = ?1",
                          {agent_id, now});
  if (!done) return fail(done.error());
  return {};
}

Status finish_agent(const std::string& agent_id, const std::string& status, const std::string& output,
                    const std::string& error, const std::optional<std::string>& session_id, int64_t now) {
  auto conn = open_conn();
  if (!conn) return fail(conn.error());
  // Absence must be bound as NULL, since that is what makes COALESCE keep the stored id; an empty
  // string would overwrite it.
  db::Value session = session_id ? db::Value(*session_id) : db::Value(nullptr);
  auto done = db::execute(*conn,
                          "UPDATE tavrin_agents SET status = ?2, output = ?3, error = ?4, "
                          "session_id = COALESCE(?5, session_id), finished_at = ?6, updated_at = ?6 WHERE id = ?1",
                          {agent_id, status, output, error, session, now});
  if (!done) return fail(done.error());
  return {};
}

// Best effort: without a connection nothing is logged, and a task that cannot be read gives an
// entry with an empty title. The entry refers to the task, not to the agent.
void log_agent_done(const std::string& task_id, const std::string& final_text) {
  auto conn = open_conn();
  if (!conn) return;
  std::string title;
  if (auto rows = db::query(*conn, "SELECT title FROM tavrin_tasks WHERE id = ?1", {task_id});
      rows && !rows->empty()) {
    if (auto t = text_of(rows->front()[0])) title = *t;
  }
  log_activity(*conn, "agent.done", title, final_text, task_id);
}

// Counts the agents by status and picks the outcome from the counts. Two completed, one failed and
// one cancelled give "failed" in "blocked". Errors end it silently and leave the task as it was.
void maybe_finalize_task(const std::string& task_id) {
  auto conn = open_conn();
  if (!conn) return;
  auto rows = db::query(*conn, "SELECT status, COUNT(*) FROM tavrin_agents WHERE task_id = ?1 GROUP BY status",
                        {task_id});
  if (!rows) return;
  int64_t active = 0, failed = 0, paused = 0, cancelled = 0, total = 0;
  for (const auto& row : *rows) {
    auto status = text_of(row[0]);
    auto count = std::get_if<int64_t>(&row[1]);
    if (!status || !count) continue;
    total += *count;
    // Idle counts as active, so an agent that was added but not yet started keeps the task open.
    if (*status == "idle" || *status == "running") active += *count;
    if (*status == "failed") failed += *count;
    if (*status == "paused") paused += *count;
    if (*status == "cancelled") cancelled += *count;
  }
  // A task without agents is not settled, or it would pass for completed.
  if (total == 0 || active > 0) return;

  const char* status = "completed";
  const char* column = "review";
  // The order of the tests is the priority: one paused agent outweighs any failed ones, as it
  // still waits to be continued. It keeps the "review" column set above.
  if (paused > 0) {
    status = "paused";
  } else if (failed > 0) {
    status = "failed";
    column = "blocked";
  } else if (cancelled > 0) {
    status = "cancelled";
    column = "ready";
  }
  // The status test sits inside the UPDATE, so check and change are one step. When two runs end
  // together and both find no active agent, the second changes 0 rows.
  auto changed = db::execute(*conn,
                             "UPDATE tavrin_tasks SET status = ?2, column_id = ?3, updated_at = ?4 "
                             "WHERE id = ?1 AND status = 'running'",
                             {task_id, std::string(status), std::string(column), now_ms()});
  // Only the first run to find the task settled announces it; a task the user moved on stays.
  if (changed && *changed > 0) emit_task(task_id, status, column);
}

}  // namespace tavrin
