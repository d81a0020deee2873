// Starting and continuing a website rip: the project prepared from the scaffold (tool checks,
// copy, setup commands, the browser server's configuration) and the agent run of Claude or
// Codex, whose output becomes the rip's log and events.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "accounts/cli_auth.hpp"
#include "accounts/connector_status.hpp"
#include "agents/cli_engine_codex.hpp"
#include "agents/cli_engine_transcode.hpp"
#include "mcp/mcp_config.hpp"
#include "platform/child_process.hpp"
#include "scanlark/scanlark_website.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"
#include "util/ulid.hpp"
#include "util/utf8.hpp"
#include "workspace/claude_cli.hpp"
#include "workspace/process_group.hpp"

namespace scanlark_website {

namespace fs = std::filesystem;
using json = nlohmann::json;
using child_process::Command;
using child_process::Stdio;
using run_registry::CancelSignal;
using run_registry::Next;

namespace {

// The read size for both the captured streams and the agent's output lines.
constexpr std::size_t OUTPUT_CHUNK = 8192;
// An agent's error output is quoted in failure texts, so only its last 64 KiB are kept; setup
// commands raise the limit to 1 MiB.
constexpr std::size_t STDERR_KEEP = 64 * 1024;
// The longest captured_text waits for a stream that does not end.
constexpr auto STREAM_GRACE = std::chrono::seconds(2);
// The ".invalid" top-level domain is reserved, so this address can belong to nobody.
const char* COMMITTER_EMAIL = "ripper@vorne.invalid";
// Claude's form of the browser server; rip_codex_args spells out the same command for Codex.
// Neither uses PLAYWRIGHT_PACKAGE, so a new package version has to be entered in all three places.
const char* RIP_MCP_JSON =
    R"({"mcpServers":{"playwright":{"args":["-y","@playwright/mcp@0.0.80","--headless","--isolated"],"command":"npx"}}})";

// Paths are raw bytes on Linux, while the row, the arguments and the events need text; bytes that
// are not UTF-8 do not survive this conversion.
std::string lossy(const fs::path& p) { return utf8::decode_lossy(p.native()); }

// ---------------------------------------------------------------------------------------------
// Children: each leads its own process group, killed whole on a stop, a read error, the end of
// the rip or when the run lets go of it, so servers an agent or installer started do not
// outlive the rip.

struct LiveGroups {
  // Guards `ids`: rips run on strands of their own and kill_all may come from yet another thread.
  std::mutex m;
  // Process group ids of the children running now. GroupKill enters and removes them; kill_all
  // reads them at exit.
  std::set<pid_t> ids;
};
LiveGroups& live_groups() {
  static auto* g = new LiveGroups();  // never destroyed: the exit step may run during teardown
  return *g;
}

// Ties a child's process group to a scope: entered in live_groups on construction, killed on
// kill() or at the latest by the destructor, so each early co_return after a spawn also ends the
// group.
struct GroupKill {
  // Ids of zero or less are dropped, because kill_all negates the id to address a group: 0 would
  // signal the application's own group.
  explicit GroupKill(std::optional<pid_t> id) : guard(id && *id > 0 ? id : std::nullopt) {
    if (auto pgid = guard.pgid()) {
      std::lock_guard lock(live_groups().m);
      live_groups().ids.insert(*pgid);
    }
  }
  // A copy would kill the group a second time when it goes out of scope.
  GroupKill(const GroupKill&) = delete;
  ~GroupKill() { kill(); }
  // Runs call this as soon as the child is finished with, and the destructor calls it again;
  // erasing an id that is already gone does nothing.
  void kill() {
    if (auto pgid = guard.pgid()) {
      std::lock_guard lock(live_groups().m);
      // Forgotten before the kill, so that kill_all cannot later signal a number the system may
      // have given to another group.
      live_groups().ids.erase(*pgid);
    }
    guard.kill();
  }
  process_group::Guard guard;
};

// A child's output stream read to its end on the run's strand; at most `keep` bytes are kept
// (the last ones), 0 for none.
struct Captured {
  std::string bytes;
  // Lowered or raised by the run before the reader starts. With 0 the stream is still drained,
  // since a child blocks once its pipe is full.
  std::size_t keep = STDERR_KEEP;
  bool done = false;
};

// Takes over the descriptor and closes it on return. The shared pointer is passed by value, so the
// buffer outlives a run that stopped waiting for it.
asio::awaitable<void> capture(int fd, std::shared_ptr<Captured> into) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  char buf[OUTPUT_CHUNK];
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // The bytes are taken before `ec` is looked at, because end of stream arrives as an error too.
    if (n > 0 && into->keep > 0) {
      into->bytes.append(buf, n);
      // Trimming waits for twice the limit, so the front is not moved on each read. With a limit
      // of 65536, growth past 131072 bytes cuts the buffer back to the last 65536; captured_text
      // does the final cut.
      if (into->bytes.size() > 2 * into->keep) into->bytes.erase(0, into->bytes.size() - into->keep);
    }
    if (ec) break;
  }
  into->done = true;
}

