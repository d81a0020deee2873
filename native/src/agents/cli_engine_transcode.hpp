#pragma once
// The Codex and Gemini tools' JSON lines as events of the Claude Code stream shape, which the
// page reads for every engine; also the event builders the Cursor bridge's transcoder shares.
// Every object is a plain json map, so its members come out sorted by name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace cli_engine::transcode {

// The two events of a finished tool call: the call as an assistant message, then its outcome.
std::vector<nlohmann::json> tool_pair(const std::string& call_id, const std::string& tool_name, nlohmann::json input,
                                      const std::string& outcome, bool is_error);
// The first half alone, for a tool whose call and outcome arrive apart.
nlohmann::json tool_use_event(const std::string& call_id, const std::string& tool_name, nlohmann::json input);
// The second half alone.
nlohmann::json tool_result_event(const std::string& call_id, const std::string& outcome, bool is_error);
// A plain text message without "textMode".
nlohmann::json assistant_from_text(const std::string& id, const std::string& text);
// A text message that carries its whole text so far ("textMode": "snapshot").
nlohmann::json assistant_snapshot(const std::string& id, const std::string& text);
nlohmann::json init_event(const std::string& session_id);
nlohmann::json result_event(const std::string& session_id);
nlohmann::json stderr_event(const std::string& text);

// The line as a JSON object with a text "type", or nothing: garbage, arrays, values nested too
// deep to write out safely and objects followed by anything but white space give nothing.
std::optional<nlohmann::json> typed_object(std::string_view line);

// Codex: the slot holds the thread id of the last "thread.started" line.
std::vector<nlohmann::json> codex_line_to_events(std::string_view line, std::optional<std::string>& thread_id);

// Gemini: one turn's state, fresh for every turn.
struct GeminiState {
  std::string text;                       // the current message's text so far
  std::optional<std::string> session_id;  // from the last "init" line
  std::uint64_t message_index = 0;        // the current message's id is "g_msg_" and this
  bool after_tool = false;                // a tool call came since the current text began
};
std::vector<nlohmann::json> gemini_line_to_events(std::string_view line, GeminiState& state);
// The text a "message" line carries.
std::string gemini_message_text(const nlohmann::json& line);

}  // namespace cli_engine::transcode
