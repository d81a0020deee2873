#pragma once
// The companion character's 3D models (".glb" or ".gltf"), copied into "characters" of the data
// directory under fresh ULID names, and their removal.
#include <filesystem>
#include <string>

#include "canvas/asset.hpp"
#include "util/result.hpp"

namespace characters {

using StoredCharacter = asset::StoredFile;

inline constexpr uint64_t CHARACTER_LIMIT = 268'435'456;

Result<std::filesystem::path> characters_dir();
Result<StoredCharacter> store_file(const std::string& source_path);
Status clear_file(const std::string& file_path);

void register_commands();

}  // namespace characters
