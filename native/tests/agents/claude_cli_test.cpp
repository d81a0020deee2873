// Claude Code turns in this process, through the dispatcher as the page calls them, with the
// fake `claude` on the search path.
#include "agents/claude_cli.hpp"

#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "accounts/claude_status.hpp"
#include "accounts/cli_auth.hpp"
#include "agents/claude_image.hpp"
#include "agents/run_registry.hpp"
#include "core/app_paths.hpp"
#include "core/events.hpp"
#include "fake_claude.hpp"
#include "test_paths.hpp"
#include "workspace/claude_cli.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::EnvVar;

const std::vector<std::string> BASE = {"--print", "--output-format", "stream-json", "--verbose", "--permission-mode",
                                       "acceptEdits", "--model"};
const std::vector<std::string> DISALLOWED = {"--disallowed-tools", "Edit", "Write", "MultiEdit", "NotebookEdit"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Declared after a turn's future: if the test stops early, the turn's group is killed before the
// future waits for the turn, so a failing test neither hangs nor leaves its child running.
struct KillTurnsOnExit {
  ~KillTurnsOnExit() { claude_cli::kill_all(); }
};

std::string error_of(const Result<json>& r) { return r ? "resolved" : r.error(); }

struct Event {
  std::string name;
  json payload;
};

// Every event of this process, and the fake installed with a fresh record folder.
class Turns : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_claude::install(test_support::home());
    record_.dir = test_support::fresh_dir("claude-record");
    env_.emplace_back(std::make_unique<EnvVar>("FAKE_CLAUDE_RECORD", record_.dir.string()));
    events::set_sink([this](const std::string& name, const json& payload) {
      std::lock_guard lock(m_);
      events_.push_back({name, payload});
      cv_.notify_all();
    });
  }
  void TearDown() override { events::set_sink(nullptr); }

  void set_env(const char* name, std::optional<std::string> value) {
    env_.emplace_back(std::make_unique<EnvVar>(name, std::move(value)));
  }

  Result<json> send(json args) {
    if (!args.contains("chatId")) args["chatId"] = "c1";
    if (!args.contains("prompt")) args["prompt"] = "hello";
    return test_support::call("claude_send", std::move(args));
  }

  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }

  // Waits until some event satisfies `pred` (a minute at most, so a fault fails instead of hanging).
  bool wait_event(const std::function<bool(const Event&)>& pred) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(events_.begin(), events_.end(), pred);
    });
  }

  // The events' names and payloads, with each stderr event shortened to its text.
  std::vector<json> stdout_events() {
    std::vector<json> out;
    for (auto& e : events())
      if (e.name == "claude:event" && e.payload["event"].value("type", "") != "stderr") out.push_back(e.payload["event"]);
    return out;
  }
  std::vector<std::string> stderr_texts() {
    std::vector<std::string> out;
    for (auto& e : events())
      if (e.name == "claude:event" && e.payload["event"].value("type", "") == "stderr")
        out.push_back(e.payload["event"]["text"]);
    return out;
  }
  std::vector<json> exits() {
    std::vector<json> out;
    for (auto& e : events())
      if (e.name == "claude:exit") out.push_back(e.payload);
    return out;
  }

  static std::vector<fs::path> scoped_configs() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(app_paths::config_dir(), ec))
      if (entry.path().filename().string().starts_with("vorne-mcp-")) out.push_back(entry.path());
    return out;
  }

  fake_claude::Record record_;

 private:
  std::vector<std::unique_ptr<EnvVar>> env_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace

