#pragma once
// The fake `pi` (tests/fakes/pi): where it is put. Its record folder has the layout of the
// fake `claude`'s, so fake_claude::Record reads it.
#include <filesystem>

#include "fake_claude.hpp"
#include "test_paths.hpp"

namespace pi_fake {

namespace fs = std::filesystem;

// Links the fake into `home`/.local/bin, a folder of every agent child's search path.
inline void install(const fs::path& home) {
  auto bin = home / ".local/bin";
  fs::create_directories(bin);
  fs::remove(bin / "pi");
  fs::create_symlink(fs::path(test_paths::FAKES) / "pi", bin / "pi");
}

inline void uninstall(const fs::path& home) { fs::remove(home / ".local/bin/pi"); }

}  // namespace pi_fake
