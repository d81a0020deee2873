#pragma once
// How a tool acts on the running interface: one action kind and payload in, the page's answer out.
// Inside the desktop process the action takes the in-process road of the bridge; in an
// "--mcp-serve" child it goes over one loopback connection to the bridge named by
// VORNE_BRIDGE_PORT and VORNE_BRIDGE_TOKEN, one JSON line each way.
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace mcp_server {

// Blocks until the page answers, the bridge refuses, or a time-out. Kind and payload are passed
// on as given.
Result<nlohmann::json> send_ui_action(std::string_view kind, const nlohmann::json& payload);

// The in-process road, installed by the desktop's bridge once it runs. It is used whenever the
// application handle is set, and the environment is then not read.
using InProcessRoad = Result<nlohmann::json> (*)(std::string_view kind, const nlohmann::json& payload);
void set_in_process_road(InProcessRoad road);

}  // namespace mcp_server
