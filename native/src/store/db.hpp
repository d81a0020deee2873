#pragma once
// The one way native code opens the application database (or any SQLite file).
//
// Every connection made here has foreign keys enforced (Debian's SQLite leaves them off),
// recursive triggers off, a busy time-out, extended result codes, and is never created where
// the caller says the file must already exist. Errors are the database's own texts.
//
//   auto conn = db::open(path, db::OpenMode::MustExist);
//   if (!conn) return fail(conn.error());
//   auto rows = db::query(*conn, "SELECT id, title FROM notes WHERE kind = ?1", {"note"});
//   auto done = db::transaction(*conn, [&](db::Connection& c) -> Status { ... });
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

enum class OpenMode {
  CreateOrOpen,       // read-write; the file is created when absent
  MustExist,          // read-write; a missing file is an error naming the path, nothing is created
  ReadOnly,           // read-only; a missing file is an error naming the path
  ReadOnlyImmutable,  // read-only through a file URI with immutable=1: takes no locks, writes nothing
};

struct Options {
  int busy_timeout_ms = 5000;
  // The connection is only ever used by one thread at a time: SQLite then takes no lock of
  // its own around each call.
  bool one_thread = false;
};

// A blob value; kept apart from text so that binding says which one is meant.
struct Blob {
  std::vector<uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// One SQL value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

// Owns one sqlite3 handle; closes it on destruction. Move-only.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  Connection(Connection&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* raw() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Closes now and reports a close error (the destructor cannot).
  Status close();
  // The database's text for its last error.
  std::string error_text() const;
  int64_t changes() const;
  int64_t last_insert_rowid() const;

 private:
  sqlite3* handle_ = nullptr;
};

Result<Connection> open(const std::filesystem::path& path, OpenMode mode, Options options = {});

// A prepared statement bound to its connection. Move-only; finalised on destruction.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* raw() const { return stmt_; }

  // Parameters are numbered from 1 (?1, $1 and :name all have an index).
  Status bind(int index, const Value& value);
  Status bind_all(const std::vector<Value>& values);  // values[0] binds index 1, and so on
  int parameter_count() const;

  // One step: true when a row is ready, false when done; any other outcome is the error text.
  Result<bool> step();
  Status reset();

  int column_count() const;
  std::string column_name(int i) const;
  Value column(int i) const;
  int64_t column_int(int i) const;
  double column_real(int i) const;
  std::string column_text(int i) const;
  bool column_is_null(int i) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Prepares exactly one statement; trailing text other than white space and comments is refused.
Result<Statement> prepare(Connection& conn, std::string_view sql);

using Row = std::vector<Value>;

// Runs one statement with its values and collects every row. An error while stepping is
// reported as the error, never as a shorter list.
Result<std::vector<Row>> query(Connection& conn, std::string_view sql, const std::vector<Value>& values = {});
// Runs one statement with its values; answers the number of rows it changed.
Result<int64_t> execute(Connection& conn, std::string_view sql, const std::vector<Value>& values = {});
// Runs a script of statements without values (migrations, pragmas).
Status exec_script(Connection& conn, std::string_view sql);

// Runs fn inside BEGIN IMMEDIATE ... COMMIT; rolls back when fn fails or the commit fails.
Status transaction(Connection& conn, const std::function<Status(Connection&)>& fn);

}  // namespace db
