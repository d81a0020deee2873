#pragma once
// Showing a path in the desktop's file manager.
#include <string>

#include "util/result.hpp"

namespace platform::opener {

// Asks the file manager to show `path` selected (org.freedesktop.FileManager1.ShowItems on the
// session bus); when that is not possible, opens the folder holding it. Returns once the helper
// has started; only a failure to start it is reported.
Status reveal(const std::string& path);

}  // namespace platform::opener
