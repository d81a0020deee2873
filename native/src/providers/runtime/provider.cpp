/*
 * Turns JSON into chat records strictly, and gives the adapters small lookups for reading provider
 * replies. read_history calls read_msg for each element, which reads tool calls through
 * read_tool_call; the first bad value ends the whole read and its message is passed up unchanged.
 * The lookups are lenient instead: a missing or mistyped step gives zero or nothing, never an
 * error.
 */
#include "providers/runtime/provider.hpp"

#include "util/text.hpp"

namespace runtime::provider {

using nlohmann::json;

namespace {

// Describes a value for an error message: scalars with their content, as in integer `5`, but
// arrays and objects by type alone, so messages stay short.
std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& v, const char* expected) {
  return "invalid type: " + kind_of(v) + ", expected " + expected;
}

Result<std::string> read_string(const json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Null reads as no value; a member that is absent altogether is handled by the caller.
Result<std::optional<std::string>> read_opt_string(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Null gives no list, while an empty array gives a list that is present but empty. One bad call
// fails them all.
Result<std::optional<std::vector<ToolCall>>> read_opt_calls(const json& v) {
  if (v.is_null()) return std::optional<std::vector<ToolCall>>{};
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<ToolCall> calls;
  for (auto& c : v) {
    auto call = read_tool_call(c);
    if (!call) return std::unexpected(call.error());
    calls.push_back(std::move(*call));
  }
  return std::optional<std::vector<ToolCall>>(std::move(calls));
}

}  // namespace

Result<ToolCall> read_tool_call(const json& value) {
  ToolCall call;
  if (value.is_array()) {
    if (value.size() != 3) return fail("invalid length " + std::to_string(value.size()) + ", expected struct ToolCall with 3 elements");
    // The pointers stand in the declared order of the members, so position i of the array fills
    // field i.
    std::string* fields[] = {&call.id, &call.name, &call.arguments};
    for (std::size_t i = 0; i < 3; ++i) {
      auto s = read_string(value[i]);
      if (!s) return std::unexpected(s.error());
      *fields[i] = std::move(*s);
    }
    return call;
  }
  if (!value.is_object()) return fail(invalid_type(value, "struct ToolCall"));
  // The first letter of the key picks the target field, so a key added here needs a distinct
  // letter and its own branch. Missing fields are reported in this order: {} names "id".
  for (const char* key : {"id", "name", "arguments"}) {
    auto it = value.find(key);
    if (it == value.end()) return fail(std::string("missing field `") + key + "`");
    auto s = read_string(*it);
    if (!s) return std::unexpected(s.error());
    (key[0] == 'i' ? call.id : key[0] == 'n' ? call.name : call.arguments) = std::move(*s);
  }
  return call;
}

Result<Msg> read_msg(const json& value) {
  Msg msg;
  if (value.is_array()) {
    // Role and content are required and the last three may be left off, so ["user","hi"] is a
    // whole message.
    if (value.size() < 2 || value.size() > 5)
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct Msg with 5 elements");
    for (std::size_t i = 0; i < value.size(); ++i) {
      const json& v = value[i];
      Status ok;
      // Positions 0 and 1 are role and content, 2 the tool calls, 3 the tool call ID and 4 the
      // name.
      if (i < 2) {
        auto s = read_string(v);
        if (!s) return std::unexpected(s.error());
        (i == 0 ? msg.role : msg.content) = std::move(*s);
      } else if (i == 2) {
        auto c = read_opt_calls(v);
        if (!c) return std::unexpected(c.error());
        msg.tool_calls = std::move(*c);
      } else {
        auto s = read_opt_string(v);
        if (!s) return std::unexpected(s.error());
        (i == 3 ? msg.tool_call_id : msg.name) = std::move(*s);
      }
    }
    return msg;
  }
  if (!value.is_object()) return fail(invalid_type(value, "struct Msg"));
  for (const char* key : {"role", "content"}) {
    auto it = value.find(key);
    if (it == value.end()) return fail(std::string("missing field `") + key + "`");
    auto s = read_string(*it);
    if (!s) return std::unexpected(s.error());
    (key[0] == 'r' ? msg.role : msg.content) = std::move(*s);
  }
  if (auto it = value.find("tool_calls"); it != value.end()) {
    auto c = read_opt_calls(*it);
    if (!c) return std::unexpected(c.error());
    msg.tool_calls = std::move(*c);
  }
  // Absent and null both leave the field unset. The first letter again selects the field.
  for (const char* key : {"tool_call_id", "name"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    auto s = read_opt_string(*it);
    if (!s) return std::unexpected(s.error());
    (key[0] == 't' ? msg.tool_call_id : msg.name) = std::move(*s);
  }
  return msg;
}

// All or nothing: no partial history is returned. An empty array gives an empty history.
Result<std::vector<Msg>> read_history(const json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<Msg> out;
  out.reserve(value.size());
  for (auto& v : value) {
    auto m = read_msg(v);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

// A value that is not an object has no members to find and so gives 0 as well.
std::uint64_t count_or_zero(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  // Unsigned values are read first, as those above the signed 64-bit maximum would not survive the
  // signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    // -1 gives 0. A float such as 3.0 is not an integer to the parser and falls through to 0 too.
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

// Taking null lets lookups be chained without a check between them. The result points into the
// document and lasts only as long as it does.
const json* member(const json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// Only the first element is looked at; an empty list gives nothing.
const json* first_of(const json& object, const char* list, const char* key) {
  const json* l = member(&object, list);
  if (!l || !l->is_array() || l->empty()) return nullptr;
  return member(&(*l)[0], key);
}

// "data: {}" gives "{}", while "data:" alone and "event: x" give nothing. An end marker such as
// "[DONE]" is returned like any other payload.
std::optional<std::string> data_payload(std::string_view line) {
  std::string t = text::trim(line);
  if (t.size() < 5 || !t.starts_with("data:")) return std::nullopt;
  std::string rest = text::trim(std::string_view(t).substr(5));
  if (rest.empty()) return std::nullopt;
  return rest;
}

}  // namespace runtime::provider
