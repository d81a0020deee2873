/*
 * Binds the dispatcher's command names to the plug-in functions and removes the start-up marker on
 * exit. The handlers read their arguments by name, pass them on and return JSON or the error.
 * Those that begin a run, open an entrypoint, or disable, quarantine or remove a plug-in also keep
 * the memory watch up to date, which is how it learns what to blame for growth.
 */
#include "plugins/plugin_runtime.hpp"

#include "core/dispatcher.hpp"
#include "plugins/plugin_broker.hpp"
#include "plugins/plugin_install.hpp"
#include "plugins/plugin_memory.hpp"
#include "plugins/plugin_retained.hpp"
#include "plugins/plugin_scan.hpp"
#include "plugins/plugin_startup.hpp"
#include "plugins/plugin_workspace.hpp"

namespace plugin_runtime {

// Gives an empty path when the root cannot be determined. A caller should test for that, since a
// name appended to an empty path is relative to the working directory.
std::filesystem::path plugin_dir() { return plugin_root().value_or(std::filesystem::path()); }

void runtime_shutdown(app_handle::AppHandle*) {
  auto marker = marker_path();
  if (!marker) return;
  std::error_code ec;
  // The overload with an error code does not throw on a file system error, and a marker that is
  // already gone is no error.
  std::filesystem::remove(*marker, ec);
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
    auto id = a.str("pluginId");
    // Only disabling touches the watch. Enabling records no start; starts come from
    // plugin_runtime_begin and plugin_read_entrypoint.
    if (!a.flag("enabled")) memory_note_stopped(id);
    return null_or_error(set_enabled(id, a.flag("enabled")));
  });
  dispatcher::register_sync("plugin_quarantine", [](const Args& a, const Caller&) -> Result<ojson> {
    // The plug-in leaves the watch first, so a sample taken during the quarantine no longer names
    // it.
    memory_note_stopped(a.str("pluginId"));
    return null_or_error(quarantine(a.str("pluginId"), a.str("reason")));
  });
  dispatcher::register_sync("plugin_remove", [](const Args& a, const Caller&) -> Result<ojson> {
    memory_note_stopped(a.str("pluginId"));
    return null_or_error(remove_plugin(a.str("pluginId")));
  });
  dispatcher::register_sync("plugin_broker_call", [](const Args& a, const Caller&) -> Result<ojson> {
    return plugin_broker_call(a.str("pluginId"), a.str("method"), a.value("params"));
  });
  dispatcher::register_sync("plugin_workspace_grant", [](const Args& a, const Caller&) -> Result<ojson> {
    return plugin_workspace_grant(a.str("pluginId"), a.str("selectedPath"), a.str("mode"));
  });
  dispatcher::register_sync("plugin_workspace_revoke", [](const Args& a, const Caller&) -> Result<ojson> {
    return plugin_workspace_revoke(a.str("pluginId"), a.str("handle"));
  });
  dispatcher::register_sync("plugin_boot_status",
                            [](const Args&, const Caller&) -> Result<ojson> { return plugin_boot_status(); });
  dispatcher::register_sync("plugin_runtime_begin", [](const Args& a, const Caller&) -> Result<ojson> {
    auto ids = a.strings("pluginIds");
    auto begun = plugin_runtime_begin(ids);
    // The watch takes over the new set only after the run has begun; a failed begin leaves its
    // record as it was. This comes before `begun` is moved from.
    if (begun) memory_note_running(ids);
    return null_or_error(std::move(begun));
  });
  dispatcher::register_sync("plugin_runtime_ready", [](const Args&, const Caller&) -> Result<ojson> {
    return null_or_error(plugin_runtime_ready());
  });
  dispatcher::register_sync("plugin_safe_mode_clear", [](const Args&, const Caller&) -> Result<ojson> {
    return null_or_error(plugin_safe_mode_clear());
  });
  dispatcher::register_sync("plugin_retained_data",
                            [](const Args&, const Caller&) -> Result<ojson> { return plugin_retained_data(); });
  dispatcher::register_sync("plugin_delete_retained_data", [](const Args&, const Caller&) -> Result<ojson> {
    return null_or_error(plugin_delete_retained_data());
  });
  dispatcher::register_sync("plugin_read_entrypoint", [](const Args& a, const Caller&) -> Result<ojson> {
    auto entry = plugin_read_entrypoint(a.str("pluginId"), a.str("kind"));
    // A successful read counts as a new start at the current memory, for whichever kind was asked.
    // The watch ignores it if the plug-in is not in the running set, so plugin_runtime_begin has
    // to come first.
    if (entry) memory_note_frame(a.str("pluginId"));
    return entry;
  });
}

}  // namespace plugin_runtime
