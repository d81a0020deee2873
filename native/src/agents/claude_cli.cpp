#include "agents/claude_cli.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "accounts/claude_status.hpp"
#include "accounts/cli_auth.hpp"
#include "agents/claude_image.hpp"
#include "core/app_handle.hpp"
#include "core/dispatcher.hpp"
#include "core/events.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/ui_bridge.hpp"
#include "platform/child_process.hpp"
#include "util/json_read.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/claude_cli.hpp"
#include "workspace/process_group.hpp"

namespace claude_cli {

using json = nlohmann::json;
using run_registry::CancelSignal;
using run_registry::Next;

run_registry::Registry& CHILDREN = *new run_registry::Registry();

json to_json(const EventPayload& p) { return json{{"chatId", p.chatId}, {"event", p.event}}; }

json to_json(const ExitPayload& p) {
  return json{{"chatId", p.chatId},
              {"code", p.code ? json(*p.code) : json(nullptr)},
              {"error", p.error ? json(*p.error) : json(nullptr)}};
}

Result<ClaudeRun> ClaudeRun::start(std::string chat_id) {
  auto signal = CHILDREN.start(chat_id);
  if (!signal) return fail(ALREADY_RUNNING);
  return ClaudeRun(std::move(chat_id), std::move(*signal));
}

ClaudeRun::~ClaudeRun() {
  if (cancel_) CHILDREN.finish(chat_id_, *cancel_);
}

std::vector<std::string> agent_args(const std::optional<std::string>& system_append, const mcp_grants::Grants& grants) {
  std::vector<std::string> out;
  if (system_append) {
    auto trimmed = text::trim(*system_append);
    if (!trimmed.empty()) out.insert(out.end(), {"--append-system-prompt", trimmed});
  }
  if (!grants) return out;
  std::vector<std::string> kept;
  for (const auto& g : *grants)
    if (!text::trim(g).empty()) kept.push_back(g);

  std::string builtin;
  for (const auto& g : kept) {
    if (g == "Edit" || g == "Write" || g.starts_with("mcp__") || g.starts_with("vorne_")) continue;
    if (!builtin.empty()) builtin += ',';
    builtin += g;
  }
  out.insert(out.end(), {"--tools", builtin, "--strict-mcp-config", "--setting-sources", ""});
  if (kept.empty()) return out;
  out.push_back("--allowed-tools");
  for (const auto& g : kept) {
    // Our MCP tools stand in for the built-in editing tools.
    if (g == "Edit") {
      out.push_back("mcp__vorne__vorne_apply_edit");
    } else if (g == "Write") {
      out.push_back("mcp__vorne__vorne_write_file");
    } else if (g == "Read") {
      out.insert(out.end(), {"Read", "mcp__vorne__vorne_read_file"});
    } else if (g == "Grep" || g == "Glob") {
      out.insert(out.end(), {g, "mcp__vorne__vorne_search_files"});
    } else if (g.size() > 6 && g.starts_with("vorne_")) {
      out.push_back("mcp__vorne__" + g);
    } else {
      out.push_back(g);
    }
  }
  return out;
}

namespace {

using child_process::Command;
using child_process::Stdio;
using namespace std::chrono_literals;

const char* SPAWN_FAILED = "failed to spawn `claude` — is the CLI installed and on PATH? (";

// After the child's exit, how long the standard-error reader may still drain what the group
// left in the pipe before the turn ends it, so that no line reaches the chat's next turn.
constexpr auto STDERR_DRAIN = 1s;

// Deeper than this, a line is not taken for an event: writing such a value out recurses once
// per level, and a line of a few megabytes could nest deep enough to overflow the stack.
constexpr int MAX_EVENT_DEPTH = 512;

bool nested_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_EVENT_DEPTH) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// One line of the child's output as an event value; discarded when it is no JSON text.
json parse_line(std::string_view line) {
  if (nested_too_deep(line)) return json(json::value_t::discarded);
  return json_read::parse_or_discarded(line);
}

void emit_event(const std::string& chat_id, json event) {
  events::emit("claude:event", to_json(EventPayload{chat_id, std::move(event)}));
}

// The standard-error reader: every line, decoded lossily, as a "stderr" event, to the end of
// the stream. It runs on the turn's strand, so the turn can stop it between two lines.
struct StderrReader {
  StderrReader(asio::any_io_executor ex, int fd) : pipe(ex, fd) {}
  asio::posix::stream_descriptor pipe;
  bool stopped = false;
  tasks::OneShot<bool> done;
};

asio::awaitable<void> read_stderr(std::shared_ptr<StderrReader> r, std::string chat_id) {
  std::string pending;
  char chunk[8192];
  auto emit_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    emit_event(chat_id, json{{"text", utf8::decode_lossy(line)}, {"type", "stderr"}});
  };
  // Stopped before its first read (the turn ended at once): nothing more to read or send.
  while (!r->stopped) {
    std::error_code ec;
    std::size_t n = co_await r->pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (r->stopped) break;
    pending.append(chunk, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      emit_line(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
    if (ec) {
      if (!pending.empty()) emit_line(pending);
      break;
    }
  }
  r->done.send(true);
}

// Hands the one user message line to the child's standard input, then closes it.
asio::awaitable<void> write_stdin(child_process::Fd fd, std::string message) {
  // A child that exits unread must end this write with an error, not the whole program.
  static const bool no_sigpipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)no_sigpipe;
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, fd.release());
  std::error_code ec;
  co_await asio::async_write(in, asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
}

// The groups of running turns, for the kill at the application's exit.
struct LiveGroups {
  std::mutex m;
  std::set<pid_t> ids;
};
LiveGroups& live_groups() {
  static auto* g = new LiveGroups();  // never destroyed: the exit step may run during teardown
  return *g;
}

// The turn's process group: SIGKILL to all of it at most once, by kill() or when dropped,
// unless the child's normal exit made the turn forget it.
struct GroupKill {
  explicit GroupKill(std::optional<pid_t> id) : pgid(id && *id > 0 ? id : std::nullopt) {
    if (pgid) {
      std::lock_guard lock(live_groups().m);
      live_groups().ids.insert(*pgid);
    }
  }
  std::optional<pid_t> pgid;
  GroupKill(const GroupKill&) = delete;
  ~GroupKill() { kill(); }
  void kill() {
    if (auto id = forget()) ::kill(-*id, SIGKILL);
  }
  std::optional<pid_t> forget() {
    auto id = std::exchange(pgid, std::nullopt);
    if (id) {
      std::lock_guard lock(live_groups().m);
      live_groups().ids.erase(*id);
    }
    return id;
  }
};

asio::awaitable<void> kill_and_reap(GroupKill& group, child_process::Child& child) {
  group.kill();
  (void)child.kill();
  (void)co_await child.async_wait();
}

std::string working_directory(const std::optional<std::string>& project_root) {
  if (project_root && !text::trim(*project_root).empty()) return *project_root;
  const char* home = std::getenv("HOME");
  if (home && utf8::is_valid(home)) return home;
  return ".";
}

asio::awaitable<Status> turn(TurnArgs a) {
  using namespace asio::experimental::awaitable_operators;
  // 1. Checks that hold nothing.
  if (a.uiRunId && !ui_bridge::valid_run_id(*a.uiRunId)) co_return fail(INVALID_RUN_ID);
  // One argument of Linux holds at most 128 KiB; the prompt can go on standard input instead,
  // the system-prompt addition cannot.
  if (a.systemAppend && text::trim(*a.systemAppend).size() + 1 > child_process::max_arg_bytes)
    co_return fail(SYSTEM_APPEND_TOO_LONG);

  // 2.-4. What the turn holds, in this order; destroyed in the reverse order at the end.
  auto permit = cli_auth::use_account("claude");
  if (!permit) co_return fail(permit.error());
  auto run = ClaudeRun::start(a.chatId);
  if (!run) co_return fail(run.error());
  auto grants = mcp_grants::normalized(a.allowedTools);
  if (!grants) co_return fail(grants.error());

  // 5. The subscription check, unless a cancel comes first.
  {
    CancelSignal::Wait wait(run->cancel());
    if (wait.try_take()) co_return fail(CANCELLED_BEFORE_START);
    auto first = co_await (wait.ready() || connector_status::require_claude_subscription());
    if (first.index() == 0) co_return fail(CANCELLED_BEFORE_START);
    if (auto& checked = std::get<1>(first); !checked) co_return fail(checked.error());
  }

  // 6.-9. The command.
  std::string cwd = working_directory(a.projectRoot);
  std::optional<std::string> image;
  if (a.imagePath && !text::trim(*a.imagePath).empty()) image = text::trim(*a.imagePath);
  std::string model = a.model ? text::trim(*a.model) : std::string();
  if (model.empty()) model = DEFAULT_MODEL;
  bool prompt_on_stdin = image || a.prompt.size() + 1 > child_process::max_arg_bytes;

  Command cmd("claude");
  for (const char* key : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "CLAUDE_CODE_USE_BEDROCK",
                          "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY", "NODE_OPTIONS", "NODE_PATH"})
    cmd.env_remove(key);
  cli_auth::apply_profile(cmd);
  cmd.args({"--print", "--output-format", "stream-json", "--verbose", "--permission-mode", "acceptEdits", "--model",
            model});
  if (prompt_on_stdin) cmd.args({"--input-format", "stream-json"});
  cmd.args({"--disallowed-tools", "Edit", "Write", "MultiEdit", "NotebookEdit"});
  cmd.args(agent_args(a.systemAppend, *grants));

