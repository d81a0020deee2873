#pragma once
// Strict reading of one JSON text. The JSON library takes a NUL byte for the end of its input,
// also within an explicit range, so `{"a":1}` followed by a NUL and anything at all would read
// as one complete value. These readers treat a NUL anywhere as text after the value.
//
// They also refuse text whose arrays and objects nest deeper than MAX_DEPTH: the library reads
// any depth, but copying, comparing and writing a value out recurse once per level, so a few
// hundred kilobytes of brackets from a peer would overflow the stack later.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace json_read {

// The deepest nesting of arrays and objects that any JSON text from outside may have.
inline constexpr int MAX_DEPTH = 512;

// Where the first NUL byte of `text` is, if it has one.
std::optional<size_t> first_nul(std::string_view text);

// Where the first bracket that opens level `limit + 1` is, if `text` nests that deep. Brackets
// within strings do not count; the scan stops there, so its cost does not grow past the limit.
std::optional<size_t> deeper_than(std::string_view text, int limit = MAX_DEPTH);

// "nested deeper than 512 levels": the reason given for refusing such text.
std::string depth_reason();

// The library's own error for text after a value, at the NUL byte `at` of `text`.
nlohmann::json::parse_error nul_error(std::string_view text, size_t at);

// A parse error at the bracket `at` of `text` that opens one level too many; it names the limit.
nlohmann::json::parse_error depth_error(std::string_view text, size_t at);

// Json::parse(text, callback): throws Json::parse_error, also for a NUL byte anywhere in `text`
// and for nesting deeper than MAX_DEPTH.
template <class Json = nlohmann::json>
Json parse(std::string_view text, typename Json::parser_callback_t callback = nullptr) {
  if (auto at = first_nul(text)) throw nul_error(text, *at);
  if (auto at = deeper_than(text)) throw depth_error(text, *at);
  return Json::parse(text.begin(), text.end(), std::move(callback));
}

// Json::parse(text, callback, false): a discarded value for invalid text, a NUL byte anywhere or
// nesting deeper than MAX_DEPTH.
template <class Json = nlohmann::json>
Json parse_or_discarded(std::string_view text, typename Json::parser_callback_t callback = nullptr) {
  if (first_nul(text) || deeper_than(text)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), std::move(callback), false);
}

// The text read for a caller that answers per member: every array or object that opens a level
// past MAX_DEPTH is left out of `value` (discarded when the text is invalid or has a NUL), and
// `cuts` holds, once each, the member keys from the top down `key_depth` levels ("" for an array
// element) under which something was left out.
struct Pruned {
  nlohmann::json value;
  std::vector<std::vector<std::string>> cuts;
};
Pruned parse_pruned(std::string_view text, size_t key_depth);

}  // namespace json_read
