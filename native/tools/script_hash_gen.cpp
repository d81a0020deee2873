// Build step: the policy source that allows one inline script by its digest.
// Usage: vorne-script-hash-gen SCRIPT OUT_HEADER NAME
// Writes a header defining `app_config::generated::NAME` as "'sha256-" + Base64(SHA-256 of the
// file's bytes) + "'"; rewrites nothing when the value is unchanged.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

bool read_all(const fs::path& p, std::string& out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: vorne-script-hash-gen SCRIPT OUT_HEADER NAME\n", stderr);
    return 2;
  }
  std::string script;
  if (!read_all(argv[1], script)) {
    std::fprintf(stderr, "[build] cannot read %s\n", argv[1]);
    return 1;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  std::string source = "'sha256-" + std::string(reinterpret_cast<char*>(b64), size_t(n)) + "'";

  std::string header = "#pragma once\n// Generated from " + fs::path(argv[1]).filename().string() +
                       " by vorne-script-hash-gen.\n#include <string_view>\nnamespace app_config::generated {\n"
                       "inline constexpr std::string_view " + std::string(argv[3]) + " = \"" + source +
                       "\";\n}\n";
  std::string old;
  if (read_all(argv[2], old) && old == header) return 0;
  fs::path tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << header;
    if (!f) {
      std::fprintf(stderr, "[build] cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  fs::rename(tmp, argv[2]);
  return 0;
}
