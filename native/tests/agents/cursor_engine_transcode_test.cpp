// The Cursor bridge's lines as common events, compared as JSON text (member order included).
#include "agents/cursor_engine_transcode.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
namespace ct = cursor_engine::transcode;

// One event per line. No events give an empty string, which is how the table below writes "this
// line produces nothing".
std::string text_of(const std::vector<json>& events) {
  std::string out;
  for (auto& e : events) out += (out.empty() ? "" : "\n") + e.dump();
  return out;
}

// The expected assistant event with one text block. Keys are written in sorted order, as dump()
// prints them, and text goes in unescaped, so callers must pass text that needs no JSON escaping.
std::string said(const std::string& id, const std::string& text) {
  return R"({"message":{"content":[{"text":")" + text + R"(","type":"text"}],"id":")" + id + R"("},"type":"assistant"})";
}
// The message is pasted in as raw JSON, so a case can also wrap something that is not an object,
// such as a bare string.
std::string sdk(const std::string& message) { return R"({"type":"sdk","message":)" + message + "}"; }
// run is either empty or a whole member with its trailing comma, such as "run_id":"r", because it
// is placed directly before "message".
std::string assistant(const std::string& run, const std::string& content) {
  return sdk(R"({"type":"assistant",)" + run + R"("message":{"content":)" + content + "}}");
}
// The call id appears twice, on the block and as the id of the message around it.
const std::string TOOL_USE =
    R"({"message":{"content":[{"id":"c1","input":{"command":"ls"},"name":"shell","type":"tool_use"}],"id":"c1"},"type":"assistant"})";
// content is JSON text that brings its own quotes. The completed call's result "hi" is expected as
// the string "\"hi\"", which means the result is shown as JSON, quotes included.
std::string tool_result(const std::string& content, bool error) {
  return R"({"message":{"content":[{"content":)" + content + R"(,"is_error":)" + (error ? "true" : "false") +
         R"(,"tool_use_id":"c1","type":"tool_result"}]},"type":"user"})";
}
// These two carry no "errors" member. Only the fatal lines below expect one, so they spell out
// their result event in full.
const std::string SUCCESS = R"({"is_error":false,"subtype":"success","type":"result"})";
const std::string FAILURE = R"({"is_error":true,"subtype":"error","type":"result"})";

}  // namespace

