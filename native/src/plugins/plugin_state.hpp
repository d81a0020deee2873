#pragma once
// The plug-in data folder "plugins": its names, the package key, the installed state beside each
// package with its checks and encoders, and the host's own atomic file write.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/plugin_manifest.hpp"
#include "util/result.hpp"

namespace plugin_runtime {

namespace fs = std::filesystem;

struct WorkspaceGrant {
  std::string id;
  std::string root;  // absolute path as bytes; may not be UTF-8, then it cannot be stored
  std::string label;
  bool read = true;
  bool write = false;
  std::uint64_t createdAt = 0;
};

struct InstalledState {
  PluginManifest manifest;
  bool enabled = true;
  std::vector<std::string> grantedPermissions;
  std::string fingerprint;
  std::uint64_t installedAt = 0;
  bool quarantined = false;
  std::optional<std::string> quarantineReason;
  std::vector<WorkspaceGrant> workspaceGrants;
};

// Held for the whole of every operation that reads and then writes packages or states.
extern std::mutex PACKAGE_LOCK;

inline constexpr std::string_view STATE_FILE = ".vorne-state.json";

std::string plugin_key(std::string_view id);
// The data folder's "plugins", created on every call (so are the folders below).
Result<fs::path> plugin_root();
Result<fs::path> packages_root();
Result<fs::path> package_dir(std::string_view id);
Result<fs::path> marker_path();
std::uint64_t now_ms();

// The installed state at `path`; "read LABEL: ..." or "parse LABEL: ...".
Result<InstalledState> read_json(const fs::path& path, std::string_view label);
Result<InstalledState> read_state(std::string_view id);
Status write_state(const InstalledState& state);
Status validate_state(const InstalledState& state);

// The state file's bytes ("encode plugin state: ..." for a root that is not UTF-8).
Result<std::string> encode_state(const InstalledState& state);
ojson handle_to_json(const WorkspaceGrant& grant);
ojson installed_plugin_json(const InstalledState& state);

// Writes through an exclusive temporary sibling, flushed, renamed over `path`; the directory is
// flushed after the rename and a target's permission bits carry over.
Status atomic_write(const fs::path& path, std::string_view bytes);

// "Text (os error N)" for an errno value.
std::string os_error(int err);
std::string os_error(const std::error_code& ec);

}  // namespace plugin_runtime
