// The Codex and Gemini transcoders, the diagnostics the exit text quotes and the reviewed
// version rule. Events are compared as JSON text, member order included.
#include "agents/cli_engine_transcode.hpp"

#include <gtest/gtest.h>

#include "agents/cli_engine.hpp"
#include "fake_cli.hpp"

namespace {

using nlohmann::json;
namespace tc = cli_engine::transcode;

// No events give "", which is how the tables write a line that is ignored. nlohmann::json keeps
// object keys sorted, so an expected text has to list its members alphabetically.
std::string text_of(const std::vector<json>& events) {
  std::string out;
  for (auto& e : events) out += (out.empty() ? "" : "\n") + e.dump();
  return out;
}

// The input is pasted in as finished JSON text, so callers pass {"command":"ls"} or null. The id
// goes in twice, on the tool block and on the message around it.
std::string use(const std::string& id, const std::string& name, const std::string& input) {
  return R"({"message":{"content":[{"id":")" + id + R"(","input":)" + input + R"(,"name":")" + name +
         R"(","type":"tool_use"}],"id":")" + id + R"("},"type":"assistant"})";
}
// content_json brings its own quotes: R"("exit 0")" puts the string "exit 0" in the event. An
// outcome that is an object is expected as a string holding its dump, with the inner quotes
// escaped.
std::string result(const std::string& id, const std::string& content_json, bool is_error) {
  return R"({"message":{"content":[{"content":)" + content_json + R"(,"is_error":)" + (is_error ? "true" : "false") +
         R"(,"tool_use_id":")" + id + R"(","type":"tool_result"}]},"type":"user"})";
}
// The text goes between quotes unescaped, so a quote or backslash would have to arrive already
// escaped.
std::string snapshot(const std::string& id, const std::string& text) {
  return R"({"message":{"content":[{"text":")" + text + R"(","type":"text"}],"id":")" + id +
         R"("},"textMode":"snapshot","type":"assistant"})";
}

}  // namespace

