#pragma once
// Named events to the page. Any thread may emit; the installed sink (the window, or the test
// host) delivers them in emission order. A payload is written as JSON text once, by the emitter,
// so object members reach the page in the order they were written.
#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace events {

// One payload as compact UTF-8 JSON text, valid for the duration of the sink's call.
class Payload {
 public:
  explicit Payload(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }
  // The payload read back, members in their written order; for listeners that look inside.
  nlohmann::ordered_json value() const;
  operator nlohmann::json() const;

 private:
  std::string_view text_;
};

using Sink = std::function<void(const std::string& name, const Payload& payload)>;

// Replaces the sink; with no sink installed events are dropped.
void set_sink(Sink sink);

// Members keep the order in which they were inserted (an initializer list's order).
void emit(std::string_view name, const nlohmann::ordered_json& payload);
// A plain json payload has its members sorted by name.
void emit_json(std::string_view name, const nlohmann::json& payload);
template <class J>
  requires std::same_as<std::remove_cvref_t<J>, nlohmann::json>
void emit(std::string_view name, J&& payload) {
  emit_json(name, payload);
}
// `text` is one complete JSON value in UTF-8, written by the functions below.
void emit_text(std::string_view name, std::string_view text);

namespace detail {
std::string& buffer();
void release(std::string& buffer);
}  // namespace detail

// Emits the text that `write(out)` appends to an empty buffer, which each thread reuses.
template <class F>
void emit_written(std::string_view name, F&& write) {
  std::string& text = detail::buffer();
  write(text);
  emit_text(name, text);
  detail::release(text);
}

// The writers behind emit: compact, UTF-8, invalid UTF-8 replaced by U+FFFD.
void append_json(std::string& out, const nlohmann::ordered_json& value);
void append_json(std::string& out, const nlohmann::json& value);
// A JSON string holding `text`.
void append_string(std::string& out, std::string_view text);
// The same without the quotes, so that a string can be written piece by piece.
void append_escaped(std::string& out, std::string_view text);

}  // namespace events
