#pragma once
// The board's side of the database and of the page: its own connection for every operation,
// the rows a run writes (start, end, the task's settlement), the three board events and the
// entries it appends to the activity log. All blocking: callers on the runtime use the pool.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "util/result.hpp"

namespace tavrin {

// Counts activity entries since the process started; part of each entry's id, so entries of
// one millisecond still differ.
extern std::atomic<uint64_t> ACTIVITY_SEQ;

// Milliseconds since the Unix epoch; 0 before it.
int64_t now_ms();

// "vorne.db" of the configuration directory, which must exist already (a wrong path is an
// error, never a new empty file); foreign keys on, busy time-out 5 seconds.
Result<db::Connection> open_conn();

// "tavrin:task" {taskId, status, columnId}.
void emit_task(const std::string& task_id, const std::string& status, const std::string& column_id);
// "tavrin:agentStatus" {taskId, agentId, status, output, error, sessionId}; sessionId is null
// when absent, never left out.
void emit_agent_status(const std::string& task_id, const std::string& agent_id, const std::string& status,
                       const std::string& output, const std::string& error,
                       const std::optional<std::string>& session_id);
// "tavrin:agent" {taskId, agentId, text}: the agent's whole current feed.
void emit_agent_text(const std::string& task_id, const std::string& agent_id, std::string_view text);

// Appends one 'tavrin' entry on the caller's connection: title cut to 200 characters, summary
// made one line and cut to 400. A failed insert is ignored.
void log_activity(db::Connection& conn, std::string_view kind, std::string_view title, std::string_view summary,
                  std::string_view ref_id);
// The entry id for a time and a counter value: both in lower-case hexadecimal, unpadded.
std::string activity_id(int64_t ts, uint64_t seq);

// One agent to start, in the order dispatch starts them.
struct DispatchAgent {
  std::string id;
  std::string prompt;  // the agent's own, else the task's
  std::optional<std::string> session_id;
  std::string model;  // empty: the default model
};

// The task's agents that may be dispatched (idle, failed or cancelled), by position, then age.
Result<std::vector<DispatchAgent>> read_dispatch_agents(db::Connection& conn, const std::string& task_id);
Result<std::vector<std::string>> read_agent_ids(db::Connection& conn, const std::string& task_id);

// The agent row at a run's start and at its end. A run without a session id of its own keeps
// the stored one.
Status set_agent_running(const std::string& agent_id, int64_t now);
Status finish_agent(const std::string& agent_id, const std::string& status, const std::string& output,
                    const std::string& error, const std::optional<std::string>& session_id, int64_t now);
// Writes the "agent.done" entry of a completed agent under its task's title.
void log_agent_done(const std::string& task_id, const std::string& final_text);

// Settles a task none of whose agents is idle or running any more, while the task is still
// "running": paused, else failed, else cancelled, else completed. Emits "tavrin:task" only when
// it changed the row.
void maybe_finalize_task(const std::string& task_id);

}  // namespace tavrin
