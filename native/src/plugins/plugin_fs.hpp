#pragma once
// Opening files beneath a folder descriptor without following links, so a path checked once
// cannot be swapped for a link between the check and the use.
#include <string_view>

namespace plugin_runtime {

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, or where the kernel
// refuses openat2 a component-wise O_NOFOLLOW walk. `relative` uses "/" and may not leave the
// folder. Returns the descriptor, or -1 with errno set (ELOOP for a link, EXDEV for a way out).
int open_beneath(int dirfd, std::string_view relative, int flags, unsigned mode = 0);

// The same from "/" for an absolute path: no link anywhere on it.
int open_no_symlinks(std::string_view absolute, int flags);

}  // namespace plugin_runtime
