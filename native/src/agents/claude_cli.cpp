#include "agents/claude_cli.hpp"

#include <chrono>
#include <utility>

#include <asio/this_coro.hpp>

#include "accounts/claude_status.hpp"
#include "accounts/cli_auth.hpp"
#include "agents/claude_image.hpp"
#include "agents/output_json.hpp"
#include "core/app_handle.hpp"
#include "core/dispatcher.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/ui_bridge.hpp"
#include "platform/child_process.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"
#include "workspace/claude_cli.hpp"
#include "workspace/process_group.hpp"

namespace claude_cli {

run_registry::Registry& CHILDREN = *new run_registry::Registry();

Result<ClaudeRun> ClaudeRun::start(std::string chat_id) {
  auto r = enter(CHILDREN, std::move(chat_id), ALREADY_RUNNING);
  if (!r) return fail(r.error());
  return ClaudeRun(std::move(*r));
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

// The groups of running turns, for the kill at the application's exit.
turn_process::LiveGroups& live_groups() {
  static auto* g = new turn_process::LiveGroups();  // never destroyed: the exit step may run during teardown
  return *g;
}

asio::awaitable<Status> turn(TurnArgs a) {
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
  auto checked = co_await run_registry::unless_cancelled(run->cancel(), connector_status::require_claude_subscription());
  if (!checked) co_return fail(CANCELLED_BEFORE_START);
  if (!*checked) co_return fail(checked->error());

  // 6.-9. The command.
  std::string cwd = turn_process::working_directory(a.projectRoot);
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
  if (run_registry::take_cancel(run->cancel())) co_return fail(CANCELLED_BEFORE_START);

  // 11. The child, leading a process group of its own.
  auto spawned = process_group::spawn(std::move(cmd));
  if (!spawned) co_return fail(SPAWN_FAILED + spawned.error() + ")");
  child_process::Child child = std::move(spawned->child);
  // Declared after the child, so the group is killed before the child is dropped.
  turn_process::GroupKill group{live_groups(), spawned->pgid};
  auto ex = co_await asio::this_coro::executor;

  // 12.-14. The streams.
  if (prompt_on_stdin) tasks::spawn(turn_process::write_stdin(child.take_stdin(), std::move(message)), "claude_cli");
  auto out_fd = child.take_stdout();
  auto err_fd = child.take_stderr();
  if (!out_fd || !err_fd) co_return fail(!out_fd ? "no stdout from child" : "no stderr from child");
  turn_process::StderrLines err_lines(ex, std::move(err_fd), [chat_id = a.chatId](std::string line) {
    turn_process::emit_chat_event(chat_id, turn_process::stderr_event(std::move(line)));
  });

  // 15. The output loop.
  std::optional<int> code;
  std::optional<std::string> error;
  bool stopped = false;
  {
    turn_process::ChildOutput output(ex, std::move(out_fd), run->cancel(), group, child);
    while (auto line = co_await output.next_line()) {
      auto event = output_json::parse_line(*line);
      if (!event.is_discarded()) turn_process::emit_chat_event(a.chatId, std::move(event));
    }
    code = output.end().code();
    error = output.end().failure();
    stopped = output.end().kind == turn_process::OutputEnd::Cancelled;
  }

  // Whatever the group still had on standard error goes out before the exit event.
  co_await err_lines.finish(STDERR_DRAIN);

  // 16. The one exit event; 17. teardown by destruction in reverse order of acquisition: the
  // group (if still known), the child, the configuration file, the registration, the permit.
  co_return turn_process::emit_chat_exit(a.chatId, code, error, stopped);
}

}  // namespace

asio::awaitable<Status> send(TurnArgs args) { return turn_process::on_own_strand(turn(std::move(args))); }

void cancel(const std::string& chat_id) {
  if (CHILDREN.cancel(chat_id)) turn_process::drop_chat_events(chat_id);
}

void kill_all() { live_groups().kill_all(); }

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
