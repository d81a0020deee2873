/*
 * Decides what the page may load, call and open, and serves stored files to it. The tables are
 * constant, and the policy check rebuilds its text from the same table as the policy itself, so
 * the two stay in step. An asset request is decoded, tested for dot components, made canonical and
 * matched against the allowed folders, in that order, before the file is opened. A refused asset
 * request is an ordinary response with an error status.
 */
#include "core/app_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "preview_bootstrap_hash.hpp"
#include "window_icon.hpp"

namespace app_config {

static_assert(generated::WINDOW_ICON_SIZE == WINDOW_ICON_SIZE);
// Four bytes a pixel: room for 1024 pixels, such as 32 by 32.
static_assert(sizeof generated::WINDOW_ICON_RGBA == 4096);

// A view of static data, valid for the whole run; the caller frees nothing.
std::span<const unsigned char> window_icon_rgba() { return generated::WINDOW_ICON_RGBA; }
namespace {

// One entry of the content security policy. A development text replaces the release text, it is
// not added to it.
struct Directive {
  std::string_view name;
  std::string_view release;
  std::string_view development;  // empty: same as release
};

// Hosts of the model hub the in-page inference runtime downloads from, and of the web fonts.
constexpr Directive directives[] = {
    {"base-uri", "'none'", ""},
    {"connect-src",
     "'self' blob: asset: http://asset.localhost ipc: http://ipc.localhost https://huggingface.co "
     "https://*.huggingface.co https://*.hf.co https://*.xethub.hf.co",
     "'self' blob: asset: ipc: http://ipc.localhost http: https: ws: wss:"},
    {"default-src", "'self' customprotocol: asset:", ""},
    {"font-src", "'self' data: https://fonts.gstatic.com", ""},
    {"form-action", "'none'", ""},
    {"frame-src", "http: https: about: blob:", ""},
    {"img-src", "'self' asset: http://asset.localhost blob: data: https:", ""},
    {"media-src", "'self' asset: http://asset.localhost blob: data: https:", ""},
    {"object-src", "'none'", ""},
    // The preview bootstrap's hash follows (both policies).
    {"script-src", "'self' blob: 'unsafe-eval'", ""},
    {"style-src", "'self' 'unsafe-inline' https://fonts.googleapis.com", ""},
    {"worker-src", "'self' blob:", ""},
};

// The operations the page may call, by group. Built on the first call and constant from then on;
// what is not listed is refused by operation_allowed.
const std::map<std::string_view, std::set<std::string_view>>& grants() {
  static const std::map<std::string_view, std::set<std::string_view>> g = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
        "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "set_size", "set_toolkit_colors", "theme", "title"}},
      {"dialog", {"message", "open", "save"}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
      // "batch" is the all-or-nothing form of several writes that the page's database layer needs.
      {"sql", {"batch", "close", "execute", "load", "select"}},
  };
  return g;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

AssetResponse refuse(int status, std::string text) {
  AssetResponse r;
  r.status = status;
  r.mime = "text/plain";
  r.body = std::move(text);
  // The page must be able to read the refusal's status rather than see a network error.
  r.headers.push_back({"Access-Control-Allow-Origin", "*"});
  return r;
}

// An empty path stands for any failure, a missing file included, so callers must test for it
// before comparing.
std::filesystem::path canonical_or_empty(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? std::filesystem::path() : c;
}

// Parses one "bytes=" range against a file of `size` bytes; false for a form we do not
// serve partially (several ranges, garbage), which then gets the whole file.
enum class Range { Whole, Part, Unsatisfiable };
// `first` and `last` are inclusive and are set only when the result is Part. Of 1000 bytes,
// "bytes=200-299" gives 200 and 299, and "bytes=900-" gives 900 and 999.
Range parse_range(std::string_view header, uint64_t size, uint64_t& first, uint64_t& last) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  header = trim(header);
  if (!starts_with(header, "bytes=")) return Range::Whole;
  auto spec = trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return Range::Whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return Range::Whole;
  auto a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  auto number = [](std::string_view s, uint64_t& out) {
    // Eighteen digits always fit in 64 bits, so the sum below cannot overflow; a longer number
    // counts as garbage.
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + uint64_t(c - '0');
    }
    return true;
  };
  uint64_t x = 0, y = 0;
  if (a.empty()) {  // suffix: the last y bytes
    if (!number(b, y)) return Range::Whole;
    // Tested before the subtraction below, as an empty file has no last byte.
    if (y == 0 || size == 0) return Range::Unsatisfiable;
    // A suffix longer than the file means all of it: "bytes=-500" of 200 bytes gives 0 to 199.
    first = y >= size ? 0 : size - y;
    last = size - 1;
    return Range::Part;
  }
  if (!number(a, x)) return Range::Whole;
  // Once the start is past the end, the second number is not looked at.
  if (x >= size) return Range::Unsatisfiable;
  if (b.empty()) {
    last = size - 1;
  } else {
    // A reversed range such as "bytes=500-200" is treated as garbage and gets the whole file.
    if (!number(b, y) || y < x) return Range::Whole;
    last = std::min(y, size - 1);
  }
  first = x;
  return Range::Part;
}

// True only when all `count` bytes were read. After a failure `out` still has the full length, so
// its content must be thrown away.
bool read_at(int fd, uint64_t offset, uint64_t count, std::string& out) {
  out.resize(count);
  uint64_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, out.data() + done, count - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance because it was shortened after its size was
    // taken.
    if (n <= 0) return false;
    done += uint64_t(n);
  }
  return true;
}

}  // namespace

