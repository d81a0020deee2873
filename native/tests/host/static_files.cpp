#include "static_files.hpp"

#include <fstream>
#include <sstream>

#include "core/app_config.hpp"
#include "core/embedded_assets.hpp"
#include "util/base64.hpp"
#include "util/sha.hpp"

namespace test_host {
namespace fs = std::filesystem;

namespace {

Response not_found() { return text_response(404, "Not found"); }

bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.native(), s = p.native();
  return s == r || (s.size() > r.size() && s.compare(0, r.size(), r) == 0 && (r.ends_with('/') || s[r.size()] == '/'));
}

}  // namespace

std::string content_type_for(std::string_view path) {
  // The window's own table, so both hosts label files alike.
  std::string mime = embedded_assets::mime_type(path);
  return mime.starts_with("text/") ? mime + "; charset=utf-8" : mime;
}

StaticFiles::StaticFiles(std::optional<fs::path> root) {
  if (!root) return;
  std::error_code ec;
  auto canonical = fs::canonical(*root, ec);
  if (!ec && fs::is_directory(canonical, ec)) root_ = canonical;
}

std::optional<Response> StaticFiles::file(const fs::path& candidate) const {
  std::error_code ec;
  // Resolving links before the check keeps a link inside the root from reaching outside it.
  auto resolved = fs::canonical(candidate, ec);
  if (ec || !inside(*root_, resolved) || !fs::is_regular_file(resolved, ec)) return std::nullopt;
  std::ifstream in(resolved, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  Response r;
  r.content_type = content_type_for(resolved.string());
  r.body = std::move(bytes).str();
  return r;
}

// A page goes out with the window's own policy, as the window serves it: every script file of the
// interface and the page's inline scripts are allowed by their digests. The browser tests that
// keep policies see what the window enforces.
static std::string digest_source(std::string_view text) {
  return "'sha256-" + base64::encode(sha::sha256(text)) + "'";
}

Response StaticFiles::get(std::string_view raw_path) const {
  Response r = get_file(raw_path);
  if (!r.content_type.starts_with("text/html")) return r;
  std::vector<std::string> sources;
  if (!root_) {
    for (auto h : embedded_assets::csp_hashes()) sources.emplace_back(h);
  } else {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(*root_, ec), end; !ec && it != end; it.increment(ec)) {
      auto ext = it->path().extension();
      if (!it->is_regular_file(ec) || (ext != ".js" && ext != ".mjs")) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      sources.push_back(digest_source(bytes.str()));
    }
  }
  for (size_t at = 0; (at = r.body.find("<script", at)) != std::string::npos;) {
    auto open_end = r.body.find('>', at);
    auto close = open_end == std::string::npos ? open_end : r.body.find("</script>", open_end);
    if (close == std::string::npos) break;
    if (std::string_view(r.body).substr(at, open_end - at).find(" src=") == std::string_view::npos)
      sources.push_back(digest_source(std::string_view(r.body).substr(open_end + 1, close - open_end - 1)));
    at = close;
  }
  std::vector<std::string_view> views(sources.begin(), sources.end());
  r.headers.emplace_back("Content-Security-Policy", app_config::content_security_policy(false, views));
  return r;
}

Response StaticFiles::get_file(std::string_view raw_path) const {
  if (!root_) {
    if (!embedded_assets::built()) return not_found();
    // The interface compiled into the build, answered as the window answers it.
    auto path = percent_decode(raw_path);
    if (!path) return not_found();
    auto served = embedded_assets::serve(*path == "/" ? "/index.html" : *path);
    Response r;
    r.content_type = content_type_for(served.path);
    r.body.assign(served.body.begin(), served.body.end());
    return r;
  }
  auto path = percent_decode(raw_path);
  if (!path || path->find('\0') != std::string::npos) return not_found();
  std::string rel = *path;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (rel.empty()) rel = "index.html";
  fs::path candidate = (*root_ / rel).lexically_normal();
  if (!inside(*root_, candidate)) return not_found();
  std::error_code ec;
  auto resolved = fs::canonical(candidate, ec);
  if (!ec && !inside(*root_, resolved)) return not_found();
  if (auto r = file(candidate)) return std::move(*r);
  if (auto r = file(*root_ / "index.html")) return std::move(*r);
  return not_found();
}

}  // namespace test_host
