#pragma once
// Folder grants: the grant and revoke commands and the broker's folder methods. Every file
// operation opens the grant's root from "/" and each entry beneath that descriptor without
// following links, so a folder swapped for a link between check and use is never followed.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/plugin_state.hpp"
#include "util/result.hpp"

namespace plugin_runtime {

// The plug-in's grant commands; both append their audit line.
Result<ojson> plugin_workspace_grant(std::string_view plugin_id, std::string_view selected_path,
                                     std::string_view mode);
Result<ojson> plugin_workspace_revoke(std::string_view plugin_id, std::string_view handle);

// The body of the grant command, without the audit line.
Result<ojson> grant_workspace(std::string_view plugin_id, std::string_view selected_path, std::string_view mode);

Result<WorkspaceGrant> workspace_grant(const std::vector<WorkspaceGrant>& grants, const nlohmann::json& params);
Result<ojson> list_workspace(const WorkspaceGrant& grant, const nlohmann::json& params);
Result<ojson> read_workspace_text(const WorkspaceGrant& grant, const nlohmann::json& params);
Result<ojson> write_workspace_text(const WorkspaceGrant& grant, const nlohmann::json& params);
Result<ojson> revoke_workspace(std::string_view plugin_id, const nlohmann::json& params);

// The plug-in's "path" as plain components joined with "/"; empty only with `allow_empty`.
Result<std::string> workspace_relative(const nlohmann::json& params, bool allow_empty);

// The display name of a granted folder: last component, U+FFFD for bad bytes, "Workspace" for
// "/", at most 120 bytes cut at a character boundary.
std::string workspace_label(const std::string& canonical_root);

// 64 lower-case hexadecimal digits from 32 random bytes.
std::string random_handle_id();

}  // namespace plugin_runtime
