// Codex and Gemini turns in this process, through the dispatcher as the page calls them, with
// the fake `codex` and `gemini` on the search path.
#include "agents/cli_engine.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "accounts/cli_auth.hpp"
#include "agents/claude_cli.hpp"
#include "agents/cli_engine_codex.hpp"
#include "agents/cli_engine_transcode.hpp"
#include "core/app_paths.hpp"
#include "core/events.hpp"
#include "fake_cli.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::EnvVar;
using V = std::vector<std::string>;

// Success becomes a word of its own, so a turn that wrongly succeeds shows up in the comparison
// and cannot pass for an empty error.
std::string error_of(const Result<json>& r) { return r ? "resolved" : r.error(); }

// Declared after a turn's future: a failing test kills the groups before waiting for the turn.
struct KillTurnsOnExit {
  // Codex and Gemini turns are kept apart from Claude turns, so each side has to be told to kill
  // its own.
  ~KillTurnsOnExit() {
    cli_engine::kill_all();
    claude_cli::kill_all();
  }
};

// One call of the event sink. Codex and Gemini turns report under the "claude:" names as well:
// "claude:event" wraps one transcoded event, "claude:exit" carries the code and the error, and
// both name their chat.
struct Event {
  std::string name;
  json payload;
};

// Gives each test fake tools, a fresh record directory, a Codex login and a sink that collects the
// events. A test calls `send`, then compares the collected events with what the fake tool recorded
// about its own start. Turns that hang are sent from another thread, so the event list is shared
// between threads and guarded by a mutex.
class CliTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_cli::install(test_support::home());
    fake_claude::install(test_support::home());
    record_.dir = test_support::fresh_dir("cli-record");
    set_env("FAKE_CLI_RECORD", record_.dir.string());
    codex_home_ = test_support::fresh_dir("codex-home");
    // Without this login an ordinary Codex turn would be refused with CHATGPT_REQUIRED before it
    // starts.
    fake_cli::write_chatgpt_login(codex_home_);
    set_env("CODEX_HOME", codex_home_.string());
    // The sink may be called from another thread than the test's, hence the lock. It wakes the
    // waiters on each event, and `wait_event` then looks through the whole list again.
    events::set_sink([this](const std::string& name, const json& payload) {
      std::lock_guard lock(m_);
      events_.push_back({name, payload});
      cv_.notify_all();
    });
  }
  // The sink captures this fixture, so it has to be removed before the fixture's members are
  // destroyed.
  void TearDown() override { events::set_sink(nullptr); }

  void set_env(const char* name, std::optional<std::string> value) {
    // Kept in the fixture, so the variable stays set for the whole test and not just for this
    // call. The pointer keeps each EnvVar in place when the vector grows.
    env_.emplace_back(std::make_unique<EnvVar>(name, std::move(value)));
  }

  // Sends a turn through the dispatcher and returns when the turn has ended, so a hanging scenario
  // needs a thread of its own. It is static so that those threads can call it without the fixture.
  static Result<json> send(json args) {
    // Values given by the test win over these. The defaults do not follow the engine: a Gemini
    // turn that names no model runs with "gpt-5", which the Gemini test expects in the arguments.
    for (auto [key, value] : {std::pair{"engine", "codex_cli"}, {"chatId", "c1"}, {"prompt", "hello"},
                              {"model", "gpt-5"}, {"systemAppend", ""}})
      if (!args.contains(key)) args[key] = value;
    return test_support::call("cli_send", std::move(args));
  }

  // Returns a copy made under the lock, so the caller can walk through it while a turn is still
  // adding events.
  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  // Events that arrived before the call count too, so nothing is missed between the start of a
  // turn and the wait. The predicate runs with the mutex held and must not call `events`, which
  // would lock it again. After 60 seconds without a match the result is false.
  bool wait_event(const std::function<bool(const Event&)>& pred) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return std::any_of(events_.begin(), events_.end(), pred); });
  }
  // The transcoded events (stderr lines of the tool's own records included), as JSON text.
  std::vector<std::string> events_of(const std::string& chat, bool with_stderr) {
    std::vector<std::string> out;
    for (auto& e : events())
      if (e.name == "claude:event" && e.payload["chatId"] == chat &&
          (with_stderr || e.payload["event"]["type"] != "stderr"))
        out.push_back(e.payload["event"].dump());
    return out;
  }
  // The exits of all chats in the order of arrival, so a comparison with a list of one also proves
  // that there was no second exit.
  std::vector<json> exits() {
    std::vector<json> out;
    for (auto& e : events())
      if (e.name == "claude:exit") out.push_back(e.payload);
    return out;
  }
  static std::vector<fs::path> settings_files() {
    std::vector<fs::path> out;
    // A missing directory sets the error code and gives no entries, which is the right answer
    // before the first Gemini turn.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(app_paths::config_dir() / "cli-engines", ec)) out.push_back(e.path());
    return out;
  }
  // Nothing of a turn outlives it: entry, settings file, account permit.
  static void expect_nothing_left(const std::string& chat = "c1") {
    EXPECT_FALSE(cli_engine::CLI_CHILDREN.contains(chat));
    EXPECT_TRUE(settings_files().empty());
    // Both accounts are asked for, whichever engine ran. The result is a temporary that ends with
    // its statement, so the check holds nothing that could block the next turn.
    EXPECT_TRUE(cli_auth::change_account("codex_cli"));
    EXPECT_TRUE(cli_auth::change_account("gemini_cli"));
  }

  // What the fake tool wrote down about its start: arguments, environment, standard input and
  // process ids. The directory is shared by the turns of a test, so read it before sending the
  // next one.
  fake_cli::Record record_;
  fs::path codex_home_;

 private:
  std::vector<std::unique_ptr<EnvVar>> env_;
  // Guards events_; cv_ is signalled after each addition.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

