#include "workspace/fs_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/dispatcher.hpp"
#include "platform/opener.hpp"
#include "util/base64.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"
#include "util/ulid.hpp"
#include "util/utf8.hpp"

namespace fs_ops {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string sys_text(int err) { return std::strerror(err); }
std::string sys_text() { return sys_text(errno); }

// ---- text helpers ----

bool valid_utf8(std::string_view s) { return utf8::is_valid(s); }
// Eight bytes at a time: file texts go through this whole.
bool is_ascii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size(), i = 0;
  constexpr uint64_t high = 0x8080808080808080ull;
  for (; i + 32 <= n; i += 32) {
    uint64_t a, b, c, d;
    std::memcpy(&a, p + i, 8);
    std::memcpy(&b, p + i + 8, 8);
    std::memcpy(&c, p + i + 16, 8);
    std::memcpy(&d, p + i + 24, 8);
    if ((a | b | c | d) & high) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

// Most names are ASCII, which needs no decoding.
std::string lossy(std::string_view s) { return is_ascii(s) ? std::string(s) : utf8::decode_lossy(s); }

// Unicode lowercase form of valid UTF-8 text (full case mapping of the root locale).
std::string lowercase(std::string_view s) {
  std::string out(s.size(), '\0');
  if (is_ascii(s)) {
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      out[i] = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    }
    return out;
  }
  return text::to_lower(s);
}

size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string first_chars(std::string_view s, size_t limit) {
  size_t chars = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == limit) break;
      ++chars;
    }
  }
  return std::string(s.substr(0, i));
}

std::string new_ulid() { return ulid::generate(); }

// ---- path pieces, taken the way a path's components read ----

std::string_view strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// The last component, or nothing for "/", "" and a path ending in "..".
std::optional<std::string_view> file_name_of(std::string_view p) {
  p = strip_trailing_slashes(p);
  while (p.size() >= 2 && p.ends_with("/.")) p = strip_trailing_slashes(p.substr(0, p.size() - 2));
  if (p.empty() || p == "/" || p == ".") return std::nullopt;
  auto slash = p.rfind('/');
  auto name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == ".." || name.empty()) return std::nullopt;
  return name;
}

// The parent ("" for a bare name), or nothing for "/" and "".
std::optional<std::string> parent_of(std::string_view p) {
  p = strip_trailing_slashes(p);
  if (p.empty() || p == "/") return std::nullopt;
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  auto parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Status write_all(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_text());
    }
    off += size_t(n);
  }
  return {};
}

// Reads at most `limit` bytes into `data` (reusing its storage); stops early at end of file.
Status read_up_to(int fd, uint64_t limit, std::string& data, uint64_t size_hint = 0) {
  size_t len = 0;
  size_t want = size_t(std::min<uint64_t>(limit, std::max<uint64_t>(size_hint + 1, 4096)));
  if (data.size() < want) data.resize(want);
  while (len < limit) {
    if (len == data.size()) data.resize(size_t(std::min<uint64_t>(limit, data.size() * 2)));
    ssize_t n = ::read(fd, data.data() + len, data.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_text());
    }
    if (n == 0) break;
    len += size_t(n);
  }
  data.resize(len);
  return {};
}

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd(other.release()) {}
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Whether `path` is how a listing showed an entry whose name is not UTF-8: the listing gives names
// as text, each invalid byte sequence as U+FFFD, and such a name leads nowhere.
bool names_a_non_utf8_entry(const std::string& path) {
  if (path.find("\xEF\xBF\xBD") == std::string::npos) return false;
  auto parent = parent_of(path);
  auto name = file_name_of(path);
  if (!parent || !name) return false;
  DIR* dir = ::opendir(parent->c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    std::string_view entry(e->d_name);
    if (!valid_utf8(entry) && utf8::decode_lossy(entry) == *name) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Opens a file to read, with what fstat says of it; a missing file and a folder are named.
// Non-blocking, so that a FIFO cannot stall the caller.
Result<Fd> open_for_reading(const std::string& path, struct stat& st) {
  if (auto ok = refuse_nul_path(path); !ok) return fail(ok.error());
  if (::stat(path.c_str(), &st) != 0) {
    // A link that leads back to itself, or to nothing, is named as such: the path is there.
    if (errno == ELOOP) return fail("link loop: " + path);
    struct stat own;
    if (errno == ENOENT && ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) return fail("broken link: " + path);
    if (errno == ENOENT && names_a_non_utf8_entry(path)) return fail("name not UTF-8: " + path);
    return fail("file not found: " + path);
  }
  if (S_ISDIR(st.st_mode)) return fail("path is a directory: " + path);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.fd < 0) return fail(sys_text());
  if (::fstat(fd.fd, &st) != 0) return fail(sys_text());
  return fd;
}

// Reads a file whose size must not exceed `limit`, never more than limit + 1 bytes.
Result<std::string> read_bounded(const std::string& path, uint64_t limit, std::string (*too_large)(uint64_t)) {
  struct stat st;
  auto opened = open_for_reading(path, st);
  if (!opened) return fail(opened.error());
  Fd& fd = *opened;
  if (uint64_t(st.st_size) > limit) return fail(too_large(uint64_t(st.st_size)));
  std::string data;
  if (auto r = read_up_to(fd.fd, limit + 1, data, uint64_t(st.st_size)); !r) return fail(r.error());
  if (data.size() > limit) {
    // It grew after the size check.
    uint64_t size = data.size();
    if (::fstat(fd.fd, &st) == 0) size = std::max<uint64_t>(size, uint64_t(st.st_size));
    return fail(too_large(size));
  }
  return data;
}

}  // namespace

// ---- atomic write and file commands ----

Status refuse_nul_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail("path must not contain a NUL character");
  return {};
}

