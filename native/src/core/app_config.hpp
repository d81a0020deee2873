#pragma once
// The application's fixed configuration: product metadata, the one window, the page's
// content-security policy, the asset protocol's scope and the grants for the shell's own
// operations. Everything is decided at build time.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_paths.hpp"

namespace app_config {

inline constexpr std::string_view PRODUCT_NAME = "Vorne Davaduru";
inline constexpr std::string_view VERSION = "0.1.0";
inline constexpr std::string_view DESCRIPTION = "Vorne Davaduru \u2014 personal workstation";
inline constexpr std::string_view PACKAGE_NAME = "vorne-terminal";
inline constexpr std::string_view IDENTIFIER = app_paths::IDENTIFIER;
inline constexpr std::string_view AUTHOR = "Vorne Davaduru developers";

struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = PRODUCT_NAME;
  int width = 1400, height = 900;
  int min_width = 800, min_height = 500;
};
inline constexpr WindowConfig WINDOW{};

// The default window icon: 32 x 32 pixels of straight RGBA, rows top to bottom (4,096 bytes).
inline constexpr int WINDOW_ICON_SIZE = 32;
std::span<const unsigned char> window_icon_rgba();

// The page's origin and address on the app scheme.
inline constexpr std::string_view APP_SCHEME = "vorne";
inline constexpr std::string_view APP_ORIGIN = "vorne://app";
inline constexpr std::string_view APP_URL = "vorne://app/index.html";
inline constexpr std::string_view ASSET_SCHEME = "asset";

// A development build (its desktop module) loads the page from the development server on the
// loopback interface instead, and gives that origin's top frame the command channel.
inline constexpr std::string_view DEV_SERVER_ORIGIN = "http://127.0.0.1:1420";
inline constexpr std::string_view DEV_SERVER_URL = "http://127.0.0.1:1420/";
// The address the window loads, and whether a URL lies in the page's own origin.
std::string_view start_url(bool development);
bool is_page_url(std::string_view url, bool development);

// The policy source that allows the design studio's inline preview bootstrap.
std::string_view preview_bootstrap_hash();

// The policy sent with an HTML page (the development one with the development server's page):
// the configured directives with `script_sources` (the table's script hashes and the page's
// inline hashes) appended to "script-src".
std::string content_security_policy(bool development, const std::vector<std::string_view>& script_sources);
// Whether `sent` is that policy with nothing but 'sha256-' sources appended to "script-src".
bool is_configured_policy(std::string_view sent, bool development);

// Whether the page may call the shell's operation "plugin:<group>|<operation>".
bool operation_allowed(std::string_view group, std::string_view operation);
size_t granted_operation_count();

// The opener's URL operations take only mail, telephone, http and https links.
bool opener_url_allowed(std::string_view url);

// The asset scope, on canonical paths: files below the data folder's assets, wallpapers,
// characters, scanlark and command-center folders (also under a nested identifier folder).
std::vector<std::string> asset_scope_patterns();
bool asset_scope_allows(const std::filesystem::path& canonical);

// An answer of the asset scheme.
struct AssetResponse {
  int status = 200;
  std::string mime = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// `uri_path` is the request's path ("/" + the percent-encoded absolute file path);
// `range` the Range header when present.
AssetResponse serve_asset(std::string_view uri_path, std::optional<std::string_view> range);

// Percent-decoding of one URL component; nothing for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace app_config
