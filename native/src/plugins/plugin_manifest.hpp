#pragma once
// The plug-in manifest "vorne-plugin.json": its records, the strict reader, the two writers
// and `validate_manifest` with its rules.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/plugin_json.hpp"
#include "util/result.hpp"

namespace plugin_runtime {

using ojson = nlohmann::ordered_json;

struct PluginEngines {
  std::string vorne;
};

struct PluginEntrypoints {
  std::optional<std::string> background;
  std::optional<std::string> ui;
};

struct PluginContributions {
  std::vector<nlohmann::json> apps, commands, views, settings, statusItems, fileHandlers, aiTools;
};

struct PluginManifest {
  std::string id;
  std::string name;
  std::string version;
  std::string apiVersion;
  PluginEngines engines;
  std::string publisher;
  std::optional<PluginEntrypoints> entrypoints;
  std::vector<std::string> activationEvents;
  std::map<std::string, std::string> dependencies;  // byte order of the keys
  PluginContributions contributes;
  std::vector<std::string> permissions;
};

// Reads a whole manifest file; the error is the reader's text with its position.
Result<PluginManifest> read_manifest(std::string_view bytes);
// The manifest as the next value of `reader` (used inside the state file).
Result<PluginManifest> read_manifest_value(JsonReader& reader);

// The written form, keys in declared order; dump() gives the compact form, dump(2) the indented.
ojson manifest_to_json(const PluginManifest& m);

// Nothing, or the first broken rule's text.
Status validate_manifest(const PluginManifest& m);
Status validate_app_contribution(const nlohmann::json& value);
Status validate_command_contribution(const nlohmann::json& value, const std::set<std::string>& app_ids);

bool valid_id(std::string_view id);
bool valid_contribution_id(std::string_view id);
bool valid_permission(std::string_view permission);
// Granted by this host build.
bool available_permission(std::string_view permission);
bool safe_entrypoint_path(std::string_view path);
bool is_blank(std::string_view text);

// (major, minor, patch) for the downgrade check; none when a part does not parse.
std::optional<std::array<std::uint64_t, 3>> semver_tuple(std::string_view version);

}  // namespace plugin_runtime
