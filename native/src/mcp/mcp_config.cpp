/*
 * Builds the MCP server entry for this executable and writes it, merged with the user's own
 * servers, to JSON files. Both the shared and the per-run path find the executable, take the
 * environment from base_env, add entries from read_user_mcp_servers and finish in write_private.
 * The per-run path also normalizes the grants, filters the user's servers by them and returns a
 * handle that owns the file. register_commands connects the shared writer and the snapshot command
 * to the rest of the program.
 */
#include "mcp/mcp_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/app_paths.hpp"
#include "core/dispatcher.hpp"
#include "mcp/ui_bridge.hpp"
#include "store/db.hpp"
#include "util/ulid.hpp"
#include "util/json_read.hpp"
#include "util/utf8.hpp"
#include "workspace/davaduru.hpp"
#include "workspace/fs_ops.hpp"

namespace mcp_config {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Error number 13, for example, reads "Permission denied (os error 13)" on Linux.
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }
std::string os_error(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::optional<std::string> executable_path() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  // A program replaced while it runs (a rebuild, an upgrade) reads as "<path> (deleted)": the
  // program now at that path is the one a client can start.
  std::string path = exe.native();
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) {
    std::string current = path.substr(0, path.size() - deleted.size());
    // If no regular file is at that path now, the marked path is returned unchanged.
    if (fs::is_regular_file(current, ec)) path = std::move(current);
  }
  return utf8::decode_lossy(path);
}

void create_dir_quietly(const fs::path& dir) {
  std::error_code ignored;
  fs::create_directories(dir, ignored);
}

// The variables every form shares: database, context snapshot and, while it runs, the bridge.
std::vector<std::pair<std::string, std::string>> base_env(const fs::path& config) {
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back("VORNE_DB_PATH", utf8::decode_lossy((config / "vorne.db").native()));
  env.emplace_back("VORNE_CONTEXT_PATH", utf8::decode_lossy((config / CONTEXT_FILE).native()));
  // The bridge is read once into a local, so port and token come from the same object.
  if (auto bridge = ui_bridge::BRIDGE.get()) {
    env.emplace_back("VORNE_BRIDGE_PORT", std::to_string(bridge->port));
    env.emplace_back("VORNE_BRIDGE_TOKEN", bridge->token);
  }
  return env;
}

bool granted(const mcp_grants::Grants& grants, const std::string& name) {
  // Absent grants allow every server, whereas an empty list allows none.
  if (!grants) return true;
  std::string exact = "mcp__" + name;
  std::string prefix = exact + "__";
  for (const auto& g : *grants)
    if (g == exact || g.starts_with(prefix)) return true;
  return false;
}

}  // namespace

ConfigFile::~ConfigFile() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove(path_, ignored);
}

json to_json(const VorneServer& server) {
  json env = json::object();
  for (const auto& [name, value] : server.env) env[name] = value;
  return json{{"command", server.command}, {"args", server.args}, {"env", std::move(env)}};
}

Status write_private(const fs::path& path, std::string_view bytes) {
  std::string name = path.filename().native();
  // This fallback affects only the temporary's name; the rename below still goes to the requested
  // path.
  if (name.empty() || !utf8::is_valid(name)) name = SHARED_FILE;
  // The temporary sits in the target's own directory because a rename is atomic only within one
  // file system.
  fs::path tmp = path.parent_path() / ("." + name + "." + ulid::generate() + ".tmp");

  // O_EXCL refuses a name that already exists, so no other file is opened or truncated. O_CLOEXEC
  // keeps the descriptor out of programs started meanwhile.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno));
  // The error number arrives by value, so close and unlink may change errno without altering the
  // reported cause.
  auto abandon = [&](int err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error(err));
  };
  // The umask may only narrow the mode, but set it outright all the same.
  if (::fchmod(fd, 0600) != 0) return abandon(errno);
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    // write may accept fewer bytes than asked, so the loop goes on from where it stopped. Empty
    // input skips the loop and produces an empty file.
    done += std::size_t(n);
  }
  // The data is flushed before the rename, so that a crash does not leave the target name pointing
  // at unwritten contents.
  if (::fsync(fd) != 0) return abandon(errno);
  int closed = ::close(fd);
  // Marks the descriptor as gone even when close failed, so abandon cannot close a number that
  // another thread may have been given since.
  fd = -1;
  if (closed != 0) return abandon(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errno);
  // The temporary has already become the target here, so a failure is returned directly and there
  // is nothing left to unlink.
  if (::chmod(path.c_str(), 0600) != 0) return fail(os_error(errno));
  return {};
}

Result<ScopedConfig> ScopedConfig::write(const fs::path& dir, std::string_view prefix, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error(ec));
  fs::path path = dir / (std::string(prefix) + "-" + ulid::generate() + ".json");
  if (auto w = write_private(path, bytes); !w) return fail(w.error());
  // Ownership starts only after a successful write. The file disappears with the last handle, so
  // the caller must keep one for as long as the engine may read the path.
  return ScopedConfig(std::make_shared<ConfigFile>(std::move(path)));
}

