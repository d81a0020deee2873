/*
 * Stores the user's files and pasted bytes under generated names and answers with a JSON
 * description of each. The extension is worked out first, from the name or the MIME type, and then
 * decides the stored name, the guessed MIME type and the kind. Pasted bytes are written directly,
 * while existing files go through copy_into, which other folders can use too through
 * register_folder_commands. The user's own file name travels only in the answer and never becomes
 * part of the stored path, apart from its checked extension. Failures come back as a failed
 * Result, or as one refused entry in a batch of images.
 */
#include "canvas/asset.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "canvas/image_probe.hpp"
#include "core/app_paths.hpp"
#include "core/dispatcher.hpp"
#include "util/text.hpp"
#include "util/ulid.hpp"
#include "util/utf8.hpp"
#include "workspace/fs_ops.hpp"

namespace asset {

namespace fs = std::filesystem;
using dispatcher::ojson;

namespace {

constexpr std::string_view ASSET_FOLDER = "assets";

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The last component as a file-system path names it: trailing slashes and "." components do not
// count, ".." and the root have no name.
std::optional<std::string_view> last_component(std::string_view p) {
  // Loops because removing one ending can expose another: "a/b/./" loses the slash, then "/.", and
  // leaves "a/b", whose name is "b".
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.size() >= 2 && p.ends_with("/.")) {
      p.remove_suffix(2);
      continue;
    }
    break;
  }
  // The loop keeps a lone "/", and "/." shrinks to nothing, so both end here without a name.
  if (p.empty() || p == "/" || p == ".") return std::nullopt;
  auto slash = p.rfind('/');
  auto name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

// The raw extension: after the last dot, unless that dot is the component's first character.
std::optional<std::string_view> raw_extension(std::string_view path) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  // ".bashrc" has its only dot at position 0 and so no extension, while "archive.tar.gz" gives
  // "gz". "photo." gives an empty extension, which sane_extension then rejects.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

// Accepts lower case only, so the caller has to lower the text first; "PNG" as typed would fail.
bool sane_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 16) return false;
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Without an extension the name is the bare id, with no trailing dot.
std::string stored_name(const std::string& id, const std::string& ext) { return ext.empty() ? id : id + "." + ext; }

Result<ojson> answer(Result<StoredAsset> r) {
  if (!r) return fail(r.error());
  return to_json(*r);
}

}  // namespace

// The JSON type is an ordered one, so the keys come out in the order they are assigned here.
ojson to_json(const StoredAsset& s) {
  ojson j;
  j["id"] = s.id;
  j["kind"] = s.kind;
  j["mimeType"] = s.mimeType;
  j["sizeBytes"] = s.sizeBytes;
  j["originalName"] = s.originalName;
  j["filePath"] = s.filePath;
  return j;
}

ojson to_json(const StoredFile& s) {
  ojson j;
  j["filePath"] = s.filePath;
  j["originalName"] = s.originalName;
  return j;
}

Result<fs::path> store_dir(std::string_view folder) {
  // folder must be relative: joining an absolute path would replace the data directory instead of
  // extending it.
  fs::path dir = app_paths::data_dir() / folder;
  std::error_code ec;
  // A folder that already exists is no error here, so repeated calls succeed.
  fs::create_directories(dir, ec);
  if (ec) return fail("create_dir_all: " + ec.message());
  return dir;
}

Result<fs::path> asset_dir() { return store_dir(ASSET_FOLDER); }

// Builds the destination from a fresh id and ext alone. ext goes into the file name unchecked, so
// callers should pass what path_extension returned. The size reported is the one the copy gives
// back, not an earlier stat.
Result<CopiedFile> copy_into(std::string_view folder, const std::string& source_path, const std::string& ext,
                             uint64_t limit) {
  auto dir = store_dir(folder);
  if (!dir) return fail(dir.error());
  std::string id = ulid::generate();
  std::string dest = (*dir / stored_name(id, ext)).string();
  // Checked before the copy, so a path that could not be put into JSON leaves no file behind.
  if (!utf8::is_valid(dest)) return fail("target path was not valid UTF-8");
  auto copied = fs_ops::copy_regular_file(source_path, dest, limit);
  if (!copied) return fail(copied.error());
  return CopiedFile{std::move(id), std::move(dest), *copied};
}