bool is_exit(const Event& e) { return e.name == "claude:exit"; }

}  // namespace

TEST_F(CliTurns, CodexStreamsTranscodedEventsThenOneExit) {
  // The variables get a recognisable value first, so their absence in the child shows that the
  // turn removed them.
  for (auto key : {"OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL", "NODE_OPTIONS", "NODE_PATH"})
    set_env(key, "from-the-environment");
  // The other engine's key is left alone: each engine drops its own, and the Gemini test checks
  // the reverse.
  set_env("GEMINI_API_KEY", "kept-for-codex");
  auto root = test_support::fresh_dir("project");
  auto answer = send({{"projectRoot", root.string()}, {"systemAppend", " be brief "}, {"uiRunId", "run-1"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json(nullptr));

  // One slot is handed to the transcoder for the whole stream, as it may carry state from line to
  // line. The expected events come from the real transcoder, so this checks that the turn delivers
  // them completely and in order, not how they are translated.
  std::optional<std::string> slot;
  std::vector<std::string> expected;
  for (auto& line : fake_cli::codex_lines("stream"))
    for (auto& e : cli_engine::transcode::codex_line_to_events(line, slot)) expected.push_back(e.dump());
  EXPECT_EQ(events_of("c1", false), expected);
  auto with_stderr = events_of("c1", true);
  // Exactly one: a line of standard error is neither lost nor sent twice. The keys are in sorted
  // order because the events are compared as dumped JSON.
  EXPECT_EQ(std::count(with_stderr.begin(), with_stderr.end(), R"({"text":"fake stderr one","type":"stderr"})"), 1);
  EXPECT_EQ(exits(), (std::vector<json>{{{"chatId", "c1"}, {"code", 0}, {"error", nullptr}}}));
  // The exit comes after the last line of either pipe, so a listener can take it as the end of the
  // turn.
  EXPECT_TRUE(is_exit(events().back()));

  EXPECT_EQ(record_.stdin_text(), "[System instructions]\nbe brief\n\nhello\n");
  EXPECT_EQ(record_.text("cwd"), root.string());
  auto env = record_.env();
  for (auto key : {"OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL", "NODE_OPTIONS", "NODE_PATH"})
    EXPECT_EQ(env.count(key), 0u) << key;
  EXPECT_EQ(env["GEMINI_API_KEY"], "kept-for-codex");
  EXPECT_EQ(env["VORNE_UI_RUN_ID"], "run-1");
  // No "allowedTools" was sent. The server gets the JSON word null for an unrestricted turn, which
  // differs from the empty list.
  EXPECT_EQ(env["VORNE_TOOL_GRANTS"], "null");
  EXPECT_NE(env["PATH"].find((test_support::home() / ".local/bin").string()), std::string::npos);
  auto args = record_.args();
  EXPECT_EQ(args.front(), "exec");
  // Only the tail is checked here. The sandbox is "workspace-write" because the turn is
  // unrestricted, and the directory is the given project root.
  EXPECT_EQ(V(args.end() - 5, args.end()), (V{"workspace-write", "--skip-git-repo-check", "-C", root.string(), "-"}));
  // Leading its own group lets a cancel reach the processes that the tool started itself, without
  // touching this one.
  EXPECT_EQ(record_.text("pgid"), record_.text("pid")) << "the child leads its own group";
  expect_nothing_left();
}

TEST_F(CliTurns, GeminiStreamsNumberedMessagesWithItsSettingsFile) {
  set_env("GEMINI_API_KEY", "k");
  set_env("GOOGLE_API_KEY", "k");
  set_env("OPENAI_API_KEY", "kept-for-gemini");
  auto answer = send({{"engine", "gemini_cli"}, {"allowedTools", {"Bash", "Read"}}, {"sessionId", "s-0"}});
  ASSERT_TRUE(answer) << answer.error();
  // Text arrives in pieces but is passed on as snapshots of the message so far, so "He", "Hell"
  // and "Hello" share the id g_msg_0 and each replaces the one before. The tool call closes that
  // message, and the text after it starts g_msg_1.
  EXPECT_EQ(events_of("c1", false),
            (V{R"({"session_id":"gem-session-1","subtype":"init","type":"system"})",
               R"({"message":{"content":[{"text":"He","type":"text"}],"id":"g_msg_0"},"textMode":"snapshot","type":"assistant"})",
               R"({"message":{"content":[{"text":"Hell","type":"text"}],"id":"g_msg_0"},"textMode":"snapshot","type":"assistant"})",
               R"({"message":{"content":[{"text":"Hello","type":"text"}],"id":"g_msg_0"},"textMode":"snapshot","type":"assistant"})",
               R"({"message":{"content":[{"id":"call-1","input":{"command":"ls"},"name":"run_shell_command","type":"tool_use"}],"id":"call-1"},"type":"assistant"})",
               R"({"message":{"content":[{"content":"README.md","is_error":false,"tool_use_id":"call-1","type":"tool_result"}]},"type":"user"})",
               R"({"message":{"content":[{"text":"Found it.","type":"text"}],"id":"g_msg_1"},"textMode":"snapshot","type":"assistant"})",
               R"({"session_id":"gem-session-1","total_cost_usd":0,"type":"result"})"}));
  EXPECT_EQ(exits(), (std::vector<json>{{{"chatId", "c1"}, {"code", 0}, {"error", nullptr}}}));
  auto env = record_.env();
  EXPECT_EQ(env.count("GEMINI_API_KEY") + env.count("GOOGLE_API_KEY"), 0u);
  EXPECT_EQ(env["OPENAI_API_KEY"], "kept-for-gemini");
  // The fake tool notes the mode and the content while it runs, because the file is already
  // deleted when the turn returns.
  EXPECT_EQ(record_.text("settings-mode"), "600");
  auto settings = json::parse(record_.text("settings"));
  EXPECT_EQ(settings["tools"]["core"].dump(), R"(["run_shell_command"])");
  // The server gets both grants as JSON text, while the core list above holds one tool, since
  // "Read" has no counterpart there.
  EXPECT_EQ(settings["mcpServers"]["vorne"]["env"]["VORNE_TOOL_GRANTS"], R"(["Bash","Read"])");
  EXPECT_EQ(record_.args(), (V{"-p", "hello", "-o", "stream-json", "-m", "gpt-5", "--skip-trust", "--approval-mode",
                               "default", "--resume", "s-0"}));
  EXPECT_EQ(record_.stdin_text(), "") << "standard input is the null device";
  expect_nothing_left();
}

TEST_F(CliTurns, RefusalsStartNothingAndLeaveNothing) {
  // The file is stretched to one byte over the limit without writing any data, which keeps the
  // test quick.
  auto big = test_support::home() / "big.png";
  { std::ofstream(big).close(); fs::resize_file(big, cli_engine::MAX_IMAGE_BYTES + 1); }
  // An existing folder is given as an image below; it is refused with the same message as a file
  // that is too large.
  auto folder = test_support::fresh_dir("image-folder");
  const std::string unreviewed = cli_engine::UNREVIEWED_VERSION;
  struct Case {
    json args;
    std::string error;
    // Variables for this case alone, such as the version that the fake tool reports.
    std::vector<std::pair<const char*, std::optional<std::string>>> env;
  } cases[] = {
      {{{"uiRunId", "bad id"}}, "Invalid UI run identity"},
      {{{"engine", "codex"}}, "unknown engine: codex"},
      {{{"engine", "gemini"}}, "unknown engine: gemini"},
      {{{"allowedTools", {"Nope"}}}, "Unsupported tool grant"},
      {{{"allowedTools", V{}}}, unreviewed, {{"FAKE_CODEX_VERSION", "codex-cli 0.153.2"}}},
      {{{"allowedTools", V{}}}, unreviewed, {{"FAKE_CLI_VERSION_EXIT", "1"}}},
      {{{"engine", "gemini_cli"}, {"allowedTools", V{}}}, unreviewed, {{"FAKE_GEMINI_VERSION", "0.48.0"}}},
      {{{"allowedTools", V{}}, {"sessionId", "s"}}, "Restricted Codex turns must start fresh with text history, not resume an older sandbox policy."},
      {{{"allowedTools", {"WebFetch"}}}, "Codex cannot enforce a fetch-only web grant. Choose a connector with separate WebFetch support."},
      {{{"allowedTools", {"mcp__github__x"}}}, "This connector supports Vorne MCP only, not the selected external MCP server."},
      {{}, cli_engine::CHATGPT_REQUIRED, {{"CODEX_HOME", (test_support::home() / "no-codex-home").string()}}},
      {{{"engine", "gemini_cli"}, {"imagePath", "/tmp/x.png"}}, cli_engine::NO_GEMINI_IMAGES},
      {{{"imagePath", big.string()}}, cli_engine::IMAGE_TOO_LARGE},
      {{{"imagePath", folder.string()}}, cli_engine::IMAGE_TOO_LARGE},
      {{{"imagePath", (folder / "missing.png").string()}}, "read attachment: No such file or directory"},
      {{{"engine", "gemini_cli"}, {"prompt", std::string(200000, 'p')}}, "Prompt is too long for the Gemini CLI (more than 128 KiB)"},
  };
  for (auto& c : cases) {
    // Destroyed at the end of each round, after the checks, so one case's variables do not reach
    // the next.
    std::vector<std::unique_ptr<EnvVar>> env;
    for (auto& [k, v] : c.env) env.push_back(std::make_unique<EnvVar>(k, v));
    // The arguments are cut to 200 characters for the message, as one case has a prompt of
    // 200,000.
    EXPECT_EQ(error_of(send(c.args)), c.error) << c.args.dump().substr(0, 200);
    // A version check does not count as a start: the cases with an unreviewed version ask the tool
    // for it and still expect no record.
    EXPECT_FALSE(record_.started()) << c.args.dump().substr(0, 200);
    expect_nothing_left();
  }
  // A tool that is not installed.
  fs::remove(test_support::home() / ".local/bin/codex");
  // The answer is kept and the fake tool put back before anything is compared.
  auto missing = error_of(send({}));
  fake_cli::install(test_support::home());
  EXPECT_EQ(missing, "failed to spawn `codex` \u2014 is the CLI installed and on PATH? (No such file or directory)");
  EXPECT_TRUE(exits().empty()) << "nothing was started, so nothing ended";
  expect_nothing_left();
}

TEST_F(CliTurns, ImagesGoInFrontOfTheFinalDash) {
  // Exactly at the limit and therefore accepted; the refusal test uses one byte more.
  auto exact = test_support::home() / "exact.png";
  { std::ofstream(exact).close(); fs::resize_file(exact, cli_engine::MAX_IMAGE_BYTES); }
  ASSERT_TRUE(send({{"imagePath", exact.string()}, {"sessionId", "s-1"}}));
  auto args = record_.args();
  // By the usual convention "--" ends the options, so the final "-" stays an argument of its own
  // and is not taken for another image file.
  EXPECT_EQ(V(args.end() - 4, args.end()), (V{"--image", exact.string(), "--", "-"}));
  EXPECT_EQ(args[args.size() - 5], "--skip-git-repo-check");
  // A restricted new turn without "Bash" and "WebSearch", with an image: the whole list.
  ASSERT_TRUE(send({{"imagePath", exact.string()}, {"allowedTools", V{"Read"}}, {"uiRunId", "run-2"}}));
  // Built from the same grants and run id as the turn, so both the overrides and the environment
  // can be compared with it.
  auto entry = *mcp_config::scoped_server(nullptr, V{"Read"}, "run-2");
  V expected = {"exec"};
  for (auto& part : {cli_engine::codex::mcp_overrides(entry),
                     V{"-c", R"(approval_policy="never")", "-c", R"(web_search="disabled")"}})
    expected.insert(expected.end(), part.begin(), part.end());
  // The order matters, because the whole list is compared. "shell_tool" is not among these: it
  // follows after "code_mode_host", and only because "Bash" was not granted.
  for (auto feature : {"apps", "plugins", "remote_plugin", "image_generation", "multi_agent", "view_image", "skill_search",
                       "sleep_tool", "tool_suggest", "request_permissions_tool", "code_mode", "code_mode_only",
                       "code_mode_prewarm", "shell_snapshot"})
    expected.insert(expected.end(), {"--disable", feature});
  // No project root was sent, so "-C" names the home directory. Without "Bash" the sandbox is
  // "read-only".
  expected.insert(expected.end(), {"--enable", "code_mode_host", "--disable", "shell_tool", "--json", "--ignore-user-config",
                                   "-m", "gpt-5", "-s", "read-only", "--skip-git-repo-check", "-C",
                                   test_support::home().string(), "--image", exact.string(), "--", "-"});
  EXPECT_EQ(record_.args(), expected);
  auto env = record_.env();
  // The overrides name the variables without their values, so the values have to reach the tool
  // through its environment.
  for (auto& [name, value] : entry.env) EXPECT_EQ(env[name], value) << name;

  // A path of nothing but spaces means no image, and is not reported as a missing file.
  ASSERT_TRUE(send({{"imagePath", "  "}}));
  auto plain = record_.args();
  EXPECT_EQ(plain.back(), "-");
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "--image"), 0);
}

