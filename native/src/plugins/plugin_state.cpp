/*
 * Keeps each plugin's installed state as a JSON file in its package folder, and supplies the
 * folder paths, error texts and file replacement that go with it. Reading hashes the id to a
 * folder, parses the file, compares the stored id and then validates the contents. Writing encodes
 * the state and replaces the file through atomic_write, without validating it. Code that changes a
 * state must therefore keep the rules of validate_state itself, or the next read_state will refuse
 * the file.
 */
#include "plugins/plugin_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "core/app_paths.hpp"
#include "util/random.hpp"
#include "util/sha.hpp"
#include "util/utf8.hpp"

namespace plugin_runtime {

// read_state and write_state do not take this lock; callers such as grant_workspace hold it around
// both. A std::mutex is not recursive, so locking inside them would deadlock those callers.
std::mutex PACKAGE_LOCK;

namespace {

// The order matters: parse_state switches on the index and requires indexes 0 to 4. The last
// three, from `quarantined` on, may be absent and then keep their defaults.
constexpr std::array<std::string_view, 8> STATE_FIELDS = {
    "manifest", "enabled", "grantedPermissions", "fingerprint", "installedAt", "quarantined", "quarantineReason",
    "workspaceGrants"};
// read_grant picks the type by position: 0 to 2 are strings, 3 and 4 booleans, 5 a number.
// Reordering needs a matching change there.
constexpr std::array<std::string_view, 6> GRANT_FIELDS = {"id", "root", "label", "read", "write", "createdAt"};

bool hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Parses one grant from inside the state record, so it does not call finish() on the shared
// reader. All six fields are required, which means the defaults in WorkspaceGrant never stand in
// for a missing one.
Result<WorkspaceGrant> read_grant(JsonReader& r) {
  WorkspaceGrant g;
  std::array<bool, 6> have{};
  auto done = r.read_record("struct WorkspaceGrant", GRANT_FIELDS, [&](std::size_t i) -> Status {
    have[i] = true;
    if (i <= 2) {
      auto s = r.read_string();
      if (!s) return fail(s.error());
      (i == 0 ? g.id : i == 1 ? g.root : g.label) = std::move(*s);
    } else if (i <= 4) {
      auto b = r.read_bool();
      if (!b) return fail(b.error());
      (i == 3 ? g.read : g.write) = *b;
    } else {
      auto n = r.read_u64();
      if (!n) return fail(n.error());
      g.createdAt = *n;
    }
    return {};
  });
  if (!done) return fail(done.error());
  for (std::size_t i = 0; i < have.size(); ++i)
    if (!have[i]) return fail(r.error("missing field `" + std::string(GRANT_FIELDS[i]) + "`"));
  return g;
}

// Checks form only: types, required fields and the end of the input. Whether the values agree with
// each other is left to validate_state.
Result<InstalledState> parse_state(std::string_view bytes) {
  JsonReader r(bytes);
  InstalledState st;
  std::array<bool, 5> have{};
  auto done = r.read_record("struct InstalledState", STATE_FIELDS, [&](std::size_t i) -> Status {
    // `have` has five slots, so the optional indexes 5 to 7 must not be stored in it.
    if (i < 5) have[i] = true;
    switch (i) {
      case 0: {
        auto m = read_manifest_value(r);
        if (!m) return fail(m.error());
        st.manifest = std::move(*m);
        return {};
      }
      case 1:
      case 5: {
        auto b = r.read_bool();
        if (!b) return fail(b.error());
        (i == 1 ? st.enabled : st.quarantined) = *b;
        return {};
      }
      case 2: {
        auto l = r.read_string_list();
        if (!l) return fail(l.error());
        st.grantedPermissions = std::move(*l);
        return {};
      }
      case 3: {
        auto s = r.read_string();
        if (!s) return fail(s.error());
        st.fingerprint = std::move(*s);
        return {};
      }
      case 4: {
        auto n = r.read_u64();
        if (!n) return fail(n.error());
        st.installedAt = *n;
        return {};
      }
      case 6: {
        auto s = r.read_opt_string();
        if (!s) return fail(s.error());
        st.quarantineReason = std::move(*s);
        return {};
      }
      // Only index 7, the workspace grants, gets here. Each grant is appended as soon as it is
      // parsed.
      default:
        return r.read_list([&]() -> Status {
          auto g = read_grant(r);
          if (!g) return fail(g.error());
          st.workspaceGrants.push_back(std::move(*g));
          return {};
        });
    }
  });
  if (!done) return fail(done.error());
  for (std::size_t i = 0; i < have.size(); ++i)
    if (!have[i]) return fail(r.error("missing field `" + std::string(STATE_FIELDS[i]) + "`"));
  if (auto end = r.finish(); !end) return fail(end.error());
  return st;
}

}  // namespace

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Only these two categories hold values that strerror can explain; other categories supply their
// own text.
std::string os_error(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return os_error(ec.value());
  return ec.message();
}

// The folder name is a hash, so slashes or dots in an id cannot shape the path.
std::string plugin_key(std::string_view id) { return sha::sha256_hex(id); }

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives 0; converting -1 directly would wrap to 18446744073709551615.
  return ms < 0 ? 0 : std::uint64_t(ms);
}

