#include "agents/pi_engine.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include <asio/this_coro.hpp>

#include "accounts/connector_status.hpp"
#include "agents/pi_engine_transcode.hpp"
#include "agents/run_registry.hpp"
#include "agents/turn_process.hpp"
#include "core/dispatcher.hpp"
#include "core/events.hpp"
#include "platform/child_process.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/claude_cli.hpp"
#include "workspace/process_group.hpp"

namespace pi_engine {

// In pi_engine_vault.cpp.
void register_vault_commands();

using json = nlohmann::json;
using run_registry::CancelSignal;
using run_registry::Next;
using turn_process::kill_and_reap;

ojson to_json(const EventPayload& p) { return {{"runId", p.runId}, {"event", p.event}}; }

ojson to_json(const ExitPayload& p) {
  return {{"runId", p.runId},
          {"code", p.code ? ojson(*p.code) : ojson(nullptr)},
          {"error", p.error ? ojson(*p.error) : ojson(nullptr)}};
}

namespace {
ojson number_or_null(double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); }
}  // namespace

ojson to_json(const PiOneshot& p) {
  ojson o = ojson::object();
  o["result"] = p.result;
  o["cost"] = number_or_null(p.cost);
  return o;
}

ojson to_json(const PiStatus& p) {
  ojson o = ojson::object();
  o["installed"] = p.installed;
  o["loggedIn"] = p.loggedIn;
  o["version"] = p.version ? ojson(*p.version) : ojson(nullptr);
  o["detail"] = p.detail;
  return o;
}

std::vector<std::string> pi_args(const std::string& model, const std::string& session_id,
                                 const std::string& system_append, const std::string& prompt) {
  std::vector<std::string> out = {"--mode", "json", "--print", "--approve"};
  if (!model.empty()) out.insert(out.end(), {"--model", model});
  if (!session_id.empty()) out.insert(out.end(), {"--session-id", session_id});
  if (!system_append.empty()) out.insert(out.end(), {"--append-system-prompt", system_append});
  // A prompt such as "- fix the build" or "--help" is the message, not an option.
  if (prompt.starts_with("-")) out.push_back("--");
  out.push_back(prompt);
  return out;
}

std::string pi_detail(bool installed, bool logged_in) {
  if (!installed) return "pi CLI not found on PATH. Install pi to run profiles.";
  if (logged_in) return "Ready.";
  return "pi installed. Run `pi` once and sign in (auth.json missing).";
}

namespace {

using child_process::Command;
using child_process::Stdio;

const char* SEND_SPAWN_FAILED = "failed to spawn `pi` — is it installed and on PATH? (";
const char* ONESHOT_SPAWN_FAILED = "failed to spawn `pi` (";

// The streamed runs by run id. A start under a taken id replaces the entry; a run removes only
// its own entry, so when two runs share an id the later one stays cancellable.
struct Runs {
  std::mutex m;
  std::map<std::string, CancelSignal, std::less<>> by_id;
};
Runs& runs() {
  static auto* r = new Runs();  // never destroyed: a run may still end during the exit
  return *r;
}

// A run's registration; dropping it removes the entry while it still holds this run's signal.
struct Registration {
  std::string id;
  CancelSignal signal;
  explicit Registration(std::string run_id) : id(std::move(run_id)) {
    std::optional<CancelSignal> replaced;  // released after the lock
    std::lock_guard lock(runs().m);
    auto [it, inserted] = runs().by_id.try_emplace(id, signal);
    if (!inserted) replaced = std::exchange(it->second, signal);
  }
  Registration(const Registration&) = delete;
  ~Registration() { finish(); }
  void finish() {
    std::optional<CancelSignal> dropped;
    std::lock_guard lock(runs().m);
    auto it = runs().by_id.find(id);
    if (it == runs().by_id.end() || !it->second.same(signal)) return;
    dropped = std::move(it->second);
    runs().by_id.erase(it);
  }
};

// The groups of running children, for the kill at the application's exit.
turn_process::LiveGroups& live_groups() {
  static auto* g = new turn_process::LiveGroups();  // never destroyed: a run may still end during the exit
  return *g;
}

// One argument of Linux holds at most 128 KiB less its terminating NUL.
bool too_long(const std::string& arg) { return arg.size() + 1 > child_process::max_arg_bytes; }

Command pi_command(const std::string& vault, std::vector<std::string> args) {
  Command cmd("pi");
  cmd.args(args).cwd(vault).env("PATH", claude_cli::augmented_path()).env("WIKI_HOME", vault);
  cmd.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Null).kill_on_drop(true);
  return cmd;
}

void emit_event(const std::string& run_id, json event) {
  events::emit("cc:event", to_json(EventPayload{run_id, std::move(event)}));
}

}  // namespace

