#include "canvas/characters.hpp"

#include <sys/stat.h>

#include "canvas/asset.hpp"

namespace characters {

namespace {
constexpr std::string_view FOLDER = "characters";
}

Result<std::filesystem::path> characters_dir() { return asset::store_dir(FOLDER); }

Result<StoredCharacter> store_file(const std::string& source_path) {
  struct stat st;
  if (::stat(source_path.c_str(), &st) != 0) return fail("source path not found: " + source_path);
  // Checked before the folder exists, so a wrong format leaves nothing behind.
  std::string ext = asset::path_extension(source_path);
  if (ext != "glb" && ext != "gltf") return fail("only .glb or .gltf models are supported");
  std::string original = asset::utf8_file_name(source_path).value_or("character");
  auto copied = asset::copy_into(FOLDER, source_path, ext, CHARACTER_LIMIT);
  if (!copied) return fail(copied.error());
  return StoredCharacter{std::move(copied->path), std::move(original)};
}

Status clear_file(const std::string& file_path) { return asset::remove_from(FOLDER, file_path); }

void register_commands() {
  asset::register_folder_commands("character_store_file", "character_clear_file", store_file, clear_file);
}

}  // namespace characters
