#pragma once
// The interface's build output, compressed and compiled into the executable. A perfect-hash
// map (hash and displace over SipHash-1-3) finds an entry with one hash and one comparison;
// only requested files are decompressed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace embedded_assets {

struct Entry {
  std::string_view path;                 // "/index.html", "/assets/x.js"
  std::span<const uint8_t> compressed;   // one Brotli stream
};

// Decompressed bytes of the asset at `path` (compared byte for byte), or nothing.
std::optional<std::vector<uint8_t>> get(std::string_view path);
// Every entry in table order.
std::vector<Entry> iter();
// One "'sha256-…'" source per script asset.
std::vector<std::string_view> csp_hashes();
// The hash sources of an HTML page's inline scripts (empty for an unknown page).
std::vector<std::string_view> inline_hashes(std::string_view html_path);
// False when the build found no interface output to embed.
bool built();

// What the app scheme answers for a request path: the asset, or index.html for an unknown
// path, or a short built-in page when nothing was embedded.
struct Served {
  std::string path;  // the table key that answered
  std::vector<uint8_t> body;
  std::string mime;
  bool fallback = false;  // the requested path was not in the table
};
Served serve(std::string_view request_path);
std::string mime_type(std::string_view path);

// The lookup's hash, shared with the build-time generator.
namespace phf {
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 with a 128-bit result, as two 64-bit halves.
inline std::pair<uint64_t, uint64_t> siphash13_128(uint64_t k0, uint64_t k1, std::string_view data) {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  v1 ^= 0xee;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  auto bytes = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size(), whole = n & ~size_t(7);
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    for (int j = 0; j < 8; ++j) m |= uint64_t(bytes[i + j]) << (8 * j);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  uint64_t b = uint64_t(n) << 56;
  for (size_t j = 0; j < n - whole; ++j) b |= uint64_t(bytes[whole + j]) << (8 * j);
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xee;
  round(); round(); round();
  uint64_t h1 = v0 ^ v1 ^ v2 ^ v3;
  v1 ^= 0xdd;
  round(); round(); round();
  uint64_t h2 = v0 ^ v1 ^ v2 ^ v3;
  return {h1, h2};
}

struct Hashes {
  uint32_t g, f1, f2;
};
inline Hashes hash(uint64_t key, std::string_view path) {
  auto [h1, h2] = siphash13_128(0, key, path);
  return {uint32_t(h1 >> 32), uint32_t(h1), uint32_t(h2)};
}
inline size_t index(const Hashes& h, uint32_t d1, uint32_t d2, size_t len) {
  return size_t(uint32_t(d2 + h.f1 * d1 + h.f2)) % len;
}
}  // namespace phf

// The generated table's layout.
namespace detail {
struct RawEntry {
  const char* path;
  uint32_t path_len;
  uint64_t offset;  // into the compressed blob
  uint64_t size;
};
struct InlineEntry {
  const char* path;
  uint32_t path_len;
  const char* const* hashes;
  uint32_t hash_count;
};
struct Table {
  uint64_t key;
  const uint32_t (*disps)[2];
  uint32_t disp_count;
  const RawEntry* entries;
  uint32_t entry_count;
  const char* const* script_hashes;
  uint32_t script_hash_count;
  uint64_t inline_key;
  const uint32_t (*inline_disps)[2];
  uint32_t inline_disp_count;
  const InlineEntry* inline_entries;
  uint32_t inline_count;
  const uint8_t* blob;
};
const Table& table();
}  // namespace detail

}  // namespace embedded_assets
