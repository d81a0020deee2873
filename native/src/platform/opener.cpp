#include "platform/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace platform::opener {
namespace {

// file:// URI with everything but unreserved characters and "/" percent-encoded, which also
// makes it safe inside a quoted GVariant string.
std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string parent_folder(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

Status reveal(const std::string& path) {
  // The helper runs in the background of a short-lived shell, so nothing here waits on D-Bus
  // or the file manager, and no child is left unreaped.
  static const char* script =
      "( gdbus call --session --dest org.freedesktop.FileManager1 "
      "--object-path /org/freedesktop/FileManager1 --method org.freedesktop.FileManager1.ShowItems "
      "\"[$1]\" '' >/dev/null 2>&1 || xdg-open \"$2\" >/dev/null 2>&1 || gio open \"$2\" >/dev/null 2>&1 ) "
      "</dev/null >/dev/null 2>&1 &";
  std::string items = "'" + file_uri(path) + "'";
  std::string folder = parent_folder(path);
  std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script),
                             const_cast<char*>("reveal"), items.data(), folder.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail(std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

}  // namespace platform::opener
