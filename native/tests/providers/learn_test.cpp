// One-shot learning answers through the dispatcher as the page calls them, with the fake
// `claude` on the search path answering in print mode.
#include "providers/learn.hpp"

#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agents/fake_claude.hpp"
#include "claude_peer.hpp"
#include "one_shot_claude.hpp"
#include "workspace/claude_cli.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using V = std::vector<std::string>;

// The tests share the fixture's environment, replay and record, and reach the command through the
// dispatcher.
class Learn : public one_shot_claude::Fixture {
 protected:
  // An empty model leaves the choice to the command, and web access is off unless a test asks for
  // it.
  static Result<json> ask(const std::string& prompt = "What is a monad?", const std::string& model = "",
                          bool web = false) {
    return test_support::call("learn_claude_call", {{"prompt", prompt}, {"model", model}, {"allowWeb", web}});
  }
};

// A success comes out as "resolved: " and its JSON, so a test that expects an error shows what it
// got instead.
std::string error_of(const Result<json>& r) { return r ? "resolved: " + r->dump() : r.error(); }

// Skips the dispatcher, whose command takes no limit, and runs the coroutine on the tasks executor
// while the calling thread waits for its outcome.
Result<learn::LearnReply> call_with_limit(std::string prompt, tasks::Clock::duration limit) {
  return asio::co_spawn(tasks::executor(), learn::call(std::move(prompt), "", false, limit), asio::use_future).get();
}

}  // namespace

TEST_F(Learn, AnswersWithTheEnvelopesResultCostAndModel) {
  set_env("ANTHROPIC_API_KEY", "sk-from-the-app");
  set_env("ANTHROPIC_AUTH_TOKEN", "token-from-the-app");
  replay(R"({"type":"result","subtype":"success","is_error":false,"result":"A monoid.","total_cost_usd":0.0125,"extra":[1]})");
  // Taken as text because the order of the keys counts here: result, cost, model. A parsed value
  // would compare equal in any order. The model of blanks counts as none given and becomes the
  // default.
  auto text = test_support::call_text("learn_claude_call",
                                      {{"prompt", "What is a monad?\n"}, {"model", " \t"}, {"allowWeb", false}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"({"result":"A monoid.","cost":0.0125,"model":"claude-sonnet-4-6"})");

  // The prompt travels on standard input with its last newline kept, and does not appear among the
  // arguments.
  EXPECT_EQ(record_.stdin_text(), "What is a monad?\n");
  EXPECT_EQ(record_.args(), (V{"-p", "--output-format", "json", "--tools", "", "--strict-mcp-config", "--model",
                               "claude-sonnet-4-6"}));
  auto env = record_.env();
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(env.contains("ANTHROPIC_AUTH_TOKEN"));
  EXPECT_EQ(env["PATH"], claude_cli::augmented_path());
  EXPECT_EQ(record_.text("cwd"), fs::canonical(test_support::home()).string());
  EXPECT_EQ(record_.text("pgid"), record_.text("pid"));
}

TEST_F(Learn, WebAccessAndTheModelShapeTheCommandLine) {
  replay(R"({"result":"ok","total_cost_usd":2})");
  auto r = ask("q", " opus ", true);
  ASSERT_TRUE(r) << r.error();
  // A model with blanks around it goes on as it is; an integer cost is a number too.
  EXPECT_EQ(*r, (json{{"result", "ok"}, {"cost", 2}, {"model", " opus "}}));
  // Web access names WebSearch twice, once as allowed and once as the only tool offered. Without
  // it, --allowedTools is missing and --tools gets an empty string.
  EXPECT_EQ(record_.args(), (V{"-p", "--output-format", "json", "--allowedTools", "WebSearch", "--tools", "WebSearch",
                               "--strict-mcp-config", "--model", " opus "}));
}

// The checks come in order: exit code, JSON, reported error, result. So a good envelope with exit
// code 3 is still a failed exit, and an error subtype wins over its result text, which becomes the
// message. Fields of the wrong type count as missing: a cost of "1.5" gives 0.0, and subtype 7
// with is_error "yes" reports no error, so the case fails on its result, which is no string.
TEST_F(Learn, EnvelopesAndExitsThatAreNoAnswer) {
  struct Case {
    std::string out, err;
    int code;
    std::string expected;  // the error, or the reply's JSON
  } cases[] = {
      {R"({"subtype":"success","is_error":false,"result":"x"})", "", 0, R"({"cost":0.0,"model":"claude-sonnet-4-6","result":"x"})"},
      {R"({"result":"x","total_cost_usd":"1.5"})", "", 0, R"({"cost":0.0,"model":"claude-sonnet-4-6","result":"x"})"},
      {"", "", 1, "claude exited exit status: 1: "},
      {R"({"result":"x"})", "\n  Not logged in · Please run /login  \n", 3,
       "claude exited exit status: 3: Not logged in · Please run /login"},
      {"", "", 0,
       "bad claude envelope: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"not json", "", 0,
       "bad claude envelope: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
       "parsing value - invalid literal; last read: 'no'"},
      {R"({"subtype":"error_max_turns"})", "", 0, "claude returned error: unknown"},
      {R"({"subtype":"error_during_execution","result":"overloaded"})", "", 0, "claude returned error: overloaded"},
      {R"({"subtype":"success","is_error":true,"result":"credit balance too low"})", "", 0,
       "claude returned error: credit balance too low"},
      {R"({"subtype":"success","is_error":false})", "", 0, "no .result in claude envelope"},
      {R"({"subtype":7,"is_error":"yes","result":1})", "", 0, "no .result in claude envelope"},
      {"[1]", "", 0, "no .result in claude envelope"},
  };
  for (auto& c : cases) {
    replay(c.out, c.err, c.code);
    auto r = ask();
    EXPECT_EQ(r ? r->dump() : r.error(), c.expected) << c.out;
  }
}

TEST_F(Learn, AChildThatNeverReadsItsInputTimesOutWithItsGroup) {
  // This scenario reports its process ids through the pid file instead of the record directory.
  set_env("FAKE_CLAUDE_RECORD", std::nullopt);
  set_env("FAKE_CLAUDE_SCENARIO", "deaf");
  auto pidfile = test_support::fresh_dir("deaf") / "pids";
  set_env("FAKE_CLAUDE_PIDFILE", pidfile.string());
  // More than a pipe holds, so the write cannot finish either.
  auto text = fake_claude::time_out_hanging({pidfile}, [](auto limit) {
    // 1 << 20 is 1,048,576 bytes, while a Linux pipe holds 65,536 by default, so the limit has to
    // cover the writing as well as the waiting.
    auto r = call_with_limit(std::string(1 << 20, 'q'), limit);
    return r ? std::string("resolved") : r.error();
  });
  EXPECT_EQ(text, learn::TIMED_OUT);
  std::istringstream pids(test_support::read_file(pidfile));
  pid_t child = 0, sleeper = 0;
  // Both ids must have been read, or the checks below would ask about process 0.
  ASSERT_TRUE(pids >> child >> sleeper);
  EXPECT_TRUE(fake_claude::wait_gone(child));
  EXPECT_TRUE(fake_claude::wait_gone(sleeper));
}

// The scenario does not stop by itself, so the command has to give up on the size and then end the
// child and its sleeper.
TEST_F(Learn, EndlessOutputIsRefusedAndStopped) {
  set_env("FAKE_CLAUDE_SCENARIO", "flood");
  EXPECT_EQ(error_of(ask()), "claude output too large");
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("pid"))));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("sleeper"))));
}

