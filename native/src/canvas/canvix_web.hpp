#pragma once
// What the Canvix studio writes to paths of the user's choosing: exports of the bytes it made.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace canvix_web {

inline constexpr uint64_t EXPORT_LIMIT = 268'435'456;

// Replaces or creates exactly the file at `path`; its parent must exist. A replaced file keeps its
// permission bits, a new one is private.
Status save_bytes(const std::string& path, std::string_view bytes);

void register_commands();

}  // namespace canvix_web
