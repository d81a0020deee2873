// pi runs through the dispatcher as the page calls them, with the fake `pi` on the search path,
// and the event objects made from its lines.
#include "agents/pi_engine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "agents/pi_engine_transcode.hpp"
#include "core/events.hpp"
#include "pi_fake.hpp"
#include "util/tasks.hpp"
#include "workspace/claude_cli.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::EnvVar;
using V = std::vector<std::string>;

std::string error_of(const Result<json>& r) { return r ? "resolved: " + r->dump() : r.error(); }

// The objects of the fake's "stream" run.
const std::vector<json> STREAM_EVENTS = {
    {{"kind", "init"}, {"sessionId", "sess-1"}},
    {{"kind", "assistant"}, {"text", "Hel"}},
    {{"kind", "assistant"}, {"text", "Hello"}},
    {{"kind", "tool_use"}, {"id", "t1"}, {"name", "bash"}, {"input", {{"command", "ls"}}}},
    {{"kind", "tool_result"}, {"id", "t1"}, {"content", R"({"ok":true})"}, {"isError", false}},
    {{"kind", "assistant"}, {"text", "Hello again"}},
    {{"kind", "result"}, {"sessionId", "sess-1"}, {"cost", 0.75}},
};

TEST(PiArgs, FixedOrderEmptyLeftOutPromptLast) {
  struct Case {
    std::string model, session, append, prompt;
    V expected;
  } cases[] = {
      {"", "", "", "", {"--mode", "json", "--print", "--approve", ""}},
      {"m", "s", " ", "hi",
       {"--mode", "json", "--print", "--approve", "--model", "m", "--session-id", "s", "--append-system-prompt", " ",
        "hi"}},
      {" ", "", "", " ", {"--mode", "json", "--print", "--approve", "--model", " ", " "}},
      {"", "", "", "- a", {"--mode", "json", "--print", "--approve", "--", "- a"}},
      {"", "", "", "--help", {"--mode", "json", "--print", "--approve", "--", "--help"}},
  };
  for (auto& c : cases) EXPECT_EQ(pi_engine::pi_args(c.model, c.session, c.append, c.prompt), c.expected) << c.prompt;
}

