// Inline edits through the dispatcher as the page calls them, with the fake `claude` on the
// search path acting out the child's stream.
#include "providers/inline_edit.hpp"

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "agents/fake_claude.hpp"
#include "claude_peer.hpp"
#include "test_paths.hpp"
#include "core/events.hpp"
#include "workspace/claude_cli.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::EnvVar;

// The text is compared byte for byte with what the child read, so a changed line end or a missing
// last newline in a fixture file counts as a difference.
std::string fixture(const char* name) {
  return test_support::read_file(fs::path(test_paths::FIXTURES) / "inline_edit" / name);
}

// One line of the child's stream as the fake prints it: a text delta wrapped in a stream_event.
// The tests dump it to a single line, since a newline inside the text is escaped by the JSON
// writer.
json delta(const std::string& text) {
  return {{"type", "stream_event"},
          {"event", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}};
}
// A complete message with one text block for each string, so that {"x", "yz"} makes two blocks and
// shows whether the reader joins them to "xyz".
json assistant(std::vector<std::string> texts) {
  json content = json::array();
  for (auto& t : texts) content.push_back({{"type", "text"}, {"text", t}});
  return {{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", content}}}};
}

// A valid context with the five required fields. The optional extraContext is left out, and tests
// that need it, or need a broken context, change a copy.
const json CTX = {{"path", "/work/src/main.ts"},
                  {"language", "typescript"},
                  {"selectionText", "let a = 1"},
                  {"contextBefore", "// head\nlet x = 0;"},
                  {"contextAfter", "\nexport {}"}};

struct Event {
  std::string name;
  json payload;
};

// Drives one command at a time, or two at once through std::async, against the fake child. The
// fake leaves its arguments, input and process ids in record_, while the events come in through
// the sink and pile up in events_ for the whole test. Nothing clears that list between runs.
class InlineEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_claude::install(test_support::home());
    record_.dir = test_support::fresh_dir("claude-record");
    set_env("FAKE_CLAUDE_RECORD", record_.dir.string());
    // The default scenario prints the file named by replay(). A test that wants another one sets
    // the variable again before it starts the child.
    set_env("FAKE_CLAUDE_SCENARIO", "replay");
    // A run on a second thread emits through this sink while the test's thread waits or reads, so
    // the list is changed under the mutex and the waiters are woken.
    events::set_sink([this](const std::string& name, const json& payload) {
      std::lock_guard lock(m_);
      events_.push_back({name, payload});
      cv_.notify_all();
    });
  }
  // The sink holds `this`, so it has to go before the fixture is destroyed.
  void TearDown() override { events::set_sink(nullptr); }

  // Keeps the setting in env_ for the rest of the test instead of ending it with this call. The
  // same name may be set again, as the scenarios are, and the next child then gets the later
  // value.
  void set_env(const char* name, std::optional<std::string> value) {
    env_.emplace_back(std::make_unique<EnvVar>(name, std::move(value)));
  }

  // The fake prints these lines, and `err` on standard error.
  void replay(const std::vector<std::string>& lines, const std::string& err = "") {
    // Each replay has a directory of its own, so a later one does not rewrite the file an earlier
    // child reads. Each line gets its newline, the last one too, and an empty list gives an empty
    // file: a child that prints nothing.
    auto file = test_support::fresh_dir("replay") / "stdout";
    std::string text;
    for (auto& l : lines) text += l + "\n";
    test_support::write_file(file, text);
    set_env("FAKE_CLAUDE_STDOUT_FILE", file.string());
    set_env("FAKE_CLAUDE_STDERR", err);
  }

  // Fills in only what the caller left out and blocks until the command has its outcome. "mode" is
  // not filled in, so a plain run() also shows what happens without it.
  Result<json> run(json args = json::object()) {
    if (!args.contains("streamId")) args["streamId"] = "s1";
    if (!args.contains("prompt")) args["prompt"] = "make it const";
    if (!args.contains("ctx")) args["ctx"] = CTX;
    return test_support::call("inline_edit_run", std::move(args));
  }

  // A copy taken under the lock, so callers can walk it while a run still adds events.
  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  // "name text" for each event, the text being the payload's text or message.
  std::vector<std::string> summary() {
    // Also checks that each event names stream "s1", so it suits only tests whose events all carry
    // that id. An event with neither text nor message is its bare name, as "inline:done".
    std::vector<std::string> out;
    for (auto& e : events()) {
      EXPECT_EQ(e.payload["streamId"], "s1");
      std::string s = e.name;
      if (e.payload.contains("text")) s += " " + e.payload["text"].get<std::string>();
      if (e.payload.contains("message")) s += " " + e.payload["message"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
  // The predicate looks through all events so far, so one that came before the call counts and is
  // not missed. For the same reason it cannot wait for a second event of the same name. After 60
  // seconds it answers false.
  bool wait_event(const std::string& name) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(events_.begin(), events_.end(), [&](auto& e) { return e.name == name; });
    });
  }

  fake_claude::Record record_;

 private:
  std::vector<std::unique_ptr<EnvVar>> env_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

using V = std::vector<std::string>;

}  // namespace

