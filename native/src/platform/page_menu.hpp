#pragma once
// Which entries of the web view's own context menu the window keeps.
#include <span>
#include <string_view>
#include <vector>

namespace platform::page_menu {

// The entries of a menu, each named by its action's nick ("copy", "open-link",
// "spelling-guess"...; "" for a separator), in order. Returns which to keep: the editing
// entries stay, and Inspect Element with the developer tools; whatever browses, opens,
// downloads or copies a link or media goes, as does an action this list does not know.
// Separators stay only between kept entries, one at a time. All false means no menu.
std::vector<bool> kept(std::span<const std::string_view> actions, bool developer_tools);

}  // namespace platform::page_menu
