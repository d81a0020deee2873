#include "mcp/mcp_server.hpp"

#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <variant>

#include "mcp/mcp_grants.hpp"
#include "mcp/mcp_json.hpp"
#include "mcp/mcp_tools_archive.hpp"
#include "mcp/mcp_tools_board.hpp"
#include "mcp/mcp_tools_canvas.hpp"
#include "mcp/mcp_tools_common.hpp"
#include "mcp/mcp_tools_library.hpp"
#include "mcp/mcp_tools_notes.hpp"
#include "mcp/mcp_tools_workspace.hpp"
#include "mcp/ui_bridge_client.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/fs_ops.hpp"

namespace mcp_server {
namespace {

using nlohmann::json;

constexpr std::string_view kArchives = "@vorne/archives";
constexpr std::string_view kEditor = "@vorne/editor";
constexpr std::string_view kCanvix = "@vorne/canvix";
constexpr std::string_view kTavrin = "@vorne/tavrin";
constexpr std::string_view kNone = "";

struct NamedTool {
  std::string_view name;
  std::string_view plugin;  // empty: no plug-in gate
  ToolHandler handler;
};

// The tools served by a handler of their own, in catalogue order. Model and effects tools are
// carried to the interface by `kBridge` instead.
constexpr NamedTool kNamedTools[] = {
    {"vorne_list_recent_notes", kArchives, tool_list_recent_notes},
    {"vorne_search_archive", kArchives, tool_search_archive},
    {"vorne_list_projects", kEditor, tool_list_projects},
    {"vorne_create_note", kArchives, tool_create_note},
    {"vorne_create_project", kArchives, tool_create_project},
    {"vorne_update_note_body", kArchives, tool_update_note_body},
    {"vorne_read_note", kArchives, tool_read_note},
    {"vorne_open_app", kNone, tool_open_app},
    {"vorne_switch_project", kEditor, tool_switch_project},
    {"vorne_open_file", kEditor, tool_open_file},
    {"vorne_apply_edit", kEditor, tool_apply_edit},
    {"vorne_write_file", kEditor, tool_write_file},
    {"vorne_read_file", kEditor, tool_read_file},
    {"vorne_get_context", kNone, tool_get_context},
    {"vorne_search_files", kEditor, tool_search_files},
    {"vorne_list_assets", kArchives, tool_list_assets},
    {"vorne_search_assets", kArchives, tool_search_assets},
    {"vorne_run_in_davaduru", kEditor, tool_run_in_davaduru},
    {"vorne_canvix_add_rect", kCanvix, tool_canvix_add_rect},
    {"vorne_canvix_add_text", kCanvix, tool_canvix_add_text},
    {"vorne_canvix_add_ellipse", kCanvix, tool_canvix_add_ellipse},
    {"vorne_canvix_add_frame", kCanvix, tool_canvix_add_frame},
    {"vorne_canvix_get_canvas", kCanvix, tool_canvix_get_canvas},
    {"vorne_canvix_get_selection", kCanvix, tool_canvix_get_selection},
    {"vorne_canvix_apply", kCanvix, tool_canvix_apply},
    {"vorne_create_mood_board", kArchives, tool_create_mood_board},
    {"vorne_add_to_mood_board", kArchives, tool_add_to_mood_board},
    {"vorne_attach_tag", kArchives, tool_attach_tag},
    {"vorne_delete_note", kArchives, tool_delete_note},
    {"vorne_tavrin_list_tasks", kTavrin, tool_tavrin_list_tasks},
    {"vorne_tavrin_get_task", kTavrin, tool_tavrin_get_task},
    {"vorne_tavrin_create_task", kTavrin, tool_tavrin_create_task},
    {"vorne_tavrin_add_agent", kTavrin, tool_tavrin_add_agent},
    {"vorne_tavrin_update_task", kTavrin, tool_tavrin_update_task},
    {"vorne_tavrin_move_task", kTavrin, tool_tavrin_move_task},
    {"vorne_tavrin_decompose", kTavrin, tool_tavrin_decompose},
    {"vorne_recent_activity", kNone, tool_recent_activity},
};

constexpr std::string_view kModelTools[] = {
    "vorne_model_get_spec",           "vorne_model_validate",
    "vorne_model_scan_zones",         "vorne_model_add_detail",
    "vorne_model_set_anatomy",        "vorne_model_extract_pbr",
    "vorne_model_add_material",       "vorne_model_solve_camera",
    "vorne_model_add_component",      "vorne_model_submit_review",
    "vorne_model_set_complexity",     "vorne_model_request_render",
    "vorne_model_project_texture",    "vorne_model_set_object_class",
    "vorne_model_add_local_feature",  "vorne_model_set_feature_targets",
    "vorne_model_set_quality_contract", "vorne_model_add_material_override",
    "vorne_model_add_repetition_system",
};

constexpr BridgeHandler kBridge = tool_model_bridge;

// Tools that write the database. The running desktop reads its own copy of what they change, so
// after each it is told which tool wrote and reloads; a desktop that cannot be reached reads the
// change at its next start.
constexpr std::string_view kWritingTools[] = {
    "vorne_create_note",        "vorne_create_project",    "vorne_update_note_body",   "vorne_delete_note",
    "vorne_attach_tag",         "vorne_create_mood_board", "vorne_add_to_mood_board",  "vorne_tavrin_create_task",
    "vorne_tavrin_add_agent",   "vorne_tavrin_update_task", "vorne_tavrin_move_task",  "vorne_tavrin_decompose",
};

bool writes_database(std::string_view name) {
  return std::find(std::begin(kWritingTools), std::end(kWritingTools), name) != std::end(kWritingTools);
}

const NamedTool* find_named(std::string_view name) {
  for (const auto& tool : kNamedTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

// A path argument holding NUL would name one file to the system and another in the answer.
Status refuse_nul_paths(const json& arguments) {
  if (!arguments.is_object()) return {};
  for (const auto& [key, value] : arguments.items()) {
    bool names_path = key == "path" || key.ends_with("_path") || key.ends_with("Path");
    if (names_path && value.is_string()) {
      if (auto ok = fs_ops::refuse_nul_path(value.get_ref<const std::string&>()); !ok) return ok;
    }
  }
  return {};
}

Result<std::string> not_built(std::string_view name) { return fail("not available yet: " + std::string(name)); }

Result<std::string> bridge(std::string_view name, const json& arguments) {
  return kBridge(name.substr(std::string_view("vorne_").size()), arguments);
}

Result<std::string> run_tool(std::string_view name, const json& arguments) {
  if (const NamedTool* tool = find_named(name)) {
    if (!tool->handler) return not_built(name);
    return tool->handler(arguments);
  }
  if (name.starts_with("vorne_fx_")) return bridge(name, arguments);
  if (std::find(std::begin(kModelTools), std::end(kModelTools), name) != std::end(kModelTools)) {
    return bridge(name, arguments);
  }
  return fail("unknown tool: " + std::string(name));
}

// ---- the session's database connection ----

struct OpenDb {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::optional<db::Connection> conn;
};

// One per thread: the server has one, each worker of the desktop's in-process road its own, so
// no two calls ever share a connection at the same time.
thread_local OpenDb open_conn;

// A handler that failed between BEGIN and COMMIT must not leave its transaction to the next call.
void end_open_transaction() {
  if (open_conn.conn && !sqlite3_get_autocommit(open_conn.conn->raw()))
    (void)db::exec_script(*open_conn.conn, "ROLLBACK");
}

// ---- the tools/list answer ----

struct ToolList {
  std::optional<std::set<std::string, std::less<>>> disabled;  // none: the state was unreadable
  std::optional<std::string> grants;                           // VORNE_TOOL_GRANTS as it was
  json tools;
  std::string result_text;  // {"tools":[...]} as the reply carries it
};

std::mutex tool_list_mutex;
std::shared_ptr<const ToolList> tool_list_cache;

std::optional<std::string> grants_text() {
  const char* value = std::getenv("VORNE_TOOL_GRANTS");
  if (!value) return std::nullopt;
  return std::string(value);
}

std::shared_ptr<const ToolList> tool_list() {
  auto read = disabled_plugin_ids();
  std::optional<std::set<std::string, std::less<>>> disabled;
  if (read) disabled = std::move(*read);
  auto grants = grants_text();
  {
    std::lock_guard lock(tool_list_mutex);
    if (tool_list_cache && tool_list_cache->disabled == disabled && tool_list_cache->grants == grants)
      return tool_list_cache;
  }
  // An unreadable plug-in state fails closed: every gated tool is hidden.
  auto is_hidden = [&](std::string_view plugin) { return !disabled || disabled->contains(plugin); };
  auto kept = json::array();
  for (const auto& def : tool_catalogue()) {
    std::string_view name;
    if (def.is_object()) {
      if (auto it = def.find("name"); it != def.end() && it->is_string()) name = it->get_ref<const std::string&>();
    }
    auto plugin = plugin_for_tool(name);
    if (!plugin || !is_hidden(*plugin)) kept.push_back(def);
  }
  auto list = std::make_shared<ToolList>();
  list->disabled = std::move(disabled);
  list->grants = std::move(grants);
  list->tools = mcp_grants::filter(kept);
  list->result_text = json{{"tools", list->tools}}.dump(-1, ' ', false, json::error_handler_t::replace);
  std::lock_guard lock(tool_list_mutex);
  tool_list_cache = list;
  return list;
}

// ---- the request loop ----

json call_result(std::string text, bool is_error) {
  return json{{"content", json::array({json{{"text", std::move(text)}, {"type", "text"}}})}, {"isError", is_error}};
}

struct Outcome {
  json result;
  std::optional<std::pair<int, std::string>> error;
};

Outcome tools_call(const json& params) {
  const json* name = nullptr;
  if (params.is_object()) {
    auto it = params.find("name");
    if (it != params.end() && it->is_string()) name = &*it;
  }
  if (!name) return {nullptr, std::pair{-32602, std::string("tools/call missing `name`")}};
  json arguments = json::object();
  if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
  auto done = dispatch_tool(name->get_ref<const std::string&>(), arguments);
  if (done) return {call_result(std::move(*done), false), std::nullopt};
  return {call_result("error: " + done.error(), true), std::nullopt};
}

Outcome outcome_of(std::string_view method, const json& params) {
  if (method == "initialize") {
    return {json{{"capabilities", json{{"tools", json::object()}}},
                 {"protocolVersion", "2024-11-05"},
                 {"serverInfo", json{{"name", "vorne-mcp"}, {"version", "0.1.0"}}}},
            std::nullopt};
  }
  if (method == "notifications/initialized") return {nullptr, std::nullopt};
  if (method == "tools/list") return {json{{"tools", available_tool_definitions()}}, std::nullopt};
  if (method == "tools/call") return tools_call(params);
  // The base protocol's liveness check; clients that ping to keep a session drop it when refused.
  if (method == "ping") return {json::object(), std::nullopt};
  return {nullptr, std::pair{-32601, "method not found: " + std::string(method)}};
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;  // a lost reply; the loop goes on reading
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A line that is not UTF-8 is refused and the server reads on; a request whose id can still be
// read gets an error reply, so its client is not left waiting.
std::optional<std::string> refuse_bad_line(std::string_view line) {
  auto message = mcp_json::parse(text::trim(utf8::decode_lossy(line)));
  if (!message || !message->is_object()) return std::nullopt;
  auto id = message->find("id");
  if (id == message->end()) return std::nullopt;
  json reply{{"error", json{{"code", -32700}, {"message", "request line is not valid UTF-8"}}},
             {"id", *id},
             {"jsonrpc", "2.0"}};
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

void take_line(std::string_view line) {
  auto reply = utf8::is_valid(line) ? handle_line(line) : refuse_bad_line(line);
  if (reply) {
    reply->push_back('\n');
    write_all(STDOUT_FILENO, *reply);
  }
}

int run_loop() {
  std::string pending;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return 1;
    }
    if (n == 0) {
      if (!pending.empty()) take_line(pending);
      return 0;
    }
    size_t scanned = pending.size();
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos; scanned = start) {
      take_line(std::string_view(pending).substr(start, nl + 1 - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
}

}  // namespace

std::optional<std::string> handle_line(std::string_view line) {
  std::string text = text::trim(line);
  if (text.empty()) return std::nullopt;
  auto message = mcp_json::parse(text);
  if (!message) return std::nullopt;

  std::string method;
  json params = json::object();
  const json* id = nullptr;
  if (message->is_object()) {
    if (auto it = message->find("method"); it != message->end() && it->is_string()) method = it->get<std::string>();
    if (auto it = message->find("params"); it != message->end()) params = *it;
    if (auto it = message->find("id"); it != message->end()) id = &*it;
  }

  // The list is the same text for every request while the plug-in state and grants stay;
  // it is written into the reply as it is (the reply's keys are id, jsonrpc, result).
  if (method == "tools/list") {
    if (!id) return std::nullopt;
    std::shared_ptr<const ToolList> list;
    try {
      list = tool_list();
    } catch (const std::exception&) {
    }
    if (list) {
      return "{\"id\":" + id->dump(-1, ' ', false, json::error_handler_t::replace) +
             ",\"jsonrpc\":\"2.0\",\"result\":" + list->result_text + "}";
    }
  }

  // The method runs even without an id: a notification's effect happens, only its reply is dropped.
  Outcome outcome;
  try {
    outcome = outcome_of(method, params);
  } catch (const std::exception& e) {
    outcome = {call_result(std::string("error: internal error: ") + e.what(), true), std::nullopt};
  }
  if (!id) return std::nullopt;

  json reply{{"id", *id}, {"jsonrpc", "2.0"}};
  if (outcome.error) {
    reply["error"] = json{{"code", outcome.error->first}, {"message", std::move(outcome.error->second)}};
  } else {
    reply["result"] = std::move(outcome.result);
  }
  // Handler texts are not trusted to be UTF-8; bad bytes become U+FFFD rather than a lost reply.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

void serve() {
  // A closed standard output must cost only the reply, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::exit(run_loop());
}

Result<std::string> dispatch_tool(std::string_view name, const nlohmann::json& arguments) {
  try {
    // Grants first, so a refused name learns nothing about plug-ins or handlers.
    if (!mcp_grants::permits(name)) return fail("Tool is not authorized for this run");
    if (auto plugin = plugin_for_tool(name)) {
      auto disabled = disabled_plugin_ids();
      if (!disabled) return fail(disabled.error());
      if (disabled->contains(*plugin)) return fail("plugin disabled: " + std::string(*plugin));
    }
    if (auto ok = refuse_nul_paths(arguments); !ok) return fail(ok.error());
    auto done = run_tool(name, arguments);
    end_open_transaction();
    if (done && writes_database(name)) (void)send_ui_action("tool_wrote", json{{"tool", std::string(name)}});
    return done;
  } catch (const tool_args::WrongType& e) {
    end_open_transaction();
    return fail(e.what());
  } catch (const std::exception& e) {
    end_open_transaction();
    return fail(std::string("internal error: ") + e.what());
  }
}

std::optional<std::string_view> plugin_for_tool(std::string_view name) {
  if (const NamedTool* tool = find_named(name)) {
    if (tool->plugin.empty()) return std::nullopt;
    return tool->plugin;
  }
  if (name.starts_with("vorne_model_") || name.starts_with("vorne_fx_")) return kCanvix;
  return std::nullopt;
}

Result<std::set<std::string, std::less<>>> disabled_plugin_ids() {
  auto conn = open_db();
  if (!conn) return fail(conn.error());
  auto stmt = db::prepare(*conn, "SELECT value FROM app_state WHERE key = 'plugins.state'");
  if (!stmt) return fail("read plugin state: " + stmt.error());
  std::set<std::string, std::less<>> disabled;
  auto row = stmt->step();
  if (!row) return fail("read plugin state: " + row.error());
  if (!*row) return disabled;
  auto value = stmt->column(0);
  if (!std::holds_alternative<std::string>(value)) return fail("read plugin state: value is not text");

  auto state = mcp_json::parse(std::get<std::string>(value)).value_or(nullptr);
  if (!state.is_object()) return disabled;
  auto version = state.find("version");
  // An unknown or missing version disables nothing.
  if (version == state.end() || !version->is_number_integer() || *version != 1) return disabled;
  auto list = state.find("disabled");
  if (list == state.end() || !list->is_array()) return disabled;
  for (const auto& item : *list) {
    if (item.is_string()) disabled.insert(item.get<std::string>());
  }
  return disabled;
}

nlohmann::json available_tool_definitions() { return tool_list()->tools; }

Result<SessionDb> open_db() {
  const char* path = std::getenv("VORNE_DB_PATH");
  // An empty path would give SQLite's private temporary database, never the user's data.
  if (!path || !*path || !utf8::is_valid(path)) return fail("VORNE_DB_PATH env var not set");
  struct stat st{};
  bool found = ::stat(path, &st) == 0;
  if (found && open_conn.conn && open_conn.path == path && open_conn.dev == st.st_dev && open_conn.ino == st.st_ino)
    return SessionDb(*open_conn.conn);
  // Another file, or none: the old connection would read a database that is no longer there.
  open_conn = OpenDb{};
  // Never created here: a wrong path must be an error, not a new empty database.
  // Kept by this thread alone (see open_conn), so SQLite need not lock around every call.
  auto conn = db::open(path, db::OpenMode::MustExist, db::Options{.one_thread = true});
  if (!conn) return fail("open db: " + conn.error());
  // Keyed by what the path named before the open: a file swapped in meanwhile is opened again.
  if (!found) st = {};
  open_conn = OpenDb{path, st.st_dev, st.st_ino, std::move(*conn)};
  return SessionDb(*open_conn.conn);
}

}  // namespace mcp_server
