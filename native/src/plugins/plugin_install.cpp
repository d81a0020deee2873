/*
 * Installs, lists, switches and removes plug-in packages, each kept in a folder under the packages
 * root that is named by the key of its id. The public operations take PACKAGE_LOCK and repair the
 * root before they touch a package. An install scans the source, copies it into a dot-named
 * staging folder while hashing it again, writes the state there and then swaps folders by rename.
 * The dot names carry a time stamp, which lets the repair recognise what an interrupted swap left
 * behind and lets the listing skip it.
 */
#include "plugins/plugin_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "plugins/plugin_fs.hpp"
#include "plugins/plugin_scan.hpp"
#include "util/utf8.hpp"

namespace plugin_runtime {
namespace {

// Reported when the source no longer matches its scan; plain I/O trouble carries the system's
// error text instead.
constexpr std::string_view CHANGED = "plugin package changed after permission review";

std::function<void()>& scan_hook() {
  static std::function<void()> hook;
  return hook;
}

void note(const std::string& line) { std::fprintf(stderr, "[plugin_runtime] %s\n", line.c_str()); }

// The packages root, repaired on its first use in this process. Caller holds PACKAGE_LOCK.
Result<fs::path> locked_packages_root() {
  auto root = packages_root();
  if (root) repair_packages_root(*root);
  return root;
}

bool exists_following(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// A version that does not parse ranks below one that does: going from a parsable version to an
// unparsable one counts as lower, the reverse does not, and two unparsable ones count as equal.
bool version_lower(const std::string& now, const std::string& before) {
  auto a = semver_tuple(now);
  auto b = semver_tuple(before);
  if (!a) return b.has_value();
  if (!b) return false;
  return *a < *b;
}

// Copies the scanned files into `staging`, each opened beneath the source root without links
// and hashed as the scan hashes, so what lands is what the user reviewed.
Result<std::string> copy_verified(const PackageScan& scan, const fs::path& staging) {
  int rootfd = ::open(scan.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rootfd < 0) {
    if (errno == ELOOP || errno == ENOENT || errno == ENOTDIR) return fail(std::string(CHANGED));
    return fail("copy plugin file: " + os_error(errno));
  }
  // Closes the root descriptor on each of the many early returns below.
  struct RootCloser {
    int fd;
    ~RootCloser() { ::close(fd); }
  } closer{rootfd};
  FingerprintHasher hasher;
  std::vector<char> buf(16384);
  // The digest depends on the order of the files, so they are hashed in the order the scan lists
  // them.
  for (const auto& f : scan.files) {
    fs::path target = staging;
    for (const auto& s : f.segments) target /= s;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("create package path: " + os_error(ec));
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place; the fstat below
    // then refuses it as not regular.
    int src = open_beneath(rootfd, f.relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (src < 0) {
      if (errno == ELOOP || errno == EXDEV || errno == ENOENT || errno == ENOTDIR) return fail(std::string(CHANGED));
      return fail("copy plugin file: " + os_error(errno));
    }
    struct stat st{};
    if (::fstat(src, &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) != f.size) {
      ::close(src);
      return fail(std::string(CHANGED));
    }
    // O_EXCL makes an existing target an error instead of overwriting it. The file stays private
    // to its owner until its contents are complete.
    int dst = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (dst < 0) {
      int err = errno;
      ::close(src);
      return fail("copy plugin file: " + os_error(err));
    }
    hasher.begin_file(f.relative, f.size);
    std::uint64_t copied = 0;
    std::string error;
    for (;;) {
      ssize_t n = ::read(src, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = "copy plugin file: " + os_error(errno);
        break;
      }
      if (n == 0) break;
      // The hash takes the same buffer that is written out, so the digest describes the copied
      // bytes and not a second read of the source.
      hasher.update(buf.data(), std::size_t(n));
      copied += std::uint64_t(n);
      std::size_t done = 0;
      // write may accept less than it was given: if 10000 of 16384 bytes go out, the next round
      // sends the remaining 6384.
      while (done < std::size_t(n)) {
        ssize_t w = ::write(dst, buf.data() + done, std::size_t(n) - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          error = "copy plugin file: " + os_error(errno);
          break;
        }
        done += std::size_t(w);
      }
      if (!error.empty()) break;
    }
    // The mask keeps the read, write and execute bits and drops setuid, setgid and sticky. fchmod
    // is not subject to the umask, unlike the mode given to open.
    if (error.empty() && ::fchmod(dst, st.st_mode & 0777) != 0) error = "copy plugin file: " + os_error(errno);
    ::close(src);
    ::close(dst);
    if (!error.empty()) return fail(error);
    // The file can still grow or shrink after the fstat, so the bytes actually read are counted
    // against the scanned size.
    if (copied != f.size) return fail(std::string(CHANGED));
  }
  return hasher.hex_digest();
}

// Sorts but keeps duplicates; same_permissions relies on that to notice a permission approved
// twice.
std::vector<std::string> set_of(const std::vector<std::string>& v) {
  std::vector<std::string> s(v);
  std::sort(s.begin(), s.end());
  return s;
}

// Order does not matter, but duplicates are treated differently on each side. Approved [b, a]
// matches declared [a, b, a], because repeats in the manifest are collapsed, while approved [a, a,
// b] is refused outright.
bool same_permissions(const std::vector<std::string>& approved, const std::vector<std::string>& declared) {
  auto a = set_of(approved);
  if (std::adjacent_find(a.begin(), a.end()) != a.end()) return false;
  auto d = set_of(declared);
  d.erase(std::unique(d.begin(), d.end()), d.end());
  return a == d;
}

std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the others are counted and
    // the cut falls between characters. With count 2, "aéb" is cut at byte 3, before the b, and
    // gives "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

}  // namespace

void set_install_scan_hook(std::function<void()> hook) { scan_hook() = std::move(hook); }

void repair_packages_root(const fs::path& root) {
  static std::set<std::string> repaired;
  // The root is marked before the work starts, so later calls in this process return here even if
  // the listing below fails.
  if (!repaired.insert(root.native()).second) return;
  std::error_code ec;
  // key -> (stamp -> name) of the backups a crash left behind
  std::map<std::string, std::map<std::uint64_t, std::string>> backups;
  std::vector<std::string> leftovers;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    // The shortest name of interest is a dot, a 64-character key and at least one more character,
    // 66 in all; the suffix therefore starts at offset 65.
    if (name.size() < 66 || name[0] != '.') continue;
    std::string key = name.substr(1, 64);
    std::string_view rest = std::string_view(name).substr(65);
    auto stamp_of = [](std::string_view digits) -> std::optional<std::uint64_t> {
      // Nineteen digits reach at most 9999999999999999999, which still fits in 64 unsigned bits,
      // so the multiplication below cannot overflow.
      if (digits.empty() || digits.size() > 19) return std::nullopt;
      std::uint64_t v = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
      }
      return v;
    };
    if (rest.starts_with(".backup-")) {
      if (auto stamp = stamp_of(rest.substr(8))) backups[key][*stamp] = name;
    } else if ((rest.starts_with(".install-") && stamp_of(rest.substr(9))) ||
               (rest.starts_with(".remove-") && stamp_of(rest.substr(8)))) {
      leftovers.push_back(name);
    }
  }
  // Nothing has been changed yet at this point, so a listing that broke off halfway leads to no
  // deletion.
  if (ec) {
    note("repair plugin packages: " + os_error(ec));
    return;
  }
  auto delete_dir = [&](const std::string& name, const char* what) {
    std::error_code rec;
    fs::remove_all(root / name, rec);
    if (rec)
      note("could not delete " + std::string(what) + " " + name + ": " + os_error(rec));
    else
      note("deleted " + std::string(what) + " " + name);
  };
  for (const auto& name : leftovers) delete_dir(name, "unfinished package operation");
  for (auto& [key, stamps] : backups) {
    // A missing package folder means the swap stopped between its two renames. With backups
    // stamped 100 and 200, 200 is restored and 100 deleted; if the package folder is present, both
    // are deleted.
    if (!exists_following(root / key)) {
      // The inner map is ordered by stamp, so its last entry is the newest. It has at least one,
      // since a key is added together with its first backup.
      auto newest = std::prev(stamps.end());
      std::error_code rec;
      fs::rename(root / newest->second, root / key, rec);
      if (rec) {
        note("could not restore previous plugin version " + newest->second + ": " + os_error(rec));
        // Skips the deletion below, so the backups of a package that could not be restored all
        // stay on disk.
        continue;
      }
      note("restored previous plugin version " + newest->second + " as " + key);
      stamps.erase(newest);
    }
    for (const auto& [stamp, name] : stamps) delete_dir(name, "previous plugin version");
  }
}

Result<ojson> install_directory(std::string_view source_path, std::string_view expected_fingerprint,
                                const std::vector<std::string>& approved_permissions) {
  std::lock_guard lock(PACKAGE_LOCK);
  auto scan = scan_package(source_path);
  if (!scan) return fail(scan.error());
  // Ties the install to the package the caller approved: the scan made now must give the same
  // fingerprint.
  if (scan->fingerprint != expected_fingerprint) return fail(std::string(CHANGED));
  if (!same_permissions(approved_permissions, scan->manifest.permissions))
    return fail("approved permissions do not exactly match the reviewed manifest");
  auto root = locked_packages_root();
  if (!root) return fail(root.error());
  const std::string key = plugin_key(scan->manifest.id);
  fs::path target = *root / key;
  std::optional<InstalledState> previous;
  // An update must keep the publisher and may not lower the version; reinstalling the same version
  // passes. If the old state cannot be read, the install stops rather than skip these checks.
  if (exists_following(target)) {
    auto prev = read_state(scan->manifest.id);
    if (!prev) return fail(prev.error());
    if (prev->manifest.publisher != scan->manifest.publisher) return fail("plugin publisher identity changed");
    if (version_lower(scan->manifest.version, prev->manifest.version)) return fail("plugin downgrade rejected");
    previous = std::move(*prev);
  }
  // Staging and backup sit beside the target in the same root, so the swap is a matter of renames
  // and not of copying. repair_packages_root parses these names, so the two must change together.
  fs::path staging = *root / ("." + key + ".install-" + std::to_string(now_ms()));
  fs::path backup = *root / ("." + key + ".backup-" + std::to_string(now_ms()));
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail("create install directory: " + os_error(ec));
  if (scan_hook()) scan_hook()();

  auto abandon = [&](std::string text) -> Result<ojson> {
    std::error_code rec;
    fs::remove_all(staging, rec);
    return fail(std::move(text));
  };
  auto digest = copy_verified(*scan, staging);
  if (!digest) return abandon(digest.error());
  if (*digest != expected_fingerprint) return abandon(std::string(CHANGED));

  InstalledState st;
  st.manifest = scan->manifest;
  // An update keeps the enabled switch but clears the quarantine mark. As quarantine also switches
  // a plug-in off, a quarantined one comes out of an update disabled and no longer quarantined.
  st.enabled = previous ? previous->enabled : true;
  st.grantedPermissions = approved_permissions;
  st.fingerprint = scan->fingerprint;
  st.installedAt = now_ms();
  st.quarantined = false;
  // Workspace grants survive an update only as far as the new manifest still covers them. If it
  // declares workspace.read without workspace.write, read grants stay and write grants are
  // dropped; without workspace.read none stay.
  if (previous) {
    const auto& perms = scan->manifest.permissions;
    bool can_read = std::find(perms.begin(), perms.end(), "workspace.read") != perms.end();
    bool can_write = std::find(perms.begin(), perms.end(), "workspace.write") != perms.end();
    for (const auto& g : previous->workspaceGrants)
      if (can_read && (!g.write || can_write)) st.workspaceGrants.push_back(g);
  }
  auto bytes = encode_state(st);
  if (!bytes) return abandon(bytes.error());
  // The state goes into staging before the swap, so the package has it from the moment it becomes
  // active.
  if (auto w = atomic_write(staging / STATE_FILE, *bytes); !w) return abandon(w.error());

  bool had_previous = exists_following(target);
  // Between this rename and the next one no folder bears the package's name; a crash there leaves
  // the backup for repair_packages_root to restore.
  if (had_previous) {
    fs::rename(target, backup, ec);
    if (ec) return abandon("stage previous plugin version: " + os_error(ec));
  }
  fs::rename(staging, target, ec);
  if (ec) {
    std::string text = "activate installed plugin: " + os_error(ec);
    // Brings the old version back under its own name before the staging folder is discarded.
    if (had_previous) {
      std::error_code rec;
      fs::rename(backup, target, rec);
    }
    return abandon(text);
  }
  if (had_previous) {
    // The new version is active; a backup that will not go is left for the next repair.
    fs::remove_all(backup, ec);
    if (ec) note("remove previous plugin version: " + os_error(ec));
  }
  return installed_plugin_json(st);
}

Result<ojson> list_installed() {
  std::lock_guard lock(PACKAGE_LOCK);
  auto root = locked_packages_root();
  if (!root) return fail(root.error());
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) return fail("list plugin packages: " + os_error(ec));
  std::vector<InstalledState> states;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("list plugin package: " + os_error(ec));
    std::string name = it->path().filename().native();
    if (name.starts_with('.')) continue;
    // Stray files and dangling links are passed over silently; folders with bad state are logged
    // further down.
    if (!exists_following(it->path()) || !fs::is_directory(it->path(), ec)) continue;
    auto st = read_json(it->path() / STATE_FILE, "installed plugin state");
    Status ok = st ? validate_state(*st) : Status(fail(st.error()));
    // The folder name must be the key derived from the id in its state, or a copied or renamed
    // folder would be listed under an id that lookups by key do not lead to.
    if (ok && plugin_key(st->manifest.id) != name) ok = fail("installed plugin identity mismatch: " + st->manifest.id);
    if (!ok) {
      // One damaged or foreign folder must not hide every other plug-in.
      note("skipped installed plugin " + utf8::decode_lossy(name) + ": " + ok.error());
      continue;
    }
    states.push_back(std::move(*st));
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop without
  // reaching the check inside it, so the error is caught here.
  if (ec) return fail("list plugin package: " + os_error(ec));
  std::stable_sort(states.begin(), states.end(),
                   [](const InstalledState& a, const InstalledState& b) { return a.manifest.name < b.manifest.name; });
  ojson out = ojson::array();
  for (const auto& st : states) out.push_back(installed_plugin_json(st));
  return out;
}

