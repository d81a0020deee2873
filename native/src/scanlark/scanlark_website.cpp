#include "scanlark/scanlark_website.hpp"

#include <sqlite3.h>

#include <chrono>

#include "agents/tavrin_feed.hpp"

namespace scanlark_website {

void reconcile_on_boot(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  // Never creates the file: a first start has no rips to repair.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "UPDATE scanlark_websites SET status = 'error', error = 'interrupted by restart', "
                         "updated_at = ?1 WHERE status = 'running'",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    sqlite3_bind_int64(stmt, 1, now);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

std::string truncate_one_line(std::string_view text) {
  std::string line = tavrin::collapse_whitespace(text);
  std::string cut = tavrin::first_chars(line, 72);
  if (cut.size() < line.size()) cut += "…";
  return cut;
}

}  // namespace scanlark_website
