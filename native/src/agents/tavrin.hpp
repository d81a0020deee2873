#pragma once
// The Tavrin board's runs: a task's agents started together as headless `claude` runs
// (`tavrin_dispatch_task`), one agent's session resumed (`tavrin_continue_agent`), runs stopped
// (`tavrin_stop_task`, `tavrin_stop_agent`). Each run condenses its output into the agent's
// feed, stores the agent's end state and settles the task once none of its agents is left idle
// or running. Rows, events and activity entries: tavrin_store; the feed: tavrin_feed.
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "agents/run_registry.hpp"

namespace tavrin {

inline constexpr const char* NO_DISPATCHABLE_AGENTS = "no dispatchable agents on this task — add an agent first";
inline constexpr const char* NO_SESSION = "this agent has no session to resume";
inline constexpr const char* ALREADY_RUNNING = "this agent is already running";
inline constexpr const char* CONTINUE_PROMPT = "Please continue where you left off and finish the task.";
inline constexpr const char* DEFAULT_MODEL = "claude-opus-4-8";

// Agent id to the stop signal of its run, from the moment the command that starts the run
// claims the agent until the run has stored its end state and settled the task; a stop only
// wakes the signal. At most one run per agent: a claimed agent is neither dispatched nor
// continued again until its run is wholly over. Never destroyed (runs may end during exit).
extern run_registry::Registry& AGENTS;

// One run's inputs.
struct AgentRun {
  std::string task_id;
  std::string agent_id;
  std::string prompt;
  std::string model;  // blank: the default model
  std::optional<std::string> session_id;  // resumed with "--resume" when not empty
  std::string cwd;
  std::optional<std::string> mcp_config;  // the shared configuration's path
};

// Runs one agent to its end and settles its task. `stop` is the signal the caller registered
// under the agent id in AGENTS; the run removes that entry (and no newer one) when it ends.
asio::awaitable<void> run_agent(AgentRun run, run_registry::CancelSignal stop);

// The working directory of the runs of one call: the project root when it is not blank, else
// HOME, else ".".
std::string working_directory(const std::optional<std::string>& project_root);

// Starts the task's dispatchable agents; answers how many were started.
asio::awaitable<Result<uint32_t>> dispatch_task(std::string task_id, std::optional<std::string> project_root);
asio::awaitable<Status> continue_agent(std::string agent_id, std::optional<std::string> project_root);
// Wake the runs of the task's agents, or of one agent; each run then kills its agent's process
// group and stores "cancelled" itself.
Status stop_task(const std::string& task_id);
void stop_agent(const std::string& agent_id);

// Kills the process group of every running board agent, at the application's exit.
void kill_all();

void register_commands();

}  // namespace tavrin
