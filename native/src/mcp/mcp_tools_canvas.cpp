/*
 * Turns tool calls into actions sent through send_ui_action. The add tools collect their required
 * numbers with coordinates, fill in defaults for the optional ones and confirm through add_shape.
 * The reading tools, canvix_apply and the model tools hand back the reply itself through
 * reply_text. Bad arguments are turned down before anything is sent.
 */
#include "mcp/mcp_tools_canvas.hpp"

#include "mcp/mcp_tools_common.hpp"
#include "mcp/ui_bridge_client.hpp"

namespace mcp_server {
namespace {

using nlohmann::json;

// Required numbers, in order; the first one missing or not a number names itself.
Result<json> coordinates(const json& args, std::initializer_list<const char*> keys) {
  // The keys double as names in the payload, and their order decides which missing one is
  // reported: with both y and w left out, the answer is "y required".
  json payload = json::object();
  for (const char* key : keys) {
    auto v = tool_args::number(args, key);
    if (!v) return fail(std::string(key) + " required");
    payload[key] = *v;  // always a floating-point number on the wire
  }
  return payload;
}

// The fallback applies to a missing or null fill. A given string is passed on without a check of
// its colour syntax.
std::string fill_or(const json& args, const char* fallback) { return tool_args::text(args, "fill").value_or(fallback); }

// Drops the content of the reply and answers with the shape's name, so callers learn that the
// action went through but get no data back.
Result<std::string> add_shape(std::string_view kind, const char* added, json payload) {
  if (auto sent = send_ui_action(kind, payload); !sent) return fail(sent.error());
  return compact(json{{"added", added}, {"ok", true}});
}

Result<std::string> reply_text(std::string_view kind, const json& payload) {
  auto reply = send_ui_action(kind, payload);
  if (!reply) return fail(reply.error());
  return compact(*reply);
}

}  // namespace

Result<std::string> tool_canvix_add_rect(const json& args) {
  auto payload = coordinates(args, {"x", "y", "w", "h"});
  if (!payload) return fail(payload.error());
  (*payload)["fill"] = fill_or(args, "#00e0ff");
  (*payload)["radius"] = tool_args::number(args, "radius").value_or(0.0);
  return add_shape("canvix_add_rect", "rect", std::move(*payload));
}

Result<std::string> tool_canvix_add_ellipse(const json& args) {
  auto payload = coordinates(args, {"x", "y", "w", "h"});
  if (!payload) return fail(payload.error());
  (*payload)["fill"] = fill_or(args, "#00e0ff");
  return add_shape("canvix_add_ellipse", "ellipse", std::move(*payload));
}

Result<std::string> tool_canvix_add_frame(const json& args) {
  auto payload = coordinates(args, {"x", "y", "w", "h"});
  if (!payload) return fail(payload.error());
  (*payload)["fill"] = fill_or(args, "rgba(255,255,255,0.03)");
  return add_shape("canvix_add_frame", "frame", std::move(*payload));
}

// Takes no width or height, unlike the other shapes. Coordinates are checked before the text, so a
// call that lacks both is told about the coordinate first.
Result<std::string> tool_canvix_add_text(const json& args) {
  auto payload = coordinates(args, {"x", "y"});
  if (!payload) return fail(payload.error());
  auto text = tool_args::text(args, "text");
  if (!text) return fail("text required");
  (*payload)["text"] = *text;
  (*payload)["fontSize"] = tool_args::number(args, "fontSize").value_or(24.0);
  (*payload)["fill"] = fill_or(args, "#e6f4ec");
  return add_shape("canvix_add_text", "text", std::move(*payload));
}

Result<std::string> tool_canvix_get_canvas(const json&) { return reply_text("canvix_get_canvas", json::object()); }

Result<std::string> tool_canvix_get_selection(const json&) { return reply_text("canvix_get_selection", json::object()); }

// Checks only that there is a non-empty array; the elements are forwarded as they came. The whole
// batch goes out as one action, and its reply is returned.
Result<std::string> tool_canvix_apply(const json& args) {
  const json* ops = tool_args::array(args, "ops");
  if (!ops) return fail("ops (array) required");
  if (ops->empty()) return fail("ops is empty — nothing to apply");
  return reply_text("canvix_apply", json{{"ops", *ops}});
}

Result<std::string> tool_model_bridge(std::string_view kind, const json& args) { return reply_text(kind, args); }

}  // namespace mcp_server
