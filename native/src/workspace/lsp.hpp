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

// Kills a running server for a reason of this side (a flood, a message over the size limit); its
// "lsp:exit" event carries `reason`, which the editor shows. False when no such server runs.
bool stop_for(const std::string& server_id, const std::string& reason);

// Why a server ended, for "lsp:exit": the line of its standard error that names the fault (else
// its last line), with `status` ("exit status: 1") in brackets; `status` alone without errors.
std::string exit_reason(const std::string& errors, const std::string& status);

}  // namespace lsp
