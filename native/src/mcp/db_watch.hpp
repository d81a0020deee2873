#pragma once
// Notices what another process wrote to the desktop's own database: an MCP server started from an
// earlier configuration, whose bridge is gone, still writes notes, tasks and collections there,
// and the page must show them. A thread of its own asks SQLite once a second whether anyone has
// committed since ("PRAGMA data_version"); only then are the counts and latest change times of
// each kind of row read again, and a kind whose figures moved is announced as "db:changed"
// {"kind": {"count": n, "updated": ms}, ...}. The page's own writes move the figures too: the page
// compares them with what it holds and reads again only what it lacks.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace db {
class Connection;
}

namespace db_watch {

inline constexpr std::chrono::milliseconds POLL{1000};

struct Figures {
  long long count = 0;
  long long updated = 0;  // the latest change time in milliseconds, 0 when none
  bool operator==(const Figures&) const = default;
};

// "notes", "tasks" and "collections", each summed over the tables the page shows it from.
using Snapshot = std::map<std::string, Figures>;

Result<Snapshot> read_figures(db::Connection& conn);
// The kinds of `now` whose figures differ from `before` (all of them when before is empty).
Snapshot changed(const Snapshot& before, const Snapshot& now);

// Starts the watch of `db_path` once; later calls do nothing. It stops with the process.
void start(const std::filesystem::path& db_path);

}  // namespace db_watch
