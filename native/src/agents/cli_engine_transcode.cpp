/*
 * Each output line is parsed, its "type" picks a branch, and the branch builds zero, one or two
 * events. Lines that do not parse or have an unknown type vanish without an error. Codex text is
 * passed on as it comes in finished items, so the only state there is the thread id; Gemini text
 * may come in pieces, so its state gathers them into snapshots. Lines must be fed in the order
 * they were printed, with one state for the whole turn, because the closing result event repeats
 * the id stored earlier.
 */
#include "agents/cli_engine_transcode.hpp"

#include <limits>

#include "agents/output_json.hpp"

namespace cli_engine::transcode {

using json = nlohmann::json;

using output_json::member;
using output_json::text_member;
using output_json::text_or;

namespace {

// A signed 64-bit integer; fractions, texts and larger unsigned numbers count as absent.
std::optional<std::int64_t> int64_member(const json& obj, const char* key) {
  auto* v = member(obj, key);
  if (!v) return std::nullopt;
  // The parser stores non-negative integers as unsigned and negative ones as signed, and
  // is_number_integer is true for both, so the two kinds are read apart. 7 takes the unsigned
  // branch, -1 the signed one, and 9223372036854775808 is one too large and gives nothing.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::int64_t(u);
  }
  return std::nullopt;
}

// The boolean true at "/result/<key>" of the item.
bool result_flag(const json& item, const char* key) {
  auto* result = member(item, "result");
  auto* v = result ? member(*result, key) : nullptr;
  return v && v->is_boolean() && v->get<bool>();
}

std::vector<json> one(json event) {
  std::vector<json> out;
  out.push_back(std::move(event));
  return out;
}

std::vector<json> codex_item(const json& item) {
  std::string id = text_or(item, "id", "item");
  auto* type = text_member(item, "type");
  if (!type) return {};
  if (*type == "agent_message") return one(assistant_snapshot(id, text_or(item, "text", "")));
  if (*type == "command_execution") {
    // Without a usable exit code the call counts as 0 and shows as "exit 0" with no error. A code
    // of 2 gives "exit 2" with is_error true.
    auto code = int64_member(item, "exit_code").value_or(0);
    return tool_pair(id, "shell", json{{"command", text_or(item, "command", "")}}, "exit " + std::to_string(code),
                     code != 0);
  }
  if (*type == "mcp_tool_call") {
    auto* args = member(item, "arguments");
    json input = args ? *args : json::object();
    auto* error = member(item, "error");
    auto* result = member(item, "result");
    // An error's message wins over the result; with neither, the outcome stays empty and both
    // events are still sent.
    std::string outcome;
    if (error && text_member(*error, "message"))
      outcome = *text_member(*error, "message");
    else if (result)
      outcome = result->dump();
    // The first sign found decides: a non-null error, then a true flag in the result, then the
    // status. At that last step "completed" means success and any other text failure; without a
    // status the call counts as successful.
    bool failed;
    if (error && !error->is_null())
      failed = true;
    else if (result_flag(item, "isError") || result_flag(item, "is_error"))
      failed = true;
    else if (auto* status = text_member(item, "status"))
      failed = *status != "completed";
    else
      failed = false;
    return tool_pair(id, text_or(item, "tool", "tool"), std::move(input), outcome, failed);
  }
  if (*type == "error") return one(stderr_event(text_or(item, "message", "error")));
  return {};
}

}  // namespace

json tool_use_event(const std::string& call_id, const std::string& tool_name, json input) {
  json block{{"type", "tool_use"}, {"id", call_id}, {"name", tool_name}, {"input", std::move(input)}};
  return json{{"type", "assistant"}, {"message", {{"id", call_id}, {"content", json::array({std::move(block)})}}}};
}

json tool_result_event(const std::string& call_id, const std::string& outcome, bool is_error) {
  // tool_use_id has to equal the id in the tool_use block, since it links the outcome to its call.
  json block{{"type", "tool_result"}, {"tool_use_id", call_id}, {"content", outcome}, {"is_error", is_error}};
  return json{{"type", "user"}, {"message", {{"content", json::array({std::move(block)})}}}};
}

std::vector<json> tool_pair(const std::string& call_id, const std::string& tool_name, json input,
                            const std::string& outcome, bool is_error) {
  std::vector<json> out;
  out.push_back(tool_use_event(call_id, tool_name, std::move(input)));
  out.push_back(tool_result_event(call_id, outcome, is_error));
  return out;
}

json assistant_from_text(const std::string& id, const std::string& text) {
  json block{{"type", "text"}, {"text", text}};
  return json{{"type", "assistant"}, {"message", {{"id", id}, {"content", json::array({std::move(block)})}}}};
}

json assistant_snapshot(const std::string& id, const std::string& text) {
  json event = assistant_from_text(id, text);
  event["textMode"] = "snapshot";
  return event;
}

json init_event(const std::string& session_id) {
  return json{{"type", "system"}, {"subtype", "init"}, {"session_id", session_id}};
}

