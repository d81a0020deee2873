/*
 * Makes checked copies of the application's SQLite database and decides at start-up whether that
 * database may be opened. run() inspects the data folder, takes the rotation lock, lets snapshot()
 * build and publish a copy, then has prune() drop surplus old ones; a missing, empty or damaged
 * database is instead recorded through settle() and waits for choose(). snapshot() and
 * verified_backups() both rely on validate(), so new and existing copies meet the same checks. The
 * outcome lives in two globals, the warning text and the start-up state, each behind its own
 * mutex, and the registered commands read them for the main window.
 */
#include "store/db_backup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/app_paths.hpp"
#include "core/dispatcher.hpp"
#include "store/migrations.hpp"
#include "store/sql_access.hpp"
#include "util/ulid.hpp"
#include "util/utf8.hpp"

namespace db_backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps a single wait for a lock short beside the 30-second deadlines, since the progress handler
// does not run while SQLite sleeps on a busy lock.
constexpr int BUSY_TIMEOUT_MS = 100;
constexpr int PROGRESS_STEPS = 10'000;
constexpr int PAGES_PER_STEP = 256;

// The default argument is evaluated at the call, so sys_text() has to come directly after the
// failing system call. Where another call comes between them, save errno and pass it in, as
// verified_backups() does around closedir.
std::string sys_text(int err = errno) { return std::strerror(err); }

// An open file descriptor, closed on scope exit.
struct Fd {
  // -1 means no descriptor. 0 is a valid one, which is why the destructor tests for >= 0.
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  // Swapping hands the old descriptor to the source object, whose destructor then closes it.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Reports what close returned, which the destructor cannot do. The field becomes -1 even on
  // failure, because the number may already belong to another file and must not be closed a second
  // time.
  int release_close() {
    int r = ::close(fd);
    fd = -1;
    return r;
  }
};

// Guards `warning`, which run() writes and the command handler reads.
std::mutex warning_mutex;
std::optional<std::string> warning;

void set_warning(std::optional<std::string> text) {
  std::lock_guard lock(warning_mutex);
  warning = std::move(text);
}

// One new directory, mode 0700; fails when it exists or its parent is missing.
Status private_dir(const fs::path& path) {
  // mkdir's mode is narrowed by the process umask, so the chmod below is what makes the
  // permissions exactly 0700.
  if (::mkdir(path.c_str(), 0700) != 0) return fail(sys_text());
  if (::chmod(path.c_str(), 0700) != 0) return fail(sys_text());
  return {};
}

// One new file for reading and writing, mode 0600; fails when it exists.
Result<Fd> private_file(const fs::path& path) {
  // O_EXCL makes creation fail if anything already has the name, a dangling symbolic link
  // included. The fchmod below undoes any narrowing by the umask.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd < 0) return fail(sys_text());
  if (::fchmod(fd.fd, 0600) != 0) return fail(sys_text());
  return fd;
}

// fsync on a file does not cover its directory entry. Syncing the directory is what makes a new,
// renamed or removed name survive a power cut.
Status sync_dir(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return fail(sys_text());
  if (::fsync(fd.fd) != 0) return fail(sys_text());
  if (fd.release_close() != 0) return fail(sys_text());
  return {};
}