TEST_F(CliTurns, AFailedExitQuotesStandardErrorAndAWedgedPipeDoesNotHoldTheTurn) {
  // One line of 20,000 characters: sent whole, quoted up to 16,384; later lines only sent.
  EXPECT_EQ(error_of(send({{"prompt", "scenario=bigstderr"}})), "Codex CLI exited with code 3: " + std::string(16384, 'x'));
  // The event has all 20,000 characters although the error quotes 16,384: the limit applies to the
  // quotation, not to what the page receives.
  auto texts = events_of("c1", true);
  EXPECT_EQ(texts.front(), json({{"text", std::string(20000, 'x')}, {"type", "stderr"}}).dump());
  EXPECT_EQ(texts.back(), R"({"text":"fourth","type":"stderr"})");
  EXPECT_EQ(exits().back()["code"], 3);

  // A line that is not UTF-8 does not stop the reader: the flood after it drains, the child exits.
  // The head takes whole lines while they fit, then the start of the next, 16,384 bytes in all.
  std::string head = "bad \xef\xbf\xbd\xef\xbf\xbd line";
  // The first line has 15 bytes, as each replacement character takes three. Sixteen more lines
  // with their newlines add 16 × 1,001, which makes 16,031, and the newline with 352 characters
  // below fills up the 16,384.
  for (int i = 0; i < 16; ++i) head += "\n" + std::string(1000, 'x');
  head += "\n" + std::string(352, 'x');
  // Checks the sum above first, so a slip in this test is not mistaken for a wrong quotation.
  ASSERT_EQ(head.size(), 16384u);
  EXPECT_EQ(error_of(send({{"chatId", "c2"}, {"prompt", "scenario=badstderr"}})), "Codex CLI exited with code 4: " + head);
  auto flood = events_of("c2", true);
  // The bad line, the full lines and the shorter last one of 576 characters all arrive. A reader
  // that gave up at the bad line would deliver fewer and leave the child blocked on a full pipe.
  ASSERT_EQ(flood.size(), 1050u);
  EXPECT_EQ(flood.back(), json({{"text", std::string(576, 'x')}, {"type", "stderr"}}).dump());

  // The child exits but a background process keeps both pipes open: the turn still ends.
  ASSERT_TRUE(send({{"prompt", "scenario=grandchild"}}));
  // The end of the child decides, not the end of the pipes. The background process outlives the
  // turn, so the test kills it itself.
  EXPECT_EQ(exits().back(), (json{{"chatId", "c1"}, {"code", 0}, {"error", nullptr}}));
  ::kill(std::stoi(record_.text("sleeper")), SIGKILL);

  // Gemini without a word and exit 1; the Gemini error record as the detail.
  EXPECT_EQ(error_of(send({{"engine", "gemini_cli"}, {"prompt", "scenario=silent"}})), "Gemini CLI exited with code 1");
  // The detail here comes from the tool's own error record; the silent exit before it has none, so
  // its message stops after the code.
  EXPECT_EQ(error_of(send({{"engine", "gemini_cli"}, {"prompt", "scenario=error"}})),
            "Gemini CLI exited with code 1: Model unavailable");
  // Of several error records the last one is quoted.
  EXPECT_EQ(error_of(send({{"prompt", "scenario=twoerrors"}})), "Codex CLI exited with code 1: second failure");
  EXPECT_EQ(error_of(send({{"prompt", "scenario=failed"}})),
            "Codex CLI exited with code 1: stream disconnected before completion");
  expect_nothing_left();
}

