/*
 * Suspends a coroutine until a room waiter completes its one-shot, unless there is room already.
 */
#include "core/event_room.hpp"

#include "core/events.hpp"
#include "util/tasks.hpp"

namespace events {

asio::awaitable<void> room() {
  if (has_room()) co_return;
  tasks::OneShot<bool> ready;
  when_room([ready]() mutable { ready.send(true); });
  (void)co_await ready.receive();
}

}  // namespace events