TEST(AgentArgs, SystemPromptAndGrantsBecomeToolArguments) {
  using Grants = mcp_grants::Grants;
  using V = std::vector<std::string>;
  const V restricted = {"--strict-mcp-config", "--setting-sources", ""};
  struct Case {
    std::optional<std::string> append;
    Grants grants;
    V expected;
  } cases[] = {
      {std::nullopt, std::nullopt, {}},
      {" \n ", std::nullopt, {}},
      {"  be brief \n", std::nullopt, {"--append-system-prompt", "be brief"}},
      {std::nullopt, V{}, concat({{"--tools", ""}, restricted})},
      {std::nullopt, V{"Read", "Edit"},
       concat({{"--tools", "Read"}, restricted, {"--allowed-tools", "Read", "mcp__vorne__vorne_read_file", "mcp__vorne__vorne_apply_edit"}})},
      {std::nullopt, V{"Grep", "Glob"},
       concat({{"--tools", "Grep,Glob"}, restricted,
               {"--allowed-tools", "Grep", "mcp__vorne__vorne_search_files", "Glob", "mcp__vorne__vorne_search_files"}})},
      {std::nullopt, V{"Write", "Bash"}, concat({{"--tools", "Bash"}, restricted, {"--allowed-tools", "mcp__vorne__vorne_write_file", "Bash"}})},
      {"x", V{"vorne_read_note", "mcp__github", "WebFetch"},
       concat({{"--append-system-prompt", "x", "--tools", "WebFetch"}, restricted,
               {"--allowed-tools", "mcp__vorne__vorne_read_note", "mcp__github", "WebFetch"}})},
      // The bare prefix is no tool of ours.
      {std::nullopt, V{"vorne_"}, concat({{"--tools", ""}, restricted, {"--allowed-tools", "vorne_"}})},
  };
  for (auto& c : cases) EXPECT_EQ(claude_cli::agent_args(c.append, c.grants), c.expected);
}