// Resolves the folder through store_dir, so a removal also creates the folder when it is missing.
// The path is then handed over together with that folder, which is the boundary for the deletion.
Status remove_from(std::string_view folder, const std::string& file_path) {
  auto dir = store_dir(folder);
  if (!dir) return fail(dir.error());
  return fs_ops::remove_file_within(*dir, file_path);
}

// Compares exactly, so ext must be lower case and without its dot, as path_extension returns it.
// An unknown or empty extension gives the generic binary type.
std::string guess_mime(std::string_view ext) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"heic", "image/heic"},
      {"avif", "image/avif"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"m4v", "video/x-m4v"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},
      {"ogg", "audio/ogg"},
      {"flac", "audio/flac"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"rtf", "application/rtf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  for (auto& [e, m] : table)
    if (e == ext) return std::string(m);
  return "application/octet-stream";
}

// Used when a name has no usable extension. The match is exact, so a type with parameters or in
// upper case finds nothing and gives "", which means a stored name without an extension.
std::string ext_from_mime(std::string_view mime) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"image/png", "png"},  {"image/jpeg", "jpg"},      {"image/webp", "webp"}, {"image/gif", "gif"},
      {"image/heic", "heic"}, {"image/svg+xml", "svg"},  {"video/mp4", "mp4"},   {"video/webm", "webm"},
      {"video/quicktime", "mov"}, {"audio/mpeg", "mp3"}, {"audio/wav", "wav"},   {"application/pdf", "pdf"},
  };
  for (auto& [m, e] : table)
    if (m == mime) return std::string(e);
  return "";
}

// The MIME prefix or the extension alone is enough, and the first matching group wins. "png" with
// a generic binary type is still an image; "m4a" with "audio/mp4" is not in the video list and
// falls through to audio. Documents are recognised by extension only.
std::string classify_kind(std::string_view ext, std::string_view mime) {
  auto one_of = [&](std::initializer_list<std::string_view> list) {
    for (auto e : list)
      if (e == ext) return true;
    return false;
  };
  // Video before audio: "audio/mp4" with an .mp4 name is a video.
  if (starts_with(mime, "image/") || one_of({"png", "jpg", "gif", "svg", "bmp", "jpeg", "webp", "heic", "avif"}))
    return "image";
  if (starts_with(mime, "video/") || one_of({"mp4", "mov", "mkv", "m4v", "webm"})) return "video";
  if (starts_with(mime, "audio/") || one_of({"mp3", "wav", "m4a", "ogg", "flac"})) return "audio";
  if (one_of({"pdf", "txt", "rtf", "doc", "docx", "md"})) return "doc";
  return "other";
}

// Whole seconds since the Unix epoch as decimal text, with a clock set before 1970 giving "0".
std::string chrono_like_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(secs.count() < 0 ? 0 : secs.count());
}

// Lowers the case before the check, so "Photo.JPG" gives "jpg". An extension with other
// characters, or longer than 16, counts as none: "v1.2 draft" gives "".
std::string path_extension(std::string_view path) {
  auto raw = raw_extension(path);
  if (!raw) return "";
  std::string lower = text::to_lower(*raw);
  return sane_extension(lower) ? lower : "";
}

std::optional<std::string> utf8_file_name(std::string_view path) {
  auto name = last_component(path);
  if (!name || !utf8::is_valid(*name)) return std::nullopt;
  return std::string(*name);
}

