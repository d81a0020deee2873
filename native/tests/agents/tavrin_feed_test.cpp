// The board's feed of an agent's stream-json output, its one-line cut, and the activity log's
// cuts and ids.
#include "agents/tavrin_feed.hpp"

#include <gtest/gtest.h>

#include "agents/tavrin_store.hpp"
#include "agents/turn_process.hpp"
#include "scanlark/scanlark_website.hpp"
#include "store/migrations.hpp"
#include "test_support.hpp"

namespace {

using nlohmann::json;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class Feed : public ::testing::Test {
 protected:
  void SetUp() override { tavrin::set_one_line(scanlark_website::truncate_one_line); }
};

}  // namespace

TEST(TruncateOneLine, CollapsesWhiteSpaceAndCutsAt72Characters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a \n\t b  ", "a b"},
      {"", ""},
      {" \n\t ", ""},
      {"no\u00a0break\u3000ideographic\u2028line", "no break ideographic line"},
      {repeat("x", 72), repeat("x", 72)},
      {repeat("x", 73), repeat("x", 72) + "…"},
      // Characters, not bytes: two-byte characters stay whole.
      {repeat("é", 72), repeat("é", 72)},
      {repeat("é", 73), repeat("é", 72) + "…"},
      {"  " + repeat("ab ", 30), repeat("ab ", 24) + "…"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (auto& c : cases) EXPECT_EQ(scanlark_website::truncate_one_line(c.in), c.out) << c.in;
}

TEST_F(Feed, ToolUsesBecomeOneLineEachByIdOrByNameAndSummary) {
  auto assistant = [](json blocks) { return json{{"type", "assistant"}, {"message", {{"content", blocks}}}}; };
  auto use = [](json fields) {
    fields["type"] = "tool_use";
    return fields;
  };
  struct Case {
    json input;
    bool has_input;  // false: the block has no "input" at all
    std::string line;
  } cases[] = {
      {{{"command", "ls   -la\n /tmp"}, {"path", "p"}}, true, "▸ Bash  ls -la /tmp"},
      // The first of the keys that is a string with something in it.
      {{{"command", "   "}, {"query", 3}, {"file_path", "/a/b"}, {"pattern", "x+"}}, true, "▸ Bash  x+"},
      {{{"title", "T"}, {"description", "D"}}, true, "▸ Bash  D"},
      {json::object(), true, "▸ Bash"},
      {nullptr, true, "▸ Bash"},
      {nullptr, false, "▸ Bash"},
      {{{"b", {1, 2}}, {"a", "z"}}, true, R"(▸ Bash  {"a":"z","b":[1,2]})"},
      {"just text", true, R"(▸ Bash  "just text")"},
      {{{"command", repeat("y", 80)}}, true, "▸ Bash  " + repeat("y", 72) + "…"},
  };
  for (auto& c : cases) {
    json block = use({{"id", "t"}, {"name", "Bash"}});
    if (c.has_input) block["input"] = c.input;
    tavrin::AgentFeed feed;
    EXPECT_TRUE(feed.take(assistant(json::array({block}))));
    EXPECT_EQ(feed.text(), c.line) << c.input.dump();
  }

  // Names after the last "__"; one line per id, or per name and summary without an id.
  tavrin::AgentFeed feed;
  EXPECT_TRUE(feed.take(assistant({use({{"id", "a"}, {"name", "mcp__vorne__vorne_read_note"}, {"input", {{"title", "Plan"}}}}),
                                   use({{"name", "Read"}, {"input", {{"path", "x"}}}}),
                                   use({{"input", json::object()}})})));
  EXPECT_FALSE(feed.take(assistant({use({{"id", "a"}, {"name", "other"}}), use({{"name", "Read"}, {"input", {{"path", "x"}}}})})));
  EXPECT_TRUE(feed.take(assistant({use({{"name", "Read"}, {"input", {{"path", "y"}}}})})));
  EXPECT_EQ(feed.text(), "▸ vorne_read_note  Plan\n▸ Read  x\n▸ tool\n▸ Read  y");

  // Failed results name the tool of their id, else "tool".
  auto user = [](json blocks) { return json{{"type", "user"}, {"message", {{"content", blocks}}}}; };
  EXPECT_TRUE(feed.take(user({{{"type", "tool_result"}, {"tool_use_id", "a"}, {"is_error", true}, {"content", " not\nfound "}},
                              {{"type", "tool_result"}, {"tool_use_id", "b"}, {"is_error", false}, {"content", "fine"}},
                              {{"type", "tool_result"},
                               {"tool_use_id", "zz"},
                               {"is_error", true},
                               {"content", {{{"type", "text"}, {"text", "one"}}, {{"type", "image"}}, {{"text", "two"}}}}},
                              {{"type", "tool_result"}, {"is_error", true}}})));
  EXPECT_FALSE(feed.take(user({{{"type", "tool_result"}, {"tool_use_id", "a"}, {"content", "no flag"}}})));
  EXPECT_EQ(feed.text(),
            "▸ vorne_read_note  Plan\n▸ Read  x\n▸ tool\n▸ Read  y\n"
            "  ✗ vorne_read_note failed — not found\n  ✗ tool failed — one two\n  ✗ tool failed");
}

TEST_F(Feed, TextsResultsAndSessionsSettleTheEnd) {
  struct Case {
    std::vector<std::string> lines;
    std::string text;    // the feed last announced
    std::string output;  // the feed stored at the end
    std::optional<std::string> error;
    bool paused;
    std::optional<std::string> session;
  } cases[] = {
      {{R"({"type":"system","session_id":"s1"})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"  one "},{"type":"text","text":"two  "}]}})",
        "not json", R"([1,2])", R"({"type":"result","subtype":"success","result":"Done.","session_id":"s2"})"},
       "one \n\ntwo", "Done.", std::nullopt, false, "s2"},
      // Without a result text the latest assistant text stands; a later one replaces it.
      {{R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"1","name":"Grep","input":{"pattern":"a"}},{"type":"text","text":"first"}]}})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"second"}]}})",
        R"({"type":"result","subtype":"success","result":""})"},
       "▸ Grep  a\n\nsecond", "▸ Grep  a\n\nsecond", std::nullopt, false, std::nullopt},
      {{R"({"type":"result","subtype":"error_max_turns","is_error":true,"result":"r"})"}, "", "r", std::nullopt, true,
       std::nullopt},
      {{R"({"type":"result","is_error":true,"result":"boom","api_error_status":"429"})"}, "", "boom", "boom", false,
       std::nullopt},
      {{R"({"type":"result","is_error":true,"api_error_status":"overloaded"})"}, "", "", "overloaded", false,
       std::nullopt},
      {{R"({"type":"result","subtype":"error_during_execution","is_error":true})"}, "", "", "agent error (error_during_execution)",
       false, std::nullopt},
      {{R"({"type":"result","subtype":"error_during_execution"})"}, "", "", "agent error (error_during_execution)", false,
       std::nullopt},
      {{R"({"type":"result","is_error":true,"subtype":7})"}, "", "", "agent error (error)", false, std::nullopt},
      {{R"({"type":"result","is_error":false,"subtype":"success"})", R"({"session_id":5})"}, "", "", std::nullopt, false,
       std::nullopt},
  };
  for (auto& c : cases) {
    tavrin::AgentFeed feed;
    for (auto& l : c.lines) feed.take_line(l);
    EXPECT_EQ(feed.text(), c.text) << c.lines.front();
    EXPECT_EQ(feed.output(), c.output) << c.lines.front();
    EXPECT_EQ(feed.error(), c.error) << c.lines.front();
    EXPECT_EQ(feed.paused(), c.paused) << c.lines.front();
    EXPECT_EQ(feed.session_id(), c.session) << c.lines.front();
  }

  // A line nested too deep to write out again is no output of the tool.
  tavrin::AgentFeed deep;
  std::string input = repeat("[", 100000) + repeat("]", 100000);
  EXPECT_FALSE(deep.take_line(R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":)" + input + "}]}}"));
  EXPECT_EQ(deep.text(), "");
}