TEST_F(Learn, AMissingClaudeCannotBeSpawned) {
  // The search path then has no `claude`, and the system's own text ends the message.
  fs::remove(test_support::home() / ".local/bin/claude");
  EXPECT_EQ(error_of(ask()), "spawn claude: No such file or directory");
}

// The claude tool itself, its answer coming from the loopback stand-in.
TEST(LearnPeer, TheClaudeToolItselfAnswers) { claude_peer::run_inside("LearnPeerInside.*"); }

// A separate suite, so the outer test's filter runs exactly the one test it expects to pass.
class LearnPeerInside : public Learn {};

TEST_F(LearnPeerInside, TheEnvelopesResultAndCost) {
  if (!claude_peer::inside()) GTEST_SKIP() << "runs inside the loopback-only namespace of LearnPeer";
  set_env("ANTHROPIC_API_KEY", "sk-from-the-app");
  const std::string text = "```js\nconst a = 1;\n```\n";
  // Replaces the fake in the search path with the real tool, so it comes before the first
  // question.
  claude_peer::StandIn standin(text);
  auto r = ask("What is a monad?", "", false);
  ASSERT_TRUE(r) << r.error();
  // The fence stays: an answer is handed on as the tool gave it, unlike an inline edit.
  EXPECT_EQ((*r)["result"], text);
  EXPECT_TRUE((*r)["cost"].is_number());
  // The amount is worked out by the tool, so only its sign is checked.
  EXPECT_GT((*r)["cost"].get<double>(), 0);
  EXPECT_EQ((*r)["model"], "claude-sonnet-4-6");
  // Has to come before the web question: it goes through every message request so far and accepts
  // none that offers tools, while the next call asks for WebSearch.
  standin.expect_plain_message_requests();
  // With the web search its option parser takes the command line too.
  auto web = ask("What is new?", "claude-sonnet-4-6", true);
  ASSERT_TRUE(web) << web.error();
  EXPECT_EQ((*web)["result"], text);
}