Result<fs::path> plugin_root() {
  fs::path root = app_paths::data_dir() / "plugins";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("create plugin directory: " + os_error(ec));
  return root;
}

Result<fs::path> packages_root() {
  auto root = plugin_root();
  if (!root) return root;
  fs::path p = *root / "packages";
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail("create package directory: " + os_error(ec));
  return p;
}

// Creates the folder that holds the packages but not the package's own, so the returned path may
// not exist.
Result<fs::path> package_dir(std::string_view id) {
  auto root = packages_root();
  if (!root) return root;
  return *root / plugin_key(id);
}

// The start-up code spells out this same file name in several places, and all of them must stay
// equal.
Result<fs::path> marker_path() {
  auto root = plugin_root();
  if (!root) return root;
  return *root / "startup-pending.json";
}

Result<InstalledState> read_json(const fs::path& path, std::string_view label) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("read " + std::string(label) + ": " + os_error(errno));
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail("read " + std::string(label) + ": " + os_error(err));
    }
    if (n == 0) break;
    bytes.append(buf, std::size_t(n));
  }
  ::close(fd);
  auto st = parse_state(bytes);
  if (!st) return fail("parse " + std::string(label) + ": " + st.error());
  return st;
}

Result<InstalledState> read_state(std::string_view id) {
  auto dir = package_dir(id);
  if (!dir) return fail(dir.error());
  auto st = read_json(*dir / STATE_FILE, "plugin state");
  if (!st) return st;
  // The folder is derived from the id, so a state file copied in from another package parses well
  // but is caught here.
  if (st->manifest.id != id) return fail("plugin state identity mismatch");
  if (auto v = validate_state(*st); !v) return fail(v.error());
  return st;
}

Status validate_state(const InstalledState& st) {
  if (auto v = validate_manifest(st.manifest); !v) return v;
  std::set<std::string> granted(st.grantedPermissions.begin(), st.grantedPermissions.end());
  std::set<std::string> declared(st.manifest.permissions.begin(), st.manifest.permissions.end());
  // Sets ignore order but also hide duplicates, hence the size check: granted [a, a] against
  // declared [a] gives equal sets, but sizes 1 and 2, and is refused.
  if (granted.size() != st.grantedPermissions.size() || granted != declared)
    return fail("plugin grant state does not match its reviewed manifest");
  if (!hex64(st.fingerprint)) return fail("plugin fingerprint is invalid");
  bool can_read = declared.contains("workspace.read");
  bool can_write = declared.contains("workspace.write");
  std::set<std::string> ids;
  for (const auto& g : st.workspaceGrants) {
    // Every grant must allow reading, and writing needs the extra permission. The label limit
    // counts bytes. The insert comes last and fails on an id already seen in this state.
    bool ok = can_read && g.read && (!g.write || can_write) && hex64(g.id) && g.root.starts_with('/') &&
              !g.label.empty() && g.label.size() <= 120 && ids.insert(g.id).second;
    if (!ok) return fail("plugin workspace grant state is invalid");
  }
  return {};
}

// Leaves out `root` and `createdAt`, so whoever receives the handle knows the folder by id and
// label, not by its absolute path.
ojson handle_to_json(const WorkspaceGrant& g) {
  ojson h = ojson::object();
  h["id"] = g.id;
  h["label"] = g.label;
  h["read"] = g.read;
  h["write"] = g.write;
  return h;
}

