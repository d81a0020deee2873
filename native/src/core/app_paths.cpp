/*
 * Builds the folder path from the environment on each call and creates nothing on disk.
 */
#include "core/app_paths.hpp"

#include <cstdlib>

namespace app_paths {

std::filesystem::path config_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME counts as unset.
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / IDENTIFIER;
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home && *home ? home : "/tmp";
  return base / ".local" / "share" / IDENTIFIER;
}

std::filesystem::path data_dir() { return config_dir(); }

}  // namespace app_paths
