/*
 * Polls a SQLite file from a background thread and emits an event when row counts or change times
 * move. start builds the one Watch, whose loop alternates poll with a timed wait. A poll goes from
 * a stat of the file through data_version and read_figures to changed. The connection, file
 * identity, last version and last snapshot are locals of run, so only that thread touches them and
 * no lock guards them.
 */
#include "mcp/db_watch.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "store/db.hpp"

namespace db_watch {
namespace {

struct Source {
  const char* kind;
  const char* sql;  // one row: count, latest change time
};

// Each kind summed over the tables the page reads it from. A table missing from an older
// database counts as empty.
constexpr Source kSources[] = {
    {"notes", "SELECT count(*), coalesce(max(updated_at), 0) FROM notes"},
    {"tasks", "SELECT count(*), coalesce(max(updated_at), 0) FROM tavrin_tasks"},
    {"agents", "SELECT count(*), coalesce(max(updated_at), 0) FROM tavrin_agents"},
    {"collections", "SELECT count(*), coalesce(max(updated_at), 0) FROM collections"},
    {"collections", "SELECT count(*), coalesce(max(updated_at), 0) FROM mood_boards"},
    {"collections", "SELECT count(*), 0 FROM mood_board_assets"},
    {"collections", "SELECT count(*), coalesce(max(created_at), 0) FROM assets"},
    {"collections", "SELECT count(*), 0 FROM asset_tags"},
};

Result<long long> data_version(db::Connection& conn) {
  auto rows = db::query(conn, "PRAGMA data_version");
  if (!rows) return fail(rows.error());
  if (rows->empty() || rows->front().empty()) return fail("no data_version");
  auto* v = std::get_if<int64_t>(&rows->front()[0]);
  if (!v) return fail("data_version is not a number");
  return static_cast<long long>(*v);
}

class Watch {
 public:
  explicit Watch(std::filesystem::path path) : path_(std::move(path)), thread_([this](std::stop_token stop) { run(stop); }) {}
  ~Watch() {
    thread_.request_stop();
    wake_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    std::optional<db::Connection> conn;
    dev_t dev = 0;
    ino_t ino = 0;
    std::optional<long long> version;
    Snapshot seen;
    std::mutex mutex;
    while (!stop.stop_requested()) {
      poll(conn, dev, ino, version, seen);
      std::unique_lock lock(mutex);
      // The predicate is always false, so the wait ends only at the timeout or on a stop request.
      // The mutex protects no data; the condition variable merely needs a lock to wait with.
      wake_.wait_for(lock, stop, POLL, [] { return false; });
    }
  }

  void poll(std::optional<db::Connection>& conn, dev_t& dev, ino_t& ino, std::optional<long long>& version,
            Snapshot& seen) {
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) {
      conn.reset();
      return;
    }
    // A restored copy replaces the file: the old connection would go on reading the old one.
    if (conn && (st.st_dev != dev || st.st_ino != ino)) {
      conn.reset();
      // SQLite's data_version can be compared only within one connection. Dropping the old number
      // makes the next check read the figures again.
      version.reset();
    }
    if (!conn) {
      auto opened = db::open(path_, db::OpenMode::ReadOnly, db::Options{.busy_timeout_ms = 200, .one_thread = true});
      if (!opened) return;
      conn = std::move(*opened);
      dev = st.st_dev;
      ino = st.st_ino;
    }
    auto now_version = data_version(*conn);
    if (!now_version) {
      conn.reset();
      return;
    }
    if (version && *version == *now_version) return;
    version = *now_version;
    auto figures = read_figures(*conn);
    if (!figures) return;
    // The first reading is what the page loads at its start; only later moves are news.
    bool first = seen.empty();
    auto moved = changed(seen, *figures);
    seen = std::move(*figures);
    if (first || moved.empty()) return;
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    for (const auto& [kind, f] : moved) payload[kind] = {{"count", f.count}, {"updated", f.updated}};
    events::emit("db:changed", payload);
  }

  std::filesystem::path path_;
  std::condition_variable_any wake_;
  // Declared last on purpose: the thread uses path_ and wake_, so it must start after them and be
  // joined before they are destroyed.
  std::jthread thread_;
};

}  // namespace

Result<Snapshot> read_figures(db::Connection& conn) {
  Snapshot out;
  for (const auto& source : kSources) {
    // Indexing creates the kind even if its table turns out to be missing, so a successful
    // snapshot is never empty. poll relies on that to recognise its first reading.
    Figures& f = out[source.kind];
    auto rows = db::query(conn, source.sql);
    if (!rows) {
      if (rows.error().find("no such table") != std::string::npos) continue;
      // Any other error drops the whole snapshot, since a partial sum would look like deleted
      // rows.
      return fail(rows.error());
    }
    if (rows->empty() || rows->front().size() < 2) continue;
    const auto& row = rows->front();
    if (auto* n = std::get_if<int64_t>(&row[0])) f.count += *n;
    // Counts add up while times take the maximum: collections (3, 100), mood_boards (2, 250) and
    // mood_board_assets (5, 0), with the other tables empty, give count 10 and updated 250.
    if (auto* t = std::get_if<int64_t>(&row[1])) f.updated = std::max<long long>(f.updated, *t);
  }
  return out;
}

Snapshot changed(const Snapshot& before, const Snapshot& now) {
  Snapshot out;
  for (const auto& [kind, f] : now) {
    auto it = before.find(kind);
    // Either figure is enough: deleting an old row lowers only the count, and editing a row may
    // raise only the time.
    if (it == before.end() || it->second != f) out[kind] = f;
  }
  return out;
}

void start(const std::filesystem::path& db_path) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Lives until the process ends; its destructor stops and joins the thread.
    static Watch watch(db_path);
  });
}

}  // namespace db_watch