json result_event(const std::string& session_id) {
  return json{{"type", "result"}, {"total_cost_usd", 0}, {"session_id", session_id}};
}

json stderr_event(const std::string& text) { return json{{"type", "stderr"}, {"text", text}}; }

std::optional<json> typed_object(std::string_view line) {
  json value = output_json::parse_line(line);
  if (value.is_discarded() || !value.is_object() || !text_member(value, "type")) return std::nullopt;
  return value;
}

std::vector<json> codex_line_to_events(std::string_view line, std::optional<std::string>& thread_id) {
  auto value = typed_object(line);
  if (!value) return {};
  // typed_object has proved that "type" is a text, so get_ref cannot throw. The reference points
  // into value, which must stay alive and unchanged while type is used.
  const std::string& type = (*value)["type"].get_ref<const std::string&>();
  if (type == "thread.started") {
    std::string id = text_or(*value, "thread_id", "");
    thread_id = id;
    return one(init_event(id));
  }
  if (type == "turn.completed") return one(result_event(thread_id.value_or("")));
  if (type == "turn.failed") {
    auto* error = member(*value, "error");
    auto* message = error ? text_member(*error, "message") : nullptr;
    return one(stderr_event(message ? *message : "turn failed"));
  }
  if (type == "error") return one(stderr_event(text_or(*value, "message", "error")));
  // Other item stages are ignored, so a command appears once, with its call and outcome together.
  if (type == "item.completed") {
    auto* item = member(*value, "item");
    if (!item) return {};
    return codex_item(*item);
  }
  return {};
}

std::string gemini_message_text(const json& line) {
  if (auto* message = member(line, "message")) {
    if (auto* content = member(*message, "content"); content && content->is_array()) {
      std::string joined;
      for (const auto& part : *content)
        if (auto* t = text_member(part, "text")) joined += *t;
      // When the parts held no text, the line's own text members are tried next.
      if (!joined.empty()) return joined;
    }
  }
  if (auto* content = text_member(line, "content")) return *content;
  if (auto* text = text_member(line, "text")) return *text;
  return {};
}

std::vector<json> gemini_line_to_events(std::string_view line, GeminiState& state) {
  auto value = typed_object(line);
  if (!value) return {};
  const json& v = *value;
  const std::string& type = v["type"].get_ref<const std::string&>();
  if (type == "init") {
    auto* id = text_member(v, "session_id");
    if (!id) id = text_member(v, "sessionId");
    std::string session = id ? *id : std::string();
    state.session_id = session;
    return one(init_event(session));
  }
  if (type == "message") {
    auto* role = text_member(v, "role");
    if (!role)
      if (auto* message = member(v, "message")) role = text_member(*message, "role");
    if (role && *role == "user") return {};
    std::string piece = gemini_message_text(v);
    // Leaving before the after_tool step keeps an empty message from using up a new index.
    if (piece.empty()) return {};
    // Text after a tool call opens a new message. Deltas "Hel" and "lo" give g_msg_0 with "Hel",
    // then g_msg_0 with "Hello"; after a tool call, a delta "Ok" gives g_msg_1 with "Ok". A piece
    // that is not a delta replaces the text under the current id.
    if (state.after_tool) {
      ++state.message_index;
      state.text.clear();
      state.after_tool = false;
    }
    auto* delta = member(v, "delta");
    if (delta && delta->is_boolean() && delta->get<bool>())
      state.text += piece;
    else
      state.text = std::move(piece);
    return one(assistant_snapshot("g_msg_" + std::to_string(state.message_index), state.text));
  }
  if (type == "tool_use") {
    // Only the flag is set here; the index moves with the next text, so several calls in a row
    // start just one new message.
    state.after_tool = true;
    json input = json::object();
    if (auto* in = member(v, "input"))
      input = *in;
    else if (auto* args = member(v, "arguments"))
      input = *args;
    // Calls and outcomes without an id share the fallback "g_tool", so they still match.
    return one(tool_use_event(text_or(v, "id", "g_tool"), text_or(v, "name", "tool"), std::move(input)));
  }
  if (type == "tool_result") {
    auto* id = text_member(v, "tool_use_id");
    if (!id) id = text_member(v, "id");
    std::string outcome;
    // Structured content becomes its JSON text, because the event carries the outcome as a string.
    if (auto* content = member(v, "content")) outcome = content->is_string() ? content->get<std::string>() : content->dump();
    auto* is_error = member(v, "is_error");
    return one(tool_result_event(id ? *id : "g_tool", outcome, is_error && is_error->is_boolean() && is_error->get<bool>()));
  }
  if (type == "error") {
    auto* message = text_member(v, "message");
    if (!message) message = text_member(v, "error");
    return one(stderr_event(message ? *message : "error"));
  }
  if (type == "result") return one(result_event(state.session_id.value_or("")));
  return {};
}

}  // namespace cli_engine::transcode
