#pragma once
// Small plug-in packages for the plug-in tests, and a private data folder per test.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "util/sha.hpp"

namespace plugin_fixture {

namespace fs = std::filesystem;

inline nlohmann::json manifest(const std::string& id, const std::string& version = "1.0.0",
                               nlohmann::json permissions = nlohmann::json::array()) {
  return {{"id", id},
          {"name", id},
          {"version", version},
          {"apiVersion", "1"},
          {"engines", {{"vorne", "^0.1.0"}}},
          {"publisher", "Acme"},
          {"entrypoints", {{"ui", "index.html"}}},
          {"contributes", {{"apps", {{{"id", "main"}, {"name", "Main"}}}}}},
          {"permissions", permissions}};
}

// A package folder with the manifest and the files (relative path -> contents).
inline fs::path package(const nlohmann::json& m, std::map<std::string, std::string> files = {},
                        const std::string& hint = "pkg") {
  fs::path dir = test_support::fresh_dir(hint);
  test_support::write_file(dir / "vorne-plugin.json", m.dump(2));
  if (!files.contains("index.html")) files["index.html"] = "<p>hello</p>";
  for (const auto& [rel, body] : files) test_support::write_file(dir / rel, body);
  return dir;
}

// Points the data folder at a fresh directory for one test, so installed plug-ins of other
// tests stay out of its listings.
class DataDir {
 public:
  DataDir() : dir_(test_support::fresh_dir("data")), env_("XDG_DATA_HOME", dir_.string()) {}
  fs::path plugins() const { return dir_ / "dev.vorne.davaduru" / "plugins"; }
  fs::path packages() const { return plugins() / "packages"; }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
  test_support::EnvVar env_;
};

// sha256 of the id's bytes, by a peer.
inline std::string key_by_peer(const std::string& id) {
  auto r = test_support::run({"sh", "-c", "printf %s \"$1\" | sha256sum | cut -c1-64", "sh", id});
  return r.out.substr(0, 64);
}

// The fingerprint as python computes it from the files, fed in the order given (raw names).
inline std::string fingerprint_by_peer(const fs::path& root, const std::vector<std::string>& names) {
  nlohmann::json order = nlohmann::json::array();
  for (const auto& n : names) order.push_back(sha::to_hex(n));
  auto r = test_support::run({"python3", "-c", R"(
import hashlib, json, os, sys
root = os.fsencode(sys.argv[1]); h = hashlib.sha256()
for rel in json.loads(sys.argv[2]):
    raw = bytes.fromhex(rel)
    data = open(os.path.join(root, raw), 'rb').read()
    h.update(raw.decode('utf-8', 'replace').encode() + b'\0' + len(data).to_bytes(8, 'little') + data)
print(h.hexdigest())
)", root.string(), order.dump()});
  return r.out.substr(0, 64);
}

}  // namespace plugin_fixture
