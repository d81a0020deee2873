/*
 * Wraps SQLite connections and prepared statements in move-only owners and turns failing result
 * codes into error values carrying SQLite's text. `open` configures a connection, `prepare`
 * compiles one statement on it, and values are bound before stepping and read from the current
 * row. `query` and `execute` run that whole sequence, while `exec_script` hands text straight to
 * SQLite and also issues the statements that `transaction` needs. A column may only be read after
 * `step` has answered true, and it is copied out because the next step invalidates SQLite's own
 * buffers.
 */
#include "store/db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace db {
namespace {

// file: URI of an absolute path; every byte outside the unreserved set and "/" is escaped.
std::string file_uri(const std::filesystem::path& path) {
  // Each escaped byte becomes two hex digits, high half first: a space is 0x20, so 2 and 0 give
  // "%20". The loop variable is unsigned so that bytes from 0x80 up index this table correctly.
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : std::filesystem::absolute(path).string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  // A "?" inside the path has already become "%3F", so this one is the only start of the query
  // part.
  return uri + "?mode=ro&immutable=1";
}

// SQLite hands back a null handle when it could not allocate one, hence the fixed text.
std::string handle_error(sqlite3* handle) {
  const char* text = handle ? sqlite3_errmsg(handle) : nullptr;
  return text ? text : "out of memory";
}

}  // namespace

// The handle held so far is closed before the new one is taken over; without the self-assignment
// check, that would close the very handle being kept.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (handle_) sqlite3_close_v2(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (handle_) sqlite3_close_v2(handle_);
}

Status Connection::close() {
  if (!handle_) return {};
  // Unlike close_v2, this call refuses while statements are still unfinalised, which is what gives
  // the caller an error to see.
  int rc = sqlite3_close(handle_);
  if (rc != SQLITE_OK) {
    auto text = handle_error(handle_);
    // The handle stays usable for the destructor's close_v2, which defers until it is free.
    return fail(text);
  }
  handle_ = nullptr;
  return {};
}

std::string Connection::error_text() const { return handle_error(handle_); }
// Counts the rows of the latest completed INSERT, UPDATE or DELETE; other statements leave the
// number as it was.
int64_t Connection::changes() const { return handle_ ? sqlite3_changes64(handle_) : 0; }
int64_t Connection::last_insert_rowid() const { return handle_ ? sqlite3_last_insert_rowid(handle_) : 0; }

Result<Connection> open(const std::filesystem::path& path, OpenMode mode, Options options) {
  if (mode != OpenMode::CreateOrOpen) {
    // SQLite's own text for a missing file ("unable to open database file") names nothing.
    struct stat st{};
    // Only absence is answered here; any other stat failure, such as a denied directory, goes on
    // to SQLite's own open.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
      return fail("database file does not exist: " + path.string());
  }
  int flags = SQLITE_OPEN_EXRESCODE | (options.one_thread ? SQLITE_OPEN_NOMUTEX : 0);
  std::string name = path.string();
  switch (mode) {
    case OpenMode::CreateOrOpen: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::MustExist: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::ReadOnlyImmutable:
      flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
      name = file_uri(path);
      break;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  // Ownership is taken before the result is checked, because SQLite usually returns a handle even
  // when opening fails and it must still be closed. The error text below is built before this
  // owner is destroyed.
  Connection conn(raw);
  if (rc != SQLITE_OK) return fail(handle_error(raw) + ": " + path.string());
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, options.busy_timeout_ms) != SQLITE_OK) return fail(conn.error_text());
  // SQLite keeps both settings per connection, not in the file, so they are applied at each open.
  if (auto done = exec_script(conn, "PRAGMA foreign_keys=ON; PRAGMA recursive_triggers=OFF;"); !done)
    return fail(done.error());
  return conn;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status Statement::bind(int index, const Value& value) {
  int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The explicit length keeps embedded zero bytes, and SQLITE_TRANSIENT makes SQLite copy
          // the data, so the value may die before the statement runs.
          return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          // A null pointer would bind NULL; an empty blob must stay an empty blob.
          static const uint8_t none = 0;
          return sqlite3_bind_blob64(stmt_, index, v.bytes.empty() ? &none : v.bytes.data(), v.bytes.size(),
                                     SQLITE_TRANSIENT);
        }
      },
      value);
  if (rc != SQLITE_OK) return fail(handle_error(sqlite3_db_handle(stmt_)));
  return {};
}

Status Statement::bind_all(const std::vector<Value>& values) {
  // Stops at the first failure. More values than parameters is a range error; parameters beyond
  // the list keep their earlier binding, or NULL if they had none.
  for (size_t i = 0; i < values.size(); ++i)
    if (auto done = bind(static_cast<int>(i + 1), values[i]); !done) return done;
  return {};
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(handle_error(sqlite3_db_handle(stmt_)));
}

