/*
 * Keeps the database row, the running state and the folders of website rips in step, and tells
 * listeners about changes. A status or phase change goes to the row first and then out as an
 * event. RIPS holds the cancel signal of each running rip and is shared by cancelling, the
 * thumbnail watcher and deletion. The watcher polls a run's screenshot folder until a new image
 * appears, the run ends or its polls are used up. Deletion refuses a running rip, checks that the
 * folder is the rip's own, removes the files without following links and drops the row last. The
 * rest resolves the agent model and turns agent events into feed lines.
 */
#include "scanlark/scanlark_website.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "accounts/provider_selection.hpp"
#include "agents/tavrin_feed.hpp"
#include "core/app_paths.hpp"
#include "core/dispatcher.hpp"
#include "core/events.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace scanlark_website {

namespace fs = std::filesystem;
using json = nlohmann::json;
using run_registry::CancelSignal;

// Allocated and never freed on purpose of lifetime: no destructor runs at exit, so tasks still
// finishing then can go on using it.
RipRegistry& RIPS = *new RipRegistry();

namespace {

// The board's feed and the rips' feed cut their texts the same way.
const bool one_line_hooked = (tavrin::set_one_line(truncate_one_line), true);

std::atomic<int64_t> poll_interval_ms{2000};
// With the normal interval of 2000 ms, 900 polls make the watcher give up after about 30 minutes.
constexpr int MAX_POLLS = 900;

std::string lossy(const fs::path& p) { return utf8::decode_lossy(p.native()); }

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// A text column of a row read back.
Result<std::string> text_column(const db::Row& row, int i, const char* name) {
  // A NULL or a number fails here as well. The index is not checked, so i must be a column of the
  // query that produced the row.
  if (auto s = std::get_if<std::string>(&row[size_t(i)])) return *s;
  return fail("Invalid column type at index: " + std::to_string(i) + ", name: " + name);
}

// The optional fields are left out when unset instead of being sent as null, while id, status and
// phase are present in each event, the phase possibly as an empty string.
template <class J>
J event_json(const WebsiteEvent& e) {
  J j;
  j["id"] = e.id;
  j["status"] = e.status;
  j["phase"] = e.phase;
  if (e.log_delta) j["logDelta"] = *e.log_delta;
  if (e.thumbnail_path) j["thumbnailPath"] = *e.thumbnail_path;
  if (e.session_id) j["sessionId"] = *e.session_id;
  return j;
}

// ---------------------------------------------------------------------------------------------
// Removal relative to an open directory: nothing is reached through a symbolic link, also when
// the tree changes while it is removed, and no other file system is entered.

struct FdCloser {
  // Owns the descriptor. A copy would close the same number a second time, so pass the plain fd on
  // and keep the closer where it is.
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Two tests are needed: another file system shows a different device number, but a bind mount of
// the same file system does not and is found through statx. The attributes mask is looked at
// first, because it tells whether the kernel reports the mount root attribute at all.
bool is_mount_root(int fd, dev_t parent_dev) {
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_dev != parent_dev) return true;
#ifdef STATX_ATTR_MOUNT_ROOT
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH, 0, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
      (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
    return true;
#endif
  return false;
}

const char* MOUNT_POINT = "the folder is or holds a mount point";

// Removes everything inside the directory open at `fd` (on device `dev`); the system error text
// on failure.
Status empty_directory(int fd, dev_t dev) {
  // All names are collected before anything is removed, since removing entries during readdir
  // could make it miss some.
  std::vector<std::string> names;
  {
    // closedir closes the descriptor it was given, and fd is still needed for the removals, so the
    // listing works on a duplicate. Both share one read position, hence the rewind below.
    int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return fail(errno_text(errno));
    DIR* d = ::fdopendir(listing);
    if (!d) {
      int err = errno;
      ::close(listing);
      return fail(errno_text(err));
    }
    ::rewinddir(d);
    // readdir returns null both at the end and on failure. With errno cleared first, a nonzero
    // value after the loop means failure, and it is saved before closedir can change it.
    errno = 0;
    while (auto* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int err = errno;
    ::closedir(d);
    if (err) return fail(errno_text(err));
  }
  for (const auto& name : names) {
    struct stat st{};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that has vanished meanwhile is what was wanted, so ENOENT counts as done here and
      // at the other steps.
      if (errno == ENOENT) continue;
      return fail(errno_text(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      // Opened relative to fd and without following a link, so the directory that is emptied is
      // the entry itself even if the path above it is renamed meanwhile.
      int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno == ENOENT) continue;
        if (errno != ELOOP && errno != ENOTDIR) return fail(errno_text(errno));
        // Replaced by a link or file since it was examined: removed as an entry of its own.
      } else {
        FdCloser closer{sub};
        // Tested before going down, so nothing inside the mount is touched. Entries handled
        // earlier in the loop are already gone by then.
        if (is_mount_root(sub, dev)) return fail(MOUNT_POINT);
        // One descriptor stays open for each level of depth. An entry added after the listing
        // makes the unlinkat below fail as not empty, and that error is returned.
        if (auto emptied = empty_directory(sub, dev); !emptied) return emptied;
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(errno_text(errno));
        continue;
      }
    }
    // Reached by files, links and former directories that were replaced. unlinkat removes a link
    // itself, never its target.
    if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno_text(errno));
  }
  return {};
}

// Removes the entry `name` of the directory at `parent` and everything below it; a link or file
// is removed itself. An absent entry is fine.
Status remove_entry(int parent, const std::string& name) {
  // The parent's device is the reference for the mount tests in the whole tree below.
  struct stat parent_st{};
  if (::fstat(parent, &parent_st) != 0) return fail(errno_text(errno));
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    // ELOOP or ENOTDIR means the entry is a link or a file, which is unlinked as it is; other
    // errors stop the removal.
    if (errno != ELOOP && errno != ENOTDIR) return fail(errno_text(errno));
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno_text(errno));
    return {};
  }
  FdCloser closer{fd};
  if (is_mount_root(fd, parent_st.st_dev)) return fail(MOUNT_POINT);
  if (auto emptied = empty_directory(fd, parent_st.st_dev); !emptied) return emptied;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(errno_text(errno));
  return {};
}

