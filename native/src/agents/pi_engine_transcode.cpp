/*
 * Translates the JSON output of a pi run into event objects, one line per call. The line's type
 * decides the answer, and a call gives back one object or none. What has to outlast a line sits in
 * the caller's state: a session line sets the id, text deltas grow the text and turn ends add to
 * the cost. The agent_end line reads the id and the cost back, so lines must come in order and
 * with the same state.
 */
#include "agents/pi_engine_transcode.hpp"

#include <cmath>

#include "agents/output_json.hpp"
#include "agents/turn_process.hpp"

namespace pi_engine::transcode {

using json = nlohmann::json;

using output_json::member;
using output_json::text_or;

std::vector<json> pi_line_to_events(std::string_view line, PiState& state) {
  json v = output_json::parse_line(line);
  if (v.is_discarded() || !v.is_object()) return {};
  auto* type_member = member(v, "type");
  if (!type_member || !type_member->is_string()) return {};
  const std::string& type = type_member->get_ref<const std::string&>();

  if (type == "session") {
    std::string id = text_or(v, "id", "");
    state.session_id = id;
    return {json{{"kind", "init"}, {"sessionId", id}}};
  }
  if (type == "message_update") {
    auto* ev = member(v, "assistantMessageEvent");
    if (!ev) return {};
    auto* ev_type = member(*ev, "type");
    if (!ev_type || !ev_type->is_string() || ev_type->get_ref<const std::string&>() != "text_delta") return {};
    auto* delta = member(*ev, "delta");
    if (!delta || !delta->is_string()) return {json{{"kind", "assistant"}, {"text", state.text}}};
    // The text of a run that writes without end stops at the cap, with the mark after it.
    if (state.cut) return {};
    const auto& more = delta->get_ref<const std::string&>();
    // The text is still within the cap here, because a cut run has returned above, so the
    // subtraction cannot wrap. A delta that does not fit is dropped whole rather than split inside
    // a character.
    if (more.size() > turn_process::MAX_TURN_OUTPUT - state.text.size()) {
      state.text += "\n\n" + turn_process::cut_mark();
      state.cut = true;
    } else {
      state.text += more;
    }
    return {json{{"kind", "assistant"}, {"text", state.text}}};
  }
  if (type == "tool_execution_start") {
    auto* args = member(v, "args");
    return {json{{"kind", "tool_use"},
                 {"id", text_or(v, "toolCallId", "tool")},
                 {"name", text_or(v, "toolName", "tool")},
                 {"input", args ? *args : json::object()}}};
  }
  if (type == "tool_execution_end") {
    std::string content;
    if (auto* result = member(v, "result")) content = result->is_string() ? result->get<std::string>() : result->dump();
    auto* is_error = member(v, "isError");
    return {json{{"kind", "tool_result"},
                 {"id", text_or(v, "toolCallId", "tool")},
                 {"content", content},
                 {"isError", is_error && is_error->is_boolean() && is_error->get<bool>()}}};
  }
  if (type == "turn_end") {
    const json* at = &v;
    // Walks down message.usage.cost.total; a missing step leaves the sum as it was.
    for (const char* key : {"message", "usage", "cost", "total"}) {
      at = member(*at, key);
      if (!at) return {};
    }
    if (at->is_number()) state.cost += at->get<double>();
    return {};
  }
  if (type == "agent_end") {
    // JSON has no infinity or NaN, so such a sum is sent as null.
    return {json{{"kind", "result"},
                 {"sessionId", state.session_id.value_or("")},
                 {"cost", std::isfinite(state.cost) ? json(state.cost) : json(nullptr)}}};
  }
  return {};
}

}  // namespace pi_engine::transcode