// Starts the reader as a detached task on the run's executor. Without a pipe it reports the stream
// as done at once, which spares captured_text the grace period.
void start_capture(const asio::any_io_executor& ex, child_process::Fd fd, const std::shared_ptr<Captured>& into) {
  if (!fd) {
    into->done = true;
    return;
  }
  asio::co_spawn(ex, capture(fd.release(), into), asio::detached);
}

// The captured text once the stream ended, or what came within a short grace: a process that
// left its group may hold the pipe open.
asio::awaitable<std::string> captured_text(std::shared_ptr<Captured> c) {
  // Polls every 20 ms for up to 2 seconds. Callers kill the process group first, which normally
  // closes the pipe and ends the wait early.
  auto until = tasks::Clock::now() + STREAM_GRACE;
  while (!c->done && tasks::Clock::now() < until) co_await tasks::sleep(std::chrono::milliseconds(20));
  // The view is used without another co_await in between, so the reader cannot change the buffer
  // under it.
  std::string_view bytes = c->bytes;
  if (bytes.size() > c->keep) {
    // Cutting by bytes can land inside a UTF-8 character. The loop drops leading continuation
    // bytes (10xxxxxx): if the cut leaves the last two bytes of a three-byte "…", both go and the
    // text starts at the next whole character.
    bytes.remove_prefix(bytes.size() - c->keep);
    while (!bytes.empty() && (static_cast<unsigned char>(bytes.front()) & 0xC0) == 0x80) bytes.remove_prefix(1);
  }
  co_return utf8::decode_lossy(bytes);
}

// Asks the signal without suspending, for places between steps that do not listen to it
// themselves.
bool stopped_now(const CancelSignal& stop) {
  CancelSignal::Wait wait(stop);
  return wait.try_take();
}

// ---------------------------------------------------------------------------------------------
// Setup commands

// Runs one setup command to its end; true when `stop` ended it.
asio::awaitable<Result<bool>> run_setup_command(const std::string& program, std::vector<std::string> args,
                                                const std::string& project, const std::string& path,
                                                const CancelSignal& stop) {
  using namespace asio::experimental::awaitable_operators;
  // `program` and the arguments go to the process directly, with no shell between, so nothing in
  // them needs quoting.
  Command cmd(program);
  cmd.args(args).cwd(project).env("PATH", path);
  // Standard input is null, so a command that asks a question reads end of file instead of waiting
  // for an answer.
  cmd.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).kill_on_drop(true);
  auto spawned = process_group::spawn(std::move(cmd));
  if (!spawned) co_return fail(program + ": " + spawned.error());
  child_process::Child child = std::move(spawned->child);
  GroupKill group{spawned->pgid};
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<Captured>();
  // Output is read and thrown away; only the error stream goes into a failure text.
  out->keep = 0;
  auto err = std::make_shared<Captured>();
  err->keep = 1024 * 1024;
  start_capture(ex, child.take_stdout(), out);
  start_capture(ex, child.take_stderr(), err);

  CancelSignal::Wait wait(stop);
  // A stop that came before this command, for example during the scaffold copy, is noticed here,
  // before anything is awaited.
  bool stopped = wait.try_take();
  std::optional<Result<child_process::ExitStatus>> status;
  if (!stopped) {
    // Whichever comes first wins: index 0 is the stop signal, index 1 the child's exit, whose
    // result is kept in `status`.
    auto first = co_await (wait.ready() || child.async_wait());
    if (first.index() == 0)
      stopped = true;
    else
      status = std::move(std::get<1>(first));
  }
  // Killed after a normal exit as well: background processes the command left would otherwise keep
  // running and hold the error pipe open.
  group.kill();
  // The child is still awaited after a stop, so that it is reaped and does not stay behind as a
  // zombie. `status` is empty on this path, which is why it returns before `status` is read.
  if (stopped) {
    (void)child.kill();
    (void)co_await child.async_wait();
    co_return true;
  }
  std::string err_text = co_await captured_text(err);
  if (!*status) co_return fail(program + ": " + status->error());
  // The text keeps the command's own error output, which becomes the rip's stored error when the
  // step must pass.
  if (!(*status)->success()) co_return fail(program + " failed: " + err_text);
  co_return false;
}

// ---------------------------------------------------------------------------------------------
// The agent run

struct RunState {
  std::string id;
  // The whole log of this run, starting empty even for a continued rip; persist_log is given all
  // of it each time.
  std::string log;
  // The latest session id the agent reported. It is stored with the final status, and a later
  // continue hands it back to the agent.
  std::optional<std::string> session;
  SeenSet seen;
  ToolNames names;
  // The agent's own failure text. It does not stop the reading; the run fails with it once the
  // child has ended.
  std::optional<std::string> error;
  // Set when a cancel ended the run, either while output was read or while the exit was awaited.
  bool stop = false;
  // Claude used up its turn limit. The rip ends as "paused" instead of failed.
  bool max_turns = false;
  // Tells a Claude run that reported an outcome from one that crashed before it could.
  bool result_seen = false;
};

