#include "agents/cli_engine.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <asio/this_coro.hpp>

#include "accounts/cli_auth.hpp"
#include "accounts/codex_subscription.hpp"
#include "accounts/connector_status.hpp"
#include "agents/cli_engine_codex.hpp"
#include "agents/cli_engine_gemini.hpp"
#include "agents/cli_engine_transcode.hpp"
#include "core/app_handle.hpp"
#include "core/dispatcher.hpp"
#include "mcp/ui_bridge.hpp"
#include "platform/child_process.hpp"
#include "util/json_read.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/claude_cli.hpp"
#include "workspace/process_group.hpp"

namespace cli_engine {

using json = nlohmann::json;

run_registry::Registry& CLI_CHILDREN = *new run_registry::Registry();

Result<CliRun> CliRun::start(std::string chat_id) {
  auto r = enter(CLI_CHILDREN, std::move(chat_id), ALREADY_RUNNING);
  if (!r) return fail(r.error());
  return CliRun(std::move(*r));
}

namespace {

// The first `count` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen++ == count) break;
  }
  return s.substr(0, i);
}

}  // namespace

bool reviewed_restricted_version(bool is_gemini, std::string_view version) {
  std::string v = text::trim(version);
  std::string_view rest = v;
  if (rest.size() >= 10 && rest.starts_with("codex-cli ")) rest.remove_prefix(10);
  std::string_view prefix = is_gemini ? "0.47." : "0.154.";
  if (rest.size() <= prefix.size() || !rest.starts_with(prefix)) return false;
  for (char c : rest.substr(prefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> protocol_diagnostic(const json& event) {
  auto type = event.find("type");
  auto text = event.find("text");
  if (type == event.end() || !type->is_string() || *type != "stderr") return std::nullopt;
  if (text == event.end() || !text->is_string()) return std::nullopt;
  const auto& raw = text->get_ref<const std::string&>();
  std::string detail = raw;
  json doc = json_read::parse_or_discarded(raw);
  if (!doc.is_discarded() && doc.is_object()) {
    auto error = doc.find("error");
    if (error != doc.end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) detail = message->get<std::string>();
    }
  }
  return std::string(first_chars(detail, DIAGNOSTIC_CHARS));
}

void collect_stderr_head(std::string& head, std::string_view line) {
  std::size_t n = head.size();
  if (n >= STDERR_HEAD_BYTES) return;
  if (n == 0) {
    head.append(first_chars(line, STDERR_HEAD_BYTES));
    return;
  }
  head += '\n';
  head.append(first_chars(line, STDERR_HEAD_BYTES - 1 - n));
}

std::string exit_text(bool is_gemini, int code, const std::string& diagnostic, const std::string& stderr_head) {
  std::string detail = text::trim(diagnostic.empty() ? stderr_head : diagnostic);
  std::string out = std::string(is_gemini ? "Gemini" : "Codex") + " CLI exited with code " + std::to_string(code);
  if (!detail.empty()) out += ": " + detail;
  return out;
}

namespace {

using child_process::Command;
using child_process::Stdio;
using namespace std::chrono_literals;

// After the child's exit, how long the standard-error reader may still drain what the group
// left in the pipe before the turn ends it.
constexpr auto STDERR_DRAIN = 1s;

// The groups of running turns, for the kill at the application's exit.
turn_process::LiveGroups& live_groups() {
  static auto* g = new turn_process::LiveGroups();  // never destroyed: the exit step may run during teardown
  return *g;
}

// The image's size and kind, following links, or the refusal text.
Status check_image(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail("read attachment: " + std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode) || std::uintmax_t(st.st_size) > MAX_IMAGE_BYTES) return fail(IMAGE_TOO_LARGE);
  return {};
}

// The child's command: the plan's program, arguments and folder in the application's own
// environment, less what would move the tool off the user's subscription login.
Command child_command(const LaunchPlan& plan, bool gemini) {
  Command cmd(plan.program);
  cmd.args(plan.args).cwd(plan.cwd);
  cmd.env("PATH", claude_cli::augmented_path()).env_remove("NODE_OPTIONS").env_remove("NODE_PATH");
  static const std::vector<std::string> codex_keys = {"OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL"};
  static const std::vector<std::string> gemini_keys = {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI",
                                                       "CODE_ASSIST_ENDPOINT"};
  for (const auto& key : gemini ? gemini_keys : codex_keys) cmd.env_remove(key);
  for (const auto& [name, value] : plan.env) cmd.env(name, value);
  cli_auth::apply_profile(cmd);
  cmd.stdin_mode(plan.stdin_payload ? Stdio::Pipe : Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  cmd.kill_on_drop(true);
  return cmd;
}

asio::awaitable<Status> turn(TurnArgs a) {
  // 1.-2. Checks that hold nothing.
  if (a.uiRunId && !ui_bridge::valid_run_id(*a.uiRunId)) co_return fail(INVALID_RUN_ID);
  bool gemini;
  if (a.engine == "codex_cli")
    gemini = false;
  else if (a.engine == "gemini_cli")
    gemini = true;
  else
    co_return fail("unknown engine: " + a.engine);
  const char* program = gemini ? "gemini" : "codex";

  // 3.-5. What the turn holds, in this order; destroyed in the reverse order at the end.
  auto permit = cli_auth::use_account(a.engine);
  if (!permit) co_return fail(permit.error());
  auto run = CliRun::start(a.chatId);
  if (!run) co_return fail(run.error());
  auto grants = mcp_grants::normalized(a.allowedTools);
  if (!grants) co_return fail(grants.error());

  // 6. A turn with grants runs only on a reviewed version, unless a cancel comes first.
  if (*grants) {
    std::vector<std::string> version_args = {"--version"};
    auto probed = co_await run_registry::unless_cancelled(run->cancel(), connector_status::probe(program, std::move(version_args)));
    if (!probed) co_return fail(CANCELLED_BEFORE_START);
    if (!*probed || !(*probed)->status.success() ||
        !reviewed_restricted_version(gemini, utf8::decode_lossy((*probed)->out)))
      co_return fail(UNREVIEWED_VERSION);
  }

  // 7. Codex runs on the ChatGPT login only.
  if (!gemini) {
    auto status = co_await tasks::blocking([] { return codex_subscription::status(); });
    if (!status.subscription_ready) co_return fail(CHATGPT_REQUIRED);
  }

  // 8. The launch plan, with its per-run files.
  auto app = app_handle::APP.get();
  auto plan = gemini ? gemini::prepare(app, a.prompt, a.projectRoot, a.sessionId, a.model, a.systemAppend, *grants,
                                       a.uiRunId)
                     : codex::prepare(app, a.prompt, a.projectRoot, a.sessionId, a.model, a.systemAppend, *grants,
                                      a.uiRunId);
  if (!plan) co_return fail(plan.error());

  // 9. An image goes to Codex by its path, in front of the final "-".
  if (a.imagePath && !text::trim(*a.imagePath).empty()) {
    if (gemini) co_return fail(NO_GEMINI_IMAGES);
    auto checked = co_await tasks::blocking([&] { return check_image(*a.imagePath); });
    if (!checked) co_return fail(checked.error());
    std::vector<std::string> image_args = {"--image", *a.imagePath, "--"};
    plan->args.insert(plan->args.end() - 1, image_args.begin(), image_args.end());
  }

  // 10. A cancel that came in meanwhile stops the turn before the child exists.
  if (run_registry::take_cancel(run->cancel())) co_return fail(CANCELLED_BEFORE_START);

  // 11. The child, leading a process group of its own.
  Command cmd = child_command(*plan, gemini);
  auto spawned = process_group::spawn(std::move(cmd));
  if (!spawned)
    co_return fail(std::string("failed to spawn `") + program + "` \u2014 is the CLI installed and on PATH? (" +
                   spawned.error() + ")");
  child_process::Child child = std::move(spawned->child);
  // Declared after the child, so the group is killed before the child is dropped.
  turn_process::GroupKill group{live_groups(), spawned->pgid};
  auto ex = co_await asio::this_coro::executor;

  // 12.-14. The streams.
  if (plan->stdin_payload) tasks::spawn(turn_process::write_stdin(child.take_stdin(), *plan->stdin_payload), "cli_engine");
  auto out_fd = child.take_stdout();
  auto err_fd = child.take_stderr();
  if (!out_fd || !err_fd) {
    group.kill();
    co_return fail(!out_fd ? "no stdout" : "no stderr");
  }
  // The head of standard error is what the exit text may quote.
  std::string head;
  turn_process::StderrLines err_lines(ex, std::move(err_fd), [chat_id = a.chatId, &head](std::string line) {
    collect_stderr_head(head, line);
    turn_process::emit_chat_event(chat_id, turn_process::stderr_event(std::move(line)));
  });

  // 15. The output loop, each line through the engine's transcoder.
  std::optional<int> code;
  std::optional<std::string> error;
  std::string diagnostic;
  bool stopped = false;
  {
    std::optional<std::string> thread_id;
    transcode::GeminiState gemini_state;
    turn_process::ChildOutput output(ex, std::move(out_fd), run->cancel(), group, child);
    while (auto line = co_await output.next_line()) {
      auto events = gemini ? transcode::gemini_line_to_events(*line, gemini_state)
                           : transcode::codex_line_to_events(*line, thread_id);
      for (auto& event : events) {
        if (auto d = protocol_diagnostic(event)) diagnostic = std::move(*d);
        turn_process::emit_chat_event(a.chatId, std::move(event));
      }
    }
    code = output.end().code();
    error = output.end().failure();
    stopped = output.end().kind == turn_process::OutputEnd::Cancelled;
  }

  // 16. Whatever the group still had on standard error goes out before the exit event; a
  // background process holding the pipe gets a second at most.
  co_await err_lines.finish(STDERR_DRAIN);

  // 17.-18. The one exit event; 19.-20. teardown by destruction in reverse order of
  // acquisition: the group (if still known), the child, the plan with its per-run files, the
  // grants, the registration, the permit.
  if (!error && code && *code != 0) error = exit_text(gemini, *code, diagnostic, head);
  co_return turn_process::emit_chat_exit(a.chatId, code, error, stopped);
}

}  // namespace

asio::awaitable<Status> send(TurnArgs args) { return turn_process::on_own_strand(turn(std::move(args))); }

void cancel(const std::string& chat_id) {
  if (CLI_CHILDREN.cancel(chat_id)) turn_process::drop_chat_events(chat_id);
}

void kill_all() { live_groups().kill_all(); }

void register_commands() {
  using Answer = decltype(dispatcher::null_or_error(Status{}));
  dispatcher::register_async("cli_send", [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Answer> {
    TurnArgs t;
    t.engine = args.str("engine");
    t.chatId = args.str("chatId");
    t.prompt = args.str("prompt");
    t.projectRoot = args.opt_str("projectRoot");
    t.sessionId = args.opt_str("sessionId");
    t.model = args.str("model");
    t.systemAppend = args.str("systemAppend");
    t.imagePath = args.opt_str("imagePath");
    t.allowedTools = args.opt_strings("allowedTools");
    t.uiRunId = args.opt_str("uiRunId");
    auto done = co_await send(std::move(t));
    co_return dispatcher::null_or_error(done);
  });
  dispatcher::register_sync("cli_cancel", [](const dispatcher::Args& args, const dispatcher::Caller&) -> Answer {
    cancel(args.str("chatId"));
    return dispatcher::null_or_error(Status{});
  });
}

}  // namespace cli_engine
