#pragma once
// Crash-safe drafts of the page's unsaved editor files and notes.
//
// Each run of the main window's interface owns one session in "draft-recovery" of the
// configuration directory: ID.lock (held under an exclusive flock while the session is live)
// and ID.json (the latest snapshot, replaced atomically). A session whose lock nobody holds is
// idle and can be listed, read, exported to a new file or discarded. Sessions are kept apart by
// the file locks alone, so several running instances share the directory safely. Nothing here
// writes into the user's files or notes, and no read path changes a file.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace draft_recovery {

inline constexpr size_t MAX_ITEMS = 128;
inline constexpr size_t MAX_PATH_BYTES = 4096;
inline constexpr size_t MAX_BODY_BYTES = 4 * 1024 * 1024;
inline constexpr size_t MAX_TITLE_BYTES = 16384;
inline constexpr size_t MAX_SNAPSHOT_BYTES = 16 * 1024 * 1024;
inline constexpr size_t MAX_BASE_BYTES = 256;

// {kind: "file", path, contents[, base]} or {kind: "note", id, title, blocksJson, plaintext, noteKind}.
struct Item {
  std::string kind;
  std::string path, contents;
  // The page's fingerprint of the file's text the unsaved contents were made from; empty when not
  // known (copies written before it was kept).
  std::string base;
  std::string id, title, blocks_json, plaintext, note_kind;
};

struct Snapshot {
  uint64_t revision = 0;
  uint64_t updated = 0;  // ms since the epoch
  std::vector<Item> items;
};

// An open lock file; closing it releases its flock.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The live session of this process.
struct Session {
  std::string id;
  uint64_t revision = 0;
  LockFile lock;
};

// Managed state: the live session, if one was begun.
struct Recovery {
  std::mutex mutex;
  std::optional<Session> session;
};
Recovery& state();

nlohmann::ordered_json to_json(const Item& item);

// Store functions; failures are texts.
Result<std::filesystem::path> directory();
Status valid_id(std::string_view id);
Result<LockFile> new_file(const std::filesystem::path& path);
Result<std::optional<LockFile>> try_idle_lock(const std::filesystem::path& dir, std::string_view id);
Result<LockFile> idle_lock(const std::filesystem::path& dir, std::string_view id);
Result<Snapshot> open_snapshot(const std::filesystem::path& dir, std::string_view id);
Status validate(const std::vector<Item>& items);
Status persist_current(const std::filesystem::path& dir, Session& session, std::string_view id, uint64_t revision,
                       std::string_view text);

// The commands, without the window check.
Result<std::string> begin();
Status write(std::string_view id, uint64_t revision, std::string_view text);
Result<nlohmann::ordered_json> list();
Result<Item> read(std::string_view id, uint64_t revision, uint64_t index);
Status discard(std::string_view id, uint64_t revision);
Status export_item(std::string_view id, uint64_t revision, uint64_t index, const std::string& destination);

void register_commands();

}  // namespace draft_recovery
