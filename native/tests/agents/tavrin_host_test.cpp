// Board tasks settled through vorne-test-host, as the page drives them: commands over loopback
// HTTP, events from the host's event stream, the fake `claude` on the host's search path and
// the rows read with the sqlite3 shell.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "host_process.hpp"
#include "core/app_paths.hpp"
#include "fake_claude.hpp"
#include "store/migrations.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using host_process::Event;

// One host with a fresh profile holding a migrated database, and its event stream read.
class Host {
 public:
  Host() : home_(make_home()), db_(migrated_db(home_)), process_(home_, {}) {}

  int port() const { return db_.empty() ? 0 : process_.port(); }

  // The command's answer: the JSON result, or the error text.
  Result<json> post(const std::string& command, const json& body) {
    auto a = process_.post(command, body);
    if (a.status == 0) return fail("no answer");
    if (a.status != 200) return fail(a.body);
    return json::parse(a.body);
  }

  void sql(const std::string& statement) {
    auto r = test_support::run({"sqlite3", "-cmd", ".timeout 5000", db_.string(), statement});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  json rows(const std::string& query) {
    auto r = test_support::run({"sqlite3", "-cmd", ".timeout 5000", "-json", db_.string(), query});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.empty() ? json::array() : json::parse(r.out);
  }

  std::vector<Event> events() { return process_.events(); }
  bool wait_event(const std::function<bool(const Event&)>& pred) { return process_.wait_events(pred); }

 private:
  static fs::path make_home() {
    auto home = test_support::fresh_dir("board-host");
    fake_claude::install(home);
    return home;
  }
  // The database the host opens, created and migrated first; empty when that failed.
  static fs::path migrated_db(const fs::path& home) {
    fs::path db = home / ".local/share" / app_paths::IDENTIFIER / "vorne.db";
    fs::create_directories(db.parent_path());
    if (auto conn = db::open(db, db::OpenMode::CreateOrOpen); !conn || !migrations::apply(*conn)) return {};
    return db;
  }

  fs::path home_;
  fs::path db_;
  host_process::HostProcess process_;
};

bool agent_ended(const Event& e, const std::string& agent) {
  return e.name == "tavrin:agentStatus" && e.payload["agentId"] == agent && e.payload["status"] != "running";
}

}  // namespace

TEST(TavrinHost, TheLastAgentToEndSettlesTheTask) {
  Host host;
  ASSERT_GT(host.port(), 0);
  struct Case {
    std::string task;
    std::string first, second;  // the agents' fixtures
    std::string status, column;
  } cases[] = {
      {"t-failed", "success", "exec_error", "failed", "blocked"},
      {"t-cancelled", "success", "hang", "cancelled", "ready"},
      {"t-completed", "success", "success", "completed", "review"},
  };
  for (auto& c : cases) {
    host.sql("INSERT INTO tavrin_tasks (id, title, status, created_at, updated_at) VALUES ('" + c.task + "', 'T', 'idle', 1, 1)");
    for (auto [n, fixture] : {std::pair{1, c.first}, std::pair{2, c.second}})
      host.sql("INSERT INTO tavrin_agents (id, task_id, prompt, position, created_at, updated_at) VALUES ('" + c.task + "-" +
               std::to_string(n) + "', '" + c.task + "', 'scenario=board-" + fixture + "', " + std::to_string(n) + ", 1, 1)");
    auto started = host.post("tavrin_dispatch_task", {{"taskId", c.task}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, json(2));
    if (c.second == "hang") {
      // Stopped only once its sibling has completed, so the stop is what the settlement sees.
      ASSERT_TRUE(host.wait_event([&](const Event& e) { return agent_ended(e, c.task + "-1"); }));
      EXPECT_EQ(host.post("tavrin_stop_agent", {{"agentId", c.task + "-2"}}), json(nullptr));
    }
    ASSERT_TRUE(host.wait_event([&](const Event& e) {
      return e.name == "tavrin:task" && e.payload["taskId"] == c.task && e.payload["status"] != "running";
    })) << c.task;
  }

  for (auto& c : cases) {
    std::vector<json> settled;
    for (auto& e : host.events())
      if (e.name == "tavrin:task" && e.payload["taskId"] == c.task) settled.push_back(e.payload);
    EXPECT_EQ(settled, (std::vector<json>{{{"taskId", c.task}, {"status", "running"}, {"columnId", "running"}},
                                          {{"taskId", c.task}, {"status", c.status}, {"columnId", c.column}}}));
    EXPECT_EQ(host.rows("SELECT status, column_id FROM tavrin_tasks WHERE id = '" + c.task + "'"),
              (json{{{"status", c.status}, {"column_id", c.column}}}));
  }
  EXPECT_EQ(host.rows("SELECT id, status FROM tavrin_agents ORDER BY id"),
            (json{{{"id", "t-cancelled-1"}, {"status", "completed"}},
                  {{"id", "t-cancelled-2"}, {"status", "cancelled"}},
                  {{"id", "t-completed-1"}, {"status", "completed"}},
                  {{"id", "t-completed-2"}, {"status", "completed"}},
                  {{"id", "t-failed-1"}, {"status", "completed"}},
                  {{"id", "t-failed-2"}, {"status", "failed"}}}));
}
