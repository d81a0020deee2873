#pragma once
// One line of an agent's output read as a JSON value, and its members, for every engine's
// transcoder.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace output_json {

// The line's value; discarded when it is no JSON text (a NUL byte counts as text after the
// value) or nests deeper than json_read::MAX_DEPTH.
nlohmann::json parse_line(std::string_view line);

// The member under `key` of an object; nothing for a missing member or a value that is no object.
const nlohmann::json* member(const nlohmann::json& obj, const char* key);
// The same, only when it is a string.
const std::string* text_member(const nlohmann::json& obj, const char* key);
// The string member's text, else the fallback.
std::string text_or(const nlohmann::json& obj, const char* key, std::string fallback);

}  // namespace output_json
