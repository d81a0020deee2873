/*
 * Provides a start coroutine that completes at once, ignoring its argument.
 */
#include "ui_bridge.hpp"

namespace ui_bridge {

asio::awaitable<void> start(app_handle::Handle) { co_return; }

}  // namespace ui_bridge
