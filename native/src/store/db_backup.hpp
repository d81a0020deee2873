#pragma once
// Verified copies of the application database: the start-up backup with its rotation to the
// five newest verified backups in "backups" beside "vorne.db", and the restore-copy mode.
//
// Nothing here overwrites a file, follows a symbolic link, or deletes a file it has not proven
// to be one of its own verified backups. Every database connection made here checks one
// shared deadline every 10,000 virtual-machine instructions.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "util/result.hpp"

namespace db_backup {

using Deadline = std::chrono::steady_clock::time_point;

inline constexpr uint64_t MAX_DATABASE_BYTES = 2'147'483'648;  // 2 GiB, inclusive
inline constexpr size_t KEEP = 5;
inline constexpr size_t MAX_CANDIDATES = 128;

inline constexpr const char* BACKUP_FAILED_WARNING =
    "The startup database backup did not complete. Older backups were not rotated. Preserve your database and "
    "backups before attempting recovery.";
inline constexpr const char* RETENTION_FAILED_WARNING =
    "A verified startup database snapshot was created, but backup retention cleanup did not complete. Preserve "
    "existing backups and review the backup directory.";

// The set-up step: backs up "vorne.db" of the configuration directory (when it exists) and
// rotates the backups. Never fails; stores the warning that startup_warning() answers and
// prints "[db_backup] ..." lines on standard error.
void run();

// What the last run() left for the page: nothing, or one of the two warning texts above.
std::optional<std::string> startup_warning();

// A verified, self-contained copy of `source` published at `target`, which must not exist.
Status snapshot(const std::filesystem::path& source, const std::filesystem::path& target, Deadline deadline);
// The checks that make a copy verified: integrity, migration history, required tables.
Status validate(db::Connection& conn, Deadline deadline);
// Keeps the KEEP newest verified backups in `directory`, never deleting `protected_path`, nor the
// newest backup holding user data (so that copies of a newer, emptier database never push it out).
// Backups that cannot be verified (damaged, overwritten) are never counted nor deleted; their
// names go to `unverifiable`.
Status prune(const std::filesystem::path& directory, const std::filesystem::path& protected_path, Deadline deadline,
             std::vector<std::string>* unverifiable = nullptr);

// The start-up warning naming backups that could not be verified.
std::string unverifiable_warning(const std::vector<std::string>& names);
// Makes "vorne.db" in the new directory `directory` (mode 0700) as a verified copy of `backup`.
Status restore_copy(const std::filesystem::path& backup, const std::filesystem::path& directory);

Status check_deadline(Deadline deadline);
// A regular file (not a link) of 1 to MAX_DATABASE_BYTES bytes.
Status regular_file(const std::filesystem::path& path);
// YYYYMMDD-HHMMSS in UTC.
std::string stamp_utc(int64_t seconds_since_epoch);
// "vorne-STAMP-ULID.db" or "vorne-STAMP.db" with a real date from 1970 and a canonical ULID.
bool managed_name(std::string_view name);

// What the start-up check found the application database to be.
enum class Found {
  Ready,     // usable, or a first start without a database and without backups
  Missing,   // no "vorne.db" while verified backups exist
  Empty,     // a "vorne.db" of 0 bytes while verified backups exist
  Damaged,   // the database fails its integrity check
  ReadOnly,  // the data folder cannot be written
};

struct Startup {
  Found found = Found::Ready;
  std::filesystem::path folder;        // the data folder
  std::string detail;                  // the check's own words for a damaged database
  std::optional<std::string> newest;   // file name of the newest verified backup
  std::optional<std::string> kept;     // where a replaced database was kept, after a restore
  bool other_instance = false;         // another running instance holds this profile
};

// What the last run() found. Until the user has chosen (choose()), a database that is not
// Ready stays closed to the page: sql_access refuses to load it, and no rotation runs.
Startup startup();

// The user's answer to what run() found: "restore" (the newest verified backup becomes
// "vorne.db"; a damaged or empty database is kept aside, never deleted), "empty" (a missing
// or empty database is started over on purpose) or "continue" (a damaged database is used as
// it is). Answers the new state.
Result<Startup> choose(std::string_view choice);

// Verified backups in `directory`, oldest first; `holding_data` marks those with user data. The
// names of managed backups that do not open or fail the checks go to `unverifiable`.
struct Verified {
  std::filesystem::path path;
  bool holding_data = false;
};
Result<std::vector<Verified>> verified_backups(const std::filesystem::path& directory, Deadline deadline,
                                               std::vector<std::string>* unverifiable = nullptr);

void register_commands();

}  // namespace db_backup