// Removes the scratch directory and whatever it holds, on every path out.
struct ScratchGuard {
  fs::path path;
  ~ScratchGuard() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// SQLite calls this while a statement runs; a nonzero answer aborts the statement with an
// interrupt error. The caller then sees an ordinary query failure, so code that must tell a
// timeout from a bad file asks check_deadline() afterwards.
int past_deadline(void* data) {
  return std::chrono::steady_clock::now() >= *static_cast<const Deadline*>(data) ? 1 : 0;
}

// `deadline` must outlive the connection.
Status configure(db::Connection& conn, const Deadline& deadline) {
  if (sqlite3_busy_timeout(conn.raw(), BUSY_TIMEOUT_MS) != SQLITE_OK) return fail(conn.error_text());
  // With trusted_schema off, views, triggers and other schema expressions in the opened file
  // cannot call SQL functions that are not marked as innocuous.
  if (auto done = db::exec_script(conn, "PRAGMA trusted_schema=OFF"); !done) return done;
  // SQLite keeps this raw pointer and reads through it during later statements, hence the lifetime
  // rule above.
  sqlite3_progress_handler(conn.raw(), PROGRESS_STEPS, past_deadline,
                           const_cast<void*>(static_cast<const void*>(&deadline)));
  return {};
}

Result<db::Connection> open_configured(const fs::path& path, db::OpenMode mode, const Deadline& deadline) {
  auto conn = db::open(path, mode, {.busy_timeout_ms = BUSY_TIMEOUT_MS});
  if (!conn) return fail(conn.error());
  if (auto done = configure(*conn, deadline); !done) return fail(done.error());
  return conn;
}

// Compares history row i with built-in migration i, so the rows must be an exact prefix of the
// list. With 12 built-in migrations, a history of 10 matching rows passes, while a 13th row means
// a newer database. A missing row in the middle shifts the rest and shows up as a version
// mismatch.
Status check_history(db::Connection& conn) {
  auto stmt = db::prepare(conn, std::string("SELECT version, success, checksum FROM ") + migrations::HISTORY_TABLE +
                                    " ORDER BY version");
  if (!stmt) return fail("Missing or invalid Vorne migration history");
  auto list = migrations::database_migrations();
  const std::string modified = "Database migration history is incomplete, modified or unsupported";
  size_t i = 0;
  for (;; ++i) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    // Has to come before list[i] is used, as the history can be longer than the list.
    if (i >= list.size()) return fail("Database belongs to a newer Vorne version");
    auto version = stmt->column(0);
    auto success = stmt->column(1);
    auto sum = stmt->column(2);
    auto* v = std::get_if<int64_t>(&version);
    auto* s = std::get_if<int64_t>(&success);
    if (!v) return fail("mismatched types: the history's version is not an integer");
    if (!s) return fail("mismatched types: the history's success flag is not an integer");
    // std::equal below reads expected.size() bytes from the blob, so the size comparison must stay
    // ahead of it in the condition.
    auto* blob = std::get_if<db::Blob>(&sum);
    if (!blob) return fail("mismatched types: the history's checksum is not a byte string");
    auto expected = migrations::checksum(list[i].sql);
    if (*v != list[i].version || *s == 0 || blob->bytes.size() != expected.size() ||
        !std::equal(expected.begin(), expected.end(), blob->bytes.begin()))
      return fail(modified);
  }
  if (i == 0) return fail("Database has no completed Vorne migrations");
  return {};
}

Status check_tables(db::Connection& conn) {
  for (const char* table : {"notes", "app_state", "projects"}) {
    // A name alone is not enough: a view called "notes" would also answer queries, so the object's
    // type is checked as well.
    auto rows = db::query(conn, "SELECT type FROM sqlite_schema WHERE name = ?1", {std::string(table)});
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail("Required Vorne table is missing");
    auto* type = std::get_if<std::string>(&(*rows)[0][0]);
    if (!type || *type != "table") return fail("Required Vorne object is not a table");
  }
  // Preparing the statement makes SQLite resolve every column name, so a missing column fails here
  // without a row being read.
  if (!db::prepare(conn, "SELECT id,title,blocks_json,created_at,updated_at FROM notes LIMIT 0"))
    return fail("Invalid Vorne notes schema");
  if (!db::prepare(conn, "SELECT key,value FROM app_state LIMIT 0")) return fail("Invalid Vorne state schema");
  return {};
}

// Returns a descriptor that owns the lock: the lock lasts as long as the returned Fd, and run()
// keeps it until it returns. The lock file itself stays in place and is reused, and managed_name()
// does not match it, so rotation ignores it.
Result<Fd> rotation_lock(const fs::path& directory) {
  auto path = directory / ".rotation.lock";
  auto created = private_file(path);
  Fd fd;
  if (created) {
    fd = std::move(*created);
  } else {
    // private_file() may have failed simply because the file exists from an earlier run. The
    // existing one is accepted only if it is a regular file, and O_NOFOLLOW covers a link put
    // there between the check and the open.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail(sys_text());
    if (!S_ISREG(st.st_mode)) return fail("Backup coordination file is not a regular file");
    fd = Fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return fail(sys_text());
  }
  // LOCK_NB makes a second process give up at once instead of stalling its start-up behind the
  // first.
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0)
    return fail("Another backup operation is running or the backup lock is unavailable");
  return fd;
}