std::string temp_name_for(std::string_view name, const std::string& dir) {
  static constexpr std::string_view SUFFIX = ".vorne.tmp";
  std::string id = new_ulid();
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = 255;
  // The temporary lies beside the file and must fit where the file's own name did: the file's
  // name goes in as much as there is room for, cut at a character's start.
  size_t fixed = 2 + id.size() + SUFFIX.size();
  size_t room = size_t(name_max) > fixed ? size_t(name_max) - fixed : 0;
  std::string shown = lossy(name);
  if (shown.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
  }
  return "." + shown + "." + id + std::string(SUFFIX);
}

Status atomic_write_bytes(const std::string& path, std::string_view bytes, mode_t new_mode) {
  if (auto ok = refuse_nul_path(path); !ok) return ok;
  auto parent = parent_of(path);
  if (!parent) return fail("no parent directory: " + path);
  struct stat st;
  if (::stat(parent->c_str(), &st) != 0) return fail("parent dir missing: " + *parent);
  auto name = file_name_of(path);
  if (!name) return fail("no file name: " + path);

  std::string tmp = join(*parent, temp_name_for(*name, *parent));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_mode);
  // A temporary we did not create is not ours to remove.
  if (fd < 0) return fail(sys_text());
  auto abandon = [&](int err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(sys_text(err));
  };
  if (::stat(path.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) return abandon(errno);
  if (auto w = write_all(fd, bytes); !w) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return w;
  }
  if (::fsync(fd) != 0) return abandon(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errno);

  // The rename itself is only durable once the directory is flushed too.
  int dfd = ::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    if (::fsync(dfd) != 0 && errno != EINVAL)
      std::fprintf(stderr, "[fs_ops] fsync of %s failed: %s\n", parent->c_str(), std::strerror(errno));
    ::close(dfd);
  }
  return {};
}

Status save_file_atomic(const std::string& path, const std::string& contents) {
  return atomic_write_bytes(path, contents, 0666);
}

Result<uint64_t> copy_regular_file(const std::string& source, const std::string& destination, uint64_t limit) {
  for (const auto* p : {&source, &destination})
    if (auto ok = refuse_nul_path(*p); !ok) return fail(ok.error());
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return fail(sys_text());
  if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > limit)
    return fail("Import requires a regular file no larger than " + std::to_string(limit / 1048576) + " MB");
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.fd < 0) return fail(sys_text());
  if (::fstat(in.fd, &st) != 0) return fail(sys_text());
  if (!S_ISREG(st.st_mode)) return fail("Import requires a regular file");
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (out.fd < 0) return fail(sys_text());

  std::string error;
  uint64_t copied = 0;
  std::vector<char> buf(1 << 16);
  while (copied <= limit) {
    size_t want = size_t(std::min<uint64_t>(buf.size(), limit + 1 - copied));
    ssize_t n = ::read(in.fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = sys_text();
      break;
    }
    if (n == 0) break;
    if (auto w = write_all(out.fd, std::string_view(buf.data(), size_t(n))); !w) {
      error = w.error();
      break;
    }
    copied += uint64_t(n);
  }
  if (error.empty() && copied > limit) error = "File grew beyond the import limit";
  int closed = ::close(out.release());
  if (error.empty() && closed != 0) error = sys_text();
  if (!error.empty()) {
    ::unlink(destination.c_str());
    return fail(error);
  }
  return copied;
}

Status remove_file_within(const std::filesystem::path& root, const std::string& path) {
  if (auto ok = refuse_nul_path(path); !ok) return ok;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return {};
  std::unique_ptr<char, decltype(&std::free)> base(::realpath(root.c_str(), nullptr), &std::free);
  if (!base) return fail("canonicalize storage dir: " + sys_text());
  std::string_view r(resolved.get()), b(base.get());
  bool inside = r == b || (r.starts_with(b) && (b == "/" || r[b.size()] == '/'));
  if (!inside) return fail("refusing to delete outside " + std::string(b) + ": " + path);
  if (::unlink(resolved.get()) != 0) return fail("remove_file: " + sys_text());
  return {};
}

Result<std::string> read_file(const std::string& path) {
  auto data = read_bounded(path, READ_FILE_LIMIT,
                           [](uint64_t n) { return "file too large (" + std::to_string(n) + " bytes)"; });
  if (!data) return data;
  if (!valid_utf8(*data)) return fail("file is not valid UTF-8: " + path);
  return data;
}

Result<std::string> read_file_base64(const std::string& path) {
  auto data = read_bounded(path, READ_FILE_BASE64_LIMIT, [](uint64_t n) { return "TOO_LARGE:" + std::to_string(n); });
  if (!data) return data;
  return base64::encode(*data);
}

Result<FileHead> read_file_head(const std::string& path, uint64_t max_bytes) {
  struct stat st;
  auto opened = open_for_reading(path, st);
  if (!opened) return fail(opened.error());
  Fd& fd = *opened;
  uint64_t limit = std::min<uint64_t>(max_bytes, READ_FILE_LIMIT);
  FileHead head;
  if (auto r = read_up_to(fd.fd, limit, head.text, std::min<uint64_t>(uint64_t(st.st_size), limit)); !r) return fail(r.error());
  head.size = std::max<uint64_t>(uint64_t(st.st_size), head.text.size());
  if (head.text.size() == limit && head.size > limit) {
    if (auto nl = head.text.rfind('\n'); nl != std::string::npos) {
      head.text.resize(nl + 1);
    } else {
      // One long line: drop the bytes of a character the cut split (at most three).
      for (int i = 0; i < 3 && !head.text.empty() && !valid_utf8(head.text); ++i) head.text.pop_back();
    }
  }
  if (!valid_utf8(head.text)) return fail("file is not valid UTF-8: " + path);
  return head;
}