// The tools a run was refused are named once each, from the tool errors and from the result's
// list; a tool that failed for another reason is no refusal.
TEST_F(Feed, RefusedToolsAreNamed) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> refused;
  } cases[] = {
      {{R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"1","name":"Bash","input":{"command":"ls"}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"1","is_error":true,"content":"Claude requested permissions to use Bash, but you haven't granted it yet."}]}})",
        R"({"type":"result","subtype":"success","result":"ok","permission_denials":[{"tool_name":"Bash"},{"tool_name":"mcp__vorne__vorne_write_file"}]})"},
       {"Bash", "vorne_write_file"}},
      {{R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"2","name":"mcp__vorne__vorne_delete_note","input":{}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"2","is_error":true,"content":[{"type":"text","text":"error: Tool is not authorized for this run"}]}]}})"},
       {"vorne_delete_note"}},
      {{R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"3","name":"Read","input":{}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"3","is_error":true,"content":"File does not exist."}]}})",
        R"({"type":"result","subtype":"success","result":"ok","permission_denials":[]})"},
       {}},
  };
  for (auto& c : cases) {
    tavrin::AgentFeed feed;
    for (auto& l : c.lines) feed.take_line(l);
    EXPECT_EQ(feed.refused(), c.refused) << c.lines.back();
    EXPECT_EQ(feed.refusal().has_value(), !c.refused.empty());
  }
}

