#include "core/events.hpp"

#include <mutex>

namespace events {
namespace {
std::mutex mutex;
Sink current;
}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(mutex);
  current = std::move(sink);
}

void emit(std::string_view name, nlohmann::json payload) {
  // Held across the call so that events from several threads keep one order at the sink.
  std::lock_guard lock(mutex);
  if (current) current(std::string(name), payload);
}
}  // namespace events