// Settles name, extension, MIME type and kind in that order, since each depends on those before
// it, and only then touches the disk. Exactly PASTE_LIMIT bytes are still accepted.
Result<StoredAsset> store_bytes(std::string_view bytes, const std::string& suggested_name,
                                const std::string& mime_type_hint) {
  // Before any disk work: an oversized paste costs nothing.
  if (bytes.size() > PASTE_LIMIT) return fail("Pasted assets must be smaller than 64 MB");
  std::string name = is_blank(suggested_name) ? "pasted-" + chrono_like_now() : suggested_name;
  std::string ext = path_extension(name);
  // The name's own extension wins; the hint only fills a gap. "notes" with "application/pdf" is
  // stored with "pdf".
  if (ext.empty()) ext = ext_from_mime(mime_type_hint);
  // For the MIME type the hint wins instead: "photo.png" with "image/webp" keeps the png extension
  // but is recorded as image/webp.
  std::string mime = is_blank(mime_type_hint) ? guess_mime(ext) : mime_type_hint;
  std::string kind = classify_kind(ext, mime);

  auto dir = asset_dir();
  if (!dir) return fail(dir.error());
  std::string id = ulid::generate();
  std::string path = (*dir / stored_name(id, ext)).string();
  // Checked before writing, so a refused path leaves no file behind.
  if (!utf8::is_valid(path)) return fail("target path was not valid UTF-8");
  if (auto w = fs_ops::atomic_write_bytes(path, bytes); !w) return fail(w.error());

  std::string original = name;
  // Only a name without any dot is completed, so "notes" becomes "notes.pdf" while "v1.2 draft"
  // stays as the user knows it.
  if (name.find('.') == std::string::npos && !ext.empty()) original = name + "." + ext;
  return StoredAsset{id, kind, mime, bytes.size(), original, path};
}

// Takes the MIME type and kind from the extension alone, without reading the content. The original
// name keeps its case; only the stored extension is lowered.
Result<StoredAsset> store_file(const std::string& source_path) {
  struct stat st;
  // Gives a missing source its own message, with the path in it, before copy_into creates a folder
  // or an id.
  if (::stat(source_path.c_str(), &st) != 0) return fail("source path not found: " + source_path);
  // A name that is not valid UTF-8 cannot go into the JSON answer, so a fixed one stands in.
  std::string original = utf8_file_name(source_path).value_or("untitled");
  std::string ext = path_extension(source_path);
  std::string mime = guess_mime(ext);
  std::string kind = classify_kind(ext, mime);

  auto copied = copy_into(ASSET_FOLDER, source_path, ext, IMPORT_LIMIT);
  if (!copied) return fail(copied.error());
  return StoredAsset{copied->id, kind, mime, copied->sizeBytes, original, copied->path};
}

// Adds exactly one entry per source, in the order given, so the caller can match answers to files.
// A refused file does not stop the ones after it.
ojson store_image_files(const std::vector<std::string>& source_paths) {
  ojson out = ojson::array();
  for (const auto& source : source_paths) {
    ojson one;
    one["sourcePath"] = source;
    // Moves the entry into the result, so each use must be followed by continue; the entry is no
    // longer usable afterwards.
    auto refuse = [&](std::string error) {
      one["ok"] = false;
      one["error"] = std::move(error);
      out.push_back(std::move(one));
    };
    std::string ext = path_extension(source);
    // Without an extension the guessed type is the generic one, so even a real picture named
    // "photo" is refused here.
    if (classify_kind(ext, guess_mime(ext)) != "image") {
      refuse("not an image file");
      continue;
    }
    // Read before it is copied: a file that shows nothing is not stored at all.
    auto info = image_probe::probe_file(source, ext);
    // Only a probe that succeeded can refuse a file. One that could not be read as an image still
    // goes on to store_file.
    if (info && info->drawsNothing) {
      refuse(info->hasSymbols ? "the file draws nothing: it only defines <symbol>s for other SVG files to use"
                              : "the file draws nothing");
      continue;
    }
    auto stored = store_file(source);
    if (!stored) {
      refuse(stored.error());
      continue;
    }
    one["ok"] = true;
    one["asset"] = to_json(*stored);
    // Both or neither: a size with only one side known is left out of the entry.
    if (info && info->width && info->height) {
      one["width"] = *info->width;
      one["height"] = *info->height;
    }
    out.push_back(std::move(one));
  }
  return out;
}