Status create_path(const std::string& path, bool is_dir) {
  if (auto ok = refuse_nul_path(path); !ok) return ok;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return fail("already exists: " + path);
  std::error_code ec;
  if (is_dir) {
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(ec.message());
    return {};
  }
  if (auto parent = parent_of(path); parent && !parent->empty()) {
    std::filesystem::create_directories(*parent, ec);
    if (ec) return fail(ec.message());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(sys_text());
  ::close(fd);
  return {};
}

Status delete_path(const std::string& path) {
  if (auto ok = refuse_nul_path(path); !ok) return ok;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  struct stat lst;
  if (::lstat(path.c_str(), &lst) != 0) return fail(sys_text());
  if (S_ISDIR(lst.st_mode)) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(ec.message());
    return {};
  }
  // A file, or a link (to anything): only the entry itself goes.
  if (::unlink(path.c_str()) != 0) return fail(sys_text());
  return {};
}

Status rename_path(const std::string& from, const std::string& to) {
  for (const auto* p : {&from, &to})
    if (auto ok = refuse_nul_path(*p); !ok) return ok;
  struct stat st;
  if (::stat(to.c_str(), &st) == 0) return fail("target exists: " + to);
  if (auto parent = parent_of(to); parent && !parent->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*parent, ec);
    if (ec) return fail(ec.message());
  }
  // No-replace, so a target that appears after the check above is not overwritten either.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return fail("target exists: " + to);
  if (errno != EINVAL && errno != ENOSYS) return fail(sys_text());
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(sys_text());
  return {};
}

bool path_exists(const std::string& path) {
  if (!refuse_nul_path(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status reveal_in_os(const std::string& path) {
  if (auto ok = refuse_nul_path(path); !ok) return ok;
  return platform::opener::reveal(path);
}

Result<std::string> analysis_work_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = tmpdir && *tmpdir ? tmpdir : "/tmp";
  std::string dir = join(base, "vorne-analysis-" + new_ulid());
  if (::mkdir(dir.c_str(), 0700) != 0) return fail("Could not create a private analysis directory: " + sys_text());
  return lossy(dir);
}

// ---- project tree ----

bool is_ignored_name(std::string_view name) {
  static constexpr std::string_view names[] = {".git",      "dist",   "build",     ".next",
                                               ".venv",     "target", ".turbo",    ".cache",
                                               ".DS_Store", "__pycache__", "node_modules"};
  for (auto n : names)
    if (n == name) return true;
  return false;
}

namespace {

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

struct RawEntry {
  std::string name;
  unsigned char type;
};

// Lists a directory's entries (without "." and ".."); takes ownership of fd.
Result<std::vector<RawEntry>> list_dir(int fd, DIR** out_dir) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return fail(sys_text(err));
  }
  std::vector<RawEntry> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) break;
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    entries.push_back({e->d_name, e->d_type});
  }
  *out_dir = dir;
  return entries;
}

class TreeBuilder {
 public:
  // Fills node.children from the open directory fd (owned here); `id` is what fstat gave for it.
  bool fill(TreeNode& node, int fd, DirId id, size_t depth, std::string* root_error) {
    DIR* dir = nullptr;
    auto listed = list_dir(fd, &dir);
    if (!listed) {
      if (root_error) *root_error = listed.error();
      return false;
    }
    ancestors_.push_back(id);
    int dfd = ::dirfd(dir);
    std::vector<TreeNode> children;
    children.reserve(listed->size());
    for (auto& e : *listed) {
      std::string name = lossy(e.name);
      if (is_ignored_name(name)) continue;
      bool is_dir = e.type == DT_DIR;
      if (e.type == DT_LNK || e.type == DT_UNKNOWN) {
        struct stat cst;
        is_dir = ::fstatat(dfd, e.name.c_str(), &cst, 0) == 0 && S_ISDIR(cst.st_mode);
      }
      TreeNode child;
      child.path = join(node.path, name);
      child.name = std::move(name);
      child.is_dir = is_dir;
      if (!is_dir) {
        // children stays null
      } else if (depth == 0) {
        child.children.emplace();
      } else {
        int cfd = ::openat(dfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (cfd < 0) continue;
        struct stat cst;
        if (::fstat(cfd, &cst) != 0) {
          ::close(cfd);
          continue;
        }
        // A directory that is its own ancestor (a link cycle) is shown but not entered again.
        if (std::find(ancestors_.begin(), ancestors_.end(), DirId{cst.st_dev, cst.st_ino}) != ancestors_.end()) {
          ::close(cfd);
          child.children.emplace();
        } else if (!fill(child, cfd, DirId{cst.st_dev, cst.st_ino}, depth - 1, nullptr)) {
          continue;
        }
      }
      children.push_back(std::move(child));
    }
    ::closedir(dir);
    ancestors_.pop_back();
    sort_children(children);
    node.children = std::move(children);
    return true;
  }

 private:
  static void sort_children(std::vector<TreeNode>& children) {
    // The lowercase form is made only for names that need more than ASCII folding.
    struct Key {
      std::string folded;
      bool ascii;
      size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(children.size());
    for (size_t i = 0; i < children.size(); ++i) {
      bool ascii = is_ascii(children[i].name);
      keys.push_back({ascii ? std::string() : lowercase(children[i].name), ascii, i});
    }
    auto folded = [&](const Key& k) -> std::string_view {
      return k.ascii ? std::string_view(children[k.index].name) : std::string_view(k.folded);
    };
    auto ascii_lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : int(c); };
    std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
      bool da = children[a.index].is_dir, db = children[b.index].is_dir;
      if (da != db) return da;
      std::string_view x = folded(a), y = folded(b);
      if (a.ascii && b.ascii) {
        // Byte order of the ASCII-lowercased names, as comparing their lowercase copies gives.
        size_t n = std::min(x.size(), y.size());
        for (size_t i = 0; i < n; ++i) {
          int cx = ascii_lower(x[i]), cy = ascii_lower(y[i]);
          if (cx != cy) return cx < cy;
        }
        return x.size() < y.size();
      }
      if (a.ascii != b.ascii) {
        std::string lx = a.ascii ? lowercase(x) : std::string(x), ly = b.ascii ? lowercase(y) : std::string(y);
        return lx < ly;
      }
      return x < y;
    });
    std::vector<TreeNode> sorted;
    sorted.reserve(children.size());
    for (auto& k : keys) sorted.push_back(std::move(children[k.index]));
    children = std::move(sorted);
  }

  std::vector<DirId> ancestors_;
};

