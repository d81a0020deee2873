/*
 * Turns presses of the grabbed key combinations into page events. Registration opens the X11
 * facility with the handler as its callback, adds each combination, and starts the facility last.
 */
#include "music/spotify_hotkeys.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include "core/events.hpp"

namespace spotify {

void global_shortcut_plugin(const x11_shortcuts::Combo& combo, bool pressed) {
  if (!pressed) return;
  for (const auto& s : SHORTCUTS) {
    if (s.combo == combo) {
      events::emit("spotify:hotkey", std::string(s.name));
      return;
    }
  }
}

void register_global_shortcuts(app_handle::AppHandle*) {
  // Lives for the rest of the process: the grabs end with the display connection.
  static std::unique_ptr<x11_shortcuts::Facility> facility;
  auto opened = x11_shortcuts::open(global_shortcut_plugin);
  for (const auto& s : SHORTCUTS) {
    // A failed open still runs through the loop, so its error is printed once for each shortcut.
    Status added = opened ? (*opened)->add(s.combo) : Status(fail(opened.error()));
    if (!added) {
      std::fprintf(stderr, "[spotify] global shortcut for %.*s not registered: %s\n", int(s.name.size()),
                   s.name.data(), added.error().c_str());
    }
  }
  if (opened) {
    facility = std::move(*opened);
    facility->start();
  }
}

}  // namespace spotify
