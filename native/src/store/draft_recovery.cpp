/*
 * Keeps unsaved files and notes on disk as one snapshot per session and hands them back later.
 * begin creates a session with a locked lock file, and write replaces that session's JSON snapshot
 * with each newer revision. On the recovery side, list finds the sessions whose lock can be taken,
 * while read, discard and export_item lock one session and compare its revision with the caller's.
 * The process's live session sits behind one mutex; between processes only the file locks count.
 * begin must succeed before write, and stored items pass the same parsing and limits on the way in
 * and out.
 */
#include "store/draft_recovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "core/app_paths.hpp"
#include "core/dispatcher.hpp"
#include "util/tasks.hpp"
#include "util/json_read.hpp"
#include "util/ulid.hpp"
#include "util/utf8.hpp"
#include "workspace/fs_ops.hpp"

namespace draft_recovery {
namespace {

namespace fs = std::filesystem;

// discard compares error texts with this one to tell a damaged copy from other failures, so
// open_snapshot has to report damage in exactly these words.
const std::string UNREADABLE = "Unreadable or unsupported recovery copy; preserve the original file";
using ojson = nlohmann::ordered_json;

constexpr size_t MAX_ENTRIES = 1024;
constexpr const char* TOO_LARGE = " is too large for a recovery copy (4 MiB)";
constexpr size_t MAX_SUMMARIES = 32;
const char* const MAIN_ONLY = "Recovery is available only to the main window";

// The default argument reads errno at the point of the call. Where close comes in between, callers
// save errno first and pass it in, as close may overwrite it.
std::string sys_text(int err = errno) { return std::strerror(err); }

// The JSON parser stores 5 as unsigned, but a number set from a C++ int is signed even when
// positive. Both forms pass; -5, 5.0 and "5" do not.
bool is_unsigned(const ojson& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

// One item under the strict rules: its kind's keys, all text, nothing else.
std::optional<Item> parse_item(const ojson& v) {
  if (!v.is_object()) return std::nullopt;
  auto kind = v.find("kind");
  if (kind == v.end() || !kind->is_string()) return std::nullopt;
  static const std::vector<std::string> file_keys = {"kind", "path", "contents"};
  static const std::vector<std::string> note_keys = {"kind", "id", "title", "blocksJson", "plaintext", "noteKind"};
  const auto& keys = *kind == "file" ? file_keys : note_keys;
  if (*kind != "file" && *kind != "note") return std::nullopt;
  // A file's copy may also name the version of the file it was made from.
  auto base = *kind == "file" ? v.find("base") : v.end();
  if (base != v.end() && !base->is_string()) return std::nullopt;
  // The exact count, together with the loop below finding each required key, leaves no room for an
  // extra one. A file has 3 keys, or 4 with base; a note has 6, so a note carrying base has 7 and
  // is refused.
  if (v.size() != keys.size() + (base != v.end() ? 1 : 0)) return std::nullopt;
  for (auto& k : keys) {
    auto it = v.find(k);
    if (it == v.end() || !it->is_string()) return std::nullopt;
  }
  Item item;
  item.kind = kind->get<std::string>();
  if (item.kind == "file") {
    item.path = v["path"];
    item.contents = v["contents"];
    if (base != v.end()) item.base = *base;
  } else {
    item.id = v["id"];
    item.title = v["title"];
    item.blocks_json = v["blocksJson"];
    item.plaintext = v["plaintext"];
    item.note_kind = v["noteKind"];
  }
  return item;
}

std::optional<std::vector<Item>> parse_items(const ojson& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<Item> items;
  for (auto& entry : v) {
    auto item = parse_item(entry);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

// A JSON text; duplicate keys make it invalid, as a second value would silently win.
std::optional<ojson> parse_strict(std::string_view text) {
  bool duplicate = false;
  // One set of keys per object still open, innermost last, so a key may recur at another level:
  // {"a":{"b":1},"b":2} passes, while {"a":1,"a":2} sets the flag.
  std::vector<std::set<std::string>> seen;
  auto check = [&](int depth, ojson::parse_event_t event, ojson& parsed) {
    if (event == ojson::parse_event_t::object_start) seen.emplace_back();
    if (event == ojson::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    if (event == ojson::parse_event_t::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  auto parsed = json_read::parse_or_discarded<ojson>(text, check);
  if (parsed.is_discarded() || duplicate) return std::nullopt;
  return parsed;
}

uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string label(const Item& item) {
  return item.kind == "file" ? "File \xc2\xb7 " + item.path : "Note \xc2\xb7 " + item.title;
}

// Callers pass either a snapshot or an error. Without a snapshot the revision is 0, the value
// discard expects for a damaged copy; persist_current never stores 0, as it accepts only revisions
// above the session's starting 0.
ojson summary(const std::string& session, const Snapshot* snap, const std::string* error) {
  ojson s = ojson::object();
  s["session"] = session;
  s["revision"] = snap ? snap->revision : 0;
  s["updated"] = snap ? snap->updated : 0;
  ojson items = ojson::array();
  if (snap)
    for (auto& i : snap->items) items.push_back(label(i));
  s["items"] = items;
  s["error"] = error ? ojson(*error) : ojson(nullptr);
  return s;
}

// Reads an idle session's item under its lock, with the revision and index checks.
Result<Item> locked_item(std::string_view id, uint64_t revision, uint64_t index) {
  // A malformed id is refused before the store is touched (or created).
  if (auto ok = valid_id(id); !ok) return fail(ok.error());
  auto dir = directory();
  if (!dir) return fail(dir.error());
  // Held until the item has been copied out, as another instance could otherwise discard the
  // session between the checks and the copy. It is released on return.
  auto lock = idle_lock(*dir, id);
  if (!lock) return fail(lock.error());
  auto snap = open_snapshot(*dir, id);
  if (!snap) return fail(snap.error());
  if (snap->revision != revision) return fail("Recovery copy changed; reload the list");
  if (index >= snap->items.size()) return fail("Recovery item no longer exists");
  return snap->items[index];
}

}  // namespace

// After the swap the old descriptor belongs to o and is closed when o is destroyed. begin relies
// on this to release the previous session's lock.
LockFile& LockFile::operator=(LockFile&& o) noexcept {
  std::swap(fd_, o.fd_);
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

Recovery& state() {
  static Recovery r;
  return r;
}

ojson to_json(const Item& item) {
  ojson v = ojson::object();
  v["kind"] = item.kind;
  if (item.kind == "file") {
    v["path"] = item.path;
    v["contents"] = item.contents;
    if (!item.base.empty()) v["base"] = item.base;
  } else {
    v["id"] = item.id;
    v["title"] = item.title;
    v["blocksJson"] = item.blocks_json;
    v["plaintext"] = item.plaintext;
    v["noteKind"] = item.note_kind;
  }
  return v;
}

Result<fs::path> directory() {
  auto dir = app_paths::config_dir() / "draft-recovery";
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(sys_text());
    if (::mkdir(dir.c_str(), 0700) != 0) return fail(sys_text());
  }
  // stat above follows links, so a symlink to a real directory gets this far; lstat looks at the
  // link itself and the next check refuses it.
  if (::lstat(dir.c_str(), &st) != 0) return fail(sys_text());
  if (!S_ISDIR(st.st_mode)) return fail("Recovery directory must not be a symlink");
  if (::chmod(dir.c_str(), 0700) != 0) return fail(sys_text());
  return dir;
}

// Ids become file names, so each function that builds a path from a caller's id checks it here
// first.
Status valid_id(std::string_view id) {
  if (!ulid::is_canonical(id)) return fail("Invalid recovery identity");
  return {};
}

// O_EXCL makes creation fail when the name exists, even as a symlink, so two instances cannot both
// make the file. O_CLOEXEC keeps programs started later from inheriting the descriptor and with it
// the flock.
Result<LockFile> new_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sys_text());
  LockFile file(fd);
  // The umask can clear bits from the mode given to open; fchmod sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail(sys_text());
  return file;
}

// Gives an error, an empty optional when the lock is held, or the locked file. flock belongs to
// the open file description, so a second open in this same process conflicts too and its own live
// session reads as busy.
Result<std::optional<LockFile>> try_idle_lock(const fs::path& dir, std::string_view id) {
  if (auto ok = valid_id(id); !ok) return fail(ok.error());
  auto path = dir / (std::string(id) + ".lock");
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(sys_text());
    // No running session can hold a lock file that is not there: the copy is idle. Its lock is made
    // again, so the copy can be read or discarded like any other (another instance racing to make it
    // gets EEXIST and opens the one made here).
    auto made = new_file(path);
    if (made) {
      if (::flock(made->fd(), LOCK_EX | LOCK_NB) == 0) return std::optional<LockFile>(std::move(*made));
      if (errno == EWOULDBLOCK) return std::optional<LockFile>{};
      return fail(sys_text());
    }
    // If the name exists by now, another instance won the race and st is filled for the checks
    // below. If it is still absent, the creation error is reported.
    if (::lstat(path.c_str(), &st) != 0) return fail(made.error());
  }
  if (!S_ISREG(st.st_mode)) return fail("Invalid recovery ownership file");
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sys_text());
  LockFile file(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<LockFile>{};
    return fail(sys_text());
  }
  return std::optional<LockFile>(std::move(file));
}

Result<LockFile> idle_lock(const fs::path& dir, std::string_view id) {
  auto lock = try_idle_lock(dir, id);
  if (!lock) return fail(lock.error());
  if (!*lock) return fail("Recovery copy belongs to a running session or is busy");
  return std::move(**lock);
}

// Takes no lock itself: list, discard and locked_item hold the session's lock when calling.
// LockFile serves here only to close the descriptor.
Result<Snapshot> open_snapshot(const fs::path& dir, std::string_view id) {
  if (auto ok = valid_id(id); !ok) return fail(ok.error());
  auto path = dir / (std::string(id) + ".json");
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(sys_text());
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > MAX_SNAPSHOT_BYTES)
    return fail("Recovery file is not a regular bounded file");
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sys_text());
  LockFile file(fd);
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= MAX_SNAPSHOT_BYTES) {
    // Asks for at most one byte beyond the limit, enough to notice a file that grew after lstat.
    // With 16777216 bytes read the next request is for 1 byte; it never reaches 0, which would
    // look like end of file.
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, MAX_SNAPSHOT_BYTES + 1 - bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_text());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  if (bytes.size() > MAX_SNAPSHOT_BYTES) return fail("Recovery file exceeds 16 MiB");