// The fence goes only if it opens the text and closes it, with nothing but line ends outside. A
// blank is enough to keep it: " ```\nx\n```" and "```\nx\n``` " come back unchanged, and so does
// an opening fence that is never closed. Inside, only the line end before the closing fence is
// taken, so the second case keeps the indent of "  a" and its empty line.
TEST(StripCodeFences, RemovesOnlyAFenceAroundTheWholeText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"```ts\nlet b = 1\n```\n", "let b = 1"},
      {"\r\n\n```\n  a\n\nb\r\n```\r\n\n", "  a\n\nb"},
      {"```\n```", ""},
      {"```\n\n```\n", ""},
      {"Note:\n```\nx\n```", "Note:\n```\nx\n```"},
      {" ```\nx\n```", " ```\nx\n```"},
      {"```\nx\n``` ", "```\nx\n``` "},
      {"```ts", "```ts"},
      {"```ts\n", "```ts\n"},
      {"```ts\nx", "```ts\nx"},
      {"plain", "plain"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(inline_edit::strip_code_fences(c.in), c.out) << c.in;
}

// Four contexts against recorded prompts: with extra context, in ask mode, with extra context of
// white space alone, and with every field empty. A change of wording in the prompt needs new
// fixture files.
TEST(InlineEditPrompt, WholePromptsAsTheChildReadsThem) {
  auto ctx = *inline_edit::read_ctx(CTX);
  auto with_extra = ctx;
  with_extra.extraContext = "\n  fn()";
  auto blank_extra = ctx;
  blank_extra.extraContext = " \n\t\n ";
  inline_edit::InlineEditCtx empty;
  struct Case {
    inline_edit::InlineEditCtx ctx;
    std::string prompt;
    bool ask;
    const char* fixture;
  } cases[] = {
      {with_extra, "make it const", false, "edit.txt"},
      {ctx, "why a let?", true, "ask.txt"},
      {blank_extra, "make it const", false, "blank_extra.txt"},
      {empty, "", false, "empty_path.txt"},
  };
  for (auto& c : cases) EXPECT_EQ(inline_edit::full_prompt(c.ctx, c.prompt, c.ask), fixture(c.fixture)) << c.fixture;
  // These count bytes. A change to either system text that alters its length has to change the
  // number here as well.
  EXPECT_EQ(inline_edit::EDIT_SYSTEM.size(), 302u);
  EXPECT_EQ(inline_edit::ASK_SYSTEM.size(), 256u);
}

// A trailing slash or "/." is passed over, so "a/b/" and "a/b/." both show "b". Where no name is
// left, as for "/", "a/.." and ".", the path is shown whole, and an empty path shows nothing.
TEST(InlineEditPrompt, FileNameIsThePathsLastComponent) {
  struct Case {
    const char* path;
    const char* shown;
  } cases[] = {{"/a/b/main.rs", "main.rs"}, {"main.rs", "main.rs"}, {"a/b/", "b"},   {"a/b/.", "b"},
               {"", ""},                    {"/", "/"},              {"a/..", "a/.."}, {".", "."}};
  for (auto& c : cases) {
    inline_edit::InlineEditCtx ctx;
    ctx.path = c.path;
    auto message = inline_edit::build_user_message(ctx, "p", false);
    // The next label belongs to the comparison: it proves that the name ends there, which "File:
    // main.rs" alone would not.
    EXPECT_TRUE(message.starts_with(std::string("File: ") + c.shown + "\nLanguage: ")) << c.path << ": " << message;
  }
}