// The delete command's removal of the rip folder, which the guard found to be the id's own
// folder directly below the websites root.
Status remove_rip_directory(const fs::path& root, const std::string& id) {
  std::error_code ec;
  // The root is resolved once and held open, and the removal then works relative to that
  // descriptor.
  auto canonical_root = fs::canonical(root, ec);
  if (ec) return fail(ec.message());
  int parent = ::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return fail("Website project was not deleted: " + errno_text(errno));
  FdCloser closer{parent};
  struct stat st{};
  if (::fstatat(parent, id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An absent folder is success, so a deletion that failed after this step can be repeated.
    if (errno == ENOENT) return {};
    return fail("Website project was not deleted: " + errno_text(errno));
  }
  // remove_entry would simply unlink a link or file, so a folder that is not a real directory has
  // to be refused here.
  if (!S_ISDIR(st.st_mode)) return fail("Website directory must not be a symlink or special file");
  if (auto removed = remove_entry(parent, id); !removed) return fail("Website project was not deleted: " + removed.error());
  return {};
}

// Removes the id's entry below the folder that rip_codex_home names. When that folder or the entry
// does not exist there is nothing to clean, and the deletion goes on.
Status remove_legacy_codex_home(const std::string& id) {
  auto home = rip_codex_home(id);
  if (!home) return fail(home.error());
  int parent = ::open(home->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    if (errno == ENOENT) return {};
    return fail("Legacy website session cleanup failed: " + errno_text(errno));
  }
  FdCloser closer{parent};
  if (auto removed = remove_entry(parent, id); !removed)
    return fail("Legacy website session cleanup failed: " + removed.error());
  return {};
}

// ---------------------------------------------------------------------------------------------
// Thumbnail watcher

// The folder's entries, or nothing when it cannot be listed. Entries that cannot be read are
// skipped; a time that cannot be read is 0.
std::optional<std::vector<DirEntry>> list_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<DirEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    DirEntry e{lossy(it->path().filename()), 0};
    struct stat st{};
    // lstat takes a link's own time. Seconds and nanoseconds become milliseconds: 1700000000 s and
    // 250000000 ns give 1700000000250. A time before 1970 stays 0.
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
      e.modified_ms = uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1000000;
    out.push_back(std::move(e));
  }
  return out;
}

