/*
 * Runs a Cursor turn as a Node child that gets one request and whose output lines become chat
 * events. A turn registers its chat, takes the shared SDK hold, passes the checks, spawns the
 * child, reads it to the end and then sends the exit event. Cancel and the kill at exit reach a
 * turn from outside, the first through the registry, the second through the list of live process
 * groups. The status query makes the Node, script, SDK and key checks without registering a chat.
 * The order of the locals in a turn matters, because their destructors release what it holds in
 * reverse.
 */
#include "agents/cursor_engine.hpp"

#include <sys/stat.h>

#include <charconv>
#include <system_error>
#include <utility>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "accounts/api_key.hpp"
#include "accounts/connector_status.hpp"
#include "agents/cursor_engine_install.hpp"
#include "agents/cursor_engine_transcode.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/dispatcher.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/ui_bridge.hpp"
#include "platform/child_process.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/claude_cli.hpp"
#include "workspace/process_group.hpp"

namespace cursor_engine {

namespace fs = std::filesystem;
using json = nlohmann::json;

run_registry::Registry& CURSOR_CHILDREN = *new run_registry::Registry();

tasks::RwLock& SDK_LIFECYCLE() {
  static auto* lock = new tasks::RwLock();  // never destroyed: a turn may end during exit
  return *lock;
}

nlohmann::ordered_json to_json(const CursorStatus& s) {
  return nlohmann::ordered_json{{"installed", s.installed}, {"keySaved", s.keySaved},
                                {"sdkReady", s.sdkReady},   {"ready", s.ready},
                                {"version", s.version ? nlohmann::ordered_json(*s.version) : nullptr},
                                {"detail", s.detail}};
}

Result<CursorRun> CursorRun::start(std::string chat_id) {
  auto r = enter(CURSOR_CHILDREN, std::move(chat_id), ALREADY_RUNNING);
  if (!r) return fail(r.error());
  return CursorRun(std::move(*r));
}

// ---------------------------------------------------------------------------------------------
// The checks

Result<fs::path> runtime_root() {
  auto config = app_paths::config_dir();
  if (config.empty()) return fail("configuration directory not found");
  return config / RUNTIME_DIR;
}

std::optional<fs::path> resolve_script() {
  std::error_code ec;
  // The link names the running binary, so the search does not depend on the working directory. The
  // first candidate that exists wins.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  auto dir = exe.parent_path();
  for (const char* candidate : {"_up_/scripts/cursor-agent.mjs", "scripts/cursor-agent.mjs", "cursor-agent.mjs"}) {
    auto path = dir / candidate;
    if (fs::exists(path, ec)) return path;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> probe_node_version() {
  std::vector<std::string> args = {"--version"};
  auto r = co_await connector_status::probe("node", std::move(args));
  if (!r || !r->status.success()) co_return std::nullopt;
  co_return text::trim(utf8::decode_lossy(r->out));
}

namespace {

// An unsigned 32-bit decimal with an optional "+"; anything else is 0.
std::uint32_t version_number(std::string_view piece) {
  // from_chars takes no plus sign, so one is removed first. It must also use up the whole piece:
  // "13" gives 13, while "13-rc", an empty piece and the overflowing "4294967296" give 0.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return 0;
  return n;
}

}  // namespace

bool supported_node(std::string_view version) {
  std::string trimmed = text::trim(version);
  std::string_view v = trimmed;
  while (v.starts_with('v')) v.remove_prefix(1);
  // "v22.13.1" splits into "22" and "13.1", whose part before the next dot is 13, so it passes;
  // "v22.9.0" fails on the minor number. "23" has no dot, keeps minor 0 and passes on the major
  // number alone.
  auto dot = v.find('.');
  std::uint32_t major = version_number(v.substr(0, dot));
  std::uint32_t minor = 0;
  if (dot != std::string_view::npos) {
    auto rest = v.substr(dot + 1);
    minor = version_number(rest.substr(0, rest.find('.')));
  }
  return major > 22 || (major == 22 && minor >= 13);
}

bool check_output_ready(std::string_view output) {
  std::string text = utf8::decode_lossy(output);
  std::string_view s = text;
  // Only one line end is removed, so output that closes with a further blank line has an empty
  // last line and is not ready. Anything printed on earlier lines is ignored.
  if (s.ends_with("\r\n"))
    s.remove_suffix(2);
  else if (s.ends_with('\n'))
    s.remove_suffix(1);
  auto nl = s.rfind('\n');
  auto last = nl == std::string_view::npos ? s : s.substr(nl + 1);
  if (last.ends_with('\r')) last.remove_suffix(1);
  json doc = json_read::parse_or_discarded(last);
  if (doc.is_discarded() || !doc.is_object()) return false;
  // The version must match SDK_VERSION exactly; a newer SDK is refused just like an older one.
  auto ready = doc.find("ready");
  auto version = doc.find("version");
  return ready != doc.end() && ready->is_boolean() && ready->get<bool>() && version != doc.end() &&
         version->is_string() && *version == SDK_VERSION;
}

namespace {

using child_process::Command;
using child_process::Stdio;
using namespace std::chrono_literals;

// Reads the pipe to its end, then waits for the child.
asio::awaitable<std::optional<child_process::ExitStatus>> read_then_wait(asio::posix::stream_descriptor& pipe,
                                                                         child_process::Child& child,
                                                                         std::string& out) {
  char chunk[8192];
  for (;;) {
    std::error_code ec;
    // The end of the pipe arrives as an error code instead of an exception, and the bytes read are
    // appended before it is looked at. Reading comes before waiting because a child that fills the
    // pipe would block and never exit.
    std::size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    out.append(chunk, n);
    if (ec) break;
  }
  auto status = co_await child.async_wait();
  if (!status) co_return std::nullopt;
  co_return *status;
}

// The environment a bridge child gets: the application's own, less Node options and any
// inherited Cursor key, with the runtime folder named.
void bridge_env(Command& cmd, const fs::path& root) {
  // The SDK check and the turn share this environment, so both load modules under the same
  // conditions. NODE_OPTIONS and NODE_PATH would add flags and module folders from the user's
  // shell. NODE_NO_WARNINGS keeps Node's own warnings off standard error, which a turn forwards to
  // the chat.
  cmd.env("VORNE_CURSOR_SDK_ROOT", root.string())
      .env_remove("CURSOR_API_KEY")
      .env_remove("CURSOR_AGENT_API_KEY")
      .env("PATH", claude_cli::augmented_path())
      .env("NODE_NO_WARNINGS", "1")
      .env_remove("NODE_OPTIONS")
      .env_remove("NODE_PATH");
}

}  // namespace

asio::awaitable<bool> check_sdk(fs::path script, fs::path root) {
  struct stat st{};
  auto manifest = root / "node_modules/@cursor/sdk/package.json";
  // A missing manifest answers at once, without the cost of starting Node.
  if (::stat(manifest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) co_return false;
  Command cmd("node");
  cmd.args({script.string(), "--check-sdk"});
  bridge_env(cmd, root);
  cmd.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Null).kill_on_drop(true);
  // In a group of its own, so that what the check starts dies with it at the limit.
  auto spawned = process_group::spawn(std::move(cmd));
  if (!spawned) co_return false;
  process_group::Guard group(spawned->pgid);
  auto child = std::move(spawned->child);
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, child.take_stdout().release());
  std::string out;
  auto status = co_await tasks::with_timeout(read_then_wait(pipe, child, out), CHECK_LIMIT);
  // The outer optional is empty when the limit passed, the inner one when waiting for the child
  // failed. A status of 0 is still not enough: the output has to name the SDK as ready.
  if (!status || !*status || !(*status)->success()) co_return false;
  co_return check_output_ready(out);
}

// The cases run from the most complete setup to the least, and each text names the next step.
// Without an installation sdk_ready plays no part.
std::string detail(bool installed, bool sdk_ready, bool key_saved) {
  if (installed && sdk_ready && key_saved)
    return "Setup ready: SDK loaded and key saved. Live model access is checked when you send.";
  if (installed && sdk_ready) return "Add your Cursor API key below (cursor.com/dashboard \u2192 Integrations).";
  if (installed)
    return "Install the optional Cursor SDK below. It uses a separate application-data directory, not the Vorne "
           "source checkout.";
  if (key_saved) return "API key saved. Install Node 22.13+ and npm, then use Install SDK below.";
  return "Node.js or the bridge is unavailable. Install Node 22.13+ and npm, restart the app, then install the SDK "
         "and add your key.";
}

asio::awaitable<CursorStatus> cursor_status() {
  CursorStatus s;
  // The hold lasts until the function returns, so an installation cannot begin while the SDK check
  // is reading the runtime. If the installer has it already, only the key is looked up and the
  // other fields keep their defaults.
  auto hold = SDK_LIFECYCLE().try_shared();
  if (!hold) {
    s.keySaved = (co_await tasks::blocking([] { return api_key::cursor_api_key(); })).has_value();
    s.detail = "Cursor SDK installation is in progress.";
    co_return s;
  }
  s.version = co_await probe_node_version();
  auto script = resolve_script();
  auto root = runtime_root();
  if (script && root) s.sdkReady = co_await check_sdk(*script, *root);
  s.installed = s.version && script;
  // Only the presence of the key is kept, so the status never carries the key itself.
  s.keySaved = (co_await tasks::blocking([] { return api_key::cursor_api_key(); })).has_value();
  bool supported = s.version && supported_node(*s.version);
  s.ready = s.installed && supported && s.sdkReady && s.keySaved;
  // An old Node outranks the other advice: with v20.1.0 the text is NODE_TOO_OLD even if the key
  // and the SDK are in place, and installed can be true while ready is false.
  s.detail = s.version && !supported ? NODE_TOO_OLD : detail(s.installed, s.sdkReady, s.keySaved);
  co_return s;
}

// ---------------------------------------------------------------------------------------------
// The turn

std::string turn_request(const TurnArgs& a, const mcp_grants::Grants& grants, const std::string& api_key,
                         const std::string& cwd, const json& server) {
  json request = json::object();
  // An empty session id is sent as null, the same as an absent one.
  request["agentId"] = a.sessionId && !a.sessionId->empty() ? json(*a.sessionId) : json(nullptr);
  // Null means that the turn has no grant list; an empty list stays an empty array, so the two
  // remain distinct for the bridge.
  request["allowedTools"] = grants ? json(*grants) : json(nullptr);
  // The key travels inside the request on standard input and so is not among the child's
  // arguments, which other processes could read.
  request["apiKey"] = api_key;
  request["cwd"] = cwd;
  request["mcpServers"] = json{{"vorne", server}};
  request["model"] = a.model;
  request["prompt"] = a.prompt;
  request["systemAppend"] = a.systemAppend;
  // dump throws on text that is not valid UTF-8, so the strings put in must be valid.
  return request.dump();
}

namespace {

constexpr auto STDERR_DRAIN = 1s;

// The groups of running bridges, for the kill at the application's exit.
turn_process::LiveGroups& live_groups() {
  static auto* g = new turn_process::LiveGroups();  // never destroyed: the exit step may run during teardown
  return *g;
}

asio::awaitable<Status> turn(TurnArgs a) {
  // 1.-7. Checks, and what the turn holds: registration, grants, the shared SDK hold.
  if (a.uiRunId && !ui_bridge::valid_run_id(*a.uiRunId)) co_return fail("Invalid UI run identity");
  if (a.keyRef != KEY_REF) co_return fail(BAD_KEY_REF);
  // Registration precedes the first wait and is declared before the hold and the child. It is
  // therefore released last, and the chat stays taken until the child's handles are gone.
  auto run = CursorRun::start(a.chatId);
  if (!run) co_return fail(run.error());
  auto grants = mcp_grants::normalized(a.allowedTools);
  if (!grants) co_return fail(grants.error());
  if (auto only = mcp_grants::vorne_only(*grants); !only) co_return fail(only.error());
  // The test is whether a grant list exists, not what it holds. A list with session "a1" is
  // refused, while a list with an empty session id goes on as a fresh start.
  if (*grants && a.sessionId && !a.sessionId->empty()) co_return fail(NO_RESTRICTED_RESUME);
  // Held to the end of the turn, this keeps the installer from changing the runtime under a
  // running bridge.
  auto hold = SDK_LIFECYCLE().try_shared();
  if (!hold) co_return fail(INSTALLING);

  // 8.-12. Node, the bridge, the runtime, the SDK and the key; a cancel wins over each wait.
  auto version = co_await run_registry::unless_cancelled(run->cancel(), probe_node_version());
  if (!version) co_return fail(CANCELLED_BEFORE_START);
  // The outer optional, tested above, tells of a cancel; the inner one is empty when Node gave no
  // usable answer.
  if (!*version || !supported_node(**version)) co_return fail(NODE_TOO_OLD);
  auto script = resolve_script();
  if (!script) co_return fail(NO_SCRIPT);
  auto root = runtime_root();
  if (!root) co_return fail(root.error());
  auto sdk_ready = co_await run_registry::unless_cancelled(run->cancel(), check_sdk(*script, *root));
  if (!sdk_ready) co_return fail(CANCELLED_BEFORE_START);
  if (!*sdk_ready) co_return fail(SDK_UNAVAILABLE);
  // This wait is not raced against the cancel. One that arrives during it is picked up by the
  // take_cancel check before the spawn.
  auto key = co_await tasks::blocking([] { return api_key::cursor_api_key(); });
  if (!key) co_return fail(NO_KEY);

  // 13.-16. The request and the child.
  std::string cwd = turn_process::working_directory(a.projectRoot);
  auto server = mcp_config::scoped_server(app_handle::APP.get(), *grants, a.uiRunId);
  if (!server) co_return fail(server.error());
  json entry = json::object();
  entry["command"] = server->command;
  entry["args"] = server->args;
  // Starting from an object makes a server without variables send {} instead of null.
  entry["env"] = json::object();
  for (const auto& [name, value] : server->env) entry["env"][name] = value;
  std::string request = turn_request(a, *grants, *key, cwd, entry);

  Command cmd("node");
  // The child runs in the runtime folder; the project's folder reaches it only as "cwd" in the
  // request.
  cmd.arg(script->string()).cwd(root->string());
  bridge_env(cmd, *root);
  cmd.stdin_mode(Stdio::Pipe).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).kill_on_drop(true);

  // 17. A cancel that came in meanwhile stops the turn before the child exists.
  if (run_registry::take_cancel(run->cancel())) co_return fail(CANCELLED_BEFORE_START);

  // 18.-20. The bridge leads a group of its own: the SDK's local tools run in it.
  auto spawned = process_group::spawn(std::move(cmd));
  if (!spawned) co_return fail("failed to spawn cursor-agent via node (" + spawned.error() + ")");
  child_process::Child child = std::move(spawned->child);
  // This puts the group on the list that kill_all walks. Being declared after child, it is dropped
  // first.
  turn_process::GroupKill group{live_groups(), spawned->pgid};
  auto ex = co_await asio::this_coro::executor;
  // Writing runs as a task of its own, because a request larger than the pipe's buffer could block
  // here while the bridge waits for its output to be read.
  tasks::spawn(turn_process::write_stdin(child.take_stdin(), std::move(request)), "cursor_engine");
  auto out_fd = child.take_stdout();
  auto err_fd = child.take_stderr();
  if (!out_fd || !err_fd) {
    group.kill();
    // Failures up to this point return only their text; no "claude:exit" has been sent for them.
    co_return fail(!out_fd ? "no stdout" : "no stderr");
  }
  // Blank lines of standard error are not sent.
  turn_process::StderrLines err_lines(ex, std::move(err_fd), [chat_id = a.chatId](std::string line) {
    if (!text::trim(line).empty()) turn_process::emit_chat_event(chat_id, turn_process::stderr_event(std::move(line)));
  });

  // 21. The output loop.
  std::optional<int> code;
  // The results live outside the block so that they outlast the output reader and the snapshots,
  // which end before standard error is drained.
  std::optional<std::string> error;
  bool stopped = false;
  {
    transcode::Snapshots snapshots;
    turn_process::ChildOutput output(ex, std::move(out_fd), run->cancel(), group, child);
    // The snapshots persist across lines, and one line may give several events, which are sent in
    // order.
    while (auto line = co_await output.next_line())
      for (auto& event : transcode::cursor_line_to_events(*line, snapshots))
        turn_process::emit_chat_event(a.chatId, std::move(event));
    code = output.end().code();
    error = output.end().failure();
    stopped = output.end().kind == turn_process::OutputEnd::Cancelled;
  }
  // Draining before the exit event lets late error lines reach the chat ahead of it. The limit
  // matters because a process that inherited standard error could hold it open after the bridge
  // has ended.
  co_await err_lines.finish(STDERR_DRAIN);

  // 22.-26. The exit event; the group, the child, the hold and the registration go in that order.
  co_return turn_process::emit_chat_exit(a.chatId, code, error, stopped);
}

}  // namespace

// The arguments move into the coroutine's own frame, so the caller's object need not outlive the
// turn.
asio::awaitable<Status> send(TurnArgs args) { return turn_process::on_own_strand(turn(std::move(args))); }

void cancel(const std::string& chat_id) {
  // Events are dropped only if the registry accepted the cancel, so a call for an idle chat leaves
  // them alone.
  if (CURSOR_CHILDREN.cancel(chat_id)) turn_process::drop_chat_events(chat_id);
}

void kill_all() { live_groups().kill_all(); }

void register_commands() {
  using Answer = decltype(dispatcher::null_or_error(Status{}));
  dispatcher::register_async("cursor_send", [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Answer> {
    TurnArgs t;
    t.chatId = args.str("chatId");
    t.prompt = args.str("prompt");
    t.projectRoot = args.opt_str("projectRoot");
    t.sessionId = args.opt_str("sessionId");
    t.model = args.str("model");
    t.systemAppend = args.str("systemAppend");
    t.keyRef = args.str("keyRef");
    t.allowedTools = args.opt_strings("allowedTools");
    t.uiRunId = args.opt_str("uiRunId");
    auto done = co_await send(std::move(t));
    co_return dispatcher::null_or_error(done);
  });
  dispatcher::register_sync("cursor_cancel", [](const dispatcher::Args& args, const dispatcher::Caller&) -> Answer {
    // This answers without waiting for the turn to wind down, and reports success even if no turn
    // was running.
    cancel(args.str("chatId"));
    return dispatcher::null_or_error(Status{});
  });
  dispatcher::register_async("cursor_status", [](dispatcher::Args, dispatcher::Caller) -> asio::awaitable<Answer> {
    auto s = co_await cursor_status();
    co_return to_json(s);
  });
  dispatcher::register_async("cursor_install_sdk", [](dispatcher::Args, dispatcher::Caller) -> asio::awaitable<Answer> {
    auto done = co_await install::cursor_install_sdk();
    co_return dispatcher::null_or_error(done);
  });
}

}  // namespace cursor_engine