  const std::string unreadable = UNREADABLE;
  auto doc = parse_strict(bytes);
  if (!doc || !doc->is_object() || doc->size() != 4) return fail(unreadable);
  for (const char* key : {"version", "revision", "updated", "items"})
    if (!doc->contains(key)) return fail(unreadable);
  auto& version = (*doc)["version"];
  if (!is_unsigned(version) || version.get<uint64_t>() > UINT32_MAX || !is_unsigned((*doc)["revision"]) ||
      !is_unsigned((*doc)["updated"]))
    return fail(unreadable);
  auto items = parse_items((*doc)["items"]);
  if (!items) return fail(unreadable);
  // A well-formed copy of another version gets its own text, so discard does not take it for a
  // damaged one.
  if (version.get<uint64_t>() != 1) return fail("Recovery copy requires another app version; it has not been changed");
  if (auto ok = validate(*items); !ok) return fail(ok.error());
  return Snapshot{(*doc)["revision"].get<uint64_t>(), (*doc)["updated"].get<uint64_t>(), std::move(*items)};
}

// Runs on writing and on reading. Sizes are bytes and the limits inclusive: a body of 4194304
// bytes passes, 4194305 does not. The total needs its own limit, since four full bodies already
// fill 16 MiB before any JSON around them.
Status validate(const std::vector<Item>& items) {
  if (items.size() > MAX_ITEMS) return fail("Recovery supports at most 128 dirty notes/files");
  std::set<std::string> keys;
  for (auto& item : items) {
    std::string key;
    if (item.kind == "file") {
      if (item.path.empty() || item.path.size() > MAX_PATH_BYTES)
        return fail("File recovery exceeds its path or 4 MiB content limit");
      if (item.contents.size() > MAX_BODY_BYTES) return fail("\"" + item.path + "\"" + TOO_LARGE);
      if (item.base.size() > MAX_BASE_BYTES) return fail("Invalid file recovery base");
      key = "file:" + item.path;
    } else {
      if (auto ok = valid_id(item.id); !ok) return ok;
      if (item.title.size() <= MAX_TITLE_BYTES &&
          (item.blocks_json.size() > MAX_BODY_BYTES || item.plaintext.size() > MAX_BODY_BYTES))
        return fail("The note \"" + item.title + "\"" + TOO_LARGE);
      if (item.title.size() > MAX_TITLE_BYTES || item.blocks_json.size() > MAX_BODY_BYTES ||
          item.plaintext.size() > MAX_BODY_BYTES ||
          (item.note_kind != "note" && item.note_kind != "journal" && item.note_kind != "project"))
        return fail("Invalid or oversized note recovery");
      auto body = json_read::parse_or_discarded(item.blocks_json);
      if (body.is_discarded() || !body.is_array()) return fail("Invalid note recovery body");
      key = "note:" + item.id;
    }
    // The prefix keeps a file and a note apart even if path and id are equal. Paths are compared
    // as text, so a/b and a//b are two items.
    if (!keys.insert(key).second) return fail("Duplicate recovery item");
  }
  return {};
}

