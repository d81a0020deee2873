#include "agents/tavrin.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agents/claude_image.hpp"
#include "agents/tavrin_feed.hpp"
#include "agents/tavrin_store.hpp"
#include "agents/turn_process.hpp"
#include "core/app_handle.hpp"
#include "core/dispatcher.hpp"
#include "mcp/mcp_config.hpp"
#include "platform/child_process.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/claude_cli.hpp"
#include "workspace/process_group.hpp"

namespace tavrin {

using run_registry::CancelSignal;

run_registry::Registry& AGENTS = *new run_registry::Registry();

namespace {

using child_process::Command;
using child_process::Stdio;

const char* SPAWN_FAILED = "failed to spawn `claude` — is the CLI on PATH? (";
constexpr std::size_t TAIL_BYTES = 4000;
constexpr std::size_t CHUNK = 8192;

// The process groups of running agents, for the kill at the application's exit. An agent runs
// with every permission, so the shells and servers it started must not outlive a stopped run.
turn_process::LiveGroups& live_groups() {
  static auto* g = new turn_process::LiveGroups();  // never destroyed: the exit step may run during teardown
  return *g;
}

// ---------------------------------------------------------------------------------------------
// The last 4000 bytes of the child's standard error, decoded lossily line by line. The reader
// runs on the run's strand, so the run can stop it between two reads and take what is left.

class StderrTail {
 public:
  StderrTail(asio::any_io_executor ex, int fd) : pipe(ex, fd) {
    std::error_code ignored;
    pipe.non_blocking(true, ignored);
  }

