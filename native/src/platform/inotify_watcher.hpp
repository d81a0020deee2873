#pragma once
// A recursive directory watcher on inotify. Changes are collected and handed over in batches
// once the tree has been quiet for the debounce time (or has kept changing for a while), on a
// thread of the watcher's own. Directories that appear later are watched as they appear; a
// lost-events overflow is reported as a change of the root itself.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace platform {

class InotifyWatcher {
 public:
  // Full paths (the root as given, joined with names) that changed, in the order seen.
  using Handler = std::function<void(const std::vector<std::string>& paths)>;
  // Whether a directory below the root is worth watching.
  using DirFilter = std::function<bool(const std::string& path)>;

  static Result<std::unique_ptr<InotifyWatcher>> create(std::chrono::milliseconds debounce, Handler handler);
  // Watches `root` and everything below it that `filter` admits, and starts the thread.
  // Call once.
  Status watch(const std::string& root, DirFilter filter);
  // Stops the thread; no batch is delivered after this returns.
  ~InotifyWatcher();

  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

 private:
  struct State;
  explicit InotifyWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
