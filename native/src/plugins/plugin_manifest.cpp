/*
 * Turns the JSON text of a plug-in manifest into a PluginManifest, writes one back as JSON and
 * checks it against the host's rules. Reading and validating are separate steps: the readers pass
 * one JsonReader along and check shape, field names and value types, so a manifest that reads
 * without error may still be refused by validate_manifest. Contribution items stay raw json while
 * reading and are examined during validation. Failures travel up as Result or Status and the first
 * one ends the work. Apps are validated before commands, because commands refer to app ids.
 */
#include "plugins/plugin_manifest.hpp"

#include <algorithm>

#include "util/text.hpp"
#include "util/url.hpp"

namespace plugin_runtime {
namespace {

// The order matters: read_manifest_value switches on the index in this table and treats the first
// six entries as required.
constexpr std::array<std::string_view, 11> MANIFEST_FIELDS = {
    "id",          "name",         "version",          "apiVersion", "engines",    "publisher",
    "entrypoints", "activationEvents", "dependencies", "contributes", "permissions"};
constexpr std::array<std::string_view, 1> ENGINE_FIELDS = {"vorne"};
// A manifest nests at most this deep, the manifest object itself being the first level.
constexpr int MANIFEST_DEPTH = 127;
constexpr std::array<std::string_view, 2> ENTRYPOINT_FIELDS = {"background", "ui"};
// read_contributions pairs its target lists with these names by index, so both must keep the same
// order.
constexpr std::array<std::string_view, 7> CONTRIBUTION_FIELDS = {"apps",        "commands",     "views",  "settings",
                                                                 "statusItems", "fileHandlers", "aiTools"};

// read_record leaves absent members to its caller, so `have` records whether the field came. An
// empty object fails with the missing field message, placed at its closing brace.
Result<PluginEngines> read_engines(JsonReader& r) {
  PluginEngines e;
  bool have = false;
  auto done = r.read_record("struct PluginEngines", ENGINE_FIELDS, [&](std::size_t) -> Status {
    auto s = r.read_string();
    if (!s) return fail(s.error());
    e.vorne = std::move(*s);
    have = true;
    return {};
  });
  if (!done) return fail(done.error());
  if (!have) return fail(r.error("missing field `vorne`"));
  return e;
}

// A JSON null gives an empty optional, while an empty object gives a present PluginEntrypoints
// without paths. validate_manifest accepts the first when there are no apps and refuses the
// second.
Result<std::optional<PluginEntrypoints>> read_entrypoints(JsonReader& r) {
  auto null = r.take_null();
  if (!null) return fail(null.error());
  if (*null) return std::optional<PluginEntrypoints>();
  PluginEntrypoints e;
  auto done = r.read_record("struct PluginEntrypoints", ENTRYPOINT_FIELDS, [&](std::size_t i) -> Status {
    auto s = r.read_opt_string();
    if (!s) return fail(s.error());
    (i == 0 ? e.background : e.ui) = std::move(*s);
    return {};
  });
  if (!done) return fail(done.error());
  return std::optional<PluginEntrypoints>(std::move(e));
}

Result<PluginContributions> read_contributions(JsonReader& r) {
  PluginContributions c;
  std::array<std::vector<nlohmann::json>*, 7> lists = {&c.apps,        &c.commands,     &c.views,  &c.settings,
                                                       &c.statusItems, &c.fileHandlers, &c.aiTools};
  auto done = r.read_record("struct PluginContributions", CONTRIBUTION_FIELDS, [&](std::size_t i) -> Status {
    auto v = r.read_value_list();
    if (!v) return fail(v.error());
    *lists[i] = std::move(*v);
    return {};
  });
  if (!done) return fail(done.error());
  return c;
}

bool plain_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'; }
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Both ends must be a lower-case letter or digit, so "a.b-c" passes while "-a", "a." and "A" fail.
// The empty check comes first because front() and back() need a character.
bool plain_id(std::string_view s) {
  if (s.empty() || !lower_or_digit(s.front()) || !lower_or_digit(s.back())) return false;
  return std::all_of(s.begin(), s.end(), plain_char);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Keeps empty pieces and returns at least one: "a//b" split at '/' gives "a", "" and "b". The
// pieces are views into `s`, so its characters must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Checks the part before the first hyphen: three runs of digits without leading zeros.
// "1.0.0-rc.1" is cut to "1.0.0" and passes, while "01.0.0" and "1.2" fail. Text after the hyphen
// is not examined.
bool semantic_version(std::string_view v) {
  auto core = v.substr(0, v.find('-'));
  auto parts = split(core, '.');
  if (parts.size() != 3) return false;
  for (auto p : parts) {
    if (p.empty() || !std::all_of(p.begin(), p.end(), is_ascii_digit)) return false;
    if (p.size() > 1 && p.front() == '0') return false;
  }
  return true;
}

// Accepts a bare http or https origin. The parts are put together again and compared with the
// input, so a path, a query or a trailing slash, which the rebuilt text lacks, makes the two
// differ.
bool valid_network_permission(std::string_view origin) {
  auto u = url::parse(origin);
  if (!u || !u->has_authority) return false;
  if (u->scheme != "http" && u->scheme != "https") return false;
  if (!u->username.empty() || !u->password.empty() || !u->host) return false;
  std::string serialized = u->scheme + "://" + *u->host;
  if (u->port) serialized += ":" + std::to_string(*u->port);
  return serialized == origin;
}

constexpr std::array<std::string_view, 13> KNOWN_PERMISSIONS = {
    "notifications", "storage.plugin", "workspace.read", "workspace.write", "ai.chat",
    "ai.tools.register", "assets.read", "assets.write", "clipboard.read", "clipboard.write",
    "process.git", "davaduru.send", "workspace.watch"};

// The first member, in byte order, that is not allowed.
Status reject_unknown(const nlohmann::json& object, std::initializer_list<std::string_view> allowed,
                      std::string_view prefix) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end())
      return fail(std::string(prefix) + "." + it.key() + " is not supported");
  }
  return {};
}

