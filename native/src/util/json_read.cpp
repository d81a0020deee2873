#include "util/json_read.hpp"

#include <algorithm>

namespace json_read {

std::optional<size_t> first_nul(std::string_view text) {
  size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

nlohmann::json::parse_error nul_error(std::string_view text, size_t at) {
  // Worded and placed as the reader reports any other stray byte after a value.
  std::string_view before = text.substr(0, at);
  size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  nlohmann::detail::position_t pos;
  pos.chars_read_total = at + 1;
  pos.lines_read = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  pos.chars_read_current_line = at - line_start + 1;
  return nlohmann::json::parse_error::create(
      101, pos, "syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input",
      nullptr);
}

}  // namespace json_read
