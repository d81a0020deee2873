#pragma once
// The package scan: manifest, walk, limits, entrypoints and the fingerprint over the files in
// segment order. It only reads.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/plugin_manifest.hpp"
#include "util/result.hpp"

namespace plugin_runtime {

struct PackageFile {
  std::vector<std::string> segments;  // raw bytes of each name below the root
  std::string relative;               // the segments joined with "/"
  std::filesystem::path absolute;
  std::uint64_t size = 0;
};

struct PackageScan {
  PluginManifest manifest;
  std::filesystem::path root;  // canonical
  std::vector<PackageFile> files;
  std::string fingerprint;
  std::uint64_t total_bytes = 0;
};

inline constexpr std::uint64_t MANIFEST_LIMIT = 65536;
inline constexpr std::uint64_t FILE_LIMIT = 5242880;
inline constexpr std::uint64_t TOTAL_LIMIT = 26214400;
inline constexpr std::size_t FILE_COUNT_LIMIT = 512;
inline constexpr std::uint64_t ENTRYPOINT_LIMIT = 2097152;

// `installed`: a package in the host's folder, whose state file is left out.
Result<PackageScan> scan_package(std::string_view source_path, bool installed = false);

// The PluginInspection of a package.
Result<ojson> inspect_directory(std::string_view source_path);

// Segment-wise byte order of relative paths.
bool segments_less(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Streaming SHA-256 with the fingerprint's framing of one file.
class FingerprintHasher {
 public:
  FingerprintHasher();
  ~FingerprintHasher();
  FingerprintHasher(const FingerprintHasher&) = delete;
  FingerprintHasher& operator=(const FingerprintHasher&) = delete;
  // Path (lossy UTF-8), a zero byte and the size, little-endian.
  void begin_file(std::string_view relative, std::uint64_t size);
  void update(const void* data, std::size_t n);
  std::string hex_digest();

 private:
  void* ctx_;
};

}  // namespace plugin_runtime
