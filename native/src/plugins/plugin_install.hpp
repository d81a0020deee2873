#pragma once
// Installed packages: install from a reviewed directory, list, enable, quarantine, remove, and
// the repair of what a crash in the middle of a swap leaves in the packages root.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/plugin_state.hpp"
#include "util/result.hpp"

namespace plugin_runtime {

Result<ojson> install_directory(std::string_view source_path, std::string_view expected_fingerprint,
                                const std::vector<std::string>& approved_permissions);
Result<ojson> list_installed();
Status set_enabled(std::string_view plugin_id, bool enabled);
Status quarantine(std::string_view plugin_id, std::string_view reason);
Status remove_plugin(std::string_view plugin_id);

// Puts back a version a crash left under its backup name and deletes install and removal
// leftovers, once per packages root and process. The caller holds PACKAGE_LOCK.
void repair_packages_root(const fs::path& root);

// Tests only: runs after the install's own scan, before the package is copied.
void set_install_scan_hook(std::function<void()> hook);

}  // namespace plugin_runtime
