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

constexpr std::string_view GIT_DIR = "/.git/";
constexpr std::string_view GIT_REFS = "/.git/refs/";

// The project's own .git and its refs are watched; the rest of .git (objects, logs) is not.
bool is_git_state_dir(std::string_view text) { return text == GIT_DIR || text.starts_with(GIT_REFS); }

}  // namespace

bool is_ignored(std::string_view root, std::string_view path) { return has_marker(relative_text(root, path)); }

bool is_git_state(std::string_view root, std::string_view path) {
  std::string text = relative_text(root, path);
  if (!text.starts_with(GIT_DIR) || text.ends_with(".lock")) return false;
  std::string_view name = std::string_view(text).substr(GIT_DIR.size());
  return name == "index" || name == "HEAD" || name == "MERGE_HEAD" || name == "packed-refs" ||
         (name.starts_with("refs/") && name.size() > 5);
}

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
                                                    bool files = false, git = false;
                                                    for (const auto& p : paths) {
                                                      if (!is_ignored(root, p)) files = true;
                                                      else if (is_git_state(root, p)) git = true;
                                                    }
                                                    if (files) events::emit("fs:changed", nullptr);
                                                    if (git) events::emit("git:changed", nullptr);
                                                  });
  if (!watcher) return fail("fs_watch: debouncer init: " + watcher.error());
  // Ignored trees are not watched at all: nothing below them would be reported anyway.
  auto started = (*watcher)->watch(root, [root](const std::string& dir) {
    std::string text = relative_text(root, dir + "/");
    return !has_marker(text) || is_git_state_dir(text);
  });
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