// Returns a copy of a required string member. get_ref throws on a type mismatch, so the
// is_string() test has to stay ahead of it.
Result<std::string> string_field(const nlohmann::json& object, const std::string& key, std::size_t maximum) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fail("contribution." + key + " must be a string");
  const auto& s = it->get_ref<const std::string&>();
  if (is_blank(s) || s.size() > maximum)
    return fail("contribution." + key + " must be 1-" + std::to_string(maximum) + " characters");
  return s;
}

bool string_of(const nlohmann::json& v, std::size_t min, std::size_t max) {
  return v.is_string() && v.get_ref<const std::string&>().size() >= min && v.get_ref<const std::string&>().size() <= max;
}

// A floating-point value is refused even when whole. is_number_integer() is true for signed and
// unsigned storage alike, so the second test singles out the signed ones. 320 and 2400 themselves
// pass.
bool window_dimension(const nlohmann::json& v) {
  if (!v.is_number_unsigned() && !v.is_number_integer()) return false;
  if (v.is_number_integer() && !v.is_number_unsigned()) return false;  // negative
  auto n = v.get<std::uint64_t>();
  return n >= 320 && n <= 2400;
}

}  // namespace

Result<PluginManifest> read_manifest_value(JsonReader& r) {
  PluginManifest m;
  // One flag for each required field, by its index in MANIFEST_FIELDS. Fields from index 6 on may
  // be absent and then keep what PluginManifest starts with.
  std::array<bool, 6> have{};
  auto done = r.read_record("struct PluginManifest", MANIFEST_FIELDS, [&](std::size_t i) -> Status {
    auto take_string = [&](std::string& into) -> Status {
      auto s = r.read_string();
      if (!s) return fail(s.error());
      into = std::move(*s);
      return {};
    };
    if (i < 6) have[i] = true;
    switch (i) {
      case 0: return take_string(m.id);
      case 1: return take_string(m.name);
      case 2: return take_string(m.version);
      case 3: return take_string(m.apiVersion);
      case 4: {
        auto e = read_engines(r);
        if (!e) return fail(e.error());
        m.engines = std::move(*e);
        return {};
      }
      case 5: return take_string(m.publisher);
      case 6: {
        auto e = read_entrypoints(r);
        if (!e) return fail(e.error());
        m.entrypoints = std::move(*e);
        return {};
      }
      case 7: {
        auto l = r.read_string_list();
        if (!l) return fail(l.error());
        m.activationEvents = std::move(*l);
        return {};
      }
      case 8: {
        auto d = r.read_string_map();
        if (!d) return fail(d.error());
        m.dependencies = std::move(*d);
        return {};
      }
      case 9: {
        auto c = read_contributions(r);
        if (!c) return fail(c.error());
        m.contributes = std::move(*c);
        return {};
      }
      // Index 10, permissions. A field added to the table without its own case would land here and
      // be read as permissions.
      default: {
        auto l = r.read_string_list();
        if (!l) return fail(l.error());
        m.permissions = std::move(*l);
        return {};
      }
    }
  });
  if (!done) return fail(done.error());
  // Runs after the whole record, since fields may come in any order. With several missing, the
  // first in table order is named.
  for (std::size_t i = 0; i < have.size(); ++i)
    if (!have[i]) return fail(r.error("missing field `" + std::string(MANIFEST_FIELDS[i]) + "`"));
  return m;
}

