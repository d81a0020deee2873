#pragma once
// The broker between a running plug-in and the host: size, state, method and permission checks,
// host information, per-plug-in storage, notifications and the folder methods, one audit line
// per call.
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugins/plugin_state.hpp"
#include "util/result.hpp"

namespace plugin_runtime {

extern std::mutex STORAGE_LOCK;

// The command: broker_call, then the audit line whatever happened. The id is trusted: only the
// page's top frame reaches commands, and its relay names the frame that asked.
Result<ojson> plugin_broker_call(std::string_view plugin_id, std::string_view method, const nlohmann::json& params);
Result<ojson> broker_call(std::string_view plugin_id, std::string_view method, const nlohmann::json& params);

Result<fs::path> storage_path(std::string_view plugin_id);
// The stored object; empty only when the file is missing.
Result<nlohmann::json> load_storage(const fs::path& path);
Status save_storage(const fs::path& path, const nlohmann::json& object);
Result<std::string> storage_key(const nlohmann::json& params);

}  // namespace plugin_runtime
