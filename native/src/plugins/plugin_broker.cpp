#include "plugins/plugin_broker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "plugins/plugin_audit.hpp"
#include "plugins/plugin_json.hpp"
#include "plugins/plugin_workspace.hpp"

namespace plugin_runtime {

std::mutex STORAGE_LOCK;

namespace {

constexpr std::size_t PAYLOAD_LIMIT = 65536;
constexpr std::uint64_t STORAGE_LIMIT = 1048576;
constexpr std::size_t STORAGE_KEYS = 256;

struct Method {
  std::string_view name;
  std::string_view permission;  // empty: none needed
};

constexpr std::array<Method, 10> METHODS = {{
    {"host.getInfo", ""},
    {"storage.get", "storage.plugin"},
    {"storage.set", "storage.plugin"},
    {"storage.delete", "storage.plugin"},
    {"notifications.show", "notifications"},
    {"workspace.listHandles", "workspace.read"},
    {"workspace.listFiles", "workspace.read"},
    {"workspace.readText", "workspace.read"},
    {"workspace.writeText", "workspace.write"},
    {"workspace.revoke", "workspace.read"},
}};

const nlohmann::json* member(const nlohmann::json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

std::string& storage_buffer();
Result<nlohmann::json> load_storage_with(const fs::path& path, std::string& bytes, struct stat* seen = nullptr);
Status save_storage_with(const fs::path& path, const nlohmann::json& object, std::string& text);

// The last store read or written, kept while its file is still the one on disk: a store near
// its quota is a megabyte to parse, which every call would pay again. Only under STORAGE_LOCK.
struct CachedStore {
  fs::path path;
  struct stat file{};  // what the store was read from or written to
  nlohmann::json object;
};

std::optional<CachedStore>& cached_store() {
  static std::optional<CachedStore> store;
  return store;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

Result<ojson> storage_method(std::string_view plugin_id, std::string_view method, const nlohmann::json& params) {
  std::lock_guard lock(STORAGE_LOCK);
  auto key = storage_key(params);
  if (!key) return fail(key.error());
  const nlohmann::json* value = nullptr;
  if (method == "storage.set") {
    value = member(params, "value");
    if (!value) return fail("storage value is required");
    if (value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() > PAYLOAD_LIMIT)
      return fail("storage value exceeds 64 KiB");
  }
  auto path = storage_path(plugin_id);
  if (!path) return fail(path.error());
  auto& cache = cached_store();
  struct stat now{};
  if (!cache || cache->path != *path || ::stat(path->c_str(), &now) != 0 || !same_file(now, cache->file)) {
    cache.reset();
    struct stat seen{};
    auto stored = load_storage_with(*path, storage_buffer(), &seen);
    if (!stored) return fail(stored.error());
    cache = CachedStore{*path, seen, std::move(*stored)};
  }
  auto& stored = cache->object;
  if (method == "storage.get") {
    auto it = stored.find(*key);
    return it == stored.end() ? ojson(nullptr) : ojson(*it);
  }
  if (method == "storage.set")
    stored[*key] = *value;
  else
    stored.erase(*key);
  auto saved = save_storage_with(*path, stored, storage_buffer());
  // What was kept is now what was written, or (after a failure) not what is on disk.
  if (!saved || ::stat(path->c_str(), &cache->file) != 0) cache.reset();
  if (!saved) return fail(saved.error());
  return ojson::object({{"ok", true}});
}

Result<ojson> notification(const nlohmann::json& params) {
  auto title = member(params, "title");
  if (!title || !title->is_string() || title->get_ref<const std::string&>().empty() ||
      title->get_ref<const std::string&>().size() > 100)
    return fail("notification title is invalid");
  std::string body;
  if (auto b = member(params, "body"); b && b->is_string()) {
    if (b->get_ref<const std::string&>().size() > 500) return fail("notification body is too long");
    body = b->get<std::string>();
  }
  ojson out = ojson::object();
  out["body"] = body;
  out["title"] = title->get<std::string>();
  return out;
}

}  // namespace

Result<std::string> storage_key(const nlohmann::json& params) {
  auto key = member(params, "key");
  if (!key || !key->is_string()) return fail("storage key is required");
  const auto& k = key->get_ref<const std::string&>();
  if (k.empty() || k.size() > 100) return fail("storage key is invalid");
  bool ok = std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
  if (!ok) return fail("storage key is invalid");
  return k;
}

Result<fs::path> storage_path(std::string_view plugin_id) {
  auto root = plugin_root();
  if (!root) return fail(root.error());
  fs::path dir = *root / "storage";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create storage directory: " + os_error(ec));
  return dir / (plugin_key(plugin_id) + ".json");
}

namespace {

// The storage file's bytes pass through one buffer kept between calls (its users hold
// STORAGE_LOCK): a fresh megabyte a call cost more in page faults than reading and writing it.
std::string& storage_buffer() {
  static std::string buffer;
  return buffer;
}

Result<nlohmann::json> load_storage_with(const fs::path& path, std::string& bytes, struct stat* seen) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file is an empty store: a failing disk must not turn stored keys into {}.
    if (errno == ENOENT) return nlohmann::json::object();
    return fail("inspect plugin storage: " + os_error(errno));
  }
  if (std::uint64_t(st.st_size) > STORAGE_LIMIT) return fail("plugin storage exceeds quota");
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("read plugin storage: " + os_error(errno));
  if (seen && ::fstat(fd, seen) != 0) *seen = {};  // a zeroed identity matches no file
  // Read straight into a buffer of the size just seen, one byte more to notice growth; the
  // read fills it, so it is not cleared first.
  auto room = [](std::string& b, std::size_t n) { b.resize_and_overwrite(n, [](char*, std::size_t k) { return k; }); };
  room(bytes, std::size_t(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) room(bytes, bytes.size() * 2);
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail("read plugin storage: " + os_error(err));
    }
    if (n == 0) break;
    have += std::size_t(n);
  }
  ::close(fd);
  bytes.resize(have);
  JsonReader reader(bytes, json_read::MAX_DEPTH);
  auto value = reader.read_value();
  if (!value) return fail("parse plugin storage: " + value.error());
  if (auto end = reader.finish(); !end) return fail("parse plugin storage: " + end.error());
  if (!value->is_object()) return fail("plugin storage is corrupt");
  return value;
}

Status save_storage_with(const fs::path& path, const nlohmann::json& object, std::string& text) {
  if (object.size() > STORAGE_KEYS) return fail("plugin storage key quota exceeded");
  // Never write what load_storage would refuse: the plug-in would lose every key.
  if (nests_deeper(object, json_read::MAX_DEPTH))
    return fail("plugin storage would nest deeper than " + std::to_string(json_read::MAX_DEPTH) + " levels");
  text.clear();
  text.reserve(STORAGE_LIMIT + 1);  // no regrowth on the way to the quota; untouched pages cost nothing
  try {
    append_compact(object, text);
  } catch (const std::exception& e) {
    return fail(std::string("encode plugin storage: ") + e.what());
  }
  if (text.size() > STORAGE_LIMIT) return fail("plugin storage quota exceeded");
  return atomic_write(path, text);
}

}  // namespace

