#include "util/sha.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace sha {
namespace {

// OpenSSL sets itself up on first use. Set up here, at start-up on the main thread, its
// process-wide state is the process's own, not that of whichever worker thread (a database
// opening its migrations) happened to hash first.
[[maybe_unused]] const bool OPENSSL_READY = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // EVP_Digest fails only when OpenSSL cannot allocate; a wrong digest would be worse than stopping.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    std::fprintf(stderr, "[sha] digest failed\n");
    std::abort();
  }
  return out;
}

}  // namespace

Digest256 sha256(std::span<const std::uint8_t> data) { return digest<32>(EVP_sha256(), data); }
Digest256 sha256(std::string_view data) { return sha256(as_bytes(data)); }
Digest384 sha384(std::span<const std::uint8_t> data) { return digest<48>(EVP_sha384(), data); }
Digest384 sha384(std::string_view data) { return sha384(as_bytes(data)); }

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }
std::string sha384_hex(std::string_view data) { return to_hex(sha384(data)); }

std::string to_hex(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

std::string to_hex(std::string_view data) { return to_hex(as_bytes(data)); }

}  // namespace sha
