#pragma once
// Language servers: started and stopped for the code editor, whole messages moved both ways
// with Content-Length framing (byte lengths). The JSON itself is never parsed here.
#include <string>

namespace lsp {

void register_commands();

// Kills every server without waiting; called at exit.
void kill_all();

bool is_running(const std::string& server_id);

}  // namespace lsp
