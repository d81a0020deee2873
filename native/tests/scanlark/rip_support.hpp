/*
 * Builds a clean SQLite database for a website-rip test and records the website events sent while
 * it runs. The fixture migrates the file through its own connection, then lets go of it; after
 * that, rows are written and read by sqlite3 child processes. Events arrive through a process-wide
 * sink that appends to a list under a mutex and wakes waiters. A derived fixture has to run this
 * SetUp before it seeds, since the tables come from the migrations.
 */
#pragma once
// What the website-rip tests share: a freshly migrated database in the test profile, rows seeded
// and read with the sqlite3 shell, the "scanlark:website" events caught in-process, and the
// groups of tests/peers/agents/rip_lines.ts that the fake `claude` prints.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"
#include "core/events.hpp"
#include "scanlark/scanlark_website.hpp"
#include "store/migrations.hpp"
#include "test_support.hpp"

namespace rip_support {

namespace fs = std::filesystem;

struct Event {
  std::string name;
  nlohmann::json payload;
};

// The lines of one "// scenario:NAME" group that are printed as JSON, in order.
inline std::vector<std::string> scenario_lines(const std::string& name) {
  std::ifstream in(fs::path(test_paths::FAKES) / "../peers/agents/rip_lines.ts");
  std::vector<std::string> out;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("// scenario:")) {
      // A marker has to match the whole line, and the next group's marker switches collecting off
      // again.
      inside = line == "// scenario:" + name;
      continue;
    }
    if (!inside || line.starts_with("//")) continue;
    // Without the comma an array entry is plain JSON.
    if (line.ends_with(",")) line.pop_back();
    out.push_back(line);
  }
  return out;
}

class RipDb : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_paths::config_dir());
    db_ = app_paths::config_dir() / "vorne.db";
    // SQLite could replay a leftover -wal or -journal into the new file, so they go too.
    for (auto suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db_.string() + suffix);
    {
      auto conn = db::open(db_, db::OpenMode::CreateOrOpen);
      ASSERT_TRUE(conn) << conn.error();
      auto applied = migrations::apply(*conn);
      ASSERT_TRUE(applied) << applied.error();
    }
    fs::remove_all(app_paths::config_dir() / "scanlark");
    scanlark_website::register_commands();
    // The lambda holds this fixture's address, so TearDown must clear the sink before the members
    // die.
    events::set_sink([this](const std::string& name, const nlohmann::json& payload) {
      if (name != scanlark_website::EVENT) return;
      std::lock_guard lock(m_);
      events_.push_back({name, payload});
      cv_.notify_all();
    });
  }
  void TearDown() override { events::set_sink(nullptr); }

  void sql(const std::string& text) {
    auto r = test_support::run({"sqlite3", db_.string(), text});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The shell's answer with its last line feed removed.
  std::string query(const std::string& text) {
    auto r = test_support::run({"sqlite3", db_.string(), text});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  // Columns come back joined by "|", and NULL prints as nothing; id goes into the statement
  // unescaped.
  std::string row(const std::string& id, const std::string& columns) {
    return query("SELECT " + columns + " FROM scanlark_websites WHERE id = '" + id + "'");
  }
  // error and session are SQL literals.
  void seed_rip(const std::string& id, const std::string& status, const std::string& project,
                const std::string& error = "NULL", const std::string& session = "NULL", const std::string& model = "''") {
    // updated_at starts at 1, so a later write shows as a larger value.
    sql("INSERT INTO scanlark_websites (id, url, hostname, status, phase, project_path, error, session_id, model, "
        "created_at, updated_at) VALUES ('" + id + "', 'https://example.com', 'example.com', '" + status + "', 'recon', '" +
        project + "', " + error + ", " + session + ", " + model + ", 1, 1)");
  }

  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  // Events recorded before the call count too. pred runs with m_ held, so it must not call
  // events(), which would lock again.
  bool wait_event(const std::function<bool(const Event&)>& pred, size_t count = 1) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return size_t(std::count_if(events_.begin(), events_.end(), pred)) >= count;
    });
  }

  fs::path db_;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace rip_support
