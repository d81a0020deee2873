#pragma once
// Tools on the design canvas, the 3D-model workspace and the effects scene. All of them live in
// the page, so each tool checks its arguments and forwards one bridge action.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace mcp_server {

Result<std::string> tool_canvix_add_rect(const nlohmann::json& args);
Result<std::string> tool_canvix_add_ellipse(const nlohmann::json& args);
Result<std::string> tool_canvix_add_frame(const nlohmann::json& args);
Result<std::string> tool_canvix_add_text(const nlohmann::json& args);
Result<std::string> tool_canvix_get_canvas(const nlohmann::json& args);
Result<std::string> tool_canvix_get_selection(const nlohmann::json& args);
Result<std::string> tool_canvix_apply(const nlohmann::json& args);

// Model and effects tools: `kind` is the tool name without "vorne_"; the arguments go unchanged.
Result<std::string> tool_model_bridge(std::string_view kind, const nlohmann::json& args);

}  // namespace mcp_server
