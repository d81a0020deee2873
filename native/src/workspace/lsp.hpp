#pragma once
// Language servers: started and stopped for the code editor, whole messages moved both ways
// with Content-Length framing (byte lengths). The JSON itself is never parsed here.
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace lsp {

// Whether `program args...` runs and exits successfully; "lsp_probe" asks it with "--version".
using VersionProbe = std::function<asio::awaitable<bool>(std::string program, std::vector<std::string> args)>;

void register_commands(VersionProbe probe);

// Kills every server without waiting; called at exit.
void kill_all();

bool is_running(const std::string& server_id);

}  // namespace lsp
