#include "workspace/fs_watch.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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
// A linked worktree's or a submodule's git state lives outside the project: its git directory
// (HEAD, index) and, for a worktree, the repository's common directory (refs).
std::vector<std::unique_ptr<platform::InotifyWatcher>> ACTIVE_GIT;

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

namespace {

// A name inside a git directory that tells of a change of the project's git state. Refs are
// shared by every worktree; HEAD, the index and a merge in progress are each worktree's own.
bool is_state_name(std::string_view name, bool own) {
  if (name.ends_with(".lock")) return false;
  if (name == "packed-refs" || (name.starts_with("refs/") && name.size() > 5)) return true;
  return own && (name == "index" || name == "HEAD" || name == "MERGE_HEAD");
}

// The directory a ".git" file points at ("gitdir: <path>", relative to the file's folder).
std::optional<std::filesystem::path> linked_git_dir(const std::filesystem::path& root) {
  std::error_code ec;
  auto dot_git = root / ".git";
  if (!std::filesystem::is_regular_file(dot_git, ec)) return std::nullopt;
  std::ifstream in(dot_git);
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("gitdir:")) return std::nullopt;
  std::filesystem::path dir = text::trim(std::string_view(line).substr(7));
  if (dir.is_relative()) dir = root / dir;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return std::filesystem::weakly_canonical(dir, ec);
}

// Watches the state of one git directory outside the project; `own` says whether its HEAD and
// index are the project's (the worktree's own directory) or another worktree's (the common one).
Result<std::unique_ptr<platform::InotifyWatcher>> watch_git_dir(const std::string& dir, bool own) {
  auto watcher = platform::InotifyWatcher::create(std::chrono::milliseconds(DEBOUNCE_MS),
                                                  [dir, own](const std::vector<std::string>& paths) {
                                                    for (const auto& p : paths) {
                                                      if (!p.starts_with(dir + "/")) continue;
                                                      if (!is_state_name(std::string_view(p).substr(dir.size() + 1), own)) continue;
                                                      events::emit("git:changed", nullptr);
                                                      return;
                                                    }
                                                  });
  if (!watcher) return fail(watcher.error());
  auto refs = dir + "/refs";
  auto started = (*watcher)->watch(dir, [refs](const std::string& sub) {
    return sub == refs || sub.starts_with(refs + "/");
  });
  if (!started) return fail(started.error());
  return std::move(*watcher);
}

}  // namespace

bool is_ignored(std::string_view root, std::string_view path) { return has_marker(relative_text(root, path)); }

bool is_server_config(std::string_view root, std::string_view path) {
  static constexpr std::string_view CONFIG_NAMES[] = {
      "tsconfig.json", "jsconfig.json", "package.json",   "package-lock.json", "yarn.lock",  "pnpm-lock.yaml",
      "pyproject.toml", "pyrightconfig.json", "setup.cfg", "setup.py", "requirements.txt", "Cargo.toml", "Cargo.lock"};
  std::string text = relative_text(root, path);
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  std::string_view name = std::string_view(text).substr(text.rfind('/') + 1);
  std::string_view parent = std::string_view(text).substr(0, text.rfind('/'));
  // The dependencies folder itself, or a package appearing in or leaving its top level.
  if (text == "/node_modules" || parent == "/node_modules") return true;
  // A virtual environment made, or a package installed into it.
  if (text == "/.venv" || text == "/venv" || parent.ends_with("/site-packages")) return true;
  if (has_marker(text + "/")) return false;
  for (auto n : CONFIG_NAMES)
    if (name == n) return true;
  return false;
}

bool is_git_state(std::string_view root, std::string_view path) {
  std::string text = relative_text(root, path);
  if (!text.starts_with(GIT_DIR)) return false;
  return is_state_name(std::string_view(text).substr(GIT_DIR.size()), true);
}

namespace {

// The outside git directories of a worktree or submodule project, each watched; a folder that
// cannot be watched leaves git changes made outside the app to a manual refresh, as before.
std::vector<std::unique_ptr<platform::InotifyWatcher>> watch_linked_git(const std::string& root) {
  std::vector<std::unique_ptr<platform::InotifyWatcher>> out;
  auto dir = linked_git_dir(root);
  if (!dir) return out;
  std::vector<std::pair<std::string, bool>> dirs{{dir->string(), true}};
  std::ifstream common_file(*dir / "commondir");
  std::string common;
  if (std::getline(common_file, common) && !text::trim(common).empty()) {
    std::filesystem::path c = text::trim(common);
    if (c.is_relative()) c = *dir / c;
    std::error_code ec;
    c = std::filesystem::weakly_canonical(c, ec);
    if (!ec && c != *dir) dirs.emplace_back(c.string(), false);
  }
  for (const auto& [d, own] : dirs) {
    auto w = watch_git_dir(d, own);
    if (w) out.push_back(std::move(*w));
    else std::fprintf(stderr, "[fs_watch] git directory %s is not watched: %s\n", d.c_str(), w.error().c_str());
  }
  return out;
}

}  // namespace

Status set_root(const std::optional<std::string>& path) {
  {
    std::lock_guard lock(slot_mutex);
    ACTIVE.reset();
    ACTIVE_GIT.clear();
  }
  if (!path || text::trim(*path).empty()) return {};
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) return fail("fs_watch: path not found: " + *path);

  std::string root = *path;
  auto watcher = platform::InotifyWatcher::create(std::chrono::milliseconds(DEBOUNCE_MS),
                                                  [root](const std::vector<std::string>& paths) {
                                                    bool files = false, git = false, config = false;
                                                    for (const auto& p : paths) {
                                                      if (!is_ignored(root, p)) files = true;
                                                      else if (is_git_state(root, p)) git = true;
                                                      if (is_server_config(root, p)) config = true;
                                                    }
                                                    if (files) events::emit("fs:changed", nullptr);
                                                    if (git) events::emit("git:changed", nullptr);
                                                    if (config) events::emit("fs:config-changed", nlohmann::json{{"root", root}});
                                                  });
  if (!watcher) return fail("fs_watch: debouncer init: " + watcher.error());
  // Ignored trees are not watched at all: nothing below them would be reported anyway.
  // The top level of node_modules is watched too (not what lies below): packages installed there
  // change what a language server finds.
  auto started = (*watcher)->watch(root, [root](const std::string& dir) {
    std::string text = relative_text(root, dir + "/");
    return !has_marker(text) || is_git_state_dir(text) || text == "/node_modules/";
  });
  if (!started) return fail("fs_watch: watch " + root + ": " + started.error());

  auto linked = watch_linked_git(root);

  std::unique_ptr<platform::InotifyWatcher> replaced;
  {
    std::lock_guard lock(slot_mutex);
    replaced = std::exchange(ACTIVE, std::move(*watcher));
    // One that was stored meanwhile is stopped here, still under the lock.
    replaced.reset();
    ACTIVE_GIT = std::move(linked);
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