TEST(FakeClaude, ItsStreamLinesAreAgentSdkMessages) {
  // tsc checks every line the fake prints against the SDK's message union.
  auto peer = fs::path(test_paths::FAKES) / "../peers/agents";
  auto tsc = peer / "node_modules/typescript/bin/tsc";
  if (!fs::exists(tsc)) GTEST_SKIP() << "scripts/bootstrap installs the agent peer";
  auto r = test_support::run({"node", tsc.string(), "-p", peer.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(fake_claude::stream_lines().size(), 4u);
}

TEST_F(Turns, StreamsEveryJsonLineThenOneExit) {
  for (auto key : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "CLAUDE_CODE_USE_BEDROCK",
                   "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY", "NODE_OPTIONS", "NODE_PATH"})
    set_env(key, "from-the-environment");
  set_env("VORNE_KEPT", "yes");
  auto root = test_support::fresh_dir("project");
  auto answer = send({{"projectRoot", root.string()},
                      {"sessionId", "sess-9"},
                      {"model", " claude-sonnet-4-6 "},
                      {"systemAppend", "  be brief  "},
                      {"allowedTools", {" Read", "Edit", "Read"}},
                      {"uiRunId", "run-1"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json(nullptr));

  // Only the JSON lines, as values; the plain-text and empty lines leave no trace.
  EXPECT_EQ(stdout_events(), fake_claude::stream_lines());
  EXPECT_EQ(stderr_texts(), (std::vector<std::string>{"fake stderr one", "fake stderr two"}));
  auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().name, "claude:exit");
  EXPECT_EQ(all.back().payload.dump(), R"({"chatId":"c1","code":0,"error":null})");
  EXPECT_EQ(exits().size(), 1u);
  EXPECT_EQ(all.front().payload["chatId"], "c1");

  auto args = record_.args();
  ASSERT_GT(args.size(), 3u);
  auto config = std::find(args.begin(), args.end(), "--mcp-config");
  ASSERT_NE(config, args.end());
  std::string config_path = *(config + 1);
  EXPECT_TRUE(std::regex_match(config_path, std::regex(".*/vorne-mcp-[0-9A-Z]{26}\\.json")));
  EXPECT_EQ(args, concat({BASE, {"claude-sonnet-4-6"}, DISALLOWED, {"--append-system-prompt", "be brief"},
                          {"--tools", "Read", "--strict-mcp-config", "--setting-sources", "", "--allowed-tools", "Read",
                           "mcp__vorne__vorne_read_file", "mcp__vorne__vorne_apply_edit"},
                          {"--mcp-config", config_path, "--resume", "sess-9", "--", "hello"}}));
  auto server_env = json::parse(record_.text("mcp-config"))["mcpServers"]["vorne"]["env"];
  EXPECT_EQ(server_env["VORNE_UI_RUN_ID"], "run-1");
  EXPECT_EQ(server_env["VORNE_TOOL_GRANTS"], R"(["Read","Edit"])");
  EXPECT_FALSE(fs::exists(config_path)) << "the configuration goes with the turn";

  auto env = record_.env();
  for (auto key : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "CLAUDE_CODE_USE_BEDROCK",
                   "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY", "NODE_OPTIONS", "NODE_PATH"})
    EXPECT_FALSE(env.contains(key)) << key;
  EXPECT_EQ(env["VORNE_KEPT"], "yes");
  EXPECT_EQ(env["PATH"], claude_cli::augmented_path());
  EXPECT_EQ(record_.text("cwd"), root.string());
  EXPECT_EQ(record_.text("pgid"), record_.text("pid")) << "the child leads a group of its own";
  EXPECT_EQ(record_.stdin_text(), "");
  EXPECT_FALSE(claude_cli::CHILDREN.contains("c1"));
}

TEST_F(Turns, ArgumentsFollowTheTurnsOptions) {
  auto home = test_support::home().string();
  auto image = (fs::path(test_paths::FIXTURES) / "agents/dot.png").string();
  std::string long_prompt(200 * 1024, 'p');
  long_prompt.replace(0, 12, "multi\nline \"");
  struct Case {
    json args;
    std::vector<std::string> expected;  // "<config>" stands for the configuration path
    std::string stdin_text;
  } cases[] = {
      // Unrestricted: a configuration but no tool arguments; blank model and root fall back.
      {{{"model", "  "}, {"projectRoot", " "}, {"sessionId", ""}},
       concat({BASE, {"claude-opus-4-8"}, DISALLOWED, {"--mcp-config", "<config>", "--", "hello"}}), ""},
      // No tools at all: no configuration either. A blank session id is passed as it is.
      {{{"allowedTools", json::array()}, {"sessionId", " "}},
       concat({BASE, {"claude-opus-4-8"}, DISALLOWED,
               {"--tools", "", "--strict-mcp-config", "--setting-sources", "", "--resume", " ", "--", "hello"}}),
       ""},
      // An image and a prompt too long for one argument both go on standard input.
      {{{"imagePath", " " + image + " "}, {"prompt", "look"}, {"allowedTools", json::array()}},
       concat({BASE, {"claude-opus-4-8", "--input-format", "stream-json"}, DISALLOWED,
               {"--tools", "", "--strict-mcp-config", "--setting-sources", ""}}),
       claude_image::build_user_image_message("look", image).value()},
      {{{"prompt", long_prompt}, {"allowedTools", json::array()}},
       concat({BASE, {"claude-opus-4-8", "--input-format", "stream-json"}, DISALLOWED,
               {"--tools", "", "--strict-mcp-config", "--setting-sources", ""}}),
       claude_image::build_user_text_message(long_prompt)},
  };
  for (auto& c : cases) {
    auto answer = send(c.args);
    ASSERT_TRUE(answer) << answer.error();
    auto args = record_.args();
    for (size_t i = 1; i < args.size(); ++i)
      if (args[i - 1] == "--mcp-config") args[i] = "<config>";
    EXPECT_EQ(args, c.expected) << c.args.dump().substr(0, 200);
    EXPECT_TRUE(record_.stdin_text() == c.stdin_text) << c.args.dump().substr(0, 200);
    if (c.args.contains("projectRoot")) EXPECT_EQ(record_.text("cwd"), home);
  }
  EXPECT_TRUE(scoped_configs().empty());
}

TEST_F(Turns, EveryEndingIsOneExitWithTheChildsCode) {
  const std::string killed = "The agent stopped unexpectedly (killed by a signal: SIGKILL).";
  struct Case {
    std::string scenario, exit_code;
    json code, error;
  } cases[] = {
      {"stream", "3", 3, nullptr},
      // Not stopped by the user: a kill from outside is the turn's failure.
      {"sigkill", "0", nullptr, killed},
      // The sleeper keeps both pipes open after the child's exit.
      {"grandchild", "5", 5, nullptr},
      // A line that is not UTF-8 and a flood after it: read to the end, so the child can exit.
      {"badstderr", "4", 4, nullptr},
  };
  for (auto& c : cases) {
    EnvVar code("FAKE_CLAUDE_EXIT", c.exit_code);
    size_t before = events().size();
    auto answer = send({{"prompt", "scenario=" + c.scenario}});
    if (c.error.is_null())
      EXPECT_EQ(answer.value_or("failed"), json(nullptr)) << c.scenario;
    else
      EXPECT_EQ(answer ? std::string("answered") : answer.error(), c.error.get<std::string>());
    auto all = events();
    std::vector<Event> mine(all.begin() + long(before), all.end());
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine.back().name, "claude:exit") << c.scenario;
    EXPECT_EQ(mine.back().payload, (json{{"chatId", "c1"}, {"code", c.code}, {"error", c.error}})) << c.scenario;
    EXPECT_EQ(std::count_if(mine.begin(), mine.end(), [](auto& e) { return e.name == "claude:exit"; }), 1);
    if (c.scenario == "badstderr") {
      std::vector<std::string> texts;
      for (auto& e : mine)
        if (e.name == "claude:event" && e.payload["event"]["type"] == "stderr") texts.push_back(e.payload["event"]["text"]);
      ASSERT_EQ(texts.size(), 1050u);
      EXPECT_EQ(texts.front(), "bad \xef\xbf\xbd\xef\xbf\xbd line");
      EXPECT_EQ(texts.back(), std::string(576, 'x'));
    }
    if (c.scenario == "grandchild")
      EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("sleeper")))) << "what the child left running ends with the turn";
  }
  // Nothing of the turns outlives them: entry, configuration, account permit.
  EXPECT_FALSE(claude_cli::CHILDREN.contains("c1"));
  EXPECT_TRUE(scoped_configs().empty());
  EXPECT_TRUE(cli_auth::change_account("claude"));
}