TEST(PiTranscode, LinesBecomeEventObjectsWithFallbacks) {
  using pi_engine::transcode::pi_line_to_events;
  pi_engine::transcode::PiState st;
  struct Case {
    std::string line;
    std::vector<json> expected;
  } cases[] = {
      // Before any session line the id is empty; no turn_end means a cost of 0.
      {R"({"type":"agent_end"})", {{{"kind", "result"}, {"sessionId", ""}, {"cost", 0}}}},
      {"not json", {}},
      {"[1]", {}},
      {R"({"type":5})", {}},
      {R"({"type":"unknown"})", {}},
      {R"({"type":"session"})", {{{"kind", "init"}, {"sessionId", ""}}}},
      {R"({"type":"session","id":"s9"})", {{{"kind", "init"}, {"sessionId", "s9"}}}},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Hel"}})",
       {{{"kind", "assistant"}, {"text", "Hel"}}}},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","delta":"x"}})", {}},
      {R"({"type":"message_update"})", {}},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta"}})",
       {{{"kind", "assistant"}, {"text", "Hel"}}}},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"lo"}})",
       {{{"kind", "assistant"}, {"text", "Hello"}}}},
      {R"({"type":"tool_execution_start"})",
       {{{"kind", "tool_use"}, {"id", "tool"}, {"name", "tool"}, {"input", json::object()}}}},
      {R"({"type":"tool_execution_start","toolCallId":1,"toolName":"read","args":[1,"a"]})",
       {{{"kind", "tool_use"}, {"id", "tool"}, {"name", "read"}, {"input", {1, "a"}}}}},
      {R"({"type":"tool_execution_end","toolCallId":"t","result":"done","isError":true})",
       {{{"kind", "tool_result"}, {"id", "t"}, {"content", "done"}, {"isError", true}}}},
      {R"({"type":"tool_execution_end","result":{"b":1,"a":[true]},"isError":"yes"})",
       {{{"kind", "tool_result"}, {"id", "tool"}, {"content", R"({"a":[true],"b":1})"}, {"isError", false}}}},
      {R"({"type":"tool_execution_end","result":null})",
       {{{"kind", "tool_result"}, {"id", "tool"}, {"content", "null"}, {"isError", false}}}},
      {R"({"type":"tool_execution_end"})", {{{"kind", "tool_result"}, {"id", "tool"}, {"content", ""}, {"isError", false}}}},
      {R"({"type":"turn_end","message":{"usage":{"cost":{"total":0.25}}}})", {}},
      {R"({"type":"turn_end","message":{"usage":{"cost":{"total":"9"}}}})", {}},
      {R"({"type":"turn_end","message":{"usage":{}}})", {}},
      {R"({"type":"turn_end","message":{"usage":{"cost":{"total":-1}}}})", {}},
      {R"({"type":"turn_end","message":{"usage":{"cost":{"total":1.5}}}})", {}},
      // A later turn continues the same text.
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"!"}})",
       {{{"kind", "assistant"}, {"text", "Hello!"}}}},
      {R"({"type":"agent_end"})", {{{"kind", "result"}, {"sessionId", "s9"}, {"cost", 0.75}}}},
      {std::string(100000, '[') , {}},
  };
  for (auto& c : cases) EXPECT_EQ(pi_line_to_events(c.line, st), c.expected) << c.line.substr(0, 80);
  EXPECT_EQ(st.text, "Hello!");

  // Keys come out sorted; a sum that is no longer finite is null.
  pi_engine::transcode::PiState huge;
  (void)pi_line_to_events(R"({"type":"turn_end","message":{"usage":{"cost":{"total":1e308}}}})", huge);
  (void)pi_line_to_events(R"({"type":"turn_end","message":{"usage":{"cost":{"total":1e308}}}})", huge);
  auto end = pi_line_to_events(R"({"type":"agent_end"})", huge);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].dump(), R"({"cost":null,"kind":"result","sessionId":""})");

  // A run that writes without end: its text stops at the cap with the mark, and then nothing more.
  pi_engine::transcode::PiState flood;
  std::string delta(1024 * 1024, 'x');
  auto line = R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":")" + delta + ""}}";
  std::vector<json> last;
  for (int i = 0; i < 17; ++i) last = pi_line_to_events(line, flood);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["text"].get<std::string>(), std::string(16 * 1024 * 1024, 'x') + "\n\noutput cut at 16 MB");
  EXPECT_TRUE(pi_line_to_events(line, flood).empty());
}

// Runs against the fake, with every event of this process collected.
class PiRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    pi_fake::install(test_support::home());
    record_.dir = test_support::fresh_dir("pi-record");
    vault_ = test_support::fresh_dir("pi-vault");
    set_env("FAKE_PI_RECORD", record_.dir.string());
    events::set_sink([this](const std::string& name, const json& payload) {
      std::lock_guard lock(m_);
      events_.push_back({name, payload});
    });
  }
  void TearDown() override {
    events::set_sink(nullptr);
    pi_engine::kill_all();
  }
  void set_env(const char* name, std::optional<std::string> value) {
    env_.emplace_back(std::make_unique<EnvVar>(name, std::move(value)));
  }
  json send_args(const std::string& prompt) {
    return {{"runId", "r1"},     {"prompt", prompt},      {"model", ""},
            {"sessionId", ""},   {"systemAppend", ""},    {"wikiRoot", vault_.string()}};
  }
  json oneshot_args(const std::string& prompt) {
    return {{"prompt", prompt}, {"model", ""}, {"systemAppend", ""}, {"wikiRoot", vault_.string()}};
  }
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<json> cc_events() {
    std::vector<json> out;
    for (auto& [name, payload] : events())
      if (name == "cc:event") out.push_back(payload["event"]);
    return out;
  }

  fake_claude::Record record_;
  fs::path vault_;

 private:
  std::vector<std::unique_ptr<EnvVar>> env_;
  std::mutex m_;
  std::vector<std::pair<std::string, json>> events_;
};