// The member's text, or null when `v` is no object, the key is absent or the value is not a
// string. The pointer refers into `v` and is valid only as long as that is.
const std::string* string_member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Turns one event into its feed entry, stores the log and then announces it. Events without an
// entry cost neither a database write nor an event.
asio::awaitable<void> feed(RunState& st, const json& event) {
  auto entry = tavrin_style_feed_line(event, st.seen, st.names);
  if (!entry) co_return;
  st.log += *entry;
  st.log += '\n';
  // The write leaves the strand for a blocking thread but is awaited, so the references in the
  // lambda stay valid and writes of one run keep their order.
  co_await tasks::blocking([&] {
    persist_log(st.id, st.log);
    return true;
  });
  // Only the new entry is sent, while the phase is worked out from the whole log, since a single
  // line may not mention one.
  emit(st.id, "running", infer_phase(st.log), *entry, std::nullopt, st.session);
}

// True when the line ends the run.
asio::awaitable<bool> claude_line(RunState& st, const std::string& line) {
  // Lines that are no typed event are skipped. The dereference of "type" below relies on
  // typed_object answering only objects whose "type" is a string.
  auto event = cli_engine::transcode::typed_object(line);
  if (!event) co_return false;
  if (auto session = string_member(*event, "session_id")) st.session = *session;
  co_await feed(st, *event);
  if (*string_member(*event, "type") != "result") co_return false;
  st.result_seen = true;
  auto subtype = string_member(*event, "subtype");
  auto is_error = event->find("is_error");
  bool flagged = is_error != event->end() && is_error->is_boolean() && is_error->get<bool>();
  // Checked before the error flag, so that a run out of turns is a pause even if the event is also
  // flagged as an error.
  if (subtype && *subtype == "error_max_turns") {
    st.max_turns = true;
  } else if (flagged || (subtype && !subtype->empty() && *subtype != "success")) {
    auto result = string_member(*event, "result");
    auto api = string_member(*event, "api_error_status");
    if (result && !result->empty())
      st.error = *result;
    else if (api && !api->empty())
      st.error = *api;
    else
      st.error = "agent error (" + (subtype ? *subtype : std::string()) + ")";
  }
  co_return true;
}

// Codex lines are translated into Claude-shaped events, so both agents share feed. `thread_id`
// lives in agent_turn, because the translation carries it from one line to the next. True once a
// translated event is a result.
asio::awaitable<bool> codex_line(RunState& st, const std::string& line, std::optional<std::string>& thread_id) {
  if (auto raw = cli_engine::transcode::typed_object(line)) {
    // The raw line is examined before the translation to take the failure text from it.
    // "error.message" is tried first, then a top-level "message", then a fixed text; an "error"
    // that is not an object falls through to the second.
    const auto& type = *string_member(*raw, "type");
    if (type == "error" || type == "turn.failed") {
      const std::string* text = nullptr;
      if (auto err = raw->find("error"); err != raw->end()) text = string_member(*err, "message");
      if (!text) text = string_member(*raw, "message");
      st.error = text ? *text : std::string("Codex website agent failed");
    }
  }
  // One line can give several events, or none. Those after a result event are not looked at.
  for (auto& event : cli_engine::transcode::codex_line_to_events(line, thread_id)) {
    auto type = string_member(event, "type");
    if (type && *type == "system")
      if (auto session = string_member(event, "session_id")) st.session = *session;
    co_await feed(st, event);
    if (type && *type == "result") {
      st.stop = false;
      co_return true;
    }
  }
  co_return false;
}

// Hands the prompt to the child's standard input and closes it; a failure is kept in `error`.
asio::awaitable<void> write_prompt(int fd, std::string prompt, std::shared_ptr<std::optional<std::string>> error) {
  // A child that exits unread must end this write with an error, not the whole program.
  static const bool no_sigpipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)no_sigpipe;
  // The descriptor closes when this coroutine returns; that end of file tells Codex the prompt is
  // complete.
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, fd);
  std::error_code ec;
  co_await asio::async_write(in, asio::buffer(prompt), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) *error = ec.message();
}

// The turn limit of 50 given here is what leads to the "paused" status. The prompt is an argument
// and standard input is null, unlike in codex_command.
Command claude_command(const ResolvedRipModel& m, const std::string& url, const std::string& project,
                       const std::string& mcp_config, const std::optional<std::string>& session) {
  Command cmd("claude");
  cmd.args({"--print", "--output-format", "stream-json", "--verbose", "--permission-mode", "acceptEdits", "--model",
            m.model, "--mcp-config", mcp_config, "--strict-mcp-config", "--max-turns", "50"});
  // Without a session the agent starts a new conversation, though the prompt is the same in both
  // cases.
  if (session && !session->empty()) cmd.args({"--resume", *session});
  // The "--" ends the options, so the prompt is never read as one, whatever it starts with.
  cmd.args({"--", clone_prompt(url, RipEngine::Claude)});
  // Removing both variables keeps the agent from picking up an API key or token out of the
  // application's environment.
  cmd.env("PATH", claude_cli::augmented_path()).env_remove("ANTHROPIC_API_KEY").env_remove("ANTHROPIC_AUTH_TOKEN");
  cmd.cwd(project).stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).kill_on_drop(true);
  return cmd;
}

