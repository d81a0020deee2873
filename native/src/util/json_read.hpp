#pragma once
// Strict reading of one JSON text. The JSON library takes a NUL byte for the end of its input,
// also within an explicit range, so `{"a":1}` followed by a NUL and anything at all would read
// as one complete value. These readers treat a NUL anywhere as text after the value.
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace json_read {

// Where the first NUL byte of `text` is, if it has one.
std::optional<size_t> first_nul(std::string_view text);

// The library's own error for text after a value, at the NUL byte `at` of `text`.
nlohmann::json::parse_error nul_error(std::string_view text, size_t at);

// Json::parse(text, callback): throws Json::parse_error, also for a NUL byte anywhere in `text`.
template <class Json = nlohmann::json>
Json parse(std::string_view text, typename Json::parser_callback_t callback = nullptr) {
  if (auto at = first_nul(text)) throw nul_error(text, *at);
  return Json::parse(text.begin(), text.end(), std::move(callback));
}

// Json::parse(text, callback, false): a discarded value for invalid text or a NUL byte anywhere.
template <class Json = nlohmann::json>
Json parse_or_discarded(std::string_view text, typename Json::parser_callback_t callback = nullptr) {
  if (first_nul(text)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), std::move(callback), false);
}

}  // namespace json_read