TEST_F(Turns, LinesThatAreNoJsonValueAreDropped) {
  // Too deep to be written out again safely, and a value with a NUL byte and text after it.
  EXPECT_EQ(send({{"prompt", "scenario=oddlines"}}).value_or("failed"), json(nullptr));
  EXPECT_EQ(stdout_events(), std::vector<json>{fake_claude::stream_lines().front()});
}

namespace {
// A field of /proc/self/status in bytes.
long status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1)) * 1024;
  return -1;
}
}  // namespace

TEST_F(Turns, ALineOverTheCapEndsTheTurnWithoutHoldingIt) {
  // A 50 MB line on standard error is dropped and the lines after it come; a 50 MB line on
  // standard output ends the turn as an unreadable line does. Neither is held whole, and the
  // memory comes back.
  const std::string error = "output line longer than 32 MiB";
  std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak
  long before = status_bytes("VmRSS");
  auto answer = send({{"prompt", "scenario=longline"}});
  long peak = status_bytes("VmHWM"), after = status_bytes("VmRSS");
  EXPECT_EQ(error_of(answer), error);
  EXPECT_EQ(stdout_events(), std::vector<json>{fake_claude::stream_lines().front()});
  EXPECT_EQ(stderr_texts(), std::vector<std::string>{"after the long line"});
  EXPECT_EQ(exits(), (std::vector<json>{{{"chatId", "c1"}, {"code", nullptr}, {"error", error}}}));
  const long MiB = 1024 * 1024;
  std::printf("longline: rss before %ld MiB, peak %ld MiB, after %ld MiB\n", before / MiB, peak / MiB, after / MiB);
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine and pads every block: the bounds hold only
  // for the plain allocator.
  EXPECT_LT(peak - before, 2 * long(run_registry::MAX_LINE_BYTES) + 32 * MiB);
  EXPECT_LT(after - before, 16 * MiB);
#endif
}

TEST_F(Turns, UnreadableOutputEndsTheTurnWithTheReadError) {
  const std::string error = "stream did not contain valid UTF-8";
  auto answer = send({{"prompt", "scenario=badstdout"}});
  EXPECT_EQ(error_of(answer), error);
  EXPECT_EQ(stdout_events().size(), 1u) << "the line before it still went out";
  EXPECT_EQ(exits(), (std::vector<json>{{{"chatId", "c1"}, {"code", nullptr}, {"error", error}}}));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("sleeper")))) << "the whole group is killed";
  EXPECT_FALSE(claude_cli::CHILDREN.contains("c1"));
}