TEST_F(PiRuns, StreamsEventsThenOneExitWithTheStatus) {
  set_env("FAKE_PI_EXIT", "2");
  set_env("ANTHROPIC_API_KEY", "kept");
  auto args = send_args("scenario=page");
  args["model"] = "m";
  args["sessionId"] = "s";
  args["systemAppend"] = " ";
  auto answer = test_support::call("pi_send", args);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json(nullptr));

  auto all = events();
  ASSERT_EQ(all.size(), STREAM_EVENTS.size() + 1);
  EXPECT_EQ(cc_events(), STREAM_EVENTS);
  for (auto& [name, payload] : all) EXPECT_EQ(payload["runId"], "r1");
  EXPECT_EQ(all.back().first, "cc:exit");
  EXPECT_EQ(all.back().second, (json{{"runId", "r1"}, {"code", 2}, {"error", nullptr}}));
  EXPECT_FALSE(pi_engine::registered("r1"));

  EXPECT_EQ(record_.args(), (V{"--mode", "json", "--print", "--approve", "--model", "m", "--session-id", "s",
                               "--append-system-prompt", " ", "scenario=page"}));
  EXPECT_EQ(record_.text("cwd"), vault_.string());
  auto env = record_.env();
  EXPECT_EQ(env["WIKI_HOME"], vault_.string());
  EXPECT_EQ(env["PATH"], claude_cli::augmented_path());
  EXPECT_EQ(env["ANTHROPIC_API_KEY"], "kept");
  // Its own group, so that a cancel reaches everything it started.
  EXPECT_EQ(record_.text("pgid"), record_.text("pid"));
  // The agent's page is in the vault.
  EXPECT_TRUE(fs::exists(vault_ / ".llm-wiki/wiki/from-agent.md"));
}

TEST_F(PiRuns, GarbageLinesAreSkippedAndABadLineEndsTheRun) {
  auto odd = test_support::call("pi_send", send_args("scenario=odd"));
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(cc_events(), (std::vector<json>{{{"kind", "assistant"}, {"text", "ok"}}}));

  // Output that is not UTF-8: the child (asleep after it) is killed and the run fails.
  auto bad = test_support::call("pi_send", send_args("scenario=badutf8"));
  EXPECT_EQ(error_of(bad), "stream did not contain valid UTF-8");
  auto all = events();
  EXPECT_EQ(all.back().second, (json{{"runId", "r1"}, {"code", nullptr}, {"error", "stream did not contain valid UTF-8"}}));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("pid"))));
}

TEST_F(PiRuns, RefusalsBeforeTheStartSendNoEvent) {
  // Longer than one argument may be: refused before anything starts.
  auto long_prompt = send_args(std::string(128 * 1024, 'x'));
  EXPECT_EQ(error_of(test_support::call("pi_send", long_prompt)), pi_engine::PROMPT_TOO_LONG);
  auto long_append = oneshot_args("hi");
  long_append["systemAppend"] = std::string(128 * 1024, 'y');
  EXPECT_EQ(error_of(test_support::call("pi_oneshot", long_append)), pi_engine::PROMPT_TOO_LONG);
  EXPECT_FALSE(record_.started());

  pi_fake::uninstall(test_support::home());
  auto send = test_support::call("pi_send", send_args("hi"));
  EXPECT_TRUE(error_of(send).starts_with("failed to spawn `pi` — is it installed and on PATH? (")) << error_of(send);
  auto one = test_support::call("pi_oneshot", oneshot_args("hi"));
  EXPECT_TRUE(error_of(one).starts_with("failed to spawn `pi` (")) << error_of(one);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(pi_engine::registered("r1"));
  // An id that never ran: nothing happens.
  EXPECT_EQ(*test_support::call("pi_cancel", {{"runId", "r1"}}), json(nullptr));
  EXPECT_TRUE(events().empty());
}