// Standard input is a pipe because write_prompt delivers the prompt through it.
Command codex_command(const ResolvedRipModel& m, const std::string& project, const std::optional<std::string>& session) {
  Command cmd("codex");
  cmd.args(rip_codex_args(m.model, project, session));
  cli_auth::apply_profile(cmd);
  // Keys and a base URL from the environment could lead Codex away from the ChatGPT login that
  // preflight_agent demands; the two Node variables would reach the Node processes it starts.
  for (const char* key : {"NODE_OPTIONS", "NODE_PATH", "OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL"})
    cmd.env_remove(key);
  cmd.env("PATH", claude_cli::augmented_path());
  cmd.cwd(project).stdin_mode(Stdio::Pipe).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).kill_on_drop(true);
  return cmd;
}

// Runs the agent once and settles the rip: it spawns the child, turns its lines into log and
// events, awaits the exit and then marks "done", "paused" or "cancelled". A failure is only
// returned. The arguments are taken by value, so they live in the coroutine however long it runs.
asio::awaitable<Status> agent_turn(std::string id, std::string url, std::string project, std::string selection,
                                   std::string mcp_config, std::optional<std::string> session, CancelSignal stop) {
  using namespace asio::experimental::awaitable_operators;
  // Resolved at the time of the run, because the providers table may have changed since the
  // selection was stored.
  auto resolved = co_await tasks::blocking([&] { return resolve_rip_model(selection); });
  if (!resolved) co_return fail(resolved.error());
  bool claude = resolved->engine == RipEngine::Claude;

  // Codex runs on the ChatGPT login: its account stays claimed for the whole run.
  std::optional<cli_auth::Permit> permit;
  if (!claude) {
    auto taken = cli_auth::use_account("codex_cli");
    if (!taken) co_return fail(taken.error());
    permit.emplace(std::move(*taken));
  }
  auto spawned = process_group::spawn(claude ? claude_command(*resolved, url, project, mcp_config, session)
                                             : codex_command(*resolved, project, session));
  if (!spawned) co_return fail((claude ? "spawn claude: " : "spawn codex: ") + spawned.error());
  child_process::Child child = std::move(spawned->child);
  GroupKill group{spawned->pgid};  // after the child: the group goes before the child is dropped
  auto ex = co_await asio::this_coro::executor;

  // Shared with the detached write_prompt task, which may still be running when this turn returns.
  auto prompt_error = std::make_shared<std::optional<std::string>>();
  if (!claude) {
    // Written by a task of its own while the output is read, so neither side can block the other.
    std::string prompt = clone_prompt(url, RipEngine::Codex);
    if (auto in = child.take_stdin())
      asio::co_spawn(ex, write_prompt(in.release(), std::move(prompt), prompt_error), asio::detached);
  }
  auto out_fd = child.take_stdout();
  auto err = std::make_shared<Captured>();
  auto err_fd = child.take_stderr();
  // Returning here is enough to end the child: the group guard kills it on the way out.
  if (!out_fd) co_return fail(claude ? "no stdout" : "no Codex stdout");
  if (!err_fd && !claude) co_return fail("no Codex stderr");
  start_capture(ex, std::move(err_fd), err);

  // For a new rip setup_and_run has already entered the same signal, and a continue has too; the
  // entry has to exist before the watcher starts, which runs only while the rip is registered.
  RIPS.insert(id, stop);
  spawn_thumbnail_watcher(id, project);

  RunState st;
  st.id = id;
  std::optional<std::string> thread_id;
  std::optional<std::string> read_error;
  {
    run_registry::OutputLines lines(ex, std::move(out_fd), OUTPUT_CHUNK);
    // A process the agent left behind may hold the pipe open after the agent itself is gone.
    lines.end_when_exited(child.pidfd());
    lines.decode_lossily();
    for (;;) {
      auto next = co_await run_registry::next_line_or_cancel(stop, lines);
      if (next.kind == Next::Cancelled) {
        st.stop = true;
        break;
      }
      if (next.kind == Next::Error) {
        read_error = next.text;
        break;
      }
      if (next.kind == Next::End) break;
      // A result line ends the reading even if the agent has not closed its output yet.
      bool ends = claude ? co_await claude_line(st, next.text) : co_await codex_line(st, next.text, thread_id);
      if (ends) break;
    }
  }

  // The exit: a stop still ends a child that outlives its output.
  std::optional<Result<child_process::ExitStatus>> status;
  // After a stop or a read error the child's own exit is not awaited: `status` stays empty, and
  // the code below kills and reaps it.
  if (!st.stop && !read_error) {
    CancelSignal::Wait wait(stop);
    if (wait.try_take()) {
      st.stop = true;
    } else {
      // There is no time limit on this wait; an agent that has reported its result but does not
      // exit is ended by a cancel.
      auto first = co_await (wait.ready() || child.async_wait());
      if (first.index() == 0)
        st.stop = true;
      else
        status = std::move(std::get<1>(first));
    }
  }
  // From here a cancel finds no entry, so the outcome no longer changes. It also ends the
  // thumbnail watcher.
  RIPS.finish(id, stop);
  group.kill();
  if (!status) {
    (void)child.kill();
    status = co_await child.async_wait();
  }
  // Read after the group is dead, so that helpers no longer hold the error pipe and the grace
  // period is rarely used up.
  std::string err_text = text::trim(co_await captured_text(err));

  // The order decides between several causes: a read error comes first, then a failure the agent
  // reported, and only then a stop. An agent that reported an error just before the cancel
  // therefore ends as failed.
  if (read_error) co_return fail("read agent output: " + *read_error);
  if (st.error) co_return fail(*st.error);
  if (st.stop) {
    mark(id, "cancelled", std::nullopt, st.session);
    co_return Status{};
  }
  // Claude's result event outranks its exit code: exit code 1 after a successful result still ends
  // as "done", while the same code without any result is a failure. Codex has to exit with success
  // in either case.
  if (claude) {
    if (st.max_turns) {
      mark(id, "paused", std::nullopt, st.session);
      co_return Status{};
    }
    // A crash before any result is a failure, however the output ended.
    if (!st.result_seen && *status && !(*status)->success())
      co_return fail("Claude exited " + child_process::status_text(**status) + ": " + err_text);
  } else {
    // Checked before the exit code, because a prompt that did not arrive explains the failure
    // better than the exit that followed it.
    if (*prompt_error) co_return fail("write Codex prompt: " + **prompt_error);
    if (!*status) co_return fail(status->error());
    if (!(*status)->success()) co_return fail("Codex exited " + child_process::status_text(**status) + ": " + err_text);
  }
  mark(id, "done", std::nullopt, st.session);
  co_return Status{};
}

