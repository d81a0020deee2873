#include "plugins/plugin_runtime.hpp"

#include "core/app_paths.hpp"

namespace plugin_runtime {

std::filesystem::path plugin_dir() { return app_paths::config_dir() / "plugins"; }

void runtime_shutdown(app_handle::AppHandle*) {
  std::error_code ec;
  std::filesystem::remove(plugin_dir() / "startup-pending.json", ec);
}

}  // namespace plugin_runtime