// A listed directory, open while anyone holds it.
using OpenDir = std::shared_ptr<DIR>;

// Depth-first walk below `start` that does not follow links; `visit` gets each non-directory
// entry (the directory it lives in, its name, its walk path, its type or DT_UNKNOWN). A visit
// may keep the directory to open the entry later. Returns false to stop the walk.
template <class Visit>
bool walk_dir(int fd, const std::string& path, Visit& visit, int depth_left) {
  DIR* raw = nullptr;
  auto listed = list_dir(fd, &raw);
  if (!listed) return true;
  OpenDir dir(raw, ::closedir);
  int dfd = ::dirfd(raw);
  bool go_on = true;
  for (auto& e : *listed) {
    if (is_ignored_name(e.name)) continue;
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    std::string child = join(path, e.name);
    if (type == DT_DIR) {
      if (depth_left == 0) continue;
      int cfd = ::openat(dfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) continue;
      if (!walk_dir(cfd, child, visit, depth_left - 1)) {
        go_on = false;
        break;
      }
    } else if (!visit(dir, e.name, child, type)) {
      go_on = false;
      break;
    }
  }
  return go_on;
}

// Starts the walk at `start` (followed when it is a link); an ignored start yields nothing.
template <class Visit>
void walk(const std::string& start, Visit visit) {
  if (auto name = file_name_of(start); name && is_ignored_name(*name)) return;
  int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Deeper than any real tree; keeps the recursion bounded.
  walk_dir(fd, start, visit, 4096);
}

bool contains(std::string_view hay, std::string_view needle) {
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

size_t find_from(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  auto* p = static_cast<const char*>(::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size()));
  return p ? size_t(p - hay.data()) : std::string_view::npos;
}

// Exact search for a needle.
struct ExactFinder {
  std::string_view needle;
  size_t size() const { return needle.size(); }
  size_t operator()(std::string_view hay, size_t from) const { return find_from(hay, needle, from); }
};

// Search ignoring ASCII case for a non-empty needle that is ASCII and already lowercase, in
// place: what searching the ASCII-lowercased copy of the text would find. Candidates are the
// positions where the needle's two rarest bytes both match (either case of a letter), sixteen
// positions at a time; each is then compared whole.
class FoldFinder {
 public:
  explicit FoldFinder(std::string_view needle) : needle_(needle), fold_(needle.size(), 0) {
    for (size_t i = 0; i < needle_.size(); ++i)
      if (needle_[i] >= 'a' && needle_[i] <= 'z') fold_[i] = 0x20;
    // Rarest byte first, then the rarest other byte value (or any other place).
    for (size_t i = 1; i < needle_.size(); ++i)
      if (rarity(needle_[i]) > rarity(needle_[first_])) first_ = i;
    second_ = first_;
    for (size_t i = 0; i < needle_.size(); ++i) {
      if (i == first_) continue;
      bool other = needle_[i] != needle_[first_], best_other = needle_[second_] != needle_[first_];
      if (second_ == first_ || (other && !best_other) ||
          (other == best_other && rarity(needle_[i]) > rarity(needle_[second_])))
        second_ = i;
    }
  }

  size_t size() const { return needle_.size(); }

  size_t operator()(std::string_view hay, size_t from) const {
    size_t n = hay.size(), len = needle_.size();
    if (from > n || n - from < len) return std::string_view::npos;
    const auto* h = reinterpret_cast<const unsigned char*>(hay.data());
    const auto* want = reinterpret_cast<const unsigned char*>(needle_.data());
    const auto* fold = reinterpret_cast<const unsigned char*>(fold_.data());
    size_t last = n - len, p = from;
    unsigned char f1 = fold[first_], v1 = want[first_], f2 = fold[second_], v2 = want[second_];
#if defined(__SSE2__)
    // Every start p .. p + 15 is at most `last`, so both loads stay inside the text.
    const __m128i m1 = _mm_set1_epi8(char(f1)), c1 = _mm_set1_epi8(char(v1));
    const __m128i m2 = _mm_set1_epi8(char(f2)), c2 = _mm_set1_epi8(char(v2));
    for (; p + 15 <= last; p += 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + p + first_));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + p + second_));
      auto mask = unsigned(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, m1), c1), _mm_cmpeq_epi8(_mm_or_si128(b, m2), c2))));
      while (mask) {
        size_t q = p + size_t(__builtin_ctz(mask));
        if (matches_at(h + q, want, fold, len)) return q;
        mask &= mask - 1;
      }
    }
#endif
    for (; p <= last; ++p)
      if ((h[p + first_] | f1) == v1 && (h[p + second_] | f2) == v2 && matches_at(h + p, want, fold, len)) return p;
    return std::string_view::npos;
  }

 private:
  static bool matches_at(const unsigned char* h, const unsigned char* want, const unsigned char* fold, size_t len) {
    for (size_t j = 0; j < len; ++j)
      if ((h[j] | fold[j]) != want[j]) return false;
    return true;
  }

  // How rare a byte tends to be in source and prose; only the order matters.
  static int rarity(char c) {
    static constexpr std::string_view common = " etaoinsrlhdcu\n_m.fp(),g=y;b\"w-v:/k*x0{}1>[]'<2j#&q!z";
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    auto at = common.find(c);
    return at == std::string_view::npos ? int(common.size()) : int(at);
  }

  std::string needle_, fold_;
  size_t first_ = 0, second_ = 0;
};

