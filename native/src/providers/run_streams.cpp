/*
 * Each run shares its signal with the map while registered; cancel and finish compete under the
 * lock to remove the entry, so at most one of them returns true for a given run.
 */
#include "providers/run_streams.hpp"

#include <utility>

namespace run_streams {

asio::awaitable<void> CancelSignal::wait() {
  if (shot_.ready()) co_return;
  (void)co_await shot_.receive();
}

std::shared_ptr<CancelSignal> Streams::start(const std::string& id) {
  auto signal = std::make_shared<CancelSignal>();
  std::lock_guard lock(m_);
  if (!runs_.try_emplace(id, signal).second) return nullptr;
  return signal;
}

bool Streams::cancel(const std::string& id) {
  std::shared_ptr<CancelSignal> signal;
  {
    std::lock_guard lock(m_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return false;
    signal = std::move(it->second);
    runs_.erase(it);
  }
  signal->wake();
  return true;
}

bool Streams::finish(const std::string& id, const std::shared_ptr<CancelSignal>& signal) {
  std::lock_guard lock(m_);
  auto it = runs_.find(id);
  // After a cancel the id may already belong to a newer run, whose entry the older run's finish
  // must leave alone.
  if (it == runs_.end() || it->second != signal) return false;
  runs_.erase(it);
  return true;
}

bool Streams::contains(const std::string& id) const {
  std::lock_guard lock(m_);
  return runs_.contains(id);
}

}  // namespace run_streams
