/*
 * Turns a plug-in folder into a checked PackageScan, or into the first error met. The manifest is
 * read and validated before the tree is walked, so a bad one is refused without listing the files.
 * The walk collects regular files within the limits; they are then sorted, because the directory
 * order is not fixed and the fingerprint depends on the order of hashing. Entrypoints are looked
 * up in that same list, and the contents are hashed last. inspect_directory gives the result as
 * JSON.
 */
#include "plugins/plugin_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#include "plugins/plugin_state.hpp"
#include "util/sha.hpp"
#include "util/utf8.hpp"

namespace plugin_runtime {
namespace {

std::string shown(const std::filesystem::path& p) { return utf8::decode_lossy(p.native()); }

struct Walk {
  std::filesystem::path root;
  bool installed = false;  // the host's own state file beside the package's files is not theirs
  std::vector<PackageFile> files;
  std::uint64_t total = 0;
};

// Takes ownership of `dirfd` and closes it on every path. `prefix` holds the names from the root
// down to this folder; it is extended around each recursive call and restored even when that call
// fails. Each level keeps its folder open while the deeper ones are read.
Status walk_dir(Walk& w, int dirfd, const std::filesystem::path& dir_path, std::vector<std::string>& prefix) {
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(dirfd);
    return fail("walk plugin package: IO error for operation on " + shown(dir_path) + ": " + os_error(err));
  }
  // Once fdopendir succeeds the stream owns the descriptor, so closedir releases both and no
  // separate close may follow.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because the work on the previous entry may have set it.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0)
        return fail("walk plugin package: IO error for operation on " + shown(dir_path) + ": " + os_error(errno));
      return {};
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::filesystem::path abs = dir_path / name;
    struct stat st{};
    // Looks at the entry itself and not at a link's target, so that links reach the refusal below.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail("inspect plugin package entry: " + os_error(errno));
    if (S_ISDIR(st.st_mode)) {
      // Fails if the folder was replaced by a link or another kind of file after the check above.
      int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0)
        return fail("walk plugin package: IO error for operation on " + shown(abs) + ": " + os_error(errno));
      prefix.push_back(name);
      auto r = walk_dir(w, sub, abs, prefix);
      prefix.pop_back();
      if (!r) return r;
      continue;
    }
    if (S_ISLNK(st.st_mode)) return fail("plugin packages cannot contain symlinks: " + shown(abs));
    if (!S_ISREG(st.st_mode)) return fail("plugin packages can contain only regular files: " + shown(abs));
    PackageFile f;
    f.segments = prefix;
    f.segments.push_back(name);
    // With the prefix {"ui"} and the name "index.html" this gives "ui/index.html".
    for (const auto& s : f.segments) {
      if (!f.relative.empty()) f.relative += '/';
      f.relative += s;
    }
    // Only the top-level name is special; deeper down it is an ordinary file. In an installed
    // package it is skipped before it is counted, so the host's record changes neither the size,
    // the file count nor the fingerprint.
    if (f.segments.size() == 1 && name == STATE_FILE) {
      if (w.installed) continue;
      return fail(".vorne-state.json is reserved by the host");
    }
    f.size = std::uint64_t(st.st_size);
    if (f.size > FILE_LIMIT) return fail("plugin file exceeds 5 MiB: " + utf8::decode_lossy(f.relative));
    if (w.total > UINT64_MAX - f.size) return fail("plugin package size overflow");
    w.total += f.size;
    // The limits are inclusive: exactly 25 MiB passes, as do 512 files. Checking inside the walk
    // ends it at the first excess.
    if (w.total > TOTAL_LIMIT) return fail("plugin package exceeds 25 MiB");
    f.absolute = abs;
    w.files.push_back(std::move(f));
    if (w.files.size() > FILE_COUNT_LIMIT) return fail("plugin package exceeds 512 files");
  }
}

// Brings a declared path into the form of PackageFile::segments: "./ui//main.html" becomes {"ui",
// "main.html"}. A ".." is kept and then matches no file, since the walk never records one.
std::vector<std::string> declared_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto at = path.find('/', start);
    auto seg = path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!seg.empty() && seg != ".") out.emplace_back(seg);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