Result<nlohmann::json> load_storage(const fs::path& path) {
  std::string bytes;
  return load_storage_with(path, bytes);
}

Status save_storage(const fs::path& path, const nlohmann::json& object) {
  std::string text;
  return save_storage_with(path, object, text);
}

Result<ojson> broker_call(std::string_view plugin_id, std::string_view method, const nlohmann::json& params) {
  // Before anything walks the params recursively; a storage value inside them then nests at
  // most one level less, which keeps its file within what load_storage reads.
  if (nests_deeper(params, json_read::MAX_DEPTH))
    return fail("broker payload nests deeper than " + std::to_string(json_read::MAX_DEPTH) + " levels");
  if (params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() > PAYLOAD_LIMIT)
    return fail("broker payload exceeds 64 KiB");
  auto st = read_state(plugin_id);
  if (!st) return fail(st.error());
  if (!st->enabled || st->quarantined) return fail("plugin is disabled or quarantined");
  auto m = std::find_if(METHODS.begin(), METHODS.end(), [&](const Method& x) { return x.name == method; });
  if (m == METHODS.end()) return fail("broker method is not supported");
  if (!m->permission.empty() &&
      std::find(st->grantedPermissions.begin(), st->grantedPermissions.end(), m->permission) ==
          st->grantedPermissions.end())
    return fail("permission denied: " + std::string(m->permission));

  if (method == "host.getInfo") {
    ojson info = ojson::object();
    info["apiVersion"] = "1";
    info["platform"] = "linux";
    info["pluginId"] = plugin_id;
    return info;
  }
  if (method.starts_with("storage.")) return storage_method(plugin_id, method, params);
  if (method == "notifications.show") return notification(params);
  if (method == "workspace.listHandles") {
    ojson handles = ojson::array();
    for (const auto& g : st->workspaceGrants) handles.push_back(handle_to_json(g));
    return handles;
  }
  if (method == "workspace.revoke") return revoke_workspace(plugin_id, params);
  auto grant = workspace_grant(st->workspaceGrants, params);
  if (!grant) return fail(grant.error());
  if (method == "workspace.listFiles") return list_workspace(*grant, params);
  if (method == "workspace.readText") return read_workspace_text(*grant, params);
  return write_workspace_text(*grant, params);
}

Result<ojson> plugin_broker_call(std::string_view plugin_id, std::string_view method, const nlohmann::json& params) {
  auto r = broker_call(plugin_id, method, params);
  append_audit(plugin_id, method, r.has_value());
  return r;
}

}  // namespace plugin_runtime
