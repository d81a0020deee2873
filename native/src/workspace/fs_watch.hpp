#pragma once
// Keeps the code editor in step with the disk: one recursive watch on the open project that
// tells the page "fs:changed" (no details) once per batch of changes, and "git:changed" when git's
// own state moved (index, HEAD, refs: a commit, checkout, stage or reset made outside the app).
// "fs:config-changed" ({"root"}) tells that what a language server reads of the project changed:
// a configuration or manifest file, or the installed dependencies (the top level of node_modules,
// the packages of a virtual environment). At most one watcher runs.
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

// Whether a changed path is the project's own git index, HEAD, MERGE_HEAD, packed refs or a
// ref below .git/refs (lock files excluded).
bool is_git_state(std::string_view root, std::string_view path);

// Whether a changed path is project configuration a language server reads (see above).
bool is_server_config(std::string_view root, std::string_view path);

void register_commands();

}  // namespace fs_watch
