#pragma once
// The loopback bridge through which a separate MCP server process acts on the running
// interface. Start-up launches its start task and does not wait for it.
#include <asio/awaitable.hpp>

#include "app_handle.hpp"

namespace ui_bridge {
// Detached start task; reports its own failure as "[ui_bridge] failed to start: ...".
// The listener itself is not built yet, so the task ends at once and the bridge stays closed.
asio::awaitable<void> start(app_handle::Handle app);
}  // namespace ui_bridge