TEST_F(InlineEdit, TheChildGetsThePromptOnItsInputAndRunsWithoutToolsOrKeys) {
  // Both variables are set in this process, so the child would inherit them if the run did not
  // take them out. The checks on its environment below depend on that.
  set_env("ANTHROPIC_API_KEY", "sk-from-the-app");
  set_env("ANTHROPIC_AUTH_TOKEN", "token-from-the-app");
  replay({delta("const a = 1").dump()});
  json ctx = CTX;
  ctx["extraContext"] = "\n  fn()";
  // A field the context does not know is ignored: the prompt must still equal the fixture.
  ctx["unknownKey"] = 5;
  ASSERT_EQ(run({{"ctx", ctx}}).value(), json(nullptr));

  EXPECT_EQ(record_.stdin_text(), fixture("edit.txt"));
  // The whole command line in order. The empty string after --tools is an argument of its own;
  // without it the option would take the next one as its value.
  EXPECT_EQ(record_.args(), (V{"--print", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                               "--tools", "", "--strict-mcp-config", "--model", "claude-opus-4-8"}));
  auto env = record_.env();
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(env.contains("ANTHROPIC_AUTH_TOKEN"));
  EXPECT_EQ(env["PATH"], claude_cli::augmented_path());
  // The child reports a path with symbolic links resolved, so the expected one is resolved too.
  EXPECT_EQ(record_.text("cwd"), fs::canonical(test_support::home()).string());
  // A group of its own, so a cancel reaches everything it started.
  EXPECT_EQ(record_.text("pgid"), record_.text("pid"));
  EXPECT_EQ(summary(), (V{"inline:delta const a = 1", "inline:final const a = 1", "inline:done"}));
}

// A context may also come as an array in the order path, language, selectionText, contextBefore,
// contextAfter, extraContext. Five elements or six are accepted, and a null in the sixth place
// means the same as leaving it out.
TEST_F(InlineEdit, ContextsAsObjectOrArray) {
  const json ok[] = {
      json::array({"a.ts", "ts", "sel", "before", "after"}),
      json::array({"a.ts", "ts", "sel", "before", "after", nullptr}),
      json::array({"a.ts", "ts", "sel", "before", "after", "\n  fn()"}),
  };
  for (auto& ctx : ok) {
    replay({delta("x").dump()});
    EXPECT_EQ(run({{"ctx", ctx}}).value(), json(nullptr)) << ctx;
    // The expected prompt comes from the object form of the same values, so both forms have to be
    // read alike. With five elements, json() supplies the null for extraContext.
    auto expected = *inline_edit::read_ctx(json{{"path", "a.ts"},
                                                 {"language", "ts"},
                                                 {"selectionText", "sel"},
                                                 {"contextBefore", "before"},
                                                 {"contextAfter", "after"},
                                                 {"extraContext", ctx.size() == 6 ? ctx[5] : json()}});
    EXPECT_EQ(record_.stdin_text(), inline_edit::full_prompt(expected, "make it const", false));
  }

  // Refused before anything runs: no event, no child, the stream id stays free.
  const std::string prefix = "invalid args `ctx` for command `inline_edit_run`: ";
  // The first three bad contexts each carry one fault in an otherwise valid object, so the message
  // can only come from that fault. The others are arrays of a wrong length or type, and a bare
  // string.
  json missing = CTX;
  missing.erase("contextAfter");
  json wrong = CTX;
  wrong["language"] = 5;
  json bad_extra = CTX;
  bad_extra["extraContext"] = json::array();
  struct Bad {
    json ctx;
    std::string error;
  } bad[] = {
      {missing, "missing field `contextAfter`"},
      {wrong, "invalid type: integer `5`, expected a string"},
      {bad_extra, "invalid type: sequence, expected a string"},
      {json::array({"a", "b", "c", "d"}), "invalid length 4, expected struct InlineEditCtx with 6 elements"},
      {json::array({"a", "b", "c", "d", "e", "f", "g"}), "invalid length 7, expected fewer elements in array"},
      {json::array({"a", "b", "c", "d", true}), "invalid type: boolean `true`, expected a string"},
      {"a.ts", "invalid type: string \"a.ts\", expected struct InlineEditCtx"},
  };
  // The runs above left their record behind. Without removing the pid file, started() could not
  // tell an old child from a new one.
  fs::remove(record_.dir / "pid");
  std::size_t before = events().size();
  for (auto& c : bad) {
    auto r = run({{"ctx", c.ctx}});
    // An unexpected success turns into the word "resolved", so the failure shows both sides as
    // text instead of reading an error that is not there.
    EXPECT_EQ(r ? "resolved" : r.error(), prefix + c.error);
  }
  EXPECT_FALSE(record_.started());
  EXPECT_EQ(events().size(), before);
  // An entry left here would make the next run with this id fail as already running.
  EXPECT_FALSE(inline_edit::STREAMS.contains("s1"));
}

