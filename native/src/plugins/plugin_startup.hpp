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
// Safe mode with these plug-ins held for the reason; the start-up marker is cleared.
Status plugin_hold(const std::vector<std::string>& ids, std::string reason);
// The entrypoint's answer when the package's files no longer match the fingerprint approved at
// install; the manager offers to reinstall or remove such a package.
inline constexpr std::string_view PACKAGE_CHANGED =
    "the package changed on disk after it was installed; reinstall it or remove it";
Result<ojson> plugin_read_entrypoint(std::string_view plugin_id, std::string_view kind);

}  // namespace plugin_runtime
