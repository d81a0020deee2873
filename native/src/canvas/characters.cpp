/*
 * Copies a user's 3D model into the application's store once its content has been looked at, and
 * removes stored copies. store_file runs its tests in order, existence, extension, content, and
 * then copies; the first failure ends it with a message. The folder, the copying and the removal
 * are left to the asset module, and both command handlers are registered through it too.
 */
#include "canvas/characters.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>

#include <nlohmann/json.hpp>

#include "canvas/asset.hpp"

namespace characters {

namespace {
constexpr std::string_view FOLDER = "characters";
}

// The file must be what its name says: a glTF binary (magic, version 2, its own length) or glTF
// JSON with an asset version. Anything else would become a companion that cannot be drawn.
Status check_model(const std::string& path, const std::string& ext, std::uint64_t size) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail("not a 3D model: the file cannot be read");
  if (ext == "glb") {
    unsigned char head[12] = {};
    f.read(reinterpret_cast<char*>(head), sizeof head);
    // Builds a little-endian number from four header bytes whatever the machine's own byte order:
    // 02 00 00 00 gives 2.
    auto u32 = [&](int at) {
      return std::uint32_t(head[at]) | std::uint32_t(head[at + 1]) << 8 | std::uint32_t(head[at + 2]) << 16 |
             std::uint32_t(head[at + 3]) << 24;
    };
    // The byte count is tested first, since a shorter file leaves zeros in the rest of the header.
    if (f.gcount() < 12 || std::string_view(reinterpret_cast<char*>(head), 4) != "glTF")
      return fail("not a 3D model: the file does not begin with the glTF binary header");
    if (u32(4) != 2) return fail("not a 3D model: glTF binary version " + std::to_string(u32(4)) + " is not supported");
    // The header states the length of the whole file, so 5000 bytes that claim to be 6000 are
    // refused.
    if (u32(8) != size) return fail("not a 3D model: the glTF binary is cut short or has extra bytes");
    return {};
  }
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
  // turns into a failure.
  auto doc = nlohmann::json::parse(f, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("not a 3D model: the file is not glTF JSON");
  auto asset = doc.find("asset");
  if (asset == doc.end() || !asset->is_object() || !asset->contains("version") || !(*asset)["version"].is_string())
    return fail("not a 3D model: the glTF JSON has no asset version");
  return {};
}

Result<std::filesystem::path> characters_dir() { return asset::store_dir(FOLDER); }

Result<StoredCharacter> store_file(const std::string& source_path) {
  struct stat st;
  if (::stat(source_path.c_str(), &st) != 0) return fail("source path not found: " + source_path);
  // Checked before the folder exists, so a wrong format leaves nothing behind.
  std::string ext = asset::path_extension(source_path);
  if (ext != "glb" && ext != "gltf") return fail("only .glb or .gltf models are supported");
  // A folder, a device or an oversize file skips the content check and goes on to copy_into, which
  // gets the same limit.
  if (S_ISREG(st.st_mode) && std::uint64_t(st.st_size) <= CHARACTER_LIMIT)
    if (auto model = check_model(source_path, ext, std::uint64_t(st.st_size)); !model) return fail(model.error());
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
