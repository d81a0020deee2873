#pragma once
// The page's direct access to its SQLite databases. These are the shell's own plug-in
// commands, not part of the command catalogue; the shells (the desktop window and the test
// host) route the following names here, with one JSON object of arguments:
//
//   "plugin:sql|load"     {db}                      -> the address, e.g. "sqlite:vorne.db"
//   "plugin:sql|execute"  {db, query, values?}      -> {rowsAffected, lastInsertId}
//   "plugin:sql|select"   {db, query, values?}      -> [{column: value, ...}, ...]
//   "plugin:sql|close"    {db?}                     -> true (no db: every open database)
//   "plugin:sql|batch"    {db, statements: [{query, values?}, ...]}
//                                                   -> [{rowsAffected, lastInsertId}, ...]
//
// Addresses are "sqlite:" and a relative file name inside app_paths::config_dir(). Loading
// "sqlite:vorne.db" applies the compiled-in migrations; when that is refused or fails, the
// load and every later call on that address fail with the same text until a load succeeds.
//
// Statements use "$1", "$2", ... (or "?1", "?2", ...) bound from `values` by their number,
// wherever they appear in the text; a number may repeat. null binds NULL, booleans bind 1 or 0,
// numbers bind INTEGER when integral and REAL otherwise, strings bind TEXT, and arrays or
// objects bind their JSON text. BLOB columns come back as arrays of byte values. One call runs
// exactly one statement; `batch` runs its list in one transaction, all or nothing, and refuses
// statements that would begin, end or split that transaction.
//
// Each database has one connection, owned by a thread of its own; calls on one address run in
// the order they arrive.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace sql_access {

using json = nlohmann::ordered_json;

inline constexpr const char* APP_DATABASE = "sqlite:vorne.db";

// The file behind an address, or the reason the address is refused.
Result<std::filesystem::path> path_for(std::string_view address);

// Each blocks until the database's thread has answered.
Result<std::string> load(const std::string& address);
Result<json> execute(const std::string& address, const std::string& query, const json& values);
Result<json> select(const std::string& address, const std::string& query, const json& values);
Result<json> batch(const std::string& address, const json& statements);
void close(const std::string& address);
void close_all();

// While held, loading the application database fails with `reason` and nothing opens or
// creates its file: start-up holds it while the user decides about a missing, empty or
// damaged database.
void hold_app_database(std::optional<std::string> reason);

// True for the command names listed above.
bool handles(std::string_view command);

// Blocking entry for the shells: decodes the arguments and runs the command.
Result<json> handle(std::string_view command, const json& args);

// Non-blocking entry: `done` is called once with the answer, on the database's thread (or at
// once for a refusal of the arguments); the shell posts it back to wherever the page is served.
void handle_async(std::string_view command, const json& args, std::function<void(Result<json>)> done);

}  // namespace sql_access
