#pragma once
// The ordered schema migrations of the application database and the runner that applies them.
//
// Each applied migration leaves one row in the history table (HISTORY_TABLE):
//   version INTEGER PRIMARY KEY, description TEXT, installed_on TIMESTAMP (default now),
//   success BOOLEAN, checksum BLOB (SHA-384 of the exact SQL text, 48 bytes),
//   execution_time INTEGER (nanoseconds).
// A migration text never changes once released: its checksum is in every database that ran it.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "util/result.hpp"

namespace migrations {

inline constexpr const char* HISTORY_TABLE = "migration_history";

struct Migration {
  int64_t version;               // 1, 2, 3, ... without gaps
  std::string_view description;  // stored in the history row
  std::string_view sql;          // run as one batch in one transaction
};

// Every compiled-in migration, in version order.
std::span<const Migration> database_migrations();

// SHA-384 of a migration's SQL text, exactly as compiled in.
std::array<uint8_t, 48> checksum(std::string_view sql);

// Brings the database up to the last migration of `list` (by default the compiled list).
// Refuses, without writing anything, a database whose history holds a migration left half
// applied, a version missing from the list (a newer program wrote it), a changed checksum,
// or a gap. Each pending migration runs in a transaction of its own; a failing one is rolled
// back and its error returned, and the ones before it stay applied.
Status apply(db::Connection& conn);
Status apply(db::Connection& conn, std::span<const Migration> list);

}  // namespace migrations