// Joins the table's entries with "; " in table order, which is_configured_policy relies on. The
// preview hash and the caller's script sources go at the end of "script-src" and nowhere else.
std::string content_security_policy(bool development, const std::vector<std::string_view>& script_sources) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    out += ' ';
    out += development && !d.development.empty() ? d.development : d.release;
    if (d.name == "script-src") {
      out += ' ';
      out += generated::PREVIEW_BOOTSTRAP_HASH;
      for (auto s : script_sources) {
        out += ' ';
        out += s;
      }
    }
  }
  return out;
}

// Accepts the policy this program builds, with any number of SHA-256 script hashes added at the
// end of "script-src". A change anywhere else, even of order or spacing, is refused.
bool is_configured_policy(std::string_view sent, bool development) {
  std::string expected = content_security_policy(development, {});
  std::string_view want = expected;
  constexpr std::string_view script = "script-src ";
  auto at = want.find(script);
  // "script-src" must not be the last entry of the table: there would be no "; " after it, and the
  // second substr below would throw.
  auto end = want.find("; ", at);
  // Everything before the end of "script-src" and everything after it must match exactly.
  auto head = want.substr(0, end), tail = want.substr(end);
  // The length is tested first, so head and tail cannot overlap in `sent` and the subtraction
  // cannot wrap.
  if (sent.size() < want.size() || sent.substr(0, head.size()) != head ||
      sent.substr(sent.size() - tail.size()) != tail)
    return false;
  auto extra = sent.substr(head.size(), sent.size() - head.size() - tail.size());
  // " 'sha256-<44 Base64 characters>'" repeated.
  constexpr size_t item = 1 + 8 + 44 + 1;
  // An item is 54 characters, so no extra text passes, 108 characters may be two hashes, and 60
  // are refused at once.
  if (extra.size() % item != 0) return false;
  for (size_t i = 0; i < extra.size(); i += item) {
    auto s = extra.substr(i, item);
    // A SHA-256 digest is 32 bytes, which Base64 writes as 43 characters and one '='. The loop
    // below checks those 43, so no quote or semicolon can slip in.
    if (s.substr(0, 9) != " 'sha256-" || s.back() != '\'' || s[item - 2] != '=') return false;
    for (char c : s.substr(9, 43))
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

std::string_view start_url(bool development) { return development ? DEV_SERVER_URL : APP_URL; }

bool is_page_url(std::string_view url, bool development) {
  // The origin followed by "/": "http://127.0.0.1:1420.evil" or "...:1420@host" are other origins.
  std::string origin(development ? DEV_SERVER_ORIGIN : APP_ORIGIN);
  // With the slash in the comparison, the bare origin without one is not a page URL either.
  origin += '/';
  return url.substr(0, origin.size()) == origin;
}

std::string_view preview_bootstrap_hash() { return generated::PREVIEW_BOOTSTRAP_HASH; }

// An unknown group is refused like an unknown operation. Names must match exactly, case included.
bool operation_allowed(std::string_view group, std::string_view operation) {
  auto it = grants().find(group);
  return it != grants().end() && it->second.contains(operation);
}

// Counts pairs of group and operation, so "set_icon" counts once for the menu and once for the
// tray.
size_t granted_operation_count() {
  size_t n = 0;
  for (auto& [g, ops] : grants()) n += ops.size();
  return n;
}

// Web, mail and telephone links only; other schemes, such as "file:", fall through to the refusal.
// Spaces and control characters are refused anywhere in the text.
bool opener_url_allowed(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  std::string low;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  // Schemes ignore case, so "HTTPS:" is lowered before the comparison; the rest of the URL is left
  // alone.
  for (char c : url.substr(0, colon + 1)) low += char(std::tolower(static_cast<unsigned char>(c)));
  std::string rest(url.substr(colon + 1));
  if (low == "mailto:" || low == "tel:") return true;
  if ((low == "http:" || low == "https:") && starts_with(rest, "//") && rest.size() > 2) return true;
  return false;
}

std::vector<std::string> asset_scope_patterns() {
  std::string app = app_paths::data_dir().string();
  std::string id(IDENTIFIER);
  std::vector<std::string> out;
  for (std::string_view folder : {"assets", "wallpapers", "characters", "scanlark", "command-center"}) {
    out.push_back(app + "/" + std::string(folder) + "/**");
    out.push_back(app + "/" + id + "/" + std::string(folder) + "/**");
  }
  return out;
}

// Compares text only, so the caller must pass a path whose links and dots are already resolved.
bool asset_scope_allows(const std::filesystem::path& canonical) {
  // The data folder itself may be reached through a symlink; compare canonical forms.
  auto base = canonical_or_empty(app_paths::data_dir());
  if (base.empty()) return false;
  std::string path = canonical.string();
  for (auto& pattern : asset_scope_patterns()) {
    // Every pattern is "<folder>/**": anything strictly below that folder.
    std::string folder = pattern.substr(0, pattern.size() - 3);
    // Moves the folder over to the canonical base: with data folder /d linked to /e, "/d/assets"
    // becomes "/e/assets/".
    std::string relative = folder.substr(app_paths::data_dir().string().size());
    std::string root = base.string() + relative + "/";
    // The slash at the end of the root keeps out a neighbour such as "assets2", and the length
    // test keeps out the folder itself.
    if (path.size() > root.size() && starts_with(path, root)) return true;
  }
  return false;
}

// Decodes once only: "%2F" becomes a slash, while "%252F" becomes the text "%2F". A plus sign
// stays as it is.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there, so "%4" at the end makes the whole text invalid.
    if (i + 2 >= text.size()) return std::nullopt;
    int h = hex(text[i + 1]), l = hex(text[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out += char(h * 16 + l);
    i += 2;
  }
  return out;
}

AssetResponse serve_asset(std::string_view uri_path, std::optional<std::string_view> range) {
  // Cut before decoding, so an encoded "%3F" remains part of the file name.
  if (auto q = uri_path.find_first_of("?#"); q != std::string_view::npos) uri_path = uri_path.substr(0, q);
  if (starts_with(uri_path, "/")) uri_path.remove_prefix(1);
  auto decoded = percent_decode(uri_path);
  // Only one leading slash was taken off, so what is left must decode to an absolute path:
  // "/%2Fdata%2Fa.png" gives "/data/a.png".
  if (!decoded || decoded->empty() || (*decoded)[0] != '/') return refuse(400, "bad asset path");
  const std::string& p = *decoded;
  // A zero byte would end the path early in the system calls, which would then open another name
  // than the one tested.
  if (p.find('\0') != std::string::npos || p.find('\\') != std::string::npos) return refuse(403, "forbidden path");
  // No "." or ".." components, however they were spelled in the request.
  for (size_t start = 1; start <= p.size();) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    auto part = std::string_view(p).substr(start, end - start);
    if (part == "." || part == "..") return refuse(403, "forbidden path");
    start = end + 1;
  }
  // Resolves every symlink, so a link inside an allowed folder is judged by where it leads.
  auto canonical = canonical_or_empty(p);
  if (canonical.empty()) {
    // A missing file inside the scope and a path outside it look the same from outside.
    return refuse(403, "forbidden path");
  }
  if (!asset_scope_allows(canonical)) return refuse(403, "forbidden path");

  // The path was canonical a moment ago; if its last part has become a symlink since, the open
  // fails.
  int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return refuse(404, "not found");
  struct stat st {};
  // Asked of the open descriptor rather than the path, so type and size belong to the very file
  // that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse(404, "not found");
  }
  uint64_t size = uint64_t(st.st_size);
  AssetResponse r;
  r.mime = [&] {
    auto ext = canonical.extension().string();
    for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The type follows from the extension alone. ".html" is sent as plain text, so a stored page
    // is shown as its source and not run.
    static const std::map<std::string, std::string> types = {
        {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
        {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".avif", "image/avif"}, {".bmp", "image/bmp"},
        {".glb", "model/gltf-binary"}, {".gltf", "model/gltf+json"}, {".json", "application/json"},
        {".mp4", "video/mp4"}, {".webm", "video/webm"}, {".mov", "video/quicktime"}, {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"}, {".ogg", "audio/ogg"}, {".pdf", "application/pdf"}, {".txt", "text/plain"},
        {".html", "text/plain"}, {".md", "text/markdown"}};
    auto it = types.find(ext);
    return it == types.end() ? std::string("application/octet-stream") : it->second;
  }();
  // Stored files carry user-chosen extensions; the browser must not guess a more dangerous type.
  r.headers.push_back({"X-Content-Type-Options", "nosniff"});
  r.headers.push_back({"Accept-Ranges", "bytes"});
  r.headers.push_back({"Access-Control-Allow-Origin", "*"});
  r.headers.push_back({"Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length"});
  uint64_t first = 0, last = size ? size - 1 : 0;
  Range kind = range ? parse_range(*range, size, first, last) : Range::Whole;
  if (kind == Range::Unsatisfiable) {
    ::close(fd);
    // A new response replaces the one begun above; the file's size in Content-Range lets the
    // client ask again within bounds.
    auto u = refuse(416, "range not satisfiable");
    u.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
    return u;
  }
  bool ok;
  if (kind == Range::Part) {
    r.status = 206;
    r.headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                              std::to_string(size)});
    // Both ends are inclusive, hence the one added: 0 to 99 is 100 bytes.
    ok = read_at(fd, first, last - first + 1, r.body);
  } else {
    ok = read_at(fd, 0, size, r.body);
  }
  ::close(fd);
  // A partial body is never sent: the status and headers prepared above are dropped with it.
  if (!ok) return refuse(500, "read failed");
  // The length of this body, which for a range is the part and not the file.
  r.headers.push_back({"Content-Length", std::to_string(r.body.size())});
  return r;
}

}  // namespace app_config
