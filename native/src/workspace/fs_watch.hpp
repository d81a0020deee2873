#pragma once
// Keeps the code editor in step with the disk: one recursive watch on the open project that
// tells the page "fs:changed" (no details) once per batch of changes. At most one watcher runs.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace fs_watch {

inline constexpr int DEBOUNCE_MS = 300;

// Stops the current watcher; then, for a non-blank root, watches that root instead.
Status set_root(const std::optional<std::string>& path);

// Whether a changed path (below `root`) is inside build output, dependencies or version
// control. Only the part below the root is looked at.
bool is_ignored(std::string_view root, std::string_view path);

void register_commands();

}  // namespace fs_watch
