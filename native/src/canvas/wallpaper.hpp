#pragma once
// The user's own desktop pictures, copied into "wallpapers" of the data directory under fresh
// ULID names, and their removal. The file's type is not examined.
#include <filesystem>
#include <string>

#include "canvas/asset.hpp"
#include "util/result.hpp"

namespace wallpaper {

using StoredWallpaper = asset::StoredFile;

inline constexpr uint64_t WALLPAPER_LIMIT = 134'217'728;

Result<std::filesystem::path> wallpaper_dir();
Result<StoredWallpaper> store_file(const std::string& source_path);
Status clear_file(const std::string& file_path);

void register_commands();

}  // namespace wallpaper