TEST_F(Turns, RefusalsLeaveNothingBehind) {
  const std::string subscription = connector_status::CLAUDE_SUBSCRIPTION_REQUIRED;
  auto missing_root = (test_support::home() / "no-such-project").string();
  struct Case {
    json args;
    std::string error;
    std::function<void()> setup;
  } cases[] = {
      {{{"uiRunId", std::string(129, 'a')}}, "Invalid UI run identity", {}},
      {{{"uiRunId", "run_1"}}, "Invalid UI run identity", {}},
      {{{"uiRunId", "run.1"}}, "Invalid UI run identity", {}},
      {{{"uiRunId", ""}}, "Invalid UI run identity", {}},
      {{{"allowedTools", {"Read", "Telepathy"}}}, "Unsupported tool grant", {}},
      {{{"systemAppend", std::string(128 * 1024, 's')}}, claude_cli::SYSTEM_APPEND_TOO_LONG, {}},
      {{{"projectRoot", missing_root}},
       "failed to spawn `claude` \xe2\x80\x94 is the CLI installed and on PATH? (No such file or directory)", {}},
      {{{"imagePath", missing_root + ".png"}}, "read image: No such file or directory", {}},
      {{{"imagePath", (fs::path(test_paths::FIXTURES) / "agents/silence.wav").string()}},
       claude_image::UNSUPPORTED_TYPE, {}},
      {{}, subscription, [this] { set_env("FAKE_CLAUDE_AUTH", R"({"loggedIn":true,"authMethod":"api_key"})"); }},
      {{}, subscription, [] { fs::remove(test_support::home() / ".local/bin/claude"); }},
  };
  for (auto& c : cases) {
    if (c.setup) c.setup();
    size_t before = events().size();
    auto answer = send(c.args);
    EXPECT_EQ(error_of(answer), c.error) << c.args.dump().substr(0, 100);
    EXPECT_EQ(events().size(), before) << "no event for a turn that never streamed";
    EXPECT_FALSE(record_.started()) << c.error;
    EXPECT_FALSE(claude_cli::CHILDREN.contains("c1"));
    EXPECT_TRUE(scoped_configs().empty()) << c.error;
  }
}

TEST_F(Turns, TheAccountLockIsCheckedAfterTheRunIdentity) {
  auto login = cli_auth::change_account("claude");
  ASSERT_TRUE(login);
  EXPECT_EQ(error_of(send({{"uiRunId", "run_1"}})), "Invalid UI run identity");
  EXPECT_EQ(error_of(send({{"uiRunId", "run-1"}})), "Account sign-out is in progress. Wait and retry.");
  EXPECT_FALSE(record_.started());
}

TEST_F(Turns, CancelStopsAStreamingTurnAndItsWholeGroup) {
  auto running = std::async(std::launch::async, [this] { return send({{"prompt", "scenario=flood"}}); });
  KillTurnsOnExit stop;
  ASSERT_TRUE(wait_event([](const Event& e) { return e.name == "claude:event"; }));
  EXPECT_EQ(error_of(send({{"prompt", "again"}})), claude_cli::ALREADY_RUNNING);
  EXPECT_EQ(test_support::call("claude_cancel", {{"chatId", "c1"}}).value(), json(nullptr));
  EXPECT_EQ(running.get().value_or("failed"), json(nullptr));

  auto all = events();
  EXPECT_EQ(all.back().name, "claude:exit");
  EXPECT_EQ(all.back().payload, (json{{"chatId", "c1"}, {"code", nullptr}, {"error", nullptr}}));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("sleeper")))) << "the group's background process";
  EXPECT_TRUE(scoped_configs().empty());
  // The chat is free again, and a cancel for a chat without a turn is no error.
  EXPECT_EQ(send({}).value_or("failed"), json(nullptr));
  EXPECT_EQ(test_support::call("claude_cancel", {{"chatId", "nobody"}}).value(), json(nullptr));
}