std::vector<std::pair<std::string, json>> read_user_mcp_servers(const fs::path& db_path) {
  std::vector<std::pair<std::string, json>> out;
  auto conn = db::open(db_path, db::OpenMode::MustExist, db::Options{.busy_timeout_ms = 5000});
  if (!conn) return out;
  auto rows = db::query(*conn, "SELECT value FROM app_state WHERE key = 'mcp.servers'");
  if (!rows || rows->empty() || rows->front().empty()) return out;
  const auto* text = std::get_if<std::string>(&rows->front()[0]);
  if (!text) return out;
  // Malformed JSON comes back as a discarded value instead of an exception, and the result is then
  // an empty list.
  json list = json_read::parse_or_discarded(*text);
  if (list.is_discarded() || !list.is_array()) return out;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto enabled = item.find("enabled");
    auto name = item.find("name");
    auto config = item.find("config");
    // A server must be switched on explicitly: an entry with "enabled" missing, or holding the
    // string "true", is skipped.
    if (enabled == item.end() || !enabled->is_boolean() || !enabled->get<bool>()) continue;
    if (name == item.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    if (config == item.end()) continue;
    out.emplace_back(name->get<std::string>(), *config);
  }
  return out;
}

Result<VorneServer> scoped_server(const app_handle::Handle&, const mcp_grants::Grants& grants,
                                  const std::optional<std::string>& run_id) {
  if (run_id && !ui_bridge::valid_run_id(*run_id)) return fail("Invalid UI run identity");
  auto norm = mcp_grants::normalized(grants);
  if (!norm) return fail(norm.error());
  auto exe = executable_path();
  fs::path config = app_paths::config_dir();
  if (!exe || config.empty()) return fail(UNAVAILABLE);
  create_dir_quietly(config);

  VorneServer server{*exe, {"--mcp-serve"}, base_env(config)};
  // Absent grants are sent as the text "null" and an empty list as "[]", which keeps unrestricted
  // and nothing granted apart.
  server.env.emplace_back("VORNE_TOOL_GRANTS", *norm ? json(**norm).dump() : std::string("null"));
  if (run_id) server.env.emplace_back("VORNE_UI_RUN_ID", *run_id);
  return server;
}

Result<ScopedConfig> write_scoped(const app_handle::Handle& app, const mcp_grants::Grants& grants,
                                  const std::optional<std::string>& run_id) {
  auto server = scoped_server(app, grants, run_id);
  if (!server) return fail(server.error());
  fs::path config = app_paths::config_dir();

  // Filter with the normalized list, as the server process will see it.
  auto norm = mcp_grants::normalized(grants);
  if (!norm) return fail(norm.error());
  json servers = json::object();
  servers["vorne"] = to_json(*server);
  for (auto& [name, entry] : read_user_mcp_servers(config / "vorne.db")) {
    // The built-in name is reserved, so a user entry called "vorne" cannot replace the entry set
    // above, whatever the grants say.
    if (name == "vorne" || !granted(*norm, name)) continue;
    servers[name] = std::move(entry);
  }
  json doc{{"mcpServers", std::move(servers)}};
  return ScopedConfig::write(config, SCOPED_PREFIX, doc.dump());
}

// Unlike the per-run form, this one carries no grants or run id, includes every enabled user
// server and overwrites the same file on each call.
std::optional<std::string> write(const app_handle::Handle&) {
  auto exe = executable_path();
  fs::path config = app_paths::config_dir();
  if (!exe || config.empty()) return std::nullopt;
  create_dir_quietly(config);

  json servers = json::object();
  servers["vorne"] = to_json(VorneServer{*exe, {"--mcp-serve"}, base_env(config)});
  for (auto& [name, entry] : read_user_mcp_servers(config / "vorne.db")) {
    if (name == "vorne") continue;
    servers[name] = std::move(entry);
  }
  json doc{{"mcpServers", std::move(servers)}};
  fs::path path = config / SHARED_FILE;
  if (!write_private(path, doc.dump())) return std::nullopt;
  return utf8::decode_lossy(path.native());
}

Status context_snapshot_write(std::string_view text) {
  fs::path config = app_paths::config_dir();
  if (config.empty()) return fail("configuration directory not found");
  create_dir_quietly(config);
  // Through a temporary and a rename: the MCP server may read the snapshot at any moment and
  // must never see a half-written one.
  return fs_ops::atomic_write_bytes((config / CONTEXT_FILE).string(), text);
}

void register_commands() {
  // Agent terminals pass the shared configuration to `claude`; without an application (the
  // command-line modes, the test host) they start without one.
  davaduru::set_mcp_config_writer([]() -> Result<std::string> {
    // The application is looked up at each call, so the writer can be registered before one
    // exists.
    auto app = app_handle::APP.get();
    if (!app) return fail("no application");
    auto path = write(app);
    if (!path) return fail("the MCP configuration could not be written");
    return *path;
  });
  dispatcher::register_sync("context_snapshot_write", [](const dispatcher::Args& args, const dispatcher::Caller&) -> Result<json> {
    // Success has no data to return, so the command answers with JSON null; a write error is
    // passed on as the command's error.
    if (auto w = context_snapshot_write(args.str("json")); !w) return fail(w.error());
    return json(nullptr);
  });
}

}  // namespace mcp_config