// Images found at the start form the baseline and do not count, so a continued rip is not given a
// screenshot of an earlier run. A folder that does not exist yet gives an empty baseline, and the
// polling goes on until it appears.
asio::awaitable<void> watch_thumbnail(std::string id, fs::path dir) {
  std::set<std::string> baseline;
  if (auto entries = list_entries(dir))
    for (auto& e : *entries)
      if (is_image(e.name)) baseline.insert(e.name);
  for (int poll = 0; poll < MAX_POLLS; ++poll) {
    // A run that ended since the last look still gets that look: a screenshot written just
    // before the end is kept, only no longer announced as part of a running rip.
    const bool ended = !RIPS.contains(id);
    if (auto entries = list_entries(dir)) {
      if (auto name = earliest_new_image(*entries, baseline)) {
        std::string path = lossy(dir / *name);
        // The update applies while thumbnail_path is NULL, so a thumbnail already stored is kept.
        // Its result is ignored: a failed write does not stop the watcher or the event.
        co_await tasks::blocking([&] {
          if (auto conn = open_conn())
            (void)db::execute(*conn,
                              "UPDATE scanlark_websites SET thumbnail_path = ?2, updated_at = ?3 "
                              "WHERE id = ?1 AND thumbnail_path IS NULL",
                              {id, path, now_ms()});
          return true;
        });
        if (!ended) emit(id, "running", "", std::nullopt, path, std::nullopt);
        co_return;
      }
    }
    // Tested after the look at the folder and with the value taken before it, so the final look
    // happens after the run has ended.
    if (ended) co_return;
    co_await tasks::sleep(std::chrono::milliseconds(poll_interval_ms.load()));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Model resolution

Result<ResolvedRipModel> resolve_rip_model(const std::optional<std::string>& selection) {
  // No selection and an unusable selection get different texts: the first asks for a choice, the
  // second for an available one.
  if (!selection) return fail("Choose a website agent model");
  auto conn = open_conn();
  if (!conn) return fail(conn.error());
  const std::string& s = *selection;
  if (s.empty() || s.size() > provider_selection::MAX_SELECTION_BYTES || text::has_control_character(s))
    return fail("Choose an available provider and model");
  auto picked = provider_selection::resolve(*conn, s);
  if (!picked) return fail(picked.error());
  // Two provider kinds can run a rip. Others are refused with an explanation instead of being
  // mapped to one of the two.
  RipEngine engine;
  if (picked->kind == "anthropic")
    engine = RipEngine::Claude;
  else if (picked->kind == "codex_cli")
    engine = RipEngine::Codex;
  else
    return fail("Website reconstruction requires a Claude or Codex subscription connector. Choose one explicitly.");
  // Built from the resolved provider and model, not from the text that was passed in, so
  // differently written selections of the same pair end up the same.
  std::string canonical = "provider:" + provider_selection::encode_component(picked->id) + "/" +
                          provider_selection::encode_component(picked->model);
  return ResolvedRipModel{picked->model, engine, std::move(canonical)};
}

// ---------------------------------------------------------------------------------------------
// The row, its event and the folders

Result<db::Connection> open_conn() {
  // Callers open a connection for each piece of work. The busy timeout lets a statement wait up to
  // 5 seconds for another connection's lock before it fails.
  return db::open(app_paths::config_dir() / "vorne.db", db::OpenMode::CreateOrOpen,
                  db::Options{.busy_timeout_ms = 5000, .one_thread = true});
}

// Milliseconds since 1970; a system clock set before that gives 0 instead of a negative time.
int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : int64_t(ms.count());
}

// Creates the folder when needed, which deletion relies on, because fs::canonical fails for a path
// that does not exist.
Result<fs::path> websites_root() {
  fs::path root = app_paths::config_dir() / "scanlark" / "websites";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(ec.message());
  return root;
}

nlohmann::ordered_json to_json(const WebsiteEvent& event) { return event_json<nlohmann::ordered_json>(event); }

void emit(const std::string& id, const std::string& status, const std::string& phase,
          const std::optional<std::string>& log_text, const std::optional<std::string>& thumbnail_path,
          const std::optional<std::string>& session_id) {
  events::emit(EVENT, to_json(WebsiteEvent{id, status, phase, log_text, thumbnail_path, session_id}));
}

// Records a status with its error and session, then sends the event even when the database could
// not be written. No error clears the error column, while no session id keeps the stored one
// through COALESCE. With the log "a" and the error " no disk " the log becomes "a", a line feed
// and "✗ no disk"; the error column keeps the untrimmed text. A blank error adds no log line.
void mark(const std::string& id, const std::string& status, const std::optional<std::string>& error,
          const std::optional<std::string>& session_id) {
  // A failure's reason also ends the rip's log, as an error line the log view marks.
  std::optional<std::string> line;
  if (error && !text::trim(*error).empty()) line = "✗ " + text::trim(*error);
  if (auto conn = open_conn()) {
    db::Value err = error ? db::Value(*error) : db::Value(nullptr);
    db::Value session = session_id ? db::Value(*session_id) : db::Value(nullptr);
    db::Value appended = line ? db::Value(*line) : db::Value(nullptr);
    (void)db::execute(*conn,
                      "UPDATE scanlark_websites SET status = ?2, error = ?3, session_id = COALESCE(?4, session_id), "
                      "log = CASE WHEN ?6 IS NULL THEN log WHEN COALESCE(log, '') = '' THEN ?6 "
                      "ELSE log || char(10) || ?6 END, updated_at = ?5 WHERE id = ?1",
                      {id, status, err, session, now_ms(), appended});
  }
  emit(id, status, "", line, std::nullopt, session_id);
}

void set_phase(const std::string& id, const std::string& status, const std::string& phase) {
  if (auto conn = open_conn())
    (void)db::execute(*conn, "UPDATE scanlark_websites SET status = ?2, phase = ?3, updated_at = ?4 WHERE id = ?1",
                      {id, status, phase, now_ms()});
  emit(id, status, phase);
}

// Replaces the whole log and sends no event. Call it before mark: written afterwards, a text
// without mark's error line would wipe that line out.
void persist_log(const std::string& id, const std::string& log) {
  auto conn = open_conn();
  if (!conn) return;
  (void)db::execute(*conn, "UPDATE scanlark_websites SET log = ?2, updated_at = ?3 WHERE id = ?1", {id, log, now_ms()});
}

// The first matching row of the table wins, not the word that comes last in the log: "Builder
// done, visual QA next" gives "building". The log is lowered first, so the words in the table must
// be in lower case.
std::string infer_phase(std::string_view log) {
  static const std::pair<const char*, const char*> rows[] = {
      {"worktree", "building"},   {"builder", "building"}, {"globals.css", "foundation"}, {"foundation", "foundation"},
      {"visual qa", "qa"},        {"comparison", "qa"},    {" qa", "qa"},
  };
  std::string lower = text::to_lower(log);
  for (auto& [word, phase] : rows)
    if (lower.find(word) != std::string::npos) return phase;
  return "running";
}

// Without "." and "/" in the alphabet, an id is one plain path component and cannot be ".." or an
// absolute path. The code that joins ids onto folders depends on this. The empty id is refused
// because joining it would name the folder above.
bool valid_rip_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The stored project path is expected one level below the rip's folder. For id r1 and root
// /c/websites, "/c/websites/r1/site/" loses its slash, dir is /c/websites/r1 and its parent must
// resolve to the root. A path with fewer levels is refused.
Result<fs::path> checked_rip_directory(const fs::path& root, const std::string& id, const std::string& project_path) {
  if (!valid_rip_id(id)) return fail(INVALID_ID);
  std::error_code ec;
  auto canonical_root = fs::canonical(root, ec);
  if (ec) return fail(ec.message());
  std::string project = project_path;
  while (project.size() > 1 && project.back() == '/') project.pop_back();
  fs::path dir = fs::path(project).parent_path();
  if (dir.empty() || dir == fs::path(project)) return fail("Invalid website project directory");
  fs::path parent = dir.parent_path();
  if (parent.empty() || dir == parent || !fs::exists(parent, ec)) return fail("Invalid website project directory");
  auto canonical_parent = fs::canonical(parent, ec);
  if (ec) return fail(ec.message());
  // The parent is compared in resolved form, the folder itself by name, so a link in the folder's
  // place is not resolved away and the check below can see it.
  if (canonical_parent != canonical_root || dir.filename().native() != id)
    return fail("Website project is outside its managed directory");
  auto st = fs::symlink_status(dir, ec);
  // A folder that no longer exists passes, so that a rip whose files are already gone can still be
  // deleted.
  if (!ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::directory)
    return fail("Website directory must not be a symlink or special file");
  return dir;
}

Result<fs::path> rip_codex_home(const std::string& id) {
  if (!valid_rip_id(id)) return fail(INVALID_ID);
  return app_paths::config_dir() / "cli-engines" / "scanlark-codex" / id;
}

// A row still "running" at startup belongs to a process that has ended, and delete_rip would keep
// refusing it. Run this before any rip starts, since it changes each running row, not just old
// ones.
void reconcile_on_boot(const fs::path& database) {
  // Never creates the file: a first start has no rips to repair.
  auto conn = db::open(database, db::OpenMode::MustExist, db::Options{.busy_timeout_ms = 5000});
  if (!conn) return;
  (void)db::execute(*conn,
                    "UPDATE scanlark_websites SET status = 'error', error = 'interrupted by restart', updated_at = ?1 "
                    "WHERE status = 'running'",
                    {now_ms()});
}

// ---------------------------------------------------------------------------------------------
// Running rips

void RipRegistry::insert(const std::string& id, const CancelSignal& signal) {
  // A second insert under the same id replaces the signal; the earlier run's finish then leaves
  // the new entry alone.
  std::lock_guard lock(m_);
  runs_.insert_or_assign(id, signal);
}

// The entry is taken out before the signal is woken, so contains is already false when the run
// learns of it. The signal is copied first because erase destroys the stored one. Returns false
// when nothing is registered under the id.
bool RipRegistry::cancel(const std::string& id) {
  std::lock_guard lock(m_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return false;
  CancelSignal signal = it->second;
  runs_.erase(it);
  signal.wake();
  return true;
}

// Removes the entry if it still holds this run's signal. A rip that was cancelled and started
// again under the same id has a new signal, and the late finish of the old run must not remove it.
void RipRegistry::finish(const std::string& id, const CancelSignal& signal) {
  std::lock_guard lock(m_);
  auto it = runs_.find(id);
  if (it != runs_.end() && it->second.same(signal)) runs_.erase(it);
}

bool RipRegistry::contains(const std::string& id) const {
  std::lock_guard lock(m_);
  return runs_.contains(id);
}

void cancel(const std::string& id) { RIPS.cancel(id); }

asio::awaitable<Status> delete_rip(std::string id) {
  co_return co_await tasks::blocking([&]() -> Status {
    if (!valid_rip_id(id)) return fail(INVALID_ID);
    auto conn = open_conn();
    if (!conn) return fail(conn.error());
    auto rows = db::query(*conn, "SELECT project_path, status FROM scanlark_websites WHERE id = ?1", {id});
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail("Query returned no rows");
    auto project = text_column(rows->front(), 0, "project_path");
    if (!project) return fail(project.error());
    auto status = text_column(rows->front(), 1, "status");
    if (!status) return fail(status.error());
    // Both tests are needed: after a cancel the registry is empty while the row may still say
    // "running", and a registered run may have a row that does not.
    if (*status == "running" || RIPS.contains(id)) return fail(STOP_FIRST);
    auto root = websites_root();
    if (!root) return fail(root.error());
    auto dir = checked_rip_directory(*root, id, *project);
    if (!dir) return fail(dir.error());
    // The row goes last. If a removal fails, the row is still there to delete again, and parts
    // already removed count as success the second time.
    if (auto removed = remove_rip_directory(*root, id); !removed) return removed;
    if (auto removed = remove_legacy_codex_home(id); !removed) return removed;
    auto deleted = db::execute(*conn, "DELETE FROM scanlark_websites WHERE id = ?1", {id});
    if (!deleted) return fail(deleted.error());
    return {};
  });
}

// ---------------------------------------------------------------------------------------------
// Feed lines

std::string truncate_one_line(std::string_view text) {
  // White space is collapsed before the cut, so the limit of 72 applies to the visible line. The
  // sizes compared are bytes, but cut is the front of line, so a smaller size means that something
  // was dropped and the ellipsis is due.
  std::string line = tavrin::collapse_whitespace(text);
  std::string cut = tavrin::first_chars(line, 72);
  if (cut.size() < line.size()) cut += "…";
  return cut;
}

// Turns one agent event into feed text; seen and names must be kept from one event to the next. A
// tool use with id t1, name Read and summary a.css gives "▸ Read  a.css", and a later error for t1
// with the text "no file" gives "✗ Read failed — no file".
std::optional<std::string> tavrin_style_feed_line(const json& event, SeenSet& seen, ToolNames& names) {
  (void)one_line_hooked;
  if (!event.is_object()) return std::nullopt;
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return std::nullopt;
  const auto& kind = type->get_ref<const std::string&>();
  std::vector<std::string> entries;
  if (kind == "assistant") {
    for (auto& use : tavrin::collect_tool_uses(event)) {
      // A tool use without an id is known by its name and summary, so an identical second one is
      // not shown again.
      std::string key = use.id.empty() ? use.name + ":" + use.summary : use.id;
      if (!seen.insert(key).second) continue;
      if (!use.id.empty()) names[use.id] = use.name;
      entries.push_back(use.summary.empty() ? "▸ " + use.name : "▸ " + use.name + "  " + use.summary);
    }
    // The text comes after the tool lines, whatever their order in the message.
    if (auto said = tavrin::extract_assistant_text(event)) {
      std::string trimmed = text::trim(*said);
      if (!trimmed.empty()) entries.push_back(std::move(trimmed));
    }
  } else if (kind == "user") {
    for (auto& e : tavrin::collect_tool_errors(event)) {
      auto named = names.find(e.tool_use_id);
      std::string line = "✗ " + (named != names.end() ? named->second : std::string("tool")) + " failed";
      if (!e.text.empty()) line += " — " + e.text;
      entries.push_back(std::move(line));
    }
  } else {
    return std::nullopt;
  }
  // Nothing to show is reported as no value, not as an empty line.
  if (entries.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += '\n';
    out += entries[i];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Thumbnail watcher

bool is_image(std::string_view name) {
  // Only the part after the last slash counts, and a name that merely starts with a dot has no
  // extension: "shots/a.PNG" is an image, "shots/.png" is not.
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = base.substr(dot + 1);
  if (!utf8::is_valid(ext)) return false;
  std::string lower = text::to_lower(ext);
  return lower == "png" || lower == "jpg" || lower == "jpeg" || lower == "webp";
}

// The oldest new image wins, and equal times are settled by name, so the order of the listing does
// not matter. With a.png at 200 and b.png at 100 the result is b.png, unless the baseline holds
// it.
std::optional<std::string> earliest_new_image(const std::vector<DirEntry>& entries, const std::set<std::string>& baseline) {
  const DirEntry* best = nullptr;
  for (const auto& e : entries) {
    if (!is_image(e.name) || baseline.contains(e.name)) continue;
    if (!best || e.modified_ms < best->modified_ms || (e.modified_ms == best->modified_ms && e.name < best->name)) best = &e;
  }
  if (!best) return std::nullopt;
  return best->name;
}

// Register the id in RIPS first. The watcher otherwise takes the run for ended and stops after a
// single look.
void spawn_thumbnail_watcher(const std::string& id, const std::string& project_path) {
  tasks::spawn(watch_thumbnail(id, fs::path(project_path) / "docs" / "design-references"), "scanlark");
}

void set_poll_interval_for_tests(std::chrono::milliseconds interval) { poll_interval_ms.store(interval.count()); }

void register_commands() {
  using Answer = Result<dispatcher::ojson>;
  // Answers null whether or not a rip was running under the id, so cancelling twice is no error.
  dispatcher::register_sync("scanlark_website_cancel", [](const dispatcher::Args& args, const dispatcher::Caller&) -> Answer {
    cancel(args.str("id"));
    return dispatcher::ojson(nullptr);
  });
  // Answers with the id that start_rip returns, which the cancel, continue and delete commands
  // take as their argument.
  dispatcher::register_async("scanlark_website_rip", [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Answer> {
    std::string url = args.str("url");
    auto model = args.opt_str("model");
    auto id = co_await start_rip(std::move(url), std::move(model));
    if (!id) co_return fail(id.error());
    co_return dispatcher::ojson(*id);
  });
  dispatcher::register_async("scanlark_website_continue", [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Answer> {
    std::string id = args.str("id");
    auto done = co_await continue_rip(std::move(id));
    co_return dispatcher::null_or_error(done);
  });
  dispatcher::register_async("scanlark_website_delete", [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Answer> {
    std::string id = args.str("id");
    auto done = co_await delete_rip(std::move(id));
    co_return dispatcher::null_or_error(done);
  });
}

}  // namespace scanlark_website
