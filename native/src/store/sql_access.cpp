/*
 * Runs SQL commands from JSON arguments against SQLite files, giving each file a worker thread
 * that owns its connection. A command is first decoded on the caller's thread into an address and
 * a function; the registry then finds or creates the worker for that file, and the function is
 * queued there. Blocking callers wait on a future, while asynchronous ones get a callback from the
 * worker's thread. A database must be loaded before statements run on it, and loading the
 * application database also applies its migrations. Workers stay in the registry until it is
 * destroyed, so the raw pointers it hands out outlast a close.
 */
#include "store/sql_access.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/app_paths.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"
#include "util/utf8.hpp"

namespace sql_access {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PREFIX = "sqlite:";

// Guards hold_reason, which hold_app_database sets on its caller's thread and a worker reads while
// loading.
std::mutex hold_mutex;
std::optional<std::string> hold_reason;

// Returns a copy, so the text stays valid after the lock is released even if the hold changes
// meanwhile.
std::optional<std::string> app_database_held() {
  std::lock_guard lock(hold_mutex);
  return hold_reason;
}

// One database: its connection lives on, and is only touched by, its own thread.
class Worker {
 public:
  using Job = std::function<void(Worker&)>;

  // The thread starts in the body, after every member is initialised, because loop() uses the
  // mutex, the queue and the flag at once.
  Worker(std::string address, fs::path path) : address_(std::move(address)), path_(std::move(path)) {
    thread_ = std::thread([this] { loop(); });
  }
  // Jobs already queued still run before the join returns, since loop() leaves only when it is
  // stopping and the queue is empty.
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void post(Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  // The methods below run on the worker's thread only.
  Result<std::string> load() {
    // Loading twice is harmless: an open connection is kept and migrations do not run again. The
    // answer is the address the worker was created with, which may be another spelling of the same
    // file.
    if (conn_) return address_;
    auto opened = open_and_migrate();
    if (!opened) {
      // Kept so that later statements fail with the real cause instead of a plain "not loaded".
      load_error_ = opened.error();
      return fail(opened.error());
    }
    conn_ = std::move(*opened);
    load_error_.clear();
    return address_;
  }

  Result<db::Connection*> connection() {
    if (conn_) return &*conn_;
    if (!load_error_.empty()) return fail(load_error_);
    return fail("database " + address_ + " is not loaded");
  }

  // The worker and its thread remain, so a later load reopens the file. Until then connection()
  // reports the database as not loaded.
  void close() { conn_.reset(); }

 private:
  // The connection is handed over only when every step succeeded; a failed migration destroys it
  // here and leaves conn_ empty.
  Result<db::Connection> open_and_migrate() {
    bool app_database = false;
    // Compares resolved paths, not address text, so "sqlite:./vorne.db" is held and migrated just
    // like "sqlite:vorne.db".
    if (auto app = path_for(APP_DATABASE); app && *app == path_) app_database = true;
    // The hold is checked before the folder or the file is touched, because opening would create a
    // missing file. It has no effect on a connection that is already open.
    if (app_database)
      if (auto held = app_database_held()) return fail(*held);
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    if (ec) return fail(ec.message() + ": " + path_.parent_path().string());
    auto conn = db::open(path_, db::OpenMode::CreateOrOpen);
    if (!conn) return fail(conn.error());
    if (app_database)
      if (auto done = migrations::apply(*conn); !done) return fail(done.error());
    return conn;
  }

  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        // The predicate covers both spurious wake-ups and a notification sent before the wait
        // began.
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // An empty queue after the wait means stopping_ is set; with jobs left, the loop goes on
        // and drains them first.
        if (jobs_.empty()) break;
        // The job is taken out under the lock but runs without it, so a slow query does not block
        // callers of post().
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // An exception leaving the thread function would terminate the whole process, so it is
      // logged and the next job runs.
      try {
        job(*this);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[sql_access] %s\n", e.what());
      }
    }
    // Closes the connection on the thread that used it, before the destructor's join returns.
    conn_.reset();
  }

