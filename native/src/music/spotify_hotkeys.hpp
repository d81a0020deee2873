#pragma once
// The three system-wide playback shortcuts. Pressing one sends "spotify:hotkey" with the name
// of the playback action to the page; the native side does nothing else with them.
#include <string_view>

#include "core/app_handle.hpp"
#include "platform/x11_global_shortcuts.hpp"

namespace spotify {

struct Shortcut {
  std::string_view name;  // the event payload
  x11_shortcuts::Combo combo;
};
inline constexpr Shortcut SHORTCUTS[] = {
    {"playpause", {true, true, x11_shortcuts::Key::Space}},
    {"next", {true, true, x11_shortcuts::Key::Period}},
    {"previous", {true, true, x11_shortcuts::Key::Comma}},
};

// The key handler of the global-shortcut facility: a press of one of the three combinations
// emits "spotify:hotkey"; releases and other combinations are ignored.
void global_shortcut_plugin(const x11_shortcuts::Combo& combo, bool pressed);

// Last start-up step: grabs the three combinations in order. A combination that cannot be
// grabbed is reported on stderr and the others are still tried; it never fails.
void register_global_shortcuts(app_handle::AppHandle* app);

}  // namespace spotify