// An exception that escapes a rip's task ends the rip as failed instead of leaving it "running".
std::string broke_off(const std::string& id, const std::exception& e) {
  std::fprintf(stderr, "[scanlark] rip %s broke off: %s\n", id.c_str(), e.what());
  return std::string("website agent failed: ") + e.what();
}

// Everything between the new row and the agent, with the checks that can fail without touching the
// disk first. A failure is returned for setup_and_run to mark; a stop is marked "cancelled" here
// and counts as success.
asio::awaitable<Status> prepare_and_run(std::string id, std::string url, std::string project, std::string selection,
                                        CancelSignal stop) {
  std::vector<std::string> version = {"--version"};
  auto node = co_await connector_status::probe("node", std::move(version));
  if (!node || !node->status.success())
    co_return fail("Node.js probe failed or timed out. Install Node 24+ to use the website ripper.");
  auto major = parse_node_major(utf8::decode_lossy(node->out));
  if (!major) co_return fail("Could not determine the Node.js version.");
  // Compared as a number: "v24.0.0" passes, while "v9.9.0" gives 9 and fails, though as text it
  // would sort after 24.
  if (*major < 24)
    co_return fail("Node " + std::to_string(*major) +
                   " found, but the cloner scaffold needs Node 24+. Upgrade Node (e.g. `nvm install 24`).");
  // Only the engine is needed here, to check the right tool; agent_turn resolves the selection
  // again for the model.
  auto resolved = co_await tasks::blocking([&] { return resolve_rip_model(selection); });
  if (!resolved) co_return fail(resolved.error());
  if (auto ready = co_await preflight_agent(resolved->engine); !ready) co_return ready;
  // The probes do not listen to the signal, so a stop that came during them takes effect here,
  // before any file is copied.
  if (stopped_now(stop)) {
    mark(id, "cancelled", std::nullopt, std::nullopt);
    co_return Status{};
  }
  set_phase(id, "running", "recon");
  auto scaffold = scaffold_dir();
  if (!scaffold) co_return fail(scaffold.error());
  // The copy is not interrupted by a stop; the first setup command notices it afterwards.
  auto copied = co_await tasks::blocking([&] { return copy_dir_all(*scaffold, project); });
  if (!copied) co_return fail("copy scaffold: " + copied.error());
  auto setup = co_await run_setup_commands(project, stop);
  if (!setup) co_return fail(setup.error());
  if (*setup) {
    mark(id, "cancelled", std::nullopt, std::nullopt);
    co_return Status{};
  }
  auto mcp = write_rip_mcp(project);
  if (!mcp) co_return fail(mcp.error());
  // A new rip has no conversation to resume.
  std::optional<std::string> no_session;
  co_return co_await agent_turn(id, url, project, selection, *mcp, no_session, stop);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Small pieces

std::string host_name(std::string_view url) {
  std::string s(url);
  // Removes each occurrence of the schemes, also one inside a query. This has to come before the
  // cut at the first "/", which would otherwise hit the slashes of the scheme.
  for (std::string_view scheme : {"https://", "http://"})
    for (std::size_t at; (at = s.find(scheme)) != std::string::npos;) s.erase(at, scheme.size());
  s = s.substr(0, s.find('/'));
  while (s.starts_with("www.")) s.erase(0, 4);
  return s;
}

std::optional<uint32_t> parse_node_major(std::string_view raw) {
  std::string t = text::trim(raw);
  // A view into `t`, which therefore has to be a named local and not a temporary.
  std::string_view s = t;
  while (s.starts_with('v')) s.remove_prefix(1);
  // "v24.1.0" is down to "24" here; a text without a dot is taken whole.
  s = s.substr(0, s.find('.'));
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Both checks are needed: "24-rc" stops at the "-" and is refused by the end position, while
  // 4294967296 does not fit 32 bits and is refused by the error code.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Run before a new rip's files are copied and before a continued rip is claimed, so a missing tool
// or login is reported early. Claude needs only to answer its version.
asio::awaitable<Status> preflight_agent(RipEngine engine) {
  std::string program = engine == RipEngine::Claude ? "claude" : "codex";
  std::vector<std::string> version = {"--version"};
  auto v = co_await connector_status::probe(program, std::move(version));
  if (!v || !v->status.success())
    co_return fail(program + " is unavailable or timed out. Connect it in Control Panel → Providers.");
  if (engine == RipEngine::Claude) co_return Status{};
  std::vector<std::string> login = {"login", "status"};
  auto s = co_await connector_status::probe("codex", std::move(login));
  if (!s) co_return fail("Codex login status timed out. Reconnect ChatGPT in Control Panel → Providers.");
  // Exit success alone is not enough, since a login by API key is a login too; the text has to
  // name ChatGPT. Both streams are searched, in lower case, so neither the stream nor the spelling
  // matters.
  if (!s->status.success() ||
      text::to_lower(utf8::decode_lossy(s->out + s->err)).find("logged in using chatgpt") == std::string::npos)
    co_return fail("ChatGPT subscription login required. API-key auth is not used for website reconstruction.");
  co_return Status{};
}

// Tries the places in order and takes the first that exists, so a scaffold installed beside the
// executable wins over the source tree's.
Result<fs::path> scaffold_dir() {
  std::error_code ec;
  // The link names the real executable, so the search does not depend on the working directory.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    for (const char* candidate :
         {"website-cloner-scaffold", "_up_/resources/website-cloner-scaffold", "resources/website-cloner-scaffold"}) {
      auto path = exe.parent_path() / candidate;
      if (fs::is_directory(path, ec)) return path;
    }
  }
#ifdef VORNE_SCAFFOLD_SOURCE
  // A path fixed at build time; without the macro only the places beside the executable count.
  fs::path built_from = VORNE_SCAFFOLD_SOURCE;
  if (fs::exists(built_from, ec)) return built_from;
#endif
  return fail("website-cloner-scaffold resource missing");
}

