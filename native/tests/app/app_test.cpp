// The application's configuration (policy, grants, opener, asset protocol) and the start-up
// and exit steps that stand in for later subsystems.
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <sstream>

#include "app/app.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/embedded_assets.hpp"
#include "plugins/plugin_runtime.hpp"
#include "scanlark/scanlark_website.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using test_support::write_file;

namespace {

std::map<std::string, std::string> directives(const std::string& policy) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < policy.size()) {
    size_t end = policy.find("; ", start);
    if (end == std::string::npos) end = policy.size();
    auto d = policy.substr(start, end - start);
    auto space = d.find(' ');
    out[d.substr(0, space)] = d.substr(space + 1);
    start = end + 2;
  }
  return out;
}

std::string header(const app_config::AssetResponse& r, const std::string& name) {
  for (auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

std::string url_of(const fs::path& p) {
  std::string out = "/";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += char(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

// The policy as (directive, source tokens) in the order sent.
using Tokens = std::vector<std::pair<std::string, std::vector<std::string>>>;
Tokens tokens(const std::string& policy) {
  Tokens out;
  std::istringstream directives_in(policy);
  for (std::string d; std::getline(directives_in, d, ';');) {
    std::istringstream words(d);
    std::string name, w;
    words >> name;
    std::vector<std::string> list;
    while (words >> w) list.push_back(w);
    out.push_back({name, list});
  }
  return out;
}

// The script-src source of the preview bootstrap, as openssl computes it from the file.
std::string bootstrap_source() {
  auto r = test_support::run(
      {"bash", "-c", "openssl dgst -sha256 -binary \"$1\" | base64 -w0", "-", test_paths::PREVIEW_BOOTSTRAP});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return "'sha256-" + r.out + "'";
}

TEST(AppConfig, ReleaseAndDevelopmentPoliciesAreTheConfiguredTokens) {
  auto boot = bootstrap_source();
  ASSERT_EQ(boot.size(), 53u);
  EXPECT_EQ(app_config::preview_bootstrap_hash(), boot);
  auto shared = [&](std::vector<std::string> connect) {
    std::vector<std::string> img = {"'self'", "asset:", "http://asset.localhost", "blob:", "data:", "https:"};
    return Tokens{
        {"base-uri", {"'none'"}},
        {"connect-src", connect},
        {"default-src", {"'self'", "customprotocol:", "asset:"}},
        {"font-src", {"'self'", "data:", "https://fonts.gstatic.com"}},
        {"form-action", {"'none'"}},
        {"frame-src", {"http:", "https:", "about:", "blob:"}},
        {"img-src", img},
        {"media-src", img},
        {"object-src", {"'none'"}},
        {"script-src", {"'self'", "blob:", "'unsafe-eval'", boot}},
        {"style-src", {"'self'", "'unsafe-inline'", "https://fonts.googleapis.com"}},
        {"worker-src", {"'self'", "blob:"}},
    };
  };
  EXPECT_EQ(tokens(app_config::content_security_policy(false, {})),
            shared({"'self'", "blob:", "asset:", "http://asset.localhost", "ipc:", "http://ipc.localhost",
                    "https://huggingface.co", "https://*.huggingface.co", "https://*.hf.co",
                    "https://*.xethub.hf.co"}));
  EXPECT_EQ(tokens(app_config::content_security_policy(true, {})),
            shared({"'self'", "blob:", "asset:", "ipc:", "http://ipc.localhost", "http:", "https:", "ws:", "wss:"}));
}

TEST(AppConfig, PolicyHasTwelveDirectivesAndAppendsScriptSources) {
  auto release = directives(app_config::content_security_policy(false, {"'sha256-a'", "'sha256-b'"}));
  auto dev = directives(app_config::content_security_policy(true, {}));
  EXPECT_EQ(release.size(), 12u);
  EXPECT_EQ(dev.size(), 12u);
  EXPECT_EQ(release["script-src"],
            "'self' blob: 'unsafe-eval' " + std::string(app_config::preview_bootstrap_hash()) + " 'sha256-a' 'sha256-b'");
  EXPECT_EQ(release["default-src"], "'self' customprotocol: asset:");
  EXPECT_EQ(release["object-src"], "'none'");
  // Only the development policy reaches arbitrary hosts.
  EXPECT_EQ(release["connect-src"].find("http: "), std::string::npos);
  EXPECT_NE(dev["connect-src"].find("http: https: ws: wss:"), std::string::npos);
  for (auto& [name, value] : release)
    if (name != "connect-src" && name != "script-src") EXPECT_EQ(value, dev[name]) << name;
}

TEST(AppConfig, DevelopmentBuildLoadsTheLoopbackServerAndOwnsOnlyItsOrigin) {
  EXPECT_EQ(app_config::start_url(false), "vorne://app/index.html");
  EXPECT_EQ(app_config::start_url(true), "http://127.0.0.1:1420/");
  struct Case {
    std::string_view url;
    bool release, development;
  } cases[] = {
      {"vorne://app/index.html", true, false},
      {"vorne://app/assets/x.js?v=1", true, false},
      {"vorne://apple/index.html", false, false},
      {"http://127.0.0.1:1420/", false, true},
      {"http://127.0.0.1:1420/src/main.tsx", false, true},
      {"http://127.0.0.1:1420", false, false},
      {"http://127.0.0.1:14200/", false, false},
      {"http://127.0.0.1:1420.evil.test/", false, false},
      {"http://127.0.0.1:1420@evil.test/", false, false},
      {"http://localhost:1420/", false, false},
      {"https://127.0.0.1:1420/", false, false},
      {"about:blank", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(app_config::is_page_url(c.url, false), c.release) << c.url;
    EXPECT_EQ(app_config::is_page_url(c.url, true), c.development) << c.url;
  }
}

TEST(AppConfig, DevelopmentPageMustCarryTheDevelopmentPolicy) {
  std::string dev = app_config::content_security_policy(true, {});
  std::string hash = "'sha256-" + std::string(43, 'A') + "='";
  std::string with_inline = app_config::content_security_policy(true, {hash, hash});
  std::string release = app_config::content_security_policy(false, {});
  auto replaced = [](std::string s, std::string_view from, std::string_view to) {
    return s.replace(s.find(from), from.size(), to);
  };
  EXPECT_TRUE(app_config::is_configured_policy(dev, true));
  EXPECT_TRUE(app_config::is_configured_policy(with_inline, true));
  EXPECT_FALSE(app_config::is_configured_policy(release, true));
  EXPECT_FALSE(app_config::is_configured_policy("", true));
  EXPECT_FALSE(app_config::is_configured_policy(dev + "; sandbox", true));
  EXPECT_FALSE(app_config::is_configured_policy(replaced(dev, "'unsafe-eval'", "'unsafe-eval' 'unsafe-inline'"), true));
  EXPECT_FALSE(app_config::is_configured_policy(app_config::content_security_policy(true, {"'sha256-x'"}), true));
  EXPECT_FALSE(app_config::is_configured_policy(replaced(dev, "object-src 'none'", "object-src *"), true));
}

// A PNG decoder that is not ours (Python's zlib with the standard row filters) prints
// "WIDTHxHEIGHT HEX-RGBA" for an 8-bit RGBA file.
const char* png_peer = R"PY(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat = 8, b''
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b'IHDR':
        w, h, depth, colour = struct.unpack('>IIBB', body[:10])
        assert (depth, colour) == (8, 6)
    elif kind == b'IDAT':
        idat += body
    pos += 12 + n
raw, rows, stride = zlib.decompress(idat), [], w * 4
prev = bytearray(stride)
for y in range(h):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - 4] if i >= 4 else 0
        b, c = prev[i], (prev[i - 4] if i >= 4 else 0)
        p = a + b - c
        pred = [0, a, b, (a + b) // 2,
                a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else (b if abs(p - b) <= abs(p - c) else c)][f]
        line[i] = (line[i] + pred) & 255
    rows.append(bytes(line))
    prev = line
print('%dx%d %s' % (w, h, b''.join(rows).hex()))
)PY";

std::string hex(std::span<const unsigned char> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(AppConfig, CompiledInWindowIconIsTheDecoded32PixelPng) {
  auto rgba = app_config::window_icon_rgba();
  ASSERT_EQ(rgba.size(), 4096u);
  auto r = test_support::run({"python3", "-c", png_peer, std::string(test_paths::ICONS) + "/32x32.png"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "32x32 " + hex(rgba) + "\n");
  // Not a blank square: transparent corners, an opaque middle.
  EXPECT_EQ(rgba[3], 0);
  EXPECT_EQ(rgba[(16 * 32 + 16) * 4 + 3], 255);

  // The bundle's other sizes, and the .ico / .icns directories of PNG entries.
  for (auto [file, size] : std::vector<std::pair<std::string, int>>{{"128x128.png", 128}, {"128x128@2x.png", 256}}) {
    auto p = test_support::run({"python3", "-c", png_peer, std::string(test_paths::ICONS) + "/" + file});
    ASSERT_EQ(p.exit_code, 0) << file << p.err;
    EXPECT_EQ(p.out.substr(0, p.out.find(' ')), std::to_string(size) + "x" + std::to_string(size)) << file;
  }
  auto ico = test_support::read_file(std::string(test_paths::ICONS) + "/icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
  auto icns = test_support::read_file(std::string(test_paths::ICONS) + "/icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ((size_t(uint8_t(icns[4])) << 24 | size_t(uint8_t(icns[5])) << 16 | size_t(uint8_t(icns[6])) << 8 | uint8_t(icns[7])),
            icns.size());
}

TEST(AppConfig, GrantsAllowOnlyTheListedOperations) {
  EXPECT_EQ(app_config::granted_operation_count(), 105u);  // the listed 104 and the database batch
  struct Case {
    const char* group;
    const char* op;
    bool allowed;
  };
  for (auto c : std::vector<Case>{{"window", "set_size", true},
                                  {"window", "internal_toggle_maximize", true},
                                  {"window", "set_position", false},
                                  {"window", "close", false},
                                  {"window", "hide", false},
                                  {"window", "set_fullscreen", false},
                                  {"window", "set_always_on_top", false},
                                  {"global-shortcut", "register", false},
                                  {"fs", "read_file", false},
                                  {"shell", "execute", false},
                                  {"http", "fetch", false},
                                  {"sql", "load", true},
                                  {"sql", "batch", true},
                                  {"sql", "drop", false},
                                  {"dialog", "message", true},
                                  {"opener", "open_url", true},
                                  {"path", "resolve_directory", true},
                                  {"event", "listen", true}}) {
    EXPECT_EQ(app_config::operation_allowed(c.group, c.op), c.allowed) << c.group << "|" << c.op;
  }
}

TEST(AppConfig, OpenerTakesOnlyMailTelephoneAndWebLinks) {
  for (auto url : {"https://example.org/a?b", "http://localhost:3000", "mailto:a@b.c", "tel:+123", "HTTPS://X.ORG"})
    EXPECT_TRUE(app_config::opener_url_allowed(url)) << url;
  for (auto url : {"file:///etc/passwd", "javascript:alert(1)", "vorne://app/index.html", "asset://localhost/x",
                   "ftp://x.org", "https:", "http:relative", "https://x.org/a b", "", "data:text/html,x"})
    EXPECT_FALSE(app_config::opener_url_allowed(url)) << url;
}

TEST(AppConfig, AssetProtocolServesOnlyCanonicalPathsInsideTheScope) {
  auto data = app_paths::data_dir();
  write_file(data / "wallpapers/w.png", "wallpaper");
  write_file(data / "assets/sub/a.bin", "0123456789");
  write_file(data / std::string(app_config::IDENTIFIER) / "scanlark/t.png", "thumb");
  write_file(data / "plugins/p.vorne-plugin/index.js", "plugin code");
  write_file(data / "vorne.db", "database");
  auto outside = test_support::fresh_dir("outside");
  write_file(outside / "secret.txt", "secret");
  fs::create_directories(data / "characters");
  fs::create_directory_symlink(outside, data / "characters/link");
  fs::create_symlink(outside / "secret.txt", data / "assets/secret-link.txt");

  struct Case {
    std::string uri;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {url_of(data / "wallpapers/w.png"), 200, "wallpaper"},
      {url_of(data / "assets/sub/a.bin"), 200, "0123456789"},
      {url_of(data / std::string(app_config::IDENTIFIER) / "scanlark/t.png"), 200, "thumb"},
      // Slashes left unencoded work too.
      {"/" + (data / "assets/sub/a.bin").string(), 200, "0123456789"},
      {url_of(data / "plugins/p.vorne-plugin/index.js"), 403, ""},
      {url_of(data / "vorne.db"), 403, ""},
      {url_of(data / "assets"), 403, ""},
      {url_of(outside / "secret.txt"), 403, ""},
      {url_of(data / "assets/../vorne.db"), 403, ""},
      {url_of(data / "assets") + "%2F..%2Fvorne.db", 403, ""},
      {url_of(data / "assets") + "%2F%2e%2e%2Fvorne.db", 403, ""},
      {url_of(data / "assets") + "%2F.%2Fsub%2Fa.bin", 403, ""},
      {url_of(data / "assets") + "%5C..%5Cvorne.db", 403, ""},
      {url_of(data / "assets") + "%2Fsub%2Fa.bin%00.png", 403, ""},
      {url_of(data / "characters/link/secret.txt"), 403, ""},
      {url_of(data / "assets/secret-link.txt"), 403, ""},
      {url_of(data / "assets/missing.png"), 403, ""},
      {"/relative%2Fpath", 400, ""},
      {"/%zz", 400, ""},
  };
  for (auto& c : cases) {
    auto r = app_config::serve_asset(c.uri, std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.uri;
    if (c.status == 200) EXPECT_EQ(r.body, c.body) << c.uri;
    else EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.uri;
  }
}

TEST(AppConfig, AssetRangesAnswerPartialContent) {
  auto file = app_paths::data_dir() / "assets/range.bin";
  write_file(file, "0123456789");
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  for (auto& c : std::vector<Case>{{"bytes=2-5", 206, "2345", "bytes 2-5/10"},
                                   {"bytes=7-", 206, "789", "bytes 7-9/10"},
                                   {"bytes=-3", 206, "789", "bytes 7-9/10"},
                                   {"bytes=8-100", 206, "89", "bytes 8-9/10"},
                                   {"bytes=10-", 416, "", "bytes */10"},
                                   {"bytes=0-1,4-5", 200, "0123456789", ""},
                                   {"items=1-2", 200, "0123456789", ""}}) {
    auto r = app_config::serve_asset(url_of(file), c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.status != 416) EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(header(r, "Content-Range"), c.content_range) << c.range;
  }
}

TEST(AppStartup, ReconcileMarksRunningRipsAsInterrupted) {
  auto dir = test_support::fresh_dir("scanlark");
  auto db = dir / "vorne.db";
  auto r = test_support::run(
      {"sqlite3", db.string(),
       "CREATE TABLE scanlark_websites (id TEXT PRIMARY KEY, status TEXT, error TEXT, updated_at INTEGER);"
       "INSERT INTO scanlark_websites VALUES ('a','running',NULL,1),('b','done',NULL,1),('c','running','x',1);"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  scanlark_website::reconcile_on_boot(db);
  r = test_support::run({"sqlite3", db.string(), "SELECT id, status, error, updated_at > 1 FROM scanlark_websites ORDER BY id"});
  EXPECT_EQ(r.out, "a|error|interrupted by restart|1\nb|done||0\nc|error|interrupted by restart|1\n");
  // A first start has no database: nothing is created.
  scanlark_website::reconcile_on_boot(dir / "none.db");
  EXPECT_FALSE(fs::exists(dir / "none.db"));
}

TEST(AppExit, ShutdownRemovesThePluginMarkerAndRunsEveryStep) {
  write_file(plugin_runtime::plugin_dir() / "startup-pending.json", "{}");
  std::vector<std::string> order;
  app::add_shutdown_step("first", [&] { order.push_back("first"); });
  app::add_shutdown_step("broken", [&] {
    order.push_back("broken");
    throw std::runtime_error("boom");
  });
  app::add_shutdown_step("last", [&] { order.push_back("last"); });
  app::run_shutdown();
  EXPECT_FALSE(fs::exists(plugin_runtime::plugin_dir() / "startup-pending.json"));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "broken", "last"}));
  app::run_shutdown();  // nothing left to remove is fine
}
