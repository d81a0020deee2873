#pragma once
// Start-up safe mode (the marker of a start under way and the safe-mode record a crashed start
// leaves) and the reading of a plug-in's entrypoint for the interface.
#include <string>
#include <string_view>
#include <vector>

#include "plugins/plugin_state.hpp"
#include "util/result.hpp"

namespace plugin_runtime {

Result<ojson> plugin_boot_status();
Status plugin_runtime_begin(std::vector<std::string> plugin_ids);
Status plugin_runtime_ready();
Status plugin_safe_mode_clear();
// The page stopped answering: every enabled community plug-in is held in safe mode, the record
// naming them, and the start-up marker is cleared. False when none was enabled (nothing held).
Result<bool> plugin_hold_after_stall();
Result<ojson> plugin_read_entrypoint(std::string_view plugin_id, std::string_view kind);

}  // namespace plugin_runtime