// Whether valid UTF-8 text holds a character outside ASCII whose lowercase form holds ASCII:
// U+0130 (to "i" and a combining dot) and U+212A, the Kelvin sign (to "k").
bool lowers_into_ascii(std::string_view text) {
  return contains(text, "\xC4\xB0") || contains(text, "\xE2\x84\xAA");
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Finds the hits of the needle that `find` looks for in one file's text. `compared` is the text
// searched (the text itself, or its lowercase form, which has the same lines); previews come
// from `text`. Returns false when the limit was reached.
template <class Find>
bool search_text(std::string_view text, std::string_view compared, const Find& find, size_t& remaining,
                 std::vector<SearchMatch>& out) {
  size_t cline = 1, tline = 1;     // line numbers at the two cursors below
  size_t cpos = 0, tpos = 0;       // start of line `cline` in compared, of `tline` in text
  size_t from = 0;
  while (from < compared.size()) {
    size_t hit = find(compared, from);
    if (hit == std::string_view::npos) break;
    // The line holding this occurrence.
    size_t ls = hit == 0 ? std::string_view::npos : compared.rfind('\n', hit - 1);
    ls = ls == std::string_view::npos ? 0 : ls + 1;
    if (ls < cpos) ls = cpos;
    cline += size_t(std::count(compared.begin() + long(cpos), compared.begin() + long(ls), '\n'));
    cpos = ls;
    size_t le = compared.find('\n', ls);
    size_t next = le == std::string_view::npos ? compared.size() : le + 1;
    if (le == std::string_view::npos) le = compared.size();
    else if (le > ls && compared[le - 1] == '\r') --le;
    std::string_view line = compared.substr(ls, le - ls);

    // The matching line of the original text, for the preview.
    while (tline < cline) {
      size_t nl = text.find('\n', tpos);
      tpos = nl == std::string_view::npos ? text.size() : nl + 1;
      ++tline;
    }
    size_t te = text.find('\n', tpos);
    if (te == std::string_view::npos) te = text.size();
    else if (te > tpos && text[te - 1] == '\r') --te;
    std::string_view original = text.substr(tpos, te - tpos);

    std::string preview;
    bool have_preview = false;
    size_t start = 0, chars = 0, counted = 0;
    while (start < line.size()) {
      size_t p = find(line, start);
      if (p == std::string_view::npos) break;
      chars += count_chars(line.substr(counted, p - counted));
      counted = p;
      if (!have_preview) {
        preview = first_chars(original, PREVIEW_CHARS);
        have_preview = true;
      }
      out.push_back({cline, chars + 1, preview});
      if (--remaining == 0) return false;
      start = p + std::max<size_t>(find.size(), 1);
    }
    from = next;
  }
  return true;
}

}  // namespace

Result<TreeNode> read_dir_tree(const std::string& path, size_t max_depth) {
  if (auto ok = refuse_nul_path(path); !ok) return fail(ok.error());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail("path does not exist: " + path);
  TreeNode root;
  auto name = file_name_of(path);
  root.name = lossy(name ? *name : std::string_view(path));
  root.path = lossy(path);
  root.is_dir = S_ISDIR(st.st_mode);
  if (!root.is_dir) return root;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sys_text());
  struct stat dst;
  if (::fstat(fd, &dst) != 0) {
    std::string error = sys_text();
    ::close(fd);
    return fail(error);
  }
  TreeBuilder builder;
  std::string error;
  if (!builder.fill(root, fd, DirId{dst.st_dev, dst.st_ino}, max_depth, &error)) return fail(error);
  return root;
}

