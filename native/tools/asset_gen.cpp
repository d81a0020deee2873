// Build step: compresses the interface's build output into the table that embedded_assets.cpp
// reads. Usage: vorne-asset-gen DIST_DIR OUT_DIR
// Writes OUT_DIR/embedded_assets_table.cpp and OUT_DIR/embedded_assets.blob, and skips the
// work when the files of DIST_DIR (names, sizes, times) are unchanged since the last run.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/embedded_assets.hpp"

namespace fs = std::filesystem;
namespace phf = embedded_assets::phf;

namespace {

struct File {
  std::string key;  // "/" + relative path
  fs::path source;
  std::string compressed;
  std::string script_hash;                 // for .js/.mjs
  std::vector<std::string> inline_hashes;  // for .html
};

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool write_if_changed(const fs::path& p, const std::string& data) {
  if (fs::exists(p) && read_all(p) == data) return true;
  auto tmp = p;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(data.data(), std::streamsize(data.size()));
    if (!f) return false;
  }
  fs::rename(tmp, p);
  return true;
}

std::string sha256_source(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), size_t(n)) + "'";
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Inline scripts of an HTML page: <script> elements without a src attribute.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(pos, tag_end - pos);
    size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                   tag.find("\nsrc=") != std::string::npos;
    if (!has_src) out.push_back(sha256_source(std::string_view(html).substr(tag_end + 1, close - tag_end - 1)));
    pos = close;
  }
  return out;
}

std::string compress(const std::string& in) {
  size_t cap = BrotliEncoderMaxCompressedSize(in.size());
  if (cap == 0) cap = in.size() + 1024;
  std::string out(cap, '\0');
  size_t size = cap;
  if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const uint8_t*>(in.data()),
                             &size, reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

struct Phf {
  uint64_t key = 0;
  std::vector<std::pair<uint32_t, uint32_t>> disps;
  std::vector<size_t> order;  // order[index] = position of the key placed there
};

// Hash and displace: buckets of about five keys, the largest placed first, each bucket's
// (d1, d2) searched until its keys land on free distinct slots; a new key when stuck.
bool try_build(const std::vector<std::string>& keys, uint64_t key, Phf& out) {
  size_t n = keys.size();
  size_t buckets = std::max<size_t>(1, (n + 4) / 5);
  std::vector<phf::Hashes> hashes;
  for (auto& k : keys) hashes.push_back(phf::hash(key, k));
  std::vector<std::vector<size_t>> members(buckets);
  for (size_t i = 0; i < n; ++i) members[hashes[i].g % buckets].push_back(i);
  std::vector<size_t> by_size(buckets);
  for (size_t i = 0; i < buckets; ++i) by_size[i] = i;
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&](size_t a, size_t b) { return members[a].size() > members[b].size(); });
  std::vector<std::pair<uint32_t, uint32_t>> disps(buckets, {0, 0});
  std::vector<long> slot(n, -1);
  std::vector<size_t> taken;
  for (size_t b : by_size) {
    if (members[b].empty()) continue;
    bool placed = false;
    for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        taken.clear();
        bool ok = true;
        for (size_t m : members[b]) {
          size_t idx = phf::index(hashes[m], d1, d2, n);
          if (slot[idx] != -1 || std::find(taken.begin(), taken.end(), idx) != taken.end()) {
            ok = false;
            break;
          }
          taken.push_back(idx);
        }
        if (!ok) continue;
        for (size_t j = 0; j < members[b].size(); ++j) slot[taken[j]] = long(members[b][j]);
        disps[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return false;
  }
  out.key = key;
  out.disps = disps;
  out.order.assign(n, 0);
  for (size_t i = 0; i < n; ++i) out.order[i] = size_t(slot[i]);
  return true;
}

Phf build_phf(const std::vector<std::string>& keys) {
  Phf out;
  if (keys.empty()) return out;
  std::mt19937_64 rng(0x766f726e65ULL);  // fixed seed: the same dist gives the same table
  for (;;) {
    if (try_build(keys, rng(), out)) return out;
  }
}