TEST_F(Turns, AFloodingTurnIsCutWithAMarkAndStillStops) {
  // Counted as they come: the turn's events up to the cut, the mark, and anything after it.
  std::mutex m;
  std::condition_variable cv;
  std::size_t bytes = 0, after_mark = 0;
  bool marked = false;
  events::set_sink([&](const std::string& name, const events::Payload& payload) {
    if (name != "claude:event") return;
    std::lock_guard lock(m);
    if (marked) {
      ++after_mark;
      return;
    }
    json event = json(payload)["event"];
    if (event.value("type", "") == "assistant" && event["message"]["content"][0]["text"] == turn_process::cut_mark()) {
      marked = true;
      cv.notify_all();
    } else {
      bytes += payload.text().size();
    }
  });
  auto running = std::async(std::launch::async, [this] { return send({{"prompt", "scenario=flood"}}); });
  KillTurnsOnExit stop;
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return marked; }));
  }
  EXPECT_EQ(turn_process::cut_mark(), "output cut at 16 MB");
  EXPECT_EQ(test_support::call("claude_cancel", {{"chatId", "c1"}}).value(), json(nullptr));
  EXPECT_EQ(running.get().value_or("failed"), json(nullptr));
  std::lock_guard lock(m);
  EXPECT_LE(bytes, turn_process::MAX_TURN_OUTPUT);
  EXPECT_GT(bytes, turn_process::MAX_TURN_OUTPUT - 4096);
  EXPECT_EQ(after_mark, 0u);
}

TEST_F(Turns, APageThatIsBehindHoldsTheTurnInItsPipeAndStopStillEndsIt) {
  // Nobody takes from the queue: the page is behind from the first event on.
  events::Queue queue({.batch_events = 16, .batch_bytes = 64 << 10, .held_events = 64, .held_bytes = 1 << 20});
  events::set_queue(&queue);
  auto running = std::async(std::launch::async, [this] { return send({{"prompt", "scenario=steps"}}); });
  KillTurnsOnExit stop;
  for (int i = 0; i < 6000 && queue.has_room(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(queue.has_room());
  // The agent keeps writing into its pipe; what this process holds stays at the budget (one
  // more step's worth at most), however long the turn runs before Stop.
  const pid_t agent = std::stoi(record_.text("pid"));
  EXPECT_EQ(::kill(agent, 0), 0) << "the agent waits on its pipe, alive";
  EXPECT_EQ(test_support::call("claude_cancel", {{"chatId", "c1"}}).value(), json(nullptr));
  EXPECT_EQ(running.get().value_or("failed"), json(nullptr));
  EXPECT_TRUE(fake_claude::wait_gone(agent));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("sleeper")))) << "the group's background process";
  EXPECT_LE(queue.size(), 64u + 4u);
  EXPECT_LE(queue.bytes(), std::size_t(1 << 20) + 64 * 1024);
  // What the page had not taken of the stopped turn is dropped: its exit is all that waits, and
  // says that output was left out.
  auto batch = queue.take_batch();
  EXPECT_EQ(queue.size(), 0u);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].name, "claude:exit");
  EXPECT_EQ(json::parse(batch[0].payload),
            (json{{"chatId", "c1"}, {"code", nullptr}, {"error", nullptr}, {"cut", true}}));
}

TEST_F(Turns, ACancelAfterTheOutputEndedStillStopsTheChild) {
  auto running = std::async(std::launch::async, [this] { return send({{"prompt", "scenario=closeout"}}); });
  KillTurnsOnExit stop;
  ASSERT_TRUE(wait_event([](const Event& e) { return e.name == "claude:event"; }));
  // Gives the turn a moment to see the end of the output; the outcome is the same either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  claude_cli::cancel("c1");
  EXPECT_EQ(running.get().value_or("failed"), json(nullptr));
  EXPECT_EQ(exits(), (std::vector<json>{{{"chatId", "c1"}, {"code", nullptr}, {"error", nullptr}}}));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("pid"))));
}

TEST_F(Turns, TheExitStepKillsTheGroupsOfRunningTurns) {
  auto running = std::async(std::launch::async, [this] { return send({{"prompt", "scenario=flood"}}); });
  KillTurnsOnExit stop;
  ASSERT_TRUE(wait_event([](const Event& e) { return e.name == "claude:event"; }));
  claude_cli::kill_all();
  EXPECT_EQ(running.get().value_or("failed"), json(nullptr));
  EXPECT_EQ(exits(), (std::vector<json>{{{"chatId", "c1"}, {"code", nullptr}, {"error", nullptr}}}));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("sleeper"))));
}
