#include "plugins/plugin_runtime.hpp"

#include "core/app_paths.hpp"
#include "core/dispatcher.hpp"
#include "plugins/plugin_install.hpp"
#include "plugins/plugin_scan.hpp"

namespace plugin_runtime {

std::filesystem::path plugin_dir() { return app_paths::data_dir() / "plugins"; }

void runtime_shutdown(app_handle::AppHandle*) {
  std::error_code ec;
  std::filesystem::remove(plugin_dir() / "startup-pending.json", ec);
}

void register_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  using dispatcher::null_or_error;
  dispatcher::register_sync("plugin_inspect_directory", [](const Args& a, const Caller&) -> Result<ojson> {
    return inspect_directory(a.str("sourcePath"));
  });
  dispatcher::register_sync("plugin_install_directory", [](const Args& a, const Caller&) -> Result<ojson> {
    return install_directory(a.str("sourcePath"), a.str("expectedFingerprint"), a.strings("approvedPermissions"));
  });
  dispatcher::register_sync("plugin_list_installed",
                            [](const Args&, const Caller&) -> Result<ojson> { return list_installed(); });
  dispatcher::register_sync("plugin_set_enabled", [](const Args& a, const Caller&) -> Result<ojson> {
    return null_or_error(set_enabled(a.str("pluginId"), a.flag("enabled")));
  });
  dispatcher::register_sync("plugin_quarantine", [](const Args& a, const Caller&) -> Result<ojson> {
    return null_or_error(quarantine(a.str("pluginId"), a.str("reason")));
  });
  dispatcher::register_sync("plugin_remove", [](const Args& a, const Caller&) -> Result<ojson> {
    return null_or_error(remove_plugin(a.str("pluginId")));
  });
}

}  // namespace plugin_runtime
