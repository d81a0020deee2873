#pragma once
// The cancel of runs the page keys by an id of its choosing (an inline edit's stream id, a direct
// chat's chat id): one signal per running run, found by its id.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "util/tasks.hpp"

namespace run_streams {

// A run's cancel: a wake-up that is kept until the run looks, so none is lost between waits.
class CancelSignal {
 public:
  void wake() { shot_.send(true); }
  bool woken() const { return shot_.ready(); }
  // Returns once woken; cancellable.
  asio::awaitable<void> wait();

 private:
  tasks::OneShot<bool> shot_;
};

// Id to the signal of its running run. The lock is held for one map operation only.
class Streams {
 public:
  // A new signal under `id`; nothing while another run holds the id.
  std::shared_ptr<CancelSignal> start(const std::string& id);
  // Removes the entry and wakes it; false when there was none.
  bool cancel(const std::string& id);
  // Removes the entry only while it holds this signal; false when it did not (a cancel took it).
  bool finish(const std::string& id, const std::shared_ptr<CancelSignal>& signal);
  bool contains(const std::string& id) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<CancelSignal>, std::less<>> runs_;
};

}  // namespace run_streams
