// The desktop window lives in a shared module (the gtk_* sources, linked against GTK and
// WebKitGTK) that the build embeds in the executable. Only the desktop mode loads it, from a
// memory file, so the command-line modes start without loading the window libraries at all
// and the program stays one file.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/gtk_shell.hpp"

// Bounds of the embedded module, defined by the executable's build; absent (null) in test
// binaries and builds without the desktop.
extern "C" {
extern const unsigned char vorne_desktop_module[] __attribute__((weak));
extern const unsigned char vorne_desktop_module_end[] __attribute__((weak));
}

namespace gtk_shell {

int run(int argc, char** argv, Hooks hooks) {
  const unsigned char* begin = vorne_desktop_module;
  const unsigned char* end = vorne_desktop_module_end;
  if (!begin || !end || end <= begin) {
    std::fputs("[app] this program was built without its desktop window\n", stderr);
    return 1;
  }
  int fd = ::memfd_create("vorne-desktop", MFD_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "[app] cannot load the desktop window: %s\n", std::strerror(errno));
    return 1;
  }
  const unsigned char* at = begin;
  while (at < end) {
    ssize_t n = ::write(fd, at, size_t(end - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "[app] cannot load the desktop window: %s\n", std::strerror(errno));
      ::close(fd);
      return 1;
    }
    at += n;
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the mapping keeps the contents
  if (!module) {
    std::fprintf(stderr, "[app] cannot load the desktop window: %s\n", ::dlerror());
    return 1;
  }
  using Entry = int (*)(int, char**, Hooks*);
  auto entry = reinterpret_cast<Entry>(::dlsym(module, "vorne_desktop_run"));
  if (!entry) {
    std::fprintf(stderr, "[app] the desktop module has no entry point: %s\n", ::dlerror());
    return 1;
  }
  // The module stays loaded until the process ends.
  return entry(argc, argv, &hooks);
}

}  // namespace gtk_shell
