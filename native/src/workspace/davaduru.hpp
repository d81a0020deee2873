#pragma once
// Terminals: a shell or an agent tool in a pseudo-terminal of its own, its output streamed to
// the page as "davaduru:data" (whole UTF-8 text) and "davaduru:exit".
#include <functional>
#include <string>

#include "util/result.hpp"

namespace davaduru {

void register_commands();

// Hangs up every terminal (the whole process group of each); called at exit.
void kill_all();

// Writes the MCP configuration that agent terminals pass to `claude`; set by the module that
// owns it. Without one, or when it fails, `claude` starts without "--mcp-config".
void set_mcp_config_writer(std::function<Result<std::string>()> writer);

// Whether a terminal with this id is registered.
bool is_open(const std::string& pty_id);

}  // namespace davaduru