// The mode is compared exactly: "Ask" and " ask" give an edit just as "edit" does. The null case
// stands for an argument that is not sent at all.
TEST_F(InlineEdit, OnlyAskSelectsAskMode) {
  struct Case {
    json mode;
    bool ask;
  } cases[] = {{"ask", true}, {"Ask", false}, {"edit", false}, {" ask", false}, {nullptr, false}};
  for (auto& c : cases) {
    replay({delta("x").dump()});
    json args = {{"prompt", "why a let?"}};
    if (!c.mode.is_null()) args["mode"] = c.mode;
    ASSERT_EQ(run(args).value(), json(nullptr));
    auto ctx = *inline_edit::read_ctx(CTX);
    EXPECT_EQ(record_.stdin_text(), inline_edit::full_prompt(ctx, "why a let?", c.ask)) << c.mode;
  }
  // The last case sent no mode, so the record still holds the prompt of a run without one.
  EXPECT_EQ(record_.stdin_text(), inline_edit::full_prompt(*inline_edit::read_ctx(CTX), "why a let?", false));
  replay({delta("x").dump()});
  ASSERT_EQ(run({{"prompt", "why a let?"}, {"mode", "ask"}}).value(), json(nullptr));
  // The loop compares with full_prompt, which is the code under test; this compares with a
  // recorded text.
  EXPECT_EQ(record_.stdin_text(), fixture("ask.txt"));
}

// Two texts compete: the deltas joined, and the longest complete message. The message wins when it
// is at least as long, so "abc" against "xyz" gives "xyz". Length is in bytes: "éé" has 4 and
// beats "abc" with 3, though it has fewer characters. The fence is taken off the winner only,
// while the deltas go out as they came. If nothing is left the run fails.
TEST_F(InlineEdit, TheFinalTextIsTheLongerOfStreamAndMessageWithoutItsFence) {
  // The text in the result line must not turn up in any event, and a stream with nothing but this
  // line counts as empty.
  auto result = json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "ignored"}}.dump();
  struct Case {
    std::vector<std::string> lines;
    std::string err;
    V events;
  } cases[] = {
      // Deltas, then the complete message of the same text: the fence goes.
      {{R"({"type":"system","subtype":"init"})", delta("```js\n").dump(), delta("const a = 1;\n").dump(),
        delta("```\n").dump(), assistant({"```js\nconst a = 1;\n```\n"}).dump(), result},
       "",
       {"inline:delta ```js\n", "inline:delta const a = 1;\n", "inline:delta ```\n", "inline:final const a = 1;",
        "inline:done"}},
      // Only deltas.
      {{delta("a").dump(), delta("b").dump()}, "", {"inline:delta a", "inline:delta b", "inline:final ab", "inline:done"}},
      // A tie goes to the message; of several messages the longest counts, blocks joined.
      {{delta("abc").dump(), assistant({"x", "yz"}).dump(), assistant({"q"}).dump()},
       "",
       {"inline:delta abc", "inline:final xyz", "inline:done"}},
      {{assistant({"short"}).dump(), assistant({"longer one"}).dump(), assistant({"mid"}).dump()},
       "",
       {"inline:final longer one", "inline:done"}},
      // The stream is longer than the message.
      {{delta("streamed text").dump(), assistant({"msg"}).dump()},
       "",
       {"inline:delta streamed text", "inline:final streamed text", "inline:done"}},
      // Lines of other shapes leave no trace; lengths count bytes of UTF-8.
      {{"not json", "", "[1,2]", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}}})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":5}}})",
        R"({"type":"assistant","message":{"content":[]}})", R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})",
        delta("éé").dump(), assistant({"abc"}).dump()},
       "",
       {"inline:delta éé", "inline:final éé", "inline:done"}},
      // Nothing left once the fence is gone, or nothing at all: standard error, trimmed, or a text of ours.
      {{delta("```\n```").dump()}, "", {"inline:delta ```\n```", "inline:error claude returned no output"}},
      {{result}, "  \n Invalid API key · Please run /login \n", {"inline:error Invalid API key · Please run /login"}},
      {{}, "", {"inline:error claude returned no output"}},
  };
  for (auto& c : cases) {
    replay(c.lines, c.err);
    // Events of earlier cases stay in the list under the same stream id, so only those past this
    // point belong to the case.
    auto before = events().size();
    auto r = run();
    auto all = summary();
    V got(all.begin() + before, all.end());
    EXPECT_EQ(got, c.events);
    // A failure is told twice, as the last event and as the command's error, and the two texts
    // must agree. The name and the blank after it are cut off before comparing.
    if (c.events.back().starts_with("inline:error"))
      EXPECT_EQ(r ? "resolved" : r.error(), c.events.back().substr(std::string("inline:error ").size()));
    else
      EXPECT_EQ(r.value(), json(nullptr));
  }
  EXPECT_FALSE(inline_edit::STREAMS.contains("s1"));
}

