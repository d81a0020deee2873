#include "agents/output_json.hpp"

#include "util/json_read.hpp"

namespace output_json {

namespace {

// Brackets within strings do not count.
bool nested_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_DEPTH) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

nlohmann::json parse_line(std::string_view line) {
  if (nested_too_deep(line)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return json_read::parse_or_discarded(line);
}

const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* text_member(const nlohmann::json& obj, const char* key) {
  auto* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::string text_or(const nlohmann::json& obj, const char* key, std::string fallback) {
  auto* v = text_member(obj, key);
  return v ? *v : fallback;
}

}  // namespace output_json
