#pragma once
// Unicode text operations on UTF-8 strings (ICU). Invalid UTF-8 input is first decoded lossily,
// so the results are always valid UTF-8.
#include <string>
#include <string_view>

namespace text {

// Full Unicode lower-case mapping, independent of the user's locale ("İ" becomes "i̇", two
// characters; final sigma is handled).
std::string to_lower(std::string_view s);

// Removes characters with the Unicode White_Space property at both ends, the start or the end.
std::string trim(std::string_view s);
std::string trim_start(std::string_view s);
std::string trim_end(std::string_view s);

// Whether the text holds a C0 or C1 control character (U+0000 to U+001F, U+007F to U+009F).
bool has_control_character(std::string_view s);

}  // namespace text
