#pragma once
// Plain file operations for the page (read, create, delete, rename, reveal), the project tree
// and text search, and three guarded helpers the rest of the native side shares: the atomic
// write, the bounded import copy and the contained delete.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace fs_ops {

// The system takes a path as a C string, which ends at its first NUL: "keep.txt\0.md" would name
// keep.txt while the caller reports the longer name. Every path given from outside is refused when
// it holds one, with "path must not contain a NUL character".
Status refuse_nul_path(std::string_view path);

// Replaces the file at `path` with exactly `bytes`: an exclusive private temporary beside it,
// fsync, rename over the target, fsync of the directory. Readers see the old or the new
// contents, never a mix; on failure nothing new is left behind and the target is untouched.
// An existing file keeps its mode; a new one gets `new_mode` less the umask.
Status atomic_write_bytes(const std::string& path, std::string_view bytes, mode_t new_mode = 0600);
// The name of that temporary for a file named `name` in `dir`: hidden, unique, and no longer than
// the folder allows a name to be, however long the file's own name is.
std::string temp_name_for(std::string_view name, const std::string& dir);
// A file the user saves (an export, an editor's file): new ones are 0666 less the umask, like any
// file a program saves for the user.
Status save_file_atomic(const std::string& path, const std::string& contents);

// Copies a regular file of at most `limit` bytes to a destination that must not exist yet.
// Returns the number of bytes copied; a failed copy leaves no destination.
Result<uint64_t> copy_regular_file(const std::string& source, const std::string& destination, uint64_t limit);

// Removes `path` only when it resolves inside `root`; a path that does not exist is no error.
Status remove_file_within(const std::filesystem::path& root, const std::string& path);

inline constexpr uint64_t READ_FILE_LIMIT = 5'000'000;
inline constexpr uint64_t READ_FILE_BASE64_LIMIT = 20'000'000;

Result<std::string> read_file(const std::string& path);
Result<std::string> read_file_base64(const std::string& path);
// The first part of a text file, for one too large to open whole: at most `max_bytes` (and never
// more than READ_FILE_LIMIT), ending after its last whole line, or on a character boundary when the
// part holds no line break. `size` is the whole file's.
struct FileHead {
  std::string text;
  uint64_t size = 0;
};
Result<FileHead> read_file_head(const std::string& path, uint64_t max_bytes);
Status create_path(const std::string& path, bool is_dir);
Status delete_path(const std::string& path);
Status rename_path(const std::string& from, const std::string& to);
bool path_exists(const std::string& path);
Status reveal_in_os(const std::string& path);
// A new private (0700) directory under the temporary directory, for repository analysis.
Result<std::string> analysis_work_dir();

// Project tree and text search.
inline constexpr size_t DEFAULT_TREE_DEPTH = 6;
inline constexpr size_t DEFAULT_MAX_RESULTS = 2000;
inline constexpr uint64_t SEARCH_FILE_LIMIT = 2'000'000;
inline constexpr size_t PREVIEW_CHARS = 400;

// Names that are never listed, searched or counted.
bool is_ignored_name(std::string_view name);

struct TreeNode {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::optional<std::vector<TreeNode>> children;  // nullopt for anything but a directory
};

struct SearchMatch {
  uint64_t line = 0;
  uint64_t column = 0;
  std::string preview;
};

struct FileMatches {
  std::string path;
  std::vector<SearchMatch> matches;
  // Not searched for its size (over SEARCH_FILE_LIMIT); listed so that "no results" is not taken
  // for "not in the project".
  bool too_large = false;
};

Result<TreeNode> read_dir_tree(const std::string& path, size_t max_depth = DEFAULT_TREE_DEPTH);
// Files are searched on `workers` threads (0: one per processor); the answer is the same for
// any number, one being the plain walk that searches each file as it comes.
Result<std::vector<FileMatches>> search_in_files(const std::string& root, const std::string& query,
                                                 bool case_sensitive = false,
                                                 size_t max_results = DEFAULT_MAX_RESULTS, size_t workers = 0);
Result<uint64_t> count_files(const std::string& path);

nlohmann::ordered_json to_json(const TreeNode& node);
// The same tree as the text to_json(node).dump(-1, ' ', ascii, replace) gives, written directly.
std::string to_json_text(const TreeNode& node, bool ascii);
nlohmann::ordered_json to_json(const std::vector<FileMatches>& files);

void register_commands();

}  // namespace fs_ops