// Accepts ASCII digits only, whatever the locale. An empty view also passes, so valid_stamp()
// checks the length first.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits already checked by all_digits(). Callers pass at most four, so the int cannot
// overflow.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool valid_stamp(std::string_view s) {
  if (s.size() != 15 || s[8] != '-' || !all_digits(s.substr(0, 8)) || !all_digits(s.substr(9))) return false;
  int year = number(s.substr(0, 4)), month = number(s.substr(4, 2)), day = number(s.substr(6, 2));
  int hour = number(s.substr(9, 2)), minute = number(s.substr(11, 2)), second = number(s.substr(13, 2));
  if (year < 1970 || month < 1 || month > 12 || day < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 is divisible by 4 and not by 100, so 20240229 is accepted; 2100 is divisible by 100 but
  // not by 400, so 21000229 is refused.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int length = days[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= length && hour <= 23 && minute <= 59 && second <= 59;
}

// Copies the source in slices of PAGES_PER_STEP pages. Backup steps do not run through the virtual
// machine's progress handler, so the loop checks the deadline itself. Busy and locked results are
// retried until then; other errors end the copy.
Status backup_pages(db::Connection& source, db::Connection& copy, const fs::path& copy_path, const Deadline& deadline) {
  sqlite3_backup* backup = sqlite3_backup_init(copy.raw(), "main", source.raw(), "main");
  if (!backup) return fail(copy.error_text());
  Status result;
  for (;;) {
    if (auto in_time = check_deadline(deadline); !in_time) {
      result = in_time;
      break;
    }
    int rc = sqlite3_backup_step(backup, PAGES_PER_STEP);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
      result = fail(sqlite3_errstr(rc));
      break;
    }
    // SQLite holds its read lock on the source only during a step, so the pause gives other
    // connections a chance to write. If another connection changes the source in between, the next
    // step may start the copy over.
    std::this_thread::sleep_for(2ms);
    struct stat st{};
    if (::stat(copy_path.c_str(), &st) != 0) {
      result = fail(sys_text());
      break;
    }
    if (static_cast<uint64_t>(st.st_size) > MAX_DATABASE_BYTES) {
      result = fail("Snapshot exceeds 2 GiB");
      break;
    }
  }
  // Finish must run on every path, as it frees the backup handle. Its error is used only when
  // nothing failed earlier, so the first cause is the one reported.
  if (sqlite3_backup_finish(backup) != SQLITE_OK && result) result = fail(copy.error_text());
  return result;
}

}  // namespace

Status check_deadline(Deadline deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return fail("Database recovery operation timed out");
  return {};
}

// lstat looks at the link itself, so a symbolic link fails S_ISREG even when it points to a good
// database.
Status regular_file(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(sys_text());
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<uint64_t>(st.st_size) > MAX_DATABASE_BYTES)
    return fail("Database must be a nonempty regular file of at most 2 GiB; symlinks are refused");
  return {};
}