// With text in hand, neither exit code 3 nor the warning on standard error turns the run into a
// failure. Standard error is used only when no text came, as in the cases above.
TEST_F(InlineEdit, AFailingChildStillYieldsItsText) {
  replay({delta("done anyway").dump()}, "warning\n");
  set_env("FAKE_CLAUDE_EXIT", "3");
  EXPECT_EQ(run().value(), json(nullptr));
  EXPECT_EQ(summary(), (V{"inline:delta done anyway", "inline:final done anyway", "inline:done"}));
}

// The child prints "partial" and then hangs with a process of its own, so the run ends only
// because of the cancel.
TEST_F(InlineEdit, ACancelEndsTheRunSilentlyAndKillsItsGroup) {
  set_env("FAKE_CLAUDE_SCENARIO", "delta-hang");
  // The run blocks its caller, so it gets a thread of its own and this one stays free to cancel.
  auto running = std::async(std::launch::async, [this] { return run(); });
  // Once the delta is here the id is registered and the child has been read, so the cancel meets a
  // run in full course.
  ASSERT_TRUE(wait_event("inline:delta"));
  // The id is taken while the run lasts: a second run is refused without an event.
  auto second = run();
  EXPECT_EQ(second ? "resolved" : second.error(), "An inline edit is already running for this stream");
  EXPECT_EQ(test_support::call("inline_edit_cancel", {{"streamId", "s1"}}).value(), json(nullptr));
  auto r = running.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json(nullptr));
  // Neither "inline:final" nor "inline:done" follows, although there was text to deliver. The
  // refused second run added nothing either.
  EXPECT_EQ(summary(), (V{"inline:delta partial"}));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("pid"))));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("sleeper"))));
  EXPECT_FALSE(inline_edit::STREAMS.contains("s1"));
  // Cancelling an id without a run changes nothing.
  EXPECT_EQ(test_support::call("inline_edit_cancel", {{"streamId", "nobody"}}).value(), json(nullptr));
}

// A cancel frees the id at once, before the old child has ended, so two runs can share the id for
// a moment. Each must then end without touching the other.
TEST_F(InlineEdit, ACancelledIdServesANewRunWhileTheOldOneEnds) {
  set_env("FAKE_CLAUDE_SCENARIO", "delta-hang");
  auto first = std::async(std::launch::async, [this] { return run(); });
  ASSERT_TRUE(wait_event("inline:delta"));
  inline_edit::cancel("s1");
  // Whichever order the two take, the old run must not remove the new run's entry.
  auto first_pid = std::stoi(record_.text("pid"));
  // The first child is already running, so the changed environment reaches only the second.
  set_env("FAKE_CLAUDE_SCENARIO", "replay");
  replay({delta("second").dump()});
  auto second = run();
  EXPECT_EQ(first.get().value(), json(nullptr));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(fake_claude::wait_gone(first_pid));
  // The old run adds nothing after its "partial", and its text does not leak into the final text
  // of the new one.
  EXPECT_EQ(summary(), (V{"inline:delta partial", "inline:delta second", "inline:final second", "inline:done"}));
}