// The caller must hold state().mutex when session is the shared one, as the revision is read and
// advanced here. text is the bare array of items, without version or time.
Status persist_current(const fs::path& dir, Session& session, std::string_view id, uint64_t revision,
                       std::string_view text) {
  if (id != session.id) return fail("Previous frontend recovery session ended");
  // Gaps are fine, repeats and steps back are not: after 5, both 6 and 9 are accepted, 5 and 4
  // refused. A late write cannot replace a newer snapshot.
  if (revision <= session.revision) return fail("Stale recovery revision refused");
  if (text.size() > MAX_SNAPSHOT_BYTES) return fail("Recovery snapshot exceeds 16 MiB");
  auto parsed = parse_strict(text);
  if (!parsed) return fail("Invalid recovery snapshot");
  auto items = parse_items(*parsed);
  if (!items) return fail("Invalid recovery snapshot");
  if (auto ok = validate(*items); !ok) return ok;

  ojson doc = ojson::object();
  doc["version"] = 1;
  doc["revision"] = revision;
  doc["updated"] = now_ms();
  ojson list = ojson::array();
  for (auto& item : *items) list.push_back(to_json(item));
  doc["items"] = std::move(list);
  std::string bytes;
  try {
    bytes = doc.dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Checked again because the outer keys and fresh escaping can make the file longer than text,
  // and open_snapshot refuses anything over the limit.
  if (bytes.size() > MAX_SNAPSHOT_BYTES) return fail("Recovery snapshot exceeds 16 MiB");
  auto target = dir / (session.id + ".json");
  if (!utf8::is_valid(target.string())) return fail("Invalid recovery path");
  if (auto written = fs_ops::atomic_write_bytes(target.string(), bytes); !written) return written;
  // Advanced only after the write succeeded, so a failed write can be repeated with the same
  // revision.
  session.revision = revision;
  return {};
}

// The new session is stored last, so a failure leaves the previous one live. No snapshot exists
// until the first write, and list looks only at .json names, so a session that never wrote stays
// unlisted.
Result<std::string> begin() {
  auto dir = directory();
  if (!dir) return fail(dir.error());
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto id = ulid::generate();
  auto file = new_file(*dir / (id + ".lock"));
  if (!file) return fail(file.error());
  if (::flock(file->fd(), LOCK_EX | LOCK_NB) != 0) return fail(sys_text());
  // The previous session's lock is released here; its files stay and it becomes idle.
  s.session = Session{id, 0, std::move(*file)};
  return id;
}

// The mutex is held through the whole file write, so two writes cannot both pass the revision
// check and finish in the wrong order.
Status write(std::string_view id, uint64_t revision, std::string_view text) {
  auto dir = directory();
  if (!dir) return fail(dir.error());
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.session) return fail("Recovery is not initialized");
  return persist_current(*dir, *s.session, id, revision, text);
}