// Differs from comparing the joined paths: "a/b" sorts before "a-b" here because the segment "a"
// is a prefix of "a-b", while as plain strings "-" comes before "/". Changing the order would
// change fingerprints.
bool segments_less(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

FingerprintHasher::FingerprintHasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

FingerprintHasher::~FingerprintHasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// The zero byte ends the path, which cannot contain one, and the size marks where the contents
// end, so bytes moved from one file to the next change the digest. A size of 258 is written as 2,
// 1 and six zeros. The file's contents must follow through update().
void FingerprintHasher::begin_file(std::string_view relative, std::uint64_t size) {
  std::string path = utf8::decode_lossy(relative);
  update(path.data(), path.size());
  unsigned char frame[9] = {0};
  for (int i = 0; i < 8; ++i) frame[1 + i] = static_cast<unsigned char>(size >> (8 * i));
  update(frame, sizeof frame);
}

void FingerprintHasher::update(const void* data, std::size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

// Ends the hash: call it once, after the last file, with no update() afterwards.
std::string FingerprintHasher::hex_digest() {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
  return sha::to_hex(std::span<const std::uint8_t>(out, len));
}

Result<PackageScan> scan_package(std::string_view source_path, bool installed) {
  PackageScan scan;
  std::string source(source_path);
  // Links in the path to the package are resolved here, so a link to the folder itself is accepted
  // while links inside it are not. realpath allocates the buffer, hence the free after the copy.
  char* resolved = ::realpath(source.c_str(), nullptr);
  if (!resolved) return fail("open plugin package: " + os_error(errno));
  scan.root = resolved;
  std::free(resolved);
  struct stat st{};
  if (::stat(scan.root.c_str(), &st) != 0) return fail("open plugin package: " + os_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail("plugin package must be a directory");

  auto manifest_path = scan.root / "vorne-plugin.json";
  if (::lstat(manifest_path.c_str(), &st) != 0)
    return fail("plugin package is missing vorne-plugin.json: " + os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("plugin manifest must be a regular file");
  if (std::uint64_t(st.st_size) > MANIFEST_LIMIT) return fail("plugin manifest exceeds 64 KiB");
  std::string bytes;
  {
    // The file may have changed since lstat: a link makes the open fail, and a pipe does not block
    // it.
    int fd = ::open(manifest_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail("read plugin manifest: " + os_error(errno));
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return fail("read plugin manifest: " + os_error(err));
      }
      if (n == 0) break;
      bytes.append(buf, std::size_t(n));
      if (bytes.size() > MANIFEST_LIMIT) break;  // grew since the check; the parse refuses it
    }
    ::close(fd);
  }
  auto manifest = read_manifest(bytes);
  if (!manifest) return fail("parse plugin manifest: " + manifest.error());
  if (auto v = validate_manifest(*manifest); !v) return fail(v.error());
  scan.manifest = std::move(*manifest);

  Walk w;
  w.root = scan.root;
  w.installed = installed;
  int rootfd = ::open(scan.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0)
    return fail("walk plugin package: IO error for operation on " + shown(scan.root) + ": " + os_error(errno));
  std::vector<std::string> prefix;
  // walk_dir closes `rootfd`, so it must not be closed here.
  if (auto r = walk_dir(w, rootfd, scan.root, prefix); !r) return fail(r.error());
  std::stable_sort(w.files.begin(), w.files.end(),
                   [](const PackageFile& a, const PackageFile& b) { return segments_less(a.segments, b.segments); });

  if (scan.manifest.entrypoints) {
    const std::pair<const char*, const std::optional<std::string>*> points[] = {
        {"background", &scan.manifest.entrypoints->background}, {"ui", &scan.manifest.entrypoints->ui}};
    for (const auto& [label, declared] : points) {
      if (!*declared) continue;
      auto want = declared_segments(**declared);
      // Matching segments lets "./main.js" find "main.js". As the list holds only regular files, a
      // declared folder counts as missing.
      auto it = std::find_if(w.files.begin(), w.files.end(), [&](const PackageFile& f) { return f.segments == want; });
      if (it == w.files.end()) return fail("plugin entrypoint does not exist: " + **declared);
      if (it->size > ENTRYPOINT_LIMIT) return fail(std::string("plugin ") + label + " entrypoint exceeds 2 MiB");
      // The ending is tested on the declared text and is case-sensitive: "main.JS" is refused.
      bool type_ok = std::string_view(label) == "background" ? (*declared)->ends_with(".js") : (*declared)->ends_with(".html");
      if (!type_ok) return fail(std::string("plugin ") + label + " entrypoint has an unsupported file type");
    }
  }

  FingerprintHasher hasher;
  std::vector<char> buf(16384);
  for (const auto& f : w.files) {
    hasher.begin_file(f.relative, f.size);
    // No links and no blocking on a pipe swapped in since the walk.
    int fd = ::open(f.absolute.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail("read plugin file: " + os_error(errno));
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return fail("read plugin file: " + os_error(err));
      }
      if (n == 0) break;
      hasher.update(buf.data(), std::size_t(n));
    }
    ::close(fd);
  }
  scan.fingerprint = hasher.hex_digest();
  // Moved only now: the hashing loop above reads the list, and the entrypoint check points into
  // it.
  scan.files = std::move(w.files);
  scan.total_bytes = w.total;
  return scan;
}

// Scans as a source package, not an installed one, so a top-level state file makes the inspection
// fail.
Result<ojson> inspect_directory(std::string_view source_path) {
  auto scan = scan_package(source_path);
  if (!scan) return fail(scan.error());
  ojson out = ojson::object();
  out["manifest"] = manifest_to_json(scan->manifest);
  out["fingerprint"] = scan->fingerprint;
  out["fileCount"] = scan->files.size();
  out["totalBytes"] = scan->total_bytes;
  return out;
}

}  // namespace plugin_runtime
