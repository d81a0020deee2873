#include "agents/cursor_engine.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "accounts/api_key.hpp"
#include "accounts/connector_status.hpp"
#include "agents/cursor_engine_install.hpp"
#include "agents/cursor_engine_transcode.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/dispatcher.hpp"
#include "core/events.hpp"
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
using run_registry::CancelSignal;
using run_registry::Next;

run_registry::Registry& CURSOR_CHILDREN = *new run_registry::Registry();

tasks::RwLock& SDK_LIFECYCLE() {
  static auto* lock = new tasks::RwLock();  // never destroyed: a turn may end during exit
  return *lock;
}

json to_json(const EventPayload& p) { return json{{"chatId", p.chatId}, {"event", p.event}}; }

json to_json(const ExitPayload& p) {
  return json{{"chatId", p.chatId},
              {"code", p.code ? json(*p.code) : json(nullptr)},
              {"error", p.error ? json(*p.error) : json(nullptr)}};
}

nlohmann::ordered_json to_json(const CursorStatus& s) {
  return nlohmann::ordered_json{{"installed", s.installed}, {"keySaved", s.keySaved},
                                {"sdkReady", s.sdkReady},   {"ready", s.ready},
                                {"version", s.version ? nlohmann::ordered_json(*s.version) : nullptr},
                                {"detail", s.detail}};
}

Result<CursorRun> CursorRun::start(std::string chat_id) {
  auto signal = CURSOR_CHILDREN.start(chat_id);
  if (!signal) return fail(ALREADY_RUNNING);
  return CursorRun(std::move(chat_id), std::move(*signal));
}

CursorRun::~CursorRun() {
  if (cancel_) CURSOR_CHILDREN.finish(chat_id_, *cancel_);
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
  if (s.ends_with("\r\n"))
    s.remove_suffix(2);
  else if (s.ends_with('\n'))
    s.remove_suffix(1);
  auto nl = s.rfind('\n');
  auto last = nl == std::string_view::npos ? s : s.substr(nl + 1);
  if (last.ends_with('\r')) last.remove_suffix(1);
  json doc = json_read::parse_or_discarded(last);
  if (doc.is_discarded() || !doc.is_object()) return false;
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
  if (!status || !*status || !(*status)->success()) co_return false;
  co_return check_output_ready(out);
}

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
  s.keySaved = (co_await tasks::blocking([] { return api_key::cursor_api_key(); })).has_value();
  bool supported = s.version && supported_node(*s.version);
  s.ready = s.installed && supported && s.sdkReady && s.keySaved;
  s.detail = s.version && !supported ? NODE_TOO_OLD : detail(s.installed, s.sdkReady, s.keySaved);
  co_return s;
}

// ---------------------------------------------------------------------------------------------
// The turn

std::string turn_request(const TurnArgs& a, const mcp_grants::Grants& grants, const std::string& api_key,
                         const std::string& cwd, const json& server) {
  json request = json::object();
  request["agentId"] = a.sessionId && !a.sessionId->empty() ? json(*a.sessionId) : json(nullptr);
  request["allowedTools"] = grants ? json(*grants) : json(nullptr);
  request["apiKey"] = api_key;
  request["cwd"] = cwd;
  request["mcpServers"] = json{{"vorne", server}};
  request["model"] = a.model;
  request["prompt"] = a.prompt;
  request["systemAppend"] = a.systemAppend;
  return request.dump();
}

