/*
 * Parses a line and looks up members, each lookup built on the one before, so a wrong shape ends
 * as null or the fallback.
 */
#include "agents/output_json.hpp"

#include "util/json_read.hpp"

namespace output_json {

nlohmann::json parse_line(std::string_view line) {
  return json_read::parse_or_discarded(line);
}

// The pointer leads into `obj` and is valid only while that value lives unchanged.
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