  std::string address_;
  fs::path path_;
  std::optional<db::Connection> conn_;
  // Text of the last failed load, empty once a load succeeds. Lifting a hold does not clear it;
  // that takes another load.
  std::string load_error_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

class Registry {
 public:
  // Keyed by the file, so one file never has two connections.
  Result<Worker*> worker(const std::string& address) {
    // path_for normalises the path, so different spellings of one file share a map key and
    // therefore a worker.
    auto path = path_for(address);
    if (!path) return fail(path.error());
    std::lock_guard lock(mutex_);
    auto& slot = workers_[path->string()];
    if (!slot) slot = std::make_unique<Worker>(address, *path);
    return slot.get();
  }
  // Unlike worker(), this never starts a thread; null means that the address is refused or was not
  // used before.
  Worker* existing(const std::string& address) {
    auto path = path_for(address);
    if (!path) return nullptr;
    std::lock_guard lock(mutex_);
    auto it = workers_.find(path->string());
    return it == workers_.end() ? nullptr : it->second.get();
  }
  // A snapshot: workers added after the lock is released are not in it.
  std::vector<Worker*> all() {
    std::lock_guard lock(mutex_);
    std::vector<Worker*> out;
    for (auto& [_, w] : workers_) out.push_back(w.get());
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Worker>> workers_;
};

// Created on first use. Its destruction at exit destroys the workers, each of which finishes its
// queue and joins its thread.
Registry& registry() {
  static Registry r;
  return r;
}

// Runs fn on the address's thread and waits for its answer.
template <class T>
Result<T> run_on(const std::string& address, std::function<Result<T>(Worker&)> fn) {
  // Must not be called from the same database's thread: the job would wait in the queue behind the
  // one that is waiting for it.
  auto worker = registry().worker(address);
  if (!worker) return fail(worker.error());
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  (*worker)->post([promise, fn = std::move(fn)](Worker& w) {
    // An exception becomes an error answer here; otherwise the caller would not get the text of
    // what went wrong.
    try {
      promise->set_value(fn(w));
    } catch (const std::exception& e) {
      promise->set_value(fail(e.what()));
    }
  });
  return future.get();
}

Result<db::Value> to_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return db::Value{nullptr};
    case json::value_t::boolean: return db::Value{int64_t{v.get<bool>() ? 1 : 0}};
    case json::value_t::number_integer: return db::Value{v.get<int64_t>()};
    // The JSON parser stores non-negative integers as unsigned, so 5 arrives here and -5 in the
    // case above. Values above INT64_MAX do not fit an SQLite INTEGER and become REAL:
    // 9223372036854775808 is bound as about 9.22e18.
    case json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return db::Value{static_cast<int64_t>(u)};
      return db::Value{static_cast<double>(u)};
    }
    case json::value_t::number_float: return db::Value{v.get<double>()};
    case json::value_t::string: return db::Value{v.get<std::string>()};
    default: return db::Value{v.dump()};
  }
}

json to_json(const db::Value& value) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The page receives JSON; text that is not UTF-8 would not survive serialisation.
          return utf8::is_valid(v) ? json(v) : json(utf8::decode_lossy(v));
        } else if constexpr (std::is_same_v<T, db::Blob>) {
          json bytes = json::array();
          for (auto b : v.bytes) bytes.push_back(b);
          return bytes;
        } else {
          return v;
        }
      },
      value);
}

// "$N" and "?N" take value N wherever they stand; a bare "?" takes the value of its position.
Status bind_values(db::Statement& stmt, const json& values) {
  // SQLite numbers "$N" names by first appearance, not by their digits. In "a = $2 AND b = $1"
  // parameter 1 is named "$2", so it must take values[1]; hence the name is read instead of
  // trusting the index.
  int count = stmt.parameter_count();
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt.raw(), i);
    size_t number = 0;
    if (!name) {
      if (static_cast<size_t>(i) > values.size()) continue;  // a gap below a numbered "?N"
      number = static_cast<size_t>(i);
    } else {
      std::string_view n(name);
      // At most ten characters means at most nine digits, so std::stoul cannot overflow. Names
      // such as ":id" or "$name" are refused.
      bool numeric = n.size() > 1 && (n[0] == '$' || n[0] == '?') &&
                     n.find_first_not_of("0123456789", 1) == std::string_view::npos && n.size() <= 10;
      if (!numeric) return fail("unsupported placeholder " + std::string(n) + ": use $1, $2, ...");
      number = std::stoul(std::string(n.substr(1)));
      if (number == 0 || number > values.size())
        return fail("no value for placeholder " + std::string(n) + " (" + std::to_string(values.size()) +
                    " values given)");
    }
    auto value = to_value(values[number - 1]);
    if (!value) return fail(value.error());
    if (auto done = stmt.bind(i, *value); !done) return done;
  }
  return {};
}

