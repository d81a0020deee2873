/*
 * Lets a plugin list, read and write files in folders selected for it, naming each folder by an
 * opaque handle. workspace_grant turns the handle into a grant; the file operations then check its
 * read or write flag, normalise the relative path, open the root without following links and reach
 * the entry from that descriptor. Granting and revoking instead load, change and store the
 * plugin's state under PACKAGE_LOCK. The outer grant and revoke calls add an audit entry with the
 * outcome.
 */
#include "plugins/plugin_workspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "plugins/plugin_audit.hpp"
#include "plugins/plugin_fs.hpp"
#include "plugins/plugin_install.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace plugin_runtime {
namespace {

constexpr std::size_t MAX_GRANTS = 16;
constexpr std::size_t MAX_LISTING = 500;
// Both sizes are in bytes: 262144 is 256 KiB and 65536 is 64 KiB. The error messages repeat them
// as text and must change with them.
constexpr std::uint64_t MAX_READ = 262144;
constexpr std::size_t MAX_WRITE = 65536;
constexpr const char* NOT_UTF8 = "stream did not contain valid UTF-8";

// Owns one descriptor and closes it on destruction; -1 means it owns none. It can be moved but not
// copied, so early returns close each descriptor once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source is emptied, otherwise its destructor would close the same number again, perhaps
  // after another open had reused it.
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  int get() const { return fd_; }
  // Gives up ownership without closing; from then on something else must close the descriptor.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Checks form only, accepting hex digits in either case. workspace_grant compares exactly, so a
// handle that differs from the stored id in letter case passes here but is unknown there.
bool valid_handle(const nlohmann::json& params) {
  if (!params.is_object()) return false;
  auto it = params.find("handle");
  if (it == params.end() || !it->is_string()) return false;
  const auto& h = it->get_ref<const std::string&>();
  return h.size() == 64 && std::all_of(h.begin(), h.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The grant's root, opened from "/" with no link anywhere on the way.
Result<Fd> open_root(const WorkspaceGrant& grant) {
  int fd = open_no_symlinks(grant.root, O_RDONLY | O_DIRECTORY);
  if (fd >= 0) return Fd(fd);
  if (errno == ELOOP) return fail("workspace path escaped its granted root");
  return fail("open workspace root: " + os_error(errno));
}

std::string entry_error(int err, const char* prefix) {
  if (err == ELOOP) return "workspace paths cannot cross symlinks";
  if (err == EXDEV) return "workspace path escaped its granted root";
  return prefix + os_error(err);
}

// An entry beneath the root; "inspect workspace path: ..." when it cannot be reached.
Result<Fd> open_entry(int rootfd, const std::string& relative, int flags) {
  // An empty path stands for the granted root itself, opened as ".".
  int fd = open_beneath(rootfd, relative.empty() ? "." : relative, flags | O_NOCTTY);
  if (fd < 0) return fail(entry_error(errno, "inspect workspace path: "));
  return Fd(fd);
}

// Stops as soon as the limit is passed and returns what it has, so the caller must compare the
// size. With a limit of 262144 and this buffer the result is at most 278528 bytes.
Result<std::string> read_all(int fd, std::uint64_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return out;
    out.append(buf, std::size_t(n));
    if (out.size() > limit) return out;
  }
}

std::string cut_at_char(std::string s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // If the cut falls inside a character, it moves back to that character's first byte. "aé" is the
  // bytes 61 C3 A9; with a limit of 2 it starts at A9, steps back to C3 and keeps "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::string random_handle_id() { return secure_random::hex_token(32); }

// "/home/demo/notes" gives "notes", while "/" has no last component and gives "Workspace". Names
// that are not UTF-8 are converted with losses, because the label is stored as JSON.
std::string workspace_label(const std::string& canonical_root) {
  std::string name = fs::path(canonical_root).filename().native();
  std::string label = utf8::decode_lossy(name);
  if (label.empty()) label = "Workspace";
  // The state file allows 1 to 120 bytes; a longer label would make the state unreadable.
  return cut_at_char(label, 120);
}

// Returns the path with empty and "." segments removed: "a//b/./c/" becomes "a/b/c". An empty
// result, allowed only with `allow_empty`, means the root.
Result<std::string> workspace_relative(const nlohmann::json& params, bool allow_empty) {
  const nlohmann::json* path = nullptr;
  if (params.is_object()) {
    auto it = params.find("path");
    if (it != params.end() && it->is_string()) path = &*it;
  }
  // A missing path, or one that is not a string, is treated like an empty one.
  if (!path || path->get_ref<const std::string&>().empty()) {
    if (allow_empty) return std::string();
    return fail("workspace path is required");
  }
  const std::string& p = path->get_ref<const std::string&>();
  // A NUL would end the string early in the system call, so the path opened would differ from the
  // one checked here.
  if (p.size() > 512 || p.find('\0') != std::string::npos || p.find('\\') != std::string::npos)
    return fail("workspace path is invalid");
  if (p.front() == '/') return fail("workspace path must be relative and cannot traverse");
  std::string out;
  std::size_t start = 0, index = 0;
  for (;; ++index) {
    auto at = p.find('/', start);
    std::string seg = p.substr(start, at == std::string::npos ? std::string::npos : at - start);
    // "." is refused only as the first segment; later ones are dropped.
    if (seg == "." && index == 0) return fail("workspace path must be relative and cannot traverse");
    // Refused in any position, even where the path would stay inside, as in "a/../b".
    if (seg == "..") return fail("workspace path must be relative and cannot traverse");
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out += '/';
      out += seg;
    }
    if (at == std::string::npos) break;
    start = at + 1;
  }
  if (out.empty() && !allow_empty) return fail("workspace path is required");
  return out;
}

// Returns the grant by value, so the file operations do not depend on the list it came from. A
// revoked handle looks the same as one never issued, since revoking erases the grant.
Result<WorkspaceGrant> workspace_grant(const std::vector<WorkspaceGrant>& grants, const nlohmann::json& params) {
  if (!valid_handle(params)) return fail("valid workspace handle is required");
  // On a const object, operator[] needs the key to exist; valid_handle has just made sure of that.
  const auto& h = params["handle"].get_ref<const std::string&>();
  for (const auto& g : grants)
    if (g.id == h) return g;
  return fail("workspace handle is unknown or revoked");
}

Result<ojson> list_workspace(const WorkspaceGrant& grant, const nlohmann::json& params) {
  if (!grant.read) return fail("workspace handle does not allow reads");
  auto rel = workspace_relative(params, true);
  if (!rel) return fail(rel.error());
  auto root = open_root(grant);
  if (!root) return fail(root.error());
  // Opened without O_DIRECTORY so that a file gets the clearer message below. O_NONBLOCK avoids
  // waiting on a FIFO.
  auto dir = open_entry(root->get(), *rel, O_RDONLY | O_NONBLOCK);
  if (!dir) return fail(dir.error());
  struct stat st{};
  if (::fstat(dir->get(), &st) != 0) return fail("inspect workspace path: " + os_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail("workspace list target must be a directory");
  DIR* d = ::fdopendir(dir->get());
  if (!d) return fail("list workspace: " + os_error(errno));
  // After a successful fdopendir the stream owns the descriptor, and keeping it in `dir` as well
  // would close it twice. If fdopendir fails, `dir` still closes it.
  dir->release();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  std::vector<ojson> entries;
  // Only kept entries count towards the limit. A larger folder is cut off without an error, and
  // since sorting comes later, directory order decides which entries remain.
  while (entries.size() < MAX_LISTING) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // reset before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return fail("list workspace entry: " + os_error(errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat est{};
    if (::fstatat(::dirfd(d), name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0)
      return fail("inspect workspace entry: " + os_error(errno));
    // Links are not followed above, so symlinks are left out here along with sockets, FIFOs and
    // devices.
    if (!S_ISDIR(est.st_mode) && !S_ISREG(est.st_mode)) continue;
    ojson entry = ojson::object();
    entry["kind"] = S_ISDIR(est.st_mode) ? "directory" : "file";
    entry["name"] = utf8::decode_lossy(name);
    entry["size"] = S_ISDIR(est.st_mode) ? 0 : std::uint64_t(est.st_size);
    entries.push_back(std::move(entry));
  }
  // "directory" sorts before "file", so folders come first. Names compare by byte, which puts "Z"
  // before "a".
  std::stable_sort(entries.begin(), entries.end(), [](const ojson& a, const ojson& b) {
    const auto& ka = a["kind"].get_ref<const std::string&>();
    const auto& kb = b["kind"].get_ref<const std::string&>();
    if (ka != kb) return ka < kb;
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  ojson out = ojson::array();
  for (auto& e : entries) out.push_back(std::move(e));
  return out;
}

Result<ojson> read_workspace_text(const WorkspaceGrant& grant, const nlohmann::json& params) {
  if (!grant.read) return fail("workspace handle does not allow reads");
  auto rel = workspace_relative(params, false);
  if (!rel) return fail(rel.error());
  auto root = open_root(grant);
  if (!root) return fail(root.error());
  auto file = open_entry(root->get(), *rel, O_RDONLY | O_NONBLOCK);
  if (!file) return fail(file.error());
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) return fail("inspect workspace file: " + os_error(errno));
  if (!S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > MAX_READ)
    return fail("workspace text reads require a regular file under 256 KiB");
  // The size was checked above, but the file may grow before it is read, so the length is tested
  // again afterwards.
  auto text = read_all(file->get(), MAX_READ);
  if (!text) return fail("read workspace text: " + text.error());
  if (text->size() > MAX_READ) return fail("workspace text reads require a regular file under 256 KiB");
  if (!utf8::is_valid(*text)) return fail(std::string("read workspace text: ") + NOT_UTF8);
  return ojson(std::move(*text));
}

Result<ojson> write_workspace_text(const WorkspaceGrant& grant, const nlohmann::json& params) {
  if (!grant.write) return fail("workspace handle does not allow writes");
  auto rel = workspace_relative(params, false);
  if (!rel) return fail(rel.error());
  auto contents = params.find("contents");
  if (contents == params.end() || !contents->is_string()) return fail("workspace text contents are required");
  const auto& text = contents->get_ref<const std::string&>();
  if (text.size() > MAX_WRITE) return fail("workspace text write exceeds 64 KiB");
  auto root = open_root(grant);
  if (!root) return fail(root.error());
  // "docs/a.txt" splits into "docs" and "a.txt"; a plain "a.txt" has an empty parent, which
  // open_entry takes as the root. The parent is not created, so it must already exist.
  auto slash = rel->rfind('/');
  std::string parent_rel = slash == std::string::npos ? "" : rel->substr(0, slash);
  std::string name = slash == std::string::npos ? *rel : rel->substr(slash + 1);
  auto parent = open_entry(root->get(), parent_rel, O_RDONLY | O_DIRECTORY);
  if (!parent) return fail(parent.error());
  // Still owned by `parent`, so it must not be closed here. Every later step works relative to it
  // instead of resolving the path again, as atomic_write would.
  int pfd = parent->get();
  mode_t mode = 0;
  struct stat st{};
  // An existing file passes on its permission bits. ENOENT means a new file and leaves `mode` at
  // 0, so the umask decides.
  if (::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail("workspace paths cannot cross symlinks");
    if (!S_ISREG(st.st_mode)) return fail("workspace write target must be a regular file");
    mode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return fail("inspect workspace file: " + os_error(errno));
  }
  // The temporary file lives in the same opened folder, so the rename cannot land elsewhere.
  std::string tmp = ".tmp-" + secure_random::hex_token(8) + "-" + std::to_string(::getpid());
  int fd = ::openat(pfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail("create temporary file: " + os_error(errno));
  // The message, with errno in it, is built before this runs, so the cleanup calls cannot change
  // the reported error.
  auto give_up = [&](std::string why) -> Result<ojson> {
    ::close(fd);
    ::unlinkat(pfd, tmp.c_str(), 0);
    return fail(std::move(why));
  };
  if (mode && ::fchmod(fd, mode) != 0) return give_up("create temporary file: " + os_error(errno));
  // Short writes continue from `done`. Empty contents skip the loop and produce an empty file.
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up("write temporary file: " + os_error(errno));
    done += std::size_t(n);
  }
  // The data is flushed before the rename, so the final name does not point at contents that a
  // power loss could still discard.
  if (::fsync(fd) != 0) return give_up("write temporary file: " + os_error(errno));
  if (::renameat(pfd, tmp.c_str(), pfd, name.c_str()) != 0) return give_up("replace file: " + os_error(errno));
  ::close(fd);
  ::fsync(pfd);
  return ojson::object({{"ok", true}});
}

Result<ojson> revoke_workspace(std::string_view plugin_id, const nlohmann::json& params) {
  if (!valid_handle(params)) return fail("valid workspace handle is required");
  const auto& h = params["handle"].get_ref<const std::string&>();
  // Held from the read to the write, so another change made under the lock cannot be overwritten
  // with older state.
  std::lock_guard lock(PACKAGE_LOCK);
  if (auto root = packages_root()) repair_packages_root(*root);
  auto st = read_state(plugin_id);
  if (!st) return fail(st.error());
  auto before = st->workspaceGrants.size();
  std::erase_if(st->workspaceGrants, [&](const WorkspaceGrant& g) { return g.id == h; });
  // An unchanged count means no grant had this id, and the state file is not rewritten.
  if (st->workspaceGrants.size() == before) return fail("workspace handle is unknown or revoked");
  if (auto w = write_state(*st); !w) return fail(w.error());
  return ojson::object({{"ok", true}});
}

// Issues a handle for the selected folder, or returns the existing one if the plugin already has
// it.
Result<ojson> grant_workspace(std::string_view plugin_id, std::string_view selected_path, std::string_view mode) {
  std::lock_guard lock(PACKAGE_LOCK);
  if (auto root = packages_root()) repair_packages_root(*root);
  auto st = read_state(plugin_id);
  if (!st) return fail(st.error());
  if (!st->enabled || st->quarantined) return fail("plugin is disabled or quarantined");
  if (mode != "read" && mode != "readwrite") return fail("workspace access mode must be read or readwrite");
  bool write = mode == "readwrite";
  const auto& perms = st->grantedPermissions;
  bool has_read = std::find(perms.begin(), perms.end(), "workspace.read") != perms.end();
  bool has_write = std::find(perms.begin(), perms.end(), "workspace.write") != perms.end();
  // Read permission is needed in both modes, so a plugin with only "workspace.write" gets no
  // handle. validate_state applies the same rule to stored grants.
  if (!has_read || (write && !has_write)) return fail("plugin did not receive the requested workspace permission");
  std::string selected(selected_path);
  // Links are resolved now because open_root later refuses a link anywhere in the stored path.
  // realpath allocates the result, which is freed once copied.
  char* resolved = ::realpath(selected.c_str(), nullptr);
  if (!resolved) return fail("open selected workspace: " + os_error(errno));
  std::string root = resolved;
  std::free(resolved);
  struct stat sst{};
  if (::stat(root.c_str(), &sst) != 0 || !S_ISDIR(sst.st_mode)) return fail("selected workspace must be a directory");
  for (auto& g : st->workspaceGrants) {
    if (fs::path(g.root) != fs::path(root)) continue;
    // Access is only ever widened: asking for "read" on a folder already granted as "readwrite"
    // returns the handle with writing still allowed.
    if (write && !g.write) {
      g.write = true;
      if (auto w = write_state(*st); !w) return fail(w.error());
    }
    return handle_to_json(g);
  }
  // Checked after the search above, so a plugin with 16 grants can still ask again for a folder it
  // has.
  if (st->workspaceGrants.size() >= MAX_GRANTS) return fail("plugin workspace handle quota exceeded");
  WorkspaceGrant g{random_handle_id(), root, workspace_label(root), true, write, now_ms()};
  st->workspaceGrants.push_back(g);
  // A root that is not UTF-8 fails here in encode_state; the new grant was only in memory and goes
  // no further.
  if (auto w = write_state(*st); !w) return fail(w.error());
  return handle_to_json(g);
}

Result<ojson> plugin_workspace_grant(std::string_view plugin_id, std::string_view selected_path,
                                     std::string_view mode) {
  auto r = grant_workspace(plugin_id, selected_path, mode);
  // Failed requests are recorded too. The package lock was released when grant_workspace returned.
  append_audit(plugin_id, "workspace.requestAccess", r.has_value());
  return r;
}

Result<ojson> plugin_workspace_revoke(std::string_view plugin_id, std::string_view handle) {
  // Returns before the audit call, so a malformed id leaves no entry.
  if (!valid_id(plugin_id)) return fail("invalid plugin id");
  // The lambda gathers each outcome in `r`, so a single audit call covers success and failure
  // alike. On success it holds the handles that remain, read back from disk.
  auto r = [&]() -> Result<ojson> {
    auto done = revoke_workspace(plugin_id, nlohmann::json{{"handle", handle}});
    if (!done) return fail(done.error());
    auto st = read_state(plugin_id);
    if (!st) return fail(st.error());
    ojson handles = ojson::array();
    for (const auto& g : st->workspaceGrants) handles.push_back(handle_to_json(g));
    return handles;
  }();
  append_audit(plugin_id, "host.workspace.revoke", r.has_value());
  return r;
}

}  // namespace plugin_runtime
