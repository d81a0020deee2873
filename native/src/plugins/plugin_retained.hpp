#pragma once
// The storage a removed plug-in leaves behind: kept so that a reinstall finds it again, and
// deleted only when the user asks. The files are named by key, so a removed plug-in's name is
// not known any more: they are listed and deleted together.
#include "plugins/plugin_state.hpp"
#include "util/result.hpp"

namespace plugin_runtime {

// {"files": count, "bytes": total} of storage files whose plug-in is not installed.
Result<ojson> plugin_retained_data();
// Deletes them; the storage of installed plug-ins stays.
Status plugin_delete_retained_data();

}  // namespace plugin_runtime
