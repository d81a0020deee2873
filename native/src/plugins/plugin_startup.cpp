/*
 * Notices a plugin start that never finished and keeps later starts blocked until the user clears
 * that state. plugin_runtime_begin writes a marker file, plugin_runtime_ready removes it, and
 * plugin_boot_status turns a marker it still finds into a safe-mode record, which makes begin fail
 * until plugin_safe_mode_clear deletes it. Boot status has to run before the next begin, because
 * begin replaces or removes the marker. The stages share no memory, only those two files in the
 * plugin root. The code also hands out a plugin's entrypoint text, after checks on its state,
 * path, size, encoding and package fingerprint.
 */
#include "plugins/plugin_startup.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "plugins/plugin_install.hpp"
#include "plugins/plugin_json.hpp"
#include "plugins/plugin_scan.hpp"
#include "util/utf8.hpp"

namespace plugin_runtime {
namespace {

constexpr std::string_view CRASHED = "Vorne did not finish the previous community plugin startup.";

struct SafeMode {
  bool active = false;
  std::vector<std::string> pluginIds;
  std::optional<std::string> reason;
};

// All three keys are written even without a reason, which becomes null. The same object is stored
// as the record and returned as the boot status.
ojson safe_mode_json(const SafeMode& s) {
  ojson out = ojson::object();
  out["active"] = s.active;
  out["pluginIds"] = s.pluginIds;
  out["reason"] = s.reason ? ojson(*s.reason) : ojson(nullptr);
  return out;
}

// Errors carry only the OS text, so callers add their own prefix. O_NONBLOCK keeps the open from
// waiting for a writer when the path is a FIFO.
Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

// The marker's ids; other members are skipped, a repeated one refused.
Result<std::vector<std::string>> parse_marker(std::string_view bytes) {
  static constexpr std::array<std::string_view, 2> fields = {"pluginIds", "startedAt"};
  JsonReader r(bytes);
  std::vector<std::string> ids;
  std::array<bool, 2> have{};
  auto done = r.read_record(
      "struct StartupMarker", fields,
      [&](std::size_t i) -> Status {
        have[i] = true;
        if (i == 0) {
          auto l = r.read_string_list();
          if (!l) return fail(l.error());
          ids = std::move(*l);
          return {};
        }
        // The time is parsed only to check that it is an unsigned number; its value is dropped.
        auto n = r.read_u64();
        if (!n) return fail(n.error());
        return {};
      },
      true);
  if (!done) return fail(done.error());
  // Both fields are required: a marker with only `pluginIds` leaves `have` at {true, false} and is
  // refused for `startedAt`.
  for (std::size_t i = 0; i < 2; ++i)
    if (!have[i]) return fail(r.error("missing field `" + std::string(fields[i]) + "`"));
  if (auto end = r.finish(); !end) return fail(end.error());
  return ids;
}

// Only `active` is required. Without the other two, `pluginIds` stays empty and `reason` stays
// unset.
Result<SafeMode> parse_safe_mode(std::string_view bytes) {
  static constexpr std::array<std::string_view, 3> fields = {"active", "pluginIds", "reason"};
  JsonReader r(bytes);
  SafeMode s;
  bool have_active = false;
  auto done = r.read_record("struct PluginSafeModeStatus", fields, [&](std::size_t i) -> Status {
    if (i == 0) {
      auto b = r.read_bool();
      if (!b) return fail(b.error());
      s.active = *b;
      have_active = true;
    } else if (i == 1) {
      auto l = r.read_string_list();
      if (!l) return fail(l.error());
      s.pluginIds = std::move(*l);
    } else {
      auto t = r.read_opt_string();
      if (!t) return fail(t.error());
      s.reason = std::move(*t);
    }
    return {};
  });
  if (!done) return fail(done.error());
  if (!have_active) return fail(r.error("missing field `active`"));
  if (auto end = r.finish(); !end) return fail(end.error());
  return s;
}

// lstat does not follow links, so a dangling symlink counts as present. A failure of any kind, not
// just a missing file, reads as absent.
bool exists_nofollow(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// The safe-mode record as boot status reports it; an unreadable one counts as active.
Result<SafeMode> current_safe_mode(const fs::path& record) {
  if (!exists_nofollow(record)) return SafeMode{};
  auto bytes = read_file(record);
  std::string error;
  if (!bytes) {
    error = "read plugin safe mode: " + bytes.error();
  } else {
    auto s = parse_safe_mode(*bytes);
    if (s) return s;
    error = "parse plugin safe mode: " + s.error();
  }
  // The failure travels in `reason` instead of as an error, so plugin_boot_status can still
  // answer. The ids stay empty because none could be read.
  return SafeMode{true, {}, "The community safe-mode record is unreadable: " + error};
}

// A file that is already gone counts as success, so clearing twice does no harm.
Status remove_if_present(const fs::path& p, const char* prefix) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(prefix + os_error(errno));
  return {};
}

}  // namespace

Result<ojson> plugin_boot_status() {
  auto root = plugin_root();
  if (!root) return fail(root.error());
  fs::path marker = *root / "startup-pending.json";
  fs::path record = *root / "safe-mode.json";
  if (exists_nofollow(marker)) {
    // Assumes a readable marker; the ids are filled in once it parses, and the reason is replaced
    // below if it does not.
    SafeMode s{true, {}, std::string(CRASHED)};
    auto bytes = read_file(marker);
    std::string error;
    if (!bytes) {
      error = "read plugin startup marker: " + bytes.error();
    } else if (auto ids = parse_marker(*bytes); !ids) {
      error = "parse plugin startup marker: " + ids.error();
    } else {
      s.pluginIds = std::move(*ids);
    }
    if (!error.empty()) s.reason = "The community startup marker was unreadable: " + error;
    // The record is written before the marker goes. If the process dies between the two steps, the
    // marker is still there and the next call repeats the work; the other order could lose the
    // crash.
    if (auto w = atomic_write(record, safe_mode_json(s).dump(2)); !w) return fail(w.error());
    if (auto r = remove_if_present(marker, "clear startup marker: "); !r) return fail(r.error());
  }
  auto s = current_safe_mode(record);
  if (!s) return fail(s.error());
  return safe_mode_json(*s);
}

Status plugin_runtime_begin(std::vector<std::string> ids) {
  auto root = plugin_root();
  if (!root) return fail(root.error());
  // Only an active (or unreadable) record blocks a start; {"active":false} does not.
  auto s = current_safe_mode(*root / "safe-mode.json");
  if (!s) return fail(s.error());
  if (s->active) return fail("community plugin safe mode is active");
  // std::unique drops only neighbouring duplicates, so the sort must come first: b, a, b becomes
  // a, b, b and then a, b.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  fs::path marker = *root / "startup-pending.json";
  // With nothing to start, no marker may remain, or the next boot would report a crash.
  if (ids.empty()) return remove_if_present(marker, "clear startup marker: ");
  // Every id is checked before the marker is written, so one ineligible plugin fails the call and
  // leaves the marker file as it was.
  for (const auto& id : ids) {
    auto st = read_state(id);
    if (!st) return fail(st.error());
    if (!st->enabled || st->quarantined) return fail("plugin is not eligible for startup: " + id);
  }
  ojson m = ojson::object();
  m["pluginIds"] = ids;
  m["startedAt"] = now_ms();
  return atomic_write(marker, m.dump(2));
}

// Ends the period opened by plugin_runtime_begin. A start that never reaches this call is reported
// as unfinished at the next boot status.
Status plugin_runtime_ready() {
  auto marker = marker_path();
  if (!marker) return fail(marker.error());
  return remove_if_present(*marker, "clear startup marker: ");
}

// Removes only the record. A marker still on disk would make the next plugin_boot_status write a
// new one.
Status plugin_safe_mode_clear() {
  auto root = plugin_root();
  if (!root) return fail(root.error());
  return remove_if_present(*root / "safe-mode.json", "clear plugin safe mode: ");
}

Result<bool> plugin_hold_after_stall() {
  auto root = plugin_root();
  if (!root) return fail(root.error());
  auto installed = list_installed();
  if (!installed) return fail(installed.error());
  std::vector<std::string> ids;
  // Only enabled, unquarantined entries with a string manifest id count; the rest are passed over.
  for (const auto& p : *installed)
    if (p.value("enabled", false) && !p.value("quarantined", false) && p.contains("manifest") &&
        p["manifest"].contains("id") && p["manifest"]["id"].is_string())
      ids.push_back(p["manifest"]["id"].get<std::string>());
  if (ids.empty()) return false;
  std::sort(ids.begin(), ids.end());
  std::string names;
  for (const auto& id : ids) names += (names.empty() ? "" : ", ") + id;
  if (auto held = plugin_hold(ids, "The desktop stopped answering while these community plugins ran: " + names +
                                       ". They are held: disable the one at fault, then retry the others.");
      !held)
    return fail(held.error());
  return true;
}

// Replaces whatever record was there before, including its ids and reason.
Status plugin_hold(const std::vector<std::string>& ids, std::string reason) {
  auto root = plugin_root();
  if (!root) return fail(root.error());
  SafeMode s{true, ids, std::move(reason)};
  if (auto w = atomic_write(*root / "safe-mode.json", safe_mode_json(s).dump(2)); !w) return fail(w.error());
  // A marker left behind would make the next plugin_boot_status overwrite this record, and its
  // reason, with the crash text.
  return remove_if_present(*root / "startup-pending.json", "clear startup marker: ");
}

Result<ojson> plugin_read_entrypoint(std::string_view plugin_id, std::string_view kind) {
  // Held through the fingerprint scan, so code that takes the same lock cannot alter the package
  // between the read and the comparison.
  std::lock_guard lock(PACKAGE_LOCK);
  // A failure here is not reported at once; read_state goes through packages_root again and
  // returns the error.
  if (auto root = packages_root()) repair_packages_root(*root);
  auto st = read_state(plugin_id);
  if (!st) return fail(st.error());
  if (!st->enabled || st->quarantined) return fail("plugin is disabled or quarantined");
  if (!st->manifest.entrypoints) return fail("plugin has no entrypoints");
  // Has to precede the selection below, which treats whatever is not "ui" as background.
  if (kind != "ui" && kind != "background") return fail("unknown plugin entrypoint kind");
  const auto& declared = kind == "ui" ? st->manifest.entrypoints->ui : st->manifest.entrypoints->background;
  if (!declared) return fail("plugin has no " + std::string(kind) + " entrypoint");
  auto dir = package_dir(plugin_id);
  if (!dir) return fail(dir.error());
  int dirfd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return fail("open plugin package: " + os_error(errno));
  // Beneath the package folder: a link that stays inside still works, one that leaves does not.
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // The kernel itself refuses a path that resolves outside dirfd and reports EXDEV, which gets its
  // own message below.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, declared->c_str(), &how, sizeof how));
  int err = errno;
  ::close(dirfd);
  if (fd < 0) {
    if (err == EXDEV) return fail("plugin entrypoint escaped package root");
    return fail("open plugin entrypoint: " + os_error(err));
  }
  struct stat info{};
  if (::fstat(fd, &info) != 0) {
    err = errno;
    ::close(fd);
    return fail("inspect plugin entrypoint: " + os_error(err));
  }
  // Exactly 2097152 bytes still passes; one byte more is refused.
  if (!S_ISREG(info.st_mode) || info.st_size > 2097152) {
    ::close(fd);
    return fail("plugin entrypoint is not a regular file under 2 MiB");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      ::close(fd);
      return fail("read plugin entrypoint: " + os_error(err));
    }
    if (n == 0) break;
    text.append(buf, std::size_t(n));
    // The file may grow after fstat, so the bytes actually read are counted as well.
    if (text.size() > 2097152) {
      ::close(fd);
      return fail("plugin entrypoint is not a regular file under 2 MiB");
    }
  }
  ::close(fd);
  if (!utf8::is_valid(text)) return fail("read plugin entrypoint: stream did not contain valid UTF-8");
  // What runs must be what the user approved: a package edited since is not loaded.
  auto scan = scan_package(dir->string(), true);
  // A failed scan and a differing fingerprint give the caller the same fixed answer; the detail
  // goes to stderr only.
  if (!scan || scan->fingerprint != st->fingerprint) {
    std::fprintf(stderr, "[plugins] %s: %s\n", std::string(plugin_id).c_str(),
                 scan ? "its files differ from those installed" : scan.error().c_str());
    return fail(std::string(PACKAGE_CHANGED));
  }
  ojson out = ojson::object();
  out["kind"] = kind;
  out["content"] = std::move(text);
  return out;
}

}  // namespace plugin_runtime
