/*
 * Brings a SQLite database up to the current schema by running numbered SQL scripts in order and
 * recording each one in a history table. build_list pairs the scripts with their descriptions, and
 * apply reads the history, lets check_history refuse a database that does not fit, then calls
 * run_one for each version not yet recorded. A script and its history row share one transaction,
 * so neither is kept without the other. The checksum in that row ties it to the exact SQL text, so
 * a script must not be edited once applied.
 */
#include "store/migrations.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "store/migrations_table.hpp"
#include "util/sha.hpp"

namespace migrations {
namespace {

// Descriptions by version; the SQL comes from native/migrations/NNNN_*.sql.
constexpr std::string_view DESCRIPTIONS[] = {
    "init schema",
    "extend chats with session/project/cost",
    "search triggers, plaintext, note_tags, embeddings",
    "fix fts5 triggers to use delete+insert",
    "add kind column to notes (note vs journal)",
    "add location column to notes for journal metadata",
    "extend assets with mime_type, size_bytes, original_name",
    "mood boards + mood_board_assets join",
    "collections + notes.collection_id",
    "embeddings for semantic search",
    "per-project workspace layouts",
    "chats.origin for cross-app routing",
    "rename chat origin core -> lumis",
    "favorite flag on notes/assets/mood_boards",
    "tavrin tasks + parallel-swarm agents",
    "per-agent model override for tavrin swarms",
    "ambient activity log for L.U.M.I.S cross-app awareness",
    "per-project code embeddings for codebase semantic search",
    "agent-edit checkpoints (pre-images per turn)",
    "database layer: collection property schema + values + saved views",
    "scanlark: saved repo scans + on-demand lens results",
    "scanlark: website rips (clone pipeline runs + thumbnails)",
    "scanlark: per-website design spec (extract MD)",
    "learn: topics/nodes/edges/reviews",
    "learn: topic figures + mastery achievements",
    "control panel: providers, skills, agents",
    "command center: profiles, channels, messages, missions",
    "command center: per-profile avatar",
    "canvix: design systems (brand contracts)",
    "search index rows keyed by entity (search_keys)",
};

std::vector<Migration> build_list() {
  auto files = migrations_table::all();
  constexpr size_t described = std::size(DESCRIPTIONS);
  std::vector<Migration> list;
  for (size_t i = 0; i < files.size(); ++i) {
    // File names carry the version as their number; a mismatch is a build mistake.
    long number = std::strtol(files[i].file_name, nullptr, 10);
    // Base 10 is given explicitly above, so the leading zeros do not mean octal: 0010_x.sql yields
    // 10 and has to sit at index 9. The bound on i also protects the DESCRIPTIONS lookup below.
    if (number != static_cast<long>(i + 1) || i >= described) {
      std::fprintf(stderr, "[migrations] misnumbered or undescribed migration file %s\n", files[i].file_name);
      std::abort();
    }
    list.push_back({static_cast<int64_t>(i + 1), DESCRIPTIONS[i], files[i].sql});
  }
  // More files than descriptions have already aborted in the loop, so this catches a description
  // without its file.
  if (list.size() != described) {
    std::fprintf(stderr, "[migrations] %zu migration files for %zu descriptions\n", list.size(), described);
    std::abort();
  }
  return list;
}

std::string version_text(int64_t v) { return std::to_string(v); }

// checksum keeps whatever type the column held; same_checksum decides whether it is usable.
struct Recorded {
  bool success = false;
  db::Value checksum;
};

Result<bool> history_exists(db::Connection& conn) {
  auto rows = db::query(conn, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1",
                        {std::string(HISTORY_TABLE)});
  if (!rows) return fail(rows.error());
  return !rows->empty();
}

// IF NOT EXISTS lets another process create the table after history_exists looked, without an
// error here.
Status create_history(db::Connection& conn) {
  return db::exec_script(conn, std::string("CREATE TABLE IF NOT EXISTS ") + HISTORY_TABLE +
                                   " (\n"
                                   "  version INTEGER PRIMARY KEY,\n"
                                   "  description TEXT NOT NULL,\n"
                                   "  installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                                   "  success BOOLEAN NOT NULL,\n"
                                   "  checksum BLOB NOT NULL,\n"
                                   "  execution_time INTEGER NOT NULL\n"
                                   ")");
}

Result<std::map<int64_t, Recorded>> read_history(db::Connection& conn) {
  auto rows = db::query(conn, std::string("SELECT version, success, checksum FROM ") + HISTORY_TABLE +
                                  " ORDER BY version");
  if (!rows) return fail(rows.error());
  std::map<int64_t, Recorded> history;
  for (auto& row : *rows) {
    auto* version = std::get_if<int64_t>(&row[0]);
    if (!version) return fail("Database migration history holds a version that is not a number");
    auto* success = std::get_if<int64_t>(&row[1]);
    // A success value that is not an integer counts as failed, so check_history refuses the
    // database instead of trusting the row.
    history[*version] = {success && *success != 0, row[2]};
  }
  return history;
}

// Only a blob can match. Comparing the sizes first keeps std::equal from reading past a blob
// shorter than the 48 expected bytes.
bool same_checksum(const db::Value& recorded, std::string_view sql) {
  auto* blob = std::get_if<db::Blob>(&recorded);
  if (!blob) return false;
  auto expected = checksum(sql);
  return blob->bytes.size() == expected.size() && std::equal(expected.begin(), expected.end(), blob->bytes.begin());
}

// Every refusal is decided before anything is written.
Status check_history(const std::map<int64_t, Recorded>& history, std::span<const Migration> list) {
  for (auto& [version, row] : history)
    if (!row.success)
      return fail("Database migration " + version_text(version) +
                  " was left half applied; the database was not changed");
  std::map<int64_t, const Migration*> known;
  for (auto& m : list) known[m.version] = &m;
  for (auto& [version, row] : history) {
    auto it = known.find(version);
    if (it == known.end())
      return fail("Database migration " + version_text(version) +
                  " is unknown to this program (a newer version wrote this database); the database was not changed");
    if (!same_checksum(row.checksum, it->second->sql))
      return fail("Database migration " + version_text(version) +
                  " was modified after it was applied (checksum mismatch); the database was not changed");
  }
  // Applying an older migration on top of newer ones could damage the schema.
  for (auto& m : list) {
    // A missing version is acceptable only at the end. With 1, 2 and 4 recorded, upper_bound(3)
    // finds 4 and the database is refused; with only 1 and 2 recorded it finds nothing, and 3 is
    // simply still to run.
    if (history.contains(m.version)) continue;
    auto later = history.upper_bound(m.version);
    if (later != history.end())
      return fail("Database migration history is missing version " + version_text(m.version) +
                  "; the database was not changed");
  }
  return {};
}

// Also succeeds without running the script when the version turns out to be recorded already; ran
// then stays false and the other process's timing is left alone.
Status run_one(db::Connection& conn, const Migration& m) {
  auto started = std::chrono::steady_clock::now();
  bool ran = false;
  auto done = db::transaction(conn, [&](db::Connection& c) -> Status {
    // Another process may have applied it since the history was read.
    auto present = db::query(c, std::string("SELECT 1 FROM ") + HISTORY_TABLE + " WHERE version = ?1", {m.version});
    if (!present) return fail(present.error());
    if (!present->empty()) return {};
    if (auto applied = db::exec_script(c, m.sql); !applied) return applied;
    auto sum = checksum(m.sql);
    // execution_time may not be null and is not known yet, so -1 stands in until the update below.
    auto inserted = db::execute(
        c,
        std::string("INSERT INTO ") + HISTORY_TABLE +
            " (version, description, success, checksum, execution_time) VALUES (?1, ?2, 1, ?3, -1)",
        {m.version, std::string(m.description), db::Blob{{sum.begin(), sum.end()}}});
    if (!inserted) return fail(inserted.error());
    ran = true;
    return {};
  });
  if (!done) return fail(done.error());
  if (!ran) return {};
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  // Runs after the transaction so that the time in nanoseconds covers the commit as well. The
  // migration is already recorded by then, and a row still showing -1 counts as applied.
  auto recorded = db::execute(conn, std::string("UPDATE ") + HISTORY_TABLE + " SET execution_time = ?1 WHERE version = ?2",
                              {static_cast<int64_t>(elapsed.count()), m.version});
  if (!recorded) return fail(recorded.error());
  return {};
}

}  // namespace

// Built once, on the first call; the static vector keeps the returned span valid afterwards.
std::span<const Migration> database_migrations() {
  static const std::vector<Migration> list = build_list();
  return list;
}

// Covers every byte of the script, so even a changed space or comment makes an applied migration
// count as modified.
std::array<uint8_t, 48> checksum(std::string_view sql) {
  return sha::sha384(sql);
}

Status apply(db::Connection& conn) { return apply(conn, database_migrations()); }

// A new database has no history to check and runs the whole list. With 1 to 28 of 30 recorded,
// only 29 and 30 run.
Status apply(db::Connection& conn, std::span<const Migration> list) {
  auto exists = history_exists(conn);
  if (!exists) return fail(exists.error());
  std::map<int64_t, Recorded> history;
  if (*exists) {
    auto read = read_history(conn);
    if (!read) return fail(read.error());
    history = std::move(*read);
    if (auto checked = check_history(history, list); !checked) return checked;
  } else if (auto created = create_history(conn); !created) {
    return created;
  }
  for (auto& m : list) {
    if (history.contains(m.version)) continue;
    // Stops at the first failure. Versions finished before it stay recorded, so the next call
    // resumes with the one that failed.
    if (auto done = run_one(conn, m); !done) return done;
  }
  return {};
}

}  // namespace migrations