std::string stamp_utc(int64_t seconds) {
  // C++ division rounds towards zero, so times before 1970 need correcting. For -1 the remainder
  // is -1 and the day 0; the adjustment gives 86399 and day -1, which is 19691231-235959.
  int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from a day count (Howard Hinnant's algorithm), valid for every day.
  int64_t z = days + 719468;
  // Years are counted from March here, so the leap day falls at the end of a year. For day 0, z is
  // 719468, era 4, doe 135080, yoe 369 and doy 306. That makes mp 10 and d 1, so m is 1, and the
  // January correction below turns 1969 into 1970.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char out[64];
  std::snprintf(out, sizeof out, "%04lld%02lld%02lld-%02lld%02lld%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest % 3600 / 60), static_cast<long long>(rest % 60));
  return out;
}

// Decides which files rotation may touch at all. The lengths follow from the parts: 6 for the
// prefix, 15 for the stamp and 3 for the extension make 24, and a hyphen with a 26-character ULID
// makes 51. The exact lengths also keep the substr calls and name[21] in range.
bool managed_name(std::string_view name) {
  if (!name.starts_with("vorne-") || !name.ends_with(".db")) return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return false;
  if (name.size() == 24) return valid_stamp(name.substr(6, 15));
  if (name.size() == 51) return valid_stamp(name.substr(6, 15)) && name[21] == '-' && ulid::is_canonical(name.substr(22, 26));
  return false;
}

Status validate(db::Connection& conn, Deadline deadline) {
  if (auto in_time = check_deadline(deadline); !in_time) return in_time;
  // The argument stops the check at the first problem. A sound database answers with exactly one
  // row holding "ok".
  auto integrity = db::query(conn, "PRAGMA integrity_check(1)");
  if (!integrity) return fail(integrity.error());
  if (integrity->size() != 1 || (*integrity)[0].size() != 1 || (*integrity)[0][0] != db::Value{std::string("ok")})
    return fail("Database integrity check failed");
  if (auto done = check_history(conn); !done) return done;
  if (auto done = check_tables(conn); !done) return done;
  // Checks once more, so a validation that ran past the deadline does not count as a success.
  return check_deadline(deadline);
}

// Builds the copy in a private scratch directory and gives it the target name only after it has
// been validated, closed and synced. A failure before the link therefore leaves nothing at
// `target`.
Status snapshot(const fs::path& source, const fs::path& target, Deadline deadline) {
  if (auto ok = regular_file(source); !ok) return ok;
  if (auto in_time = check_deadline(deadline); !in_time) return in_time;
  if (!target.has_parent_path()) return fail("Missing snapshot parent");
  auto parent = target.parent_path();

  // The scratch directory sits beside the target because a hard link cannot cross file systems.
  auto scratch = parent / (".pending-" + ulid::generate());
  if (auto made = private_dir(scratch); !made) return made;
  ScratchGuard guard{scratch};
  auto copy_path = scratch / "snapshot.db";
  // The file is created here so that it has mode 0600 before SQLite writes to it. The descriptor
  // stays open until both connections are gone: on POSIX systems, closing any descriptor of a file
  // drops the process's record locks on it, including those SQLite relies on.
  auto handle = private_file(copy_path);
  if (!handle) return fail(handle.error());

  {
    auto from = open_configured(source, db::OpenMode::ReadOnly, deadline);
    if (!from) return fail(from.error());
    auto copy = open_configured(copy_path, db::OpenMode::MustExist, deadline);
    if (!copy) return fail(copy.error());
    if (auto copied = backup_pages(*from, *copy, copy_path, deadline); !copied) return copied;
    // One self-contained file: no write-ahead log beside it.
    if (auto mode = db::query(*copy, "PRAGMA journal_mode=DELETE"); !mode) return fail(mode.error());
    if (auto valid = validate(*copy, deadline); !valid) return valid;
    // Closed explicitly so that a failure to close is reported; a destructor could not return it.
    if (auto closed = copy->close(); !closed) return closed;
  }

  // The size is final only after the connection has closed, so the limits are checked again on the
  // finished file.
  if (auto ok = regular_file(copy_path); !ok) return ok;
  if (::fsync(handle->fd) != 0) return fail(sys_text());
  if (handle->release_close() != 0) return fail(sys_text());
  if (auto in_time = check_deadline(deadline); !in_time) return in_time;
  // A hard link never replaces an existing file.
  if (::link(copy_path.c_str(), target.c_str()) != 0) return fail(sys_text());
  // The link already exists at this point. If this sync fails, the caller gets an error although
  // `target` is in place, so clean-up code has to look for the file before undoing anything.
  return sync_dir(parent);
}

// True when any table that holds what the user made has a row; a table that cannot be read
// says nothing.
static bool holds_user_data(db::Connection& conn) {
  // Table names cannot be bound as parameters, so they are joined into the SQL; they come only
  // from this fixed list.
  for (const char* table : {"notes", "assets", "chats", "projects", "mood_boards"}) {
    auto rows = db::query(conn, std::string("SELECT EXISTS (SELECT 1 FROM ") + table + ")");
    if (rows && !rows->empty() && !(*rows)[0].empty() && (*rows)[0][0] == db::Value{int64_t{1}}) return true;
  }
  return false;
}

Result<std::vector<Verified>> verified_backups(const fs::path& directory, Deadline deadline,
                                               std::vector<std::string>* unverifiable) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return fail(sys_text());
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      // closedir may change errno, so the value is saved first.
      int err = errno;
      ::closedir(dir);
      if (err != 0) return fail(sys_text(err));
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }

  std::vector<Verified> verified;
  size_t candidates = 0;
  for (auto& raw : names) {
    if (auto in_time = check_deadline(deadline); !in_time) return fail(in_time.error());
    // Bytes that are not valid UTF-8 decode to non-ASCII replacement characters, which
    // managed_name() refuses. The raw name is still used for the path, as that is what the file
    // system knows.
    if (!managed_name(utf8::decode_lossy(raw))) continue;
    auto path = directory / raw;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail(sys_text());
    if (!S_ISREG(st.st_mode)) continue;
    // The 129th candidate stops the whole listing with an error, so prune() deletes nothing rather
    // than judging from a partial list.
    if (++candidates > MAX_CANDIDATES) return fail("Too many backup candidates; retention needs manual review");
    if (!regular_file(path)) continue;
    // The immutable mode used below makes SQLite ignore journals and write-ahead logs. A backup
    // with such a file beside it could read as an outdated or half-written state, so it is passed
    // over, without being listed as unverifiable.
    bool side_file = false;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      struct stat side{};
      if (::lstat((path.string() + suffix).c_str(), &side) == 0) side_file = true;
    }
    if (side_file) continue;
    auto conn = open_configured(path, db::OpenMode::ReadOnlyImmutable, deadline);
    if (!conn || !validate(*conn, deadline)) {
      // Out of time is not a verdict on the file.
      if (auto in_time = check_deadline(deadline); !in_time) return fail(in_time.error());
      // Not a copy to count on, and not one to delete: the user decides.
      if (unverifiable) unverifiable->push_back(utf8::decode_lossy(raw));
      continue;
    }
    verified.push_back({path, holds_user_data(*conn)});
  }
  if (auto in_time = check_deadline(deadline); !in_time) return fail(in_time.error());
  // All paths share one directory, and the stamp has a fixed width with the year first, so byte
  // order is time order to the second. prune(), newest_backup() and choose() depend on the newest
  // being last.
  std::sort(verified.begin(), verified.end(),
            [](const Verified& a, const Verified& b) { return a.path.native() < b.path.native(); });
  return verified;
}