// Collects the names first and takes locks afterwards, since try_idle_lock may create lock files
// in the same directory. A broken copy becomes an entry with an error, but exceeding either limit
// fails the whole call.
Result<ojson> list() {
  auto dir = directory();
  if (!dir) return fail(dir.error());
  DIR* handle = ::opendir(dir->c_str());
  if (!handle) return fail(sys_text());
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(handle);
    if (!entry) {
      int err = errno;
      ::closedir(handle);
      if (err != 0) return fail(sys_text(err));
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() == MAX_ENTRIES) {
      ::closedir(handle);
      return fail("Recovery directory needs manual review; no copies were deleted");
    }
    names.push_back(std::move(name));
  }

  struct Entry {
    uint64_t updated;
    ojson summary;
  };
  std::vector<Entry> entries;
  auto add = [&](uint64_t updated, ojson s) -> Status {
    if (entries.size() == MAX_SUMMARIES)
      return fail("More than 32 recovery sessions need manual review; no copies were deleted");
    entries.push_back({updated, std::move(s)});
    return {};
  };
  for (auto& raw : names) {
    auto name = utf8::decode_lossy(raw);
    if (name.size() < 5 || !name.ends_with(".json")) continue;
    auto id = name.substr(0, name.size() - 5);
    // A stray or broken session is reported on its own line; it must not hide the others.
    auto lock = try_idle_lock(*dir, id);
    if (!lock) {
      if (auto added = add(0, summary(id, nullptr, &lock.error())); !added) return fail(added.error());
      continue;
    }
    if (!*lock) continue;  // live, this interface's own session included
    auto snap = open_snapshot(*dir, id);
    if (!snap) {
      if (auto added = add(0, summary(id, nullptr, &snap.error())); !added) return fail(added.error());
      continue;
    }
    if (snap->items.empty()) continue;
    if (auto added = add(snap->updated, summary(id, &*snap, nullptr)); !added) return fail(added.error());
  }
  // Newest first. Entries with an error carry time 0 and sink to the end in directory order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.updated > b.updated; });
  ojson out = ojson::array();
  for (auto& e : entries) out.push_back(std::move(e.summary));
  return out;
}