// Each inner list is one turn whose steps run in order against the same snapshots, so adding,
// removing or moving a step can change what later ones should expect. In the first turn "lo" is
// appended although "Hello" already ends with it, giving "Hellolo", and "!" then makes "Hellolo!".
// When text and tool blocks arrive together, just the text is shown.
TEST(CursorTranscoder, LinesOfOneTurn) {
  struct Step {
    std::string line;
    std::string expected;
  };
  // The second turn shows that a tool call yields its use alone while "running"; completed, failed
  // or without a status, it yields the use and then a result. In the third, letter case matters
  // and differs by line: a status message needs "FINISHED" or "ERROR" in capitals, while a result
  // line fails on lower-case "error" and counts "ERROR" or no status as success. Text after a
  // complete JSON object makes the whole line yield nothing.
  std::vector<std::vector<Step>> turns = {
      {
          // Snapshot merge: a longer text replaces, a beginning changes nothing, a piece appends.
          {assistant(R"("run_id":"r",)", R"([{"type":"text","text":"Hel"}])"), said("r", "Hel")},
          {assistant(R"("run_id":"r",)", R"([{"type":"text","text":"Hello"}])"), said("r", "Hello")},
          {assistant(R"("run_id":"r",)", R"([{"type":"text","text":"Hel"}])"), said("r", "Hello")},
          {assistant(R"("run_id":"r",)", R"([{"type":"text","text":"lo"}])"), said("r", "Hellolo")},
          // Only tool blocks: shown as they are, the map untouched.
          {assistant(R"("run_id":"r",)", R"([{"type":"tool_use","id":"t","name":"n","input":{}}])"),
           R"({"message":{"content":[{"id":"t","input":{},"name":"n","type":"tool_use"}],"id":"r"},"type":"assistant"})"},
          {assistant(R"("run_id":"r",)", R"([{"type":"tool_use","id":"t"},{"type":"text","text":"!"}])"),
           said("r", "Hellolo!")},
          {assistant("", R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])"), said("cursor", "ab")},
          {sdk(R"({"type":"assistant","run_id":"q"})"), R"({"message":{"content":[],"id":"q"},"type":"assistant"})"},
          {assistant(R"("run_id":"q",)", R"("plain")"), R"({"message":{"content":"plain","id":"q"},"type":"assistant"})"},
          {assistant(R"("run_id":"q",)", "[]"), R"({"message":{"content":[],"id":"q"},"type":"assistant"})"},
      },
      {
          {sdk(R"({"type":"tool_call","call_id":"c1","name":"shell","status":"running","args":{"command":"ls"}})"), TOOL_USE},
          {sdk(R"({"type":"tool_call","call_id":"c1","name":"shell","status":"completed","args":{"command":"ls"},"result":"hi"})"),
           TOOL_USE + "\n" + tool_result(R"("\"hi\"")", false)},
          {sdk(R"({"type":"tool_call","call_id":"c1","name":"shell","status":"error","args":{"command":"ls"}})"),
           TOOL_USE + "\n" + tool_result(R"("tool error")", true)},
          {sdk(R"({"type":"tool_call","call_id":"c1","name":"shell","args":{"command":"ls"}})"),
           TOOL_USE + "\n" + tool_result(R"("")", false)},
          {sdk(R"({"type":"tool_call"})"),
           R"({"message":{"content":[{"id":"tool","input":{},"name":"tool","type":"tool_use"}],"id":"tool"},"type":"assistant"})" "\n"
           R"({"message":{"content":[{"content":"","is_error":false,"tool_use_id":"tool","type":"tool_result"}]},"type":"user"})"},
      },
      {
          {sdk(R"({"type":"system","subtype":"init","agent_id":"a1"})"), R"({"session_id":"a1","subtype":"init","type":"system"})"},
          {sdk(R"({"type":"system","subtype":"other","agent_id":"a1"})"), ""},
          {sdk(R"({"type":"status","status":"FINISHED"})"), SUCCESS},
          {sdk(R"({"type":"status","status":"ERROR"})"), FAILURE},
          {sdk(R"({"type":"status","status":"finished"})"), ""},
          {sdk(R"({"type":"status","status":"RUNNING"})"), ""},
          {sdk(R"({"type":"task","text":"plan"})"), said("task", "plan")},
          {sdk(R"({"type":"task","text":""})"), ""},
          {sdk(R"({"type":"thinking","text":"hmm"})"), said("thinking", "hmm")},
          {sdk(R"({"type":"thinking","text":"hmm","run_id":"r"})"), said("r", "hmm")},
          {sdk(R"({"type":"usage"})"), ""},
          {sdk(R"("text")"), ""},
          {R"({"type":"sdk"})", ""},
          {R"({"type":"agent","agentId":"a2"})", R"({"session_id":"a2","subtype":"init","type":"system"})"},
          {R"({"type":"agent"})", R"({"session_id":"","subtype":"init","type":"system"})"},
          {R"({"type":"fatal","message":"bad key"})",
           said("cursor-error", "bad key") + "\n" + R"({"errors":["bad key"],"is_error":true,"subtype":"error","type":"result"})"},
          {R"({"type":"fatal"})", said("cursor-error", "Cursor SDK error") + "\n" +
                                      R"({"errors":["Cursor SDK error"],"is_error":true,"subtype":"error","type":"result"})"},
          {R"({"type":"stderr","text":"warn"})", R"({"text":"warn","type":"stderr"})"},
          {R"({"type":"stderr","text":""})", ""},
          {R"({"type":"result","status":"error"})", FAILURE},
          {R"({"type":"result","status":"ERROR"})", SUCCESS},
          {R"({"type":"result"})", SUCCESS},
          {"not json", ""},
          {R"({"type":"agent"} x)", ""},
      },
  };
  for (auto& turn : turns) {
    // Fresh for every turn, so that text gathered under an id such as "r" in one list cannot reach
    // the next.
    ct::Snapshots snapshots;
    // The input line is printed on failure, because the steps have no names of their own.
    for (auto& step : turn) EXPECT_EQ(text_of(ct::cursor_line_to_events(step.line, snapshots)), step.expected) << step.line;
  }
}
