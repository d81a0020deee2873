#pragma once
// System-wide key combinations through X11 key grabs on the root window of the default
// display. Key events are read on a thread of the facility's own and handed to the handler
// there.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace x11_shortcuts {

enum class Key { Space, Period, Comma };
struct Combo {
  bool super = false;
  bool shift = false;
  Key key = Key::Space;
  bool operator==(const Combo&) const = default;
};

using Handler = std::function<void(const Combo& combo, bool pressed)>;

class Facility {
 public:
  virtual ~Facility() = default;
  // Grabs the combination; an error text when another client holds it or X refuses.
  virtual Status add(const Combo& combo) = 0;
  // Starts delivering key events of the grabbed combinations.
  virtual void start() = 0;
};

// A facility on the display named by $DISPLAY, or the reason there is none.
Result<std::unique_ptr<Facility>> open(Handler handler);

// Test aid: presses and releases the keys named by their key symbols ("Super_L", "Shift_L",
// "period") through XTest on `display`, the first ones held while the last is pressed.
Status press_for_test(const std::string& display, const std::vector<std::string>& keysyms);

// Test aid: gives the keyboard focus to the viewable window titled `title` on `display` (a test
// display has no window manager to do it); an error text while there is no such window.
Status focus_for_test(const std::string& display, const std::string& title);

}  // namespace x11_shortcuts
