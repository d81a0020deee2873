#pragma once
// Tools that plan work on the agent board: list and read tasks, create, edit and move cards, add
// idle agents and split a card into sub-tasks. They never dispatch: no card is put in "running".
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace mcp_server {

Result<std::string> tool_tavrin_list_tasks(const nlohmann::json& args);
Result<std::string> tool_tavrin_get_task(const nlohmann::json& args);
Result<std::string> tool_tavrin_create_task(const nlohmann::json& args);
Result<std::string> tool_tavrin_add_agent(const nlohmann::json& args);
Result<std::string> tool_tavrin_update_task(const nlohmann::json& args);
Result<std::string> tool_tavrin_move_task(const nlohmann::json& args);
Result<std::string> tool_tavrin_decompose(const nlohmann::json& args);

}  // namespace mcp_server
