#include "core/events.hpp"

#include <cstdint>
#include <cstring>
#include <mutex>

#include "util/utf8.hpp"

namespace events {
namespace {
std::mutex mutex;
Sink current;

template <class Json>
void append_value(std::string& out, const Json& value) {
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                            nlohmann::json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

template <class Json>
void emit_value(std::string_view name, const Json& payload) {
  emit_written(name, [&](std::string& out) { append_value(out, payload); });
}
}  // namespace

// Each thread writes its payloads into one buffer that keeps its capacity between events: a
// board agent's feed goes out whole at every line, and giving a feed-sized buffer back each time
// costs fresh pages per event. Only an unusually large payload does not pin its memory.
std::string& detail::buffer() {
  thread_local std::string text;
  text.clear();
  return text;
}

void detail::release(std::string& buffer) {
  if (buffer.capacity() > (std::size_t(64) << 20)) std::string().swap(buffer);
}

// The text is this process's own writing: its values passed the readers' nesting limit before
// they were wrapped in a payload, so the limit is not applied again here.
nlohmann::ordered_json Payload::value() const { return nlohmann::ordered_json::parse(text_.begin(), text_.end()); }

Payload::operator nlohmann::json() const { return nlohmann::json::parse(text_.begin(), text_.end()); }

void set_sink(Sink sink) {
  std::lock_guard lock(mutex);
  current = std::move(sink);
}

void emit(std::string_view name, const nlohmann::ordered_json& payload) { emit_value(name, payload); }

void emit_json(std::string_view name, const nlohmann::json& payload) { emit_value(name, payload); }

void emit_text(std::string_view name, std::string_view text) {
  // Held across the call so that events from several threads keep one order at the sink.
  std::lock_guard lock(mutex);
  if (current) current(std::string(name), Payload(text));
}

void append_json(std::string& out, const nlohmann::ordered_json& value) { append_value(out, value); }

void append_json(std::string& out, const nlohmann::json& value) { append_value(out, value); }

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

void append_escaped(std::string& out, std::string_view text) {
  // The check passes over ASCII a word at a time, so plain text costs little here.
  std::string repaired;
  if (!utf8::is_valid(text)) {
    repaired = utf8::decode_lossy(text);
    text = repaired;
  }
  static constexpr char hex[] = "0123456789abcdef";
  const char* run = text.data();
  const char* end = run + text.size();
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  for (const char* p = run; p < end; ++p) {
    // Eight bytes at a time while none of them needs escaping (a control byte, quote or backslash).
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
      if ((((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash)) & highs) break;
      p += 8;
    }
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(run, end);
}

}  // namespace events
