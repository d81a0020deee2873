#pragma once
// One line of an agent's output read as a JSON value, and its members, for every engine's
// transcoder.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace output_json {

// Deeper than this, a line is taken for no value: writing a value out again recurses once per
// level, and a line of a few megabytes could nest deep enough to overflow the stack.
inline constexpr int MAX_DEPTH = 512;

// The line's value; discarded when it is no JSON text (a NUL byte counts as text after the
// value) or nests too deep.
nlohmann::json parse_line(std::string_view line);

// The member under `key` of an object; nothing for a missing member or a value that is no object.
const nlohmann::json* member(const nlohmann::json& obj, const char* key);
// The same, only when it is a string.
const std::string* text_member(const nlohmann::json& obj, const char* key);
// The string member's text, else the fallback.
std::string text_or(const nlohmann::json& obj, const char* key, std::string fallback);

}  // namespace output_json
