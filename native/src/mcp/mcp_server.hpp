#pragma once
// The Model Context Protocol server of "--mcp-serve" (JSON-RPC 2.0, one message per line on
// standard input and output), and the one road by which every tool call is dispatched: the run's
// grants first, then the gate of the built-in plug-in that owns the tool, then its handler.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/mcp_catalogue.hpp"
#include "store/db.hpp"
#include "util/result.hpp"

namespace mcp_server {

// A tool handler takes the call's arguments as sent and answers a result text or an error text.
using ToolHandler = Result<std::string> (*)(const nlohmann::json& arguments);
// The handler that carries model and effects tools to the running interface; `kind` is the tool
// name without its "vorne_" prefix.
using BridgeHandler = Result<std::string> (*)(std::string_view kind, const nlohmann::json& arguments);

// Runs the request loop until standard input ends (exit 0) or cannot be read (exit 1).
[[noreturn]] void serve();

// Handles one input line: the reply line without its line feed, or nothing when the line is
// blank, not JSON, or a notification.
std::optional<std::string> handle_line(std::string_view line);

Result<std::string> dispatch_tool(std::string_view name, const nlohmann::json& arguments);

// The built-in plug-in that owns a tool, or none for tools that plug-in state never hides.
std::optional<std::string_view> plugin_for_tool(std::string_view name);

// The built-in plug-ins the user has disabled, read from app_state "plugins.state".
Result<std::set<std::string, std::less<>>> disabled_plugin_ids();

// The catalogue less the tools of disabled plug-ins and those the run's grants do not permit.
// Built again only when the disabled set or the grant policy differs from the last call's.
nlohmann::json available_tool_definitions();

// The calling thread's connection, lent for the length of one tool call.
class SessionDb {
 public:
  explicit SessionDb(db::Connection& conn) : conn_(&conn) {}
  operator db::Connection&() const { return *conn_; }

 private:
  db::Connection* conn_;
};

// The connection of this thread's session to the existing database named by VORNE_DB_PATH:
// opened on first use (never creating the file) and kept for later calls, so its schema is
// read once. When the path names another file than the one open (replaced, or a new path) it
// is opened afresh; when it names none, the call fails as a first open would.
Result<SessionDb> open_db();

}  // namespace mcp_server
