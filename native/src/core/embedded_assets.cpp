/*
 * Answers path requests from a table of Brotli streams held in the program itself. A request runs
 * from serve, which gives the path its leading slash, through get to lookup, which finds the entry
 * by perfect hash, and then to decompress, which inflates the bytes into a new vector. When that
 * yields nothing the answer becomes index.html, and failing that a built-in page. The functions
 * share the table, which this code only reads, so they may be called in any order.
 */
#include "core/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace embedded_assets {
namespace {

using detail::table;

// An unknown path also hashes to some slot, so the stored path has to be compared before the entry
// counts as a match. The zero checks come first because both counts are divisors below.
const detail::RawEntry* lookup(std::string_view path) {
  const auto& t = table();
  if (t.entry_count == 0 || t.disp_count == 0) return nullptr;
  auto h = phf::hash(t.key, path);
  const auto& d = t.disps[h.g % t.disp_count];
  // The first hash part picks a displacement pair, and the pair places the other two parts. With d
  // = {2, 5}, f1 = 10, f2 = 3 and 7 entries the slot is (5 + 10 * 2 + 3) % 7 = 0.
  const auto& e = t.entries[phf::index(h, d[0], d[1], t.entry_count)];
  if (std::string_view(e.path, e.path_len) != path) return nullptr;
  return &e;
}

std::optional<std::vector<uint8_t>> decompress(std::span<const uint8_t> in) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(in.size());
  std::array<uint8_t, 4096> inbuf, outbuf;
  size_t pos = 0;
  size_t avail_in = 0;
  const uint8_t* next_in = inbuf.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    // Input is refilled only when the decoder asks for it. When it stops for lack of output space
    // instead, avail_in and next_in still describe the unread rest and must stay as they are. A
    // 10000-byte stream goes in as 4096, 4096 and 1808 bytes.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (pos >= in.size()) break;  // truncated stream
      size_t n = std::min(inbuf.size(), in.size() - pos);
      std::copy_n(in.data() + pos, n, inbuf.data());
      pos += n;
      avail_in = n;
      next_in = inbuf.data();
    }
    size_t avail_out = outbuf.size();
    uint8_t* next_out = outbuf.data();
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), outbuf.data(), next_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS || r == BROTLI_DECODER_RESULT_ERROR) break;
  }
  BrotliDecoderDestroyInstance(s);
  // Running out of input leaves r at NEEDS_MORE_INPUT, so a truncated or empty stream fails here
  // just as a corrupt one does, and partial output is discarded.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

constexpr std::string_view not_built_page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vorne Davaduru</title></head>"
    "<body style=\"font-family:sans-serif;margin:3em\"><h1>Vorne Davaduru</h1>"
    "<p>The interface was not built into this program. Build web/ (npm run build) and then "
    "the native project again.</p></body></html>";

}  // namespace

std::optional<std::vector<uint8_t>> get(std::string_view path) {
  auto e = lookup(path);
  if (!e) return std::nullopt;
  return decompress({table().blob + e->offset, size_t(e->size)});
}

std::vector<Entry> iter() {
  const auto& t = table();
  std::vector<Entry> all;
  all.reserve(t.entry_count);
  for (uint32_t i = 0; i < t.entry_count; ++i) {
    const auto& e = t.entries[i];
    all.push_back({std::string_view(e.path, e.path_len), {t.blob + e.offset, size_t(e.size)}});
  }
  return all;
}

std::vector<std::string_view> csp_hashes() {
  const auto& t = table();
  // The two pointers form an iterator range; each view's length is measured up to the string's
  // terminating zero.
  return {t.script_hashes, t.script_hashes + t.script_hash_count};
}

std::vector<std::string_view> inline_hashes(std::string_view html_path) {
  const auto& t = table();
  if (t.inline_count == 0 || t.inline_disp_count == 0) return {};
  auto h = phf::hash(t.inline_key, html_path);
  const auto& d = t.inline_disps[h.g % t.inline_disp_count];
  const auto& e = t.inline_entries[phf::index(h, d[0], d[1], t.inline_count)];
  if (std::string_view(e.path, e.path_len) != html_path) return {};
  return {e.hashes, e.hashes + e.hash_count};
}

bool built() { return table().entry_count > 0; }

std::string mime_type(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  std::string ext;
  // A dot counts only after the last slash: "/v1.2/readme" has no extension and becomes
  // application/octet-stream, while "/A.PNG" is lowered to png.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    for (char c : path.substr(dot + 1)) ext += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  static const std::pair<const char*, const char*> types[] = {
      {"html", "text/html"}, {"htm", "text/html"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"css", "text/css"}, {"json", "application/json"}, {"map", "application/json"},
      {"wasm", "application/wasm"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"},
      {"avif", "image/avif"}, {"ico", "image/x-icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
      {"ttf", "font/ttf"}, {"otf", "font/otf"}, {"glb", "model/gltf-binary"}, {"gltf", "model/gltf+json"},
      {"md", "text/markdown"}, {"txt", "text/plain"}, {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},
      {"ogg", "audio/ogg"}, {"mp4", "video/mp4"}, {"webm", "video/webm"}, {"pdf", "application/pdf"},
  };
  for (auto& [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

Served serve(std::string_view request_path) {
  std::string key(request_path);
  if (key.empty() || key[0] != '/') key.insert(key.begin(), '/');
  if (!built()) {
    return {"/index.html", {not_built_page.begin(), not_built_page.end()}, "text/html", key != "/index.html"};
  }
  // Nothing comes back for a failed decompression either, so such an asset takes the fallback as
  // well.
  if (auto bytes = get(key)) return {key, std::move(*bytes), mime_type(key), false};
  std::fprintf(stderr, "[assets] %s not found, falling back to index.html\n", key.c_str());
  auto index = get("/index.html");
  if (!index) return {"/index.html", {not_built_page.begin(), not_built_page.end()}, "text/html", true};
  return {"/index.html", std::move(*index), "text/html", true};
}

}  // namespace embedded_assets
