#pragma once
// The community plug-in host's commands and its exit step.
#include <filesystem>

#include "core/app_handle.hpp"

namespace plugin_runtime {
// Where installed plug-ins and the runtime's records live.
std::filesystem::path plugin_dir();
// On exit: removes the start-up marker so the next start does not enter safe mode. Errors are
// ignored.
void runtime_shutdown(app_handle::AppHandle* app);
// The plug-in commands of the dispatcher.
void register_commands();
}  // namespace plugin_runtime
