/*
 * Finds storage files whose plug-in has no package folder, and either adds up their sizes or
 * deletes them. Both operations hold PACKAGE_LOCK across the comparison of the two folders and the
 * work on its result; deleting also takes STORAGE_LOCK, after it.
 */
#include "plugins/plugin_retained.hpp"

#include <set>

#include "plugins/plugin_broker.hpp"

namespace plugin_runtime {
namespace {

// Storage files of plug-ins without a package folder. Held under PACKAGE_LOCK, so that no
// install makes a file its own meanwhile.
Result<std::vector<fs::path>> orphans() {
  auto packages = packages_root();
  if (!packages) return fail(packages.error());
  auto root = plugin_root();
  if (!root) return fail(root.error());
  std::set<std::string> installed;
  std::error_code ec;
  for (fs::directory_iterator it(*packages, ec), end; !ec && it != end; it.increment(ec))
    if (!it->path().filename().string().starts_with('.')) installed.insert(it->path().filename().string());
  // A listing cut short must fail: a name absent from the set would make an installed plug-in's
  // storage look left behind, and it would be deleted.
  if (ec) return fail("list plugin packages: " + os_error(ec));
  std::vector<fs::path> out;
  fs::path storage = *root / "storage";
  if (!fs::exists(storage, ec)) return out;
  for (fs::directory_iterator it(storage, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() != ".json" || !it->is_regular_file(ec)) continue;
    // Only the last extension is cut off, so "a.b.json" is matched with the package folder "a.b".
    if (!installed.contains(p.stem().string())) out.push_back(p);
  }
  if (ec) return fail("list plugin storage: " + os_error(ec));
  return out;
}

}  // namespace

Result<ojson> plugin_retained_data() {
  std::lock_guard lock(PACKAGE_LOCK);
  auto files = orphans();
  if (!files) return fail(files.error());
  std::uint64_t bytes = 0;
  for (const auto& f : *files) {
    std::error_code ec;
    auto n = fs::file_size(f, ec);
    // A file whose size cannot be read still counts in "files" but adds nothing to "bytes".
    if (!ec) bytes += n;
  }
  ojson out = ojson::object();
  out["files"] = files->size();
  out["bytes"] = bytes;
  return out;
}

Status plugin_delete_retained_data() {
  std::lock_guard lock(PACKAGE_LOCK);
  std::lock_guard storage(STORAGE_LOCK);
  auto files = orphans();
  if (!files) return fail(files.error());
  // Stops at the first failure; files deleted before it stay deleted, and another call lists what
  // remains.
  for (const auto& f : *files) {
    std::error_code ec;
    fs::remove(f, ec);
    if (ec) return fail("delete plugin storage: " + os_error(ec));
  }
  return {};
}

}  // namespace plugin_runtime
