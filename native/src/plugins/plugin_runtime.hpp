#pragma once
// Community plug-in runtime. For now only what the exit sequence needs.
#include <filesystem>

#include "core/app_handle.hpp"

namespace plugin_runtime {
// Where installed plug-ins and the runtime's records live.
std::filesystem::path plugin_dir();
// On exit: removes the start-up marker so the next start does not enter safe mode. Errors are
// ignored.
void runtime_shutdown(app_handle::AppHandle* app);
}  // namespace plugin_runtime
