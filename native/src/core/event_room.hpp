#pragma once
// Waiting for the page to catch up, for sources that run as coroutines: a reader awaits room
// before it reads more, so a flood waits in its producer's pipe instead of in this process.
#include <asio/awaitable.hpp>

namespace events {

// Returns once the event queue has room (at once when it has); cancellable.
asio::awaitable<void> room();

}  // namespace events
