#pragma once
// The running application as the rest of the program sees it, and the process-wide slot that
// holds it once the desktop has started. The command-line modes never set the slot, so code
// that finds it empty knows it is not inside the desktop process.
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace app_handle {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Delivers an event to the window with this label, in emission order.
  virtual void emit_to(std::string_view window, std::string_view name, const nlohmann::json& payload) = 0;
  // Asks the event loop to end with `code`; the run-event handler still decides. False when
  // the loop cannot be reached.
  virtual bool request_exit(int code) = 0;
  // Routes the system's ways of ending the process (signals) into the quit guard.
  virtual Status install_quit_protection() = 0;
};

using Handle = std::shared_ptr<AppHandle>;

// Set at most once; later sets keep the first value.
class Slot {
 public:
  bool set(Handle handle);
  Handle get() const;

 private:
  mutable std::mutex mutex_;
  Handle handle_;
};

extern Slot APP;

}  // namespace app_handle
