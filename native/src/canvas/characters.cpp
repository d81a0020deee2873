#include "canvas/characters.hpp"

#include <sys/stat.h>

#include "canvas/asset.hpp"
#include "core/dispatcher.hpp"
#include "util/ulid.hpp"
#include "util/utf8.hpp"
#include "workspace/fs_ops.hpp"

namespace characters {

using dispatcher::ojson;

ojson to_json(const StoredCharacter& s) {
  ojson j;
  j["filePath"] = s.filePath;
  j["originalName"] = s.originalName;
  return j;
}

Result<std::filesystem::path> characters_dir() { return asset::store_dir("characters"); }

Result<StoredCharacter> store_file(const std::string& source_path) {
  struct stat st;
  if (::stat(source_path.c_str(), &st) != 0) return fail("source path not found: " + source_path);
  // Checked before the folder exists, so a wrong format leaves nothing behind.
  std::string ext = asset::path_extension(source_path);
  if (ext != "glb" && ext != "gltf") return fail("only .glb or .gltf models are supported");
  std::string original = asset::utf8_file_name(source_path).value_or("character");
  auto dir = characters_dir();
  if (!dir) return fail(dir.error());
  std::string dest = (*dir / (ulid::generate() + "." + ext)).string();
  if (!utf8::is_valid(dest)) return fail("target path was not valid UTF-8");
  auto copied = fs_ops::copy_regular_file(source_path, dest, CHARACTER_LIMIT);
  if (!copied) return fail(copied.error());
  return StoredCharacter{dest, original};
}

Status clear_file(const std::string& file_path) {
  auto dir = characters_dir();
  if (!dir) return fail(dir.error());
  return fs_ops::remove_file_within(*dir, file_path);
}

void register_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  using Answer = asio::awaitable<Result<ojson>>;
  dispatcher::register_async("character_store_file", [](Args a, Caller) -> Answer {
    auto r = store_file(a.str("sourcePath"));
    if (!r) co_return fail(r.error());
    co_return to_json(*r);
  });
  dispatcher::register_async("character_clear_file", [](Args a, Caller) -> Answer {
    co_return dispatcher::null_or_error(clear_file(a.str("filePath")));
  });
}

}  // namespace characters