// The outward view of a state: grants appear as `workspaceHandles` without their roots, whereas
// encode_state stores them in full.
ojson installed_plugin_json(const InstalledState& st) {
  ojson out = ojson::object();
  out["manifest"] = manifest_to_json(st.manifest);
  out["enabled"] = st.enabled;
  out["grantedPermissions"] = st.grantedPermissions;
  out["fingerprint"] = st.fingerprint;
  out["installedAt"] = st.installedAt;
  out["quarantined"] = st.quarantined;
  out["quarantineReason"] = st.quarantineReason ? ojson(*st.quarantineReason) : ojson(nullptr);
  ojson handles = ojson::array();
  for (const auto& g : st.workspaceGrants) handles.push_back(handle_to_json(g));
  out["workspaceHandles"] = std::move(handles);
  return out;
}

// Roots are checked first to give a clear message. Bad UTF-8 in another string makes dump() throw,
// which the catch turns into an error.
Result<std::string> encode_state(const InstalledState& st) {
  for (const auto& g : st.workspaceGrants)
    if (!utf8::is_valid(g.root)) return fail("encode plugin state: path contains invalid UTF-8 characters");
  try {
    ojson out = ojson::object();
    out["manifest"] = manifest_to_json(st.manifest);
    out["enabled"] = st.enabled;
    out["grantedPermissions"] = st.grantedPermissions;
    out["fingerprint"] = st.fingerprint;
    out["installedAt"] = st.installedAt;
    out["quarantined"] = st.quarantined;
    out["quarantineReason"] = st.quarantineReason ? ojson(*st.quarantineReason) : ojson(nullptr);
    ojson grants = ojson::array();
    for (const auto& g : st.workspaceGrants) {
      ojson j = ojson::object();
      j["id"] = g.id;
      j["root"] = g.root;
      j["label"] = g.label;
      j["read"] = g.read;
      j["write"] = g.write;
      j["createdAt"] = g.createdAt;
      grants.push_back(std::move(j));
    }
    out["workspaceGrants"] = std::move(grants);
    return out.dump(2);
  } catch (const std::exception& e) {
    return fail(std::string("encode plugin state: ") + e.what());
  }
}

// The target folder comes from the manifest id inside the state, the same id that read_state
// compares.
Status write_state(const InstalledState& st) {
  auto bytes = encode_state(st);
  if (!bytes) return fail(bytes.error());
  auto dir = package_dir(st.manifest.id);
  if (!dir) return fail(dir.error());
  return atomic_write(*dir / STATE_FILE, *bytes);
}

Status atomic_write(const fs::path& path, std::string_view bytes) {
  // "/" and a path ending in a slash have no file name and are refused. A bare "a.json" has an
  // empty parent and goes to the current directory.
  if (path.empty() || !path.has_filename() || path == path.root_path()) return fail("target has no parent directory");
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("create parent directory: " + os_error(ec));
  // Placed beside the target because rename cannot cross file systems.
  fs::path tmp = parent / (".tmp-" + secure_random::hex_token(8) + "-" + std::to_string(::getpid()));
  // The umask trims 0666, and the result stands when there is no regular file to copy permissions
  // from.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail("create temporary file: " + os_error(errno));
  // Used for each failure once the temporary file exists. Callers build the text first, so errno
  // is read before close and unlink can change it.
  auto give_up = [&](std::string text) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(text));
  };
  // A file that was private stays private.
  struct stat target{};
  // fchmod ignores the umask, so a target's 0600 arrives unchanged.
  if (::lstat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) && ::fchmod(fd, target.st_mode & 0777) != 0)
    return give_up("create temporary file: " + os_error(errno));
  std::size_t done = 0;
  // write() may accept fewer bytes than asked: if 4 of 10 are taken, the next round offers the
  // remaining 6.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up("write temporary file: " + os_error(errno));
    }
    done += std::size_t(n);
  }
  // Must come before the rename, or a power loss could leave the final name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) return give_up("write temporary file: " + os_error(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return give_up("replace file: " + os_error(errno));
  ::close(fd);
  // The rename itself must survive a power loss too.
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so failing to open the directory is not reported as a failed
  // write.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace plugin_runtime
