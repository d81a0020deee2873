#include "workspace/fs_watch.hpp"

#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "core/dispatcher.hpp"
#include "core/events.hpp"
#include "platform/inotify_watcher.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace fs_watch {
namespace {

constexpr std::string_view MARKERS[] = {"/node_modules/", "/.git/", "/target/", "/dist/", "/build/",
                                        "/.next/",        "/.cache/", "/.turbo/", "/.vite/"};

std::mutex slot_mutex;
std::unique_ptr<platform::InotifyWatcher> ACTIVE;

std::string relative_text(std::string_view root, std::string_view path) {
  std::string_view rel = path.starts_with(root) ? path.substr(root.size()) : path;
  std::string text = utf8::decode_lossy(rel);
  for (auto& c : text)
    if (c == '\\') c = '/';
  if (!text.starts_with('/')) text.insert(text.begin(), '/');
  return text;
}

bool has_marker(std::string_view text) {
  for (auto m : MARKERS)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

}  // namespace

bool is_ignored(std::string_view root, std::string_view path) { return has_marker(relative_text(root, path)); }

Status set_root(const std::optional<std::string>& path) {
  {
    std::lock_guard lock(slot_mutex);
    ACTIVE.reset();
  }
  if (!path || text::trim(*path).empty()) return {};
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) return fail("fs_watch: path not found: " + *path);

  std::string root = *path;
  auto watcher = platform::InotifyWatcher::create(std::chrono::milliseconds(DEBOUNCE_MS),
                                                  [root](const std::vector<std::string>& paths) {
                                                    for (const auto& p : paths) {
                                                      if (is_ignored(root, p)) continue;
                                                      events::emit("fs:changed", nullptr);
                                                      return;
                                                    }
                                                  });
  if (!watcher) return fail("fs_watch: debouncer init: " + watcher.error());
  // Ignored trees are not watched at all: nothing below them would be reported anyway.
  auto started = (*watcher)->watch(root, [root](const std::string& dir) { return !is_ignored(root, dir + "/"); });
  if (!started) return fail("fs_watch: watch " + root + ": " + started.error());

  std::unique_ptr<platform::InotifyWatcher> replaced;
  {
    std::lock_guard lock(slot_mutex);
    replaced = std::exchange(ACTIVE, std::move(*watcher));
    // One that was stored meanwhile is stopped here, still under the lock.
    replaced.reset();
  }
  return {};
}

void register_commands() {
  dispatcher::register_sync("fs_watch_set_root",
                            [](const dispatcher::Args& a, const dispatcher::Caller&) -> Result<nlohmann::json> {
                              auto r = set_root(a.opt_str("path"));
                              if (!r) return fail(r.error());
                              return nlohmann::json(nullptr);
                            });
}

}  // namespace fs_watch