Status set_enabled(std::string_view plugin_id, bool enabled) {
  std::lock_guard lock(PACKAGE_LOCK);
  // The repair has to come before read_state, because after a crash the package may exist only
  // under its backup name.
  if (auto root = locked_packages_root(); !root) return fail(root.error());
  auto st = read_state(plugin_id);
  if (!st) return fail(st.error());
  st->enabled = enabled;
  // Enabling also lifts a quarantine and forgets its reason; disabling leaves both as they are.
  if (enabled) {
    st->quarantined = false;
    st->quarantineReason.reset();
  }
  return write_state(*st);
}

Status quarantine(std::string_view plugin_id, std::string_view reason) {
  std::lock_guard lock(PACKAGE_LOCK);
  if (auto root = locked_packages_root(); !root) return fail(root.error());
  auto st = read_state(plugin_id);
  if (!st) return fail(st.error());
  st->enabled = false;
  st->quarantined = true;
  // The reason is cut to 300 characters, not bytes, so multi-byte text stays valid UTF-8.
  st->quarantineReason = first_scalars(reason, 300);
  return write_state(*st);
}

Status remove_plugin(std::string_view plugin_id) {
  std::lock_guard lock(PACKAGE_LOCK);
  auto root = locked_packages_root();
  if (!root) return fail(root.error());
  auto dir = package_dir(plugin_id);
  if (!dir) return fail(dir.error());
  auto st = read_state(plugin_id);
  if (!st) return fail(st.error());
  fs::path removal = *root / ("." + plugin_key(plugin_id) + ".remove-" + std::to_string(now_ms()));
  std::error_code ec;
  // The rename takes the package out of use in one step, before the slower deletion. A crash
  // during the deletion leaves a .remove- folder, which the next repair deletes.
  fs::rename(*dir, removal, ec);
  if (ec) return fail("stage plugin removal: " + os_error(ec));
  fs::remove_all(removal, ec);
  if (ec) {
    std::error_code rec;
    fs::rename(removal, *dir, rec);
    return fail("remove plugin package: " + os_error(ec));
  }
  return {};
}

}  // namespace plugin_runtime