Result<json> run_execute(db::Connection& conn, const std::string& query, const json& values) {
  auto stmt = db::prepare(conn, query);
  if (!stmt) return fail(stmt.error());
  if (auto bound = bind_values(*stmt, values); !bound) return fail(bound.error());
  // Baseline for telling whether this statement changed rows. After an UPDATE of 3 rows, a CREATE
  // TABLE leaves the total unchanged and reports 0, although sqlite3_changes would still say 3.
  int64_t before = sqlite3_total_changes64(conn.raw());
  // Steps to the end so that the statement completes; rows it yields, as from INSERT ...
  // RETURNING, are dropped.
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
  }
  // sqlite3_changes keeps the count of the last data change; a statement that changed
  // nothing (DDL, SELECT) must not report it again.
  int64_t affected = sqlite3_total_changes64(conn.raw()) == before ? 0 : conn.changes();
  json out = json::object();
  out["rowsAffected"] = affected;
  // SQLite keeps this value per connection, so a statement that inserts nothing reports the id of
  // an earlier insert.
  out["lastInsertId"] = conn.last_insert_rowid();
  return out;
}

Result<json> run_select(db::Connection& conn, const std::string& query, const json& values) {
  auto stmt = db::prepare(conn, query);
  if (!stmt) return fail(stmt.error());
  if (auto bound = bind_values(*stmt, values); !bound) return fail(bound.error());
  std::vector<std::string> names;
  for (int i = 0; i < stmt->column_count(); ++i) names.push_back(stmt->column_name(i));
  json rows = json::array();
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    json row = json::object();
    // Columns keep their query order because json is an ordered type. Of two columns with the same
    // name the later value wins, so such queries need aliases.
    for (int i = 0; i < static_cast<int>(names.size()); ++i) row[names[i]] = to_json(stmt->column(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

struct Planned {
  std::string query;
  json values;
};

// While a batch's statements are compiled, transaction control is refused: a COMMIT or RELEASE
// among them would make the statements before it permanent even though a later one fails.
class NoTransactionControl {
 public:
  // SQLite keeps the pointer to this object until the destructor removes it, which is why copying
  // is disabled.
  explicit NoTransactionControl(db::Connection& conn) : conn_(conn) {
    sqlite3_set_authorizer(conn_.raw(), &NoTransactionControl::check, this);
  }
  ~NoTransactionControl() { sqlite3_set_authorizer(conn_.raw(), nullptr, nullptr); }
  NoTransactionControl(const NoTransactionControl&) = delete;
  NoTransactionControl& operator=(const NoTransactionControl&) = delete;
  bool refused() const { return refused_; }

 private:
  static int check(void* self, int action, const char*, const char*, const char*, const char*) {
    if (action != SQLITE_TRANSACTION && action != SQLITE_SAVEPOINT) return SQLITE_OK;
    // Remembered because the failed prepare does not say which rule stopped it; run_batch uses the
    // flag to give a clear reason.
    static_cast<NoTransactionControl*>(self)->refused_ = true;
    return SQLITE_DENY;
  }
  db::Connection& conn_;
  bool refused_ = false;
};

// Each statement is compiled just before it runs, so it can use a table created by an earlier one.
// The first failure ends the list, and the results gathered so far are not returned.
Result<json> run_batch(db::Connection& conn, const std::vector<Planned>& list) {
  json results = json::array();
  auto done = db::transaction(conn, [&](db::Connection& c) -> Status {
    // Lives inside the callback so that it is gone when db::transaction issues its own COMMIT or
    // ROLLBACK.
    NoTransactionControl guard(c);
    for (auto& p : list) {
      auto r = run_execute(c, p.query, p.values);
      if (!r && guard.refused())
        return fail("a batch runs as one transaction; BEGIN, COMMIT, ROLLBACK, SAVEPOINT and RELEASE are not allowed in it");
      if (!r) return fail(r.error());
      results.push_back(std::move(*r));
    }
    return {};
  });
  if (!done) return fail(done.error());
  return results;
}

// For example, a load without db gives "invalid args `db` for command `plugin:sql|load`: missing
// required key db".
std::string bad_arg(std::string_view command, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + std::string(command) + "`: " + reason;
}

Result<std::string> string_arg(std::string_view command, const json& args, const std::string& key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fail(bad_arg(command, key, "missing required key " + key));
  if (!it->is_string()) return fail(bad_arg(command, key, "expected a string"));
  return it->get<std::string>();
}

// A missing or null key counts as no values.
Result<json> values_arg(std::string_view command, const json& args, const std::string& key = "values") {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return json::array();
  if (!it->is_array()) return fail(bad_arg(command, key, "expected an array"));
  return *it;
}

// The whole list is checked before anything is queued, so a malformed third entry fails before the
// first statement runs.
Result<std::vector<Planned>> plan_batch(std::string_view command, const json& statements) {
  if (!statements.is_array()) return fail(bad_arg(command, "statements", "expected an array"));
  std::vector<Planned> list;
  for (auto& s : statements) {
    if (!s.is_object()) return fail(bad_arg(command, "statements", "expected objects with query and values"));
    auto query = string_arg(command, s, "query");
    if (!query) return fail(query.error());
    auto values = values_arg(command, s);
    if (!values) return fail(values.error());
    list.push_back({std::move(*query), std::move(*values)});
  }
  return list;
}

// A decoded call, ready to run on the database's thread.
struct Call {
  std::string address;  // empty: close every database
  std::function<Result<json>(Worker&)> run;
};

// Touches no database. The returned function owns copies of the arguments, because with
// handle_async it may run after the caller's JSON is gone.
Result<Call> decode(std::string_view command, const json& args) {
  if (!args.is_object()) return fail("invalid args for command `" + std::string(command) + "`: expected an object");
  // Handled before the required "db" below, since close is the one command that may omit it.
  if (command == "plugin:sql|close") {
    auto it = args.find("db");
    if (it == args.end() || it->is_null()) return Call{"", nullptr};
    if (!it->is_string()) return fail(bad_arg(command, "db", "expected a string"));
    return Call{it->get<std::string>(), [](Worker& w) -> Result<json> {
                  w.close();
                  return true;
                }};
  }
  auto address = string_arg(command, args, "db");
  if (!address) return fail(address.error());
  if (command == "plugin:sql|load")
    return Call{*address, [](Worker& w) -> Result<json> {
                  auto r = w.load();
                  if (!r) return fail(r.error());
                  return *r;
                }};
  if (command == "plugin:sql|execute" || command == "plugin:sql|select") {
    auto query = string_arg(command, args, "query");
    if (!query) return fail(query.error());
    auto values = values_arg(command, args);
    if (!values) return fail(values.error());
    // Decided now and captured as a flag, because command is only a view and may be gone when the
    // function runs.
    bool is_select = command == "plugin:sql|select";
    return Call{*address, [q = std::move(*query), v = std::move(*values), is_select](Worker& w) -> Result<json> {
                  auto conn = w.connection();
                  if (!conn) return fail(conn.error());
                  return is_select ? run_select(**conn, q, v) : run_execute(**conn, q, v);
                }};
  }
  if (command == "plugin:sql|batch") {
    auto it = args.find("statements");
    if (it == args.end()) return fail(bad_arg(command, "statements", "missing required key statements"));
    auto list = plan_batch(command, *it);
    if (!list) return fail(list.error());
    return Call{*address, [l = std::move(*list)](Worker& w) -> Result<json> {
                  auto conn = w.connection();
                  if (!conn) return fail(conn.error());
                  return run_batch(**conn, l);
                }};
  }
  return fail("Command " + std::string(command) + " not found");
}

}  // namespace

// Refuses every ".." part, even in "a/../b.db", which would stay inside the folder. Subfolders are
// allowed and are created on load.
Result<fs::path> path_for(std::string_view address) {
  if (!address.starts_with(PREFIX)) return fail("unsupported database address " + std::string(address) + ": expected sqlite:NAME");
  fs::path name(std::string(address.substr(PREFIX.size())));
  bool escapes = name.empty() || name.is_absolute();
  for (auto& part : name)
    if (part == "..") escapes = true;
  if (escapes) return fail("database address " + std::string(address) + " must name a file inside the application folder");
  return (app_paths::config_dir() / name).lexically_normal();
}

Result<std::string> load(const std::string& address) {
  return run_on<std::string>(address, [](Worker& w) { return w.load(); });
}

// Goes through handle(), so native callers get the same checks and error texts as the page.
Result<json> execute(const std::string& address, const std::string& query, const json& values) {
  return handle("plugin:sql|execute", json{{"db", address}, {"query", query}, {"values", values}});
}

Result<json> select(const std::string& address, const std::string& query, const json& values) {
  return handle("plugin:sql|select", json{{"db", address}, {"query", query}, {"values", values}});
}

Result<json> batch(const std::string& address, const json& statements) {
  return handle("plugin:sql|batch", json{{"db", address}, {"statements", statements}});
}

void close(const std::string& address) {
  // Without this check, closing an unused address would start a thread just to close nothing.
  if (registry().existing(address))
    (void)run_on<bool>(address, [](Worker& w) -> Result<bool> {
      w.close();
      return true;
    });
}

// Waits for each worker in turn, behind the jobs already in its queue, so it must not run on a
// database thread.
void close_all() {
  for (auto* w : registry().all()) {
    std::promise<void> done;
    w->post([&](Worker& worker) {
      worker.close();
      done.set_value();
    });
    done.get_future().wait();
  }
}

void hold_app_database(std::optional<std::string> reason) {
  std::lock_guard lock(hold_mutex);
  hold_reason = std::move(reason);
}

// Must list the same names that decode() accepts.
bool handles(std::string_view command) {
  return command == "plugin:sql|load" || command == "plugin:sql|execute" || command == "plugin:sql|select" ||
         command == "plugin:sql|close" || command == "plugin:sql|batch";
}

Result<json> handle(std::string_view command, const json& args) {
  auto call = decode(command, args);
  if (!call) return fail(call.error());
  if (call->address.empty()) {
    close_all();
    return true;
  }
  return run_on<json>(call->address, std::move(call->run));
}

void handle_async(std::string_view command, const json& args, std::function<void(Result<json>)> done) {
  auto call = decode(command, args);
  if (!call) return done(fail(call.error()));
  if (call->address.empty()) {
    // Answer once the last database thread has closed its connection.
    auto workers = registry().all();
    if (workers.empty()) return done(true);
    // Counts the workers still to close. With three of them it falls to 2, 1 and 0 in whatever
    // order they finish, and the one reaching 0 answers.
    auto left = std::make_shared<std::atomic<size_t>>(workers.size());
    auto shared_done = std::make_shared<std::function<void(Result<json>)>>(std::move(done));
    for (auto* w : workers)
      w->post([left, shared_done](Worker& worker) {
        worker.close();
        if (--*left == 0) (*shared_done)(true);
      });
    return;
  }
  auto worker = registry().worker(call->address);
  if (!worker) return done(fail(worker.error()));
  (*worker)->post([run = std::move(call->run), done = std::move(done)](Worker& w) {
    Result<json> r = fail("database call failed");
    try {
      r = run(w);
    } catch (const std::exception& e) {
      r = fail(e.what());
    }
    // Outside the try block, so an exception thrown by the callback cannot lead to a second call;
    // the worker's loop logs it.
    done(std::move(r));
  });
}

}  // namespace sql_access