Status delete_file(const std::string& file_path) { return remove_from(ASSET_FOLDER, file_path); }

// Checks size and signature before creating the folder, so refused bytes leave nothing on disk.
// The signature's length is given explicitly and must agree with the eight bytes compared below.
Result<std::string> snapshot_write(std::string_view bytes) {
  static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
  fs::path dir = app_paths::config_dir() / "snapshots";
  if (bytes.size() < 8 || bytes.size() > SNAPSHOT_LIMIT || bytes.substr(0, 8) != signature)
    return fail("Snapshot must be a PNG smaller than 20 MB");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create_dir_all: " + ec.message());
  std::string path = (dir / (ulid::generate() + ".png")).string();
  if (!utf8::is_valid(path)) return fail("snapshot path was not valid UTF-8");
  if (auto w = fs_ops::atomic_write_bytes(path, bytes); !w) return fail(w.error());
  return path;
}

// Takes plain function pointers, which the handlers copy, so callers need to keep nothing alive
// for them. StoredFile answers carry no id, kind or size, unlike those for assets.
void register_folder_commands(std::string_view store_command, std::string_view clear_command,
                              Result<StoredFile> (*store)(const std::string&),
                              Status (*clear)(const std::string&)) {
  using dispatcher::Args;
  using dispatcher::Caller;
  using Answer = asio::awaitable<Result<ojson>>;
  // The captured pointer lives in the lambda, not in the coroutine's frame, so the registered
  // lambda must outlive the running coroutine.
  dispatcher::register_async(store_command, [store](Args a, Caller) -> Answer {
    auto r = store(a.str("sourcePath"));
    if (!r) co_return fail(r.error());
    co_return to_json(*r);
  });
  dispatcher::register_async(clear_command, [clear](Args a, Caller) -> Answer {
    co_return dispatcher::null_or_error(clear(a.str("filePath")));
  });
}

void register_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  using Answer = asio::awaitable<Result<ojson>>;
  dispatcher::register_async("asset_store_bytes", [](Args a, Caller) -> Answer {
    auto raw = a.bytes("bytes");
    // A view into raw, which has to stay alive until store_bytes returns; there is no suspension
    // in between.
    std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
    co_return answer(store_bytes(bytes, a.str("suggestedName"), a.str("mimeTypeHint")));
  });
  // Text as it is, as one string: a large paste costs a fraction of a list of byte numbers.
  dispatcher::register_async("asset_store_text", [](Args a, Caller) -> Answer {
    co_return answer(store_bytes(a.str("text"), a.str("suggestedName"), a.str("mimeTypeHint")));
  });
  dispatcher::register_async("asset_store_file",
                             [](Args a, Caller) -> Answer { co_return answer(store_file(a.str("sourcePath"))); });
  // Many dropped files in one call, each read, checked and copied off the page's thread.
  dispatcher::register_async("asset_store_files", [](Args a, Caller) -> Answer {
    auto paths = a.strings("sourcePaths");
    // Counted before any file is opened, so a batch that is too long stores nothing rather than
    // its first part.
    if (paths.size() > STORE_FILES_LIMIT) co_return fail("at most " + std::to_string(STORE_FILES_LIMIT) + " files at a time");
    co_return store_image_files(paths);
  });
  dispatcher::register_async("asset_delete_file", [](Args a, Caller) -> Answer {
    co_return dispatcher::null_or_error(delete_file(a.str("filePath")));
  });
  dispatcher::register_sync("canvix_snapshot_write", [](const Args& a, const Caller&) -> Result<ojson> {
    auto raw = a.bytes("bytes");
    auto path = snapshot_write(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    if (!path) return fail(path.error());
    return ojson(std::move(*path));
  });
}

}  // namespace asset