  // One read of what is there; false at the end of the stream or on a read error.
  bool read_some() {
    char chunk[CHUNK];
    for (;;) {
      ssize_t n = ::read(pipe.native_handle(), chunk, sizeof chunk);
      if (n > 0) {
        take(std::string_view(chunk, std::size_t(n)));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  // Stops the reader and takes what the child wrote before now (the pipe may stay open in a
  // process it left behind, so its end is not waited for). Returns the tail.
  std::string finish() {
    stopped = true;
    std::error_code ignored;
    pipe.cancel(ignored);
    int waiting = 0;
    if (::ioctl(pipe.native_handle(), FIONREAD, &waiting) == 0) {
      std::size_t left = std::size_t(std::max(waiting, 0));
      char chunk[CHUNK];
      while (left > 0) {
        ssize_t n = ::read(pipe.native_handle(), chunk, std::min(left, sizeof chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        take(std::string_view(chunk, std::size_t(n)));
        left -= std::size_t(n);
      }
    }
    if (!pending_.empty()) append_line(std::exchange(pending_, {}));
    return tail_;
  }

  asio::posix::stream_descriptor pipe;
  bool stopped = false;

 private:
  void take(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
      append_line(std::string_view(pending_).substr(start, nl - start));
    pending_.erase(0, start);
    // Of a line without end only its last bytes can reach the tail.
    if (pending_.size() > 2 * TAIL_BYTES) pending_.erase(0, pending_.size() - TAIL_BYTES - 4);
  }

  void append_line(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    tail_ += utf8::decode_lossy(raw);
    tail_ += '\n';
    if (tail_.size() <= TAIL_BYTES) return;
    std::size_t cut = tail_.size() - TAIL_BYTES;
    while (cut < tail_.size() && (static_cast<unsigned char>(tail_[cut]) & 0xC0) == 0x80) ++cut;
    tail_.erase(0, cut);
  }

  std::string pending_;
  std::string tail_;
};

asio::awaitable<void> read_stderr(std::shared_ptr<StderrTail> t) {
  using asio::posix::descriptor_base;
  while (!t->stopped) {
    std::error_code ec;
    co_await t->pipe.async_wait(descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (t->stopped || !t->read_some()) break;
  }
}

// ---------------------------------------------------------------------------------------------
// One run

struct Ending {
  std::string status;
  std::string output;
  std::string error;
  std::optional<std::string> session_id;
  std::string final_text;
};

// Stores and announces the end, then settles the task. The registration goes last: until the
// run is wholly over its agent is neither continued nor dispatched again, so no second run can
// start while this one still writes its rows.
asio::awaitable<void> conclude(const AgentRun& r, const CancelSignal& stop, Ending end) {
  int64_t now = now_ms();
  (void)co_await tasks::blocking([&] { return finish_agent(r.agent_id, end.status, end.output, end.error, end.session_id, now); });
  emit_agent_status(r.task_id, r.agent_id, end.status, end.output, end.error, end.session_id);
  co_await tasks::blocking([&] {
    if (end.status == "completed") log_agent_done(r.task_id, end.final_text);
    maybe_finalize_task(r.task_id);
    return true;
  });
  AGENTS.finish(r.agent_id, stop);
}

Command agent_command(const AgentRun& r, bool prompt_on_stdin) {
  std::string model = text::trim(r.model).empty() ? std::string(DEFAULT_MODEL) : r.model;
  Command cmd("claude");
  cmd.args({"--print", "--output-format", "stream-json", "--verbose", "--permission-mode", "bypassPermissions",
            "--model", model, "--max-turns", "25", "--disallowed-tools", "Task", "Workflow"});
  if (prompt_on_stdin) cmd.args({"--input-format", "stream-json"});
  if (r.mcp_config) cmd.args({"--mcp-config", *r.mcp_config});
  if (r.session_id && !r.session_id->empty()) cmd.args({"--resume", *r.session_id});
  if (!prompt_on_stdin) cmd.args({"--", r.prompt});
  // The user's own login: no inherited key, endpoint or provider switch, no Node.js options.
  for (const char* key : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "CLAUDE_CODE_USE_BEDROCK",
                          "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY", "NODE_OPTIONS", "NODE_PATH"})
    cmd.env_remove(key);
  cmd.env("PATH", claude_cli::augmented_path()).cwd(r.cwd);
  cmd.stdin_mode(prompt_on_stdin ? Stdio::Pipe : Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  cmd.kill_on_drop(true);
  return cmd;
}

asio::awaitable<void> agent_turn(AgentRun r, CancelSignal stop) {
  int64_t started = now_ms();
  (void)co_await tasks::blocking([&] { return set_agent_running(r.agent_id, started); });
  emit_agent_status(r.task_id, r.agent_id, "running", "", "", std::nullopt);

  // One argument holds at most 128 KiB; a longer prompt goes on standard input.
  bool prompt_on_stdin = r.prompt.size() + 1 > child_process::max_arg_bytes;
  auto cmd = agent_command(r, prompt_on_stdin);

  // A stop that came before the child exists starts nothing.
  if (run_registry::take_cancel(stop)) {
    // Named, not a temporary: g++ 12 frees a temporary argument of a coroutine call in a
    // co_await expression twice.
    Ending end{"cancelled", "", "", std::nullopt, ""};
    co_await conclude(r, stop, std::move(end));
    co_return;
  }

  auto spawned = process_group::spawn(std::move(cmd));
  if (!spawned) {
    Ending end{"failed", "", SPAWN_FAILED + spawned.error() + ")", std::nullopt, ""};
    co_await conclude(r, stop, std::move(end));
    co_return;
  }
  child_process::Child child = std::move(spawned->child);
  // Declared after the child, so the group is killed before the child is dropped.
  turn_process::GroupKill group{live_groups(), spawned->pgid};
  auto ex = co_await asio::this_coro::executor;

  if (prompt_on_stdin) {
    std::string message = claude_image::build_user_text_message(r.prompt);
    tasks::spawn(turn_process::write_stdin(child.take_stdin(), std::move(message)), "tavrin");
  }
  auto out_fd = child.take_stdout();
  std::shared_ptr<StderrTail> tail;
  if (auto err_fd = child.take_stderr()) {
    tail = std::make_shared<StderrTail>(ex, err_fd.release());
    asio::co_spawn(ex, read_stderr(tail), asio::detached);
  }
  if (!out_fd) {
    co_await turn_process::kill_and_reap(group, child);
    if (tail) tail->finish();
    Ending end{"failed", "", "no stdout from agent", std::nullopt, ""};
    co_await conclude(r, stop, std::move(end));
    co_return;
  }

  enum class Outcome { Success, Failure, Cancelled } outcome = Outcome::Failure;
  AgentFeed feed;
  {
    turn_process::ChildOutput output(ex, std::move(out_fd), stop, group, child, CHUNK);
    while (auto line = co_await output.next_line())
      if (feed.take_line(*line)) emit_agent_text(r.task_id, r.agent_id, feed.text());
    const auto& end = output.end();
    if (end.kind == turn_process::OutputEnd::Exited)
      outcome = end.status.success() ? Outcome::Success : Outcome::Failure;
    else if (end.kind == turn_process::OutputEnd::Cancelled)
      outcome = Outcome::Cancelled;
    else if (end.kind == turn_process::OutputEnd::WaitFailed)
      co_await turn_process::kill_and_reap(group, child);
  }
  std::string stderr_tail = tail ? tail->finish() : std::string();

  Ending end{"completed", feed.output(), "", feed.session_id(), feed.final_text()};
  if (outcome == Outcome::Cancelled) {
    end.status = "cancelled";
  } else if (feed.paused()) {
    end.status = "paused";
  } else if (auto refused = feed.refusal()) {
    // Not done: the run stopped short of what it was asked for and waits for the user.
    end.status = "paused";
    end.error = std::move(*refused);
  } else if (feed.error()) {
    end.status = "failed";
    end.error = *feed.error();
  } else if (outcome == Outcome::Failure) {
    end.status = "failed";
    end.error = text::trim(stderr_tail);
    if (end.error.empty()) end.error = "agent exited with an error";
  }
  co_await conclude(r, stop, std::move(end));
}

// ---------------------------------------------------------------------------------------------
// The commands' database steps (blocking)

struct Claimed {
  DispatchAgent agent;
  CancelSignal stop;
};

// Marks the dispatchable agents "running" together with the task, in one immediate
// transaction, and registers their stop signals: a second dispatch finds none of them, and a
// sibling's settlement never counts them with their old status.
Result<std::vector<Claimed>> claim_agents(const std::string& task_id) {
  auto conn = open_conn();
  if (!conn) return fail(conn.error());
  int64_t now = now_ms();
  std::vector<Claimed> claimed;
  auto done = db::transaction(*conn, [&](db::Connection& c) -> Status {
    auto agents = read_dispatch_agents(c, task_id);
    if (!agents) return fail(agents.error());
    for (auto& a : *agents)
      if (auto stop = AGENTS.start(a.id)) claimed.push_back({std::move(a), std::move(*stop)});
    if (claimed.empty()) return fail(NO_DISPATCHABLE_AGENTS);
    auto task = db::execute(c,
                            "UPDATE tavrin_tasks SET status = 'running', column_id = 'running', dispatched_at = ?2, "
                            "updated_at = ?2 WHERE id = ?1",
                            {task_id, now});
    if (!task) return fail(task.error());
    for (const auto& cl : claimed) {
      auto agent = db::execute(c, "UPDATE tavrin_agents SET status = 'running', updated_at = ?2 WHERE id = ?1",
                               {cl.agent.id, now});
      if (!agent) return fail(agent.error());
    }
    return {};
  });
  if (!done) {
    for (const auto& cl : claimed) AGENTS.finish(cl.agent.id, cl.stop);
    return fail(done.error());
  }

  std::string title, prompt;
  if (auto rows = db::query(*conn, "SELECT title, prompt FROM tavrin_tasks WHERE id = ?1", {task_id});
      rows && !rows->empty()) {
    if (auto t = std::get_if<std::string>(&rows->front()[0])) title = *t;
    if (auto p = std::get_if<std::string>(&rows->front()[1])) prompt = *p;
  }
  log_activity(*conn, "task.dispatch", title,
               "dispatched " + std::to_string(claimed.size()) + " agent(s) — " + prompt, task_id);
  return claimed;
}

struct ContinueTarget {
  std::string task_id;
  std::optional<std::string> session_id;
  std::string model;
};

Result<ContinueTarget> look_up_agent(const std::string& agent_id) {
  auto conn = open_conn();
  if (!conn) return fail(conn.error());
  auto rows = db::query(*conn, "SELECT task_id, session_id, model FROM tavrin_agents WHERE id = ?1", {agent_id});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail("Query returned no rows");
  const auto& row = rows->front();
  auto task = std::get_if<std::string>(&row[0]);
  auto session = std::get_if<std::string>(&row[1]);
  auto model = std::get_if<std::string>(&row[2]);
  if (!task || (!session && !std::holds_alternative<std::nullptr_t>(row[1])) ||
      (!model && !std::holds_alternative<std::nullptr_t>(row[2])))
    return fail("Invalid column type in the agent's row");
  return ContinueTarget{*task, session ? std::optional(*session) : std::nullopt, model ? *model : std::string()};
}

Status mark_continued(const std::string& task_id, const std::string& agent_id) {
  auto conn = open_conn();
  if (!conn) return fail(conn.error());
  int64_t now = now_ms();
  return db::transaction(*conn, [&](db::Connection& c) -> Status {
    auto task = db::execute(c, "UPDATE tavrin_tasks SET status = 'running', column_id = 'running', updated_at = ?2 WHERE id = ?1",
                            {task_id, now});
    if (!task) return fail(task.error());
    auto agent = db::execute(c, "UPDATE tavrin_agents SET status = 'running', updated_at = ?2 WHERE id = ?1", {agent_id, now});
    if (!agent) return fail(agent.error());
    return {};
  });
}

}  // namespace

asio::awaitable<void> run_agent(AgentRun run, CancelSignal stop) {
  std::string task_id = run.task_id, agent_id = run.agent_id;
  std::optional<std::string> broke;
  try {
    co_await turn_process::on_own_strand(agent_turn(std::move(run), stop));
  } catch (const std::exception& e) {
    broke = e.what();
  }
  if (!broke) co_return;
  // A run that broke off must not leave its agent "running" and claimed for ever.
  std::fprintf(stderr, "[tavrin] run of agent %s broke off: %s\n", agent_id.c_str(), broke->c_str());
  AgentRun ids{task_id, agent_id, {}, {}, {}, {}, {}};
  Ending end{"failed", "", "agent run failed: " + *broke, std::nullopt, ""};
  co_await conclude(ids, stop, std::move(end));
}

std::string working_directory(const std::optional<std::string>& project_root) {
  if (project_root && !text::trim(*project_root).empty()) return *project_root;
  if (const char* home = std::getenv("HOME")) return home;
  return ".";
}

asio::awaitable<Result<uint32_t>> dispatch_task(std::string task_id, std::optional<std::string> project_root) {
  std::string cwd = working_directory(project_root);
  auto claimed = co_await tasks::blocking([&] { return claim_agents(task_id); });
  if (!claimed) co_return fail(claimed.error());
  emit_task(task_id, "running", "running");
  // One shared configuration for every run of the call; without it the runs start anyway.
  auto config = co_await tasks::blocking([&] { return mcp_config::write(app_handle::APP.get()); });
  for (auto& c : *claimed) {
    AgentRun run{task_id, c.agent.id, c.agent.prompt, c.agent.model, c.agent.session_id, cwd, config};
    tasks::spawn(run_agent(std::move(run), c.stop), "tavrin");
  }
  co_return uint32_t(claimed->size());
}

asio::awaitable<Status> continue_agent(std::string agent_id, std::optional<std::string> project_root) {
  std::string cwd = working_directory(project_root);
  auto target = co_await tasks::blocking([&] { return look_up_agent(agent_id); });
  if (!target) co_return fail(target.error());
  if (!target->session_id || target->session_id->empty()) co_return fail(NO_SESSION);
  // Two resumptions of one session would interleave, and the first could no longer be stopped.
  auto stop = AGENTS.start(agent_id);
  if (!stop) co_return fail(ALREADY_RUNNING);
  auto marked = co_await tasks::blocking([&] { return mark_continued(target->task_id, agent_id); });
  if (!marked) {
    AGENTS.finish(agent_id, *stop);
    co_return fail(marked.error());
  }
  emit_task(target->task_id, "running", "running");
  auto config = co_await tasks::blocking([&] { return mcp_config::write(app_handle::APP.get()); });
  AgentRun run{target->task_id, agent_id, CONTINUE_PROMPT, target->model, target->session_id, cwd, config};
  tasks::spawn(run_agent(std::move(run), *stop), "tavrin");
  co_return Status{};
}

Status stop_task(const std::string& task_id) {
  std::vector<std::string> ids;
  {
    auto conn = open_conn();
    if (!conn) return fail(conn.error());
    auto read = read_agent_ids(*conn, task_id);
    if (!read) return fail(read.error());
    ids = std::move(*read);
  }
  for (const auto& id : ids) AGENTS.cancel(id);
  return {};
}

void stop_agent(const std::string& agent_id) { AGENTS.cancel(agent_id); }

void kill_all() { live_groups().kill_all(); }

void register_commands() {
  using Answer = Result<dispatcher::ojson>;
  dispatcher::register_async("tavrin_dispatch_task", [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Answer> {
    std::string task_id = args.str("taskId");
    auto root = args.opt_str("projectRoot");
    auto started = co_await dispatch_task(std::move(task_id), std::move(root));
    if (!started) co_return fail(started.error());
    co_return dispatcher::ojson(*started);
  });
  dispatcher::register_async("tavrin_continue_agent", [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Answer> {
    std::string agent_id = args.str("agentId");
    auto root = args.opt_str("projectRoot");
    auto done = co_await continue_agent(std::move(agent_id), std::move(root));
    co_return dispatcher::null_or_error(done);
  });
  dispatcher::register_sync("tavrin_stop_task", [](const dispatcher::Args& args, const dispatcher::Caller&) -> Answer {
    return dispatcher::null_or_error(stop_task(args.str("taskId")));
  });
  dispatcher::register_sync("tavrin_stop_agent", [](const dispatcher::Args& args, const dispatcher::Caller&) -> Answer {
    stop_agent(args.str("agentId"));
    return dispatcher::ojson(nullptr);
  });
}

}  // namespace tavrin