// Expects at least one name; run() calls it only when the list is not empty.
std::string unverifiable_warning(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  bool one = names.size() == 1;
  return (one ? "A backup could not be verified: " : "Backups could not be verified: ") + list +
         (one ? ". It is" : ". They are") + " not counted among the " + std::to_string(KEEP) +
         " backups kept, and never deleted by the app; check or remove " + (one ? "it" : "them") + " yourself.";
}

Status prune(const fs::path& directory, const fs::path& protected_path, Deadline deadline,
             std::vector<std::string>* unverifiable) {
  auto verified = verified_backups(directory, deadline, unverifiable);
  if (!verified) return fail(verified.error());
  // A copy of a database that lost its data must not rotate away the last copy that has it.
  fs::path newest_with_data;
  // The list runs from oldest to newest, so the last match wins and is the newest backup with
  // data.
  for (auto& v : *verified)
    if (v.holding_data) newest_with_data = v.path;
  if (verified->size() > KEEP) {
    // With 8 verified backups, 3 are to go. The loop starts at the oldest and passes over the two
    // exempt paths without counting them, so the next oldest goes instead and 5 remain.
    size_t to_delete = verified->size() - KEEP;
    for (auto& v : *verified) {
      if (to_delete == 0) break;
      // Paths are compared as written, so `protected_path` must be built from the same `directory`
      // value, as run() does.
      if (v.path == protected_path || v.path == newest_with_data) continue;
      if (::unlink(v.path.c_str()) != 0) return fail(sys_text());
      --to_delete;
    }
  }
  return sync_dir(directory);
}