Result<Item> read(std::string_view id, uint64_t revision, uint64_t index) { return locked_item(id, revision, index); }

// Removes only the .json file; the lock file stays. The lock is held past the unlink, and the
// revision check keeps a caller from deleting a copy it was not shown.
Status discard(std::string_view id, uint64_t revision) {
  if (auto ok = valid_id(id); !ok) return ok;
  auto dir = directory();
  if (!dir) return fail(dir.error());
  auto lock = idle_lock(*dir, id);
  if (!lock) return fail(lock.error());
  auto snap = open_snapshot(*dir, id);
  // A damaged session (listed with revision 0) may be discarded as it is, at the user's word; one
  // of another app version is kept.
  if (!snap && (revision != 0 || snap.error() != UNREADABLE)) return fail(snap.error());
  if (snap && snap->revision != revision) return fail("Recovery copy changed; reload before discarding");
  if (::unlink((*dir / (std::string(id) + ".json")).c_str()) != 0) return fail(sys_text());
  return {};
}

// A file is exported as its raw contents, a note as indented JSON. locked_item returns a copy and
// releases the lock, so discarding the session during the export does not affect it.
Status export_item(std::string_view id, uint64_t revision, uint64_t index, const std::string& destination) {
  auto item = locked_item(id, revision, index);
  if (!item) return fail(item.error());
  std::string bytes;
  if (item->kind == "file") {
    bytes = item->contents;
  } else {
    try {
      bytes = to_json(*item).dump(2);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }
  fs::path target(destination);
  // A bare file name would land wherever the process happens to run.
  if (!target.has_parent_path() || !target.has_filename()) return fail("Missing export directory");
  // Placed in the target's own directory, because a hard link cannot cross file systems; the ULID
  // keeps parallel exports apart.
  auto temporary = target.parent_path() / (".recovery-" + ulid::generate() + ".tmp");
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sys_text());
  // Used on success too: once linked, the data lives on under the target name. Error texts are
  // built before the call, so unlink cannot change the errno they report.
  auto finish = [&](Status result) {
    ::unlink(temporary.c_str());
    return result;
  };
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return finish(fail(sys_text(err)));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked: with 10 to write and 4 taken, the next call starts at
    // offset 4 with 6 left.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return finish(fail(sys_text(err)));
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the target name appears, or a crash could leave an
  // incomplete export.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return finish(fail(sys_text(err)));
  }
  if (::close(fd) != 0) return finish(fail(sys_text()));
  // A hard link never replaces an existing destination.
  if (::link(temporary.c_str(), target.c_str()) != 0) return finish(fail(sys_text()));
  return finish({});
}

