// Board runs in this process, through the dispatcher as the page calls them, with the fake
// `claude` acting out the fixtures of tests/fixtures/tavrin; the sqlite3 shell reads the rows.
#include "agents/tavrin.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agents/claude_image.hpp"
#include "agents/tavrin_store.hpp"
#include "core/app_paths.hpp"
#include "core/events.hpp"
#include "fake_claude.hpp"
#include "store/migrations.hpp"
#include "workspace/claude_cli.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::EnvVar;

// One event as the sink received it, copied so that a test can look at it after the run has moved
// on.
struct Event {
  std::string name;
  json payload;
};

// Each test gets a new database, a new log of the fake's calls and its own event sink. The runs go
// on in the background after a dispatch has answered, so a test waits in two steps before it reads
// rows: wait_ended for the agent's end event, then wait_runs_over for the settlement that follows
// it.
class Board : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed anew for each test, so a test may delete the fake without harming the next.
    fake_claude::install(test_support::home());
    db_ = app_paths::config_dir() / "vorne.db";
    fs::create_directories(db_.parent_path());
    // The side files go with the database: SQLite would otherwise meet a write-ahead log that
    // belongs to the deleted file.
    for (auto suffix : {"", "-wal", "-shm"}) fs::remove(db_.string() + suffix);
    auto conn = db::open(db_, db::OpenMode::CreateOrOpen);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(migrations::apply(*conn));
    // A fresh directory keeps the pids and starts of earlier tests out of fake_pids() and
    // fake_starts().
    log_ = test_support::fresh_dir("board-log") / "calls";
    set_env("FAKE_CLAUDE_LOG", log_.string());
    // Events may come from several runs at once and while the test thread is waiting, hence the
    // lock around the list and the wake-up after each one.
    events::set_sink([this](const std::string& name, const json& payload) {
      std::lock_guard lock(m_);
      events_.push_back({name, payload});
      cv_.notify_all();
    });
  }

  void TearDown() override {
    // A failing test still ends its runs before the next one lays a new database.
    for (auto& id : agents_) tavrin::stop_agent(id);
    // Ends what is still running beyond the agents added through add_agent. The wait below comes
    // after it, since a run needs time to store its end.
    tavrin::kill_all();
    wait_runs_over();
    // A failing test may leave a fake running; it is ended here.
    for (auto pid : fake_pids())
      if (!fake_claude::process_gone(pid)) ::kill(pid, SIGKILL);
    // The sink captures `this`, so it has to go before the fixture is destroyed, and after the
    // runs are over, since they send events until their settlement.
    events::set_sink(nullptr);
  }

  // The EnvVar is kept in env_ so that it lives as long as the fixture, past TearDown, instead of
  // ending with this call.
  void set_env(const char* name, std::optional<std::string> value) {
    env_.emplace_back(std::make_unique<EnvVar>(name, std::move(value)));
  }

  // MustExist makes a missing database a failure here instead of creating an empty one. A failed
  // ASSERT leaves this helper only; the test that called it goes on.
  void sql(const std::string& script) {
    auto conn = db::open(db_, db::OpenMode::MustExist);
    ASSERT_TRUE(conn) << conn.error();
    auto done = db::exec_script(*conn, script);
    ASSERT_TRUE(done) << done.error();
  }

  // Rows as the sqlite3 shell reads them.
  json rows(const std::string& query) {
    // A run may be writing at this moment; the time-out lets the shell wait up to five seconds for
    // the lock instead of failing at once.
    auto r = test_support::run({"sqlite3", "-cmd", ".timeout 5000", "-json", db_.string(), query});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // With -json the shell prints nothing at all for zero rows, which would not parse, so that
    // case becomes an empty array.
    return r.out.empty() ? json::array() : json::parse(r.out);
  }
  // The two times are reduced to 1 or 0 so that a whole row can be compared with a fixed value. An
  // unknown id gives a null json.
  json agent(const std::string& id) {
    auto r = rows("SELECT status, output, error, session_id, started_at IS NOT NULL AS started, "
                  "finished_at IS NOT NULL AS finished FROM tavrin_agents WHERE id = '" + id + "'");
    return r.empty() ? json() : r[0];
  }
  json task(const std::string& id) {
    auto r = rows("SELECT status, column_id, dispatched_at FROM tavrin_tasks WHERE id = '" + id + "'");
    return r.empty() ? json() : r[0];
  }

  // The texts are spliced into the SQL as they are, so they must hold no single quote. No column
  // is given, so the task starts in the schema's default, "backlog".
  void add_task(const std::string& id, const std::string& prompt, const std::string& status = "idle",
                const std::string& title = "Fix the build") {
    sql("INSERT INTO tavrin_tasks (id, title, prompt, status, created_at, updated_at) VALUES ('" + id + "', '" + title +
        "', '" + prompt + "', '" + status + "', 1, 1)");
  }
  // `session` is SQL: NULL or a quoted text.
  void add_agent(const std::string& id, const std::string& task_id, const std::string& prompt,
                 const std::string& status = "idle", const std::string& session = "NULL", const std::string& model = "",
                 int position = 0, int created = 1) {
    // Noted before the insert, so that TearDown stops the agent and wait_runs_over watches it
    // whatever happens next.
    agents_.push_back(id);
    sql("INSERT INTO tavrin_agents (id, task_id, prompt, status, session_id, model, position, created_at, updated_at) "
        "VALUES ('" + id + "', '" + task_id + "', '" + prompt + "', '" + status + "', " + session + ", '" + model + "', " +
        std::to_string(position) + ", " + std::to_string(created) + ", 1)");
  }

  // Without a root the key is left out altogether, which is a different input from a blank string.
  Result<json> dispatch(const std::string& task_id, std::optional<std::string> root = std::nullopt) {
    json args{{"taskId", task_id}};
    if (root) args["projectRoot"] = *root;
    return test_support::call("tavrin_dispatch_task", args);
  }

  // Returns a copy made under the lock, so the caller can walk it while runs still add events.
  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  // Reads through events() and takes no lock of its own.
  std::vector<Event> events_named(const std::string& name) {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits until some event satisfies `pred` (a minute at most, so a fault fails instead of hanging).
  bool wait_event(const std::function<bool(const Event&)>& pred) {
    std::unique_lock lock(m_);
    // The predicate is tried on the events already stored before any waiting, so one that came
    // before this call is not missed. It runs with m_ held and so must not call events(), which
    // would lock the same mutex again.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return std::any_of(events_.begin(), events_.end(), pred); });
  }
  bool wait_ended(const std::string& agent_id) {
    // The name is compared first because operator[] on a const json requires the key to be there,
    // and other events carry no "agentId" or "status". Every status but "running" counts as an
    // end.
    return wait_event([&](const Event& e) {
      return e.name == "tavrin:agentStatus" && e.payload["agentId"] == agent_id && e.payload["status"] != "running";
    });
  }
  // Until every run of the test has wholly ended, settlement included.
  bool wait_runs_over() {
    // 6000 rounds of 10 ms make about a minute. An agent leaves tavrin::AGENTS when its run is
    // wholly over, which is later than its end event; one that never ran is not in there and holds
    // nothing up.
    for (int i = 0; i < 6000; ++i) {
      if (std::none_of(agents_.begin(), agents_.end(), [](auto& id) { return tavrin::AGENTS.contains(id); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The fake's processes and sleepers, as it logged them.
  std::vector<pid_t> fake_pids() {
    // The log is read afresh on each call, so tests can poll this until the number of processes
    // they expect has shown up.
    std::vector<pid_t> out;
    std::istringstream in(test_support::read_file(log_));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("pid ")) out.push_back(std::stoi(line.substr(4)));
    return out;
  }
  // The arguments of a start are logged on a line that begins with the first of them, "--print",
  // so one such line stands for one start.
  std::vector<std::string> fake_starts() {
    std::vector<std::string> out;
    std::istringstream in(test_support::read_file(log_));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("--print")) out.push_back(line);
    return out;
  }

  fs::path db_;
  fs::path log_;
  // Every agent added by the test, started or not; TearDown and wait_runs_over go through it.
  std::vector<std::string> agents_;

 private:
  std::vector<std::unique_ptr<EnvVar>> env_;
  // Guards events_, which the sink fills and the test thread reads.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// The arguments shared by all runs, then the tail that differs. Tests compare the whole list, so
// the order counts too.
std::vector<std::string> expected_args(const std::string& model, std::vector<std::string> tail) {
  std::vector<std::string> out = {"--print", "--output-format", "stream-json", "--verbose", "--permission-mode",
                                  "bypassPermissions", "--model", model, "--max-turns", "25", "--disallowed-tools",
                                  "Task", "Workflow"};
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// What the agent of long_stderr.jsonl leaves as its error.
std::string long_stderr_tail() {
  std::string all;
  for (int i = 0; i < 30; ++i) {
    for (int j = 0; j < 100; ++j) all += "é";
    all += "\n";
  }
  // The three escaped bytes are U+FFFD, the replacement character, which stands where the output
  // was not valid UTF-8. They count as three bytes in the sum below.
  all += "last \xef\xbf\xbd line!\n";
  // Thirty lines of 100 two-byte characters and a newline are 30 * 201 = 6030 bytes, and the last
  // line adds 15, so the size is 6045 and the cut 2045. That is byte 35 of the eleventh line, the
  // second half of an "é"; the loop moves on to 2046, leaving 3999 bytes, or 3998 once the newline
  // is gone.
  size_t cut = all.size() - 4000;
  // Keeps the numbers honest: if the text changed so that the cut fell between two characters, the
  // case would no longer test the move to a character's start.
  EXPECT_EQ(static_cast<unsigned char>(all[cut]) & 0xC0, 0x80) << "the cut falls inside a character";
  while ((static_cast<unsigned char>(all[cut]) & 0xC0) == 0x80) ++cut;
  all.erase(0, cut);
  all.pop_back();  // the trim
  return all;
}

// The tool lines of board-success once all have come. In the feed and in the stored output the
// agent's text follows them after a blank line.
const char* SUCCESS_FEED = "▸ Bash  ls -la /tmp\n▸ vorne_read_note  Plan\n  ✗ vorne_read_note failed — note not found";

}  // namespace

// Follows one run from dispatch to settlement and checks it from four sides: what the child was
// given, the stored rows, the events in their order and the activity log.
TEST_F(Board, DispatchRunsAnAgentToItsEndAndSettlesTheTask) {
  // Set on purpose, so that their absence from the child's environment further down proves that
  // the run took them out and not that they were never there.
  for (auto key : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "CLAUDE_CODE_USE_BEDROCK",
                   "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY", "NODE_OPTIONS", "NODE_PATH"})
    set_env(key, "from-the-environment");
  // The counterpart: a variable outside that list has to reach the child, so the environment is
  // not simply emptied.
  set_env("VORNE_KEPT", "yes");
  fake_claude::Record record{test_support::fresh_dir("board-record")};
  set_env("FAKE_CLAUDE_RECORD", record.dir.string());
  add_task("t1", "scenario=board-success  please\n\n  fix   it");
  // A failed agent with its own session is resumed; an empty prompt takes the task's.
  add_agent("a1", "t1", "", "failed", "'sess-old'", "  ");

  auto answer = dispatch("t1", "   ");
  ASSERT_TRUE(answer) << answer.error();
  // The answer is the number of agents started.
  EXPECT_EQ(*answer, json(1));
  ASSERT_TRUE(wait_ended("a1"));
  // The task's settlement comes after the agent's end event; without this wait the task row, the
  // last event and the log could be read too early.
  ASSERT_TRUE(wait_runs_over());

  auto args = record.args();
  auto config = (app_paths::config_dir() / "vorne-mcp.json").string();
  // The stored model is two blanks, so the default model is passed. The prompt keeps its white
  // space and stands after "--", where it cannot be read as an option.
  EXPECT_EQ(args, expected_args("claude-opus-4-8", {"--mcp-config", config, "--resume", "sess-old", "--",
                                                    "scenario=board-success  please\n\n  fix   it"}));
  EXPECT_TRUE(fs::exists(config));
  auto env = record.env();
  for (auto key : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "CLAUDE_CODE_USE_BEDROCK",
                   "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY", "NODE_OPTIONS", "NODE_PATH"})
    EXPECT_FALSE(env.contains(key)) << key;
  EXPECT_EQ(env["VORNE_KEPT"], "yes");
  EXPECT_EQ(env["PATH"], claude_cli::augmented_path());
  EXPECT_EQ(record.text("cwd"), test_support::home().string()) << "a blank project root means HOME";
  EXPECT_EQ(record.text("pgid"), record.text("pid")) << "the agent leads a group of its own";
  EXPECT_EQ(record.stdin_text(), "");

  // The stored output ends with the result's text, "All done.", in place of "Reading the plan.",
  // the assistant text the live feed showed last.
  std::string output = std::string(SUCCESS_FEED) + "\n\nAll done.";
  // The session the run reported has replaced 'sess-old'.
  EXPECT_EQ(agent("a1"), (json{{"status", "completed"}, {"output", output}, {"error", ""}, {"session_id", "sess-ok"},
                               {"started", 1}, {"finished", 1}}));
  auto t = task("t1");
  EXPECT_EQ(t["status"], "completed");
  EXPECT_EQ(t["column_id"], "review");
  EXPECT_TRUE(t["dispatched_at"].is_number());

  // Events: the task running, the agent running, its feed as it grew, its end, the settlement.
  std::vector<json> seen;
  for (auto& e : events()) seen.push_back(json{{"name", e.name}, {"payload", e.payload}});
  auto status = [](std::string s, std::string output, json session) {
    return json{{"name", "tavrin:agentStatus"},
                {"payload", {{"taskId", "t1"}, {"agentId", "a1"}, {"status", s}, {"output", output}, {"error", ""}, {"sessionId", session}}}};
  };
  auto feed = [](std::string text) {
    return json{{"name", "tavrin:agent"}, {"payload", {{"taskId", "t1"}, {"agentId", "a1"}, {"text", text}}}};
  };
  auto task_event = [](std::string s, std::string column) {
    return json{{"name", "tavrin:task"}, {"payload", {{"taskId", "t1"}, {"status", s}, {"columnId", column}}}};
  };
  // The "running" event has a null session although 'sess-old' is stored, because events carry the
  // id this run reported and it has none yet. The agent's end comes before the task's settlement.
  EXPECT_EQ(seen, (std::vector<json>{task_event("running", "running"), status("running", "", nullptr),
                                     feed("▸ Bash  ls -la /tmp"),
                                     feed("▸ Bash  ls -la /tmp\n▸ vorne_read_note  Plan\n\nReading the plan."),
                                     feed(std::string(SUCCESS_FEED) + "\n\nReading the plan."),
                                     status("completed", output, "sess-ok"), task_event("completed", "review")}));

  // Both entries may fall in the same millisecond; rowid then keeps them in the order they were
  // written.
  auto activity = rows("SELECT kind, title, summary, ref_id FROM activity_log ORDER BY ts, rowid");
  // The summary holds the prompt on one line, so "please\n\n  fix   it" becomes "please fix it",
  // unlike the argument the child received.
  EXPECT_EQ(activity, (json{{{"kind", "task.dispatch"},
                             {"title", "Fix the build"},
                             {"summary", "dispatched 1 agent(s) — scenario=board-success please fix it"},
                             {"ref_id", "t1"}},
                            {{"kind", "agent.done"}, {"title", "Fix the build"}, {"summary", "All done."}, {"ref_id", "t1"}}}));
}

TEST_F(Board, EachEndingIsStoredAndSettlesTheTask) {
  // One way for a run to end, with what it must leave in the agent's row and in its task's.
  struct Case {
    std::string fixture;
    std::string status, error;
    json session;  // as stored afterwards; the run's own id replaces "stored-before"
    std::string task_status, column;
  } cases[] = {
      {"exec_error", "failed", "agent error (error_during_execution)", "sess-err", "failed", "blocked"},
      {"exit1", "failed", "agent exited with an error", "stored-before", "failed", "blocked"},
      {"exit1_stderr", "failed", "first\nlast words", "stored-before", "failed", "blocked"},
      // The last 4000 bytes at most, cut at a character, decoded lossily.
      {"long_stderr", "failed", long_stderr_tail(), "stored-before", "failed", "blocked"},
      {"max_turns", "paused", "", "sess-max", "paused", "review"},
      // A run refused a tool is not done: it waits for the user, the tool named.
      {"refused", "paused", "Permission refused for Bash — allow it, then Continue", "sess-ref", "paused", "review"},
      // Exited while a process it started still holds its pipes: not left running.
      {"grandchild", "completed", "", "sess-bg", "completed", "review"},
  };
  // Numbers the tasks and agents from 1 in the order of the cases. The check at the end relies on
  // it: "a2" is the "exit1" case, so a case put before that one changes the id.
  int n = 0;
  for (auto& c : cases) {
    std::string t = "t" + std::to_string(++n), a = "a" + std::to_string(n);
    add_task(t, "scenario=board-" + c.fixture);
    // The known old session shows whether a run stored an id of its own or left the column alone.
    add_agent(a, t, "", "idle", "'stored-before'");
    auto answer = dispatch(t, test_support::home().string());
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(wait_ended(a)) << c.fixture;
    ASSERT_TRUE(wait_runs_over()) << c.fixture;
    auto row = agent(a);
    EXPECT_EQ(row["status"], c.status) << c.fixture;
    EXPECT_EQ(row["error"], c.error) << c.fixture;
    EXPECT_EQ(row["session_id"], c.session) << c.fixture;
    EXPECT_EQ(task(t)["status"], c.task_status) << c.fixture;
    EXPECT_EQ(task(t)["column_id"], c.column) << c.fixture;
  }
  // Every run has ended, and with it whatever its agent left running in its group.
  for (auto pid : fake_pids()) EXPECT_TRUE(fake_claude::wait_gone(pid)) << "pid " << pid;
  // The event of a run without a session id of its own says so with null.
  bool null_session = false;
  // contains() comes first because operator[] on a json that is not const adds a missing key as
  // null, and an event without the key would then pass. The row of this agent still holds
  // "stored-before"; the event speaks of this run alone.
  for (auto& e : events_named("tavrin:agentStatus"))
    if (e.payload["agentId"] == "a2" && e.payload["status"] == "failed") null_session = e.payload.contains("sessionId") && e.payload["sessionId"].is_null();
  EXPECT_TRUE(null_session);
}

TEST_F(Board, AMissingClaudeFailsTheAgentAndSettlesTheTask) {
  // Takes away the fake in HOME; the PATH set below closes the other way to find a `claude`.
  fs::remove(test_support::home() / ".local/bin/claude");
  add_task("t1", "scenario=board-success");
  add_agent("a1", "t1", "");
  {
    // Limited to this block because agent() and rows() afterwards start sqlite3 by its bare name.
    // The waits stay inside it, since the run may look for `claude` after dispatch has answered.
    EnvVar path("PATH", "/nonexistent");
    auto answer = dispatch("t1");
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(wait_ended("a1"));
    ASSERT_TRUE(wait_runs_over());
  }
  auto row = agent("a1");
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["output"], "");
  std::string error = row["error"];
  EXPECT_TRUE(error.starts_with("failed to spawn `claude` — is the CLI on PATH? (") && error.ends_with(")")) << error;
  // The message with empty parentheses is the shortest possible, so anything longer has a reason
  // between them.
  EXPECT_GT(error.size(), std::string("failed to spawn `claude` — is the CLI on PATH? ()").size());
  EXPECT_TRUE(events_named("tavrin:agent").empty());
  // The dispatch is logged, but the failed start leaves no "agent.done" entry.
  EXPECT_EQ(rows("SELECT kind FROM activity_log"), (json{{{"kind", "task.dispatch"}}}));
  EXPECT_EQ(task("t1")["status"], "failed");
  EXPECT_EQ(task("t1")["column_id"], "blocked");
}

TEST_F(Board, APromptTooLongForOneArgumentGoesOnStandardInput) {
  fake_claude::Record record{test_support::fresh_dir("board-record")};
  set_env("FAKE_CLAUDE_RECORD", record.dir.string());
  // Other tests name the scenario in the prompt; this prompt is nothing but filler, so the
  // environment names it.
  set_env("FAKE_CLAUDE_SCENARIO", "board-success");
  add_task("t1", "");
  // 200 * 1024 is 204800 bytes, more than the 131072 Linux allows for a single argument.
  add_agent("a1", "t1", std::string(200 * 1024, 'p'), "idle", "NULL", "claude-sonnet-4-6");
  ASSERT_TRUE(dispatch("t1"));
  ASSERT_TRUE(wait_ended("a1"));
  auto config = (app_paths::config_dir() / "vorne-mcp.json").string();
  // Neither "--" nor the prompt is among the arguments; the input format announces a message on
  // standard input instead.
  EXPECT_EQ(record.args(), expected_args("claude-sonnet-4-6", {"--input-format", "stream-json", "--mcp-config", config}));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 200 KB.
  EXPECT_TRUE(record.stdin_text() == claude_image::build_user_text_message(std::string(200 * 1024, 'p')));
  EXPECT_EQ(agent("a1")["status"], "completed");
}

TEST_F(Board, DispatchTakesEligibleAgentsInOrderAndRefusesWhenThereAreNone) {
  add_task("t1", "task prompt");
  add_agent("a1", "t1", "own", "idle", "NULL", "m1", 2, 1);
  add_agent("a2", "t1", "", "failed", "'s2'", "", 1, 9);
  add_agent("a3", "t1", "", "cancelled", "NULL", "", 1, 5);
  add_agent("a4", "t1", "", "completed");
  add_agent("a5", "t1", "", "paused");
  add_agent("a6", "t1", "", "running");
  add_task("t2", "other");
  add_agent("b1", "t2", "");
  {
    auto conn = tavrin::open_conn();
    ASSERT_TRUE(conn) << conn.error();
    auto list = tavrin::read_dispatch_agents(*conn, "t1");
    ASSERT_TRUE(list) << list.error();
    std::vector<json> got;
    for (auto& a : *list) got.push_back(json{a.id, a.prompt, a.session_id ? json(*a.session_id) : json(), a.model});
    // Idle, failed and cancelled agents are taken; completed, paused and running ones are not, nor
    // is another task's. Position decides first, then creation: a3 (1, 5) comes before a2 (1, 9),
    // and a1 (2, 1) is last although it was created first. An empty prompt is already the task's
    // here, while an empty model stays empty.
    EXPECT_EQ(got, (std::vector<json>{{"a3", "task prompt", nullptr, ""}, {"a2", "task prompt", "s2", ""}, {"a1", "own", nullptr, "m1"}}));
  }

  // Nothing eligible, or no such task: refused, nothing changed.
  add_task("t3", "p", "completed");
  add_agent("c1", "t3", "", "completed");
  add_agent("c2", "t3", "", "running");
  for (auto id : {"t3", "no-such-task"}) {
    auto answer = dispatch(id);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), tavrin::NO_DISPATCHABLE_AGENTS);
  }
  // "backlog" and the null time are what add_task left, so the refusal wrote nothing to the task.
  EXPECT_EQ(task("t3"), (json{{"status", "completed"}, {"column_id", "backlog"}, {"dispatched_at", nullptr}}));
  EXPECT_EQ(rows("SELECT kind FROM activity_log"), json::array());
  EXPECT_TRUE(events().empty());
}