namespace {

// Guards found_at_start. It is not recursive and settle() takes it, so settle() must not be called
// with it held.
std::mutex startup_mutex;
Startup found_at_start;
// Holds the shared lock on the data folder. Closing this descriptor would release the lock and
// make this process invisible to instances started later.
Fd instance_lock;

// Every running instance holds a shared lock on the data folder itself (nothing is created for
// it); one that cannot take it exclusively for a moment is not alone on the profile.
bool another_instance(const fs::path& config) {
  Fd fd(::open(config.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return false;
  // The first instance gets the exclusive lock and then turns it into a shared one. A second one
  // is refused the exclusive lock because of that shared lock, so it reports another instance and
  // joins with its own. The first is not told about later arrivals.
  bool alone = ::flock(fd.fd, LOCK_EX | LOCK_NB) == 0;
  if (::flock(fd.fd, LOCK_SH) != 0) return !alone;
  instance_lock = std::move(fd);
  return !alone;
}

// Answers nothing for every failure as well, including a timeout or a linked directory, so callers
// treat a folder that cannot be checked like one without backups.
std::optional<std::string> newest_backup(const fs::path& config, Deadline deadline) {
  struct stat st{};
  auto backups = config / "backups";
  if (::lstat(backups.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  auto verified = verified_backups(backups, deadline);
  if (!verified || verified->empty()) return std::nullopt;
  return verified->back().path.filename().string();
}

// A write cut short (a crash, a kill, a power cut) leaves a hot journal beside the database that
// only a writer can roll back: the read-only snapshot and check would take the database for
// damaged. One read through a read-write connection lets SQLite put the last committed state back,
// as the page's own first open would. Another running instance holds its lock, so its journal is
// not hot and stays untouched.
void settle_interrupted_write(const fs::path& database, const Deadline& deadline) {
  struct stat st{};
  auto journal = database;
  journal += "-journal";
  auto wal = database;
  wal += "-wal";
  if (::lstat(journal.c_str(), &st) != 0 && ::lstat(wal.c_str(), &st) != 0) return;
  auto conn = open_configured(database, db::OpenMode::MustExist, deadline);
  if (!conn) return;
  if (auto read = db::query(*conn, "PRAGMA schema_version"); !read)
    std::fprintf(stderr, "[db_backup] an interrupted write could not be rolled back: %s\n", read.error().c_str());
}

// The database's own verdict on itself: nothing when it reads as sound, else its words.
std::optional<std::string> damage(const fs::path& database, const Deadline& deadline) {
  auto conn = open_configured(database, db::OpenMode::ReadOnly, deadline);
  if (!conn) return conn.error();
  // quick_check leaves out comparing index content with the tables, which makes it faster than the
  // integrity_check used for copies.
  auto check = db::query(*conn, "PRAGMA quick_check(1)");
  if (!check) return check.error();
  if (check->size() != 1 || (*check)[0].size() != 1 || (*check)[0][0] != db::Value{std::string("ok")}) {
    auto* text = check->empty() || (*check)[0].empty() ? nullptr : std::get_if<std::string>(&(*check)[0][0]);
    if (!text) return std::string("Database integrity check failed");
    // The check names the schema first ("*** in database main ***"); there is only the one.
    std::string_view words = *text;
    // Text such as the schema heading, a line break and "Page 7: ..." is cut down to "Page 7:
    // ...". If nothing remains after the cut, the full text is returned instead.
    if (constexpr std::string_view schema = "*** in database main ***"; words.starts_with(schema)) words.remove_prefix(schema.size());
    while (!words.empty() && std::isspace(static_cast<unsigned char>(words.front()))) words.remove_prefix(1);
    return words.empty() ? *text : std::string(words);
  }
  return std::nullopt;
}

// Publishes a new state and opens or closes the database to sql_access under the same lock, so
// startup() does not return a state that disagrees with the hold.
void settle(Startup state) {
  std::lock_guard lock(startup_mutex);
  if (state.found == Found::Ready)
    sql_access::hold_app_database(std::nullopt);
  else
    sql_access::hold_app_database("The database is waiting for a decision at start-up");
  // Callers build fresh Startup values, which would reset this flag; it is carried over from what
  // run() stored.
  state.other_instance = found_at_start.other_instance;
  found_at_start = std::move(state);
}

}  // namespace

void run() {
  auto report = [](const std::string& reason) {
    std::fprintf(stderr, "[db_backup] %s\n", reason.c_str());
    set_warning(BACKUP_FAILED_WARNING);
  };
  auto config = app_paths::config_dir();
  Deadline deadline = std::chrono::steady_clock::now() + 30s;
  Startup state{.folder = config};
  {
    std::lock_guard lock(startup_mutex);
    found_at_start.other_instance = false;
  }
  // Starts from Ready, so a later return through report() leaves the database usable with just a
  // warning. Only the paths that call settle() again with another state hold it back.
  settle(state);

  struct stat st{};
  // A folder that does not exist yet is not read-only: stat fails for it and the first-start path
  // below takes over.
  if (::stat(config.c_str(), &st) == 0 && ::access(config.c_str(), W_OK) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "[db_backup] the data folder %s cannot be written: %s\n", config.c_str(), sys_text().c_str());
    set_warning(std::nullopt);
    state.found = Found::ReadOnly;
    return settle(state);
  }
  if (::stat(config.c_str(), &st) == 0) {
    bool others = another_instance(config);
    std::lock_guard lock(startup_mutex);
    found_at_start.other_instance = others;
  }

  auto database = config / "vorne.db";
  if (::lstat(database.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      // A first start has nothing to back up; a start that lost its database asks first.
      set_warning(std::nullopt);
      if (auto newest = newest_backup(config, deadline)) {
        state.found = Found::Missing;
        state.newest = newest;
        std::fprintf(stderr, "[db_backup] vorne.db is missing; verified backups exist\n");
      }
      return settle(state);
    }
    return report(sys_text());
  }
  // Without a verified backup to offer, control falls through to regular_file(), which refuses a
  // file of 0 bytes and leads to the backup warning.
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    if (auto newest = newest_backup(config, deadline)) {
      std::fprintf(stderr, "[db_backup] vorne.db is empty; verified backups exist\n");
      set_warning(std::nullopt);
      state.found = Found::Empty;
      state.newest = newest;
      return settle(state);
    }
  }
  if (auto ok = regular_file(database); !ok) return report(ok.error());

  auto backups = config / "backups";
  if (::lstat(backups.c_str(), &st) != 0) {
    if (errno != ENOENT) return report(sys_text());
    if (auto made = private_dir(backups); !made) return report(made.error());
  }
  // Looked at again after a possible creation. The type check has to precede the chmod, because
  // chmod follows symbolic links and would change the directory behind one.
  if (::lstat(backups.c_str(), &st) != 0) return report(sys_text());
  if (!S_ISDIR(st.st_mode)) return report("Backup directory must not be a symlink");
  if (::chmod(backups.c_str(), 0700) != 0) return report(sys_text());

  auto lock = rotation_lock(backups);
  if (!lock) return report(lock.error());

  auto now = std::chrono::system_clock::now().time_since_epoch();
  // managed_name() refuses years before 1970, so a backup stamped that way would never be counted
  // or rotated.
  if (now.count() < 0) return report("system clock is before 1970");
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  auto target = backups / ("vorne-" + stamp_utc(seconds) + "-" + ulid::generate() + ".db");

  settle_interrupted_write(database, deadline);
  if (auto made = snapshot(database, target, deadline); !made) {
    report(made.error());
    // A snapshot can also fail for reasons that are not damage, such as a full disk or an
    // unsupported migration history. If the database reads as sound, the warning set above stays
    // and the state remains Ready.
    if (auto broken = damage(database, deadline)) {
      // The damaged file stays as it is until the user has chosen what to do; the start-up
      // screen says so, in place of the backup warning.
      set_warning(std::nullopt);
      state.found = Found::Damaged;
      state.detail = *broken;
      state.newest = newest_backup(config, deadline);
      settle(state);
    }
    return;
  }

  std::vector<std::string> unverifiable;
  // The new backup is already published here, so a failure gets its own warning instead of the one
  // for a failed backup.
  if (auto pruned = prune(backups, target, deadline, &unverifiable); !pruned) {
    std::fprintf(stderr, "[db_backup] retention incomplete: %s\n", pruned.error().c_str());
    set_warning(RETENTION_FAILED_WARNING);
    return;
  }
  // readdir returns names in no particular order; sorting keeps the warning text stable.
  std::sort(unverifiable.begin(), unverifiable.end());
  set_warning(unverifiable.empty() ? std::nullopt : std::optional(unverifiable_warning(unverifiable)));
}

std::optional<std::string> startup_warning() {
  std::lock_guard lock(warning_mutex);
  return warning;
}

Startup startup() {
  std::lock_guard lock(startup_mutex);
  return found_at_start;
}

Result<Startup> choose(std::string_view choice) {
  Startup state = startup();
  // Tested before `waiting`, which does not include ReadOnly. run() repeats the whole start-up
  // check with a deadline of its own.
  if (choice == "retry" && state.found == Found::ReadOnly) {
    run();
    return startup();
  }
  Deadline deadline = std::chrono::steady_clock::now() + 30s;
  bool waiting = state.found == Found::Missing || state.found == Found::Empty || state.found == Found::Damaged;
  if (!waiting) return fail("There is no start-up decision to make");
  // Each answer fits only some states: "continue" needs a damaged file, "empty" a missing or empty
  // one. A mismatch, such as "empty" for a damaged database, ends at the unknown-choice error and
  // changes nothing.
  if (choice == "continue" && state.found == Found::Damaged) {
    settle(Startup{.folder = state.folder});
    return startup();
  }
  if (choice == "empty" && state.found != Found::Damaged) {
    settle(Startup{.folder = state.folder});
    return startup();
  }
  if (choice != "restore") return fail("Unknown start-up choice");

  auto config = state.folder;
  auto backups = config / "backups";
  // Backups are verified again, because they may have changed since run() looked.
  auto verified = verified_backups(backups, deadline);
  if (!verified) return fail(verified.error());
  if (verified->empty()) return fail("No verified backup was found in " + backups.string());
  auto source = verified->back().path;

  // The file in the way is kept beside the database under a new name, with its side files.
  auto database = config / "vorne.db";
  std::optional<fs::path> kept;
  struct stat st{};
  if (::lstat(database.c_str(), &st) == 0) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
    // Gives a name such as vorne.db.damaged-20240229-120000 followed by a ULID, which keeps two
    // files set aside in the same second apart.
    auto aside = config / ("vorne.db." + std::string(state.found == Found::Damaged ? "damaged-" : "empty-") +
                           stamp_utc(seconds) + "-" + ulid::generate());
    // SQLite finds side files by the database's name. Left here, an old log or journal could be
    // applied to the restored database, and the file set aside would lose the changes held in
    // them.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      auto side = database.string() + suffix;
      if (::lstat(side.c_str(), &st) == 0 && ::rename(side.c_str(), (aside.string() + suffix).c_str()) != 0)
        return fail("The database could not be set aside: " + sys_text());
    }
    if (::rename(database.c_str(), aside.c_str()) != 0) return fail("The database could not be set aside: " + sys_text());
    kept = aside;
  }
  // snapshot() refuses an existing target, so the old file must have been renamed by now. It also
  // validates the copy again before the copy becomes the live database.
  if (auto made = snapshot(source, database, deadline); !made) {
    if (kept && ::lstat(database.c_str(), &st) != 0) ::rename(kept->c_str(), database.c_str());
    return fail("The backup could not be restored: " + made.error());
  }
  (void)sync_dir(config);
  Startup ready{.folder = config};
  if (kept) ready.kept = kept->string();
  ready.newest = source.filename().string();
  settle(std::move(ready));
  return startup();
}