// Each handler tests the caller before anything else, as the functions above do not check the
// window.
void register_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  using json = nlohmann::ordered_json;
  dispatcher::register_sync("drafts_begin", [](const Args&, const Caller& caller) -> Result<json> {
    if (!caller.is_main()) return fail(MAIN_ONLY);
    auto id = begin();
    if (!id) return fail(id.error());
    return json(*id);
  });
  dispatcher::register_async("drafts_write", [](Args args, Caller caller) -> asio::awaitable<Result<dispatcher::ojson>> {
    if (!caller.is_main()) co_return fail(MAIN_ONLY);
    // Parsing, the mutex and the disk can all make this wait. Capturing by reference works because
    // args lives in the coroutine frame until the await ends.
    auto done = co_await tasks::blocking([&]() -> Status {
      return write(args.str("session"), args.uint("revision"), args.str("json"));
    });
    if (!done) co_return fail(done.error());
    co_return json(nullptr);
  });
  dispatcher::register_async("drafts_list", [](Args, Caller caller) -> asio::awaitable<Result<dispatcher::ojson>> {
    if (!caller.is_main()) co_return fail(MAIN_ONLY);
    auto listed = co_await tasks::blocking([]() -> Result<ojson> { return list(); });
    if (!listed) co_return fail(listed.error());
    co_return std::move(*listed);
  });
  dispatcher::register_sync("drafts_read", [](const Args& args, const Caller& caller) -> Result<json> {
    if (!caller.is_main()) return fail(MAIN_ONLY);
    auto item = read(args.str("session"), args.uint("revision"), args.uint("index"));
    if (!item) return fail(item.error());
    return to_json(*item);
  });
  dispatcher::register_sync("drafts_discard", [](const Args& args, const Caller& caller) -> Result<json> {
    if (!caller.is_main()) return fail(MAIN_ONLY);
    if (auto done = discard(args.str("session"), args.uint("revision")); !done) return fail(done.error());
    return json(nullptr);
  });
  dispatcher::register_sync("drafts_export", [](const Args& args, const Caller& caller) -> Result<json> {
    if (!caller.is_main()) return fail(MAIN_ONLY);
    if (auto done = export_item(args.str("session"), args.uint("revision"), args.uint("index"), args.str("destination"));
        !done)
      return fail(done.error());
    return json(nullptr);
  });
}

}  // namespace draft_recovery
