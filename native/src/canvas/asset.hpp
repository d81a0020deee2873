#pragma once
// The asset library's files: pasted bytes and imported files stored under fresh ULID names in
// the flat "assets" folder of the data directory, their deletion, and the canvas snapshots.
// Nothing here touches the database; the page records the asset itself.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace asset {

struct StoredAsset {
  std::string id;  // the ULID, also the stem of the stored file's name
  std::string kind;
  std::string mimeType;
  uint64_t sizeBytes = 0;
  std::string originalName;
  std::string filePath;
};
nlohmann::ordered_json to_json(const StoredAsset& stored);

inline constexpr uint64_t PASTE_LIMIT = 67'108'864;
inline constexpr uint64_t IMPORT_LIMIT = 536'870'912;
inline constexpr uint64_t SNAPSHOT_LIMIT = 20'971'520;

// The folder under the data directory, created on every call.
Result<std::filesystem::path> store_dir(std::string_view folder);
Result<std::filesystem::path> asset_dir();

std::string guess_mime(std::string_view ext);
std::string ext_from_mime(std::string_view mime);
std::string classify_kind(std::string_view ext, std::string_view mime);
std::string chrono_like_now();

// The lower-cased extension of a path's last component ("" when it has none). Only 1 to 16
// characters of [a-z0-9] count: anything else could smuggle separators or control characters
// into the stored file's name, so it is treated as no extension.
std::string path_extension(std::string_view path);
// The last component of a path, when it has one and it is valid UTF-8.
std::optional<std::string> utf8_file_name(std::string_view path);

// A file of the user's kept in a folder of its own: the companion's models, desktop pictures.
struct StoredFile {
  std::string filePath;
  std::string originalName;
};
nlohmann::ordered_json to_json(const StoredFile& stored);

// A regular file of at most `limit` bytes copied into `folder` of the data directory, under a
// fresh ULID name with the extension `ext` (none when empty).
struct CopiedFile {
  std::string id;
  std::string path;
  uint64_t sizeBytes = 0;
};
Result<CopiedFile> copy_into(std::string_view folder, const std::string& source_path, const std::string& ext,
                             uint64_t limit);
// Removes a file of `folder` of the data directory; a path outside it is refused.
Status remove_from(std::string_view folder, const std::string& file_path);
// The page's two commands of such a folder: store a picked file ("sourcePath"), clear a stored
// one ("filePath").
void register_folder_commands(std::string_view store_command, std::string_view clear_command,
                              Result<StoredFile> (*store)(const std::string&),
                              Status (*clear)(const std::string&));

Result<StoredAsset> store_bytes(std::string_view bytes, const std::string& suggested_name,
                                const std::string& mime_type_hint);
Result<StoredAsset> store_file(const std::string& source_path);
Status delete_file(const std::string& file_path);

// Image files stored one after another, each answered on its own: {sourcePath, ok, asset,
// width, height} with the natural size when the file gives it, or {sourcePath, ok false, error}
// for a file that is not an image, shows nothing (an SVG of symbols only) or cannot be copied.
inline constexpr size_t STORE_FILES_LIMIT = 1000;
nlohmann::ordered_json store_image_files(const std::vector<std::string>& source_paths);

// A PNG of the canvas into "snapshots" of the configuration directory; answers its path.
Result<std::string> snapshot_write(std::string_view bytes);

void register_commands();

}  // namespace asset
