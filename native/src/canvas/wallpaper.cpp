/*
 * Copies a picture into its own folder and removes stored ones, leaving the file work to the asset
 * module. Only the source's existence is tested here; the extension and size limit are handed on
 * to copy_into.
 */
#include "canvas/wallpaper.hpp"

#include <sys/stat.h>

#include "canvas/asset.hpp"

namespace wallpaper {

namespace {
constexpr std::string_view FOLDER = "wallpapers";
}

Result<std::filesystem::path> wallpaper_dir() { return asset::store_dir(FOLDER); }

Result<StoredWallpaper> store_file(const std::string& source_path) {
  struct stat st;
  if (::stat(source_path.c_str(), &st) != 0) return fail("source path not found: " + source_path);
  // Returned beside the stored path, with a fixed name when utf8_file_name gives none.
  std::string original = asset::utf8_file_name(source_path).value_or("wallpaper");
  auto copied = asset::copy_into(FOLDER, source_path, asset::path_extension(source_path), WALLPAPER_LIMIT);
  if (!copied) return fail(copied.error());
  return StoredWallpaper{std::move(copied->path), std::move(original)};
}

Status clear_file(const std::string& file_path) { return asset::remove_from(FOLDER, file_path); }

void register_commands() {
  asset::register_folder_commands("wallpaper_store_file", "wallpaper_clear_file", store_file, clear_file);
}

}  // namespace wallpaper