asio::awaitable<Status> send(SendArgs a) {
  if (too_long(a.prompt) || too_long(a.systemAppend)) co_return fail(PROMPT_TOO_LONG);

  // Registered before anything else, so a cancel from the moment the page asked counts.
  Registration reg(a.runId);
  if (run_registry::take_cancel(reg.signal)) co_return fail(CANCELLED_BEFORE_START);

  auto vault = resolve_vault(a.wikiRoot);
  if (!vault) co_return fail(vault.error());
  auto cmd = pi_command(*vault, pi_args(a.model, a.sessionId, a.systemAppend, a.prompt));
  if (run_registry::take_cancel(reg.signal)) co_return fail(CANCELLED_BEFORE_START);

  auto spawned = process_group::spawn(std::move(cmd));
  if (!spawned) co_return fail(SEND_SPAWN_FAILED + spawned.error() + ")");
  child_process::Child child = std::move(spawned->child);
  // Declared after the child, so the group is killed before the child is dropped.
  turn_process::GroupKill group{live_groups(), spawned->pgid};
  auto out_fd = child.take_stdout();
  if (!out_fd) {
    co_await kill_and_reap(group, child);
    co_return fail("no stdout");
  }

  auto ex = co_await asio::this_coro::executor;
  transcode::PiState state;
  std::optional<int> code;
  std::optional<std::string> error;
  bool stopped = false;
  {
    turn_process::ChildOutput output(ex, std::move(out_fd), reg.signal, group, child);
    while (auto line = co_await output.next_line())
      for (auto& event : transcode::pi_line_to_events(*line, state)) emit_event(a.runId, std::move(event));
    code = output.end().code();
    error = output.end().failure();
    stopped = output.end().kind == turn_process::OutputEnd::Cancelled;
  }

  reg.finish();
  events::emit_end("cc:exit", to_json(ExitPayload{a.runId, code, error}), stopped);
  if (error) co_return fail(*error);
  co_return Status{};
}

void cancel(const std::string& run_id) {
  std::optional<CancelSignal> signal;
  {
    std::lock_guard lock(runs().m);
    auto it = runs().by_id.find(run_id);
    if (it == runs().by_id.end()) return;
    signal = std::move(it->second);
    runs().by_id.erase(it);
  }
  signal->wake();
  events::drop_stopped("cc", "runId", run_id);
}

bool registered(const std::string& run_id) {
  std::lock_guard lock(runs().m);
  return runs().by_id.contains(run_id);
}

namespace {

// Reads the whole output into the state, then reaps the child. A read failure kills the group
// first: a child blocked on a full pipe that nobody reads would never exit.
asio::awaitable<bool> oneshot_body(run_registry::OutputLines& lines, transcode::PiState& state, turn_process::GroupKill& group,
                                   child_process::Child& child) {
  CancelSignal never;
  for (;;) {
    auto next = co_await run_registry::next_line_or_cancel(never, lines);
    if (next.kind == Next::Line) {
      (void)transcode::pi_line_to_events(next.text, state);
      continue;
    }
    if (next.kind == Next::Error) group.kill();
    break;
  }
  (void)co_await child.async_wait();
  group.kill();  // nothing the child started outlives the call
  co_return true;
}

}  // namespace

asio::awaitable<Result<PiOneshot>> oneshot(OneshotArgs a, std::chrono::steady_clock::duration limit) {
  if (too_long(a.prompt) || too_long(a.systemAppend)) co_return fail(PROMPT_TOO_LONG);
  auto vault = resolve_vault(a.wikiRoot);
  if (!vault) co_return fail(vault.error());
  auto spawned = process_group::spawn(pi_command(*vault, pi_args(a.model, "", a.systemAppend, a.prompt)));
  if (!spawned) co_return fail(ONESHOT_SPAWN_FAILED + spawned.error() + ")");
  child_process::Child child = std::move(spawned->child);
  turn_process::GroupKill group{live_groups(), spawned->pgid};
  auto out_fd = child.take_stdout();
  if (!out_fd) {
    co_await kill_and_reap(group, child);
    co_return fail("no stdout");
  }

  transcode::PiState state;
  run_registry::OutputLines lines(co_await asio::this_coro::executor, std::move(out_fd));
  lines.end_when_exited(child.pidfd());
  auto finished = co_await tasks::with_timeout(oneshot_body(lines, state, group, child), limit);
  if (!finished) {
    co_await kill_and_reap(group, child);
    co_return fail(ONESHOT_TIMED_OUT);
  }
  co_return PiOneshot{std::move(state.text), state.cost};
}

asio::awaitable<PiStatus> status() {
  PiStatus s;
  // The shared probe: a tool that does not answer within its limit counts as not installed.
  std::string program = "pi";
  std::vector<std::string> args = {"--version"};
  auto probed = co_await connector_status::probe(std::move(program), std::move(args));
  if (probed && probed->status.success()) s.version = text::trim(utf8::decode_lossy(probed->out));
  s.installed = s.version.has_value();
  if (s.installed) {
    const char* home = std::getenv("HOME");
    std::error_code ec;
    s.loggedIn = home && utf8::is_valid(home) &&
                 std::filesystem::exists(std::filesystem::path(home) / ".pi" / "agent" / "auth.json", ec);
  }
  s.detail = pi_detail(s.installed, s.loggedIn);
  co_return s;
}

void kill_all() { live_groups().kill_all(); }

void register_commands() {
  using Answer = Result<dispatcher::ojson>;
  dispatcher::register_async("pi_send", [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Answer> {
    SendArgs s{args.str("runId"),     args.str("prompt"),       args.str("model"),
               args.str("sessionId"), args.str("systemAppend"), args.str("wikiRoot")};
    auto done = co_await send(std::move(s));
    co_return dispatcher::null_or_error(done);
  });
  dispatcher::register_sync("pi_cancel", [](const dispatcher::Args& args, const dispatcher::Caller&) -> Answer {
    cancel(args.str("runId"));
    return dispatcher::ojson(nullptr);
  });
  dispatcher::register_async("pi_oneshot", [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Answer> {
    OneshotArgs o{args.str("prompt"), args.str("model"), args.str("systemAppend"), args.str("wikiRoot")};
    auto done = co_await oneshot(std::move(o));
    if (!done) co_return fail(done.error());
    co_return to_json(*done);
  });
  dispatcher::register_async("pi_status", [](dispatcher::Args, dispatcher::Caller) -> asio::awaitable<Answer> {
    co_return to_json(co_await status());
  });
  register_vault_commands();
}

}  // namespace pi_engine