// Values of the wrong type fall back instead of failing: a numeric message becomes "error", and
// the exit codes 2.5, 18446744073709551615 (too large for a signed 64-bit integer) and "3" are
// reported as exit 0 without error, while -1 is kept and marks an error. A completed command or
// MCP call yields two events, the call and its result, under one id; "item" is used when the line
// has none.
TEST(CodexTranscoder, EachLineAsTheCommonEvents) {
  struct Case {
    const char* line;
    std::string expected;
  } cases[] = {
      {R"({"type":"thread.started","thread_id":"t1"})", R"({"session_id":"t1","subtype":"init","type":"system"})"},
      {R"({"type":"thread.started"})", R"({"session_id":"","subtype":"init","type":"system"})"},
      {R"({"type":"turn.completed","usage":{}})", R"({"session_id":"","total_cost_usd":0,"type":"result"})"},
      {R"({"type":"turn.failed","error":{"message":"gone"}})", R"({"text":"gone","type":"stderr"})"},
      {R"({"type":"turn.failed","error":"gone"})", R"({"text":"turn failed","type":"stderr"})"},
      {R"({"type":"error","message":7})", R"({"text":"error","type":"stderr"})"},
      {R"({"type":"item.completed","item":{"type":"agent_message"}})", snapshot("item", "")},
      {R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"hi"}})", snapshot("m", "hi")},
      {R"({"type":"item.completed","item":{"id":"c","type":"command_execution","command":"ls","exit_code":0}})",
       use("c", "shell", R"({"command":"ls"})") + "\n" + result("c", R"("exit 0")", false)},
      {R"({"type":"item.completed","item":{"id":"c","type":"command_execution","command":"ls","exit_code":-1}})",
       use("c", "shell", R"({"command":"ls"})") + "\n" + result("c", R"("exit -1")", true)},
      {R"({"type":"item.completed","item":{"id":"c","type":"command_execution","exit_code":2.5}})",
       use("c", "shell", R"({"command":""})") + "\n" + result("c", R"("exit 0")", false)},
      {R"({"type":"item.completed","item":{"type":"command_execution","exit_code":18446744073709551615}})",
       use("item", "shell", R"({"command":""})") + "\n" + result("item", R"("exit 0")", false)},
      {R"({"type":"item.completed","item":{"id":"c","type":"command_execution","exit_code":"3"}})",
       use("c", "shell", R"({"command":""})") + "\n" + result("c", R"("exit 0")", false)},
      // MCP outcomes: failed without error or result; isError in the result; a text result keeps
      // its quotes; the error message wins over a result; a null error and a null result.
      {R"({"type":"item.completed","item":{"id":"p","type":"mcp_tool_call","tool":"t","status":"failed"}})",
       use("p", "t", "{}") + "\n" + result("p", R"("")", true)},
      {R"({"type":"item.completed","item":{"id":"p","type":"mcp_tool_call","status":"completed","result":{"isError":true}}})",
       use("p", "tool", "{}") + "\n" + result("p", R"("{\"isError\":true}")", true)},
      {R"({"type":"item.completed","item":{"id":"p","type":"mcp_tool_call","arguments":null,"result":"hi","status":"completed"}})",
       use("p", "tool", "null") + "\n" + result("p", R"("\"hi\"")", false)},
      {R"({"type":"item.completed","item":{"id":"p","type":"mcp_tool_call","arguments":[1],"error":{"message":"denied"},"result":1}})",
       use("p", "tool", "[1]") + "\n" + result("p", R"("denied")", true)},
      {R"({"type":"item.completed","item":{"id":"p","type":"mcp_tool_call","error":null,"result":null,"status":"completed"}})",
       use("p", "tool", "{}") + "\n" + result("p", R"("null")", false)},
      {R"({"type":"item.completed","item":{"id":"p","type":"mcp_tool_call","result":{"is_error":true}}})",
       use("p", "tool", "{}") + "\n" + result("p", R"("{\"is_error\":true}")", true)},
      {R"({"type":"item.completed","item":{"id":"e","type":"error","message":"bad"}})", R"({"text":"bad","type":"stderr"})"},
      {R"(  {"type":"error","message":"spaced"}  )", R"({"text":"spaced","type":"stderr"})"},
      // Nothing: unknown kinds, items without a type, garbage.
      {R"({"type":"turn.started"})", ""},
      {R"({"type":"item.started","item":{"id":"m","type":"agent_message","text":"x"}})", ""},
      {R"({"type":"item.completed","item":{"id":"r","type":"reasoning","text":"x"}})", ""},
      {R"({"type":"item.completed","item":{"id":"r"}})", ""},
      {R"({"type":"item.completed"})", ""},
      {"", ""},
      {"plain text", ""},
      {"[1,2]", ""},
      {R"({"message":"no type"})", ""},
      {R"({"type":"error"} trailing)", ""},
      {R"({"type":"item.completed","item":{"id":"half")", ""},
  };
  for (auto& c : cases) {
    // A new slot for each line keeps the cases independent: turn.completed expects an empty
    // session_id although an earlier case reported thread t1.
    std::optional<std::string> slot;
    EXPECT_EQ(text_of(tc::codex_line_to_events(c.line, slot)), c.expected) << c.line;
  }
}

// The slot is the memory between lines: thread.started writes it and turn.completed reads it, so
// the lines of one run must share a slot and arrive in order.
TEST(CodexTranscoder, TheThreadIdSlotFeedsTheResult) {
  std::optional<std::string> slot;
  tc::codex_line_to_events(R"({"type":"thread.started","thread_id":"a"})", slot);
  tc::codex_line_to_events(R"({"type":"thread.started","thread_id":"b"})", slot);
  EXPECT_EQ(text_of(tc::codex_line_to_events(R"({"type":"turn.completed"})", slot)),
            R"({"session_id":"b","total_cost_usd":0,"type":"result"})");
  EXPECT_EQ(slot, "b");
  // A line nested too deep to write out again is no event, and leaves the slot alone.
  std::string deep = R"({"type":"thread.started","thread_id":"c","x":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}";
  // The brackets are all closed, so the line is refused for its depth and not for broken syntax.
  EXPECT_TRUE(tc::codex_line_to_events(deep, slot).empty());
  EXPECT_EQ(slot, "b");
  // A million levels the same; a line that nests exactly as deep as the readers allow still counts.
  EXPECT_TRUE(tc::codex_line_to_events(R"({"type":"thread.started","thread_id":"m","x":)" + std::string(1'000'000, '['),
                                       slot).empty());
  // That line breaks off after its opening brackets, and the slot must not pick up m from the
  // readable part before them.
  EXPECT_EQ(slot, "b");
  // The outer object is one level and the 511 arrays inside it bring the depth to 512.
  std::string at_limit = R"({"type":"thread.started","thread_id":"e","x":)" + std::string(511, '[') +
                         std::string(511, ']') + "}";
  EXPECT_FALSE(tc::codex_line_to_events(at_limit, slot).empty());
  EXPECT_EQ(slot, "e");
}

TEST(CodexTranscoder, TheFakesLinesBecomeTheirEvents) {
  // One slot for the whole stream, since the closing result takes its session_id from the thread
  // named at the start.
  std::optional<std::string> slot;
  std::vector<json> all;
  for (auto& line : fake_cli::codex_lines("stream"))
    for (auto& e : tc::codex_line_to_events(line, slot)) all.push_back(e);
  std::vector<std::string> types;
  for (auto& e : all) types.push_back(e["type"]);
  // Four call and result pairs follow the opening event, so index 6 below is the third result and
  // index 8 the fourth.
  EXPECT_EQ(types, (std::vector<std::string>{"system", "assistant", "user", "assistant", "user", "assistant", "user",
                                             "assistant", "user", "assistant", "result"}));
  EXPECT_EQ(all[6].dump(), result("item_2", R"("{\"content\":[{\"text\":\"hi\",\"type\":\"text\"}],\"structured_content\":null}")", false));
  EXPECT_EQ(all[8].dump(), result("item_3", R"("permission denied: vorne_write_file")", true));
  EXPECT_EQ(all.back()["session_id"], "0199a213-81c0-7800-8aa1-bbab2a035a53");
}

// Gemini lines depend on the ones before them, so the cases come as runs. Text with delta is
// appended, and each event holds the full text so far. After a tool line the next text that is not
// empty opens a new message: "two" becomes g_msg_1 without continuing "one", and the four tool
// lines after it raise the number just once, to g_msg_2.
TEST(GeminiTranscoder, TurnsLinesIntoNumberedSnapshots) {
  struct Step {
    const char* line;
    std::string expected;
  };
  // Order matters inside a run. In the second, an is_error of "yes" is not true and counts as no
  // error. In the third, the text parts of a list are joined and win over the outer content; a
  // list without text falls back to content or text. The role is compared exactly, so "User" is
  // not the user. In the last, session_id wins over sessionId.
  std::vector<std::vector<Step>> runs = {
      {
          {R"({"type":"message","content":"He","delta":true})", snapshot("g_msg_0", "He")},
          {R"({"type":"message","content":"ll","delta":true})", snapshot("g_msg_0", "Hell")},
          {R"({"type":"message","content":"o","delta":true})", snapshot("g_msg_0", "Hello")},
          // Without "delta" the text starts over, under the same id.
          {R"({"type":"message","content":"New"})", snapshot("g_msg_0", "New")},
      },
      {
          {R"({"type":"message","text":"one"})", snapshot("g_msg_0", "one")},
          {R"({"type":"tool_use","id":"t1","name":"ls","arguments":null})", use("t1", "ls", "null")},
          {R"({"type":"tool_result","tool_use_id":"t1","content":"ok"})", result("t1", R"("ok")", false)},
          // An empty message after a tool leaves the number until real text comes.
          {R"({"type":"message","content":""})", ""},
          {R"({"type":"message","content":"two","delta":true})", snapshot("g_msg_1", "two")},
          {R"({"type":"tool_use"})", use("g_tool", "tool", "{}")},
          {R"({"type":"tool_result","content":{"a":1},"is_error":true})", result("g_tool", R"("{\"a\":1}")", true)},
          {R"({"type":"tool_result","id":"x","content":null,"is_error":"yes"})", result("x", R"("null")", false)},
          {R"({"type":"tool_result","id":"x"})", result("x", R"("")", false)},
          {R"({"type":"message","content":"three"})", snapshot("g_msg_2", "three")},
      },
      {
          // The user's own lines and other roles.
          {R"({"type":"message","role":"user","content":"mine"})", ""},
          {R"({"type":"message","message":{"role":"user"},"content":"mine"})", ""},
          {R"({"type":"message","role":"User","content":"theirs"})", snapshot("g_msg_0", "theirs")},
          {R"({"type":"message","message":{"content":[{"text":"a"},{"x":1},{"text":"b"}]},"content":"c"})",
           snapshot("g_msg_0", "ab")},
          {R"({"type":"message","message":{"content":[{"x":1}]},"content":"c"})", snapshot("g_msg_0", "c")},
          {R"({"type":"message","message":{"content":[]},"text":"t"})", snapshot("g_msg_0", "t")},
      },
      {
          {R"({"type":"result"})", R"({"session_id":"","total_cost_usd":0,"type":"result"})"},
          {R"({"type":"init","sessionId":"s2"})", R"({"session_id":"s2","subtype":"init","type":"system"})"},
          {R"({"type":"init","session_id":"s3","sessionId":"s2"})", R"({"session_id":"s3","subtype":"init","type":"system"})"},
          {R"({"type":"result"})", R"({"session_id":"s3","total_cost_usd":0,"type":"result"})"},
          {R"({"type":"error","error":"e"})", R"({"text":"e","type":"stderr"})"},
          {R"({"type":"error","message":"m","error":"e"})", R"({"text":"m","type":"stderr"})"},
          {R"({"type":"error"})", R"({"text":"error","type":"stderr"})"},
          {R"({"type":"other"})", ""},
          {"garbage", ""},
      },
  };
  for (auto& run : runs) {
    // A fresh state restarts the numbering at g_msg_0 and forgets the session id.
    tc::GeminiState state;
    for (auto& step : run) EXPECT_EQ(text_of(tc::gemini_line_to_events(step.line, state)), step.expected) << step.line;
  }
}

TEST(CliDiagnostics, ProtocolDiagnosticStderrHeadAndExitText) {
  auto diag = [](json e) { return cli_engine::protocol_diagnostic(e); };
  EXPECT_EQ(diag({{"type", "stderr"}, {"text", R"({"error":{"message":"Quota exceeded"}})"}}), "Quota exceeded");
  // Only a string can be lifted out of error.message; with a number there, the whole text is kept
  // as it came.
  EXPECT_EQ(diag({{"type", "stderr"}, {"text", R"({"error":{"message":1}})"}}), R"({"error":{"message":1}})");
  EXPECT_EQ(diag({{"type", "stderr"}, {"text", "plain"}}), "plain");
  EXPECT_EQ(diag({{"type", "assistant"}, {"text", "x"}}), std::nullopt);
  EXPECT_EQ(diag({{"type", "stderr"}, {"text", 1}}), std::nullopt);
  // Cut by characters, not bytes.
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += "\u00e9";
  // Each é takes two bytes in UTF-8, so the limit of 2048 characters keeps 4096 of the 6000 bytes.
  // A cut by bytes could split a character.
  EXPECT_EQ(*diag({{"type", "stderr"}, {"text", long_text}}), long_text.substr(0, 2 * 2048));

  std::string head;
  cli_engine::collect_stderr_head(head, std::string(20000, 'x'));
  EXPECT_EQ(head, std::string(16384, 'x'));
  // A full head takes nothing more, not even the line end that separates two chunks.
  cli_engine::collect_stderr_head(head, "later");
  EXPECT_EQ(head.size(), 16384u);
  head = "ab";
  cli_engine::collect_stderr_head(head, std::string(20000, 'y'));
  // The separating line end counts towards the limit: 2 + 1 + 16381 = 16384.
  EXPECT_EQ(head, "ab\n" + std::string(16381, 'y'));

  // The flag picks the name, false for Codex and true for Gemini. A protocol diagnostic wins over
  // stderr; without one the trimmed stderr is quoted, and if that is blank the colon goes too.
  EXPECT_EQ(cli_engine::exit_text(false, 1, "Quota exceeded", "ignored"), "Codex CLI exited with code 1: Quota exceeded");
  EXPECT_EQ(cli_engine::exit_text(false, 2, "", " boom\n"), "Codex CLI exited with code 2: boom");
  EXPECT_EQ(cli_engine::exit_text(true, 41, "", " \n"), "Gemini CLI exited with code 41");
}

// Codex passes with 0.154 and Gemini with 0.47, whatever patch number is tried here. White space
// around the version is dropped, U+2003 included, and a leading codex-cli with a single space is
// accepted, for Gemini too. A missing patch number, a pre-release suffix, a second space or
// another name in front is refused.
TEST(CliVersions, OnlyReviewedVersionsRunWithGrants) {
  struct Case {
    bool gemini;
    const char* version;
    bool ok;
  } cases[] = {
      {false, "codex-cli 0.154.0", true},  {false, "0.154.12\n", true},         {false, "0.154.0-beta.1", false},
      {false, "0.154.", false},            {false, "0.155.0", false},           {false, "codex-cli  0.154.0", false},
      {false, "0.47.3", false},            {true, "0.47.0\n", true},            {true, "0.47.3", true},
      {true, "0.48.0", false},             {true, "gemini 0.47.3", false},      {true, "codex-cli 0.47.1", true},
      {false, "\u2003codex-cli 0.154.7\u2003", true}, {false, "", false},
  };
  for (auto& c : cases) EXPECT_EQ(cli_engine::reviewed_restricted_version(c.gemini, c.version), c.ok) << c.version;
}
