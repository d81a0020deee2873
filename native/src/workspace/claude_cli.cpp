/*
 * Builds the PATH value for child programs from fixed directories, directories under HOME and the
 * inherited PATH, in that order. env_text reads each variable and drops it if valid_utf8 rejects
 * its bytes, so the result is valid UTF-8. Nothing is cached, and directories that occur twice are
 * kept.
 */
#include "workspace/claude_cli.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace claude_cli {
namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF, which the lead byte ranges
    // alone let through: E0 80 80 decodes to 0.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// An unset variable and one that is not valid UTF-8 are treated alike.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string augmented_path() {
  std::vector<std::string> items = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"};
  if (auto home = env_text("HOME")) {
    for (const char* suffix : {"/.local/bin", "/.cargo/bin", "/.claude/local"}) items.push_back(*home + suffix);
  }
  // An empty PATH is skipped, because an empty entry in a search path means the current directory.
  if (auto path = env_text("PATH"); path && !path->empty()) items.push_back(*path);
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ':';
    out += items[i];
  }
  return out;
}

}  // namespace claude_cli