TEST_F(CliTurns, CancelBeforeTheStartAndWhileStreaming) {
  KillTurnsOnExit guard;
  {
    // During the version probe of a restricted turn.
    EnvVar delay("FAKE_CLI_VERSION_DELAY", "30");
    // Sent from another thread, because this one has to cancel while the version check is still
    // waiting.
    auto turn = std::async(std::launch::async, [] { return send({{"allowedTools", V{"Read"}}}); });
    while (!cli_engine::CLI_CHILDREN.contains("c1")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above is needed: a cancel that comes before the chat is registered finds nothing
    // and still answers null, as the last check of this test shows. An error would turn into "x"
    // here and fail.
    EXPECT_EQ(test_support::call("cli_cancel", {{"chatId", "c1"}}).value_or("x"), json(nullptr));
    // A turn cancelled before its tool runs ends with an error, while one cancelled during the
    // stream further down resolves with null and an exit event.
    EXPECT_EQ(error_of(turn.get()), cli_engine::CANCELLED_BEFORE_START);
    EXPECT_FALSE(record_.started());
    expect_nothing_left();
  }
  // While streaming: the group goes, the chat is taken until the exit event is out.
  auto turn = std::async(std::launch::async, [] { return send({{"engine", "gemini_cli"}, {"prompt", "scenario=hang"}}); });
  // Waits for the first transcoded event, so the tool is known to be running when the cancel is
  // sent.
  ASSERT_TRUE(wait_event([](const Event& e) { return e.name == "claude:event" && e.payload["event"]["type"] == "system"; }));
  // The settings file has to exist as long as the tool runs; it is gone only after the turn.
  EXPECT_EQ(settings_files().size(), 1u);
  EXPECT_EQ(error_of(send({{"engine", "gemini_cli"}})), cli_engine::ALREADY_RUNNING);
  test_support::call("cli_cancel", {{"chatId", "c1"}});
  EXPECT_EQ(turn.get().value_or("failed"), json(nullptr));
  // The single exit in the list belongs to the second turn: the one cancelled during its version
  // check sent none. A null code marks the cancel, as there is no exit code to report.
  EXPECT_EQ(exits(), (std::vector<json>{{{"chatId", "c1"}, {"code", nullptr}, {"error", nullptr}}}));
  EXPECT_TRUE(fake_cli::wait_gone(std::stoi(record_.text("pid"))));
  // The fake tool's own child must go as well, which shows that the signal reached the whole group
  // and not just its leader.
  EXPECT_TRUE(fake_cli::wait_gone(std::stoi(record_.text("sleeper"))));
  expect_nothing_left();
  EXPECT_EQ(test_support::call("cli_cancel", {{"chatId", "nobody"}}).value_or("x"), json(nullptr));
}

TEST_F(CliTurns, ParallelTurnsKeepTheirOwnChatsAndFiles) {
  KillTurnsOnExit guard;
  auto g1 = std::async(std::launch::async, [] { return send({{"engine", "gemini_cli"}, {"chatId", "g1"}, {"prompt", "scenario=hang"}}); });
  auto g2 = std::async(std::launch::async, [] { return send({{"engine", "gemini_cli"}, {"chatId", "g2"}, {"prompt", "scenario=hang"}}); });
  // The first event of a chat proves that its tool runs, and so that its settings file has been
  // written.
  auto started = [&](const char* chat) {
    return wait_event([chat](const Event& e) { return e.name == "claude:event" && e.payload["chatId"] == chat; });
  };
  ASSERT_TRUE(started("g1") && started("g2"));
  auto files = settings_files();
  // One file for each turn, so neither can overwrite or delete the other's settings.
  ASSERT_EQ(files.size(), 2u);
  for (auto& f : files) {
    struct stat st{};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Codex and Gemini share one registry; a Claude turn under the same chat id as a running
  // Codex turn runs too.
  EXPECT_EQ(error_of(send({{"chatId", "g1"}, {"engine", "codex_cli"}})), cli_engine::ALREADY_RUNNING);
  auto x = std::async(std::launch::async, [] { return send({{"chatId", "x"}, {"prompt", "scenario=hang"}}); });
  ASSERT_TRUE(wait_event([](const Event& e) { return e.name == "claude:event" && e.payload["chatId"] == "x"; }));
  // This runs to its end while the Codex turn "x" still hangs, so the same chat id does not
  // collide between Claude and the shared registry.
  EXPECT_EQ(test_support::call("claude_send", {{"chatId", "x"}, {"prompt", "hello"}}).value_or("failed"), json(nullptr));
  cli_engine::cancel("x");
  // A cancelled turn resolves without an error, so its result counts as true.
  EXPECT_TRUE(x.get());

  cli_engine::cancel("g1");
  cli_engine::cancel("g2");
  // Both turns must have ended before the checks below, since each check expects the settings
  // directory to be empty for all chats.
  EXPECT_TRUE(g1.get());
  EXPECT_TRUE(g2.get());
  expect_nothing_left("g1");
  expect_nothing_left("g2");
  expect_nothing_left("x");
}