namespace {

// How a search compares: exactly, or ignoring case with the needle lowercased (`fold` set when
// that lowercase needle is ASCII).
struct Needle {
  std::string text;
  bool case_sensitive = true;
  std::optional<FoldFinder> fold;
};

// The hits of one file for the needle, at most `remaining` of them, which it counts down; false
// when that limit was reached. Files that cannot be read, are too large or are not UTF-8 text
// have no hits; one too large sets `too_large`.
bool search_file(int dfd, const std::string& name, const Needle& needle, size_t& remaining,
                 std::vector<SearchMatch>& out, bool& too_large) {
  // Reused from file to file by each thread that searches.
  thread_local std::string data, lowered;
  Fd fd(::openat(dfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) return true;
  struct stat st;
  const bool stated = ::fstat(fd.fd, &st) == 0;
  if (stated && !S_ISREG(st.st_mode)) return true;
  if (stated && uint64_t(st.st_size) > SEARCH_FILE_LIMIT) {
    too_large = true;
    return true;
  }
  if (!read_up_to(fd.fd, SEARCH_FILE_LIMIT + 1, data, uint64_t(st.st_size))) return true;
  if (data.size() > SEARCH_FILE_LIMIT) {
    too_large = true;
    return true;
  }
  std::string_view text = data;
  if (needle.case_sensitive) {
    // Cheap rejection first: a file without the needle anywhere has no hit in any line.
    if (!contains(text, needle.text)) return true;
    if (!valid_utf8(text)) return true;
    return search_text(text, text, ExactFinder{needle.text}, remaining, out);
  }
  // Ignoring case, the answer is that of the text's lowercase form. An ASCII text's is the text
  // with ASCII letters folded, searched in place; that form holds a non-ASCII needle nowhere.
  if (needle.fold) {
    if ((*needle.fold)(text, 0) == std::string_view::npos) {
      // Beyond ASCII only two characters lower into ASCII, so without them there is no hit.
      if (is_ascii(text) || !lowers_into_ascii(text)) return true;
    } else if (is_ascii(text)) {
      return search_text(text, text, *needle.fold, remaining, out);
    }
  } else if (is_ascii(text)) {
    return true;
  }
  if (!valid_utf8(text)) return true;
  lowered = lowercase(text);
  if (!contains(lowered, needle.text)) return true;
  return search_text(text, lowered, ExactFinder{needle.text}, remaining, out);
}

// Threads that run one loop at a time over the files of a search, the caller taking part.
// Started on first use; they wait between loops and live as long as the process.
class SearchPool {
 public:
  struct Loop {
    std::function<void(size_t)> fn;
    size_t n = 0;
    std::atomic<size_t> next{0};
    std::exception_ptr error;
    std::mutex error_mutex;
  };

  static SearchPool& instance() {
    static SearchPool* pool = new SearchPool();
    return *pool;
  }

  size_t threads() const { return threads_ + 1; }

  // One search at a time uses the threads; it holds this while its loops run.
  std::unique_lock<std::mutex> claim() { return std::unique_lock(search_mutex_); }

  // Starts fn(i) for each i below loop.n on at most `width` - 1 of the threads; the caller
  // goes on with its own work and then calls finish.
  void start(Loop& loop, size_t width) {
    {
      std::lock_guard lock(mutex_);
      loop_ = &loop;
      helpers_wanted_ = std::min(width, threads()) - 1;
      ++generation_;
    }
    wake_.notify_all();
  }

  // The caller takes what is left of the loop, waits for the threads to end their part and
  // throws the first exception that any of them met.
  void finish(Loop& loop) {
    take_part(loop);
    std::unique_lock lock(mutex_);
    loop_ = nullptr;
    finished_.wait(lock, [&] { return busy_ == 0; });
    if (loop.error) std::rethrow_exception(loop.error);
  }

 private:
  SearchPool() : threads_(std::max(1u, std::thread::hardware_concurrency()) - 1) {
    for (size_t i = 0; i < threads_; ++i) std::thread([this] { serve(); }).detach();
  }

  static void take_part(Loop& loop) {
    for (size_t i; (i = loop.next.fetch_add(1)) < loop.n;) {
      try {
        loop.fn(i);
      } catch (...) {
        std::lock_guard lock(loop.error_mutex);
        if (!loop.error) loop.error = std::current_exception();
        loop.next = loop.n;  // the others stop at their next file
      }
    }
  }

  void serve() {
    uint64_t seen = 0;
    for (;;) {
      Loop* loop;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        // A loop that has ended (or wants no more help) is left alone.
        if (!loop_ || helpers_wanted_ == 0) continue;
        --helpers_wanted_;
        loop = loop_;
        ++busy_;
      }
      take_part(*loop);
      {
        std::lock_guard lock(mutex_);
        --busy_;
      }
      finished_.notify_all();
    }
  }

  const size_t threads_;
  std::mutex search_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  Loop* loop_ = nullptr;
  size_t helpers_wanted_ = 0;
  size_t busy_ = 0;
  uint64_t generation_ = 0;
};

// Files are handed to the threads in batches of this many at most, or fewer when they lie in
// this many directories, each of which stays open until its batch is searched.
constexpr size_t BATCH_FILES = 1024;
constexpr size_t BATCH_DIRS = 64;

struct PendingFile {
  OpenDir dir;
  std::string name;
  std::string path;
  std::vector<SearchMatch> matches;
  bool too_large = false;
};

}  // namespace

