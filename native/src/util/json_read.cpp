#include "util/json_read.hpp"

#include <algorithm>

namespace json_read {

namespace {

// Where the reader stands at byte `at` of `text`, counted as the library counts.
nlohmann::detail::position_t position_at(std::string_view text, size_t at) {
  std::string_view before = text.substr(0, at);
  size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  nlohmann::detail::position_t pos;
  pos.chars_read_total = at + 1;
  pos.lines_read = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  pos.chars_read_current_line = at - line_start + 1;
  return pos;
}

}  // namespace

std::optional<size_t> first_nul(std::string_view text) {
  size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<size_t> deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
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
      if (++depth > limit) return i;
    } else if (c == ']' || c == '}') {
      // Closing more than was opened is invalid text, which the parser refuses at that byte.
      if (--depth < 0) return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string depth_reason() { return "nested deeper than " + std::to_string(MAX_DEPTH) + " levels"; }

nlohmann::json::parse_error nul_error(std::string_view text, size_t at) {
  // Worded and placed as the reader reports any other stray byte after a value.
  return nlohmann::json::parse_error::create(
      101, position_at(text, at),
      "syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input", nullptr);
}

nlohmann::json::parse_error depth_error(std::string_view text, size_t at) {
  return nlohmann::json::parse_error::create(101, position_at(text, at), "syntax error while parsing value - " +
                                                                             depth_reason(),
                                             nullptr);
}

Pruned parse_pruned(std::string_view text, size_t key_depth) {
  Pruned out;
  if (first_nul(text)) {
    out.value = nlohmann::json(nlohmann::json::value_t::discarded);
    return out;
  }
  if (!deeper_than(text)) {
    out.value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    return out;
  }
  // The callback sees every bracket, also within what it left out, and builds nothing there.
  std::vector<std::string> path;  // the member key at each level down to key_depth
  auto prune = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    size_t d = size_t(depth);
    if (event == E::key && d >= 1 && d <= key_depth && d <= path.size()) {
      path[d - 1] = parsed.get<std::string>();
    } else if (event == E::object_start || event == E::array_start) {
      if (depth >= MAX_DEPTH) {
        if (std::find(out.cuts.begin(), out.cuts.end(), path) == out.cuts.end()) out.cuts.push_back(path);
        return false;
      }
      if (d < key_depth) {
        path.resize(d);
        path.emplace_back();
      }
    }
    return true;
  };
  out.value = nlohmann::json::parse(text.begin(), text.end(), prune, false);
  if (out.value.is_discarded()) out.cuts.clear();
  return out;
}

}  // namespace json_read
