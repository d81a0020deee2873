#pragma once
// Per-user folders. Configuration and data share one folder:
// $XDG_DATA_HOME/<identifier>, by default ~/.local/share/<identifier>.
#include <filesystem>

namespace app_paths {
inline constexpr const char* IDENTIFIER = "dev.vorne.davaduru";

std::filesystem::path config_dir();
std::filesystem::path data_dir();
}  // namespace app_paths