Result<std::vector<FileMatches>> search_in_files(const std::string& root, const std::string& query,
                                                 bool case_sensitive, size_t max_results, size_t workers) {
  if (auto ok = refuse_nul_path(root); !ok) return fail(ok.error());
  std::vector<FileMatches> results;
  if (query.empty()) return results;
  if (!is_directory(root)) return fail("not a directory");
  Needle needle;
  needle.case_sensitive = case_sensitive;
  needle.text = case_sensitive ? query : lowercase(lossy(query));
  if (!case_sensitive && !needle.text.empty() && is_ascii(needle.text)) needle.fold.emplace(needle.text);
  if (max_results == 0) return results;
  size_t remaining = max_results;
  auto keep = [&](std::string path, std::vector<SearchMatch> matches, bool too_large) {
    if (!matches.empty() || too_large) results.push_back({lossy(path), std::move(matches), too_large});
  };

  SearchPool* pool = nullptr;
  if (workers != 1) {
    pool = &SearchPool::instance();
    workers = workers == 0 ? pool->threads() : workers;
    if (workers < 2 || pool->threads() < 2) pool = nullptr;
  }
  if (!pool) {
    // One thread: each file is searched as the walk reaches it.
    walk(root, [&](const OpenDir& dir, const std::string& name, const std::string& path, unsigned char type) {
      if (type != DT_REG) return true;
      std::vector<SearchMatch> matches;
      bool too_large = false;
      bool more = search_file(::dirfd(dir.get()), name, needle, remaining, matches, too_large);
      keep(path, std::move(matches), too_large);
      return more;
    });
  } else {
    // Several: while the threads search one batch of files, the caller walks on to gather the
    // next. Each file is searched for as many hits as could still be taken when its batch
    // starts, and the hits are then taken in walk order up to the limit, so the answer is the
    // one the plain walk gives.
    struct Batch {
      std::vector<PendingFile> files;
      size_t limit = 0;
      // Files are taken in order, so when one is taken every earlier file has been; once the
      // finished files at the front hold the limit, no later file can add a hit to the answer.
      std::mutex front_mutex;
      std::vector<char> done;
      size_t front = 0;
      std::atomic<size_t> front_hits{0};
      SearchPool::Loop loop;
    };
    auto claim = pool->claim();
    std::unique_ptr<Batch> running, gathering = std::make_unique<Batch>();
    size_t dirs = 0;
    const DIR* last_dir = nullptr;
    auto start = [&](Batch& b) {
      b.limit = remaining;
      b.done.assign(b.files.size(), 0);
      b.loop.n = b.files.size();
      b.loop.fn = [&, &b = b](size_t i) {
        auto& f = b.files[i];
        if (b.front_hits.load() < b.limit) {
          size_t left = b.limit;
          search_file(::dirfd(f.dir.get()), f.name, needle, left, f.matches, f.too_large);
        }
        std::lock_guard lock(b.front_mutex);
        b.done[i] = 1;
        size_t hits = b.front_hits.load();
        for (; b.front < b.files.size() && b.done[b.front]; ++b.front) hits += b.files[b.front].matches.size();
        b.front_hits = hits;
      };
      pool->start(b.loop, workers);
    };
    // Waits for a started batch and takes its hits; false once the limit is reached.
    auto finish = [&](Batch& b) -> bool {
      pool->finish(b.loop);
      bool more = true;
      for (auto& f : b.files) {
        if (!more) break;
        if (f.matches.size() >= remaining) {
          f.matches.resize(remaining);
          more = false;
        }
        remaining -= f.matches.size();
        keep(std::move(f.path), std::move(f.matches), f.too_large);
      }
      return more;
    };
    bool more = true;
    try {
      walk(root, [&](const OpenDir& dir, const std::string& name, const std::string& path, unsigned char type) {
        if (type != DT_REG) return true;
        // Entries of one directory arrive together until its subdirectories are walked.
        if (dir.get() != last_dir) {
          ++dirs;
          last_dir = dir.get();
        }
        gathering->files.push_back({dir, name, path, {}});
        if (gathering->files.size() < BATCH_FILES && dirs < BATCH_DIRS) return true;
        if (running) {
          more = finish(*running);
          running.reset();
          if (!more) return false;
        }
        start(*gathering);
        running = std::move(gathering);
        gathering = std::make_unique<Batch>();
        dirs = 0;
        last_dir = nullptr;
        return true;
      });
      if (running) {
        more = finish(*running);
        running.reset();
      }
      if (more && !gathering->files.empty()) {
        start(*gathering);
        finish(*gathering);
      }
    } catch (...) {
      // The threads must be done with a batch before it goes away.
      if (running) {
        try {
          pool->finish(running->loop);
        } catch (...) {
        }
      }
      throw;
    }
  }

  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i) keys.emplace_back(lowercase(results[i].path), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FileMatches> sorted;
  sorted.reserve(results.size());
  for (auto& k : keys) sorted.push_back(std::move(results[k.second]));
  return sorted;
}

Result<uint64_t> count_files(const std::string& path) {
  if (auto ok = refuse_nul_path(path); !ok) return fail(ok.error());
  if (!is_directory(path)) return fail("not a directory");
  uint64_t n = 0;
  walk(path, [&](const OpenDir&, const std::string&, const std::string&, unsigned char type) {
    n += type == DT_REG;
    return true;
  });
  return n;
}

ojson to_json(const TreeNode& node) {
  ojson j = ojson::object();
  j["name"] = node.name;
  j["path"] = node.path;
  j["is_dir"] = node.is_dir;
  if (node.children) {
    ojson list = ojson::array();
    for (const auto& c : *node.children) list.push_back(to_json(c));
    j["children"] = std::move(list);
  } else {
    j["children"] = nullptr;
  }
  return j;
}

namespace {

// Appends `s` as a JSON string exactly as json::dump(-1, ' ', ascii, replace) writes it:
// the seven short escapes, other control characters (and, when `ascii`, everything from
// U+007F up) as lowercase \u escapes, surrogate pairs above U+FFFF.
constexpr std::array<bool, 256> PLAIN_IN_JSON = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[size_t(c)] = c != '"' && c != '\\';
  return plain;
}();

void append_json_string(std::string& out, std::string_view s, bool ascii) {
  size_t start = out.size();
  out += '"';
  // Most names and paths are written as they are.
  size_t first = 0;
  while (first < s.size() && PLAIN_IN_JSON[static_cast<unsigned char>(s[first])]) ++first;
  if (first == s.size()) {
    out.append(s);
    out += '"';
    return;
  }
  size_t run = 0;  // start of the bytes not yet copied
  bool checked = false;
  auto hex4 = [&out](uint32_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xF];
  };
  for (size_t i = first; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (PLAIN_IN_JSON[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80 && !checked) {
      // Invalid UTF-8 never comes from the tree (names are made valid first); leave the
      // replacement rules to the library should it ever arrive.
      if (!valid_utf8(s)) {
        out.resize(start);
        out += json(std::string(s)).dump(-1, ' ', ascii, json::error_handler_t::replace);
        return;
      }
      checked = true;
    }
    if (c >= 0x7F && !ascii) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    size_t len = 1;
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: {
        uint32_t cp = c;
        if (c >= 0xF0) {
          len = 4;
          cp = c & 0x07;
        } else if (c >= 0xE0) {
          len = 3;
          cp = c & 0x0F;
        } else if (c >= 0xC0) {
          len = 2;
          cp = c & 0x1F;
        }
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (cp <= 0xFFFF) {
          hex4(cp);
        } else {
          hex4(0xD7C0 + (cp >> 10));
          hex4(0xDC00 + (cp & 0x3FF));
        }
      }
    }
    i += len;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

bool is_plain_in_json(std::string_view s) {
  for (unsigned char c : s)
    if (!PLAIN_IN_JSON[c]) return false;
  return true;
}

// Appends a string already known to need no escape.
void append_plain(std::string& out, std::string_view s) {
  out += '"';
  out.append(s);
  out += '"';
}

// Keys in the node's field order: name, path, is_dir, children. A path made of a plain parent
// path, a slash and a plain name is plain too, so the long paths are not looked at byte by byte.
void append_tree_text(std::string& out, const TreeNode& node, bool ascii, std::string_view parent_path,
                      bool parent_plain) {
  bool name_plain = is_plain_in_json(node.name);
  bool path_plain = false;
  std::string_view path = node.path;
  if (parent_plain && name_plain && path.starts_with(parent_path) && path.ends_with(node.name) &&
      path.size() >= parent_path.size() + node.name.size()) {
    std::string_view between = path.substr(parent_path.size(), path.size() - parent_path.size() - node.name.size());
    path_plain = between.empty() || between == "/";
  } else if (parent_path.empty()) {
    path_plain = is_plain_in_json(path);
  }
  out += "{\"name\":";
  if (name_plain) append_plain(out, node.name);
  else append_json_string(out, node.name, ascii);
  out += ",\"path\":";
  if (path_plain) append_plain(out, path);
  else append_json_string(out, path, ascii);
  out += node.is_dir ? ",\"is_dir\":true,\"children\":" : ",\"is_dir\":false,\"children\":";
  if (!node.children) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < node.children->size(); ++i) {
      if (i) out += ',';
      append_tree_text(out, (*node.children)[i], ascii, path, path_plain);
    }
    out += ']';
  }
  out += '}';
}