// A run cut short by a restart starts again told which files it had already changed.
TEST_F(Feed, ARunCutShortNamesTheFilesItChanged) {
  std::string feed = "▸ Read  src/a.ts\n▸ Edit  src/a.ts\n▸ Bash  npm test\n▸ Write  src/b.ts\n▸ Edit  src/a.ts\n"
                     "  ✗ Edit failed — x\n▸ vorne_apply_edit  /p/c.ts\n\nHalf way.\n✗ interrupted by restart\n";
  EXPECT_EQ(tavrin::files_changed_in_feed(feed), (std::vector<std::string>{"src/a.ts", "src/b.ts", "/p/c.ts"}));
  EXPECT_EQ(tavrin::prompt_after_interruption(feed, "Fix it"),
            "Your previous run of this task was cut short by a restart of the app after it had already changed these "
            "files:\n- src/a.ts\n- src/b.ts\n- /p/c.ts\nLook at their current state first and build on it; do not "
            "redo what is already done.\n\nFix it");
  EXPECT_EQ(tavrin::prompt_after_interruption("▸ Read  a\n✗ interrupted by restart", "Fix it"),
            "Your previous run of this task was cut short by a restart of the app before it changed any file.\n\nFix it");
  // Any other ending leaves the prompt alone.
  EXPECT_EQ(tavrin::prompt_after_interruption("▸ Edit  a\nDone.", "Fix it"), "Fix it");
}

TEST(ActivityLog, EntriesAreCutAndKeepDistinctIds) {
  EXPECT_EQ(tavrin::activity_id(255, 26), "ff1a");
  EXPECT_EQ(tavrin::activity_id(0, 0), "00");

  auto path = test_support::fresh_dir("activity") / "vorne.db";
  auto conn = db::open(path, db::OpenMode::CreateOrOpen);
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(migrations::apply(*conn));
  std::string title = "line one\n" + repeat("t", 191) + repeat("ü", 50);  // 250 characters
  std::string summary = "  a\n\n b\t" + repeat("ß ", 500);
  tavrin::log_activity(*conn, "agent.done", title, summary, "task-1");
  tavrin::log_activity(*conn, "agent.done", "second", "s", "task-1");

  auto r = test_support::run({"sqlite3", "-json", path.string(),
                              "SELECT id, source, kind, title, summary, ref_id FROM activity_log ORDER BY rowid"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto rows = json::parse(r.out);
  ASSERT_EQ(rows.size(), 2u) << "two entries of one millisecond both stored";
  EXPECT_NE(rows[0]["id"], rows[1]["id"]);
  EXPECT_EQ(rows[0]["title"], "line one\n" + repeat("t", 191));
  EXPECT_EQ(rows[0]["summary"], "a b " + repeat("ß ", 198));
  EXPECT_EQ(rows[0]["source"], "tavrin");
  EXPECT_EQ(rows[0]["kind"], "agent.done");
  EXPECT_EQ(rows[0]["ref_id"], "task-1");
  EXPECT_EQ(rows[1]["title"], "second");
}

// An agent that writes without end: the feed stops at the cap with the mark, and what comes
// after it neither grows the feed nor is announced; a reply too long for what is left is cut too.
TEST_F(Feed, AFloodStopsAtTheCapWithTheMark) {
  const std::string mark = "\n\noutput cut at 16 MB";
  tavrin::AgentFeed feed;
  // Each line "▸ <tool's long name>" is about 1 KB: 16 MB holds about 16,000 of them.
  std::string name = repeat("n", 1000);
  int n = 0;
  auto next = [&] {
    json use = {{"type", "tool_use"}, {"id", std::to_string(n++)}, {"name", name}};
    return feed.take(json{{"type", "assistant"}, {"message", {{"content", json::array({use})}}}});
  };
  // Every line is announced up to the one the mark replaces; the next is dropped.
  while (next()) ASSERT_LT(n, 40000) << "the feed was never cut";
  std::string at_cut = feed.text();
  ASSERT_TRUE(at_cut.ends_with(mark));
  EXPECT_LE(at_cut.size(), turn_process::MAX_TURN_OUTPUT + mark.size());
  EXPECT_GT(at_cut.size(), turn_process::MAX_TURN_OUTPUT - 2000);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(next());
  json failed = {{"type", "user"},
                 {"message", {{"content", {{{"type", "tool_result"}, {"tool_use_id", "1"}, {"is_error", true}, {"content", "x"}}}}}}};
  EXPECT_FALSE(feed.take(failed));
  EXPECT_EQ(feed.text(), at_cut);
  EXPECT_EQ(feed.output(), at_cut);

  // A reply longer than the cap, with a two-byte character across it, is cut where a character
  // starts.
  tavrin::AgentFeed reply;
  std::string text = "a" + repeat("é", int(turn_process::MAX_TURN_OUTPUT));
  ASSERT_TRUE(reply.take(json{{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}}));
  std::string shown = reply.text();
  ASSERT_TRUE(shown.ends_with(mark));
  std::string body = shown.substr(0, shown.size() - mark.size());
  EXPECT_EQ(body.size(), turn_process::MAX_TURN_OUTPUT - 1);
  EXPECT_EQ(body, text.substr(0, body.size()));
}