// Anything but whitespace after the manifest fails in finish(). The result has not been through
// validate_manifest; that call is left to the caller.
Result<PluginManifest> read_manifest(std::string_view bytes) {
  // The manifest format's own bound; the state record that embeds a manifest nests one level
  // more and reads with the host's wider one.
  JsonReader r(bytes, MANIFEST_DEPTH);
  auto m = read_manifest_value(r);
  if (!m) return m;
  if (auto end = r.finish(); !end) return fail(end.error());
  return m;
}

// Members are added in the order of MANIFEST_FIELDS. Absent entrypoints, and an absent path within
// them, are left out rather than written as null, while empty lists and dependencies are still
// written.
ojson manifest_to_json(const PluginManifest& m) {
  ojson out = ojson::object();
  out["id"] = m.id;
  out["name"] = m.name;
  out["version"] = m.version;
  out["apiVersion"] = m.apiVersion;
  out["engines"] = ojson::object({{"vorne", m.engines.vorne}});
  out["publisher"] = m.publisher;
  if (m.entrypoints) {
    ojson e = ojson::object();
    if (m.entrypoints->background) e["background"] = *m.entrypoints->background;
    if (m.entrypoints->ui) e["ui"] = *m.entrypoints->ui;
    out["entrypoints"] = std::move(e);
  }
  out["activationEvents"] = m.activationEvents;
  ojson deps = ojson::object();
  for (const auto& [k, v] : m.dependencies) deps[k] = v;
  out["dependencies"] = std::move(deps);
  // Items keep the byte order of their keys, which the sorted json already has.
  auto items = [](const std::vector<nlohmann::json>& list) {
    ojson a = ojson::array();
    for (const auto& v : list) a.push_back(ojson(v));
    return a;
  };
  ojson c = ojson::object();
  c["apps"] = items(m.contributes.apps);
  c["commands"] = items(m.contributes.commands);
  c["views"] = items(m.contributes.views);
  c["settings"] = items(m.contributes.settings);
  c["statusItems"] = items(m.contributes.statusItems);
  c["fileHandlers"] = items(m.contributes.fileHandlers);
  c["aiTools"] = items(m.contributes.aiTools);
  out["contributes"] = std::move(c);
  out["permissions"] = m.permissions;
  return out;
}

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// Takes a plain id or a scoped one with '@' and exactly one slash. For "@team/tools" the rest is
// "team/tools", the slash is at 4 and both halves go through plain_id; "@team", "@team/" and
// "@a/b/c" fail. The limit of 128 counts the '@' and the slash.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  if (!std::all_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return false;
  if (id.front() != '@') return plain_id(id);
  auto rest = id.substr(1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) return false;
  return plain_id(rest.substr(0, slash)) && plain_id(rest.substr(slash + 1));
}

// Unlike valid_id it allows upper case and an inner colon, but no scoped form. "Main:open" passes
// and "main:" fails on its last character.
bool valid_contribution_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  if (!is_ascii_alnum(id.front()) || !is_ascii_alnum(id.back())) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

// Tells whether the name is recognized, not whether this host offers it; available_permission
// decides that. The 8 is the length of "network:".
bool valid_permission(std::string_view permission) {
  if (std::find(KNOWN_PERMISSIONS.begin(), KNOWN_PERMISSIONS.end(), permission) != KNOWN_PERMISSIONS.end()) return true;
  if (permission.starts_with("network:")) return valid_network_permission(permission.substr(8));
  return false;
}

// A subset of KNOWN_PERMISSIONS. A network permission can pass valid_permission but is not in this
// set, so validate_manifest refuses it with the availability message.
bool available_permission(std::string_view p) {
  return p == "notifications" || p == "storage.plugin" || p == "workspace.read" || p == "workspace.write";
}