TEST_F(PiRuns, OneshotAnswersTextAndCostWithoutSession) {
  auto text = test_support::call_text("pi_oneshot", oneshot_args("- a"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"result":"Hello again","cost":0.75})");
  EXPECT_EQ(record_.args(), (V{"--mode", "json", "--print", "--approve", "--", "- a"}));
  EXPECT_TRUE(events().empty());

  set_env("FAKE_PI_EXIT", "3");
  EXPECT_EQ(test_support::call_text("pi_oneshot", oneshot_args("scenario=silent")).value_or("failed"),
            R"({"result":"","cost":0.0})");

  // A read failure kills the child, which would otherwise sleep on: what was read is the answer.
  auto bad = test_support::call_text("pi_oneshot", oneshot_args("scenario=badutf8"));
  EXPECT_EQ(bad.value_or(bad.error()), R"({"result":"ok","cost":0.0})");
}

TEST_F(PiRuns, OneshotThatOutlivesItsLimitIsKilledWithItsGroup) {
  pi_engine::OneshotArgs a{"scenario=hang", "", "", vault_.string()};
  auto r = asio::co_spawn(tasks::executor(), pi_engine::oneshot(a, std::chrono::seconds(2)), asio::use_future).get();
  EXPECT_EQ(r ? std::string("resolved") : r.error(), pi_engine::ONESHOT_TIMED_OUT);
  // On a machine slow enough the fake may not have got as far as its sleeper; whatever it
  // started is gone.
  for (auto name : {"pid", "sleeper"}) {
    if (auto pid = record_.text(name); !pid.empty()) {
      EXPECT_TRUE(fake_claude::wait_gone(std::stoi(pid))) << name;
    }
  }
}

TEST_F(PiRuns, StatusReportsInstallAndLogin) {
  auto status = [] { return test_support::call_text("pi_status").value_or("failed"); };
  auto home = test_support::home();
  fs::remove_all(home / ".pi");
  EXPECT_EQ(status(),
            R"({"installed":true,"loggedIn":false,"version":"0.9.1","detail":"pi installed. Run `pi` once and sign in (auth.json missing)."})");
  // A folder of that name counts as the login file.
  fs::create_directories(home / ".pi/agent/auth.json");
  EXPECT_EQ(status(), R"({"installed":true,"loggedIn":true,"version":"0.9.1","detail":"Ready."})");

  set_env("FAKE_PI_VERSION", "");
  EXPECT_EQ(status(), R"({"installed":true,"loggedIn":true,"version":"","detail":"Ready."})");
  set_env("FAKE_PI_VERSION_EXIT", "1");
  EXPECT_EQ(status(),
            R"({"installed":false,"loggedIn":false,"version":null,"detail":"pi CLI not found on PATH. Install pi to run profiles."})");
  set_env("FAKE_PI_VERSION_EXIT", std::nullopt);

  // Without HOME the fake is found through PATH, and nobody is logged in.
  set_env("PATH", (home / ".local/bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  set_env("HOME", std::nullopt);
  EXPECT_EQ(status(), R"({"installed":true,"loggedIn":false,"version":"","detail":"pi installed. Run `pi` once and sign in (auth.json missing)."})");
  fs::remove_all(home / ".pi");
}

TEST_F(PiRuns, StatusWithoutThePiTool) {
  pi_fake::uninstall(test_support::home());
  EXPECT_EQ(test_support::call_text("pi_status").value_or("failed"),
            R"({"installed":false,"loggedIn":false,"version":null,"detail":"pi CLI not found on PATH. Install pi to run profiles."})");
}

}  // namespace