TEST_F(InlineEdit, ReadErrorsAndStartFailuresEndTheRunWithAnError) {
  // Output that is not UTF-8, from a child that would sleep on: the whole group goes.
  set_env("FAKE_CLAUDE_SCENARIO", "badstdout");
  auto r = run();
  EXPECT_EQ(r ? "resolved" : r.error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(summary().back(), "inline:error stream did not contain valid UTF-8");
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("pid"))));
  // The sleeper is a separate process; killing the child alone would leave it behind.
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("sleeper"))));
  EXPECT_FALSE(inline_edit::STREAMS.contains("s1"));

  // No `claude` along the search path.
  fs::remove(test_support::home() / ".local/bin/claude");
  auto missing = run();
  const std::string text = "failed to spawn `claude` — is the CLI on PATH? (No such file or directory)";
  EXPECT_EQ(missing ? "resolved" : missing.error(), text);
  EXPECT_EQ(summary().back(), "inline:error " + text);
  // A run that never got a child must still give its id back.
  EXPECT_FALSE(inline_edit::STREAMS.contains("s1"));
}

TEST_F(InlineEdit, FloodsOnStandardErrorAndBackgroundProcessesEndWithTheRun) {
  // 1 MiB on standard error before any output, then only a result line: the run neither blocks
  // nor keeps more than the end of it, which starts after the bytes that were not UTF-8.
  set_env("FAKE_CLAUDE_SCENARIO", "badstderr");
  auto r = run();
  ASSERT_FALSE(r);
  // Of the 1 MiB at most the last 65,536 bytes are kept. The lower bound of 61,440 leaves up to 4
  // KiB for what is dropped at the front, and the check after it finds only the filler and its
  // line ends.
  EXPECT_LE(r.error().size(), 64u * 1024);
  EXPECT_GT(r.error().size(), 60u * 1024);
  EXPECT_EQ(r.error().find_first_not_of("x\n"), std::string::npos);

  // A background process that keeps the pipes open does not hold the run, and goes with it.
  set_env("FAKE_CLAUDE_SCENARIO", "grandchild");
  EXPECT_EQ(run().value(), json(nullptr));
  auto all = summary();
  // Guards the index below, which would wrap round on a list with fewer than two events.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], "inline:final Reading \"notes.md\" — one moment.");
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("sleeper"))));
}

// Unlike a cancel, kill_all does not mark the runs as cancelled. They see their child's output end
// and finish in the usual way, so "partial" becomes the final text and "inline:done" follows.
TEST_F(InlineEdit, TheExitStepKillsTheGroupsOfRunningChildren) {
  set_env("FAKE_CLAUDE_SCENARIO", "delta-hang");
  auto running = std::async(std::launch::async, [this] { return run(); });
  ASSERT_TRUE(wait_event("inline:delta"));
  inline_edit::kill_all();
  // The run ends as the child's output does, with what it streamed.
  EXPECT_EQ(running.get().value(), json(nullptr));
  EXPECT_EQ(summary(), (V{"inline:delta partial", "inline:final partial", "inline:done"}));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("sleeper"))));
}

// The claude tool itself, its answer coming from the loopback stand-in.
TEST(InlineEditPeer, TheClaudeToolItselfStreamsTheEdit) { claude_peer::run_inside("InlineEditPeerInside.*"); }

// A suite of its own, so the outer test's filter picks out this one alone. run_inside looks for "1
// test" passed, so a second test in this suite would fail it.
class InlineEditPeerInside : public InlineEdit {};

TEST_F(InlineEditPeerInside, DeltasThenTheTextWithoutItsFence) {
  if (!claude_peer::inside()) GTEST_SKIP() << "runs inside the loopback-only namespace of InlineEditPeer";
  set_env("ANTHROPIC_API_KEY", "sk-from-the-app");
  const std::string text = "```js\nconst a = 1;\n```\n";
  // Puts the real tool in the place of the fake that SetUp installed, so it has to be made before
  // the run.
  claude_peer::StandIn standin(text);
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  auto all = summary();
  ASSERT_GE(all.size(), 3u);
  std::string streamed;
  // The last two events are the final text and "inline:done"; everything before them has to be a
  // delta. How the tool cuts the text is left open, only the joined pieces count. Adding 2 to the
  // index avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 2 < all.size(); ++i) {
    ASSERT_TRUE(all[i].starts_with("inline:delta ")) << all[i];
    streamed += all[i].substr(std::string("inline:delta ").size());
  }
  EXPECT_EQ(streamed, text);
  EXPECT_EQ(all[all.size() - 2], "inline:final const a = 1;");
  EXPECT_EQ(all.back(), "inline:done");
  standin.expect_plain_message_requests();
}