bool safe_entrypoint_path(std::string_view path) {
  if (path.empty() || path.size() > 512) return false;
  // The loop below splits at '/' only, so a backslash could hide a ".." from it on a platform that
  // also separates paths that way.
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  // The loop skips empty segments, so the empty one before a leading slash has to be refused here.
  if (path.front() == '/') return false;
  if (path == ".vorne-state.json") return false;
  auto segments = split(path, '/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto seg = segments[i];
    if (seg.empty()) continue;
    if (seg == ".") {
      if (i == 0) return false;  // a leading "./" is not a plain name
      continue;
    }
    // Refused wherever it stands, even in "ui/../main.js", which would resolve inside the package.
    if (seg == "..") return false;
  }
  return true;
}

// Looser than semantic_version: later parts are ignored and a leading '+' or zeros are allowed, so
// "1.+2.03.9" gives {1, 2, 3}. semantic_version does not bound the number of digits, so a version
// it accepts can still overflow and give nullopt here.
std::optional<std::array<std::uint64_t, 3>> semver_tuple(std::string_view version) {
  auto parts = split(version.substr(0, version.find('-')), '.');
  if (parts.size() < 3) return std::nullopt;
  std::array<std::uint64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto p = parts[i];
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    if (p.empty() || !std::all_of(p.begin(), p.end(), is_ascii_digit)) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : p) {
      // Tests before multiplying, because unsigned arithmetic would wrap silently. With v =
      // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and is kept, while a 6
      // lowers the bound to 1844674407370955160 and is refused.
      if (v > (UINT64_MAX - std::uint64_t(c - '0')) / 10) return std::nullopt;
      v = v * 10 + std::uint64_t(c - '0');
    }
    out[i] = v;
  }
  return out;
}

// Unknown members are refused first, so a misspelled optional member such as "acent" is reported
// instead of passing unnoticed. Optional members may be absent, but a null fails their type test.
Status validate_app_contribution(const nlohmann::json& value) {
  if (!value.is_object()) return fail("app contribution must be an object");
  if (auto r = reject_unknown(value, {"id", "name", "description", "accent", "window"}, "app contribution"); !r)
    return r;
  auto id = string_field(value, "id", 128);
  if (!id) return fail(id.error());
  if (!valid_contribution_id(*id)) return fail("app contribution.id is invalid");
  if (auto name = string_field(value, "name", 120); !name) return fail(name.error());
  if (auto d = value.find("description"); d != value.end() && !string_of(*d, 0, 240))
    return fail("app contribution.description must be a string of at most 240 characters");
  if (auto a = value.find("accent"); a != value.end()) {
    static const std::array<std::string_view, 5> accents = {"cyan", "green", "yellow", "violet", "magenta"};
    if (!a->is_string() ||
        std::find(accents.begin(), accents.end(), a->get_ref<const std::string&>()) == accents.end())
      return fail("app contribution.accent is not supported");
  }
  // The window is optional, and so are its four members: an empty object passes.
  auto w = value.find("window");
  if (w == value.end()) return {};
  if (!w->is_object()) return fail("app contribution.window must be an object");
  if (auto r = reject_unknown(*w, {"title", "subtitle", "width", "height"}, "app contribution.window"); !r) return r;
  if (auto t = w->find("title"); t != w->end() && !string_of(*t, 1, 80))
    return fail("app contribution.window.title is invalid");
  if (auto t = w->find("subtitle"); t != w->end() && !string_of(*t, 0, 80))
    return fail("app contribution.window.subtitle is invalid");
  for (const char* key : {"width", "height"}) {
    if (auto d = w->find(key); d != w->end() && !window_dimension(*d))
      return fail(std::string("app contribution.window.") + key + " must be between 320 and 2400");
  }
  return {};
}

// `app_ids` must already hold the ids of the manifest's apps, or a valid reference is reported as
// unknown.
Status validate_command_contribution(const nlohmann::json& value, const std::set<std::string>& app_ids) {
  if (!value.is_object()) return fail("command contribution must be an object");
  if (auto r = reject_unknown(value, {"id", "title", "app", "keywords"}, "command contribution"); !r) return r;
  auto id = string_field(value, "id", 128);
  if (!id) return fail(id.error());
  if (!valid_contribution_id(*id)) return fail("command contribution.id is invalid");
  if (auto t = string_field(value, "title", 120); !t) return fail(t.error());
  auto app = string_field(value, "app", 128);
  if (!app) return fail(app.error());
  if (!app_ids.contains(*app)) return fail("command contribution.app references unknown app " + *app);
  auto k = value.find("keywords");
  if (k == value.end()) return {};
  if (!k->is_array()) return fail("command contribution.keywords must be an array");
  // 20 keywords pass and 21 fail. An empty list passes, and repeated words are not looked for.
  if (k->size() > 20) return fail("command contribution.keywords is invalid");
  for (const auto& word : *k)
    if (!string_of(word, 1, 40)) return fail("command contribution.keywords is invalid");
  return {};
}

