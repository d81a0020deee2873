/*
 * Turns one line of bridge output into zero or more events. cursor_line_to_events handles the
 * bridge's own kinds itself and hands the content of "sdk" lines to sdk_message, which branches
 * again on the inner type. The one state is the caller's Snapshots map, changed by merge alone, so
 * the same map has to be passed for all lines of a turn, in their order. Unknown kinds and missing
 * texts give an empty list, not an error.
 */
#include "agents/cursor_engine_transcode.hpp"

#include "agents/output_json.hpp"

namespace cursor_engine::transcode {

using json = nlohmann::json;
namespace tc = cli_engine::transcode;

using output_json::member;
using output_json::text_member;
using output_json::text_or;

namespace {

// An initializer list would copy the event; push_back moves it.
std::vector<json> one(json event) {
  std::vector<json> out;
  out.push_back(std::move(event));
  return out;
}

json result_form_b(bool error) {
  return json{{"type", "result"}, {"subtype", error ? "error" : "success"}, {"is_error", error}};
}

// The stored text under the key, grown by `piece` by the first rule that fits: a longer text
// that starts with it replaces it, a beginning of it changes nothing, anything else is appended.
std::string merge(Snapshots& snapshots, const std::string& key, const std::string& piece) {
  // A new key starts as empty text, which any piece starts with, so the first piece is stored
  // whole.
  std::string& stored = snapshots[key];
  // With "Hel" stored, "Hello" replaces it, "He" leaves it alone, and "lo" is appended to make
  // "Hello".
  if (piece.starts_with(stored))
    stored = piece;
  else if (!stored.starts_with(piece))
    stored += piece;
  return stored;
}

std::vector<json> assistant(const json& message, Snapshots& snapshots) {
  std::string key = text_or(message, "run_id", "cursor");
  json content = json::array();
  auto* inner = member(message, "message");
  auto* raw = inner ? member(*inner, "content") : nullptr;
  if (raw && raw->is_array()) {
    std::string text;
    for (const auto& block : *raw) {
      auto* type = text_member(block, "type");
      auto* t = text_member(block, "text");
      if (type && *type == "text" && t) text += *t;
    }
    // Without text the blocks pass through unchanged and the snapshot is not touched. With text, a
    // single block carrying the run's whole text so far replaces them all, so blocks of other
    // types in that message are dropped.
    if (text.empty())
      content = *raw;
    else
      content = json::array({json{{"type", "text"}, {"text", merge(snapshots, key, text)}}});
  } else if (raw) {
    content = *raw;
  }
  return one(json{{"type", "assistant"}, {"message", {{"id", key}, {"content", std::move(content)}}}});
}

std::vector<json> tool_call(const json& message) {
  std::string id = text_or(message, "call_id", "tool");
  std::string name = text_or(message, "name", "tool");
  auto* args = member(message, "args");
  json input = args ? *args : json::object();
  auto* status = text_member(message, "status");
  // Just "running" announces the call alone; any other status, even a missing one, yields the call
  // together with its outcome.
  if (status && *status == "running") return one(tc::tool_use_event(id, name, std::move(input)));
  auto* result = member(message, "result");
  bool error = status && *status == "error";
  // A result is sent as JSON text, so a string keeps its quotes, and it takes precedence over
  // "tool error".
  std::string outcome = result ? result->dump() : error ? "tool error" : "";
  return tc::tool_pair(id, name, std::move(input), outcome, error);
}

}  // namespace

std::vector<json> error_events(const std::string& error) {
  std::vector<json> out;
  out.push_back(assistant_from_text("cursor-error", error));
  json result = result_form_b(true);
  result["errors"] = json::array({error});
  out.push_back(std::move(result));
  return out;
}

std::vector<json> sdk_message(const json* message, Snapshots& snapshots) {
  if (!message) return {};
  auto* type = text_member(*message, "type");
  if (!type) return {};
  if (*type == "system") {
    auto* subtype = text_member(*message, "subtype");
    if (!subtype || *subtype != "init") return {};
    return one(tc::init_event(text_or(*message, "agent_id", "")));
  }
  if (*type == "status") {
    auto* status = text_member(*message, "status");
    if (status && *status == "FINISHED") return one(result_form_b(false));
    if (status && *status == "ERROR") return one(result_form_b(true));
    return {};
  }
  if (*type == "task") {
    auto* text = text_member(*message, "text");
    if (!text || text->empty()) return {};
    return one(assistant_from_text("task", *text));
  }
  if (*type == "thinking") {
    auto* text = text_member(*message, "text");
    if (!text || text->empty()) return {};
    return one(assistant_from_text(text_or(*message, "run_id", "thinking"), *text));
  }
  if (*type == "assistant") return assistant(*message, snapshots);
  if (*type == "tool_call") return tool_call(*message);
  return {};
}

std::vector<json> cursor_line_to_events(std::string_view line, Snapshots& snapshots) {
  auto value = tc::typed_object(line);
  if (!value) return {};
  const json& v = *value;
  // Relies on typed_object returning only objects whose "type" is a string; get_ref would throw on
  // another type.
  const std::string& type = v["type"].get_ref<const std::string&>();
  if (type == "sdk") return sdk_message(member(v, "message"), snapshots);
  if (type == "agent") return one(tc::init_event(text_or(v, "agentId", "")));
  if (type == "fatal") return error_events(text_or(v, "message", "Cursor SDK error"));
  if (type == "stderr") {
    auto* text = text_member(v, "text");
    if (!text || text->empty()) return {};
    return one(tc::stderr_event(*text));
  }
  if (type == "result") {
    auto* status = text_member(v, "status");
    // A missing status counts as success. The bridge writes "error" in lower case, unlike the
    // SDK's "ERROR" above.
    return one(result_form_b(status && *status == "error"));
  }
  return {};
}

}  // namespace cursor_engine::transcode
