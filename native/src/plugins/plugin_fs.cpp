/*
 * Opens files relative to a directory descriptor while refusing symbolic links. Both public
 * functions try one openat2 call first and fall back to walk_open, which opens the path one
 * component at a time. The caller owns the descriptor it gets. A result of -1 is explained by
 * errno alone, so errno is saved around each close that could overwrite it.
 */
#include "plugins/plugin_fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace plugin_runtime {
namespace {

int openat2_call(int dirfd, const std::string& path, int flags, unsigned mode, unsigned long long resolve) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags) | O_CLOEXEC;
  // openat2 answers EINVAL for a nonzero mode without O_CREAT, where openat would ignore it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
}

// Empty and "." segments vanish, so "a//./b" gives a and b; ".." is kept for walk_open to refuse.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto at = path.find('/', start);
    auto seg = path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!seg.empty() && seg != ".") out.emplace_back(seg);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

int walk_open(int dirfd, std::string_view relative, int flags, unsigned mode) {
  auto parts = components(relative);
  if (parts.empty()) {
    return ::openat(dirfd, ".", flags | O_CLOEXEC);
  }
  int cur = dirfd;
  // Set once cur is a descriptor opened here; the caller's dirfd must stay open.
  bool own = false;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (own) ::close(cur);
      errno = EXDEV;
      return -1;
    }
    // O_NOFOLLOW guards just the last component of a path, hence one open per directory.
    int next = ::openat(cur, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    if (own) ::close(cur);
    if (next < 0) {
      errno = err;
      return -1;
    }
    cur = next;
    own = true;
  }
  if (parts.back() == "..") {
    if (own) ::close(cur);
    errno = EXDEV;
    return -1;
  }
  int fd = ::openat(cur, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int err = errno;
  if (own) ::close(cur);
  errno = err;
  return fd;
}

}  // namespace

int open_beneath(int dirfd, std::string_view relative, int flags, unsigned mode) {
  std::string path(relative.empty() ? "." : relative);
  int fd = openat2_call(dirfd, path, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  // ENOSYS means the kernel lacks the call, and a sandbox filter may answer EPERM; other errors
  // are real answers about the path.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  return walk_open(dirfd, relative, flags, mode);
}

int open_no_symlinks(std::string_view absolute, int flags) {
  std::string path(absolute);
  int fd = openat2_call(AT_FDCWD, path, flags, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return -1;
  std::string_view rest = absolute;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  int out = walk_open(root, rest, flags, 0);
  int err = errno;
  ::close(root);
  errno = err;
  return out;
}

}  // namespace plugin_runtime