namespace {

constexpr auto STDERR_DRAIN = 1s;

void emit_event(const std::string& chat_id, json event) {
  events::emit("claude:event", to_json(EventPayload{chat_id, std::move(event)}));
}

// Standard error, decoded lossily and read to its end; blank lines are not sent.
struct StderrReader {
  StderrReader(asio::any_io_executor ex, int fd) : pipe(ex, fd) {}
  asio::posix::stream_descriptor pipe;
  bool stopped = false;
  tasks::OneShot<bool> done;
};

asio::awaitable<void> read_stderr(std::shared_ptr<StderrReader> r, std::string chat_id) {
  std::string pending;
  char chunk[8192];
  auto take_line = [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = utf8::decode_lossy(raw);
    if (text::trim(line).empty()) return;
    emit_event(chat_id, json{{"text", std::move(line)}, {"type", "stderr"}});
  };
  while (!r->stopped) {
    std::error_code ec;
    std::size_t n = co_await r->pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (r->stopped) break;
    pending.append(chunk, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      take_line(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
    if (ec) {
      if (!pending.empty()) take_line(pending);
      break;
    }
  }
  r->done.send(true);
}

asio::awaitable<void> write_stdin(child_process::Fd fd, std::string payload) {
  static const bool no_sigpipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)no_sigpipe;
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, fd.release());
  std::error_code ec;
  co_await asio::async_write(in, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
}

struct LiveGroups {
  std::mutex m;
  std::set<pid_t> ids;
};
LiveGroups& live_groups() {
  static auto* g = new LiveGroups();
  return *g;
}

// The bridge's group: the SDK's local tools run in it and must not outlive the turn.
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

std::string project_dir(const std::optional<std::string>& root) {
  if (root && !text::trim(*root).empty()) return *root;
  const char* home = std::getenv("HOME");
  if (home && utf8::is_valid(home)) return home;
  return ".";
}

asio::awaitable<Status> turn(TurnArgs a) {
  using namespace asio::experimental::awaitable_operators;
  // 1.-7. Checks, and what the turn holds: registration, grants, the shared SDK hold.
  if (a.uiRunId && !ui_bridge::valid_run_id(*a.uiRunId)) co_return fail("Invalid UI run identity");
  if (a.keyRef != KEY_REF) co_return fail(BAD_KEY_REF);
  auto run = CursorRun::start(a.chatId);
  if (!run) co_return fail(run.error());
  auto grants = mcp_grants::normalized(a.allowedTools);
  if (!grants) co_return fail(grants.error());
  if (auto only = mcp_grants::vorne_only(*grants); !only) co_return fail(only.error());
  if (*grants && a.sessionId && !a.sessionId->empty()) co_return fail(NO_RESTRICTED_RESUME);
  auto hold = SDK_LIFECYCLE().try_shared();
  if (!hold) co_return fail(INSTALLING);

  // 8.-12. Node, the bridge, the runtime, the SDK and the key; a cancel wins over each wait.
  {
    CancelSignal::Wait wait(run->cancel());
    if (wait.try_take()) co_return fail(CANCELLED_BEFORE_START);
    auto first = co_await (wait.ready() || probe_node_version());
    if (first.index() == 0) co_return fail(CANCELLED_BEFORE_START);
    auto& version = std::get<1>(first);
    if (!version || !supported_node(*version)) co_return fail(NODE_TOO_OLD);
  }
  auto script = resolve_script();
  if (!script) co_return fail(NO_SCRIPT);
  auto root = runtime_root();
  if (!root) co_return fail(root.error());
  {
    CancelSignal::Wait wait(run->cancel());
    if (wait.try_take()) co_return fail(CANCELLED_BEFORE_START);
    auto first = co_await (wait.ready() || check_sdk(*script, *root));
    if (first.index() == 0) co_return fail(CANCELLED_BEFORE_START);
    if (!std::get<1>(first)) co_return fail(SDK_UNAVAILABLE);
  }
  auto key = co_await tasks::blocking([] { return api_key::cursor_api_key(); });
  if (!key) co_return fail(NO_KEY);

  // 13.-16. The request and the child.
  std::string cwd = project_dir(a.projectRoot);
  auto server = mcp_config::scoped_server(app_handle::APP.get(), *grants, a.uiRunId);
  if (!server) co_return fail(server.error());
  json entry = json::object();
  entry["command"] = server->command;
  entry["args"] = server->args;
  entry["env"] = json::object();
  for (const auto& [name, value] : server->env) entry["env"][name] = value;
  std::string request = turn_request(a, *grants, *key, cwd, entry);

  Command cmd("node");
  cmd.arg(script->string()).cwd(root->string());
  bridge_env(cmd, *root);
  cmd.stdin_mode(Stdio::Pipe).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).kill_on_drop(true);

  // 17. A cancel that came in meanwhile stops the turn before the child exists.
  {
    CancelSignal::Wait wait(run->cancel());
    if (wait.try_take()) co_return fail(CANCELLED_BEFORE_START);
  }

  // 18.-20. The bridge leads a group of its own: the SDK's local tools run in it.
  auto spawned = process_group::spawn(std::move(cmd));
  if (!spawned) co_return fail("failed to spawn cursor-agent via node (" + spawned.error() + ")");
  child_process::Child child = std::move(spawned->child);
  GroupKill group{spawned->pgid};
  auto ex = co_await asio::this_coro::executor;
  tasks::spawn(write_stdin(child.take_stdin(), std::move(request)), "cursor_engine");
  auto out_fd = child.take_stdout();
  auto err_fd = child.take_stderr();
  if (!out_fd || !err_fd) {
    group.kill();
    co_return fail(!out_fd ? "no stdout" : "no stderr");
  }
  auto err_reader = std::make_shared<StderrReader>(ex, err_fd.release());
  asio::co_spawn(ex, read_stderr(err_reader, a.chatId), asio::detached);

  // 21. The output loop.
  std::optional<int> code;
  std::optional<std::string> error;
  {
    transcode::Snapshots snapshots;
    run_registry::OutputLines lines(ex, std::move(out_fd));
    lines.end_when_exited(child.pidfd());
    for (;;) {
      auto next = co_await run_registry::next_line_or_cancel(run->cancel(), lines);
      if (next.kind == Next::Line) {
        for (auto& event : transcode::cursor_line_to_events(next.text, snapshots)) emit_event(a.chatId, std::move(event));
        continue;
      }
      if (next.kind == Next::End) {
        // The exit wait still honours a cancel: the bridge may outlive its output.
        CancelSignal::Wait wait(run->cancel());
        if (wait.try_take()) {
          co_await kill_and_reap(group, child);
          break;
        }
        auto first = co_await (wait.ready() || child.async_wait());
        if (first.index() == 0) {
          co_await kill_and_reap(group, child);
        } else if (auto& status = std::get<1>(first); status) {
          group.forget();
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
  co_await tasks::with_timeout(err_reader->done.receive(), STDERR_DRAIN);
  err_reader->stopped = true;
  std::error_code ignored;
  err_reader->pipe.cancel(ignored);

  // 22.-26. The exit event; the group, the child, the hold and the registration go in that order.
  events::emit("claude:exit", to_json(ExitPayload{a.chatId, code, error}));
  if (error) co_return fail(*error);
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> send(TurnArgs args) {
  auto strand = asio::make_strand(tasks::executor());
  co_return co_await asio::co_spawn(strand, turn(std::move(args)), asio::use_awaitable);
}

void cancel(const std::string& chat_id) { CURSOR_CHILDREN.cancel(chat_id); }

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