TEST_F(Board, TwoDispatchesTogetherStartEachAgentOnceAndAStopEndsThemAll) {
  add_task("t1", "");
  for (int i = 1; i <= 3; ++i) add_agent("a" + std::to_string(i), "t1", "scenario=board-hang #" + std::to_string(i));
  // std::launch::async gives each call its own thread; deferred calls would run one after the
  // other inside get() and never compete.
  auto first = std::async(std::launch::async, [&] { return dispatch("t1"); });
  auto second = std::async(std::launch::async, [&] { return dispatch("t1"); });
  auto a = first.get(), b = second.get();
  // Exactly one may succeed. The winner claims all three agents, so the other finds none left to
  // start and gets the same refusal as a task without eligible agents.
  ASSERT_NE(bool(a), bool(b)) << (a ? a->dump() : a.error()) << " / " << (b ? b->dump() : b.error());
  EXPECT_EQ(a ? *a : *b, json(3));
  EXPECT_EQ(a ? b.error() : a.error(), tavrin::NO_DISPATCHABLE_AGENTS);

  // Every agent's fake is up (and has said so) before the stop.
  for (int i = 0; i < 6000 && fake_pids().size() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Each hanging fake logs two pids, its own and its sleeper's, so three agents make six.
  ASSERT_EQ(fake_pids().size(), 6u) << test_support::read_file(log_);
  auto starts = fake_starts();
  ASSERT_EQ(starts.size(), 3u);
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(std::count_if(starts.begin(), starts.end(), [&](auto& s) { return s.find("#" + std::to_string(i) + " ") != std::string::npos; }), 1);

  EXPECT_EQ(test_support::call("tavrin_stop_task", {{"taskId", "t1"}}), json(nullptr));
  // The stop answers without waiting for the processes to die, so the ends are awaited here.
  for (auto id : {"a1", "a2", "a3"}) ASSERT_TRUE(wait_ended(id));
  ASSERT_TRUE(wait_runs_over());
  for (auto id : {"a1", "a2", "a3"}) {
    EXPECT_EQ(agent(id)["status"], "cancelled") << id;
    EXPECT_EQ(agent(id)["error"], "") << id;
  }
  for (auto pid : fake_pids()) EXPECT_TRUE(fake_claude::wait_gone(pid)) << "the whole group goes: " << pid;
  EXPECT_EQ(task("t1")["status"], "cancelled");
  // A cancelled task goes back to "ready" to be dispatched again, where a failed one goes to
  // "blocked".
  EXPECT_EQ(task("t1")["column_id"], "ready");
}

TEST_F(Board, AStopReachesAnAgentThatClosedItsOutputButRunsOn) {
  add_task("t1", "scenario=board-closed_stdout");
  add_agent("a1", "t1", "");
  ASSERT_TRUE(dispatch("t1"));
  // Output over, child alive: the run waits for its exit, and the stop ends that wait.
  ASSERT_TRUE(wait_event([](const Event& e) { return e.name == "tavrin:agent"; }));
  for (int i = 0; i < 6000 && fake_pids().size() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The feed event has shown that the output was read and the logged pid that the child is up, so
  // the stop meets a run that waits for nothing but the exit.
  tavrin::stop_agent("a1");
  ASSERT_TRUE(wait_ended("a1"));
  ASSERT_TRUE(wait_runs_over());
  EXPECT_EQ(agent("a1")["status"], "cancelled");
  // There was no result line, so the last assistant text stands as the output, and cancelling
  // keeps it.
  EXPECT_EQ(agent("a1")["output"], "Working.");
  for (auto pid : fake_pids()) EXPECT_TRUE(fake_claude::wait_gone(pid)) << pid;
}

TEST_F(Board, AStopRightAfterDispatchLeavesNoAgentRunning) {
  add_task("t1", "scenario=board-hang");
  add_agent("a1", "t1", "");
  add_agent("a2", "t1", "");
  auto answer = dispatch("t1");
  ASSERT_TRUE(answer) << answer.error();
  // Nothing is awaited between dispatch and stop, so the stop may arrive before either child
  // exists. It must hold for a run that is still starting, or that run would hang until the wait
  // gives up.
  EXPECT_EQ(test_support::call("tavrin_stop_task", {{"taskId", "t1"}}), json(nullptr));
  ASSERT_TRUE(wait_ended("a1"));
  ASSERT_TRUE(wait_ended("a2"));
  ASSERT_TRUE(wait_runs_over());
  EXPECT_EQ(agent("a1")["status"], "cancelled");
  EXPECT_EQ(agent("a2")["status"], "cancelled");
  // The list may be empty here, if the stop came before a fake was started.
  for (auto pid : fake_pids()) EXPECT_TRUE(fake_claude::wait_gone(pid)) << pid;
  EXPECT_EQ(task("t1")["status"], "cancelled");

  // Stops of unknown or finished agents and tasks change nothing.
  EXPECT_EQ(test_support::call("tavrin_stop_agent", {{"agentId", "a1"}}), json(nullptr));
  EXPECT_EQ(test_support::call("tavrin_stop_agent", {{"agentId", "nobody"}}), json(nullptr));
  EXPECT_EQ(test_support::call("tavrin_stop_task", {{"taskId", "no-such-task"}}), json(nullptr));
}

TEST_F(Board, ContinueResumesTheStoredSession) {
  add_task("t1", "", "failed");
  // A recognisable time: it must still be there after the continuation, which sets the task
  // running but is not a new dispatch.
  sql("UPDATE tavrin_tasks SET dispatched_at = 77 WHERE id = 't1'");
  add_agent("a1", "t1", "", "failed", "NULL");
  // An empty session text is refused like NULL; there is nothing to resume in either.
  add_agent("a2", "t1", "", "failed", "''");
  add_agent("a3", "t1", "scenario=board-success", "paused", "'sess-max'", " claude-haiku-4-5-20251001 ");
  struct Refusal {
    std::string agent, error;
  } refusals[] = {{"a1", tavrin::NO_SESSION}, {"a2", tavrin::NO_SESSION}, {"nobody", "Query returned no rows"}};
  for (auto& r : refusals) {
    auto answer = test_support::call("tavrin_continue_agent", {{"agentId", r.agent}});
    ASSERT_FALSE(answer) << r.agent;
    EXPECT_EQ(answer.error(), r.error);
  }
  // The refusals came before any change to the task.
  EXPECT_EQ(task("t1")["status"], "failed");

  fake_claude::Record record{test_support::fresh_dir("board-record")};
  set_env("FAKE_CLAUDE_RECORD", record.dir.string());
  // The continuation sends tavrin::CONTINUE_PROMPT and not the agent's own prompt, so the scenario
  // written there has no effect and the environment has to name it.
  set_env("FAKE_CLAUDE_SCENARIO", "board-resumed_hang");
  auto root = test_support::fresh_dir("project");
  EXPECT_EQ(test_support::call("tavrin_continue_agent", {{"agentId", "a3"}, {"projectRoot", root.string()}}), json(nullptr));
  // A second resumption of a running agent is refused.
  auto again = test_support::call("tavrin_continue_agent", {{"agentId", "a3"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), tavrin::ALREADY_RUNNING);
  EXPECT_EQ(task("t1"), (json{{"status", "running"}, {"column_id", "running"}, {"dispatched_at", 77}}));

  for (int i = 0; i < 6000 && fake_pids().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto config = (app_paths::config_dir() / "vorne-mcp.json").string();
  // A model that is not blank goes on as it is stored.
  EXPECT_EQ(record.args(), expected_args(" claude-haiku-4-5-20251001 ",
                                         {"--mcp-config", config, "--resume", "sess-max", "--", tavrin::CONTINUE_PROMPT}));
  EXPECT_EQ(record.text("cwd"), root.string());
  // The stop comes once the run has read the fake's lines, the new session among them.
  ASSERT_TRUE(wait_event([](const Event& e) { return e.name == "tavrin:agent" && e.payload["agentId"] == "a3"; }));
  EXPECT_EQ(test_support::call("tavrin_stop_agent", {{"agentId", "a3"}}), json(nullptr));
  ASSERT_TRUE(wait_ended("a3"));
  ASSERT_TRUE(wait_runs_over());
  EXPECT_EQ(agent("a3")["status"], "cancelled");
  // The new session is kept although the run was cancelled, so a later continuation starts from
  // this run and not from 'sess-max'.
  EXPECT_EQ(agent("a3")["session_id"], "sess-hang");
  // Neither a continuation nor a cancelled end is logged as activity.
  EXPECT_EQ(rows("SELECT kind FROM activity_log"), json::array());
  // The other agents are still failed: the task settles as failed.
  EXPECT_EQ(task("t1")["status"], "failed");
}

TEST_F(Board, ATaskMovedOnBeforeItsLastAgentEndsKeepsItsPlace) {
  add_task("t1", "scenario=board-hang");
  add_agent("a1", "t1", "");
  ASSERT_TRUE(dispatch("t1"));
  for (int i = 0; i < 6000 && fake_pids().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Written straight to the database while the agent runs, as if the task had been moved on the
  // board. When the agent ends, the task is no longer "running", so the settlement has to leave
  // its row alone and send no event for it.
  sql("UPDATE tavrin_tasks SET status = 'completed', column_id = 'done' WHERE id = 't1'");
  tavrin::stop_agent("a1");
  ASSERT_TRUE(wait_ended("a1"));
  ASSERT_TRUE(wait_runs_over());
  EXPECT_EQ(agent("a1")["status"], "cancelled");
  EXPECT_EQ(task("t1")["status"], "completed");
  EXPECT_EQ(task("t1")["column_id"], "done");
  EXPECT_EQ(events_named("tavrin:task").size(), 1u) << "only the dispatch's";
}

TEST_F(Board, WithoutAUsableDatabaseNothingIsStartedOrWritten) {
  add_task("t1", "scenario=board-success");
  add_agent("a1", "t1", "", "idle", "'s1'");

  // Locked beyond the busy time-out by another writer.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &holder), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once without changing anything, so the dispatch below
  // waits out its busy time-out and fails.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto locked = dispatch("t1");
  // Released before the first check, so that a failing one does not leave the database locked for
  // TearDown.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "database is locked");
  EXPECT_EQ(agent("a1")["status"], "idle");
  EXPECT_EQ(task("t1")["status"], "idle");
  // The claim has to be undone in memory as well: an entry left behind would keep wait_runs_over
  // waiting its full minute.
  EXPECT_FALSE(tavrin::AGENTS.contains("a1"));

  // No database file: an error text, and no empty file left in its place.
  for (auto suffix : {"", "-wal", "-shm"}) fs::remove(db_.string() + suffix);
  for (auto [command, args] : {std::pair{"tavrin_dispatch_task", json{{"taskId", "t1"}}},
                               std::pair{"tavrin_continue_agent", json{{"agentId", "a1"}}},
                               std::pair{"tavrin_stop_task", json{{"taskId", "t1"}}}}) {
    auto answer = test_support::call(command, args);
    ASSERT_FALSE(answer) << command;
    // The error has to name the database file, so that the user can tell what is missing.
    EXPECT_NE(answer.error().find("vorne.db"), std::string::npos) << answer.error();
  }
  // By default SQLite creates a missing file when it opens it; an empty one left here would pass
  // for a database at the next start.
  EXPECT_FALSE(fs::exists(db_));
  EXPECT_TRUE(fake_starts().empty());
  EXPECT_TRUE(events().empty());
}
