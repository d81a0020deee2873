/*
 * Answers "plugin:<group>|<operation>" calls without a window. A name is split and checked against
 * the app's list of allowed operations before its arguments are looked at; then the group decides
 * who answers. Database calls may finish later through their callback, while the others answer
 * before returning. Folder picks come from a file, so a test can script them in advance.
 */
#include "shell_operations.hpp"

#include "core/app_config.hpp"
#include "core/events.hpp"
#include "store/sql_access.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace test_host {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// Replaces invalid UTF-8 instead of throwing.
std::string text_of(const ordered& value) { return value.dump(-1, ' ', false, ordered::error_handler_t::replace); }

}  // namespace

bool is_shell_operation(std::string_view name) { return name.starts_with("plugin:"); }

// The folder picker answers from a queue that a test fills: one line per pick in
// "$HOME/folder-picks", a path or "cancel".
Result<std::string> next_folder_pick() {
  // With "/a" and "cancel" queued, the first pick returns "/a" as a JSON string and leaves
  // "cancel"; the second returns null, and a third fails.
  const char* home = std::getenv("HOME");
  if (!home) return fail("no folder pick queued");
  std::filesystem::path file = std::filesystem::path(home) / "folder-picks";
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  if (lines.empty()) return fail("no folder pick queued");
  // Rewrites the file without the line just used, so each pick is given once.
  std::ofstream out(file, std::ios::trunc);
  for (size_t i = 1; i < lines.size(); ++i) out << lines[i] << "\n";
  if (lines[0] == "cancel") return std::string("null");
  return text_of(lines[0]);
}

void run_shell_operation(const std::string& name, const dispatcher::Payload& payload,
                         std::function<void(Result<std::string>)> done) {
  auto bar = name.find('|');
  if (bar == std::string::npos) return done(fail(dispatcher::not_found_text(name)));
  // In "plugin:sql|select" the bar is at 10, so the group is the 3 characters from 7. This relies
  // on the prefix that is_shell_operation checks.
  std::string group = name.substr(7, bar - 7), op = name.substr(bar + 1);
  if (!app_config::operation_allowed(group, op)) return done(fail(group + "." + op + " not allowed"));
  if (!std::holds_alternative<json>(payload)) return done(fail(name + " takes a JSON object of arguments"));
  ordered args = std::get<json>(payload);
  // A body of plain "null" counts as no arguments.
  if (args.is_null()) args = ordered::object();

  if (group == "sql") {
    return sql_access::handle_async(name, args, [done](Result<ordered> r) {
      if (!r) return done(fail(r.error()));
      done(text_of(*r));
    });
  }
  if (group == "event") {
    if (op == "listen" || op == "unlisten") return done(std::string("null"));  // the page listens on /events
    if (op == "emit" || op == "emit_to") {
      auto it = args.find("event");
      // A missing or non-string name becomes empty and is refused below.
      std::string event = it != args.end() && it->is_string() ? it->get<std::string>() : "";
      if (event.empty()) return done(fail("emit needs an event name"));
      events::emit(event, args.contains("payload") ? json(args["payload"]) : json(nullptr));
      return done(std::string("null"));
    }
  }
  if (group == "app") {
    if (op == "name") return done(text_of(std::string(app_config::PRODUCT_NAME)));
    if (op == "version") return done(text_of(std::string(app_config::VERSION)));
    if (op == "identifier") return done(text_of(std::string(app_config::IDENTIFIER)));
    if (op == "supports_multiple_windows") return done(std::string("false"));
  }
  if (group == "dialog" && op == "open") return done(next_folder_pick());
  if (group == "webview" && op == "internal_toggle_devtools") return done(fail("Devtools are disabled in release builds"));
  // Unknown operations of the groups above fall through to here, so they get an answer too.
  done(fail("plugin:" + group + "|" + op + " is not supported by this shell"));
}

}  // namespace test_host