Status validate_manifest(const PluginManifest& m) {
  if (!valid_id(m.id)) return fail("manifest.id is invalid");
  if (is_blank(m.name) || m.name.size() > 120) return fail("manifest.name is invalid");
  if (!semantic_version(m.version)) return fail("manifest.version must be semantic version x.y.z");
  if (m.apiVersion != "1") return fail("manifest.apiVersion must be 1");
  if (is_blank(m.publisher) || m.publisher.size() > 120) return fail("manifest.publisher is invalid");
  if (is_blank(m.engines.vorne) || m.engines.vorne.size() > 120) return fail("manifest.engines.vorne is invalid");
  if (m.entrypoints) {
    // `*path` is the optional and `**path` its string, so an entrypoint that was not given is
    // skipped.
    for (const auto* path : {&m.entrypoints->background, &m.entrypoints->ui})
      if (*path && !safe_entrypoint_path(**path)) return fail("unsafe package entrypoint: " + **path);
    if (!m.entrypoints->background && !m.entrypoints->ui)
      return fail("manifest.entrypoints must declare background or ui");
  }
  for (const auto& event : m.activationEvents) {
    // The offsets 6 and 10 are the lengths of "onApp:" and "onCommand:". The id is checked for
    // form only, not against the declared contributions.
    bool ok = event == "onStartup" ||
              (event.starts_with("onApp:") && valid_contribution_id(std::string_view(event).substr(6))) ||
              (event.starts_with("onCommand:") && valid_contribution_id(std::string_view(event).substr(10)));
    if (!ok) return fail("unsupported activation event: " + event);
  }
  for (const auto& [key, value] : m.dependencies)
    if (!valid_id(key) || is_blank(value) || value.size() > 120) return fail("invalid dependency: " + key);
  std::set<std::string> seen;
  for (const auto& p : m.permissions) {
    if (!valid_permission(p)) return fail("unknown or invalid permission: " + p);
    if (!available_permission(p)) return fail("permission is not available in this host build: " + p);
    if (!seen.insert(p).second) return fail("duplicated permission: " + p);
  }
  // Waits until the loop has collected the whole set, so the two permissions may be listed in
  // either order.
  if (seen.contains("workspace.write") && !seen.contains("workspace.read"))
    return fail("workspace.write requires workspace.read");
  if (m.contributes.apps.size() > 8 || m.contributes.commands.size() > 64)
    return fail("manifest contribution limit exceeded");
  std::set<std::string> app_ids;
  for (const auto& app : m.contributes.apps) {
    if (auto r = validate_app_contribution(app); !r) return r;
    // operator[] on a const json needs the key to exist, and get_ref needs a string. The
    // validation just above guarantees both, so it must stay first.
    const auto& id = app["id"].get_ref<const std::string&>();
    if (!app_ids.insert(id).second) return fail("duplicated app contribution: " + id);
  }
  std::set<std::string> command_ids;
  for (const auto& command : m.contributes.commands) {
    if (auto r = validate_command_contribution(command, app_ids); !r) return r;
    const auto& id = command["id"].get_ref<const std::string&>();
    if (!command_ids.insert(id).second) return fail("duplicated command contribution: " + id);
  }
  // These lists are read and written back like the others, but here they must be empty.
  const std::array<std::pair<const char*, const std::vector<nlohmann::json>*>, 5> closed = {{
      {"views", &m.contributes.views},
      {"settings", &m.contributes.settings},
      {"statusItems", &m.contributes.statusItems},
      {"fileHandlers", &m.contributes.fileHandlers},
      {"aiTools", &m.contributes.aiTools},
  }};
  for (const auto& [key, list] : closed)
    if (!list->empty()) return fail(std::string("manifest.contributes.") + key + " is not available in this host build");
  // A background entrypoint alone is not enough for apps. Commands fall under the same rule, since
  // each must name a declared app.
  if (!m.contributes.apps.empty() && (!m.entrypoints || !m.entrypoints->ui))
    return fail("app contributions require entrypoints.ui");
  return {};
}

}  // namespace plugin_runtime
