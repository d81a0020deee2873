#include "platform/page_menu.hpp"

#include <algorithm>
#include <array>

namespace platform::page_menu {
namespace {

// The app has no pages to browse, windows to open or files to fetch: only what edits the text
// under the pointer has a place in its menu.
constexpr std::array<std::string_view, 14> editing = {
    "cut",           "copy",          "paste",          "paste-as-plain-text", "delete",
    "select-all",    "input-methods", "unicode",        "insert-emoji",        "spelling-guess",
    "no-guesses-found", "ignore-spelling", "learn-spelling", "ignore-grammar",
};

bool keeps(std::string_view action, bool developer_tools) {
  if (action == "inspect-element") return developer_tools;
  return std::find(editing.begin(), editing.end(), action) != editing.end();
}

}  // namespace

std::vector<bool> kept(std::span<const std::string_view> actions, bool developer_tools) {
  std::vector<bool> out(actions.size(), false);
  std::ptrdiff_t separator = -1;  // a separator waiting for a kept entry after it
  bool any = false;
  for (size_t i = 0; i < actions.size(); ++i) {
    if (actions[i].empty()) {
      if (any && separator < 0) separator = std::ptrdiff_t(i);
      continue;
    }
    if (!keeps(actions[i], developer_tools)) continue;
    if (separator >= 0) out[size_t(separator)] = true;
    separator = -1;
    out[i] = any = true;
  }
  return out;
}

}  // namespace platform::page_menu
