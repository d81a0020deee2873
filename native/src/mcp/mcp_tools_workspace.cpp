#include "mcp/mcp_tools_workspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "mcp/mcp_json.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_tools_common.hpp"
#include "mcp/ui_bridge.hpp"
#include "mcp/ui_bridge_client.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/fs_ops.hpp"

namespace mcp_server {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kReview = "change applied and shown to the user for Accept/Reject";
constexpr size_t kReadChars = 65536;
constexpr size_t kReadBytes = (kReadChars + 1) * 4;
constexpr int kSearchDepth = 12;
constexpr std::array<std::string_view, 10> kSkippedDirs = {
    ".git", "node_modules", "target", "dist", "build", ".next", ".turbo", ".cache", ".venv", "__pycache__"};

// What an edit or a write reads of the file it replaces; the review carries it whole.
constexpr uint64_t kEditBytes = 8 * 1024 * 1024;

std::string too_large(uint64_t size) {
  return "file too large to edit (" + std::to_string(size) + " bytes; the limit is " + std::to_string(kEditBytes) + ")";
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `limit` bytes of an open file.
Result<std::string> read_fd(int fd, size_t limit) {
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buffer, limit - out.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The thread group of a process or thread directory of the proc file system at `root`.
std::optional<pid_t> thread_group(const std::string& root, std::string_view id) {
  Fd f;
  f.fd = ::open((root + "/" + std::string(id) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return std::nullopt;
  auto status = read_fd(f.fd, 65536);
  if (!status) return std::nullopt;
  auto at = status->find("\nTgid:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::strtol(status->c_str() + at + 6, nullptr, 10));
}

// The server never hands out what would let a caller act beyond its grants: the files of its own
// process (environment with the bridge token, memory, ...), any process's environment or memory,
// and whatever holds the bridge token. Judged on the opened file, so no spelling of its path (a
// link, /proc/self, /proc/thread-self, /dev/fd) gets around it.
Status refuse_own_process(int fd) {
  struct statfs on{};
  if (::fstatfs(fd, &on) != 0) return fail(os_error_text(errno));
  if (on.f_type != PROC_SUPER_MAGIC) return {};
  constexpr std::string_view refused = "refused: process environment and memory files are not served";
  // The kernel's own name of the opened file: "/proc/<pid>/..." with the links resolved.
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[4096];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return fail(std::string(refused));
  std::string name(target, static_cast<size_t>(n));
  std::string_view last = std::string_view(name).substr(name.rfind('/') + 1);
  if (last == "environ" || last == "mem" || last == "pagemap") return fail(std::string(refused));
  // A number in the path names a process or thread; ours, under any of its ids, is refused.
  std::string root;
  for (size_t from = 1; from <= name.size();) {
    size_t end = std::min(name.find('/', from), name.size());
    std::string_view part = std::string_view(name).substr(from, end - from);
    if (all_digits(part)) {
      auto group = thread_group(root, part);
      if (!group || *group == ::getpid()) return fail(std::string(refused));
      break;
    }
    root = name.substr(0, end);
    from = end + 1;
  }
  return {};
}

std::optional<std::string> bridge_token() {
  if (const char* v = std::getenv("VORNE_BRIDGE_TOKEN"); v && *v) return std::string(v);
  if (auto info = ui_bridge::BRIDGE.get(); info && !info->token.empty()) return info->token;
  return std::nullopt;
}

Status refuse_token(std::string_view bytes) {
  if (auto token = bridge_token(); token && bytes.find(*token) != std::string_view::npos)
    return fail("refused: the file holds the UI bridge token");
  return {};
}

// The whole file as UTF-8 text; bytes that are not UTF-8 are an error. Only a regular file of at
// most kEditBytes is read, opened without blocking: a pipe, a device or a huge file is refused at
// once rather than holding up the server (and every call queued behind this one).
Result<std::string> read_utf8(const std::string& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) return fail(os_error_text(errno));
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Only regular files can be read");
  if (auto ok = refuse_own_process(f.fd); !ok) return fail(ok.error());
  if (static_cast<uint64_t>(st.st_size) > kEditBytes) return fail(too_large(static_cast<uint64_t>(st.st_size)));
  auto bytes = read_fd(f.fd, kEditBytes + 1);
  if (!bytes) return bytes;
  if (bytes->size() > kEditBytes) return fail(too_large(bytes->size()));
  if (auto ok = refuse_token(*bytes); !ok) return fail(ok.error());
  if (!utf8::is_valid(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

// The `path` argument, trimmed and not blank.
Result<std::string> path_arg(const json& args) {
  auto path = tool_args::text(args, "path");
  if (!path) return fail("path required");
  std::string trimmed = text::trim(*path);
  if (trimmed.empty()) return fail("path cannot be blank");
  if (auto ok = fs_ops::refuse_nul_path(trimmed); !ok) return fail(ok.error());
  return trimmed;
}

// Refuses what an edit or a write would have to replace without being able to show it: a pipe, a
// device, a socket or a directory. A target that does not exist yet is new.
Status refuse_irregular(const std::string& path, std::string_view verb) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail("Only regular files can be " + std::string(verb));
  return {};
}

// The file is already written; the review is the page's, and its failure undoes nothing. The
// answer says whether the review was shown, so that the agent never tells the user to look at a
// review that is not there.
std::string stage_edit(const std::string& path, const std::string& original, const std::string& updated, bool is_new) {
  auto shown = send_ui_action("staged_edit", json{{"is_new", is_new},
                                                  {"original", original},
                                                  {"path", utf8::decode_lossy(path)},
                                                  {"updated", updated}});
  if (shown) return std::string(kReview);
  return "change applied; the review could not be shown (" + shown.error() + ")";
}

std::optional<json> read_snapshot() {
  const char* path = std::getenv("VORNE_CONTEXT_PATH");
  if (!path) return std::nullopt;
  auto content = read_utf8(path);
  if (!content) return std::nullopt;
  return mcp_json::parse(*content);
}

std::optional<std::string> snapshot_root(const json& snapshot) {
  if (!snapshot.is_object()) return std::nullopt;
  auto project = snapshot.find("active_project");
  if (project == snapshot.end() || !project->is_object()) return std::nullopt;
  auto root = project->find("root_path");
  if (root == project->end() || !root->is_string()) return std::nullopt;
  return root->get<std::string>();
}

bool is_skipped_dir(std::string_view name) {
  for (auto skipped : kSkippedDirs) {
    if (name == skipped) return true;
  }
  return false;
}

struct FileSearch {
  std::string needle;  // lower-cased
  size_t limit;
  json hits = json::array();

  bool full() const { return hits.size() >= limit; }

  // Entries in the order the file system lists them; `level` is the level of the entries.
  void walk(const std::string& dir, const std::string& relative, int level) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (!full()) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) break;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + std::string(name);
      std::string rel = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        if (is_skipped_dir(name) || level >= kSearchDepth) continue;
        walk(path, rel, level + 1);
      } else if (type == DT_REG) {
        std::string shown = utf8::decode_lossy(rel);
        if (text::to_lower(shown).find(needle) != std::string::npos) hits.push_back(shown);
      }
    }
    ::closedir(d);
  }
};

std::string_view plugin_of_app(std::string_view app) {
  if (app == "archives") return "@vorne/archives";
  if (app == "vorne") return "@vorne/editor";
  if (app == "canvix") return "@vorne/canvix";
  if (app == "tavrin") return "@vorne/tavrin";
  return {};
}

}  // namespace

Result<std::string> resolve_path(std::string_view path) {
  if (auto ok = fs_ops::refuse_nul_path(path); !ok) return fail(ok.error());
  if (path.starts_with('/')) return std::string(path);
  auto snapshot = read_snapshot();
  auto root = snapshot ? snapshot_root(*snapshot) : std::nullopt;
  // An empty root would silently mean the server's own working directory.
  if (!root || root->empty()) return fail("relative path but no active project — pass an absolute path");
  std::string joined = *root;
  if (!joined.ends_with('/')) joined.push_back('/');
  joined.append(path);
  return joined;
}

Status write_atomic(const std::string& path, std::string_view bytes) {
  if (auto ok = fs_ops::refuse_nul_path(path); !ok) return ok;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(os_error_text(ec.value()));
  }
  if (!utf8::is_valid(path)) return fail("File path must be UTF-8");
  return fs_ops::atomic_write_bytes(path, bytes);
}

Result<std::string> tool_open_file(const json& args) {
  auto path = path_arg(args);
  if (!path) return path;
  // The page resolves a relative path against its own active project.
  if (auto sent = send_ui_action("open_file", json{{"path", *path}}); !sent) return fail(sent.error());
  return compact(json{{"ok", true}, {"opened", *path}});
}

Result<std::string> tool_read_file(const json& args) {
  auto given = path_arg(args);
  if (!given) return given;
  auto path = resolve_path(*given);
  if (!path) return path;

  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Only regular files can be read");
  Fd f;
  f.fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return fail(os_error_text(errno));
  // The file may have been replaced between the look-up and the open.
  if (::fstat(f.fd, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Only regular files can be read");
  if (auto ok = refuse_own_process(f.fd); !ok) return fail(ok.error());
  auto bytes = read_fd(f.fd, kReadBytes);
  if (!bytes) return bytes;
  if (auto ok = refuse_token(*bytes); !ok) return fail(ok.error());

  std::string content = utf8::decode_lossy(*bytes);
  size_t chars = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    if ((static_cast<unsigned char>(content[i]) & 0xC0) == 0x80) continue;
    if (chars == kReadChars) {
      content.resize(i);
      return content + "\n…[truncated]";
    }
    ++chars;
  }
  return content;
}

Result<std::string> tool_apply_edit(const json& args) {
  auto given = tool_args::text(args, "path");
  if (!given) return fail("path required");
  auto old_string = tool_args::text(args, "old_string");
  if (!old_string) return fail("old_string required");
  auto new_string = tool_args::text(args, "new_string");
  if (!new_string) return fail("new_string required");
  bool replace_all = tool_args::flag(args, "replace_all").value_or(false);
  std::string trimmed = text::trim(*given);
  if (trimmed.empty()) return fail("path cannot be blank");
  if (old_string->empty()) return fail("old_string cannot be empty — use vorne_write_file to create or overwrite");
  auto path = resolve_path(trimmed);
  if (!path) return path;

  if (auto ok = refuse_irregular(*path, "edited"); !ok) return fail(ok.error());
  auto original = read_utf8(*path);
  if (!original) return fail("read " + *path + ": " + original.error());

  std::vector<size_t> matches;
  for (size_t at = original->find(*old_string); at != std::string::npos;
       at = original->find(*old_string, at + old_string->size())) {
    matches.push_back(at);
  }
  if (matches.empty()) return fail("old_string not found (must match the file exactly, including whitespace)");
  if (matches.size() > 1 && !replace_all) {
    return fail("old_string is not unique (" + std::to_string(matches.size()) +
                " matches) — add surrounding context or set replace_all");
  }
  std::string updated;
  size_t from = 0;
  for (size_t at : matches) {
    updated.append(*original, from, at - from);
    updated.append(*new_string);
    from = at + old_string->size();
  }
  updated.append(*original, from, std::string::npos);
  if (updated == *original) return fail("edit produced no change");

  if (auto written = write_atomic(*path, updated); !written) return fail(written.error());
  auto review = stage_edit(*path, *original, updated, false);
  return compact(json{{"ok", true}, {"path", utf8::decode_lossy(*path)}, {"review", review}});
}

Result<std::string> tool_write_file(const json& args) {
  auto given = tool_args::text(args, "path");
  if (!given) return fail("path required");
  auto content = tool_args::text(args, "content");
  if (!content) return fail("content required");
  std::string trimmed = text::trim(*given);
  if (trimmed.empty()) return fail("path cannot be blank");
  auto path = resolve_path(trimmed);
  if (!path) return path;

  if (auto ok = refuse_irregular(*path, "written"); !ok) return fail(ok.error());
  bool is_new = true;
  std::string original;
  struct stat st{};
  if (::stat(path->c_str(), &st) == 0) {
    is_new = false;
    auto previous = read_utf8(*path);
    // Overwriting what cannot be shown as the review's "before" would leave a change that cannot
    // be undone, so such a target is refused.
    if (!previous) return fail("read " + *path + ": " + previous.error() + " — not overwritten");
    if (*previous == *content) return fail("content is identical to the existing file — no change");
    original = std::move(*previous);
  }

  if (auto written = write_atomic(*path, *content); !written) return fail(written.error());
  auto review = stage_edit(*path, original, *content, is_new);
  return compact(json{{"is_new", is_new}, {"ok", true}, {"path", utf8::decode_lossy(*path)}, {"review", review}});
}

Result<std::string> tool_search_files(const json& args) {
  auto query = tool_args::text(args, "query");
  if (!query) return fail("query required");
  std::string trimmed = text::trim(*query);
  if (trimmed.empty()) return fail("query cannot be blank");
  size_t limit = 30;
  if (auto l = tool_args::integer(args, "limit"); l && *l >= 0) limit = static_cast<size_t>(std::clamp<int64_t>(*l, 1, 200));

  const char* context_path = std::getenv("VORNE_CONTEXT_PATH");
  if (!context_path) return fail("VORNE_CONTEXT_PATH not set");
  auto content = read_utf8(context_path);
  if (!content) return fail("read context: " + content.error());
  json snapshot;
  try {
    snapshot = json_read::parse(*content);
  } catch (const json::exception& e) {
    return fail(std::string("parse: ") + e.what());
  }
  auto root = snapshot_root(snapshot);
  if (!root) return fail("no active project — open a folder first");

  FileSearch search{text::to_lower(trimmed), limit};
  std::string root_dir = *root;
  while (root_dir.size() > 1 && root_dir.ends_with('/')) root_dir.pop_back();
  if (!is_skipped_dir(fs::path(root_dir).filename().string())) search.walk(root_dir, "", 1);
  return compact(json{{"hits", std::move(search.hits)}, {"query", trimmed}, {"root", *root}});
}

Result<std::string> tool_list_projects(const json&) {
  auto conn = open_db();
  if (!conn) return fail(conn.error());
  auto rows = db::query(*conn, "SELECT id, name, root_path, last_opened_at FROM projects ORDER BY last_opened_at DESC");
  if (!rows) return fail(rows.error());
  json projects = json::array();
  for (const auto& row : *rows) {
    auto* id = row_text(row, 0);
    auto* name = row_text(row, 1);
    auto* root = row_text(row, 2);
    auto opened = row_int(row, 3);
    if (!id || !name || !root || !opened) continue;
    projects.push_back(json{{"id", *id}, {"last_opened_at", *opened}, {"name", *name}, {"root_path", *root}});
  }
  return compact(json{{"projects", std::move(projects)}});
}

Result<std::string> tool_switch_project(const json& args) {
  auto value = tool_args::text(args, "name_or_id");
  if (!value) return fail("name_or_id required");
  if (auto sent = send_ui_action("switch_project", json{{"name_or_id", *value}}); !sent) return fail(sent.error());
  return compact(json{{"ok", true}, {"requested", *value}});
}

Result<std::string> tool_run_in_davaduru(const json& args) {
  auto command = tool_args::text(args, "command");
  if (!command) return fail("command required");
  std::string line = text::trim_end(*command);
  if (line.empty()) return fail("command cannot be blank");
  if (auto sent = send_ui_action("run_in_davaduru", json{{"command", line}}); !sent) return fail(sent.error());
  return compact(json{{"ok", true}, {"sent", line}});
}

Result<std::string> tool_get_context(const json&) {
  const char* path = std::getenv("VORNE_CONTEXT_PATH");
  if (!path) return fail("VORNE_CONTEXT_PATH not set — context snapshot unavailable");
  auto content = read_utf8(path);
  if (content) return content;
  return compact(json{{"note", "no snapshot yet — frontend hasn't written one"}, {"updated_at", 0}});
}

Result<std::string> tool_open_app(const json& args) {
  auto app = tool_args::text(args, "app");
  if (!app) return fail("app required");
  std::string_view plugin = plugin_of_app(*app);
  if (plugin.empty()) return fail("invalid app: " + *app + " (archives|vorne|canvix|tavrin)");
  // The dispatcher's gate does not cover this tool, so a disabled app is kept closed here.
  auto disabled = disabled_plugin_ids();
  if (!disabled) return fail(disabled.error());
  if (disabled->contains(plugin)) return fail("plugin disabled: " + std::string(plugin));
  if (auto sent = send_ui_action("open_app", json{{"app", *app}}); !sent) return fail(sent.error());
  return compact(json{{"ok", true}, {"opened", *app}});
}

}  // namespace mcp_server
