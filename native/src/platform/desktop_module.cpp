// The desktop window lives in a shared module (the gtk_* sources, linked against GTK and
// WebKitGTK) that the build embeds in the executable. Only the desktop mode loads it, from a
// memory file, so the command-line modes start without loading the window libraries at all
// and the program stays one file.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/gtk_shell.hpp"
#include "util/result.hpp"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// Bounds of the embedded module, defined by the executable's build; absent (null) in test
// binaries and builds without the desktop.
extern "C" {
extern const unsigned char vorne_desktop_module[] __attribute__((weak));
extern const unsigned char vorne_desktop_module_end[] __attribute__((weak));
}

namespace gtk_shell {
namespace {

Status write_all(int fd, const unsigned char* at, const unsigned char* end) {
  while (at < end) {
    ssize_t n = ::write(fd, at, size_t(end - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::strerror(n < 0 ? errno : EIO));
    at += n;
  }
  return {};
}

Result<void*> open_path(const std::string& path) {
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return fail(::dlerror());
  return module;
}

// From an anonymous memory file; kernels that make such files non-executable by default
// are asked for an executable one.
Result<void*> load_from_memory(const unsigned char* begin, const unsigned char* end) {
  int fd = ::memfd_create("vorne-desktop", MFD_CLOEXEC | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("vorne-desktop", MFD_CLOEXEC);
  if (fd < 0) return fail(std::string("memory file: ") + std::strerror(errno));
  auto written = write_all(fd, begin, end);
  auto module = written ? open_path("/proc/self/fd/" + std::to_string(fd)) : Result<void*>(fail(written.error()));
  ::close(fd);  // a loaded module keeps its mapping
  return module;
}

// Where memory files may not be executed: a private file in the runtime folder, removed
// once loaded.
Result<void*> load_from_file(const unsigned char* begin, const unsigned char* end) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string path = std::string(runtime && *runtime == '/' ? runtime : "/tmp") + "/vorne-desktop-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return fail(std::string("temporary file: ") + std::strerror(errno));
  auto written = write_all(fd, begin, end);
  ::close(fd);
  auto module = written ? open_path(path) : Result<void*>(fail(written.error()));
  ::unlink(path.c_str());
  return module;
}

}  // namespace

int run(int argc, char** argv, Hooks hooks) {
  const unsigned char* begin = vorne_desktop_module;
  const unsigned char* end = vorne_desktop_module_end;
  if (!begin || !end || end <= begin) {
    std::fputs("[app] this program was built without its desktop window\n", stderr);
    return 1;
  }
  auto module = load_from_memory(begin, end);
  if (!module) {
    auto again = load_from_file(begin, end);
    if (!again) {
      std::fprintf(stderr, "[app] cannot load the desktop window: %s; %s\n", module.error().c_str(),
                   again.error().c_str());
      return 1;
    }
    module = again;
  }
  using Entry = int (*)(int, char**, Hooks*);
  auto entry = reinterpret_cast<Entry>(::dlsym(*module, "vorne_desktop_run"));
  if (!entry) {
    std::fprintf(stderr, "[app] the desktop module has no entry point: %s\n", ::dlerror());
    return 1;
  }
  // The module stays loaded until the process ends.
  return entry(argc, argv, &hooks);
}

}  // namespace gtk_shell