// Creates `to` with its parents and overwrites files already there. What was copied before an
// error stays on disk.
Status copy_dir_all(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail(ec.message());
  fs::directory_iterator it(from, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    auto target = to / it->path().filename();
    // The link itself is examined, not its target, so the recursion enters real directories only
    // and cannot run in circles. A link to a file is copied by its content below.
    auto type = it->symlink_status(ec).type();
    if (ec) return fail(ec.message());
    if (type == fs::file_type::directory) {
      if (auto copied = copy_dir_all(it->path(), target); !copied) return copied;
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(ec.message());
    }
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop; without this
  // check a listing cut short would pass as a complete copy.
  if (ec) return fail(ec.message());
  return {};
}

// Written for new and continued rips alike, so a continued one gets the present configuration even
// if its file was changed or lost.
Result<std::string> write_rip_mcp(const std::string& project_path) {
  auto path = fs::path(project_path) / ".rip-mcp.json";
  if (auto written = mcp_config::write_private(path, RIP_MCP_JSON); !written) return fail(written.error());
  return lossy(path);
}

// The steps depend on their order: npm install comes before "git add", so what it changes and git
// does not ignore, such as a lock file, is part of the scaffold commit.
asio::awaitable<Result<bool>> run_setup_commands(const std::string& project_path, const CancelSignal& stop) {
  std::string path = claude_cli::augmented_path();
  struct Step {
    std::string program;
    std::vector<std::string> args;
    // False lets a failure of the step pass without a word; a stop during it still ends the setup.
    bool must_pass;
  };
  std::vector<Step> steps = {
      {"npm", {"install"}, true},
      {"git", {"init"}, true},
      {"git", {"add", "-A"}, true},
      {"git",
       {"-c", std::string("user.email=") + COMMITTER_EMAIL, "-c", "user.name=Vorne Ripper", "commit", "-m", "scaffold",
        "--quiet"},
       true},
      // The browser download may fail; the agent can still fetch it through npx later.
      {"npx", {"-y", "playwright", "install", "chromium"}, false},
  };
  for (auto& step : steps) {
    auto ran = co_await run_setup_command(step.program, step.args, project_path, path, stop);
    // A result of true means stopped, not succeeded, and the remaining steps are skipped.
    if (ran && *ran) co_return true;
    if (!ran && step.must_pass) co_return fail(ran.error());
  }
  co_return false;
}

// The same text serves a new and a continued run. The engines differ in the skill's path and in
// how parallel building is described.
std::string clone_prompt(std::string_view url, RipEngine engine) {
  bool claude = engine == RipEngine::Claude;
  std::string skill = claude ? ".claude/skills/clone-website/SKILL.md" : ".codex/skills/clone-website/SKILL.md";
  std::string working = claude ? "Create worktrees for parallel builders and merge them back as instructed."
                               : "If subagents are unavailable, build the extracted sections sequentially in this "
                                 "workspace. Respect permission denials and report blocked actions; never bypass "
                                 "restrictions.";
  std::string p;
  p += "You are cloning a website into THIS Next.js project (your current working directory).\n";
  p += "\n";
  p += "Target URL: " + std::string(url) + "\n";
  p += "\n";
  p += "Follow the clone-website skill verbatim. Read the full instructions at `" + skill +
       "` in this project and execute every phase (recon, foundation, component specs, construction, assembly, "
       "visual QA).\n";
  p += "\n";
  p += "Browser automation: a headless Playwright MCP server named `playwright` is attached. Use its browser tools "
       "for all navigation, screenshots, and DOM/CSS extraction.\n";
  p += "\n";
  p += "IMPORTANT for progress reporting:\n";
  // This folder is the one spawn_thumbnail_watcher watches; changing it here alone would leave
  // rips without a thumbnail.
  p += "- Very early in recon, save a full-page desktop screenshot (1440px) into `docs/design-references/` (e.g. "
       "`home-desktop.png`). This is used as the rip's preview thumbnail, so do it before deep extraction.\n";
  p += "- This project is already a git repository with an initial commit. " + working + "\n";
  p += "- Verify `npm run build` passes before you finish.\n";
  return p;
}

// The ordinary Codex arguments with the browser server added as configuration overrides, whose
// values are TOML. Its tools are approved in advance, as nobody is there to answer a prompt during
// the run.
std::vector<std::string> rip_codex_args(const std::string& model, const std::string& cwd,
                                        const std::optional<std::string>& session_id) {
  auto args = cli_engine::codex::codex_args(model, cwd, session_id);
  std::vector<std::string> servers = {
      "-c", R"(mcp_servers.playwright.command="npx")",
      "-c", R"(mcp_servers.playwright.args=["-y","@playwright/mcp@0.0.80","--headless","--isolated"])",
      "-c", R"(mcp_servers.playwright.default_tools_approval_mode="approve")",
  };
  // The overrides go right behind the first argument, so codex_args has to answer at least one.
  args.insert(args.begin() + 1, servers.begin(), servers.end());
  return args;
}

// ---------------------------------------------------------------------------------------------
// Runs and commands

asio::awaitable<Status> run_agent(std::string id, std::string url, std::string project_path, std::string selection,
                                  std::string mcp_config, std::optional<std::string> session_id, CancelSignal stop) {
  // On a strand of its own, which the run's stream readers share.
  std::string rip = id;
  // Awaiting the spawned coroutine brings its exceptions back here, where they become an ordinary
  // failure. `rip` is a copy, since `id` has been moved away by then.
  try {
    auto strand = asio::make_strand(tasks::executor());
    co_return co_await asio::co_spawn(strand,
                                      agent_turn(std::move(id), std::move(url), std::move(project_path),
                                                 std::move(selection), std::move(mcp_config), std::move(session_id),
                                                 std::move(stop)),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return fail(broke_off(rip, e));
  }
}

asio::awaitable<void> setup_and_run(std::string id, std::string url, std::string project_path, std::string selection) {
  // Registered from the start, so a stop during the preparation ends it too.
  CancelSignal stop;
  RIPS.insert(id, stop);
  Status ran;
  try {
    auto strand = asio::make_strand(tasks::executor());
    ran = co_await asio::co_spawn(strand, prepare_and_run(id, url, project_path, selection, stop), asio::use_awaitable);
  } catch (const std::exception& e) {
    ran = fail(broke_off(id, e));
  }
  // Needed although agent_turn does the same: the preparation may end before that is reached. A
  // second call finds nothing and does nothing.
  RIPS.finish(id, stop);
  // Only failures are marked here; the other endings have stored their status already. Passing no
  // session id keeps a stored one.
  if (!ran) mark(id, "error", ran.error(), std::nullopt);
}

asio::awaitable<Result<std::string>> start_rip(std::string url_arg, std::optional<std::string> model) {
  std::string url = text::trim(url_arg);
  std::string host = host_name(url);
  // A ULID has 26 letters and digits, so the id has 30 characters and satisfies valid_rip_id.
  std::string id = "rip_" + ulid::generate();
  auto root = websites_root();
  if (!root) co_return fail(root.error());
  // The path is only recorded here; copy_dir_all creates the project folder later.
  std::string project = lossy(*root / id / "project");
  auto inserted = co_await tasks::blocking([&]() -> Result<std::string> {
    // Resolved before the insert, so an unknown model leaves no row behind. The row gets the
    // qualified selection rather than the caller's, which ties a later continue to the same
    // provider.
    auto resolved = resolve_rip_model(model);
    if (!resolved) return fail(resolved.error());
    auto conn = open_conn();
    if (!conn) return fail(conn.error());
    auto done = db::execute(*conn,
                            "INSERT INTO scanlark_websites (id, url, hostname, title, status, phase, project_path, "
                            "thumbnail_path, log, session_id, error, model, created_at, updated_at) VALUES (?1, ?2, ?3, "
                            "'', 'running', 'recon', ?4, NULL, '', NULL, NULL, ?5, ?6, ?6)",
                            {id, url, host, project, resolved->selection, now_ms()});
    if (!done) return fail(done.error());
    return resolved->selection;
  });
  if (!inserted) co_return fail(inserted.error());
  // Sent before the task is spawned, so the page hears of the rip before any event of its run.
  emit(id, "running", "recon");
  tasks::spawn(setup_and_run(id, url, project, *inserted), "scanlark");
  co_return id;
}

// Runs the agent again in an existing project. All checks come before the row is claimed, so a
// refusal leaves the row's status and session as they were.
asio::awaitable<Status> continue_rip(std::string id) {
  struct Stored {
    std::string url, project, model;
    std::optional<std::string> session;
  };
  auto stored = co_await tasks::blocking([&]() -> Result<Stored> {
    auto conn = open_conn();
    if (!conn) return fail(conn.error());
    // The order of the columns has to match the indexes used below.
    auto rows = db::query(*conn, "SELECT url, project_path, model, session_id FROM scanlark_websites WHERE id = ?1", {id});
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail("Query returned no rows");
    auto& row = rows->front();
    Stored s;
    // These three columns have to hold text: a NULL project path gives "Invalid column type at
    // index: 1". The session id may be NULL, which means there is none.
    for (auto [i, into] : {std::pair{0, &s.url}, std::pair{1, &s.project}, std::pair{2, &s.model}}) {
      auto text = std::get_if<std::string>(&row[size_t(i)]);
      if (!text) return fail("Invalid column type at index: " + std::to_string(i));
      *into = *text;
    }
    if (auto session = std::get_if<std::string>(&row[3]))
      s.session = *session;
    else if (!std::holds_alternative<std::nullptr_t>(row[3]))
      return fail("Invalid column type at index: 3");
    return s;
  });
  if (!stored) co_return fail(stored.error());
  if (!valid_rip_id(id)) co_return fail(INVALID_ID);
  auto resolved = co_await tasks::blocking([&] { return resolve_rip_model(stored->model); });
  if (!resolved) co_return fail(resolved.error());
  if (auto ready = co_await preflight_agent(resolved->engine); !ready) co_return ready;
  // A bare model id was stored before the provider was part of the choice: its session may
  // belong to another provider, so the agent starts afresh.
  std::optional<std::string> session = stored->model.starts_with("provider:") ? stored->session : std::nullopt;
  auto mcp = write_rip_mcp(stored->project);
  if (!mcp) co_return fail(mcp.error());
  // The claim is a single conditional UPDATE: of two continues at the same time one changes the
  // row, and the other changes none and gets ALREADY_RUNNING. It also stores the qualified
  // selection, so the next continue can keep its session.
  auto claimed = co_await tasks::blocking([&]() -> Status {
    auto conn = open_conn();
    if (!conn) return fail(conn.error());
    // Null overwrites an old session id when the agent is to start afresh, so it cannot come back
    // later.
    db::Value s = session ? db::Value(*session) : db::Value(nullptr);
    auto changed = db::execute(*conn,
                               "UPDATE scanlark_websites SET model = ?2, session_id = ?3, status = 'running', "
                               "phase = 'building', updated_at = ?4 WHERE id = ?1 AND status != 'running'",
                               {id, resolved->selection, s, now_ms()});
    if (!changed) return fail(changed.error());
    if (*changed == 0) return fail(ALREADY_RUNNING);
    return {};
  });
  if (!claimed) co_return fail(claimed.error());
  CancelSignal stop;
  RIPS.insert(id, stop);
  emit(id, "running", "building", std::nullopt, std::nullopt, session);
  // The lambda captures nothing and takes its values as parameters: they are copied into the
  // coroutine, whereas captures would die with the lambda when continue_rip returns.
  auto run = [](std::string id, std::string url, std::string project, std::string selection, std::string mcp,
                std::optional<std::string> session, CancelSignal stop) -> asio::awaitable<void> {
    auto ran = co_await run_agent(id, url, project, selection, mcp, session, stop);
    // Covers failures before agent_turn registers the run itself, such as an account that cannot
    // be claimed.
    RIPS.finish(id, stop);
    if (!ran) mark(id, "error", ran.error(), std::nullopt);
  };
  tasks::spawn(run(id, stored->url, stored->project, resolved->selection, *mcp, session, stop), "scanlark");
  co_return Status{};
}

void kill_all() {
  std::set<pid_t> ids;
  {
    std::lock_guard lock(live_groups().m);
    // Copied so that the lock is not held while signals are sent.
    ids = live_groups().ids;
  }
  // A negative id addresses the whole group. SIGKILL cannot be caught, and nothing is awaited, so
  // the exit is not held up.
  for (pid_t id : ids) ::kill(-id, SIGKILL);
}

}  // namespace scanlark_website