  std::optional<mcp_config::ScopedConfig> config;
  if (!*grants || !(*grants)->empty()) {
    auto written = mcp_config::write_scoped(app_handle::APP.get(), *grants, a.uiRunId);
    if (!written) co_return fail(written.error());
    config = std::move(*written);
    cmd.args({"--mcp-config", config->path().string()});
  }
  if (a.sessionId && !a.sessionId->empty()) cmd.args({"--resume", *a.sessionId});
  if (!prompt_on_stdin) cmd.args({"--", a.prompt});
  cmd.cwd(cwd).env("PATH", augmented_path()).env_remove("ANTHROPIC_API_KEY").env_remove("ANTHROPIC_AUTH_TOKEN");
  cmd.stdin_mode(prompt_on_stdin ? Stdio::Pipe : Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  cmd.kill_on_drop(true);

  // The standard-input line is made before the child starts, so a bad image starts nothing.
  std::string message;
  if (image) {
    // By reference (the frame outlives the call): g++ 12 corrupts a lambda that owns strings
    // when it is passed into a coroutine by value.
    auto built = co_await tasks::blocking([&] { return claude_image::build_user_image_message(a.prompt, *image); });
    if (!built) co_return fail(built.error());
    message = std::move(*built);
  } else if (prompt_on_stdin) {
    message = claude_image::build_user_text_message(a.prompt);
  }

  // 10. A cancel that came in meanwhile stops the turn before the child exists.
  {
    CancelSignal::Wait wait(run->cancel());
    if (wait.try_take()) co_return fail(CANCELLED_BEFORE_START);
  }

  // 11. The child, leading a process group of its own.
  auto spawned = process_group::spawn(std::move(cmd));
  if (!spawned) co_return fail(SPAWN_FAILED + spawned.error() + ")");
  child_process::Child child = std::move(spawned->child);
  // Declared after the child, so the group is killed before the child is dropped.
  GroupKill group{spawned->pgid};
  auto ex = co_await asio::this_coro::executor;

  // 12.-14. The streams.
  if (prompt_on_stdin) tasks::spawn(write_stdin(child.take_stdin(), std::move(message)), "claude_cli");
  auto out_fd = child.take_stdout();
  auto err_fd = child.take_stderr();
  if (!out_fd || !err_fd) co_return fail(!out_fd ? "no stdout from child" : "no stderr from child");
  auto err_reader = std::make_shared<StderrReader>(ex, err_fd.release());
  asio::co_spawn(ex, read_stderr(err_reader, a.chatId), asio::detached);

  // 15. The output loop.
  std::optional<int> code;
  std::optional<std::string> error;
  {
    run_registry::OutputLines lines(ex, std::move(out_fd));
    lines.end_when_exited(child.pidfd());
    for (;;) {
      auto next = co_await run_registry::next_line_or_cancel(run->cancel(), lines);
      if (next.kind == Next::Line) {
        auto event = parse_line(next.text);
        if (!event.is_discarded()) emit_event(a.chatId, std::move(event));
        continue;
      }
      if (next.kind == Next::End) {
        // The exit wait still honours a cancel: the child may outlive its output.
        CancelSignal::Wait wait(run->cancel());
        if (wait.try_take()) {
          co_await kill_and_reap(group, child);
          break;
        }
        auto first = co_await (wait.ready() || child.async_wait());
        if (first.index() == 0) {
          co_await kill_and_reap(group, child);
        } else if (auto& status = std::get<1>(first); status) {
          group.forget();  // a normal exit: the group is left alone
          code = status->code;
        } else {
          error = status.error();
        }
      } else if (next.kind == Next::Error) {
        co_await kill_and_reap(group, child);
        error = next.text;
      } else {
        co_await kill_and_reap(group, child);
      }
      break;
    }
  }

  // Whatever the group still had on standard error goes out before the exit event.
  co_await tasks::with_timeout(err_reader->done.receive(), STDERR_DRAIN);
  err_reader->stopped = true;
  std::error_code ignored;
  err_reader->pipe.cancel(ignored);

  // 16. The one exit event; 17. teardown by destruction in reverse order of acquisition: the
  // group (if still known), the child, the configuration file, the registration, the permit.
  events::emit("claude:exit", to_json(ExitPayload{a.chatId, code, error}));
  if (error) co_return fail(*error);
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> send(TurnArgs args) {
  // On a strand of its own: the standard-error reader shares it, so stopping that reader
  // cannot interleave with an event it is emitting.
  auto strand = asio::make_strand(tasks::executor());
  co_return co_await asio::co_spawn(strand, turn(std::move(args)), asio::use_awaitable);
}

void cancel(const std::string& chat_id) { CHILDREN.cancel(chat_id); }

void kill_all() {
  std::set<pid_t> ids;
  {
    std::lock_guard lock(live_groups().m);
    ids = live_groups().ids;
  }
  for (pid_t id : ids) ::kill(-id, SIGKILL);
}

void register_commands() {
  using Answer = decltype(dispatcher::null_or_error(Status{}));
  dispatcher::register_async("claude_send", [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Answer> {
    TurnArgs t{args.str("chatId"),           args.str("prompt"),       args.opt_str("projectRoot"),
               args.opt_str("sessionId"),    args.opt_str("imagePath"), args.opt_str("model"),
               args.opt_str("systemAppend"), args.opt_strings("allowedTools"), args.opt_str("uiRunId")};
    auto done = co_await send(std::move(t));
    co_return dispatcher::null_or_error(done);
  });
  dispatcher::register_sync("claude_cancel", [](const dispatcher::Args& args, const dispatcher::Caller&) -> Answer {
    cancel(args.str("chatId"));
    return dispatcher::null_or_error(Status{});
  });
}

}  // namespace claude_cli