Status restore_copy(const fs::path& backup, const fs::path& directory) {
  // Checked before the directory is made, so a wrong backup path leaves no empty directory behind.
  if (auto ok = regular_file(backup); !ok) return ok;
  if (auto made = private_dir(directory); !made) return made;
  Deadline deadline = std::chrono::steady_clock::now() + 30s;
  auto target = directory / "vorne.db";
  auto made = snapshot(backup, target, deadline);
  if (!made) {
    struct stat st{};
    if (::lstat(target.c_str(), &st) != 0) ::rmdir(directory.c_str());  // only when empty
    return made;
  }
  return {};
}

// Connects the start-up state to the page. Each handler answers the main window only and refuses
// other callers.
void register_commands() {
  dispatcher::register_sync("database_backup_warning",
                            [](const dispatcher::Args&, const dispatcher::Caller& caller) -> Result<nlohmann::json> {
                              if (!caller.is_main()) return fail("Backup status is available only to the main window");
                              auto text = startup_warning();
                              if (!text) return nlohmann::json(nullptr);
                              return nlohmann::json(*text);
                            });
  auto to_json = [](const Startup& s) {
    // Indexed by the numeric value of Found, so the order must match the enumerators; a new
    // enumerator needs a name here too.
    static const char* names[] = {"ready", "missing", "empty", "damaged", "read-only"};
    nlohmann::json out = {{"state", names[static_cast<int>(s.found)]},
                          {"folder", utf8::decode_lossy(s.folder.native())},
                          {"detail", s.detail},
                          {"newestBackup", s.newest ? nlohmann::json(*s.newest) : nlohmann::json(nullptr)},
                          {"kept", s.kept ? nlohmann::json(*s.kept) : nlohmann::json(nullptr)},
                          {"otherInstance", s.other_instance}};
    return out;
  };
  dispatcher::register_sync("database_startup",
                            [to_json](const dispatcher::Args&, const dispatcher::Caller& caller) -> Result<nlohmann::json> {
                              if (!caller.is_main()) return fail("Backup status is available only to the main window");
                              return to_json(startup());
                            });
  dispatcher::register_sync("database_startup_choose",
                            [to_json](const dispatcher::Args& args, const dispatcher::Caller& caller) -> Result<nlohmann::json> {
                              if (!caller.is_main()) return fail("Backup status is available only to the main window");
                              auto state = choose(args.str("choice"));
                              if (!state) return fail(state.error());
                              return to_json(*state);
                            });
}

}  // namespace db_backup