// Bindings survive a reset. SQLite repeats the error of a failed last step here, so a failure does
// not mean that the reset itself went wrong.
Status Statement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return fail(handle_error(sqlite3_db_handle(stmt_)));
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return name ? name : "";
}

Value Statement::column(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, i);
    case SQLITE_TEXT: return column_text(i);
    case SQLITE_BLOB: {
      // A zero-length blob comes back as a null pointer with size 0, which yields an empty vector.
      auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
      int size = sqlite3_column_bytes(stmt_, i);
      return Blob{std::vector<uint8_t>(data, data + size)};
    }
    default: return nullptr;
  }
}

int64_t Statement::column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::column_real(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Statement::column_text(int i) const {
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // The size is asked for after the text, since fetching the text may convert the value and change
  // its byte length. NULL reads as an empty string; `column_is_null` tells the two apart.
  int size = sqlite3_column_bytes(stmt_, i);
  return text ? std::string(text, size) : std::string();
}

bool Statement::column_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

Result<Statement> prepare(Connection& conn, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(conn.raw(), sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail) != SQLITE_OK)
    return fail(conn.error_text());
  Statement stmt(raw);
  // Empty text or a lone comment compiles successfully to no statement at all.
  if (!raw) return fail("no SQL statement to run");
  // Whatever follows must be empty: a second statement would silently never run.
  std::string_view rest(tail, sql.data() + sql.size() - tail);
  // Compiling the rest lets SQLite decide what counts as empty: "SELECT 1; -- done" leaves a
  // comment and passes, while "SELECT 1; SELECT 2" yields a second statement and is refused.
  if (!rest.empty()) {
    sqlite3_stmt* extra = nullptr;
    if (sqlite3_prepare_v3(conn.raw(), rest.data(), static_cast<int>(rest.size()), 0, &extra, nullptr) != SQLITE_OK)
      return fail(conn.error_text());
    if (extra) {
      sqlite3_finalize(extra);
      return fail("only one SQL statement may be run at a time");
    }
  }
  return stmt;
}

Result<std::vector<Row>> query(Connection& conn, std::string_view sql, const std::vector<Value>& values) {
  auto stmt = prepare(conn, sql);
  if (!stmt) return fail(stmt.error());
  if (auto done = stmt->bind_all(values); !done) return fail(done.error());
  std::vector<Row> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    Row row;
    int n = stmt->column_count();
    row.reserve(n);
    for (int i = 0; i < n; ++i) row.push_back(stmt->column(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<int64_t> execute(Connection& conn, std::string_view sql, const std::vector<Value>& values) {
  auto stmt = prepare(conn, sql);
  if (!stmt) return fail(stmt.error());
  if (auto done = stmt->bind_all(values); !done) return fail(done.error());
  // Rows the statement returns are discarded, but stepping continues to the end so that it
  // completes.
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
  }
  // Rows changed by triggers or foreign key actions are not included.
  return conn.changes();
}

Status exec_script(Connection& conn, std::string_view sql) {
  std::string text(sql);  // sqlite3_exec needs a terminated string
  char* message = nullptr;
  // Execution stops at the first failing statement; earlier ones keep their effect unless a
  // transaction surrounds the script.
  if (sqlite3_exec(conn.raw(), text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message ? message : conn.error_text();
    // The message is SQLite's allocation, so it is copied first and then released; freeing null
    // does nothing.
    sqlite3_free(message);
    return fail(error);
  }
  return {};
}

Status transaction(Connection& conn, const std::function<Status(Connection&)>& fn) {
  // IMMEDIATE takes the write lock up front, so waiting for another writer happens before `fn`
  // runs. SQLite does not nest BEGIN, so a call from inside an open transaction fails here.
  if (auto begun = exec_script(conn, "BEGIN IMMEDIATE"); !begun) return begun;
  auto rollback = [&] {
    // Some errors make SQLite roll back by itself; autocommit is then on again and a second
    // ROLLBACK would fail. Its result is ignored so that the caller gets the original error.
    if (!sqlite3_get_autocommit(conn.raw())) sqlite3_exec(conn.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  };
  Status result;
  try {
    result = fn(conn);
  } catch (...) {
    rollback();
    throw;
  }
  if (!result) {
    rollback();
    return result;
  }
  // A failed COMMIT, for example on a deferred foreign key violation, can leave the transaction
  // open, so it is ended before returning.
  if (auto committed = exec_script(conn, "COMMIT"); !committed) {
    rollback();
    return committed;
  }
  return {};
}

}  // namespace db