std::string c_string(std::string_view s) {
  std::string out = "\"";
  char buf[8];
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f || c == '?') {
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: vorne-asset-gen DIST_DIR OUT_DIR\n", stderr);
    return 2;
  }
  fs::path dist = argv[1], out_dir = argv[2];
  fs::create_directories(out_dir);
  auto cpp_path = out_dir / "embedded_assets_table.cpp";
  auto blob_path = out_dir / "embedded_assets.blob";
  auto stamp_path = out_dir / "embedded_assets.stamp";

  std::vector<File> files;
  std::string manifest = "v1 " + fs::absolute(dist).string() + "\n";
  std::error_code ec;
  if (fs::is_directory(dist, ec)) {
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      File f;
      f.source = it->path();
      f.key = "/" + fs::relative(it->path(), dist).generic_string();
      files.push_back(std::move(f));
    }
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  for (auto& f : files) {
    auto t = fs::last_write_time(f.source, ec).time_since_epoch().count();
    manifest += f.key + " " + std::to_string(fs::file_size(f.source, ec)) + " " + std::to_string(t) + "\n";
  }
  if (fs::exists(cpp_path) && fs::exists(blob_path) && fs::exists(stamp_path) && read_all(stamp_path) == manifest)
    return 0;

  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < files.size();) {
        auto& f = files[i];
        std::string data = read_all(f.source);
        f.compressed = compress(data);
        if (f.compressed.empty()) failed = true;
        auto low = lower(f.key);
        if (ends_with(f.key, ".js") || ends_with(f.key, ".mjs")) f.script_hash = sha256_source(data);
        if (ends_with(low, ".html") || ends_with(low, ".htm")) f.inline_hashes = inline_script_hashes(data);
      }
    });
  }
  for (auto& t : pool) t.join();
  if (failed) {
    std::fputs("[assets] compression failed\n", stderr);
    return 1;
  }

  std::vector<std::string> keys;
  for (auto& f : files) keys.push_back(f.key);
  Phf map = build_phf(keys);
  std::vector<std::string> html_keys;
  std::vector<size_t> html_files;
  for (size_t i = 0; i < files.size(); ++i) {
    auto low = lower(files[i].key);
    if (ends_with(low, ".html") || ends_with(low, ".htm")) {
      html_keys.push_back(files[i].key);
      html_files.push_back(i);
    }
  }
  Phf inline_map = build_phf(html_keys);

  std::string blob;
  std::ostringstream entries, hashes, inl;
  for (size_t idx = 0; idx < map.order.size(); ++idx) {
    auto& f = files[map.order[idx]];
    entries << "  {" << c_string(f.key) << ", " << f.key.size() << ", " << blob.size() << "u, " << f.compressed.size()
            << "u},\n";
    blob += f.compressed;
  }
  for (auto& f : files)
    if (!f.script_hash.empty()) hashes << "  " << c_string(f.script_hash) << ",\n";
  std::ostringstream inline_lists;
  for (size_t idx = 0; idx < inline_map.order.size(); ++idx) {
    auto& f = files[html_files[inline_map.order[idx]]];
    inline_lists << "const char* const inline_" << idx << "[] = {";
    for (auto& h : f.inline_hashes) inline_lists << c_string(h) << ", ";
    inline_lists << "nullptr};\n";
    inl << "  {" << c_string(f.key) << ", " << f.key.size() << ", inline_" << idx << ", " << f.inline_hashes.size()
        << "},\n";
  }
  auto disps_text = [](const Phf& p) {
    std::ostringstream s;
    for (auto [a, b] : p.disps) s << "{" << a << "u, " << b << "u}, ";
    if (p.disps.empty()) s << "{0u, 0u}";
    return s.str();
  };

  if (blob.empty()) blob.push_back('\0');  // keeps the symbol valid for an empty table
  auto blob_abs = fs::absolute(blob_path).string();
  std::ostringstream cpp;
  cpp << "// Generated by vorne-asset-gen from " << fs::absolute(dist).string() << "; do not edit.\n"
      << "#include \"core/embedded_assets.hpp\"\n\n"
      << "__asm__(\".section .rodata.vorne_assets,\\\"a\\\"\\n\"\n"
      << "        \".balign 16\\n.globl vorne_assets_blob\\nvorne_assets_blob:\\n\"\n"
      << "        \".incbin \\\"" << blob_abs << "\\\"\\n.previous\\n\");\n"
      << "extern \"C\" const uint8_t vorne_assets_blob[];\n\n"
      << "namespace embedded_assets::detail {\nnamespace {\n"
      // The blob's digest keeps compiler caches from reusing an object built for other bytes.
      << "[[maybe_unused]] const char blob_digest[] = " << c_string(sha256_source(blob)) << ";\n"
      << "const uint32_t disps[][2] = {" << disps_text(map) << "};\n"
      << "const RawEntry entries[] = {\n" << entries.str() << "  {\"\", 0, 0, 0}\n};\n"
      << "const char* const script_hashes[] = {\n" << hashes.str() << "  nullptr\n};\n"
      << inline_lists.str()
      << "const uint32_t inline_disps[][2] = {" << disps_text(inline_map) << "};\n"
      << "const InlineEntry inline_entries[] = {\n" << inl.str() << "  {\"\", 0, nullptr, 0}\n};\n"
      << "}  // namespace\n\n"
      << "const Table& table() {\n"
      << "  static const Table t{" << map.key << "ULL, disps, " << map.disps.size() << ", entries, " << files.size()
      << ", script_hashes, " << std::count_if(files.begin(), files.end(), [](const File& f) { return !f.script_hash.empty(); })
      << ", " << inline_map.key << "ULL, inline_disps, " << inline_map.disps.size() << ", inline_entries, "
      << html_keys.size() << ", vorne_assets_blob};\n"
      << "  return t;\n}\n}  // namespace embedded_assets::detail\n";

  if (!write_if_changed(blob_path, blob) || !write_if_changed(cpp_path, cpp.str())) {
    std::fputs("[assets] cannot write the generated table\n", stderr);
    return 1;
  }
  write_if_changed(stamp_path, manifest);
  std::fprintf(stderr, "[assets] embedded %zu files from %s\n", files.size(), dist.string().c_str());
  return 0;
}