size_t tree_text_estimate(const TreeNode& node) {
  size_t n = 64 + node.name.size() + node.path.size();
  if (node.children)
    for (const auto& c : *node.children) n += tree_text_estimate(c);
  return n;
}

}  // namespace

std::string to_json_text(const TreeNode& node, bool ascii) {
  std::string out;
  out.reserve(tree_text_estimate(node));
  append_tree_text(out, node, ascii, {}, false);
  return out;
}

ojson to_json(const std::vector<FileMatches>& files) {
  ojson list = ojson::array();
  for (const auto& f : files) {
    ojson matches = ojson::array();
    for (const auto& m : f.matches) matches.push_back({{"line", m.line}, {"column", m.column}, {"preview", m.preview}});
    ojson entry = {{"path", f.path}, {"matches", std::move(matches)}};
    if (f.too_large) entry["tooLarge"] = true;
    list.push_back(std::move(entry));
  }
  return list;
}

// ---- commands ----

void register_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  const auto unit = dispatcher::null_or_error;
  dispatcher::register_sync("read_file", [](const Args& a, const Caller&) -> Result<ojson> {
    auto r = read_file(a.str("path"));
    if (!r) return fail(r.error());
    return json(std::move(*r));
  });
  dispatcher::register_sync("read_file_base64", [](const Args& a, const Caller&) -> Result<ojson> {
    auto r = read_file_base64(a.str("path"));
    if (!r) return fail(r.error());
    return json(std::move(*r));
  });
  dispatcher::register_sync("read_file_head", [](const Args& a, const Caller&) -> Result<ojson> {
    auto r = read_file_head(a.str("path"), a.uint("maxBytes"));
    if (!r) return fail(r.error());
    return ojson{{"text", std::move(r->text)}, {"size", r->size}};
  });
  dispatcher::register_sync("save_file_atomic", [unit](const Args& a, const Caller&) {
    return unit(save_file_atomic(a.str("path"), a.str("contents")));
  });
  dispatcher::register_sync("create_path", [unit](const Args& a, const Caller&) {
    return unit(create_path(a.str("path"), a.flag("isDir")));
  });
  dispatcher::register_sync("delete_path",
                            [unit](const Args& a, const Caller&) { return unit(delete_path(a.str("path"))); });
  dispatcher::register_sync("rename_path", [unit](const Args& a, const Caller&) {
    return unit(rename_path(a.str("from"), a.str("to")));
  });
  dispatcher::register_sync("path_exists", [](const Args& a, const Caller&) -> Result<ojson> {
    return json(path_exists(a.str("path")));
  });
  dispatcher::register_sync("reveal_in_os",
                            [unit](const Args& a, const Caller&) { return unit(reveal_in_os(a.str("path"))); });
  dispatcher::register_sync("analysis_work_dir", [](const Args&, const Caller&) -> Result<ojson> {
    auto r = analysis_work_dir();
    if (!r) return fail(r.error());
    return json(std::move(*r));
  });
  // A large tree costs more as a json value than as text, so its answer is written directly.
  dispatcher::register_sync_text("read_dir_tree",
                                 [](const Args& a, const Caller&, bool ascii) -> Result<std::string> {
    auto r = read_dir_tree(a.str("path"), size_t(a.opt_uint("maxDepth").value_or(DEFAULT_TREE_DEPTH)));
    if (!r) return fail(r.error());
    return to_json_text(*r, ascii);
  });
  // A search over a large tree takes seconds: it runs off the main thread, which keeps the window.
  dispatcher::register_async("search_in_files", [](Args a, Caller) -> asio::awaitable<Result<ojson>> {
    const std::string root = a.str("root");
    const std::string query = a.str("query");
    const bool case_sensitive = a.opt_flag("caseSensitive").value_or(false);
    const size_t max_results = size_t(a.opt_uint("maxResults").value_or(DEFAULT_MAX_RESULTS));
    auto r = co_await tasks::blocking(
        [&root, &query, case_sensitive, max_results] { return search_in_files(root, query, case_sensitive, max_results); });
    if (!r) co_return fail(r.error());
    co_return to_json(*r);
  });
  dispatcher::register_sync("count_files", [](const Args& a, const Caller&) -> Result<ojson> {
    auto r = count_files(a.str("path"));
    if (!r) return fail(r.error());
    return json(*r);
  });
}

}  // namespace fs_ops
