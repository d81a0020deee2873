#pragma once
// The page process's memory while community plug-ins run. Every plug-in runs in the one page
// process, so no plug-in's share can be read: the watch keeps what the page's memory was when each
// plug-in started or opened a window, and names the plug-in after whose start the growth began.
// Past the budget, or with the machine nearly out of memory, the plug-ins are held as after a
// stall (before the kernel's out-of-memory killer ends the page); a page that ended after such
// growth comes back with them held as well.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace plugin_runtime {

struct MemoryReading {
  std::uint64_t page_bytes = 0;       // resident memory of the page's processes
  std::uint64_t available_bytes = 0;  // the machine's available memory
  std::uint64_t total_bytes = 0;      // the machine's memory
};

// VORNE_PAGE_MEMORY_BUDGET_MB when set, else half the machine's memory, within 1 to 8 GiB.
std::uint64_t page_memory_budget(std::uint64_t total_bytes);

// The plug-ins that started (or opened a window) when the page's memory stood at `base`.
struct MemoryStart {
  std::string id;
  std::uint64_t at_ms = 0;
  std::uint64_t base = 0;
};

struct Growth {
  std::vector<std::string> ids;  // the plug-ins after whose start the growth began
  std::uint64_t bytes = 0;       // growth since the earliest start
};

// The newest start that saw most of the growth since the earliest one; starts within two seconds
// of it cannot be told apart and are named with it.
Growth growth_after(const std::vector<MemoryStart>& starts, std::uint64_t now_bytes);

// Called by the commands: the running set changed, a plug-in opened a frame, one stopped.
void memory_note_running(const std::vector<std::string>& ids);
void memory_note_frame(std::string_view id);
void memory_note_stopped(std::string_view id);
// The page was loaded again: its plug-ins start over.
void memory_forget();

// One reading, about every second: true when the plug-ins were held and the page is to be ended
// and loaded again.
Result<bool> plugin_memory_sample(const MemoryReading& reading);
// The page's process ended on its own: true when it had grown with plug-ins running and they are
// now held. The watch starts over either way.
Result<bool> plugin_hold_after_page_ended();

}  // namespace plugin_runtime
