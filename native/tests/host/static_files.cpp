#include "static_files.hpp"

#include <fstream>
#include <sstream>
#include <unordered_map>

namespace test_host {
namespace fs = std::filesystem;

namespace {

Response not_found() { return text_response(404, "Not found"); }

bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.native(), s = p.native();
  return s == r || (s.size() > r.size() && s.compare(0, r.size(), r) == 0 && (r.ends_with('/') || s[r.size()] == '/'));
}

}  // namespace

std::string_view content_type_for(const fs::path& path) {
  static const std::unordered_map<std::string, std::string_view> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".cjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".map", "application/json"},
      {".webmanifest", "application/manifest+json"}, {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"}, {".xml", "application/xml"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".webp", "image/webp"}, {".avif", "image/avif"}, {".ico", "image/x-icon"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".glb", "model/gltf-binary"}, {".gltf", "model/gltf+json"},
      {".mp3", "audio/mpeg"}, {".wav", "audio/wav"}, {".ogg", "audio/ogg"}, {".mp4", "video/mp4"},
      {".webm", "video/webm"}, {".pdf", "application/pdf"},
  };
  std::string ext = path.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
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
  r.content_type = std::string(content_type_for(resolved));
  r.body = std::move(bytes).str();
  return r;
}

Response StaticFiles::get(std::string_view raw_path) const {
  if (!root_) return not_found();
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
